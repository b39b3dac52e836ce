-- What the studio's computers send: every row belongs to one studio (team_id),
-- and every key below is the record's identity, so a repeated push rewrites
-- the same rows.

CREATE TABLE computers (
  team_id TEXT NOT NULL,
  id TEXT NOT NULL,
  name TEXT,
  app_version TEXT,
  last_push TEXT,
  PRIMARY KEY (team_id, id)
);

CREATE TABLE drives (
  team_id TEXT NOT NULL,
  id TEXT NOT NULL,
  volume_uuid TEXT,
  volume_name TEXT,
  kind TEXT,
  filesystem TEXT,
  total_bytes INTEGER,
  free_bytes INTEGER,
  file_count INTEGER,
  used_bytes INTEGER,
  last_seen TEXT,
  last_indexed TEXT,
  mounted INTEGER NOT NULL DEFAULT 0,
  mounted_on TEXT,               -- machine id of the computer it is plugged into
  label TEXT,
  location TEXT,
  notes TEXT,
  info_at TEXT,                  -- when label, location or notes were last set
  PRIMARY KEY (team_id, id)
);

CREATE TABLE jobs (
  team_id TEXT NOT NULL,
  id TEXT NOT NULL,
  mode TEXT,
  title TEXT,
  operator TEXT,
  source_path TEXT,
  source_drive TEXT,
  dest_paths TEXT,               -- JSON array
  dest_drives TEXT,              -- JSON array
  total_files INTEGER,
  done_files INTEGER,
  total_bytes INTEGER,
  done_bytes INTEGER,
  speed_bps INTEGER,
  current_file TEXT,
  status TEXT,
  verified INTEGER,
  error TEXT,
  started_at TEXT,
  finished_at TEXT,
  updated_at TEXT,
  machine_id TEXT,
  machine_name TEXT,
  PRIMARY KEY (team_id, id)
);
CREATE INDEX jobs_team_status ON jobs(team_id, status, updated_at);

-- Feed lines carry no id of their own across computers: uid is a digest of the
-- line's content, unique per computer.
CREATE TABLE events (
  team_id TEXT NOT NULL,
  machine_id TEXT NOT NULL,
  uid TEXT NOT NULL,
  at TEXT,
  drive_id TEXT,
  kind TEXT,
  message TEXT,
  bytes INTEGER,
  count INTEGER,
  machine_name TEXT,
  PRIMARY KEY (team_id, machine_id, uid)
);
CREATE INDEX events_team_at ON events(team_id, at);

CREATE TABLE deletions (
  team_id TEXT NOT NULL,
  machine_id TEXT NOT NULL,
  local_id INTEGER NOT NULL,     -- the record's number on its computer
  at TEXT,
  drive_id TEXT,
  folder TEXT,
  name TEXT,
  item TEXT,
  files INTEGER,
  bytes INTEGER,
  how TEXT,
  trash_path TEXT,
  moved_to TEXT,
  machine_name TEXT,
  emptied_at TEXT,
  restored_at TEXT,
  PRIMARY KEY (team_id, machine_id, local_id)
);
CREATE INDEX deletions_team_at ON deletions(team_id, at);

-- A folder's file list in parts of up to 500 lines "name TAB size TAB mtime".
CREATE TABLE folders (
  team_id TEXT NOT NULL,
  drive_id TEXT NOT NULL,
  path TEXT NOT NULL,
  part INTEGER NOT NULL,
  files INTEGER,
  bytes INTEGER,
  newest INTEGER,
  listing TEXT NOT NULL,
  PRIMARY KEY (team_id, drive_id, path, part)
);

-- Thumbnails held in the bucket, so folder pages offer only those that exist.
CREATE TABLE thumbs (
  team_id TEXT NOT NULL,
  key TEXT NOT NULL,
  bytes INTEGER,
  at TEXT,
  PRIMARY KEY (team_id, key)
);

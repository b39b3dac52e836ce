-- Studios, the people in them and the sign-ins of their computers and phones.

CREATE TABLE teams (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL
);

-- One account belongs to one studio; emails are stored in lower case.
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  team_id TEXT NOT NULL REFERENCES teams(id),
  email TEXT NOT NULL UNIQUE,
  name TEXT,
  role TEXT NOT NULL,            -- "owner" or "member"
  pw_salt TEXT NOT NULL,         -- base64, 16 random bytes
  pw_hash TEXT NOT NULL,         -- base64 PBKDF2-SHA-256
  pw_iter INTEGER NOT NULL,
  created_at TEXT NOT NULL
);

-- One row per sign-in of a computer or a phone; only the SHA-256 of the token is kept.
CREATE TABLE tokens (
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  team_id TEXT NOT NULL REFERENCES teams(id),
  machine_id TEXT,
  machine_name TEXT,
  platform TEXT,
  app_version TEXT,
  created_at TEXT NOT NULL,
  last_used TEXT
);
CREATE INDEX tokens_user_machine ON tokens(user_id, machine_id);

-- Invitation codes, single use, stored hashed.
CREATE TABLE invites (
  hash TEXT PRIMARY KEY,
  team_id TEXT NOT NULL REFERENCES teams(id),
  made_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  expires_at INTEGER NOT NULL,   -- seconds since the epoch
  used_by TEXT
);

-- The one open password-reset code of an account, stored hashed.
CREATE TABLE resets (
  user_id TEXT PRIMARY KEY REFERENCES users(id),
  code_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0
);

-- Failed or costly account requests, counted per fixed window.
CREATE TABLE attempts (
  scope TEXT NOT NULL,           -- e.g. "signin-email", "signin-addr"
  key TEXT NOT NULL,
  win INTEGER NOT NULL,          -- window number (seconds since the epoch / window length)
  count INTEGER NOT NULL,
  PRIMARY KEY (scope, key, win)
);

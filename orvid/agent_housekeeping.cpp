/*
 * Keeps the catalogue in order around the agent's main work: it purges rows the skip rules now
 * exclude, drops duplicate and disk-image drives, decides when the cloud needs everything again,
 * closes interrupted copy jobs and seeds empty drives from cloud listings. Interrupted jobs are
 * handled in two stages: folders that may hold temporary files are noted in a table, then cleaned
 * when their drive is present, at start-up or on a later mount. Multi-row changes hold the
 * database lock and commit once. Most steps catch their own exceptions and log them, so one
 * failing does not stop the caller.
 */
#include "orvid/agent_housekeeping.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "orvid/agent.h"
#include "orvid/db.h"
#include "orvid/drives.h"
#include "orvid/indexer.h"
#include "orvid/log.h"
#include "orvid/plat.h"

namespace orvid::agent {

namespace fs = std::filesystem;

namespace {

// The view points into SQLite's own buffer and is valid only until the statement steps on, so text
// that must outlive the row has to be copied. The text is fetched before the byte count so that
// the count refers to the UTF-8 form. NULL reads as empty.
std::string_view column_text(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string_view();
}

bool has_text(const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

std::string text_or_empty(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The cloud address as compared with the one last synced to.
std::string cloud_address(const json& raw) {
  // Spaces around the address and slashes at its end are dropped, so " host/ " and "host" compare
  // equal and a cosmetic edit does not cause a full resend. Anything but a string reads as empty.
  std::string s = text_or_empty(raw);
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  s = s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
  while (!s.empty() && s.back() == '/') s.pop_back();  // a URL: "/" alone is no address
  return s;
}

// Empty fields are kept: "a\t\tb" gives three parts, and an empty input gives one empty part. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    const auto at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

std::int64_t listing_size(std::string_view field) {
  // An empty field means 0, but a field that is only partly a number, such as "12x", or is too
  // large for 64 bits throws, which ends the seeding in seed_from_cloud.
  if (field.empty()) return 0;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), n);
  if (ec != std::errc() || p != field.data() + field.size())
    throw std::invalid_argument("bad size in cloud listing: " + std::string(field));
  return n;
}

double listing_mtime(std::string_view field) {
  if (field.empty()) return 0;
  std::size_t used = 0;
  // std::stod needs a string of its own, as the view is not null-terminated. It throws by itself
  // when no number starts the field; `used` catches text left over after one.
  const std::string s(field);
  const double v = std::stod(s, &used);
  if (used != s.size()) throw std::invalid_argument("bad time in cloud listing: " + s);
  return v;
}

// Gives the part after the last dot: "A001.MOV" gives "mov", while "notes" and "notes." give an
// empty string. Only ASCII letters are lowered, so the bytes of UTF-8 characters stay intact.
std::string lower_ext(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// Copy jobs name their temporary files "." + name + "." + job id + ".dbpart".
bool is_job_id(std::string_view id) {
  // At least one lowercase hex digit must follow the prefix: "job-1f" passes, "job-" and "job-1F"
  // do not. The id becomes part of the suffix that selects files for deletion, so anything else
  // must not reach it.
  if (!id.starts_with("job-") || id.size() == 4) return false;
  return std::all_of(id.begin() + 4, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the job's temporary files under `folder`, links never followed.
int remove_temporaries(const std::string& folder, const std::string& job_id) {
  std::error_code ec;
  // symlink_status does not follow a link, so a folder that has been replaced by a link is left
  // alone. A folder that no longer exists also gives 0, which lets the caller drop its note.
  if (!is_job_id(job_id) || !fs::is_directory(fs::symlink_status(folder, ec))) return 0;
  const std::string suffix = "." + job_id + ".dbpart";
  int removed = 0;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) throw fs::filesystem_error("cannot list", folder, ec);
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw fs::filesystem_error("cannot list", folder, ec);
    const std::string name = plat::path_text(it->path().filename());
    // At least one character must stand between the leading dot and the suffix. For job-1f the
    // suffix has 14 characters, so ".a.job-1f.dbpart" with 16 passes and "..job-1f.dbpart" with 15
    // does not.
    if (name.size() <= suffix.size() + 1 || name.front() != '.' || !name.ends_with(suffix)) continue;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (fs::remove(it->path(), ec)) ++removed;
  }
  return removed;
}

// The folder is stored relative to the drive's mount point, so it can still be found when the
// drive comes back mounted elsewhere. The three-column key makes noting the same place twice
// harmless.
constexpr const char* LEFTOVERS_TABLE =
    "CREATE TABLE IF NOT EXISTS job_leftovers (job_id TEXT NOT NULL, drive_id TEXT NOT NULL, "
    "folder TEXT NOT NULL, PRIMARY KEY (job_id, drive_id, folder))";

}  // namespace

std::string interrupted_job_message() {
  return "Stopped when Plenvik closed or the " + plat::computer_word() +
         " restarted. Files already copied were kept — use Retry.";
}

// The table is created here, before any method can use it, so the agent's database must be open
// when this object is built.
Housekeeping::Housekeeping(Agent& agent) : agent_(agent) { agent_.db().x(LEFTOVERS_TABLE); }

// --- files inside folders that are no longer catalogued ---

namespace {

// With 120,000 junk rows, the purge runs three deletes of 50,000, 50,000 and 20,000.
constexpr std::size_t DELETE_BATCH = 50000;

// Holds copies of the strings, because the column views they come from do not survive the next
// row.
struct Junk {
  std::int64_t rowid;
  std::string drive_id;
  std::string folder;
};

// Whether each folder lies in a skipped folder, worked out once per folder.
class FolderVerdicts {
 public:
  // `path`: any path in `folder`; only its folders are looked at.
  bool skipped(std::string_view folder, std::string_view path, const indexer::SkipRules& rules) {
    if (const auto it = known_.find(folder); it != known_.end()) return it->second;
    // A catalogue of countless folders must not grow this without end.
    if (known_.size() >= MAX_KEPT) known_.clear();
    // The verdict is stored under `folder` but computed from `path`, so both must belong together;
    // a wrong pair would give every later file of that folder the wrong answer.
    const bool verdict = indexer::in_skipped_dir(path, rules);
    known_.emplace(std::string(folder), verdict);
    return verdict;
  }

 private:
  // The transparent hash, together with std::equal_to<>, lets the map be searched with a
  // string_view, so a folder already known costs no string allocation.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr std::size_t MAX_KEPT = 200000;
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> known_;
};

// Present files that stay, per drive: the drive totals after the purge.
struct Totals {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

}  // namespace

void Housekeeping::purge_skipped() {
  try {
    auto& db = agent_.db();
    // The rules are read once, so every row is judged by the same settings even if they change
    // meanwhile.
    const auto rules = indexer::SkipRules::from(agent_.settings().snapshot());
    std::vector<Junk> junk;
    std::map<std::string, Totals, std::less<>> totals;
    // Rows of one drive mostly come together, but rows of one folder may be
    // interleaved with another's (files written by two drives' copies at
    // once): each folder is judged once, the last verdict at hand.
    std::string last_folder = "\x01";
    // `last_folder` starts with a value other than the empty string, because files at the top of a
    // drive have an empty folder; the first of them would otherwise match at once and take this
    // initial false unjudged.
    bool last_skipped = false;
    FolderVerdicts verdicts;
    Totals* drive_totals = nullptr;
    std::string_view last_drive;
    // The lock spans the read and the deletes, so the totals counted while
    // reading are exact when they are written; recounting every drive
    // afterwards would read the whole table once more per drive.
    std::lock_guard g(db.lock());
    // Rows are only collected here and deleted after the read has finished, so the table does not
    // change under the running query.
    db.each("SELECT rowid, drive_id, path, name, present, size FROM files", {}, [&](sqlite3_stmt* st) {
      const std::string_view drive = column_text(st, 1);
      const std::string_view path = column_text(st, 2);
      const auto slash = path.rfind('/');
      const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
      if (folder != last_folder) {
        last_folder.assign(folder);
        last_skipped = verdicts.skipped(folder, path, rules);
      }
      // The folder verdict is shared by all files in it, but the name must be tested for each
      // file. Junk is collected before `present` is looked at, so rows of vanished files are
      // purged too.
      if (last_skipped || indexer::should_skip(column_text(st, 3), rules)) {
        junk.push_back({sqlite3_column_int64(st, 0), std::string(drive), std::string(folder)});
        return;
      }
      // Vanished files that stay in the catalogue are left out of the totals.
      if (sqlite3_column_int(st, 4) != 1) return;
      // The map is searched only when the drive changes from one row to the next. The pointer and
      // the view stay valid while other drives are added, because std::map never moves its nodes.
      if (drive_totals == nullptr || drive != last_drive) {
        auto it = totals.try_emplace(std::string(drive)).first;
        drive_totals = &it->second;
        last_drive = it->first;
      }
      ++drive_totals->files;
      drive_totals->bytes += sqlite3_column_int64(st, 5);
    });
    // With nothing to purge, no drive's totals are rewritten.
    if (junk.empty()) return;

    std::set<std::string> drives;
    std::set<std::pair<std::string_view, std::string_view>> folders;
    for (const auto& j : junk) {
      // Each affected folder is marked for the cloud once, however many junk files it had. The set
      // holds views into `junk`, which must not change while the set is in use.
      if (folders.emplace(j.drive_id, j.folder).second)
        db.exec("INSERT OR IGNORE INTO cloud_dirty (drive_id, folder) VALUES (?, ?)", {j.drive_id, j.folder});
      drives.insert(j.drive_id);
    }
    // Many rows to a statement: the search index writes out its pending
    // changes at the end of every statement that touches it.
    for (std::size_t from = 0; from < junk.size(); from += DELETE_BATCH) {
      json rowids = json::array();
      for (std::size_t i = from; i < std::min(junk.size(), from + DELETE_BATCH); ++i) rowids.push_back(junk[i].rowid);
      db.exec("DELETE FROM files WHERE rowid IN (SELECT value FROM json_each(?))", {rowids});
    }
    db.commit();
    // Only drives that lost rows are updated. One with no present file left has no entry in
    // `totals` and gets zeros.
    for (const auto& id : drives) {
      const auto it = totals.find(id);
      const Totals t = it == totals.end() ? Totals{} : it->second;
      db.set_drive_totals(id, t.files, t.bytes);
    }
    log::info("removed " + std::to_string(junk.size()) + " cache/junk files from the database");
  } catch (const std::exception& e) {
    log::error("purge failed", e.what());
  }
}

// --- duplicate drive entries ---

namespace {

// The volume name stays JSON so that a null name remains distinct from an empty one when the
// groups are formed.
struct DriveEntry {
  std::string id;
  json volume_name;
  std::optional<std::int64_t> total_bytes;
  bool has_files = false;
  bool labelled = false;  // a label or a location
  std::string last_seen;
};

// The rows of one group in keeping order: files, then a label or location,
// then the stable id, then the latest sighting.
void sort_for_keeping(std::vector<DriveEntry>& group, const std::string& stable) {
  // Tuples compare field by field and larger sorts first, so an unlabelled entry with files beats
  // a labelled one without, however recently that was seen. Full ties keep the order of the query.
  auto key = [&](const DriveEntry& d) { return std::make_tuple(d.has_files, d.labelled, d.id == stable, d.last_seen); };
  std::stable_sort(group.begin(), group.end(), [&](const DriveEntry& a, const DriveEntry& b) { return key(a) > key(b); });
}

}  // namespace

int Housekeeping::remove_duplicate_drives() {
  try {
    auto& db = agent_.db();
    // Grouped by volume name and size in whole gigabytes (half to even).
    std::map<std::pair<std::string, long long>, std::vector<DriveEntry>> groups;
    // EXISTS stops at a drive's first file, where a count would read them all. Only external
    // drives are compared.
    for (const auto& r : db.q("SELECT d.id, d.volume_name, d.total_bytes, d.label, d.location, d.last_seen, "
                              "EXISTS (SELECT 1 FROM files f WHERE f.drive_id = d.id) AS has_files "
                              "FROM drives d WHERE d.kind = 'external'")) {
      DriveEntry d;
      d.id = r["id"].get<std::string>();
      d.volume_name = r["volume_name"];
      if (r["total_bytes"].is_number()) d.total_bytes = r["total_bytes"].get<std::int64_t>();
      d.has_files = r["has_files"].get<int>() != 0;
      d.labelled = has_text(r["label"]) || has_text(r["location"]);
      d.last_seen = text_or_empty(r["last_seen"]);
      // 500,107,862,016 bytes gives 500, so entries whose recorded sizes differ slightly still
      // meet in one group; 1.5 and 2.5 GB both give 2. An unknown size counts as 0.
      const auto gb = static_cast<long long>(std::nearbyint(static_cast<double>(d.total_bytes.value_or(0)) / 1e9));
      // A null name groups apart from every text name.
      const std::string name_key = d.volume_name.is_string() ? "t" + d.volume_name.get<std::string>() : "n";
      groups[{name_key, gb}].push_back(std::move(d));
    }

    std::set<std::string> mounted;
    for (const auto& v : agent_.volumes()) mounted.insert(v.id);
    std::vector<std::string> doomed;
    for (auto& [key, group] : groups) {
      if (group.size() < 2) continue;
      const std::string stable =
          "drv-" + drives::stable_id(text_or_empty(group.front().volume_name), group.front().total_bytes);
      sort_for_keeping(group, stable);
      // Starts at 1 because the first entry after sorting is the one kept. Of the others, only
      // those without files, label or location that are not mounted now are removed, so a group
      // may still hold several entries afterwards.
      for (std::size_t i = 1; i < group.size(); ++i) {
        const auto& d = group[i];
        if (!d.has_files && !d.labelled && !mounted.count(d.id)) doomed.push_back(d.id);
      }
    }
    {
      // One transaction for all: a commit each costs a disk flush each.
      std::lock_guard g(db.lock());
      // Updates still waiting in the outbox for the drive are dropped, and a deletion is queued in
      // their place.
      for (const auto& id : doomed) {
        db.exec("DELETE FROM drives WHERE id = ?", {id});
        db.exec("DELETE FROM outbox WHERE tbl IN ('drives', 'drive_info') AND key = ?", {id});
        db.enqueue("drives_del", id, json{{"id", id}}, false);
      }
      db.commit();
    }
    if (!doomed.empty()) log::info("removed " + std::to_string(doomed.size()) + " duplicate drive entries");
    return static_cast<int>(doomed.size());
  } catch (const std::exception& e) {
    log::error("duplicate cleanup failed", e.what());
    return 0;
  }
}

// --- the cloud target ---

void Housekeeping::check_cloud_target() {
  auto& link = agent_.cloud_link();
  auto& cfg = agent_.settings();
  const std::string address = cloud_address(cfg.get("cloud_url"));
  // The flag is cleared only after everything has been marked, so if marking throws, the request
  // is still there next time. While the cloud is off, the flag simply waits.
  if (link.enabled() && cfg.flag("cloud_resend", false)) {
    link.mark_everything_dirty();
    cfg.set("cloud_resend", false);
  }
  const json synced = cfg.get("cloud_synced_url");
  // A missing stored address counts as different, so the first sync marks everything. The new
  // address is saved after the marking, so a failure in between leads to another full mark instead
  // of a missed one.
  if (link.enabled() && (!synced.is_string() || synced.get<std::string>() != address)) {
    link.mark_everything_dirty();
    cfg.set("cloud_synced_url", address);
  }
}

void Housekeeping::cloud_dedupe() {
  try {
    auto& link = agent_.cloud_link();
    if (!link.enabled()) return;
    const json answer = link.request("POST", "/api/agent/dedupe", json::object());
    // An answer without a numeric "removed" is read as 0 and nothing is logged.
    const auto removed = answer.is_object() && answer.contains("removed") && answer["removed"].is_number()
                             ? answer["removed"].get<std::int64_t>()
                             : 0;
    if (removed != 0) log::info("cloud: removed " + std::to_string(removed) + " duplicate drive entries");
  } catch (const std::exception& e) {
    log::error("cloud dedupe skipped", e.what());
  }
}

// --- copy jobs cut off by the last run ---

void Housekeeping::finish_interrupted_jobs() {
  try {
    auto& db = agent_.db();
    std::set<std::string> running;  // copies started from the panel while starting up
    for (const auto& job : agent_.engine().active()) running.insert(job.id);
    int closed = 0;
    const Volume internal = agent_.internal();
    // One transaction for every job: a commit each costs a disk flush each.
    std::lock_guard g(db.lock());
    for (const auto& r : db.q("SELECT id FROM copy_jobs WHERE status IN ('copying', 'verifying', 'queued')")) {
      const std::string id = r["id"].get<std::string>();
      // These jobs are alive in this run although their status looks like a leftover; closing them
      // would mark a working copy as failed.
      if (running.count(id)) continue;
      auto row = db.one("SELECT * FROM copy_jobs WHERE id = ?", {id});
      if (!row) continue;
      JobRecord job = row->get<JobRecord>();
      job.finished_at = db::now_iso();
      job.current_file = std::nullopt;
      // A job in "detected" mode goes back to that status instead of failing, and no leftover
      // folders are noted for it.
      if (job.mode == "detected") {
        job.status = "detected";
      } else {
        job.status = "failed";
        job.error = interrupted_job_message();
        // The notes are written in the same transaction as the failed status. The job is not
        // selected again once closed, so its folders must be recorded now.
        note_leftovers(job, internal);
      }
      db.save_job(job, agent_.machine_id(), agent_.machine_name(), false);
      ++closed;
    }
    db.commit();
    if (closed) log::info("closed " + std::to_string(closed) + " job(s) left over from the last run");
  } catch (const std::exception& e) {
    log::error("could not tidy old jobs", e.what());
  }
  // Drives seen before the jobs were looked at are tidied now; later ones
  // when they are first seen.
  const auto snap = agent_.volumes_snapshot();
  tidy_leftovers(snap.internal);
  for (const auto& v : snap.volumes)
    if (v.kind != "card") tidy_leftovers(v);
}

void Housekeeping::note_leftovers(const JobRecord& job, const Volume& internal) {
  auto& db = agent_.db();
  // The two lists are matched by position and the loop ends with the shorter one, so a path
  // without a drive id is ignored.
  for (std::size_t k = 0; k < job.dest_paths.size() && k < job.dest_drives.size(); ++k) {
    const std::string& drive_id = job.dest_drives[k];
    // Other drives may be unplugged now, so their last recorded mount point is used. An unknown
    // drive or an empty mount point is skipped below.
    std::string mount;
    if (drive_id == internal.id) {
      mount = internal.mount_point;
    } else if (auto row = db.one("SELECT mount_point FROM drives WHERE id = ?", {drive_id})) {
      mount = text_or_empty((*row)["mount_point"]);
    }
    mount = plat::strip_trailing_slashes(mount);
    const std::string& dest = job.dest_paths[k];
    if (mount.empty()) continue;
    std::string rel;
    // The root needs its own case, as adding "/" to it would give "//", which no path starts with.
    // "/Users/a" becomes "Users/a".
    if (mount == "/") {
      rel = dest.starts_with("/") ? dest.substr(1) : "";
    } else if (dest == mount || dest.starts_with(mount + "/")) {
      // With mount "/Volumes/A", "/Volumes/A/Day1" gives "Day1", and the mount itself gives an
      // empty string thanks to std::min. "/Volumes/AB" does not match, because the slash is part
      // of the comparison.
      rel = dest.substr(std::min(dest.size(), mount.size() + 1));
    } else {
      continue;  // not where that drive was: nothing to find later
    }
    db.exec("INSERT OR IGNORE INTO job_leftovers (job_id, drive_id, folder) VALUES (?, ?, ?)", {job.id, drive_id, rel});
  }
}

void Housekeeping::tidy_leftovers(const Volume& drive) {
  std::vector<db::Row> rows;
  try {
    rows = agent_.db().q("SELECT job_id, folder FROM job_leftovers WHERE drive_id = ?", {drive.id});
  } catch (const std::exception& e) {
    log::error("could not tidy " + drive.mount_point, e.what());
    return;
  }
  for (const auto& r : rows) {
    const std::string job_id = r["job_id"].get<std::string>();
    const std::string rel = r["folder"].get<std::string>();
    const std::string folder = rel.empty() ? drive.mount_point : plat::join(drive.mount_point, rel);
    // Each folder has its own try, so one that fails is logged and keeps its note for the next
    // mount while the others go on. The note is deleted only after the removal has returned, also
    // when it found no files.
    try {
      const int n = remove_temporaries(folder, job_id);
      if (n) log::info("removed " + std::to_string(n) + " unfinished file(s) of " + job_id + " from " + folder);
      agent_.db().x("DELETE FROM job_leftovers WHERE job_id = ? AND drive_id = ? AND folder = ?",
                    {job_id, drive.id, rel});
    } catch (const std::exception& e) {
      log::error("could not tidy " + folder, e.what());
    }
  }
}

void Housekeeping::drive_mounted(const Volume& drive) { tidy_leftovers(drive); }

// --- disk images listed as drives by older versions ---

void Housekeeping::forget_disk_images(const std::vector<std::string>& mount_points) {
  for (const auto& mount : mount_points) {
    if (images_seen_.count(mount)) continue;
    // Recorded before the lookup, so an image whose check fails is not tried again on every call
    // while it stays mounted.
    images_seen_.insert(mount);
    try {
      const json info = drives::_diskutil(mount);
      // The placeholder stands for "no UUID found", so that only rows without a stored UUID can
      // match, by mount point. The volume's UUID is preferred to the disk's.
      std::string uuid = "-";
      if (info.is_object()) {
        if (has_text(info.value("VolumeUUID", json()))) uuid = info["VolumeUUID"].get<std::string>();
        else if (has_text(info.value("DiskUUID", json()))) uuid = info["DiskUUID"].get<std::string>();
      }
      for (const auto& r : agent_.db().q("SELECT id FROM drives WHERE kind != 'internal' AND (volume_uuid = ? OR "
                                         "(volume_uuid IS NULL AND mount_point = ?))",
                                         {uuid, mount}))
        agent_.remove_drive(r["id"].get<std::string>(), false, "disk image");
    } catch (const std::exception& e) {
      log::error("disk image cleanup failed for " + mount, e.what());
    }
  }
  // Replacing the set with the current list forgets images that were unmounted, so they are
  // checked again when they return.
  images_seen_ = std::set<std::string>(mount_points.begin(), mount_points.end());
}

// --- seeding a drive's file list from the cloud ---

void Housekeeping::seed_from_cloud(const std::string& drive_id) {
  try {
    auto& link = agent_.cloud_link();
    if (!link.enabled()) return;
    // A single file row is enough to prevent seeding, so cloud listings are only used for a drive
    // the catalogue has no files for.
    if (agent_.db().one("SELECT 1 FROM files WHERE drive_id = ? LIMIT 1", {drive_id})) return;
    std::int64_t count = 0;
    link.pull_drive_files(drive_id, [&](const json& rows) { count += seed_page(drive_id, rows); });
    if (count) log::info("seeded " + std::to_string(count) + " files for " + drive_id + " from cloud");
  } catch (const std::exception& e) {
    log::error("seed from cloud failed for " + drive_id, e.what());
  }
}

// Each page is one transaction under the lock, so between pages other threads can use the
// database.
int Housekeeping::seed_page(const std::string& drive_id, const json& rows) {
  auto& db = agent_.db();
  const std::string now = db::now_iso();
  int count = 0;
  std::lock_guard g(db.lock());
  for (const auto& row : rows) {
    if (!row.is_object()) continue;  // not a folder's listing: nothing to take from it
    const std::string folder = text_or_empty(row.value("path", json()));
    const std::string listing = text_or_empty(row.value("listing", json()));
    // A line is name, size and time separated by tabs. In folder "Day1", "A.MOV\t1200\t50" becomes
    // path "Day1/A.MOV" with extension "mov" and size 1200. Blank lines have too few fields and
    // are skipped, and fields past the third are ignored.
    for (std::string_view line : split(listing, '\n')) {
      const auto fields = split(line, '\t');
      if (fields.size() < 3 || fields[0].empty()) continue;
      const std::string name(fields[0]);
      const std::string path = folder.empty() ? name : folder + "/" + name;
      // A row already in the catalogue is not overwritten by the cloud's listing, though its line
      // is still counted.
      db.exec("INSERT OR IGNORE INTO files (drive_id, path, name, ext, size, mtime, present, updated_at, folder) "
              "VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)",
              {drive_id, path, name, lower_ext(name), listing_size(fields[1]), listing_mtime(fields[2]), now, folder});
      ++count;
    }
    const auto part = row.find("part");
    // Part numbers start at 0, so part 2 means at least 3 parts; a row without a number is a
    // single part. Taking the maximum below makes the result independent of the order in which
    // parts arrive.
    const std::int64_t parts = part != row.end() && part->is_number() ? part->get<std::int64_t>() + 1 : 1;
    db.exec("INSERT INTO cloud_folders (drive_id, folder, parts) VALUES (?, ?, ?) ON CONFLICT (drive_id, folder) "
            "DO UPDATE SET parts = MAX(parts, excluded.parts)",
            {drive_id, folder, parts});
  }
  db.commit();
  return count;
}

}  // namespace orvid::agent

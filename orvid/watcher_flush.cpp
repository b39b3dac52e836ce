// Applying the pending paths to the catalogue, and detected copies.
#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_map>

#include "orvid/db.h"
#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/watcher.h"
#include "orvid/watcher_impl.h"

namespace orvid::watcher {

using detail::relative;

namespace {

// The source sentence of a detected copy (em dash).
std::string outside_source() {
  return plat::IS_WIN() ? "(copied outside Plenvik \u2014 File Explorer or another app)"
                        : "(copied outside Plenvik \u2014 Finder or another app)";
}

constexpr const char* ARRIVING = "Files arriving on ";

std::string random_hex12() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string out;
  std::uint64_t bits = rng();
  for (int i = 0; i < 12; ++i, bits >>= 4) out += digits[bits & 15];
  return out;
}

// The stored size and time of a present row.
struct Row {
  std::int64_t size = 0;
  double mtime = 0;
};

std::optional<Row> present_row(db::DB& db, const std::string& drive_id, const std::string& rel) {
  auto row = db.one("SELECT size, mtime FROM files WHERE drive_id = ? AND path = ? AND present = 1", {drive_id, rel});
  if (!row) return std::nullopt;
  Row r;
  if ((*row)["size"].is_number()) r.size = (*row)["size"].get<std::int64_t>();
  if ((*row)["mtime"].is_number()) r.mtime = (*row)["mtime"].get<double>();
  return r;
}

}  // namespace

// One flush: what it noticed along the way, and the steps that share it.
class DriveWatcher::FlushRun {
 public:
  explicit FlushRun(DriveWatcher& w) : w_(w) {}

  // Reads what the catalogue holds for every path of the flush, a few
  // statements for all of them.
  void look_up(const std::vector<const Pending*>& order);
  void visit(const Pending& p);
  void finish();
  // Writes the files staged so far.
  void write_out();

 private:
  // Files are written a batch at a time (see DB::put_files).
  static constexpr std::size_t BATCH = 10000;
  void stage(const std::string& drive_id, const std::string& rel, std::int64_t size, double mtime);
  std::optional<Row> known_row(const std::string& drive_id, const std::string& rel);
  void forget_row(const std::string& drive_id, const std::string& rel);
  std::string rel_of(const Pending& p) { return relative(p.path, plat::norm(fresh(p).mount_point)); }

  void existing_file(const Volume& drive, const std::string& rel, const indexer::native::EntryInfo& info,
                     const Pending& p);
  void vanished(const Volume& drive, const std::string& rel, const Pending& p);
  void walk_folder(const Volume& drive, const Pending& p);
  // The drive's record as it is now, read once a run.
  const Volume& fresh(const Pending& p);

  DriveWatcher& w_;
  std::vector<GoneItem> gone_;
  std::vector<std::string> touched_;  // drive ids, in order
  std::map<std::string, Volume> drives_;
  std::map<std::string, bool> intact_;
  std::set<std::string> gone_drives_;  // drives whose vanished paths were left alone
  std::map<std::string, std::vector<db::DB::FileRow>> staged_;  // per drive, in order
  std::size_t staged_count_ = 0;
  // What the catalogue says, or will once the staged files are written, of
  // the present row at drive id + "\n" + path (null: none), for the pending
  // paths only (a walked folder may hold millions of files). Kept up to date
  // by the run's own writes and removals.
  std::unordered_map<std::string, std::optional<Row>> known_;
  static std::string key(const std::string& drive_id, const std::string& rel) { return drive_id + "\n" + rel; }
  void note(const std::string& id) {
    if (std::find(touched_.begin(), touched_.end(), id) == touched_.end()) touched_.push_back(id);
  }
};

void DriveWatcher::FlushRun::stage(const std::string& drive_id, const std::string& rel, std::int64_t size,
                                   double mtime) {
  staged_[drive_id].push_back({rel, size, mtime});
  if (auto it = known_.find(key(drive_id, rel)); it != known_.end()) it->second = Row{size, mtime};
  if (++staged_count_ >= BATCH) write_out();
}

std::optional<Row> DriveWatcher::FlushRun::known_row(const std::string& drive_id, const std::string& rel) {
  const auto it = known_.find(key(drive_id, rel));
  if (it != known_.end()) return it->second;
  return present_row(w_.db_, drive_id, rel);
}

void DriveWatcher::FlushRun::forget_row(const std::string& drive_id, const std::string& rel) {
  if (auto it = known_.find(key(drive_id, rel)); it != known_.end()) it->second = std::nullopt;
}

void DriveWatcher::FlushRun::look_up(const std::vector<const Pending*>& order) {
  std::map<std::string, std::vector<std::string>> wanted;  // drive id -> paths
  for (const Pending* p : order)
    if (w_.watched(p->drive_id)) wanted[p->drive_id].push_back(rel_of(*p));
  for (const auto& [drive_id, rels] : wanted) {
    const auto found = w_.db_.present_files(drive_id, rels);
    for (const auto& rel : rels) {
      const auto it = found.find(rel);
      known_[key(drive_id, rel)] =
          it == found.end() ? std::nullopt : std::optional<Row>(Row{it->second.size, it->second.mtime});
    }
  }
}

void DriveWatcher::FlushRun::write_out() {
  for (const auto& [drive_id, files] : staged_) w_.db_.put_files(drive_id, files, false);
  staged_.clear();
  staged_count_ = 0;
}

const Volume& DriveWatcher::FlushRun::fresh(const Pending& p) {
  auto it = drives_.find(p.drive_id);
  if (it != drives_.end()) return it->second;
  return drives_[p.drive_id] = w_.drive_now(p.drive_id);
}

void DriveWatcher::FlushRun::visit(const Pending& p) {
  if (!w_.watched(p.drive_id)) return;
  const Volume& drive = fresh(p);
  const std::string rel = rel_of(p);
  // One look at the path tells what it is, its size and its time.
  const std::optional<indexer::native::EntryInfo> info = indexer::native::entry_info(p.path);
  using indexer::native::EntryType;
  if (!info) {
    vanished(drive, rel, p);
  } else if (info->type == EntryType::file) {
    existing_file(drive, rel, *info, p);
  } else if (info->type == EntryType::dir && p.is_dir) {
    walk_folder(drive, p);
  }
  // Anything else (a folder reached through a file event, a link) is left alone.
}

void DriveWatcher::FlushRun::existing_file(const Volume& drive, const std::string& rel,
                                           const indexer::native::EntryInfo& info, const Pending& p) {
  const std::int64_t isize = info.size;
  const double mtime = info.mtime;
  const std::optional<Row> known = known_row(drive.id, rel);
  const bool is_new = !known;
  // A row that already says this (a copy job's own file, a repeated event)
  // is not written again: the file is catalogued once.
  if (!known || known->size != isize || std::fabs(known->mtime - mtime) > 1.0) stage(drive.id, rel, isize, mtime);
  w_.detected_step(drive, rel, isize, is_new);
  if (is_new) {
    const std::string name = plat::base_name(rel);
    {
      std::lock_guard g(w_.lock_);
      if (w_.arrivals_.size() > ARRIVALS_MAX) w_.arrivals_.clear();
      w_.arrivals_[{name, isize}] = Arrival{drive.id, detail::label_of(drive), w_.clock_.steady()};
    }
    if (auto* thumbs = w_.host_.thumbs()) thumbs->queue_file(p.path, name, isize, 2);
  }
  note(drive.id);
}

void DriveWatcher::FlushRun::vanished(const Volume& drive, const std::string& rel, const Pending& p) {
  write_out();  // what is below reads the rows
  // An unplugged or remounted drive shows every path as gone: leave it to
  // the next index rather than record a mass deletion.
  if (!w_.root_intact(drive.id, p.path, intact_)) {
    if (gone_drives_.insert(drive.id).second)
      log::info("watcher: " + detail::label_of(drive) + " is not where it was; its changes are left to the next index");
    return;
  }
  if (auto row = present_row(w_.db_, drive.id, rel)) {
    if (w_.db_.remove_file(drive.id, rel, false)) {
      forget_row(drive.id, rel);
      GoneItem g;
      g.drive_id = drive.id;
      g.path = rel;
      g.size = row->size;
      gone_.push_back(std::move(g));
      note(drive.id);
    }
    return;
  }
  // A vanished folder: the present rows below its exact path.
  const std::string folder = detail::without_trailing_slash(rel);
  if (folder.empty()) return;  // never the drive's root
  const auto rows = w_.db_.q(
      "SELECT path, size FROM files WHERE drive_id = ? AND present = 1 AND path >= ? AND path < ?",
      {drive.id, folder + "/", folder + "0"});  // "0" follows "/": every path below it, nothing else
  GoneItem g;
  g.drive_id = drive.id;
  g.path = folder;
  g.is_folder = true;
  g.files = 0;
  for (const auto& row : rows) {
    const std::string path = row["path"].get<std::string>();
    if (!w_.db_.remove_file(drive.id, path, false)) continue;
    forget_row(drive.id, path);
    ++g.files;
    if (row["size"].is_number()) g.size += row["size"].get<std::int64_t>();
  }
  if (g.files == 0) return;
  gone_.push_back(std::move(g));
  note(drive.id);
}

void DriveWatcher::FlushRun::walk_folder(const Volume& drive, const Pending& p) {
  const std::string mount = plat::norm(drive.mount_point);
  for (const indexer::WalkItem& item : indexer::Walk(p.path, *w_.rules(), true)) {
    const std::string rel = relative(item.path, mount);
    stage(drive.id, rel, item.size, item.mtime);
    w_.detected_step(drive, rel, item.size, true);
  }
  note(drive.id);
}

void DriveWatcher::FlushRun::finish() {
  write_out();
  w_.db_.commit();
  if (!gone_.empty()) w_.record_gone(gone_, "permanent");
  for (const auto& id : touched_) {
    w_.db_.refresh_drive_totals(id);
    w_.db_.push_drive(id, w_.host_.machine_id());
  }
}

void DriveWatcher::flush() {
  follow_overflows();
  follow_lost_roots();
  std::vector<Pending> taken = take_pending();
  // Folders first (a deleted folder is one item, not hundreds of files),
  // then shorter paths; ties keep the order they were first touched in.
  std::vector<const Pending*> order;
  order.reserve(taken.size());
  for (const auto& p : taken) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const Pending* a, const Pending* b) {
    if (a->is_dir != b->is_dir) return a->is_dir;
    return a->path.size() < b->path.size();
  });
  FlushRun run(*this);
  try {
    run.look_up(order);
    for (const Pending* p : order) run.visit(*p);
    run.finish();
    close_quiet(false);
    _report_emptied();
  } catch (...) {
    forget_hints(taken);
    try {
      run.write_out();  // the files met before the failure are kept
    } catch (const std::exception&) {
    }
    throw;
  }
  forget_hints(taken);
}

void DriveWatcher::forget_hints(const std::vector<Pending>& taken) {
  std::lock_guard g(lock_);
  for (const auto& p : taken) trash_hint_.erase({p.drive_id, p.path});
  if (trash_hint_.size() > TRASH_HINTS_MAX) trash_hint_.clear();
}

// --- detected copies ---

void DriveWatcher::detected_step(const Volume& drive, const std::string& rel, std::int64_t size, bool is_new) {
  std::lock_guard turn(burst_turn_);
  const auto now = clock_.steady();
  std::optional<JobRecord> to_save;
  {
    std::lock_guard g(bursts_mutex_);
    auto it = bursts_.find(drive.id);
    if (it == bursts_.end()) {
      if (!is_new) return;
      Burst b;
      JobRecord& j = b.job;
      j.id = "det-" + random_hex12();
      j.mode = "detected";
      j.title = ARRIVING + detail::label_of(drive);
      j.operator_name = host_.operator_name();
      j.source_path = outside_source();
      j.source_drive = std::nullopt;
      const auto slash = rel.find('/');
      j.dest_paths = {slash == std::string::npos ? drive.mount_point : plat::join(drive.mount_point, rel.substr(0, slash))};
      j.dest_drives = {drive.id};
      j.status = "copying";
      j.verified = false;
      j.started_at = db::now_iso();
      b.last = b.t0 = now;
      it = bursts_.emplace(drive.id, std::move(b)).first;
    }
    Burst& b = it->second;
    if (!is_new && !b.sizes.count(rel)) return;
    auto [at, fresh] = b.sizes.try_emplace(rel, 0);
    b.bytes += size - at->second;
    at->second = size;
    b.last = now;
    JobRecord& j = b.job;
    j.total_files = j.done_files = static_cast<std::int64_t>(b.sizes.size());
    const std::int64_t sum = b.bytes;
    j.total_bytes = j.done_bytes = sum;
    const double secs = std::max(1.0, std::chrono::duration<double>(now - b.t0).count());
    j.speed_bps = static_cast<std::int64_t>(std::floor(static_cast<double>(sum) / secs));
    j.current_file = rel;
    if (!b.saved || now - *b.saved > SAVE_EVERY) {
      b.saved = now;
      to_save = j;
    }
  }
  if (to_save) save_burst(*to_save);
}

void DriveWatcher::save_burst(const JobRecord& job) { db_.save_job(job, host_.machine_id(), host_.machine_name()); }

void DriveWatcher::close_quiet(bool force) {
  std::lock_guard turn(burst_turn_);
  const auto now = clock_.steady();
  std::vector<JobRecord> closing;
  {
    std::lock_guard g(bursts_mutex_);
    for (auto& [id, b] : bursts_) {
      if (!force && now - b.last <= quiet_) continue;
      b.job.status = "detected";
      b.job.finished_at = db::now_iso();
      b.job.current_file = std::nullopt;
      closing.push_back(b.job);
    }
  }
  for (const JobRecord& job : closing) {
    save_burst(job);
    {
      std::lock_guard g(bursts_mutex_);
      bursts_.erase(job.dest_drives.front());
    }
    announce(job);
  }
}

void DriveWatcher::close_bursts() { close_quiet(true); }

void DriveWatcher::announce(const JobRecord& job) {
  std::string label = job.title.value_or("");
  if (label.starts_with(ARRIVING)) label.erase(0, std::string_view(ARRIVING).size());
  db_.event("files_arrived",
            std::to_string(job.done_files) + " files (" + _gb(job.done_bytes) + ") arrived on " + label +
                " outside the app",
            job.dest_drives.front(), job.done_bytes, job.done_files, host_.machine_name());
}

std::string _gb(std::int64_t bytes) {
  char buf[64];
  if (bytes >= 100'000'000) {
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1e9);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(bytes) / 1e6);
  }
  return buf;
}

}  // namespace orvid::watcher

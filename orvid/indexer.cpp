#include "orvid/indexer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>

#include "orvid/db.h"
#include "orvid/drives.h"
#include "orvid/plat.h"

namespace orvid::indexer {

namespace fs = std::filesystem;

namespace {

constexpr auto COMMIT_EVERY = std::chrono::seconds(2);  // on the caller's clock

std::vector<std::string> text_list(const config::SettingsMap& cfg, const char* key) {
  const json* list = nullptr;
  if (auto it = cfg.find(key); it != cfg.end() && it->is_array()) {
    list = &*it;
  } else {
    const auto& d = config::DEFAULTS();
    if (auto dit = d.find(key); dit != d.end() && dit->is_array()) list = &*dit;
  }
  std::vector<std::string> out;
  if (list)
    for (const auto& v : *list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The drive-relative form of an absolute path below `mount` ("" for a drive
// mounted at "/").
std::string_view relative_view(std::string_view path, std::string_view mount) {
  if (!mount.empty() && path.starts_with(mount)) path.remove_prefix(mount.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

std::string relative(std::string_view path, std::string_view mount) { return std::string(relative_view(path, mount)); }

bool under(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

// ---------------------------------------------------------------- skip rules

SkipRules SkipRules::from(const config::SettingsMap& cfg) {
  return {text_list(cfg, "ignore_names"), text_list(cfg, "ignore_prefixes"), text_list(cfg, "ignore_dirs"),
          text_list(cfg, "ignore_dir_suffixes")};
}

bool should_skip(std::string_view name, const SkipRules& rules) {
  for (const auto& n : rules.names)
    if (name == n) return true;
  for (const auto& p : rules.prefixes)
    if (name.starts_with(p)) return true;
  return false;
}

bool skip_dir(std::string_view name, const SkipRules& rules) {
  if (should_skip(name, rules)) return true;
  for (const auto& d : rules.dirs)
    if (name == d) return true;
  for (const auto& s : rules.dir_suffixes)
    if (name.ends_with(s)) return true;
  return false;
}

bool in_skipped_dir(std::string_view rel_path, const SkipRules& rules) {
  std::size_t start = 0;
  for (std::size_t slash; (slash = rel_path.find('/', start)) != std::string_view::npos; start = slash + 1)
    if (skip_dir(rel_path.substr(start, slash - start), rules)) return true;
  return false;
}

bool is_copy_temporary(std::string_view name) {
  constexpr std::string_view job = ".job-", part = ".dbpart";
  constexpr std::size_t hex = 12;
  if (name.size() < 2 + job.size() + hex + part.size() || name.front() != '.' || !name.ends_with(part)) return false;
  const std::size_t digits = name.size() - part.size() - hex;
  for (std::size_t i = digits; i < digits + hex; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // A name of at least one character sits between the leading dot and ".job-".
  return name.substr(digits - job.size(), job.size()) == job && digits - job.size() > 1;
}

bool should_skip(std::string_view name, const config::SettingsMap& cfg) { return should_skip(name, SkipRules::from(cfg)); }
bool skip_dir(std::string_view name, const config::SettingsMap& cfg) { return skip_dir(name, SkipRules::from(cfg)); }
bool in_skipped_dir(std::string_view rel_path, const config::SettingsMap& cfg) {
  return in_skipped_dir(rel_path, SkipRules::from(cfg));
}

// ---------------------------------------------------------------- walk

struct Walk::State {
  SkipRules rules;
  bool skip_cache_dirs = true;
  std::vector<std::string>* blocked = nullptr;
  std::vector<std::string> stack;  // folders still to list
  native::DirList list;
  bool listing = false;
  std::string prefix;  // the folder being listed, with a trailing "/"
  std::int64_t device_errors = 0;
  std::vector<PassedOver>* passed_over = nullptr;

  void pass_over(std::string path, PassedOver::Why why) {
    if (passed_over) passed_over->push_back({std::move(path), why});
  }
};

const char* why_text(PassedOver::Why why) {
  switch (why) {
    case PassedOver::Why::unreadable: return "unreadable";
    case PassedOver::Why::too_deep: return "too deep";
    case PassedOver::Why::link: return "link";
    case PassedOver::Why::special: return "special file";
  }
  return "unknown";
}

void Walk::note_passed_over(std::vector<PassedOver>* out) { s_->passed_over = out; }

Walk::Walk(std::string root, const config::SettingsMap& cfg, bool skip_cache_dirs, std::vector<std::string>* blocked)
    : Walk(std::move(root), SkipRules::from(cfg), skip_cache_dirs, blocked) {}

Walk::Walk(std::string root, SkipRules rules, bool skip_cache_dirs, std::vector<std::string>* blocked)
    : s_(std::make_unique<State>()) {
  s_->rules = std::move(rules);
  s_->skip_cache_dirs = skip_cache_dirs;
  s_->blocked = blocked;
  s_->stack.push_back(plat::norm(root));
}

Walk::~Walk() = default;
Walk::Walk(Walk&&) noexcept = default;
Walk& Walk::operator=(Walk&&) noexcept = default;

std::int64_t Walk::device_errors() const { return s_->device_errors; }

std::optional<WalkItem> Walk::next() {
  State& s = *s_;
  for (;;) {
    if (!s.listing) {
      if (s.stack.empty()) return std::nullopt;
      std::string folder = std::move(s.stack.back());
      s.stack.pop_back();
      const native::ListError err = s.list.open(folder);
      if (err == native::ListError::permission) {
        if (s.blocked) s.blocked->push_back(folder);
        s.pass_over(std::move(folder), PassedOver::Why::unreadable);
        continue;
      }
      if (err == native::ListError::too_long) {
        s.pass_over(std::move(folder), PassedOver::Why::too_deep);
        continue;
      }
      if (err == native::ListError::device) ++s.device_errors;
      if (err != native::ListError::none) continue;  // vanished or not a folder: go on
      s.listing = true;
      s.prefix = std::move(folder);
      if (s.prefix.empty() || s.prefix.back() != '/') s.prefix += '/';
    }

    std::string_view name;
    native::EntryType type;
    if (!s.list.next(name, type)) {
      if (s.list.end_error() == native::ListError::device) ++s.device_errors;
      s.list.close();
      s.listing = false;
      continue;
    }
    if (should_skip(name, s.rules) || is_copy_temporary(name)) continue;
    std::int64_t size = 0;
    double mtime = 0;
    if (type == native::EntryType::unknown || type == native::EntryType::file) {
      if (!s.list.stat(name, type, size, mtime)) continue;  // vanished or unreadable: this entry only
    }
    if (type == native::EntryType::dir) {
      if (s.skip_cache_dirs && skip_dir(name, s.rules)) continue;
      std::string sub;
      sub.reserve(s.prefix.size() + name.size());
      sub.append(s.prefix).append(name);
      s.stack.push_back(std::move(sub));
    } else if (type == native::EntryType::file) {
      WalkItem item;
      item.path.reserve(s.prefix.size() + name.size());
      item.path.append(s.prefix).append(name);
      item.size = size;
      item.mtime = mtime;
      return item;
    } else if (s.passed_over) {
      // links, junctions, devices, sockets: never followed, never recorded
      s.pass_over(s.prefix + std::string(name),
                  type == native::EntryType::link ? PassedOver::Why::link : PassedOver::Why::special);
    }
  }
}

// ---------------------------------------------------------------- index

Partial::Partial(IndexResult r, std::int64_t blocked)
    : std::runtime_error(std::to_string(blocked) + " folder(s) could not be read"), result(r), n_blocked(blocked) {}

namespace {

// Whether a root can be walked: false when it is not there (nothing to do).
// Throws AccessBlocked when the system refuses to list it.
bool walkable(const std::string& root) {
  std::error_code ec;
  if (!fs::is_directory(plat::fs_path(root), ec)) return false;
  native::DirList probe;
  const native::ListError err = probe.open(root);
  if (err == native::ListError::permission) throw AccessBlocked(root);
  if (err == native::ListError::gone) return false;
  if (err != native::ListError::none) throw std::runtime_error("cannot read " + root);
  return true;
}

// A drive-relative path inside the drive-relative folder `root` ("" is the whole drive).
bool in_root(std::string_view path, std::string_view root) { return root.empty() || path == root || under(path, root); }

// One index pass of a drive. The steps share the pass's state; `run` calls
// them in order.
class IndexPass {
 public:
  IndexPass(db::DB& db, const Volume& drive, const config::SettingsMap& cfg, const Progress& progress,
            const StopFlag& stop, const OnRemoved& on_removed, plat::Clock& clock);
  IndexResult run(const std::optional<std::vector<std::string>>& roots);

 private:
  std::vector<std::string> roots_to_walk(const std::optional<std::vector<std::string>>& roots) const;
  bool walk_root(const std::string& root);
  void meet(WalkItem item);
  void take_known();
  void compare(const WalkItem& item);
  bool commit_due() const { return clock_.steady() - last_commit_ > COMMIT_EVERY; }
  // Hands the files staged so far to the writing thread (see DB::put_files),
  // once the batch before them is written.
  void write_staged();
  // Waits for the batch on its way and passes on its error.
  void finish_writing();
  // Writes every file staged so far and waits for it; done before every
  // commit and before anything reads the drive's rows again.
  void write_all();
  IndexResult stopped();
  void check_still_mounted();
  void mark_vanished();
  std::optional<std::string> marker_id() const;

  db::DB& db_;
  const Volume& drive_;
  const Progress& progress_;
  const StopFlag& stop_;
  const OnRemoved& on_removed_;
  plat::Clock& clock_;
  const SkipRules rules_;
  const std::string mount_;      // the mount point without trailing "/"
  const std::string mount_dir_;  // the mount point as a folder to walk and compare

  // Every row of the drive. A present row not met by the walk is gone; once
  // met, its `present` is cleared (each path is met at most once: links are
  // not followed and nested roots are dropped). Absent rows count as unknown,
  // so a file that came back is written again. The rows are read on a helper
  // thread while the walk starts: the walk waits on the file system, the read
  // on the database. Files met before the rows are in are held back. The
  // future waits for the read when the pass ends, whichever way it ends.
  db::DB::BulkWrites bulk_;
  std::future<db::KnownFiles> known_rows_;
  db::KnownFiles known_;
  bool have_known_ = false;
  std::vector<WalkItem> held_;

  // What tells a drive that went away from folders that were deleted (see
  // check_still_mounted).
  const std::optional<std::string> identity_;
  const std::optional<std::string> marker_before_;

  IndexResult res_;
  std::vector<std::string> blocked_;
  std::vector<std::string> walked_;
  std::int64_t device_errors_ = 0;
  plat::Clock::steady_time last_commit_;
  std::string rel_;  // reused: one allocation for the whole walk
  static constexpr std::size_t STAGE_MAX = 50000;
  std::vector<db::DB::FileRow> staged_;
  // The staged rows are written on a helper thread while the walk goes on:
  // the walk waits on the file system, the writes on the database. One batch
  // at most is on its way; commits and reads of the drive's rows wait for it.
  std::future<void> writing_;
};

IndexPass::IndexPass(db::DB& db, const Volume& drive, const config::SettingsMap& cfg, const Progress& progress,
                     const StopFlag& stop, const OnRemoved& on_removed, plat::Clock& clock)
    : db_(db),
      drive_(drive),
      progress_(progress),
      stop_(stop),
      on_removed_(on_removed),
      clock_(clock),
      rules_(SkipRules::from(cfg)),
      mount_(plat::strip_trailing_slashes(plat::norm(drive.mount_point))),
      mount_dir_(drive.mount_point.empty() ? "/" : plat::norm(drive.mount_point)),
      bulk_(db),
      known_rows_(std::async(std::launch::async, [&db, id = drive.id] { return db.known_files(id); })),
      identity_(native::folder_identity(mount_dir_)),
      marker_before_(marker_id()),
      last_commit_(clock.steady()) {}

IndexResult IndexPass::run(const std::optional<std::vector<std::string>>& roots) {
  for (const std::string& root : roots_to_walk(roots))
    if (!walk_root(root)) return stopped();
  if (!have_known_) take_known();
  write_all();
  check_still_mounted();
  mark_vanished();
  db_.commit();
  if (!blocked_.empty()) {
    if (res_.total == 0) throw AccessBlocked(blocked_.front());
    throw Partial(res_, static_cast<std::int64_t>(blocked_.size()));
  }
  return res_;
}

std::vector<std::string> IndexPass::roots_to_walk(const std::optional<std::vector<std::string>>& roots) const {
  std::vector<std::string> wanted;
  if (roots) {
    for (const auto& r : *roots) wanted.push_back(plat::strip_trailing_slashes(plat::norm(r)));
  } else {
    wanted.push_back(mount_dir_);
  }
  // A root inside an earlier one would be walked twice.
  std::vector<std::string> unique;
  for (const auto& r : wanted) {
    const std::string rel = relative(r, mount_);
    const bool covered =
        std::any_of(unique.begin(), unique.end(), [&](const std::string& u) { return in_root(rel, relative(u, mount_)); });
    if (!covered) unique.push_back(r);
  }
  return unique;
}

// Walks one root; false when the pass was asked to stop.
bool IndexPass::walk_root(const std::string& root) {
  if (!walkable(root)) return true;
  walked_.push_back(root);
  Walk walk(root, rules_, true, &blocked_);
  for (std::optional<WalkItem> item; (item = walk.next());) {
    if (stop_ && stop_()) return false;
    meet(std::move(*item));
  }
  device_errors_ += walk.device_errors();
  return true;
}

// Files wait while the catalogue's rows are still being read, but never past
// a commit point, so what progress reports is written.
void IndexPass::meet(WalkItem item) {
  if (!have_known_) {
    const bool ready = known_rows_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!ready && !commit_due()) {
      held_.push_back(std::move(item));
      return;
    }
    take_known();
  }
  compare(item);
}

void IndexPass::take_known() {
  known_ = known_rows_.get();
  have_known_ = true;
  for (const WalkItem& h : held_) compare(h);
  held_ = {};
}

void IndexPass::compare(const WalkItem& item) {
  rel_.assign(relative_view(item.path, mount_));
  ++res_.total;
  db::KnownFile* found = known_.find(rel_);
  bool write = true;
  if (found && found->present) {
    found->present = false;
    write = found->size != item.size || std::fabs(found->mtime - item.mtime) > 1.0;
  }
  if (write) {
    staged_.push_back({rel_, item.size, item.mtime});
    if (staged_.size() >= STAGE_MAX) write_staged();
    ++res_.changed;
  }
  if (commit_due()) {
    write_all();
    db_.commit();
    last_commit_ = clock_.steady();
    if (progress_) progress_(res_.total);
  }
}

// A stopped pass keeps what it wrote and marks nothing absent.
IndexResult IndexPass::stopped() {
  if (!have_known_) take_known();
  write_all();
  db_.commit();
  return {res_.changed, 0, res_.total};
}

void IndexPass::write_staged() {
  finish_writing();
  if (staged_.empty()) return;
  writing_ = std::async(std::launch::async,
                        [&db = db_, &id = drive_.id, rows = std::move(staged_)] { db.put_files(id, rows, false); });
  staged_ = {};
}

void IndexPass::finish_writing() {
  if (writing_.valid()) writing_.get();
}

void IndexPass::write_all() {
  write_staged();
  finish_writing();
}

// The mount point must still be the same folder, with the same marker, after
// the walk, and no folder may have failed with a device error; otherwise the
// drive went away and its files only look deleted. (A marker that appears
// meanwhile is the volume poll's late first write.)
void IndexPass::check_still_mounted() {
  if (walked_.empty()) return;
  const bool same = device_errors_ == 0 && native::folder_identity(mount_dir_) == identity_ &&
                    (!marker_before_ || marker_id() == marker_before_);
  if (same) return;
  db_.commit();
  throw DriveGone(drive_.volume_name + " went away while it was being read; no file was marked missing");
}

// Present rows of the walked roots that the walk did not meet are marked
// absent, except below folders that could not be read; when the drive's root
// itself could not be read, nothing is.
void IndexPass::mark_vanished() {
  std::vector<std::string> walked_rel;
  for (const auto& r : walked_) walked_rel.push_back(relative(r, mount_));
  std::vector<std::string> blocked_rel;
  for (const auto& b : blocked_) {
    std::string folder = plat::strip_trailing_slashes(relative(b, mount_));
    if (!folder.ends_with('/')) folder += '/';
    if (folder == "/") return;
    blocked_rel.push_back(std::move(folder));
  }
  if (walked_rel.empty()) return;
  // Known rows are in path order, so vanished files are reported in that order.
  for (const db::KnownFiles::Entry& e : known_.entries()) {
    if (!e.file.present) continue;
    const std::string p(known_.path(e));
    if (std::any_of(blocked_rel.begin(), blocked_rel.end(), [&](const std::string& b) { return p.starts_with(b); }))
      continue;
    if (std::none_of(walked_rel.begin(), walked_rel.end(), [&](const std::string& r) { return in_root(p, r); }))
      continue;
    if (db_.remove_file(drive_.id, p, false)) {
      ++res_.removed;
      if (on_removed_) on_removed_(p, e.file.size);
    }
  }
}

std::optional<std::string> IndexPass::marker_id() const {
  const std::optional<json> marker = drives::_read_marker(mount_dir_);
  return marker ? opt_text(*marker, "id") : std::nullopt;
}

}  // namespace

IndexResult index_drive(db::DB& db, const Volume& drive, const config::SettingsMap& cfg,
                        const std::optional<std::vector<std::string>>& roots, const Progress& progress,
                        const StopFlag& stop, const OnRemoved& on_removed, plat::Clock& clock) {
  return IndexPass(db, drive, cfg, progress, stop, on_removed, clock).run(roots);
}

}  // namespace orvid::indexer

// The watcher's life: watches per drive, the event handler and its filters,
// and the "watch-flush" loop.
#include "orvid/watcher.h"

#include <cstdlib>
#include <stdexcept>

#include "orvid/db.h"
#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/watcher_impl.h"

namespace orvid::watcher {

using detail::last_component;
using detail::relative;

namespace detail {

// The root "/" becomes an empty string, so absolute() can append "/" and a relative path without
// doubling the slash.
std::string without_trailing_slash(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// With the mount "/Volumes/Disk/", the path "/Volumes/Disk/a/b" gives "a/b", and the mount itself
// gives an empty string.
std::string relative(std::string_view path, std::string_view mount_point) {
  const std::string mount = without_trailing_slash(mount_point);
  if (!mount.empty() && path.starts_with(mount)) path.remove_prefix(mount.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(path);
}

std::string absolute(const Volume& drive, std::string_view rel) {
  return without_trailing_slash(plat::norm(drive.mount_point)) + "/" + std::string(rel);
}

std::string last_component(std::string_view path) {
  return plat::base_name(without_trailing_slash(path));
}

// The character after the prefix must be a slash, so "/a/bc" is not under "/a/b". An empty folder
// covers every path.
bool at_or_under(std::string_view path, std::string_view folder) {
  if (folder.empty()) return true;
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder.back() == '/';
}

std::string label_of(const Volume& drive) {
  return drive.label && !drive.label->empty() ? *drive.label : drive.volume_name;
}

}  // namespace detail

namespace {

std::chrono::seconds quiet_from_env() {
  // Test hook only (see QUIET_ENV); anything unreadable keeps the real rule.
  if (const char* v = std::getenv(QUIET_ENV)) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // The whole text must be one positive number: "5" is taken, while "5s", "0" and "-1" fall back
    // to QUIET_SECONDS.
    if (end != v && *end == '\0' && n > 0) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(QUIET_SECONDS);
}

}  // namespace

DriveWatcher::DriveWatcher(db::DB& db, config::Settings& cfg, AgentHost& host, std::unique_ptr<Observer> observer)
    : db_(db),
      cfg_(cfg),
      host_(host),
      clock_(host.clock()),
      observer_(observer ? std::move(observer) : native_observer()),
      quiet_(quiet_from_env()),
      rules_(std::make_shared<const indexer::SkipRules>(indexer::SkipRules::from(cfg.snapshot()))) {}

// The sinks given to the observer hold a pointer to this object, so the observer is stopped before
// the members go. Its failure is only logged because the flush thread must still be joined:
// destroying a joinable std::thread ends the program.
DriveWatcher::~DriveWatcher() {
  stop();
  try {
    stop_observer();
  } catch (const std::exception& e) {
    log::error("watcher", e.what());
  }
  join();
}

// A running flush thread is not started twice, and once stop() has been called no new one is made.
void DriveWatcher::start() {
  observer_->start();
  std::lock_guard g(thread_mutex_);
  if (flush_thread_.joinable() || stop_.is_set()) return;
  flush_thread_ = std::thread([this] {
    plat::name_this_thread("watch-flush");
    _loop();
  });
}

void DriveWatcher::stop() { stop_.set(); }

void DriveWatcher::stop_observer() { observer_->stop(); }

// The thread is moved out under the mutex and joined outside it, so start() is not blocked
// meanwhile and a second join() finds nothing to wait for.
void DriveWatcher::join() {
  std::thread t;
  {
    std::lock_guard g(thread_mutex_);
    t.swap(flush_thread_);
  }
  if (t.joinable()) t.join();
}

// Waiting comes before flushing, so the first flush runs one FLUSH_EVERY after the start, and a
// stop during the wait ends the loop without a last flush. After a logged error the next round
// goes on.
void DriveWatcher::_loop() {
  while (!stop_.is_set()) {
    if (clock_.wait(FLUSH_EVERY, {&stop_})) break;
    try {
      flush();
    } catch (const std::exception& e) {
      log::error("watcher flush error", e.what());
    }
  }
}

// --- watches ---

WatchSink DriveWatcher::sink_for(const Volume& drive, const std::string& root) {
  // Overflows and lost roots are only noted here, on the observer's thread; follow_overflows and
  // follow_lost_roots do the slow work later.
  WatchSink sink;
  sink.event = [this, drive](const FsEvent& ev) { handle(drive, ev); };
  sink.overflow = [this, id = drive.id](const std::vector<std::string>& folders) {
    std::lock_guard g(lock_);
    auto& wanted = overflow_[id];
    if (folders.empty()) wanted.insert("");  // "" = the whole drive
    for (const auto& f : folders) wanted.insert(plat::norm(f));
  };
  sink.lost = [this, id = drive.id, root] {
    std::lock_guard g(lock_);
    lost_.emplace(id, root);
  };
  sink.skip_folder = [this](const std::string& folder) {
    const std::string name = last_component(folder);
    // Trash folders stay watched even when the skip rules name them, since handle needs their
    // events to tell trashing, restoring and emptying apart.
    return indexer::skip_dir(name, *rules()) && !in_trash(folder);
  };
  return sink;
}

std::optional<Observer::Handle> DriveWatcher::schedule_root(const Volume& drive, const std::string& root) {
  try {
    return observer_->schedule(root, sink_for(drive, root));
  } catch (const std::exception& e) {
    log::info("watch failed " + root + ": " + e.what());
    return std::nullopt;
  }
}

void DriveWatcher::watch(const Volume& drive, const std::optional<std::vector<std::string>>& roots) {
  if (drive.kind == "card") return;
  std::uint64_t generation = 0;
  {
    std::lock_guard g(watches_mutex_);
    if (watches_.count(drive.id)) return;
    generation = ++next_generation_;
    // An entry without roots claims the drive before the scheduling, which runs without the lock.
    // A second watch() then returns at once, and root_intact answers false until the roots are
    // stored.
    watches_[drive.id] = Watch{drive, {}, generation};
  }
  std::vector<std::string> wanted = roots ? *roots : std::vector<std::string>{drive.mount_point};
  std::vector<RootWatch> made;
  for (const auto& r : wanted) {
    const std::string root = plat::norm(r);
    if (!indexer::native::folder_identity(root)) continue;  // not a folder (or gone)
    RootWatch rw{root, std::nullopt, indexer::native::folder_identity(root)};
    rw.handle = schedule_root(drive, root);
    made.push_back(std::move(rw));
  }
  bool kept = false;
  {
    std::lock_guard g(watches_mutex_);
    auto it = watches_.find(drive.id);
    // If unwatch() and another watch() ran meanwhile, the entry may hold generation 6 where this
    // call made 5. The handles made here then belong to no entry and are ended below.
    if (it != watches_.end() && it->second.generation == generation) {
      it->second.roots = made;
      kept = true;
    }
  }
  if (kept) return;
  // Unwatched while the roots were being scheduled.
  for (const auto& rw : made)
    if (rw.handle) observer_->unschedule(*rw.handle);
}

void DriveWatcher::unwatch(const std::string& drive_id) {
  {
    std::lock_guard g(lock_);
    std::erase_if(pending_, [&](const Pending& p) { return p.drive_id == drive_id; });
    // pending_at_ holds positions in pending_, which the erase may have shifted: dropping entry 0
    // moves entry 1 to 0. The index is therefore rebuilt under the same lock.
    pending_at_.clear();
    for (std::size_t i = 0; i < pending_.size(); ++i) pending_at_[pending_[i].drive_id + "\n" + pending_[i].path] = i;
    overflow_.erase(drive_id);
    std::erase_if(lost_, [&](const auto& l) { return l.first == drive_id; });
  }
  std::vector<RootWatch> roots;
  {
    std::lock_guard g(watches_mutex_);
    auto it = watches_.find(drive_id);
    if (it == watches_.end()) return;
    roots = std::move(it->second.roots);
    watches_.erase(it);
  }
  for (const auto& rw : roots) {
    if (!rw.handle) continue;
    try {
      observer_->unschedule(*rw.handle);
    } catch (...) {
      // The watch may be dead already (drive unplugged).
    }
  }
}

bool DriveWatcher::watched(const std::string& drive_id) const {
  std::lock_guard g(watches_mutex_);
  return watches_.count(drive_id) > 0;
}

// --- the event handler ---

void DriveWatcher::handle(const Volume& drive, const FsEvent& ev) {
  if (ev.is_dir && ev.type != "deleted" && ev.type != "moved") return;
  const std::string src = plat::norm(ev.src);
  const std::string dst = plat::norm(ev.dst);
  const bool src_in = in_trash(src);
  const bool has_dst = !dst.empty();
  const bool dst_in = has_dst && in_trash(dst);
  // A move is judged by which end lies in the bin. Into it, only the old path is touched; out of
  // it, only the new one. Moves within it are ignored, and a deletion there counts as emptying.
  // With both ends outside, both paths are touched.
  if (has_dst && !src_in && dst_in) {
    trashed(drive, src, dst);
    touch(drive, src, ev.is_dir);
    return;
  }
  if (has_dst && src_in && !dst_in) {
    restored(drive, src, dst);
    touch(drive, dst, ev.is_dir);
    return;
  }
  if (src_in && (!has_dst || dst_in)) {
    if (ev.type == "deleted") emptied(drive, src);
    return;
  }
  touch(drive, src, ev.is_dir);
  if (has_dst) touch(drive, dst, ev.is_dir);
}

std::shared_ptr<const indexer::SkipRules> DriveWatcher::rules() const {
  std::lock_guard g(lock_);
  return rules_;
}

void DriveWatcher::touch(const Volume& drive, const std::string& path, bool is_dir) {
  std::string key = drive.id + "\n" + path;
  {
    // Touched again before the flush (a file being written): it passed the
    // filters the first time.
    std::lock_guard g(lock_);
    if (auto it = pending_at_.find(key); it != pending_at_.end() && pending_[it->second].is_dir == is_dir) return;
  }
  const std::string name = last_component(path);
  const auto skip = rules();
  if (indexer::should_skip(name, *skip) || indexer::is_copy_temporary(name)) return;
  const std::string rel = relative(path, plat::norm(drive.mount_point));
  if (indexer::in_skipped_dir(rel, *skip) || (is_dir && indexer::skip_dir(name, *skip))) return;
  if (const auto ignored = ignore_roots(); !ignored.empty()) {
    const std::string resolved = plat::real(path);
    for (const auto& root : ignored)
      if (detail::at_or_under(resolved, root)) return;
  }
  std::lock_guard g(lock_);
  // Looked up again because the lock was free during the filters, so another call may have queued
  // the path. An entry queued as the other kind takes the newer is_dir here.
  if (auto it = pending_at_.find(key); it != pending_at_.end()) {
    pending_[it->second].is_dir = is_dir;
    return;
  }
  pending_at_.emplace(std::move(key), pending_.size());
  pending_.push_back(Pending{drive.id, path, is_dir});
}

// Queue and index are emptied under one lock, so paths touched afterwards wait for a later flush.
// Replacing rules_ leaves a SkipRules already handed out by rules() alive and unchanged for its
// holder.
std::vector<DriveWatcher::Pending> DriveWatcher::take_pending() {
  std::vector<Pending> taken;
  std::lock_guard g(lock_);
  taken.swap(pending_);
  pending_at_.clear();
  // The skip settings may have changed; the handler reads them from here.
  rules_ = std::make_shared<const indexer::SkipRules>(indexer::SkipRules::from(cfg_.snapshot()));
  return taken;
}

std::size_t DriveWatcher::pending_count() const {
  std::lock_guard g(lock_);
  return pending_.size();
}

std::size_t DriveWatcher::arrivals_count() const {
  std::lock_guard g(lock_);
  return arrivals_.size();
}

std::size_t DriveWatcher::trash_hint_count() const {
  std::lock_guard g(lock_);
  return trash_hint_.size();
}

// --- drives as they are now ---

Volume DriveWatcher::drive_now(const std::string& drive_id) const {
  const VolumeSnapshot snap = host_.volumes_snapshot();
  for (const auto& v : snap.volumes)
    if (v.id == drive_id) return v;
  if (snap.internal.id == drive_id) return snap.internal;
  {
    std::lock_guard g(watches_mutex_);
    if (auto it = watches_.find(drive_id); it != watches_.end()) return it->second.drive;
  }
  Volume v;
  v.id = drive_id;
  if (auto row = db_.one("SELECT volume_name, label, mount_point FROM drives WHERE id = ?", {drive_id})) {
    // A column that is not a string leaves its field at the default, so label_of can still fall
    // back to volume_name.
    if ((*row)["volume_name"].is_string()) v.volume_name = (*row)["volume_name"].get<std::string>();
    if ((*row)["label"].is_string()) v.label = (*row)["label"].get<std::string>();
    if ((*row)["mount_point"].is_string()) v.mount_point = (*row)["mount_point"].get<std::string>();
  } else {
    v.volume_name = drive_id;
  }
  return v;
}

// --- overflow and lost roots, looked at by every flush ---

void DriveWatcher::follow_overflows() {
  std::map<std::string, std::set<std::string>> wanted;
  {
    std::lock_guard g(lock_);
    wanted.swap(overflow_);
  }
  for (const auto& [id, folders] : wanted) {
    if (!watched(id)) continue;
    std::optional<std::vector<std::string>> only;
    // One "" outweighs the listed folders: {"", "/a"} leaves `only` unset and asks for the whole
    // drive.
    if (!folders.count("")) only = std::vector<std::string>(folders.begin(), folders.end());
    log::info("watch events lost on " + detail::label_of(drive_now(id)) + ": queued a new index of " +
              (only ? std::to_string(only->size()) + " folder(s)" : std::string("the drive")));
    host_.request_index(id, only);
  }
}

void DriveWatcher::follow_lost_roots() {
  std::set<std::pair<std::string, std::string>> lost;
  {
    std::lock_guard g(lock_);
    lost.swap(lost_);
  }
  std::set<std::pair<std::string, std::string>> still_lost;
  for (const auto& [id, root] : lost) {
    std::optional<Observer::Handle> old;
    Volume drive;
    {
      std::lock_guard g(watches_mutex_);
      auto it = watches_.find(id);
      if (it == watches_.end()) continue;  // the agent let the drive go
      drive = it->second.drive;
      // The handle is cleared in the entry as it is taken, so it is unscheduled once, and the
      // empty handle marks the root as free for the new watch below.
      for (auto& rw : it->second.roots)
        if (rw.root == root) old = std::exchange(rw.handle, std::nullopt);
    }
    // The dead watch goes at once; the root is watched again when it is back.
    if (old) observer_->unschedule(*old);
    // Read before scheduling and stored with the new handle, so root_intact later compares against
    // the folder that came back, not the one that was lost.
    const auto now = indexer::native::folder_identity(root);
    if (!now) {
      still_lost.emplace(id, root);
      continue;
    }
    const auto handle = schedule_root(drive, root);
    bool placed = false;
    {
      std::lock_guard g(watches_mutex_);
      if (auto it = watches_.find(id); it != watches_.end())
        for (auto& rw : it->second.roots)
          if (rw.root == root && !rw.handle) {
            rw.handle = handle;
            rw.identity = now;
            placed = true;
          }
    }
    // The drive was unwatched in the meantime, or a newer watch() already holds this root, so the
    // handle just made is surplus.
    if (!placed) {
      if (handle) observer_->unschedule(*handle);
      continue;
    }
    // What changed while nobody watched is only found by walking it again.
    const bool whole = detail::without_trailing_slash(root) == detail::without_trailing_slash(plat::norm(drive.mount_point));
    log::info("watching " + root + " again; queued a new index");
    host_.request_index(id, whole ? std::nullopt : std::optional<std::vector<std::string>>({root}));
  }
  std::lock_guard g(lock_);
  // Merged, not assigned: the observer may have added newly lost roots since the swap.
  lost_.insert(still_lost.begin(), still_lost.end());
}

bool DriveWatcher::root_intact(const std::string& drive_id, const std::string& path,
                               std::map<std::string, bool>& cache) const {
  // The longest watched root containing the path decides: for "/d/a/x", "/d/a" wins over "/d".
  // Without a match the answer is false.
  std::optional<std::string> root, identity;
  {
    std::lock_guard g(watches_mutex_);
    auto it = watches_.find(drive_id);
    if (it == watches_.end()) return false;
    for (const auto& rw : it->second.roots)
      if (detail::at_or_under(path, detail::without_trailing_slash(rw.root)) &&
          (!root || rw.root.size() > root->size())) {
        root = rw.root;
        identity = rw.identity;
      }
  }
  if (!root) return false;
  if (auto hit = cache.find(*root); hit != cache.end()) return hit->second;
  // A mount point can remain as a plain folder after its drive has gone, so existence is not
  // enough: the identity must equal the one stored with the watch.
  const bool ok = identity && indexer::native::folder_identity(*root) == identity;
  // The answer holds for as long as the caller keeps the map, so noticing a later remount takes a
  // new one.
  cache[*root] = ok;
  return ok;
}

std::vector<JobRecord> DriveWatcher::detected_copies() const {
  std::lock_guard g(bursts_mutex_);
  std::vector<JobRecord> out;
  // Jobs are copied out, so callers can read them without holding the mutex.
  for (const auto& [id, b] : bursts_) out.push_back(b.job);
  return out;
}

}  // namespace orvid::watcher

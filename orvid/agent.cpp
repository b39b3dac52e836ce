/*
 * Ties the catalogue database, settings, drive discovery, watcher, copy engine, cloud sync and
 * thumbnails into one running service. One thread polls for volumes and compares them with the
 * shared maps: an arrival is recorded, watched and queued for indexing, and a departure undoes the
 * watch. A second thread takes requests off the queue, walks the drive and records the outcome in
 * the database, the feed and the problem list. Drive state is reached through with_maps(), and the
 * readers hand out copies of it. start() works once per object, and teardown stops threads and
 * parts before the things they call back into.
 */
#include "orvid/agent.h"

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "orvid/agent_housekeeping.h"
#include "orvid/copier.h"
#include "orvid/drives.h"
#include "orvid/indexer.h"
#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/thumbs.h"
#include "orvid/sync.h"
#include "orvid/watcher.h"
#include "orvid/winthumb.h"
#include "orvid/winvol.h"

namespace orvid::agent {

namespace fs = std::filesystem;

namespace {

// An absent text and an empty one count alike, so an empty label falls back to the volume name.
bool has_text(const std::optional<std::string>& s) { return s && !s->empty(); }

// The name a drive is called by in feed lines: its label, else its volume name.
std::string display_name(const Volume& v) { return has_text(v.label) ? *v.label : v.volume_name; }

// "Day 1/a.CR3" gives "Day 1"; a path without a slash gives the empty string, meaning the drive's
// top folder.
std::string folder_part(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// The source of mounted volumes for this system: drive letters on Windows,
// mounted folders elsewhere.
std::unique_ptr<drives::VolumeSource> volume_source(plat::Clock& clock, std::optional<std::int64_t> card_max) {
  if (plat::IS_WIN()) return std::make_unique<winvol::DriveLetterVolumes>();
  auto folders = std::make_unique<drives::FolderVolumes>(clock);
  // The limit applies to mounted folders only; on Windows the function has already returned and
  // card_max has no effect.
  if (card_max) folders->probe.card_max = *card_max;
  return folders;
}

}  // namespace

// --- IndexQueue ---

void IndexQueue::push(IndexRequest request) {
  std::lock_guard g(mutex_);
  items_.push_back(std::move(request));
  // Set under the same lock as the insertion, so a take() that empties the queue cannot clear the
  // signal for an item added just after.
  ready_.set();
}

std::optional<IndexRequest> IndexQueue::take() {
  std::lock_guard g(mutex_);
  // Closing wins over waiting items: whatever is still queued at shutdown is not handed out.
  if (closed_ || items_.empty()) return std::nullopt;
  IndexRequest request = std::move(items_.front());
  items_.pop_front();
  // The signal stays set while items remain, so the next pop() does not have to wait for another
  // push.
  if (items_.empty()) ready_.clear();
  return request;
}

// Tries at once, then waits one time and tries again. The second try can still come back empty,
// when the queue was closed or another taker was faster, so an empty result does not prove that
// the full wait has passed.
std::optional<IndexRequest> IndexQueue::pop(std::chrono::milliseconds wait) {
  if (auto request = take()) return request;
  if (!clock_.wait(wait, {&ready_})) return std::nullopt;
  return take();
}

void IndexQueue::close() {
  std::lock_guard g(mutex_);
  closed_ = true;
  // Wakes a waiting pop(). take() leaves a closed queue before its clear(), so the signal stays
  // set and later pops return without waiting.
  ready_.set();
}

std::vector<std::string> IndexQueue::pending() const {
  std::lock_guard g(mutex_);
  // Ids come in queue order, and a drive with two waiting requests is listed twice.
  std::vector<std::string> ids;
  for (const auto& item : items_) ids.push_back(item.drive_id);
  return ids;
}

bool IndexQueue::contains(const std::string& id) const {
  std::lock_guard g(mutex_);
  for (const auto& item : items_)
    if (item.drive_id == id) return true;
  return false;
}

// --- construction and teardown ---

Agent::Agent(Options options)
    : clock_(options.clock ? options.clock : &plat::system_clock()), index_q_(*clock_) {
  data_dir_ = options.data_dir.empty() ? config::APP_DIR() : options.data_dir;
  workers_ = std::make_unique<plat::WorkerPool>(options.workers, "worker");
  std::error_code ec;
  fs::create_directories(plat::fs_path(data_dir_), ec);  // load() makes it too; a given map does not

  // A settings map given in the options is moved out and replaces loading from disk; the data
  // folder is handed over in both cases.
  cfg_ = std::make_unique<config::Settings>(options.cfg ? std::move(*options.cfg) : config::load(data_dir_),
                                            data_dir_);
  db_ = std::make_unique<db::DB>(options.db_path ? *options.db_path : config::db_path(data_dir_));
  machine_id_ = config::machine_id();
  machine_name_ = config::machine_name();
  operator_ = config::operator_name();
  log::set_file(config::log_path(data_dir_));

  internal_ = drives::internal_drive(cfg_->snapshot(), machine_id_, machine_name_);
  volume_source_ = options.make_volume_source ? options.make_volume_source(*clock_)
                                              : volume_source(*clock_, options.card_max);

  // The factory receives this object half built: database, settings, machine names, internal drive
  // and volume source are set, but watcher, engine, sync and thumbnails are not, so it may keep
  // the reference but must not use those parts yet. Any part it leaves null gets the default
  // below.
  Parts parts = options.make_parts ? options.make_parts(*this) : Parts{};
  watcher_ = parts.watcher ? std::move(parts.watcher) : std::make_unique<watcher::DriveWatcher>(*db_, *cfg_, *this);
  engine_ = std::make_unique<copier::CopyEngine>(*db_, *cfg_, *this);
  sync_ = parts.sync ? std::move(parts.sync) : std::make_unique<sync::CloudSync>(*db_, *cfg_, *this);
  thumbs_ = parts.thumbs ? std::move(parts.thumbs)
                         : std::make_unique<thumbs::Thumbs>(*db_, *cfg_, *this, plat::join(data_dir_, "thumbs"),
                                                           winthumb::shell_maker());
  // Must follow sync_, because the default link is built on a reference to it.
  cloud_link_ = options.make_cloud_link ? options.make_cloud_link(*this) : std::make_unique<PartCloud>(*sync_);
  housekeeping_ = parts.housekeeping ? std::move(parts.housekeeping) : std::make_unique<Housekeeping>(*this);
}

Agent::~Agent() {
  // Only asks everything to stop; the waiting is done by the joins and resets that follow.
  shutdown();
  watcher_->join();  // its flush calls back into the agent and the thumbnail service
  std::vector<std::thread> threads;
  {
    std::lock_guard g(threads_mutex_);
    // Taken out under the lock but joined outside it. No thread can be added afterwards, because
    // start_thread() checks stop_ under this same lock and stop_ is already set.
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // The sync loop asks the engine whether a copy runs: end it before the engine.
  sync_.reset();
  // Running copies call back into the agent and its collaborators: end them first.
  engine_.reset();
  workers_->stop();
}

void Agent::shutdown() {
  // An explicit shutdown is followed by a second one from the destructor, so each step here has to
  // bear being repeated.
  try {
    watcher_->close_bursts();
  } catch (...) {
  }
  // Set before the queue is closed. A closed queue makes pop() return at once, so in the other
  // order the index worker could spin until it saw the stop.
  stop_.set();
  index_q_.close();
  // The plus signs turn the lambdas into plain function pointers, giving the list one element
  // type. Each call has its own try, so a stop that throws does not keep the later ones from
  // running.
  for (auto stop : {+[](Agent& a) { a.sync_->stop(); }, +[](Agent& a) { a.thumbs_->stop(); },
                    +[](Agent& a) { a.watcher_->stop(); }, +[](Agent& a) { a.watcher_->stop_observer(); }}) {
    try {
      stop(*this);
    } catch (...) {
      // Shutdown never fails; the process is about to end.
    }
  }
}

void Agent::start_thread(const char* name, void (Agent::*body)()) {
  // The body must catch its own exceptions, since one that escapes a std::thread ends the whole
  // process.
  std::lock_guard g(threads_mutex_);
  if (stop_.is_set()) return;  // shut down already: the thread would only exit again
  threads_.emplace_back([this, name, body] {
    plat::name_this_thread(name);
    (this->*body)();
  });
}

// True means the stop came during the wait, false that the time ran out; callers leave their work
// on true.
bool Agent::wait_stop(std::chrono::milliseconds d) { return clock_->wait(d, {&stop_}); }

// --- start-up ---

void Agent::start() {
  // The exchange lets just one of two racing callers through. The flag is set before any work, so
  // a start that fails further down cannot be repeated on the same object.
  if (started_.exchange(true)) throw std::logic_error("The agent has already been started.");
  starting_.store(true);
  // Comes first because the statements after it need the current tables.
  db_->upgrade();
  // Marks left by the previous run say nothing about now; drives that are present are recorded
  // again through drive_arrived().
  db_->x("UPDATE drives SET mounted = 0");
  // A card's row lasts only while the card is inserted. drive_left() deletes it too, but a run
  // that ended with a card in the reader leaves one behind.
  db_->x("DELETE FROM drives WHERE kind = 'card'");
  _purge_skipped();
  _remove_duplicate_drives();
  _check_cloud_target();
  // A failure here is logged and start-up goes on, since the catalogue works without the retry.
  try {
    sync_->retry_stuck();
  } catch (const std::exception& e) {
    log::error("retry stuck failed", e.what());
  }
  watcher_->start();
  sync_->start();
  thumbs_->start();

  // A copy is stamped, so internal_ itself keeps the value it was built with.
  Volume own = internal_;
  own.last_seen = db::now_iso();
  db_->upsert_drive(own);
  db_->push_drive(own.id, machine_id_);
  if (auto roots = internal_roots(); !roots.empty()) {
    // Watched before it is queued, so a change made while the walk is under way can still reach
    // the watcher.
    watcher_->watch(internal_, roots);
    _queue_index(internal_.id);
  }

  start_thread("indexer", &Agent::_index_worker);
  start_thread("volumes", &Agent::_poll_volumes);
  _finish_interrupted_jobs();
  start_thread("dedupe", &Agent::_dedupe_thread);
  db_->event("agent_start", "Plenvik started on " + machine_name_, std::nullopt, std::nullopt, std::nullopt,
             machine_name_);
  starting_.store(false);
}

std::vector<std::string> Agent::internal_roots() const {
  std::vector<std::string> roots;
  for (const auto& p : cfg_->strings("internal_paths")) {
    std::error_code ec;
    // The error_code form answers false instead of throwing, so a configured folder that is
    // missing or cannot be examined is left out.
    if (!p.empty() && fs::is_directory(plat::fs_path(p), ec)) roots.push_back(p);
  }
  return roots;
}

// --- volume poll ---

void Agent::_poll_volumes() {
  while (!stop_.is_set()) {
    // Caught inside the loop, so one failed scan costs one round and not the thread.
    try {
      scan_volumes();
    } catch (const std::exception& e) {
      log::error("volume scan error", e.what());
    }
    if (wait_stop(POLL_INTERVAL)) break;
  }
}

void Agent::scan_volumes() {
  std::vector<std::string> images;
  // If the listing throws, nothing below runs, so a failed listing is not taken for every drive
  // having left.
  const std::vector<Volume> found = volume_source_->volumes(cfg_->snapshot(), db_.get(), &images);
  _forget_disk_images(images);

  // With B and C found and A and B known, C arrives, A leaves and B is left alone.
  std::set<std::string> seen;
  for (const Volume& v : found) seen.insert(v.id);
  // The ids are copied out first, because drive_arrived() and drive_left() enter the maps
  // themselves.
  const std::set<std::string> known = with_maps([](const Maps& m) {
    std::set<std::string> ids;
    for (const auto& v : m.volumes) ids.insert(v.id);
    return ids;
  });
  for (const Volume& v : found)
    if (!known.count(v.id)) drive_arrived(v);
  for (const std::string& id : known)
    if (!seen.count(id)) drive_left(id);
}

void Agent::drive_arrived(const Volume& v) {
  Volume drive = _with_label(v);
  // Claimed in the map first, so two scans never record one drive twice.
  const bool claimed = with_maps([&](Maps& m) {
    for (const auto& have : m.volumes)
      if (have.id == drive.id) return false;
    m.volumes.push_back(drive);
    return true;
  });
  if (!claimed) return;
  try {
    drive.last_seen = db::now_iso();
    db_->upsert_drive(drive);
    // A card gets a row and a feed line but is not pushed, watched or indexed.
    if (drive.kind == "card") {
      db_->event("mount", "Camera card '" + drive.volume_name + "' inserted", drive.id, drive.total_bytes,
                 std::nullopt, machine_name_);
      return;
    }
    db_->push_drive(drive.id, machine_id_);
    db_->event("mount", "'" + display_name(drive) + "' connected to " + machine_name_, drive.id, drive.free_bytes,
               std::nullopt, machine_name_);
    watcher_->watch(drive, std::nullopt);
    _queue_index(drive.id);
    _remove_duplicate_drives();
    housekeeping_->drive_mounted(drive);
  } catch (const std::exception& e) {
    // Not recorded: forget it so the next scan tries again.
    with_maps([&](Maps& m) { std::erase_if(m.volumes, [&](const Volume& x) { return x.id == drive.id; }); });
    log::error("volume scan error", e.what());
  }
}

void Agent::drive_left(const std::string& id) {
  // Taken out of the map before the database work, so only the caller that removed it records the
  // ejection.
  const std::optional<Volume> gone = with_maps([&](Maps& m) -> std::optional<Volume> {
    for (auto it = m.volumes.begin(); it != m.volumes.end(); ++it) {
      if (it->id != id) continue;
      Volume v = *it;
      m.volumes.erase(it);
      return v;
    }
    return std::nullopt;
  });
  if (!gone) return;  // removed meanwhile
  try {
    watcher_->unwatch(id);
    if (gone->kind == "card") {
      db_->x("DELETE FROM drives WHERE id = ?", {id});
      return;
    }
    // Unlike a card, a drive keeps its row and is only marked as not mounted.
    db_->x("UPDATE drives SET mounted = 0, last_seen = ? WHERE id = ?", {db::now_iso(), id});
    db_->push_drive(id, machine_id_);
    db_->event("eject", "'" + display_name(*gone) + "' disconnected", id, std::nullopt, std::nullopt, machine_name_);
  } catch (const std::exception& e) {
    // Keep it listed so the next scan records the ejection again.
    with_maps([&](Maps& m) { m.volumes.push_back(*gone); });
    log::error("volume scan error", e.what());
  }
}

Volume Agent::_with_label(Volume v) {
  // Label and location stored in the database replace those from the volume source; a drive
  // without a row keeps what it came with.
  if (auto row = db_->one("SELECT label, location FROM drives WHERE id = ?", {v.id})) {
    v.label = opt_text(*row, "label");
    v.location = opt_text(*row, "location");
  }
  return v;
}

// --- queueing ---

void Agent::_queue_index(const std::string& id, const std::optional<std::vector<std::string>>& folders) {
  // Mark and request are added in one with_maps() call, so settle_queued() cannot run between them
  // and drop the mark of a waiting request. The maps are entered first and the queue's mutex
  // second; the queue does not use the maps, so keep that order.
  with_maps([&](Maps& m) {
    m.queued.insert(id);
    index_q_.push(IndexRequest{id, folders});
  });
}

void Agent::request_index(const std::string& drive_id, const std::optional<std::vector<std::string>>& folders) {
  _queue_index(drive_id, folders);
}

bool Agent::copying() const { return !engine_->active().empty() || !watcher_->detected_copies().empty(); }

void Agent::settle_queued(Maps& m, const std::string& id) const {
  // Call this from inside with_maps(). With two requests for one drive, taking the first leaves
  // the second in the queue, so the mark stays until that one is taken too.
  if (!index_q_.contains(id)) m.queued.erase(id);
}

void Agent::reindex(std::optional<std::string> id) {
  const std::vector<Volume> mounted = volumes();
  // An id that is not mounted counts as no card and is still queued; index_target() drops it later
  // if it has not appeared by then.
  auto is_card = [&](const std::string& drive_id) {
    for (const auto& v : mounted)
      if (v.id == drive_id) return v.kind == "card";
    return false;
  };
  if (id) {
    if (!is_card(*id)) _queue_index(*id);
    return;
  }
  for (const auto& v : mounted)
    if (v.kind != "card") _queue_index(v.id);
  _queue_index(internal_.id);
}

// --- index worker ---

void Agent::_index_worker() {
  while (!stop_.is_set()) {
    try {
      // The limited wait brings the loop back to its stop check even when nothing is queued.
      _index_step(QUEUE_WAIT);
    } catch (const std::exception& e) {
      log::error("index worker", e.what());
    }
  }
}

// True means a request was taken, even if its drive had gone or its scan failed.
bool Agent::_index_step(std::chrono::milliseconds wait) {
  std::optional<IndexRequest> request = index_q_.pop(wait);
  if (!request) return false;
  index_one(*request);
  return true;
}

std::string Agent::os_word() const { return plat::IS_WIN() ? "Windows" : "macOS"; }

void Agent::index_one(const IndexRequest& request) {
  const std::string& id = request.drive_id;
  const std::optional<IndexTarget> target = index_target(request);
  // The drive leaves the waiting set and enters indexing in one step, so a reader does not see it
  // idle in between. The mark is settled even without a target, or an ejected drive would stay
  // listed as waiting.
  with_maps([&](Maps& m) {
    settle_queued(m, id);
    if (!target) return;
    m.indexing[id] = 0;
    m.stage[id] = "seeding";
  });
  if (!target) return;
  // When the pass throws, record_pass() is not reached, so last_indexed keeps its earlier time and
  // only the problem is noted.
  try {
    index_pass(*target);
  } catch (const indexer::AccessBlocked& e) {
    set_problem(id, Problem{"blocked", os_word() + " is not letting Plenvik read " + e.folder() + "."});
    log::info("index blocked " + id + ": " + e.folder());
  } catch (const std::exception& e) {
    set_problem(id, Problem{"error", "Scan failed: " + orvid::error_kind(e) + ": " + e.what()});
    log::info("index error " + id + ": " + e.what());
  }
  // Reached after a caught failure as well, so the drive does not stay listed as being indexed.
  with_maps([&](Maps& m) {
    m.indexing.erase(id);
    m.stage.erase(id);
  });
}

std::optional<Agent::IndexTarget> Agent::index_target(const IndexRequest& request) const {
  if (request.drive_id == internal_.id) {
    // The internal disk needs a folder list: the request's own, else the configured one. An empty
    // list from either ends here, while other drives pass the request's folders on unchanged.
    IndexTarget t{internal_, request.folders ? *request.folders : internal_roots()};
    if (t.roots->empty()) return std::nullopt;  // no folders of this disk are catalogued
    return t;
  }
  const std::optional<Volume> v = volume(request.drive_id);
  if (!v) return std::nullopt;  // ejected or removed while waiting
  return IndexTarget{*v, request.folders};
}

void Agent::index_pass(const IndexTarget& target) {
  const std::string& id = target.drive.id;
  // Taken before seeding, so the duration in the feed line covers seeding and walking together.
  const auto t0 = clock_->steady();
  _seed_from_cloud(id);
  with_maps([&](Maps& m) { m.stage[id] = "scanning"; });
  std::vector<GoneItem> gone;
  const indexer::IndexResult res = walk(target, gone);
  if (being_removed(id)) return;  // a drive being removed: the pass records nothing
  record_pass(target.drive, res, gone, clock_->steady() - t0);
}

indexer::IndexResult Agent::walk(const IndexTarget& target, std::vector<GoneItem>& gone) {
  const std::string& id = target.drive.id;
  auto progress = [&](std::int64_t n) { with_maps([&](Maps& m) { m.indexing[id] = n; }); };
  // Lets a long walk end early, both at shutdown and when set_removing() marks the drive during
  // the pass.
  auto stop = [&] { return stop_.is_set() || being_removed(id); };
  auto removed = [&](const std::string& rel, std::int64_t size) {
    GoneItem g;
    g.drive_id = id;
    g.path = rel;
    g.size = size;
    g.files = 1;
    gone.push_back(std::move(g));
  };
  try {
    indexer::IndexResult res = indexer::index_drive(*db_, target.drive, cfg_->snapshot(), target.roots, progress,
                                                    stop, removed, *clock_);
    // A full pass clears whatever problem an earlier one left.
    set_problem(id, std::nullopt);
    return res;
  } catch (const indexer::Partial& p) {
    // Some folders were blocked but the rest was read: the problem is shown, and the result is
    // still returned and recorded like a full one.
    set_problem(id, Problem{"partial", os_word() + " blocked " + std::to_string(p.n_blocked) +
                                           " folder(s) on this drive."});
    return p.result;
  }
}

void Agent::record_pass(const Volume& drive, const indexer::IndexResult& res, const std::vector<GoneItem>& gone,
                        plat::Clock::steady_time::duration took) {
  const std::string& id = drive.id;
  db_->x("UPDATE drives SET last_indexed = ? WHERE id = ?", {db::now_iso(), id});
  if (!gone.empty()) {
    // A failure to record the removed files is only logged, so the totals and the push below still
    // happen.
    try {
      watcher_->record_gone(_fold_gone(gone), "missing");
    } catch (const std::exception& e) {
      log::error("could not record removed files", e.what());
    }
  }
  thumbs_->queue_drive(drive);
  db_->refresh_drive_totals(id);
  db_->push_drive(id, machine_id_);
  // A pass that found no difference still updates last_indexed and the totals, but adds no feed
  // line.
  if (!res.changed && !res.removed) return;
  // Under the default rounding mode halves go to the even number: 2.5 s is shown as 2s, 3.5 s as
  // 4s and 0.4 s as 0s.
  const auto secs = static_cast<long long>(std::nearbyint(std::chrono::duration<double>(took).count()));
  db_->event("index_done",
             "Indexed " + display_name(drive) + ": " + std::to_string(res.total) + " files (" +
                 std::to_string(res.changed) + " new/changed, " + std::to_string(res.removed) + " removed) in " +
                 std::to_string(secs) + "s",
             id, std::nullopt, res.total, machine_name_);
}

void Agent::set_problem(const std::string& id, const std::optional<Problem>& problem) {
  with_maps([&](Maps& m) {
    if (problem)
      m.problems[id] = *problem;
    else
      m.problems.erase(id);
  });
}

bool Agent::being_removed(const std::string& id) const {
  return with_maps([&](const Maps& m) { return m.removing.count(id) > 0; });
}

// Groups the files by their direct folder and turns each large group into one entry. The drive id
// and reason come from a group's first item, so pass items of one drive only.
std::vector<GoneItem> Agent::_fold_gone(const std::vector<GoneItem>& items) {
  // The map sorts by name, so this list keeps the folders in the order they were first met.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const GoneItem*>> groups;
  for (const auto& g : items) {
    std::string folder = folder_part(g.path);
    auto [it, fresh] = groups.try_emplace(folder);
    if (fresh) order.push_back(folder);
    it->second.push_back(&g);
  }
  std::vector<GoneItem> out;
  for (const auto& folder : order) {
    const auto& group = groups[folder];
    // A group of exactly FOLD_OVER files keeps its single entries; one file more and it is folded.
    if (group.size() <= FOLD_OVER) {
      for (const GoneItem* g : group) out.push_back(*g);
      continue;
    }
    GoneItem many;
    many.drive_id = group.front()->drive_id;
    many.path = folder;
    many.is_folder = false;  // several files of one folder, not the folder itself
    many.files = static_cast<std::int64_t>(group.size());
    many.how = group.front()->how;
    // Three files of 10, 20 and 30 bytes would fold to files = 3 and size = 60.
    for (const GoneItem* g : group) many.size += g->size;
    out.push_back(std::move(many));
  }
  return out;
}

// --- dedupe ---

void Agent::_dedupe_thread() {
  // Runs once per start, after a delay; a shutdown during the delay skips it.
  if (wait_stop(DEDUPE_DELAY)) return;
  try {
    housekeeping_->cloud_dedupe();
  } catch (const std::exception& e) {
    log::error("cloud dedupe skipped", e.what());
  }
}

// --- settings ---

void Agent::update_config(const json& changes) {
  if (!changes.is_object()) throw std::invalid_argument("Settings must be a JSON object.");
  cfg_->update([&](config::SettingsMap& m) {
    // Merges by key: settings that are not named in the changes keep their values.
    for (const auto& [key, value] : changes.items()) m[key] = value;
  });
  _check_cloud_target();
  sync_->wake();
  if (changes.contains("internal_paths")) {
    // The old watch goes first and unconditionally, so an empty new folder list leaves the
    // internal disk unwatched.
    watcher_->unwatch(internal_.id);
    if (auto roots = internal_roots(); !roots.empty()) {
      watcher_->watch(internal_, roots);
      _queue_index(internal_.id);
    }
  }
}

// --- readers ---

std::optional<int> Agent::port() const {
  // Empty until set_port() is called; the port has its own mutex, apart from the drive maps.
  std::lock_guard g(port_mutex_);
  return port_;
}

void Agent::set_port(int port) {
  std::lock_guard g(port_mutex_);
  port_ = port;
}

DriveMaps Agent::drive_maps() const {
  // Copied in one call so that the maps agree with each other; separate reader calls could
  // straddle a change.
  return with_maps([](const Maps& m) {
    return DriveMaps{m.volumes, m.indexing, m.problems, m.stage, m.queued, m.removing};
  });
}

std::vector<Volume> Agent::volumes() const {
  return with_maps([](const Maps& m) { return m.volumes; });
}

std::optional<Volume> Agent::volume(const std::string& id) const {
  return with_maps([&](const Maps& m) -> std::optional<Volume> {
    for (const auto& v : m.volumes)
      if (v.id == id) return v;
    return std::nullopt;
  });
}

Volume Agent::internal() const { return internal_; }

std::map<std::string, std::int64_t> Agent::indexing() const {
  return with_maps([](const Maps& m) { return m.indexing; });
}
std::map<std::string, Problem> Agent::problems() const {
  return with_maps([](const Maps& m) { return m.problems; });
}
std::map<std::string, std::string> Agent::stage() const {
  return with_maps([](const Maps& m) { return m.stage; });
}
std::set<std::string> Agent::queued() const {
  return with_maps([](const Maps& m) { return m.queued; });
}
std::set<std::string> Agent::removing() const {
  return with_maps([](const Maps& m) { return m.removing; });
}

void Agent::set_removing(const std::string& id, bool on) {
  // Switching this on makes a running walk stop at its next check, and index_pass() then records
  // nothing.
  with_maps([&](Maps& m) {
    if (on)
      m.removing.insert(id);
    else
      m.removing.erase(id);
  });
}

void Agent::forget_drive(const std::string& id) {
  // A request still in the queue is dropped later by index_target(), and index_one() clears the
  // indexing and stage entries itself. A drive that is still mounted comes back as an arrival at
  // the next scan.
  with_maps([&](Maps& m) {
    std::erase_if(m.volumes, [&](const Volume& v) { return v.id == id; });
    m.queued.erase(id);
    m.problems.erase(id);
  });
}

void Agent::set_volume_info(const std::string& id, const std::optional<std::string>& label,
                            const std::optional<std::string>& location) {
  // Changes only the copy in the map; nothing is written to the database here, and an id that is
  // not mounted is ignored.
  with_maps([&](Maps& m) {
    for (auto& v : m.volumes) {
      if (v.id != id) continue;
      v.label = label;
      v.location = location;
    }
  });
}

// Null when the sync part supplied at construction is of another type, so callers must check.
sync::CloudSync* Agent::cloud_sync() { return dynamic_cast<sync::CloudSync*>(sync_.get()); }

void Agent::log(const std::string& message) const { log::info(message); }

VolumeSnapshot Agent::volumes_snapshot() const { return VolumeSnapshot{volumes(), internal_}; }

void Agent::watcher_ignore(const std::string& path, bool on) { watcher_->ignore(plat::real(path), on); }

}  // namespace orvid::agent

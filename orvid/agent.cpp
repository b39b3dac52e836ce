#include "orvid/agent.h"

#include <cxxabi.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "orvid/copier.h"
#include "orvid/drives.h"
#include "orvid/indexer.h"
#include "orvid/log.h"
#include "orvid/plat.h"

namespace orvid::agent {

namespace fs = std::filesystem;

namespace {

bool has_text(const std::optional<std::string>& s) { return s && !s->empty(); }

// The name a drive is called by in feed lines: its label, else its volume name.
std::string display_name(const Volume& v) { return has_text(v.label) ? *v.label : v.volume_name; }

std::optional<std::string> text_or_null(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A short kind for an error, shown to the studio after "Scan failed: ".
std::string error_kind(const std::exception& e) {
  if (dynamic_cast<const db::Error*>(&e)) return "DatabaseError";
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  const char* raw = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                                    std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : raw;
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

std::string folder_part(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

}  // namespace

// --- IndexQueue ---

void IndexQueue::push(IndexRequest request) {
  {
    std::lock_guard g(mutex_);
    items_.push_back(std::move(request));
  }
  cv_.notify_one();
}

std::optional<IndexRequest> IndexQueue::pop(std::chrono::milliseconds wait) {
  std::unique_lock g(mutex_);
  if (!cv_.wait_for(g, wait, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
  if (closed_ || items_.empty()) return std::nullopt;
  IndexRequest request = std::move(items_.front());
  items_.pop_front();
  return request;
}

void IndexQueue::close() {
  {
    std::lock_guard g(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::vector<std::string> IndexQueue::pending() const {
  std::lock_guard g(mutex_);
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

Agent::Agent(Options options) {
  data_dir_ = options.data_dir.empty() ? config::APP_DIR() : options.data_dir;
  clock_ = options.clock ? options.clock : &plat::system_clock();
  workers_ = std::make_unique<plat::WorkerPool>(options.workers, "worker");
  std::error_code ec;
  fs::create_directories(plat::fs_path(data_dir_), ec);  // load() makes it too; a given map does not

  cfg_ = std::make_unique<config::Settings>(options.cfg ? std::move(*options.cfg) : config::load(data_dir_),
                                            data_dir_);
  db_ = std::make_unique<db::DB>(options.db_path ? *options.db_path : config::db_path(data_dir_));
  machine_id_ = config::machine_id();
  machine_name_ = config::machine_name();
  operator_ = config::operator_name();
  log::set_file(config::log_path(data_dir_));

  internal_ = drives::internal_drive(cfg_->snapshot(), machine_id_, machine_name_);
  probe_ = std::make_unique<drives::Probe>();
  if (options.card_max) probe_->card_max = *options.card_max;

  Parts parts = options.make_parts ? options.make_parts(*this) : Parts{};
  watcher_ = parts.watcher ? std::move(parts.watcher) : std::make_unique<InertWatcher>();
  engine_ = std::make_unique<copier::CopyEngine>(*db_, *cfg_, *this);
  sync_ = parts.sync ? std::move(parts.sync) : std::make_unique<InertCloud>();
  thumbs_ = parts.thumbs ? std::move(parts.thumbs) : std::make_unique<InertThumbs>();
  housekeeping_ = parts.housekeeping ? std::move(parts.housekeeping) : std::make_unique<InertHousekeeping>();
}

Agent::~Agent() {
  shutdown();
  std::vector<std::thread> threads;
  {
    std::lock_guard g(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // Running copies call back into the agent and its collaborators: end them first.
  engine_.reset();
  workers_->stop();
}

void Agent::shutdown() {
  try {
    watcher_->close_bursts();
  } catch (...) {
  }
  {
    std::lock_guard g(stop_mutex_);
    stop_.store(true);
  }
  stop_cv_.notify_all();
  index_q_.close();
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
  std::lock_guard g(threads_mutex_);
  if (stop_.load()) return;  // shut down already: the thread would only exit again
  threads_.emplace_back([this, name, body] {
    plat::name_this_thread(name);
    (this->*body)();
  });
}

bool Agent::wait_stop(std::chrono::milliseconds d) {
  std::unique_lock g(stop_mutex_);
  return stop_cv_.wait_for(g, d, [&] { return stop_.load(); });
}

// --- start-up ---

void Agent::start() {
  if (started_.exchange(true)) throw std::logic_error("The agent has already been started.");
  starting_.store(true);
  db_->upgrade();
  db_->x("UPDATE drives SET mounted = 0");
  db_->x("DELETE FROM drives WHERE kind = 'card'");
  _purge_skipped();
  _remove_duplicate_drives();
  _check_cloud_target();
  try {
    sync_->retry_stuck();
  } catch (const std::exception& e) {
    log::error("retry stuck failed", e.what());
  }
  watcher_->start();
  sync_->start();
  thumbs_->start();

  Volume own = internal_;
  own.last_seen = db::now_iso();
  db_->upsert_drive(own);
  db_->push_drive(own.id, machine_id_);
  if (auto roots = internal_roots(); !roots.empty()) {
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
    if (!p.empty() && fs::is_directory(plat::fs_path(p), ec)) roots.push_back(p);
  }
  return roots;
}

// --- volume poll ---

void Agent::_poll_volumes() {
  while (!stop_.load()) {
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
  std::vector<Volume> found = drives::mounted_volumes(cfg_->snapshot(), db_.get(), &images, probe_.get());
  _forget_disk_images(images);

  std::set<std::string> seen;
  for (const Volume& v : found) seen.insert(v.id);
  const std::set<std::string> known = with_maps([](const Maps& m) {
    std::set<std::string> ids;
    for (const auto& v : m.volumes) ids.insert(v.id);
    return ids;
  });

  for (const Volume& v : found) {
    if (known.count(v.id)) continue;
    Volume drive = _with_label(v);
    // Claimed in the map first, so two scans never record one drive twice.
    const bool claimed = with_maps([&](Maps& m) {
      for (const auto& have : m.volumes)
        if (have.id == drive.id) return false;
      m.volumes.push_back(drive);
      return true;
    });
    if (!claimed) continue;
    try {
      drive.last_seen = db::now_iso();
      db_->upsert_drive(drive);
      if (drive.kind == "card") {
        db_->event("mount", "Camera card '" + drive.volume_name + "' inserted", drive.id, drive.total_bytes,
                   std::nullopt, machine_name_);
        continue;
      }
      db_->push_drive(drive.id, machine_id_);
      db_->event("mount", "'" + display_name(drive) + "' connected to " + machine_name_, drive.id,
                 drive.free_bytes, std::nullopt, machine_name_);
      watcher_->watch(drive, std::nullopt);
      _queue_index(drive.id);
      _remove_duplicate_drives();
    } catch (const std::exception& e) {
      // Not recorded: forget it so the next scan tries again.
      with_maps([&](Maps& m) { std::erase_if(m.volumes, [&](const Volume& x) { return x.id == drive.id; }); });
      log::error("volume scan error", e.what());
    }
  }

  for (const std::string& id : known) {
    if (seen.count(id)) continue;
    const std::optional<Volume> gone = with_maps([&](Maps& m) -> std::optional<Volume> {
      for (auto it = m.volumes.begin(); it != m.volumes.end(); ++it) {
        if (it->id != id) continue;
        Volume v = *it;
        m.volumes.erase(it);
        return v;
      }
      return std::nullopt;
    });
    if (!gone) continue;  // removed meanwhile
    try {
      watcher_->unwatch(id);
      if (gone->kind == "card") {
        db_->x("DELETE FROM drives WHERE id = ?", {id});
        continue;
      }
      db_->x("UPDATE drives SET mounted = 0, last_seen = ? WHERE id = ?", {db::now_iso(), id});
      db_->push_drive(id, machine_id_);
      db_->event("eject", "'" + display_name(*gone) + "' disconnected", id, std::nullopt, std::nullopt,
                 machine_name_);
    } catch (const std::exception& e) {
      // Keep it listed so the next scan records the ejection again.
      with_maps([&](Maps& m) { m.volumes.push_back(*gone); });
      log::error("volume scan error", e.what());
    }
  }
}

Volume Agent::_with_label(Volume v) {
  if (auto row = db_->one("SELECT label, location FROM drives WHERE id = ?", {v.id})) {
    v.label = text_or_null(*row, "label");
    v.location = text_or_null(*row, "location");
  }
  return v;
}

// --- queueing ---

void Agent::_queue_index(const std::string& id, const std::optional<std::vector<std::string>>& folders) {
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
  if (!index_q_.contains(id)) m.queued.erase(id);
}

void Agent::reindex(std::optional<std::string> id) {
  const std::vector<Volume> mounted = volumes();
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
  while (!stop_.load()) {
    try {
      _index_step(QUEUE_WAIT);
    } catch (const std::exception& e) {
      log::error("index worker", e.what());
    }
  }
}

bool Agent::_index_step(std::chrono::milliseconds wait) {
  std::optional<IndexRequest> request = index_q_.pop(wait);
  if (!request) return false;
  index_one(*request);
  return true;
}

std::string Agent::os_word() const { return plat::IS_WIN() ? "Windows" : "macOS"; }

void Agent::index_one(const IndexRequest& request) {
  const std::string& id = request.drive_id;
  Volume drive;
  std::optional<std::vector<std::string>> roots;
  if (id == internal_.id) {
    roots = internal_roots();
    drive = internal_;
    if (request.folders) roots = *request.folders;
    if (roots->empty()) {
      with_maps([&](Maps& m) { settle_queued(m, id); });
      return;
    }
  } else if (auto v = volume(id)) {
    drive = *v;
    roots = request.folders;
  } else {
    with_maps([&](Maps& m) { settle_queued(m, id); });  // ejected or removed while waiting
    return;
  }

  with_maps([&](Maps& m) {
    settle_queued(m, id);
    m.indexing[id] = 0;
    m.stage[id] = "seeding";
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto being_removed = [&] { return with_maps([&](const Maps& m) { return m.removing.count(id) > 0; }); };

  try {
    _seed_from_cloud(id);
    with_maps([&](Maps& m) { m.stage[id] = "scanning"; });

    std::vector<GoneItem> gone;
    indexer::IndexResult res;
    try {
      res = indexer::index_drive(
          *db_, drive, cfg_->snapshot(), roots,
          [&](std::int64_t n) { with_maps([&](Maps& m) { m.indexing[id] = n; }); },
          [&] { return stop_.load() || being_removed(); },
          [&](const std::string& rel, std::int64_t size) {
            GoneItem g;
            g.drive_id = id;
            g.path = rel;
            g.size = size;
            g.files = 1;
            gone.push_back(std::move(g));
          });
      with_maps([&](Maps& m) { m.problems.erase(id); });
    } catch (const indexer::Partial& p) {
      res = p.result;
      with_maps([&](Maps& m) {
        m.problems[id] = Problem{"partial", os_word() + " blocked " + std::to_string(p.n_blocked) +
                                                " folder(s) on this drive."};
      });
    }

    if (being_removed()) {
      with_maps([&](Maps& m) {
        m.indexing.erase(id);
        m.stage.erase(id);
      });
      return;
    }
    db_->x("UPDATE drives SET last_indexed = ? WHERE id = ?", {db::now_iso(), id});
    if (!gone.empty()) {
      try {
        watcher_->record_gone(_fold_gone(gone), "missing");
      } catch (const std::exception& e) {
        log::error("could not record removed files", e.what());
      }
    }
    thumbs_->queue_drive(drive);
    db_->refresh_drive_totals(id);
    db_->push_drive(id, machine_id_);
    if (res.changed || res.removed) {
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const auto whole = static_cast<long long>(std::nearbyint(secs));
      db_->event("index_done",
                 "Indexed " + display_name(drive) + ": " + std::to_string(res.total) + " files (" +
                     std::to_string(res.changed) + " new/changed, " + std::to_string(res.removed) +
                     " removed) in " + std::to_string(whole) + "s",
                 id, std::nullopt, res.total, machine_name_);
    }
  } catch (const indexer::AccessBlocked& e) {
    with_maps([&](Maps& m) {
      m.problems[id] = Problem{"blocked", os_word() + " is not letting Plenvik read " + e.folder() + "."};
    });
    log::info("index blocked " + id + ": " + e.folder());
  } catch (const std::exception& e) {
    with_maps([&](Maps& m) { m.problems[id] = Problem{"error", "Scan failed: " + error_kind(e) + ": " + e.what()}; });
    log::info("index error " + id + ": " + e.what());
  }
  with_maps([&](Maps& m) {
    m.indexing.erase(id);
    m.stage.erase(id);
  });
}

std::vector<GoneItem> Agent::_fold_gone(const std::vector<GoneItem>& items) {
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
    for (const GoneItem* g : group) many.size += g->size;
    out.push_back(std::move(many));
  }
  return out;
}

// --- dedupe ---

void Agent::_dedupe_thread() {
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
    for (const auto& [key, value] : changes.items()) m[key] = value;
  });
  _check_cloud_target();
  sync_->wake();
  if (changes.contains("internal_paths")) {
    watcher_->unwatch(internal_.id);
    if (auto roots = internal_roots(); !roots.empty()) {
      watcher_->watch(internal_, roots);
      _queue_index(internal_.id);
    }
  }
}

// --- readers ---

std::optional<int> Agent::port() const {
  std::lock_guard g(port_mutex_);
  return port_;
}

void Agent::set_port(int port) {
  std::lock_guard g(port_mutex_);
  port_ = port;
}

DriveMaps Agent::drive_maps() const {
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
  with_maps([&](Maps& m) {
    if (on)
      m.removing.insert(id);
    else
      m.removing.erase(id);
  });
}

void Agent::forget_drive(const std::string& id) {
  with_maps([&](Maps& m) {
    std::erase_if(m.volumes, [&](const Volume& v) { return v.id == id; });
    m.queued.erase(id);
    m.problems.erase(id);
  });
}

void Agent::set_volume_info(const std::string& id, const std::optional<std::string>& label,
                            const std::optional<std::string>& location) {
  with_maps([&](Maps& m) {
    for (auto& v : m.volumes) {
      if (v.id != id) continue;
      v.label = label;
      v.location = location;
    }
  });
}

void Agent::log(const std::string& message) const { log::info(message); }

VolumeSnapshot Agent::volumes_snapshot() const { return VolumeSnapshot{volumes(), internal_}; }

void Agent::watcher_ignore(const std::string& path, bool on) { watcher_->ignore(plat::real(path), on); }

}  // namespace orvid::agent

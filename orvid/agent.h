#pragma once
// The one long-lived object of the process: settings, database, identity, the
// drives mounted now, the index queue with its progress and problems, and the
// collaborators. It runs the start-up sequence, the volume poll and the index
// worker, and is what the control panel reads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvid/parts.h"
#include "orvid/config.h"
#include "orvid/copier.h"
#include "orvid/db.h"
#include "orvid/host.h"
#include "orvid/plat_clock.h"
#include "orvid/plat_pool.h"
#include "orvid/records.h"

namespace orvid::drives {
class VolumeSource;
}
namespace orvid::indexer {
struct IndexResult;
}
namespace orvid::sync {
class CloudSync;
}

namespace orvid::agent {

class Agent;
class HousekeepingCloud;

struct Options {
  // The data folder (settings, database, log); empty means config::APP_DIR().
  std::string data_dir;
  // Used instead of loading "config.json" from the data folder.
  std::optional<config::SettingsMap> cfg;
  // Used instead of "orvid.sqlite" in the data folder.
  std::optional<std::string> db_path;
  // Builds the collaborators; missing ones (or all, when unset) get stand-ins.
  std::function<Parts(Agent&)> make_parts;
  // The largest camera card; by default the limit from the environment.
  std::optional<std::int64_t> card_max;
  // The clock every timed rule asks; the computer's own when unset.
  plat::Clock* clock = nullptr;
  // Threads of the shared worker pool; 0 is one per core (at most four).
  std::size_t workers = 0;
  // What the housekeeping uses of the cloud; by default the cloud part itself
  // (PartCloud in agent_housekeeping.h).
  std::function<std::unique_ptr<HousekeepingCloud>(Agent&)> make_cloud_link;
  // Lists the mounted volumes for the volume poll; by default drive letters on
  // Windows and mounted folders elsewhere (`card_max` applies to the default only).
  std::function<std::unique_ptr<drives::VolumeSource>(plat::Clock&)> make_volume_source;
};

// One entry of the index queue: a drive, and optionally only some of its
// folders (absolute paths) to walk again.
struct IndexRequest {
  std::string drive_id;
  std::optional<std::vector<std::string>> folders;
};

// A consistent copy of the agent's drive maps, all taken at one moment.
struct DriveMaps {
  std::vector<Volume> volumes;  // in the order first seen
  std::map<std::string, std::int64_t> indexing;
  std::map<std::string, Problem> problems;
  std::map<std::string, std::string> stage;
  std::set<std::string> queued;
  std::set<std::string> removing;
};

// Index requests waiting; a drive may stand in it more than once. Waits go
// through the agent's clock.
class IndexQueue {
 public:
  explicit IndexQueue(plat::Clock& clock = plat::system_clock()) : clock_(clock) {}
  void push(IndexRequest request);
  // The next request, waiting at most `wait`; nullopt on time-out or once closed.
  std::optional<IndexRequest> pop(std::chrono::milliseconds wait);
  // Wakes every waiter; later pops return at once.
  void close();
  // The drive ids waiting, in order.
  std::vector<std::string> pending() const;
  bool contains(const std::string& id) const;

 private:
  // The front request, or nullopt when there is none or the queue is closed.
  std::optional<IndexRequest> take();

  plat::Clock& clock_;
  mutable std::mutex mutex_;  // guards items_ and closed_
  std::deque<IndexRequest> items_;
  bool closed_ = false;
  // Set while requests wait or once closed; cuts a pop's wait short.
  plat::Event ready_;
};

class Agent final : public AgentHost {
 public:
  static constexpr std::chrono::seconds POLL_INTERVAL{4};
  static constexpr std::chrono::seconds QUEUE_WAIT{2};
  static constexpr std::chrono::seconds DEDUPE_DELAY{30};
  static constexpr std::size_t FOLD_OVER = 20;

  // Loads settings (unless given), opens the database, reads the identity,
  // points the log at the data folder and builds the collaborators.
  explicit Agent(Options options = {});
  // Stops every thread this agent started and waits for them.
  ~Agent() override;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The start-up sequence; run once, on the "startup" thread. Throws when a
  // step other than the cloud retry fails; `starting` then stays true.
  void start();
  // One look at the mounted volumes.
  void scan_volumes();
  // Queues one drive, or with no id every mounted drive and the computer's own disk.
  void reindex(std::optional<std::string> id = std::nullopt);
  // Lays the changed settings over the map, saves it and applies them.
  void update_config(const json& changes);
  // Stops the subsystems without waiting for any thread.
  void shutdown();

  // --- drive records (agent_drives.cpp); any thread ---
  // Takes the drive out of the catalogue here and in the cloud; with
  // `remember` it is also left alone when plugged in again, until restored.
  // Waits up to REMOVE_WAIT for a running index pass of it to drop out.
  // Returns id, name and the number of files forgotten; nullopt for an
  // unknown drive without a name. The computer's own disk is refused
  // (UserError).
  std::optional<json> remove_drive(const std::string& id, bool remember = true,
                                   const std::string& reason = "removed by user",
                                   const std::optional<std::string>& name = std::nullopt);
  // Takes the drive off the removed list; the next volume scan picks it up.
  bool restore_drive(const std::string& id);
  // Stores the studio's label, location and notes (empty as null) and sends them.
  void set_drive_info(const std::string& id, const std::optional<std::string>& label,
                      const std::optional<std::string>& location, const std::optional<std::string>& notes);
  static constexpr std::chrono::milliseconds REMOVE_WAIT_STEP{100};
  static constexpr int REMOVE_WAIT_STEPS = 100;

  // Step functions of the loops, for the threads and for tests.
  // Takes the next queued id (waiting at most `wait`) and indexes it;
  // false when nothing came.
  bool _index_step(std::chrono::milliseconds wait);
  // One index pass of the drive, or of some of its folders (the queue entry
  // already taken).
  void index_one(const IndexRequest& request);
  void index_one(const std::string& id) { index_one(IndexRequest{id, std::nullopt}); }
  void _queue_index(const std::string& id,
                    const std::optional<std::vector<std::string>>& folders = std::nullopt);

  // Folds more than FOLD_OVER vanished files of one folder into one item.
  static std::vector<GoneItem> _fold_gone(const std::vector<GoneItem>& items);

  // --- what the panel, the menu bar and the collaborators read ---
  bool starting() const { return starting_.load(); }
  std::optional<int> port() const;
  void set_port(int port);
  DriveMaps drive_maps() const;
  std::vector<Volume> volumes() const;
  std::optional<Volume> volume(const std::string& id) const;
  Volume internal() const;
  std::map<std::string, std::int64_t> indexing() const;
  std::map<std::string, Problem> problems() const;
  std::map<std::string, std::string> stage() const;
  std::set<std::string> queued() const;
  std::set<std::string> removing() const;
  // The index queue in order (an id may appear more than once).
  std::vector<std::string> index_queue() const { return index_q_.pending(); }
  bool stopping() const { return stop_.is_set(); }

  config::Settings& settings() { return *cfg_; }
  db::DB& db() { return *db_; }
  copier::CopyEngine& engine() { return *engine_; }
  WatcherPart& watcher() { return *watcher_; }
  CloudPart& sync() { return *sync_; }
  ThumbsPart& thumbnails() { return *thumbs_; }
  HousekeepingCloud& cloud_link() { return *cloud_link_; }
  // The real cloud client (account routes); nullptr when a test replaced it.
  sync::CloudSync* cloud_sync();
  const std::string& data_dir() const { return data_dir_; }

  void log(const std::string& message) const;

  // AgentHost
  VolumeSnapshot volumes_snapshot() const override;
  const std::string& machine_id() const override { return machine_id_; }
  const std::string& machine_name() const override { return machine_name_; }
  const std::string& operator_name() const override { return operator_; }
  void watcher_ignore(const std::string& path, bool on) override;
  ThumbQueue* thumbs() override { return thumbs_->queue(); }
  plat::Clock& clock() override { return *clock_; }
  plat::WorkerPool& workers() override { return *workers_; }
  void request_index(const std::string& drive_id,
                     const std::optional<std::vector<std::string>>& folders = std::nullopt) override;
  bool copying() const override;
  std::string thumb_path(const std::string& key) const override { return thumbs_->path_for(key); }

  // For the drive housekeeping. A drive being removed: its index pass stops
  // and records nothing.
  void set_removing(const std::string& id, bool on);
  // Takes the drive out of `volumes`, `queued` and `problems`.
  void forget_drive(const std::string& id);
  // Sets label and location of a mounted drive's Volume (nothing when not mounted).
  void set_volume_info(const std::string& id, const std::optional<std::string>& label,
                       const std::optional<std::string>& location);

  // Reads label and location from the drive's row into the volume.
  Volume _with_label(Volume v);

  // Housekeeping call points.
  void _purge_skipped() { housekeeping_->purge_skipped(); }
  int _remove_duplicate_drives() { return housekeeping_->remove_duplicate_drives(); }
  void _check_cloud_target() { housekeeping_->check_cloud_target(); }
  void _finish_interrupted_jobs() { housekeeping_->finish_interrupted_jobs(); }
  void _seed_from_cloud(const std::string& id) { housekeeping_->seed_from_cloud(id); }
  void _forget_disk_images(const std::vector<std::string>& mounts) {
    housekeeping_->forget_disk_images(mounts);
  }

 private:
  struct Maps {
    std::vector<Volume> volumes;
    std::map<std::string, std::int64_t> indexing;
    std::map<std::string, Problem> problems;
    std::map<std::string, std::string> stage;
    std::set<std::string> queued;
    std::set<std::string> removing;
  };
  template <typename F>
  auto with_maps(F&& f) const {
    std::lock_guard guard(maps_mutex_);
    return f(maps_);
  }
  template <typename F>
  auto with_maps(F&& f) {
    std::lock_guard guard(maps_mutex_);
    return f(maps_);
  }

  // One index pass's drive and the folders to walk (the whole drive when none).
  struct IndexTarget {
    Volume drive;
    std::optional<std::vector<std::string>> roots;
  };
  // The steps of index_one, in order. index_target is nullopt when there is
  // nothing to index.
  std::optional<IndexTarget> index_target(const IndexRequest& request) const;
  void index_pass(const IndexTarget& target);
  indexer::IndexResult walk(const IndexTarget& target, std::vector<GoneItem>& gone);
  void record_pass(const Volume& drive, const indexer::IndexResult& res, const std::vector<GoneItem>& gone,
                   plat::Clock::steady_time::duration took);
  // Sets (or with nullopt clears) the drive's problem.
  void set_problem(const std::string& id, const std::optional<Problem>& problem);
  bool being_removed(const std::string& id) const;
  // The steps of scan_volumes for one drive that came or went.
  void drive_arrived(const Volume& v);
  void drive_left(const std::string& id);

  void _poll_volumes();
  void _index_worker();
  void _dedupe_thread();
  void start_thread(const char* name, void (Agent::*body)());
  // Waits up to `d` on the agent's clock unless stop is set meanwhile; true when stopped.
  bool wait_stop(std::chrono::milliseconds d);
  std::vector<std::string> internal_roots() const;
  void watch_internal();
  std::string os_word() const;
  // Takes the id out of `queued` unless another entry of it still waits.
  void settle_queued(Maps& m, const std::string& id) const;

  std::string data_dir_;
  plat::Clock* clock_ = nullptr;
  std::unique_ptr<plat::WorkerPool> workers_;
  std::unique_ptr<config::Settings> cfg_;
  std::unique_ptr<db::DB> db_;
  std::string machine_id_;
  std::string machine_name_;
  std::string operator_;

  mutable std::mutex maps_mutex_;
  Maps maps_;
  Volume internal_;
  // Lock order: maps_mutex_, then the queue's own guard, then its ready event.
  IndexQueue index_q_;
  std::unique_ptr<drives::VolumeSource> volume_source_;  // used by the volume poll only

  std::unique_ptr<WatcherPart> watcher_;
  std::unique_ptr<copier::CopyEngine> engine_;
  std::unique_ptr<CloudPart> sync_;
  std::unique_ptr<ThumbsPart> thumbs_;
  std::unique_ptr<HousekeepingCloud> cloud_link_;
  std::unique_ptr<HousekeepingPart> housekeeping_;

  plat::Event stop_;
  std::atomic<bool> starting_{true};
  std::atomic<bool> started_{false};
  mutable std::mutex port_mutex_;
  std::optional<int> port_;

  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace orvid::agent

namespace orvid {
using agent::Agent;
}

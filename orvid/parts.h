#pragma once
// The agent's collaborators as the agent sees them: the drive watcher, the
// cloud client and the thumbnail service, and the drive-record housekeeping
// it runs at fixed points. The modules implementing them sit below the agent
// and see it only through AgentHost (host.h). Each has an inert stand-in that
// does nothing and claims nothing; agent tests put fakes in their place.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvid/host.h"
#include "orvid/records.h"

namespace orvid {

// Live change watching of drives.
class WatcherPart {
 public:
  virtual ~WatcherPart() = default;
  // Starts the watching and its flush thread.
  virtual void start() = 0;
  // Watches the drive, the whole of it when `roots` is empty; never a card or
  // a drive already watched.
  virtual void watch(const Volume& drive, const std::optional<std::vector<std::string>>& roots) = 0;
  virtual void unwatch(const std::string& drive_id) = 0;
  // Closes every open detected-copy entry.
  virtual void close_bursts() = 0;
  // Turns vanished items into deletion records and feed lines.
  virtual void record_gone(const std::vector<GoneItem>& items, const std::string& default_how) = 0;
  // The open detected copies (mode "detected"), as consistent copies. Any thread.
  virtual std::vector<JobRecord> detected_copies() const = 0;
  // Sets the watcher's stop event.
  virtual void stop() = 0;
  // Stops the platform observer; may throw.
  virtual void stop_observer() = 0;
  // Waits for the threads start() began, once stop() is set. The agent calls
  // it while tearing down, before the parts the watcher calls into are gone.
  virtual void join() {}

  // Folders (resolved slash form) whose changes must not be reported; copy
  // jobs set their destinations here while they write. Counted, so a folder
  // two jobs write to stays ignored until both are done. Any thread.
  void ignore(const std::string& root, bool on) {
    std::lock_guard g(ignore_mutex_);
    if (on) {
      ++ignore_roots_[root];
    } else if (auto it = ignore_roots_.find(root); it != ignore_roots_.end() && --it->second <= 0) {
      ignore_roots_.erase(it);
    }
  }
  std::set<std::string> ignore_roots() const {
    std::lock_guard g(ignore_mutex_);
    std::set<std::string> roots;
    for (const auto& [root, holders] : ignore_roots_) roots.insert(root);
    return roots;
  }

 private:
  mutable std::mutex ignore_mutex_;
  std::map<std::string, int> ignore_roots_;  // folder -> jobs holding it
};

// What the panel shows of the cloud client; every field as last recorded.
struct SyncState {
  std::string status;                     // the one-line sync state
  std::optional<std::string> last_ok;     // time of the last successful turn
  std::optional<std::string> last_error;  // the last failure, null after a success
  int stuck = 0;                          // items set aside since the agent started
};

// The cloud client and its sync loop.
class CloudPart {
 public:
  virtual ~CloudPart() = default;
  // Puts items set aside by earlier runs back into the queues; at every start.
  virtual void retry_stuck() = 0;
  virtual void start() = 0;
  // Makes the loop run at once.
  virtual void wake() = 0;
  virtual void stop() = 0;
  // True when both a cloud address and a sign-in token are set.
  virtual bool enabled() const = 0;
  // The one-line sync state shown in the panel.
  virtual std::string status() const = 0;
  // Status, last success, last error and set-aside count. Any thread; never waits.
  virtual SyncState state() const = 0;
  // The thumbnail's JPEG bytes from the cloud; nothing when the cloud is not
  // set up or has none. Called on the panel's request threads.
  virtual std::optional<std::string> fetch_thumb(const std::string& key) = 0;
  // Queues every folder and drive record for sending again (a new studio or
  // cloud address).
  virtual void mark_everything_dirty() = 0;
  // Hands the cloud's listing rows of the drive ({path, part, listing}) to
  // `on_page`, one page at a time; failures reach the caller.
  virtual void pull_drive_files(const std::string& drive_id,
                                const std::function<void(const json& page)>& on_page) = 0;
  // One JSON request to the cloud with the stored token; null for an empty
  // answer. Failures (error statuses included) reach the caller.
  virtual json request(const std::string& method, const std::string& path, const std::optional<json>& body) = 0;
};

// The thumbnail service.
class ThumbsPart {
 public:
  virtual ~ThumbsPart() = default;
  virtual void start() = 0;
  // Queues thumbnails of the drive's newest media.
  virtual void queue_drive(const Volume& drive) = 0;
  virtual void stop() = 0;
  // What the copy engine and the watcher queue single files on; nullptr when none.
  virtual ThumbQueue* queue() = 0;
  // Where the thumbnail named `key` is kept (it may not exist yet); "" when
  // the service keeps none.
  virtual std::string path_for(const std::string& key) const = 0;
  // The file's thumbnail, made now when missing (name and size default to the
  // file's own), waiting at most `timeout`; nullopt when there is none. Called
  // on the panel's request threads.
  virtual std::optional<std::string> make(const std::string& path, const std::optional<std::string>& name,
                                          std::optional<std::int64_t> size, std::chrono::milliseconds timeout) {
    (void)path, (void)name, (void)size, (void)timeout;
    return std::nullopt;
  }
};

// Drive-record housekeeping run by the agent at start-up, on each volume scan
// and at the start of each index pass. Each operation catches and logs its
// own failures.
class HousekeepingPart {
 public:
  virtual ~HousekeepingPart() = default;
  virtual void purge_skipped() = 0;
  // Returns the number of drive entries deleted.
  virtual int remove_duplicate_drives() = 0;
  virtual void check_cloud_target() = 0;
  virtual void finish_interrupted_jobs() = 0;
  // Runs on the "dedupe" thread once the start-up delay has passed.
  virtual void cloud_dedupe() = 0;
  virtual void seed_from_cloud(const std::string& drive_id) = 0;
  virtual void forget_disk_images(const std::vector<std::string>& mount_points) = 0;
  // A drive (not a card) was just seen mounted; on the "volumes" thread.
  virtual void drive_mounted(const Volume& drive) = 0;
};

// The stand-ins: they do nothing.
class InertWatcher final : public WatcherPart {
 public:
  void start() override {}
  void watch(const Volume&, const std::optional<std::vector<std::string>>&) override {}
  void unwatch(const std::string&) override {}
  void close_bursts() override {}
  void record_gone(const std::vector<GoneItem>&, const std::string&) override {}
  std::vector<JobRecord> detected_copies() const override { return {}; }
  void stop() override {}
  void stop_observer() override {}
};

class InertCloud final : public CloudPart {
 public:
  void retry_stuck() override {}
  void start() override {}
  void wake() override {}
  void stop() override {}
  bool enabled() const override { return false; }
  // The sync loop never runs here, so the status stays at its first value.
  std::string status() const override { return "off"; }
  SyncState state() const override { return SyncState{"off", std::nullopt, std::nullopt, 0}; }
  std::optional<std::string> fetch_thumb(const std::string&) override { return std::nullopt; }
  void mark_everything_dirty() override {}
  void pull_drive_files(const std::string&, const std::function<void(const json&)>&) override {}
  json request(const std::string&, const std::string&, const std::optional<json>&) override {
    throw std::runtime_error("This agent has no cloud client.");
  }
};

class InertThumbs final : public ThumbsPart {
 public:
  void start() override {}
  void queue_drive(const Volume&) override {}
  void stop() override {}
  ThumbQueue* queue() override { return nullptr; }
  std::string path_for(const std::string&) const override { return ""; }
};

class InertHousekeeping final : public HousekeepingPart {
 public:
  void purge_skipped() override {}
  int remove_duplicate_drives() override { return 0; }
  void check_cloud_target() override {}
  void finish_interrupted_jobs() override {}
  void cloud_dedupe() override {}
  void seed_from_cloud(const std::string&) override {}
  void forget_disk_images(const std::vector<std::string>&) override {}
  void drive_mounted(const Volume&) override {}
};

// The collaborators one agent holds. Any left empty gets its stand-in.
struct Parts {
  std::unique_ptr<WatcherPart> watcher;
  std::unique_ptr<CloudPart> sync;
  std::unique_ptr<ThumbsPart> thumbs;
  std::unique_ptr<HousekeepingPart> housekeeping;
};

}  // namespace orvid

#pragma once
// Live watching of drives: file-system events become catalogue changes every
// few seconds, runs of new files become detected copies, and whatever
// vanishes becomes a deletion record (trashed, deleted for good, moved to
// another drive or found missing).
//
// Threads. The platform observer drains the kernel's events on its own thread
// and calls the handler (handle, touch, trashed, restored, emptied) there; the
// handler only takes `lock_` briefly, except `restored`, which writes to the
// database. "watch-flush" runs flush() every 3 seconds: it alone writes files,
// opens, grows and closes detected copies, and adds to `arrivals`
// (close_bursts runs on the quitting thread). record_gone runs on the flush
// thread and on the agent's index worker.
//
// Locks, never nested, never held while the database or another module is
// called:
//   lock_          pending_, trash_hint_, emptied_, arrivals_, overflow_, lost_, rules_
//   watches_mutex_ watches_
//   bursts_mutex_  bursts_ (read by the panel and the sync loop at any time)
// burst_turn_ is not a data guard: it makes the flush and close_bursts take
// turns at changing detected copies, so each is saved and announced exactly
// once. It is held across their saves and taken with no other lock held.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvid/config.h"
#include "orvid/host.h"
#include "orvid/indexer.h"
#include "orvid/parts.h"
#include "orvid/plat_clock.h"
#include "orvid/records.h"

namespace orvid::db {
class DB;
}

namespace orvid::watcher {

// A detected copy closes after this many seconds without a new or growing file.
inline constexpr int QUIET_SECONDS = 45;
inline constexpr std::chrono::seconds FLUSH_EVERY{3};
inline constexpr std::chrono::seconds SAVE_EVERY{2};
inline constexpr std::size_t ARRIVALS_MAX = 50'000;
inline constexpr std::size_t TRASH_HINTS_MAX = 20'000;
// More single-file records of one drive, how, folder and destination than
// this become one group record.
inline constexpr std::size_t GROUP_OVER = 20;
// A file that vanished this soon after the same name and size arrived on
// another drive was moved there.
inline constexpr std::chrono::seconds MOVE_WINDOW{900};
// Test hook: a quiet period other than QUIET_SECONDS (whole seconds), so the
// browser tests need not wait 45 s for a detected copy to close.
inline constexpr const char* QUIET_ENV = "ORVID_TEST_QUIET_SECONDS";

// The path pieces that mark a Trash or Recycle Bin, in test order.
extern const std::vector<std::string> TRASH_MARKERS;
// "the Recycle Bin" on Windows, "the Trash" elsewhere; capitalised for the
// start of a sentence.
std::string BIN(bool capital = false);

// "3.4 GB" at or above 100,000,000 bytes, else "12 MB".
std::string _gb(std::int64_t bytes);

// --- Trash look-ups (no watcher state) ---

// The path (either slash) with a "/" at its end contains one of TRASH_MARKERS.
bool in_trash(std::string_view path);
// Where an item deleted from the drive may lie: the sub-folders of the mount
// point's ".Trashes" and "$RECYCLE.BIN" (links not followed), then the
// user's own ".Trash" when it exists. Unlistable folders are left out.
std::vector<std::string> trash_dirs(const std::optional<std::string>& mount);
// The path of an item called `name` in one of trash_dirs (exactly, else as
// Finder renames a clash: "<stem> <time><ext>"); the Recycle Bin on Windows.
std::optional<std::string> find_in_trash(const std::optional<std::string>& mount, const std::string& name);
// The original path stored in a Recycle Bin "$I" record (versions 1 and 2);
// nothing for an unreadable, unknown or empty record.
std::optional<std::string> recycle_original(const std::string& ipath);
// The "$R" path (slash form) of the newest Recycle Bin item once called `name`.
std::optional<std::string> _find_in_recycle_bin(const std::optional<std::string>& mount, const std::string& name);

// --- the platform observer ---

// One change below a watched root, as every platform backend delivers it.
struct FsEvent {
  std::string type;  // "created", "modified", "deleted", "moved"; others count as "created"
  std::string src;   // absolute
  std::string dst;   // moves only; empty otherwise
  bool is_dir = false;
};

// Where one root's news goes. Called on the observer's thread; each must be quick.
struct WatchSink {
  std::function<void(const FsEvent&)> event;
  // Events were dropped: changes in `folders` (absolute; empty = anywhere
  // under the root) may have been missed.
  std::function<void(const std::vector<std::string>& folders)> overflow;
  // The root itself went away (deleted, unmounted); its watch is dead.
  std::function<void()> lost;
  // Folders not worth a watch of their own (cache folders). Advisory: only
  // backends that watch folder by folder ask.
  std::function<bool(const std::string& folder)> skip_folder;
};

// The recursive file-system watcher of one system: one for all drives.
class Observer {
 public:
  using Handle = std::uint64_t;
  virtual ~Observer() = default;
  // Starts draining events (its own thread).
  virtual void start() = 0;
  // Watches `root` and everything below it. Throws std::runtime_error with
  // the reason when the root can't be watched. Any thread.
  virtual Handle schedule(const std::string& root, WatchSink sink) = 0;
  // Ends a watch; unknown handles are ignored. Any thread.
  virtual void unschedule(Handle handle) = 0;
  // Stops draining and joins its threads; safe to call twice.
  virtual void stop() = 0;
};

// The system's own observer (inotify, FSEvents, ReadDirectoryChangesW).
// `max_watches` caps the folder watches below the system's own limit (0: no
// cap); only the folder-by-folder backend (inotify) has such watches.
std::unique_ptr<Observer> native_observer(std::size_t max_watches = 0);

// --- the watcher ---

// What `classify` found out about a vanished item.
struct Fate {
  std::string how;  // "trash", "permanent", "moved" or "missing"
  std::optional<std::string> trash_path;
  std::optional<std::string> moved_to;
  bool operator==(const Fate&) const = default;
};

class DriveWatcher final : public WatcherPart {
 public:
  // Without an observer the system's own is used.
  DriveWatcher(db::DB& db, config::Settings& cfg, AgentHost& host, std::unique_ptr<Observer> observer = nullptr);
  ~DriveWatcher() override;
  DriveWatcher(const DriveWatcher&) = delete;
  DriveWatcher& operator=(const DriveWatcher&) = delete;

  // WatcherPart
  void start() override;
  void watch(const Volume& drive, const std::optional<std::vector<std::string>>& roots) override;
  void unwatch(const std::string& drive_id) override;
  void close_bursts() override;
  void record_gone(const std::vector<GoneItem>& items, const std::string& default_how) override;
  std::vector<JobRecord> detected_copies() const override;
  void stop() override;
  void stop_observer() override;
  void join() override;

  // --- steps, for the threads and for tests ---
  // The event handler of a watched drive (observer thread).
  void handle(const Volume& drive, const FsEvent& event);
  // Notes a path to look at again at the next flush, unless it is filtered out.
  void touch(const Volume& drive, const std::string& path, bool is_dir);
  // Applies the pending paths (the "watch-flush" loop's body).
  void flush();
  // Closes the detected copies quiet for QUIET_SECONDS (every one when forced).
  void close_quiet(bool force);

  // Deletion tracking.
  void trashed(const Volume& drive, const std::string& src, const std::string& dst);
  void restored(const Volume& drive, const std::string& src, const std::string& dst);
  void emptied(const Volume& drive, const std::string& trash_path);
  void _report_emptied();
  std::optional<std::string> _moved_to(const std::string& drive_id, const std::string& name, std::int64_t size);
  Fate classify(const Volume& drive, const std::string& abs_path, const std::string& rel, const std::string& item,
                std::int64_t size, const std::string& default_how = "permanent");

  // --- for tests and the status ---
  bool watched(const std::string& drive_id) const;
  std::size_t pending_count() const;
  std::size_t arrivals_count() const;
  std::size_t trash_hint_count() const;
  std::chrono::seconds quiet() const { return quiet_; }

 private:
  // A path to look at again; its drive's record is read at the flush.
  struct Pending {
    std::string drive_id;
    std::string path;
    bool is_dir = false;
  };
  struct RootWatch {
    std::string root;
    std::optional<Observer::Handle> handle;
    std::optional<std::string> identity;  // the root folder's identity when watched
  };
  struct Watch {
    Volume drive;
    std::vector<RootWatch> roots;
    std::uint64_t generation = 0;
  };
  struct Arrival {
    std::string drive_id;
    std::string label;
    plat::Clock::steady_time at;
  };
  // An open detected copy: the job record and what is never saved.
  struct Burst {
    JobRecord job;
    std::map<std::string, std::int64_t> sizes;  // drive-relative path -> size
    std::int64_t bytes = 0;                     // their sum
    plat::Clock::steady_time last;              // a file was last added or grew
    plat::Clock::steady_time t0;                // opened
    std::optional<plat::Clock::steady_time> saved;
  };
  class FlushRun;

  void _loop();
  WatchSink sink_for(const Volume& drive, const std::string& root);
  std::optional<Observer::Handle> schedule_root(const Volume& drive, const std::string& root);
  // The freshest record of a drive: the agent's (label changes), else the
  // watched one, else its database row, else the id alone.
  Volume drive_now(const std::string& drive_id) const;
  std::shared_ptr<const indexer::SkipRules> rules() const;
  std::vector<Pending> take_pending();
  // Re-index requests for dropped events, and roots that came back.
  void follow_overflows();
  void follow_lost_roots();
  // False when the drive holding `path` is no longer the one watched
  // (unplugged, remounted): its vanished paths must not be recorded.
  bool root_intact(const std::string& drive_id, const std::string& path,
                   std::map<std::string, bool>& cache) const;
  void detected_step(const Volume& drive, const std::string& rel, std::int64_t size, bool is_new);
  void save_burst(const JobRecord& job);
  void announce(const JobRecord& job);
  void forget_hints(const std::vector<Pending>& taken);

  db::DB& db_;
  config::Settings& cfg_;
  AgentHost& host_;
  plat::Clock& clock_;
  std::unique_ptr<Observer> observer_;
  std::chrono::seconds quiet_{QUIET_SECONDS};

  mutable std::mutex lock_;
  std::vector<Pending> pending_;
  std::unordered_map<std::string, std::size_t> pending_at_;  // drive id + "\n" + path -> index
  std::map<std::pair<std::string, std::string>, std::string> trash_hint_;
  std::vector<std::pair<std::string, std::vector<std::string>>> emptied_;  // drive id -> paths, in order
  std::map<std::pair<std::string, std::int64_t>, Arrival> arrivals_;
  std::map<std::string, std::set<std::string>> overflow_;  // drive id -> folders ({} = whole drive)
  std::set<std::pair<std::string, std::string>> lost_;      // (drive id, root)
  std::shared_ptr<const indexer::SkipRules> rules_;

  mutable std::mutex watches_mutex_;
  std::map<std::string, Watch> watches_;
  std::uint64_t next_generation_ = 0;

  mutable std::mutex bursts_mutex_;
  std::map<std::string, Burst> bursts_;
  std::mutex burst_turn_;

  plat::Event stop_;
  std::mutex thread_mutex_;
  std::thread flush_thread_;
};

}  // namespace orvid::watcher

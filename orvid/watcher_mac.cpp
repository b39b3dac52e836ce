// The macOS observer: one FSEvents stream per root, file-level events, all
// delivered on one serial dispatch queue (the observer's thread). FSEvents
// coalesces flags, so what happened is read from the flags together with
// whether the path exists now; the two halves of a rename share the file's
// id (extended data, macOS 10.13 and later). Dropped events and folders the
// system asks to rescan are reported as overflow; a root that changed or was
// unmounted as lost.
#include <CoreServices/CoreServices.h>
#include <dispatch/dispatch.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "orvid/indexer.h"
#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/watcher.h"

namespace orvid::watcher {

namespace {

using Handle = Observer::Handle;

constexpr CFTimeInterval LATENCY = 0.3;  // seconds the system may hold events to coalesce them

std::string text_of(CFStringRef s) {
  if (!s) return {};
  char small[1024];
  if (CFStringGetFileSystemRepresentation(s, small, sizeof small)) return small;
  const CFIndex n = CFStringGetMaximumSizeOfFileSystemRepresentation(s);
  std::string big(static_cast<std::size_t>(n), '\0');
  if (!CFStringGetFileSystemRepresentation(s, big.data(), n)) return {};
  big.resize(std::strlen(big.c_str()));
  return big;
}

enum class Kind { missing, file, dir, other };

Kind kind_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Kind::missing;
  if (S_ISREG(st.st_mode)) return Kind::file;
  if (S_ISDIR(st.st_mode)) return Kind::dir;
  return Kind::other;
}

// One rename half waiting for its other half within the same callback.
struct Renamed {
  std::string path;
  std::int64_t file_id;
  bool is_dir;
};

class FsEventsObserver;

struct StreamContext {
  FsEventsObserver* owner;
  Handle handle;
};

class FsEventsObserver final : public Observer {
 public:
  FsEventsObserver() : queue_(dispatch_queue_create("watch-events", DISPATCH_QUEUE_SERIAL)) {}

  ~FsEventsObserver() override {
    stop();
    dispatch_release(queue_);
  }

  void start() override {}  // streams start as they are scheduled

  Handle schedule(const std::string& root, WatchSink sink) override {
    std::lock_guard g(mutex_);
    if (stopped_) throw std::runtime_error("the watcher has stopped");
    const Handle h = next_++;
    auto entry = std::make_unique<Entry>();
    entry->root = plat::norm(root);
    entry->sink = std::move(sink);
    entry->context = std::make_unique<StreamContext>(StreamContext{this, h});

    CFStringRef path = CFStringCreateWithFileSystemRepresentation(kCFAllocatorDefault, entry->root.c_str());
    CFArrayRef paths = CFArrayCreate(kCFAllocatorDefault, reinterpret_cast<const void**>(&path), 1, &kCFTypeArrayCallBacks);
    FSEventStreamContext ctx{0, entry->context.get(), nullptr, nullptr, nullptr};
    const FSEventStreamCreateFlags flags = kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagNoDefer |
                                           kFSEventStreamCreateFlagWatchRoot | kFSEventStreamCreateFlagUseCFTypes |
                                           kFSEventStreamCreateFlagUseExtendedData;
    entry->stream = FSEventStreamCreate(kCFAllocatorDefault, &FsEventsObserver::callback, &ctx, paths,
                                        kFSEventStreamEventIdSinceNow, LATENCY, flags);
    CFRelease(paths);
    CFRelease(path);
    if (!entry->stream) throw std::runtime_error("FSEvents refused to watch it");
    FSEventStreamSetDispatchQueue(entry->stream, queue_);
    if (!FSEventStreamStart(entry->stream)) {
      FSEventStreamInvalidate(entry->stream);
      FSEventStreamRelease(entry->stream);
      throw std::runtime_error("FSEvents could not start watching it");
    }
    entries_[h] = std::move(entry);
    return h;
  }

  void unschedule(Handle h) override {
    std::unique_ptr<Entry> entry;
    {
      std::lock_guard g(mutex_);
      auto it = entries_.find(h);
      if (it == entries_.end()) return;
      entry = std::move(it->second);
      entries_.erase(it);
    }
    end_stream(*entry);
  }

  void stop() override {
    std::map<Handle, std::unique_ptr<Entry>> all;
    {
      std::lock_guard g(mutex_);
      stopped_ = true;
      all.swap(entries_);
    }
    for (auto& [h, e] : all) end_stream(*e);
  }

 private:
  struct Entry {
    std::string root;
    WatchSink sink;
    FSEventStreamRef stream = nullptr;
    std::unique_ptr<StreamContext> context;
  };

  void end_stream(Entry& e) {
    FSEventStreamStop(e.stream);
    FSEventStreamInvalidate(e.stream);
    FSEventStreamRelease(e.stream);
    // A callback already running on the queue finishes before the entry goes.
    dispatch_sync_f(queue_, nullptr, [](void*) {});
  }

  // The sink of a live stream; copied so no lock is held while it runs.
  std::optional<WatchSink> sink_of(Handle h) {
    std::lock_guard g(mutex_);
    auto it = entries_.find(h);
    if (it == entries_.end()) return std::nullopt;
    return it->second->sink;
  }

  static void callback(ConstFSEventStreamRef, void* info, size_t n, void* event_paths,
                       const FSEventStreamEventFlags flags[], const FSEventStreamEventId[]) {
    auto* ctx = static_cast<StreamContext*>(info);
    try {
      ctx->owner->handle_batch(ctx->handle, static_cast<CFArrayRef>(event_paths), n, flags);
    } catch (const std::exception& e) {
      log::error("watcher events", e.what());
    }
  }

  void handle_batch(Handle h, CFArrayRef items, size_t n, const FSEventStreamEventFlags flags[]) {
    std::optional<WatchSink> sink = sink_of(h);
    if (!sink) return;
    std::vector<Renamed> renames;
    for (size_t i = 0; i < n; ++i) {
      auto dict = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(items, static_cast<CFIndex>(i)));
      const std::string path = plat::norm(
          text_of(static_cast<CFStringRef>(CFDictionaryGetValue(dict, kFSEventStreamEventExtendedDataPathKey))));
      std::int64_t file_id = 0;
      if (auto num = static_cast<CFNumberRef>(CFDictionaryGetValue(dict, kFSEventStreamEventExtendedFileIDKey)))
        CFNumberGetValue(num, kCFNumberSInt64Type, &file_id);
      one_event(*sink, path, file_id, flags[i], renames);
    }
    // Halves left alone moved across the watched root's edge.
    for (const auto& r : renames) unpaired_rename(*sink, r);
  }

  void one_event(const WatchSink& sink, const std::string& path, std::int64_t file_id, FSEventStreamEventFlags f,
                 std::vector<Renamed>& renames) {
    if (f & (kFSEventStreamEventFlagUserDropped | kFSEventStreamEventFlagKernelDropped)) {
      if (sink.overflow) sink.overflow({});
      return;
    }
    if (f & kFSEventStreamEventFlagMustScanSubDirs) {
      if (sink.overflow) sink.overflow({path});
      return;
    }
    if (f & (kFSEventStreamEventFlagRootChanged | kFSEventStreamEventFlagUnmount)) {
      if (sink.lost) sink.lost();
      return;
    }
    if (!sink.event) return;
    const bool is_dir = f & kFSEventStreamEventFlagItemIsDir;
    if (f & kFSEventStreamEventFlagItemRenamed) {
      for (auto it = renames.begin(); it != renames.end(); ++it) {
        if (file_id == 0 || it->file_id != file_id) continue;
        // The half that no longer exists is the source.
        const bool first_gone = kind_of(it->path) == Kind::missing;
        const std::string& src = first_gone ? it->path : path;
        const std::string& dst = first_gone ? path : it->path;
        sink.event(FsEvent{"moved", src, dst, is_dir});
        renames.erase(it);
        return;
      }
      renames.push_back({path, file_id, is_dir});
      return;
    }
    const Kind now = kind_of(path);
    if (now == Kind::missing) {
      if (f & kFSEventStreamEventFlagItemRemoved) sink.event(FsEvent{"deleted", path, "", is_dir});
      return;
    }
    if (now == Kind::dir) {
      sink.event(FsEvent{"created", path, "", true});  // the handler ignores folder creations
      return;
    }
    if (now != Kind::file) return;
    const bool created = f & kFSEventStreamEventFlagItemCreated;
    sink.event(FsEvent{created ? "created" : "modified", path, "", false});
  }

  void unpaired_rename(const WatchSink& sink, const Renamed& r) {
    const Kind now = kind_of(r.path);
    if (now == Kind::missing) {
      sink.event(FsEvent{"deleted", r.path, "", r.is_dir});
    } else if (now == Kind::file) {
      sink.event(FsEvent{"created", r.path, "", false});
    } else if (now == Kind::dir) {
      // A folder moved in from outside: its files are new here.
      for (const auto& item : indexer::Walk(r.path, indexer::SkipRules{}, false))
        sink.event(FsEvent{"created", item.path, "", false});
    }
  }

  dispatch_queue_t queue_;
  std::mutex mutex_;  // guards entries_, next_ and stopped_; never held while a sink runs
  std::map<Handle, std::unique_ptr<Entry>> entries_;
  Handle next_ = 1;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<Observer> native_observer(std::size_t) { return std::make_unique<FsEventsObserver>(); }

}  // namespace orvid::watcher

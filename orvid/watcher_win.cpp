// The Windows observer: ReadDirectoryChangesW on each root (the whole tree
// below it), overlapped, all roots on one I/O completion port drained by one
// thread. A read that completes with no bytes (the system's buffer
// overflowed) or with ERROR_NOTIFY_ENUM_DIR is reported as overflow; a root
// whose handle fails (the drive went) as lost. Renames come as an old-name
// and a new-name record next to each other. Compiled only on Windows.
#include <windows.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvid/indexer.h"
#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/watcher.h"
#include "orvid/win_text.h"

namespace orvid::watcher {

namespace {

using Handle = Observer::Handle;

constexpr DWORD FILTER = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE |
                         FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
// 64 KiB: the most a read may ask for on a network share.
constexpr DWORD BUFFER_BYTES = 64 * 1024;
// The completion key that tells the thread to end.
constexpr ULONG_PTR STOP_KEY = 0;

enum class Kind { missing, file, dir };

Kind kind_of(const std::string& path) {
  const DWORD a = GetFileAttributesW(win::wide(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return Kind::missing;
  return (a & FILE_ATTRIBUTE_DIRECTORY) ? Kind::dir : Kind::file;
}

std::string error_text(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string s = n ? win::narrow(text, static_cast<int>(n)) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

class RdcwObserver final : public Observer {
 public:
  RdcwObserver() : port_(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {
    if (!port_) log::error("watcher", "no completion port: " + error_text(GetLastError()));
  }

  ~RdcwObserver() override {
    stop();
    std::lock_guard g(mutex_);
    for (auto& [h, e] : entries_) close_entry(*e);
    entries_.clear();  // the port is closed below: nothing completes into them any more
    if (port_) CloseHandle(port_);
  }

  void start() override {
    std::lock_guard g(mutex_);
    if (thread_.joinable() || stopped_ || !port_) return;
    thread_ = std::thread([this] {
      plat::name_this_thread("watch-events");
      drain();
    });
  }

  void stop() override {
    std::thread t;
    {
      std::lock_guard g(mutex_);
      stopped_ = true;
      t.swap(thread_);
    }
    if (t.joinable()) {
      PostQueuedCompletionStatus(port_, 0, STOP_KEY, nullptr);
      t.join();
    }
  }

  Handle schedule(const std::string& root, WatchSink sink) override {
    if (!port_) throw std::runtime_error("file-system events are not available");
    auto e = std::make_unique<Entry>();
    e->root = plat::norm(root);
    while (e->root.size() > 3 && e->root.back() == '/') e->root.pop_back();  // keep "E:/"
    e->sink = std::make_shared<WatchSink>(std::move(sink));
    e->buffer.resize(BUFFER_BYTES / sizeof(DWORD));
    e->dir = CreateFileW(win::wide(e->root).c_str(), FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (e->dir == INVALID_HANDLE_VALUE) throw std::runtime_error(error_text(GetLastError()));
    std::lock_guard g(mutex_);
    const Handle h = next_++;
    if (!CreateIoCompletionPort(e->dir, port_, static_cast<ULONG_PTR>(h), 0) || !read_more(*e)) {
      const DWORD err = GetLastError();
      CloseHandle(e->dir);
      throw std::runtime_error(error_text(err));
    }
    entries_[h] = std::move(e);
    return h;
  }

  void unschedule(Handle h) override {
    std::lock_guard g(mutex_);
    auto it = entries_.find(h);
    if (it == entries_.end() || it->second->closing) return;
    // The cancelled read still completes (aborted); the entry is freed then.
    it->second->closing = true;
    close_entry(*it->second);
    if (!thread_.joinable()) entries_.erase(it);
  }

 private:
  struct Entry {
    std::string root;
    std::shared_ptr<WatchSink> sink;
    HANDLE dir = INVALID_HANDLE_VALUE;
    OVERLAPPED ov{};
    std::vector<DWORD> buffer;  // DWORD-aligned, as the records need
    bool closing = false;
  };

  static bool read_more(Entry& e) {
    e.ov = OVERLAPPED{};
    return ReadDirectoryChangesW(e.dir, e.buffer.data(), BUFFER_BYTES, TRUE, FILTER, nullptr, &e.ov, nullptr) != 0;
  }

  static void close_entry(Entry& e) {
    if (e.dir == INVALID_HANDLE_VALUE) return;
    CancelIoEx(e.dir, &e.ov);
    CloseHandle(e.dir);
    e.dir = INVALID_HANDLE_VALUE;
  }

  void drain() {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      const BOOL ok = GetQueuedCompletionStatus(port_, &bytes, &key, &ov, INFINITE);
      if (!ov && key == STOP_KEY) return;
      if (!ov) continue;  // the port itself failed to wait; try again
      const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
      try {
        completed(static_cast<Handle>(key), bytes, err);
      } catch (const std::exception& e) {
        log::error("watcher events", e.what());
      }
    }
  }

  // One finished read of root `h`: the next read starts before the records
  // are parsed and the sink runs, so the system keeps collecting meanwhile.
  void completed(Handle h, DWORD bytes, DWORD err) {
    std::string records, root;
    std::shared_ptr<WatchSink> sink;
    bool overflow = false, lost = false;
    {
      std::lock_guard g(mutex_);
      auto it = entries_.find(h);
      if (it == entries_.end()) return;
      Entry& e = *it->second;
      if (e.closing) {
        entries_.erase(it);
        return;
      }
      sink = e.sink;
      if (err == ERROR_SUCCESS && bytes > 0) {
        records.assign(reinterpret_cast<const char*>(e.buffer.data()), bytes);
        root = e.root;
      } else if (err == ERROR_SUCCESS || err == ERROR_NOTIFY_ENUM_DIR) {
        overflow = true;
      } else {
        lost = true;
      }
      if (!lost && !read_more(e)) lost = true;
      if (lost) {
        close_entry(e);
        entries_.erase(it);
      }
    }
    if (overflow && sink->overflow) sink->overflow({});
    if (sink->event && !records.empty())
      for (const auto& ev : parse(root, records)) sink->event(ev);
    if (lost && sink->lost) sink->lost();
  }

  // The records of one read (copied out of the read's buffer, which is
  // already in use again), as events.
  static std::vector<FsEvent> parse(const std::string& root, const std::string& records) {
    std::vector<FsEvent> out;
    std::string old_name;
    // Each record starts on a DWORD boundary; a copy keeps them aligned.
    std::vector<DWORD> aligned(records.size() / sizeof(DWORD) + 1);
    std::memcpy(aligned.data(), records.data(), records.size());
    const auto* base = reinterpret_cast<const char*>(aligned.data());
    const auto bytes = static_cast<DWORD>(records.size());
    for (DWORD at = 0; at + sizeof(FILE_NOTIFY_INFORMATION) <= bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      std::string rel = win::narrow(info->FileName, static_cast<int>(info->FileNameLength / sizeof(WCHAR)));
      const std::string path = plat::join(root, plat::norm(rel));
      record(info->Action, path, old_name, out);
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
    if (!old_name.empty()) out.push_back(FsEvent{"deleted", old_name, "", false});  // renamed out of the tree
    return out;
  }

  static void record(DWORD action, const std::string& path, std::string& old_name, std::vector<FsEvent>& out) {
    switch (action) {
      case FILE_ACTION_ADDED:
        added(path, out);
        break;
      case FILE_ACTION_REMOVED:
        // Whether it was a folder can't be asked any more; the flush tells by the catalogue.
        out.push_back(FsEvent{"deleted", path, "", false});
        break;
      case FILE_ACTION_MODIFIED:
        if (kind_of(path) == Kind::file) out.push_back(FsEvent{"modified", path, "", false});
        break;
      case FILE_ACTION_RENAMED_OLD_NAME:
        if (!old_name.empty()) out.push_back(FsEvent{"deleted", old_name, "", false});
        old_name = path;
        break;
      case FILE_ACTION_RENAMED_NEW_NAME:
        if (old_name.empty()) {
          added(path, out);
        } else {
          out.push_back(FsEvent{"moved", old_name, path, kind_of(path) == Kind::dir});
          old_name.clear();
        }
        break;
      default:
        break;
    }
  }

  // Something new at `path`. A folder moved in from elsewhere on the volume
  // brings no events for its files: they are reported here.
  static void added(const std::string& path, std::vector<FsEvent>& out) {
    const Kind k = kind_of(path);
    if (k == Kind::file) {
      out.push_back(FsEvent{"created", path, "", false});
    } else if (k == Kind::dir) {
      out.push_back(FsEvent{"created", path, "", true});
      for (const auto& item : indexer::Walk(path, indexer::SkipRules{}, false))
        out.push_back(FsEvent{"created", item.path, "", false});
    }
  }

  HANDLE port_;
  std::mutex mutex_;  // guards entries_, next_, thread_ and stopped_; never held while a sink runs
  std::map<Handle, std::unique_ptr<Entry>> entries_;
  Handle next_ = 1;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<Observer> native_observer(std::size_t) { return std::make_unique<RdcwObserver>(); }

}  // namespace orvid::watcher

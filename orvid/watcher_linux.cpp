// The Linux observer: inotify, one watch per folder. New folders get their
// watch as they appear (and their files are reported, since they may have
// been written before the watch existed); a move is paired by its cookie; a
// move out of every watched folder is a deletion, a move in a creation; a
// queue overflow is reported to every root and the folders are looked over
// again for watches the lost events would have added.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/watcher.h"

namespace orvid::watcher {

namespace {

constexpr std::uint32_t MASK = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_EXCL_UNLINK | IN_ONLYDIR;
// How long a move's first half waits for its second before it counts as a
// move out of the watched folders.
constexpr auto PAIR_WAIT = std::chrono::milliseconds(25);

using Handle = Observer::Handle;
using Clock = std::chrono::steady_clock;

bool under_or_at(const std::string& path, const std::string& folder) {
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

std::string child(const std::string& folder, const char* name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + name;
}

class InotifyObserver final : public Observer {
 public:
  explicit InotifyObserver(std::size_t max_watches) : max_watches_(max_watches) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) log::error("watcher", std::string("inotify unavailable: ") + std::strerror(errno));
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }

  ~InotifyObserver() override {
    stop();
    for (int fd : {fd_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }

  void start() override {
    std::lock_guard g(mutex_);
    if (thread_.joinable() || stopping_.load() || fd_ < 0) return;
    thread_ = std::thread([this] {
      plat::name_this_thread("watch-events");
      drain();
    });
  }

  void stop() override {
    std::thread t;
    {
      std::lock_guard g(mutex_);
      stopping_.store(true);
      t.swap(thread_);
    }
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (t.joinable()) t.join();
  }

  Handle schedule(const std::string& root, WatchSink sink) override {
    if (fd_ < 0) throw std::runtime_error("inotify is not available");
    std::string path = plat::strip_trailing_slashes(plat::norm(root));
    Handle h;
    {
      std::lock_guard g(mutex_);
      h = next_++;
      roots_[h] = Root{path, std::make_shared<WatchSink>(std::move(sink)), false, -1};
    }
    const int wd = add_folder(h, path);
    if (wd < 0) {
      const int err = errno;
      std::lock_guard g(mutex_);
      roots_.erase(h);
      throw std::runtime_error(std::strerror(err));
    }
    {
      std::lock_guard g(mutex_);
      roots_[h].wd = wd;
    }
    std::vector<std::pair<Handle, FsEvent>> none;
    add_below(h, path, false, none);
    return h;
  }

  void unschedule(Handle h) override {
    std::lock_guard g(mutex_);
    if (!roots_.erase(h)) return;
    for (auto it = folders_.begin(); it != folders_.end();) {
      it->second.roots.erase(h);
      if (!it->second.roots.empty()) {
        ++it;
        continue;
      }
      ::inotify_rm_watch(fd_, it->first);
      by_path_.erase(it->second.path);
      it = folders_.erase(it);
    }
  }

 private:
  struct Root {
    std::string path;
    std::shared_ptr<WatchSink> sink;
    bool warned = false;  // the watch limit was reported for this root
    int wd = -1;
  };
  struct Folder {
    std::string path;
    std::set<Handle> roots;
  };
  struct MoveOut {
    std::uint32_t cookie;
    std::string path;
    bool is_dir;
    std::set<Handle> roots;
    Clock::time_point deadline;
  };
  using Out = std::vector<std::pair<Handle, FsEvent>>;

  // Adds the watch of one folder for root `h`; the descriptor, or -1 with errno set.
  int add_folder(Handle h, const std::string& path) {
    std::lock_guard g(mutex_);
    if (max_watches_ && folders_.size() >= max_watches_ && !by_path_.count(path)) {
      errno = ENOSPC;
    } else {
      const int wd = ::inotify_add_watch(fd_, path.c_str(), MASK);
      if (wd >= 0) {
        Folder& f = folders_[wd];
        if (!f.path.empty() && f.path != path) by_path_.erase(f.path);
        f.path = path;
        f.roots.insert(h);
        by_path_[path] = wd;
        return wd;
      }
    }
    if (errno == ENOSPC) {
      auto it = roots_.find(h);
      if (it != roots_.end() && !it->second.warned) {
        it->second.warned = true;
        log::info("watch limit reached under " + it->second.path +
                  ": some folders are not watched live (their changes wait for the drive's next index); "
                  "increase fs.inotify.max_user_watches to watch them all");
      }
      errno = ENOSPC;
    }
    return -1;
  }

  // Watches every folder below `top` (already watched) for root `h`; with
  // `report`, the files found are reported as created.
  void add_below(Handle h, const std::string& top, bool report, Out& out) {
    std::shared_ptr<WatchSink> sink = sink_of(h);
    if (!sink) return;
    std::vector<std::string> stack{top};
    while (!stack.empty() && !stopping_.load()) {
      const std::string folder = std::move(stack.back());
      stack.pop_back();
      DIR* d = ::opendir(folder.c_str());
      if (!d) continue;  // gone meanwhile, or unreadable
      while (const dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        const std::string p = child(folder, n);
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::lstat(p.c_str(), &st) != 0) continue;
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
          if (sink->skip_folder && sink->skip_folder(p)) continue;
          if (add_folder(h, p) >= 0) stack.push_back(p);
        } else if (type == DT_REG && report) {
          out.push_back({h, FsEvent{"created", p, "", false}});
        }
      }
      ::closedir(d);
    }
  }

  std::shared_ptr<WatchSink> sink_of(Handle h) {
    std::lock_guard g(mutex_);
    auto it = roots_.find(h);
    return it == roots_.end() ? nullptr : it->second.sink;
  }

  // A new folder (created or moved in) for each of `roots`.
  void new_folder(const std::set<Handle>& roots, const std::string& path, Out& out) {
    for (Handle h : roots) {
      auto sink = sink_of(h);
      if (!sink || (sink->skip_folder && sink->skip_folder(path))) continue;
      if (add_folder(h, path) >= 0) add_below(h, path, true, out);
    }
  }

  // Drops the watches at and below `path` held for `roots` (a folder that left).
  void drop_below(const std::set<Handle>& roots, const std::string& path) {
    std::lock_guard g(mutex_);
    for (auto it = by_path_.lower_bound(path); it != by_path_.end() && under_or_at(it->first, path);) {
      Folder& f = folders_[it->second];
      for (Handle h : roots) f.roots.erase(h);
      if (!f.roots.empty()) {
        ++it;
        continue;
      }
      ::inotify_rm_watch(fd_, it->second);
      folders_.erase(it->second);
      it = by_path_.erase(it);
    }
  }

  // A folder moved inside the watched tree keeps its watches: rename them.
  void rename_below(const std::string& from, const std::string& to) {
    std::lock_guard g(mutex_);
    std::vector<std::pair<std::string, int>> moved;
    for (auto it = by_path_.lower_bound(from); it != by_path_.end() && under_or_at(it->first, from);) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = by_path_.erase(it);
    }
    for (auto& [p, wd] : moved) {
      folders_[wd].path = p;
      by_path_[p] = wd;
    }
  }

  void deliver(const Out& out) {
    for (const auto& [h, ev] : out)
      if (auto sink = sink_of(h); sink && sink->event) sink->event(ev);
  }

  void overflowed(Out& out) {
    std::vector<std::pair<Handle, std::string>> roots;
    {
      std::lock_guard g(mutex_);
      for (const auto& [h, r] : roots_) roots.emplace_back(h, r.path);
    }
    for (const auto& [h, path] : roots) {
      if (auto sink = sink_of(h); sink && sink->overflow) sink->overflow({});
      // Folders made while events were lost have no watch yet.
      if (add_folder(h, path) >= 0) add_below(h, path, false, out);
    }
  }

  void on_ignored(int wd) {
    std::shared_ptr<WatchSink> lost;
    {
      std::lock_guard g(mutex_);
      auto it = folders_.find(wd);
      if (it == folders_.end()) return;
      for (auto& [h, r] : roots_)
        if (r.wd == wd) {
          r.wd = -1;
          lost = r.sink;
        }
      by_path_.erase(it->second.path);
      folders_.erase(it);
    }
    if (lost && lost->lost) lost->lost();
  }

  // A watched root was renamed away: its watches now follow a folder that is
  // no longer at the root's path.
  void root_moved(int wd) {
    std::vector<std::pair<Handle, Root>> hit;
    {
      std::lock_guard g(mutex_);
      for (auto& [h, r] : roots_)
        if (r.wd == wd) {
          r.wd = -1;
          hit.emplace_back(h, r);
        }
    }
    for (const auto& [h, r] : hit) {
      drop_below({h}, r.path);
      if (r.sink->lost) r.sink->lost();
    }
  }

  void moved_in(const std::set<Handle>& roots, const std::string& path, bool is_dir, Out& out) {
    if (is_dir) {
      new_folder(roots, path, out);
      return;
    }
    for (Handle h : roots) out.push_back({h, FsEvent{"created", path, "", false}});
  }

  void moved_out(const MoveOut& m, Out& out) {
    for (Handle h : m.roots) out.push_back({h, FsEvent{"deleted", m.path, "", m.is_dir}});
    if (m.is_dir) drop_below(m.roots, m.path);
  }

  void paired(const MoveOut& from, const std::set<Handle>& to_roots, const std::string& to, bool is_dir, Out& out) {
    if (from.roots == to_roots) {
      if (is_dir) rename_below(from.path, to);
      for (Handle h : to_roots) out.push_back({h, FsEvent{"moved", from.path, to, is_dir}});
      return;
    }
    // Between two roots: gone from one, new in the other.
    moved_out(from, out);
    moved_in(to_roots, to, is_dir, out);
  }

  void one_event(const inotify_event& ev, Out& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      overflowed(out);
      return;
    }
    if (ev.mask & IN_IGNORED) {
      on_ignored(ev.wd);
      return;
    }
    std::string path;
    std::set<Handle> roots;
    {
      std::lock_guard g(mutex_);
      auto it = folders_.find(ev.wd);
      if (it == folders_.end()) return;
      path = ev.len ? child(it->second.path, ev.name) : it->second.path;
      roots = it->second.roots;
    }
    if (!ev.len) {
      if (ev.mask & IN_MOVE_SELF) root_moved(ev.wd);
      return;  // otherwise about the watched folder itself: its parent tells
    }
    const bool is_dir = ev.mask & IN_ISDIR;
    if (ev.mask & IN_MOVED_FROM) {
      moves_.push_back({ev.cookie, path, is_dir, roots, Clock::now() + PAIR_WAIT});
    } else if (ev.mask & IN_MOVED_TO) {
      auto m = std::find_if(moves_.begin(), moves_.end(), [&](const MoveOut& x) { return x.cookie == ev.cookie; });
      if (m == moves_.end()) {
        moved_in(roots, path, is_dir, out);
      } else {
        const MoveOut from = *m;
        moves_.erase(m);
        paired(from, roots, path, is_dir, out);
      }
    } else if (ev.mask & IN_CREATE) {
      if (is_dir) new_folder(roots, path, out);
      for (Handle h : roots) out.push_back({h, FsEvent{"created", path, "", is_dir}});
    } else if (ev.mask & IN_DELETE) {
      for (Handle h : roots) out.push_back({h, FsEvent{"deleted", path, "", is_dir}});
    } else if (!is_dir && (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB))) {
      for (Handle h : roots)
        if (!told(out, h, path)) out.push_back({h, FsEvent{"modified", path, "", false}});
    }
  }

  // A file being written sends a change per write and one at its close, right
  // after its creation: one event of the batch says it all for the handler.
  static bool told(const Out& out, Handle h, const std::string& path) {
    for (auto it = out.rbegin(); it != out.rend() && it->second.src == path; ++it)
      if (it->first == h)
        return !it->second.is_dir && it->second.dst.empty() &&
               (it->second.type == "created" || it->second.type == "modified");
    return false;
  }

  void expire_moves(Out& out) {
    const auto now = Clock::now();
    for (auto it = moves_.begin(); it != moves_.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      moved_out(*it, out);
      it = moves_.erase(it);
    }
  }

  int poll_timeout() const {
    if (moves_.empty()) return -1;
    auto first = moves_.front().deadline;
    for (const auto& m : moves_) first = std::min(first, m.deadline);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, ms + 1));
  }

  void drain() {
    alignas(inotify_event) char buf[64 * 1024];
    while (!stopping_.load()) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, poll_timeout());
      if (stopping_.load()) break;
      if (n > 0 && (fds[0].revents & POLLIN)) {
        ssize_t len;
        while (!stopping_.load() && (len = ::read(fd_, buf, sizeof buf)) > 0) {
          Out out;
          for (char* p = buf; p < buf + len;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            guarded([&] { one_event(*ev, out); });
            p += sizeof(inotify_event) + ev->len;
          }
          guarded([&] { deliver(out); });
        }
      }
      Out out;
      expire_moves(out);
      guarded([&] { deliver(out); });
    }
  }

  template <typename F>
  static void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      log::error("watcher events", e.what());
    }
  }

  const std::size_t max_watches_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};

  // Guards roots_, folders_, by_path_, next_ and thread_; never held while a
  // sink runs. moves_ belongs to the drain thread.
  std::mutex mutex_;
  std::map<Handle, Root> roots_;
  std::unordered_map<int, Folder> folders_;  // watch descriptor -> folder
  std::map<std::string, int> by_path_;       // folder -> watch descriptor
  Handle next_ = 1;
  std::thread thread_;
  std::vector<MoveOut> moves_;
};

}  // namespace

std::unique_ptr<Observer> native_observer(std::size_t max_watches) {
  return std::make_unique<InotifyObserver>(max_watches);
}

}  // namespace orvid::watcher

// File-system calls of the copy engine on macOS and Linux.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "orvid/copier.h"

namespace orvid::copier::sys {

namespace {

[[noreturn]] void fail(int err, const std::string& path) {
  throw std::system_error(err, std::generic_category(), path);
}

}  // namespace

struct File::Native {};

File::File(std::intptr_t fd, std::string path) : fd_(fd), path_(std::move(path)) {}

File::~File() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

File::File(File&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), offset_(o.offset_), native_(std::move(o.native_)) {
  o.fd_ = -1;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(static_cast<int>(fd_));
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    offset_ = o.offset_;
    native_ = std::move(o.native_);
    o.fd_ = -1;
  }
  return *this;
}

File File::open_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno, path);
#ifdef __APPLE__
  // Reads bypass the cache so a verification really reads the drive.
  (void)::fcntl(fd, F_NOCACHE, 1);
#else
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return File(fd, path);
}

File File::create_exclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) fail(errno, path);
#ifdef __APPLE__
  (void)::fcntl(fd, F_NOCACHE, 1);
#endif
  return File(fd, path);
}

std::size_t File::read(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(static_cast<int>(fd_), buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(errno, path_);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  offset_ += static_cast<std::int64_t>(got);
  return got;
}

void File::write_all(const char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(static_cast<int>(fd_), buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail(errno, path_);
    }
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
}

void File::set_mtime(double mtime) {
  timespec ts[2];
  double whole = std::floor(mtime);
  ts[0].tv_sec = static_cast<time_t>(whole);
  ts[0].tv_nsec = static_cast<long>(std::llround((mtime - whole) * 1e9));
  if (ts[0].tv_nsec >= 1'000'000'000) {
    ts[0].tv_sec += 1;
    ts[0].tv_nsec -= 1'000'000'000;
  }
  ts[1] = ts[0];
  if (::futimens(static_cast<int>(fd_), ts) != 0) fail(errno, path_);
}

void File::prefetch(std::size_t n) {
#ifndef __APPLE__
  (void)::posix_fadvise(static_cast<int>(fd_), offset_, static_cast<off_t>(n), POSIX_FADV_WILLNEED);
#else
  (void)n;
#endif
}

void File::sync_all(const std::vector<File*>& files) {
#if defined(__linux__)
  if (files.size() > 1) {
    // One syncfs per file system forces every file's data and metadata in
    // one journal commit; fsync per file would commit once per file.
    std::vector<dev_t> done;
    for (File* f : files) {
      struct stat st {};
      if (::fstat(static_cast<int>(f->fd_), &st) != 0) fail(errno, f->path_);
      if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
      if (::syncfs(static_cast<int>(f->fd_)) != 0) fail(errno, f->path_);
      done.push_back(st.st_dev);
    }
    for (File* f : files) (void)::posix_fadvise(static_cast<int>(f->fd_), 0, 0, POSIX_FADV_DONTNEED);
    return;
  }
#endif
  for (File* f : files) f->sync();
}

void File::sync() {
#ifdef __APPLE__
  // fsync alone leaves data in the drive's own cache on macOS.
  if (::fcntl(static_cast<int>(fd_), F_FULLFSYNC) != 0 && ::fsync(static_cast<int>(fd_)) != 0) fail(errno, path_);
#else
  if (::fsync(static_cast<int>(fd_)) != 0) fail(errno, path_);
  (void)::posix_fadvise(static_cast<int>(fd_), 0, 0, POSIX_FADV_DONTNEED);
#endif
}

void File::close() {
  if (fd_ < 0) return;
  const int fd = static_cast<int>(fd_);
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) fail(errno, path_);
}

bool link_file(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str()) == 0;
}

bool rename_noreplace(const std::string& from, const std::string& to) {
#if defined(__APPLE__)
  return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0;
#elif defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace flag: check, then rename. The caller
  // already saw nothing there; this narrows the window to one system call.
  if (lexists(to)) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
#else
  if (lexists(to)) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
#endif
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::int64_t free_bytes(const std::string& dir) {
  struct statvfs s {};
  if (::statvfs(dir.c_str(), &s) != 0) fail(errno, dir);
  return static_cast<std::int64_t>(s.f_bavail) * static_cast<std::int64_t>(s.f_frsize);
}

Stat stat_path(const std::string& path, bool follow) {
  struct stat st {};
  Stat r;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return r;
  r.ok = true;
  r.regular = S_ISREG(st.st_mode);
  r.dir = S_ISDIR(st.st_mode);
  r.size = static_cast<std::int64_t>(st.st_size);
#ifdef __APPLE__
  r.mtime = static_cast<double>(st.st_mtimespec.tv_sec) + st.st_mtimespec.tv_nsec / 1e9;
#else
  r.mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
#endif
  return r;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}


}  // namespace orvid::copier::sys

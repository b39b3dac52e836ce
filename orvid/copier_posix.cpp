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
#include <memory>
#include <system_error>

#include "orvid/copier.h"

namespace orvid::copier::sys {

namespace {

[[noreturn]] void fail(int err, const std::string& path) {
  throw std::system_error(err, std::generic_category(), path);
}

double mtime_of(const struct stat& st) {
#ifdef __APPLE__
  return static_cast<double>(st.st_mtimespec.tv_sec) + static_cast<double>(st.st_mtimespec.tv_nsec) / 1e9;
#else
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
#endif
}

}  // namespace

struct File::Native {
  explicit Native(int f) : fd(f) {}
  ~Native() {
    if (fd >= 0) ::close(fd);
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  int fd = -1;
};

File::File(std::unique_ptr<Native> native, std::string path) : native_(std::move(native)), path_(std::move(path)) {}
File::~File() = default;
File::File(File&& o) noexcept = default;
File& File::operator=(File&& o) noexcept = default;

File File::open_read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno, path);
#ifdef __APPLE__
  // Reads bypass the cache so a verification really reads the drive.
  (void)::fcntl(fd, F_NOCACHE, 1);
#else
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return File(std::make_unique<Native>(fd), path);
}

File File::create_exclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) fail(errno, path);
#ifdef __APPLE__
  (void)::fcntl(fd, F_NOCACHE, 1);
#endif
  return File(std::make_unique<Native>(fd), path);
}

std::size_t File::read(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(native_->fd, buf + got, n - got);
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
    ssize_t w = ::write(native_->fd, buf, n);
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
  if (::futimens(native_->fd, ts) != 0) fail(errno, path_);
}

void File::prefetch(std::size_t n) {
#ifndef __APPLE__
  (void)::posix_fadvise(native_->fd, offset_, static_cast<off_t>(n), POSIX_FADV_WILLNEED);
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
      if (::fstat(f->native_->fd, &st) != 0) fail(errno, f->path_);
      if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
      if (::syncfs(f->native_->fd) != 0) fail(errno, f->path_);
      done.push_back(st.st_dev);
    }
    for (File* f : files) (void)::posix_fadvise(f->native_->fd, 0, 0, POSIX_FADV_DONTNEED);
    return;
  }
#endif
  for (File* f : files) f->sync();
}

void File::sync() {
#ifdef __APPLE__
  // fsync alone leaves data in the drive's own cache on macOS.
  const int fd = native_->fd;
  if (::fcntl(fd, F_FULLFSYNC) != 0 && ::fsync(fd) != 0) fail(errno, path_);
#else
  const int fd = native_->fd;
  if (::fsync(fd) != 0) fail(errno, path_);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
}

void File::close() {
  if (!native_ || native_->fd < 0) return;
  const int fd = native_->fd;
  native_->fd = -1;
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

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<FileInfo> file_info(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  FileInfo f;
  f.regular = S_ISREG(st.st_mode);
  f.folder = S_ISDIR(st.st_mode);
  f.size = static_cast<std::int64_t>(st.st_size);
  f.mtime = mtime_of(st);
  return f;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }


}  // namespace orvid::copier::sys

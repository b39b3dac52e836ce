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
#include "orvid/plat_longpath_posix.h"

namespace orvid::copier::sys {

namespace {

[[noreturn]] void fail(int err, const std::string& path) {
  throw std::system_error(err, std::generic_category(), path);
}

using plat::posix::AtPath;

// The path split for the *at calls; throws when a folder on its way can't be opened.
const AtPath& reachable(const AtPath& at, const std::string& path) {
  // errno is read as the AtPath left it, so no other call may come between building it and this
  // check.
  if (!at.ok()) fail(errno, path);
  return at;
}

double mtime_of(const struct stat& st) {
#ifdef __APPLE__
  return static_cast<double>(st.st_mtimespec.tv_sec) + static_cast<double>(st.st_mtimespec.tv_nsec) / 1e9;
#else
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
#endif
}

FileInfo info_of(const struct stat& st) {
  FileInfo f;
  f.regular = S_ISREG(st.st_mode);
  f.folder = S_ISDIR(st.st_mode);
  f.size = static_cast<std::int64_t>(st.st_size);
  f.mtime = mtime_of(st);
  f.perms = static_cast<unsigned>(st.st_mode & 07777);
  // st_blocks counts 512-byte units whatever the file system's block size; for a sparse file the
  // result falls below its size.
  f.allocated = static_cast<std::int64_t>(st.st_blocks) * 512;
  return f;
}

}  // namespace

// Sole owner of the descriptor. The destructor ignores close errors, so a writer that must hear of
// them calls File::close() first.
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
// Defined here, where Native is complete, because unique_ptr needs the whole type to delete it.
File::~File() = default;
File::File(File&& o) noexcept = default;
File& File::operator=(File&& o) noexcept = default;

// Files up to this size are read in one piece, where read-ahead has nothing to do.
constexpr std::int64_t ONE_READ = 1024 * 1024;

File File::open_read(const std::string& path, std::int64_t size) {
  AtPath at(path);
  int fd = ::openat(reachable(at, path).dir(), at.name(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errno, path);
#ifdef __APPLE__
  // Reads bypass the cache so a verification really reads the drive.
  (void)::fcntl(fd, F_NOCACHE, 1);
  (void)size;
#else
  if (size < 0 || size > ONE_READ) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return File(std::make_unique<Native>(fd), path);
}

// O_EXCL makes a taken name fail with EEXIST, even a dangling link, so nothing existing is
// overwritten. Perms 0664 under a umask of 022 give 0644; set-id bits are masked off.
File File::create_exclusive(const std::string& path, unsigned perms) {
  AtPath at(path);
  // The mode is the source's; the system takes the umask off, as cp does.
  int fd = ::openat(reachable(at, path).dir(), at.name(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    static_cast<mode_t>(perms & 0777));
  if (fd < 0) fail(errno, path);
#ifdef __APPLE__
  (void)::fcntl(fd, F_NOCACHE, 1);
#endif
  return File(std::make_unique<Native>(fd), path);
}

// Loops until n bytes are in, so a count below n means the end of the file. offset_ moves along
// for prefetch.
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

// Finds the next stretch of data at or after `from` and leaves the descriptor and offset_ at its
// start, ready for read. With data in 0-4096 and again from 1048576 to a size of 2097152, a call
// from 4096 returns {1048576, 2097152}.
Extent File::next_data(std::int64_t from, std::int64_t size) {
  const int fd = native_->fd;
  const off_t begin = ::lseek(fd, from, SEEK_DATA);
  if (begin < 0) {
    if (errno == ENXIO) return {size, size};  // a hole to the end
    // No hole reporting here: read it all.
    if (::lseek(fd, from, SEEK_SET) < 0) fail(errno, path_);
    offset_ = from;
    return {from, size};
  }
  const off_t end = ::lseek(fd, begin, SEEK_HOLE);
  // SEEK_HOLE moved the descriptor to the stretch's end, so it must go back before reading.
  if (::lseek(fd, begin, SEEK_SET) < 0) fail(errno, path_);
  offset_ = begin;
  // The end of the file counts as a hole; the min keeps a file that has grown within the given
  // size.
  return {begin, end < 0 ? size : std::min<std::int64_t>(end, size)};
}

// Seeking past the end doesn't lengthen a file: a hole at the tail needs set_size to become part
// of it.
void File::skip(std::int64_t n) {
  if (::lseek(native_->fd, n, SEEK_CUR) < 0) fail(errno, path_);
}

void File::set_size(std::int64_t n) {
  if (::ftruncate(native_->fd, n) != 0) fail(errno, path_);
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
  // Floor keeps the nanoseconds non-negative before 1970: -1.25 becomes -2 s and 750000000 ns.
  double whole = std::floor(mtime);
  ts[0].tv_sec = static_cast<time_t>(whole);
  ts[0].tv_nsec = static_cast<long>(std::llround((mtime - whole) * 1e9));
  // Rounding can reach a full second, which futimens refuses: 4.9999999999 gives 4 s and
  // 1000000000 ns, carried to 5 s and 0.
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
  // For a single file syncfs would also flush whatever else waits on its file system, so that case
  // takes the plain sync below.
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
    // Only pages already written out can be dropped, so this has to follow the syncs.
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
  // Where F_FULLFSYNC is refused, plain fsync decides, and its errno is the one thrown.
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
  // Cleared before the call, so that the destructor doesn't close the number again when fail
  // throws.
  native_->fd = -1;
  // No retry on EINTR: Linux has released the descriptor by then, and its number may already
  // belong to another file.
  if (::close(fd) != 0 && errno != EINTR) fail(errno, path_);
}

bool link_file(const std::string& from, const std::string& to) {
  AtPath a(from), b(to);
  if (!a.ok() || !b.ok()) return false;
  return ::linkat(a.dir(), a.name(), b.dir(), b.name(), 0) == 0;
}

bool rename_noreplace(const std::string& from, const std::string& to) {
  AtPath a(from), b(to);
  if (!a.ok() || !b.ok()) return false;
#if defined(__APPLE__)
  return ::renameatx_np(a.dir(), a.name(), b.dir(), b.name(), RENAME_EXCL) == 0;
#elif defined(RENAME_NOREPLACE)
  if (::renameat2(a.dir(), a.name(), b.dir(), b.name(), RENAME_NOREPLACE) == 0) return true;
  // These two errors mean the flag isn't supported; any other, such as EEXIST, is the final
  // answer.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace flag: check, then rename. The caller
  // already saw nothing there; this narrows the window to one system call.
  if (lexists(to)) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(a.dir(), a.name(), b.dir(), b.name()) == 0;
#else
  if (lexists(to)) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(a.dir(), a.name(), b.dir(), b.name()) == 0;
#endif
}

// Makes new or renamed entries of the folder last through a crash, as a best effort: failures are
// ignored.
void sync_dir(const std::string& dir) {
  AtPath at(dir);
  if (!at.ok()) return;
  int fd = ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
  AtPath at(path);
  struct stat st {};
  return at.ok() && ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<FileInfo> file_info(const std::string& path, bool follow) {
  AtPath at(path);
  struct stat st {};
  if (!at.ok() || ::fstatat(at.dir(), at.name(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info_of(st);
}

FileInfo File::info() const {
  struct stat st {};
  if (::fstat(native_->fd, &st) != 0) fail(errno, path_);
  return info_of(st);
}

bool remove_file(const std::string& path) {
  AtPath at(path);
  return at.ok() && ::unlinkat(at.dir(), at.name(), 0) == 0;
}

// Tries the deepest folder first and climbs only on ENOENT: with just /a there, /a/b/c fails, the
// call for /a/b succeeds, and then c is made.
void make_dirs(const std::string& path) {
  if (path.empty() || path == "/") return;
  AtPath at(path);
  if (at.ok() && ::mkdirat(at.dir(), at.name(), 0777) == 0) return;
  // A parent that can't be opened counts as missing, so the climb below gets to create it.
  const int err = at.ok() ? errno : ENOENT;
  if (err == EEXIST) {
    const auto st = file_info(path);
    if (st && st->folder) return;
    fail(ENOTDIR, path);
  }
  if (err != ENOENT) fail(err, path);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) fail(err, path);
  make_dirs(path.substr(0, slash));
  // Split anew, since the first AtPath was built before the parents existed.
  AtPath again(path);
  if (::mkdirat(reachable(again, path).dir(), again.name(), 0777) != 0 && errno != EEXIST) fail(errno, path);
}

std::size_t name_max(const std::string& dir) {
  AtPath at(dir);
  const int fd = at.ok() ? ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (fd < 0) return 255;
  const long n = ::fpathconf(fd, _PC_NAME_MAX);
  ::close(fd);
  // fpathconf returns -1 for "no limit" as well as for an error.
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}


}  // namespace orvid::copier::sys

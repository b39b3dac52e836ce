// File-system calls of the copy engine on Windows: wide calls on native
// paths ("\\?\" form when long), CREATE_NEW for temporaries, FlushFileBuffers,
// MoveFileExW without replace, and reads past the cache.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#include "orvid/copier.h"
#include "orvid/win_text.h"

namespace orvid::copier::sys {

namespace {

// The C library's error numbers for the Windows errors a copy meets, so the
// shared code and the messages are the same on every system.
int errno_of(DWORD err) {
  switch (err) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return ENOTSUP;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return EIO;
  }
}

[[noreturn]] void fail(DWORD err, const std::string& path) {
  throw std::system_error(errno_of(err), std::generic_category(), path);
}

bool set_errno_false() {
  errno = errno_of(GetLastError());
  return false;
}

// 100-nanosecond ticks since 1601, from and to seconds since 1970.
constexpr double EPOCH_GAP = 11644473600.0;
double unix_seconds(const FILETIME& ft) {
  const ULONGLONG ticks = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<double>(ticks) / 1e7 - EPOCH_GAP;
}
FILETIME file_time(double seconds) {
  const auto ticks = static_cast<ULONGLONG>(std::llround((seconds + EPOCH_GAP) * 1e7));
  return {static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
}

FileInfo info_of(const BY_HANDLE_FILE_INFORMATION& info) {
  const DWORD a = info.dwFileAttributes;
  FileInfo f;
  f.folder = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  f.regular = !f.folder && !(a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
  f.size = static_cast<std::int64_t>((static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  f.mtime = unix_seconds(info.ftLastWriteTime);
  return f;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// "C:", "C:/" and "/": nothing above them to make.
bool is_root(const std::string& p) {
  if (p.size() == 1) return is_separator(p[0]);
  return (p.size() == 2 || (p.size() == 3 && is_separator(p[2]))) && p[1] == ':';
}

// Reads past the cache take whole sectors into sector-aligned memory; this
// buffer is page-aligned and a whole number of any sector size.
constexpr DWORD UNBUFFERED_BLOCK = 1 << 20;

}  // namespace

// The open handle, and for reads past the cache the aligned buffer they go through.
struct File::Native {
  explicit Native(HANDLE handle) : h(handle) {}
  ~Native() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (buf) VirtualFree(buf, 0, MEM_RELEASE);
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  HANDLE h = INVALID_HANDLE_VALUE;
  void* buf = nullptr;  // page-aligned, UNBUFFERED_BLOCK bytes; null for plain reads
  DWORD pos = 0, len = 0;
  bool eof = false;
};

File::File(std::unique_ptr<Native> native, std::string path) : native_(std::move(native)), path_(std::move(path)) {}
File::~File() = default;
File::File(File&& o) noexcept = default;
File& File::operator=(File&& o) noexcept = default;

File File::open_read(const std::string& path, std::int64_t) {
  const std::wstring w = win::wide(path);
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Past the cache, so a verification reads the drive rather than memory.
  HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  bool unbuffered = h != INVALID_HANDLE_VALUE;
  if (!unbuffered && GetLastError() == ERROR_INVALID_PARAMETER) {
    // Some network file systems refuse unbuffered reads: read through the cache.
    h = CreateFileW(w.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) fail(GetLastError(), path);
  auto native = std::make_unique<Native>(h);
  if (unbuffered) {
    native->buf = VirtualAlloc(nullptr, UNBUFFERED_BLOCK, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!native->buf) fail(GetLastError(), path);
  }
  return File(std::move(native), path);
}

// Windows has no permission bits: `perms` is not used. (Mapping a source
// without write bits to the read-only attribute would make the temporary
// impossible to delete when a copy is abandoned.)
File File::create_exclusive(const std::string& path, unsigned) {
  HANDLE h = CreateFileW(win::wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail(GetLastError(), path);
  return File(std::make_unique<Native>(h), path);
}

std::size_t File::read(char* buf, std::size_t n) {
  std::size_t got = 0;
  Native* nat = native_.get();
  while (got < n) {
    if (nat->buf) {
      if (nat->pos == nat->len) {
        if (nat->eof) break;
        DWORD r = 0;
        if (!ReadFile(native_->h, nat->buf, UNBUFFERED_BLOCK, &r, nullptr)) fail(GetLastError(), path_);
        nat->pos = 0;
        nat->len = r;
        nat->eof = r < UNBUFFERED_BLOCK;  // a short read of whole sectors is the end of the file
        if (r == 0) break;
      }
      const std::size_t k = std::min<std::size_t>(n - got, nat->len - nat->pos);
      std::memcpy(buf + got, static_cast<char*>(nat->buf) + nat->pos, k);
      nat->pos += static_cast<DWORD>(k);
      got += k;
      continue;
    }
    DWORD r = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 30));
    if (!ReadFile(native_->h, buf + got, want, &r, nullptr)) fail(GetLastError(), path_);
    if (r == 0) break;
    got += r;
  }
  offset_ += static_cast<std::int64_t>(got);
  return got;
}

// Holes of sparse files are not looked for here: the whole file is data.
Extent File::next_data(std::int64_t from, std::int64_t size) { return {from, size}; }

void File::skip(std::int64_t n) {
  LARGE_INTEGER by{};
  by.QuadPart = n;
  if (!SetFilePointerEx(native_->h, by, nullptr, FILE_CURRENT)) fail(GetLastError(), path_);
}

void File::set_size(std::int64_t n) {
  LARGE_INTEGER at{};
  at.QuadPart = n;
  if (!SetFilePointerEx(native_->h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(native_->h))
    fail(GetLastError(), path_);
}

void File::write_all(const char* buf, std::size_t n) {
  while (n > 0) {
    DWORD w = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!WriteFile(native_->h, buf, want, &w, nullptr)) fail(GetLastError(), path_);
    if (w == 0) fail(ERROR_WRITE_FAULT, path_);
    buf += w;
    n -= w;
  }
}

void File::set_mtime(double mtime) {
  const FILETIME t = file_time(mtime);
  if (!SetFileTime(native_->h, nullptr, &t, &t)) fail(GetLastError(), path_);
}

// Sequential-scan reads already make the system read ahead.
void File::prefetch(std::size_t) {}

void File::sync() {
  if (!FlushFileBuffers(native_->h)) fail(GetLastError(), path_);
}

void File::sync_all(const std::vector<File*>& files) {
  for (File* f : files) f->sync();
}

void File::close() {
  if (!native_ || native_->h == INVALID_HANDLE_VALUE) return;
  HANDLE h = native_->h;
  native_->h = INVALID_HANDLE_VALUE;
  if (!CloseHandle(h)) fail(GetLastError(), path_);
}

std::optional<FileInfo> file_info(const std::string& path, bool follow) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(win::wide(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return info_of(info);
}

FileInfo File::info() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(native_->h, &info)) fail(GetLastError(), path_);
  return info_of(info);
}

void make_dirs(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && is_separator(p.back())) p.pop_back();
  if (p.empty() || is_root(p)) return;
  if (CreateDirectoryW(win::wide(p).c_str(), nullptr)) return;
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    const auto st = file_info(p);
    if (st && st->folder) return;
    throw std::system_error(ENOTDIR, std::generic_category(), path);
  }
  const auto cut = p.find_last_of("/\\");
  if (err != ERROR_PATH_NOT_FOUND || cut == std::string::npos || cut == 0) fail(err, path);
  make_dirs(p.substr(0, cut));
  if (!CreateDirectoryW(win::wide(p).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    fail(GetLastError(), path);
}

// The volume's limit counts UTF-16 units; a name never has fewer UTF-8 bytes
// than UTF-16 units, so comparing its bytes against it errs on the short side.
std::size_t name_max(const std::string& dir) {
  std::wstring w = win::wide(dir);
  if (w.empty() || w.back() != L'\\') w += L'\\';
  wchar_t root[MAX_PATH + 1] = {};
  DWORD longest = 0;
  if (!GetVolumePathNameW(w.c_str(), root, MAX_PATH) ||
      !GetVolumeInformationW(root, nullptr, 0, nullptr, &longest, nullptr, nullptr, 0) || longest == 0)
    return 255;
  return longest;
}

bool link_file(const std::string& from, const std::string& to) {
  return CreateHardLinkW(win::wide(to).c_str(), win::wide(from).c_str(), nullptr) ? true : set_errno_false();
}

bool rename_noreplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
  return MoveFileExW(win::wide(from).c_str(), win::wide(to).c_str(), MOVEFILE_WRITE_THROUGH) ? true
                                                                                           : set_errno_false();
}

bool remove_file(const std::string& path) {
  return DeleteFileW(win::wide(path).c_str()) ? true : set_errno_false();
}

// NTFS journals its folder entries itself, and a folder can't be opened for
// flushing without administrator rights.
void sync_dir(const std::string&) {}

std::int64_t free_bytes(const std::string& dir) {
  std::wstring w = win::wide(dir);
  if (w.empty() || w.back() != L'\\') w += L'\\';
  ULARGE_INTEGER free_user{};
  if (!GetDiskFreeSpaceExW(w.c_str(), &free_user, nullptr, nullptr)) fail(GetLastError(), dir);
  return static_cast<std::int64_t>(free_user.QuadPart);
}

bool lexists(const std::string& path) {
  // The attributes of the name itself: a link to nothing still exists.
  return GetFileAttributesW(win::wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace orvid::copier::sys

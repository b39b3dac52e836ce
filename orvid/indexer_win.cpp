// Folder listing on Windows. Compiled only on Windows.
#include <windows.h>

#include <memory>

#include "orvid/indexer.h"
#include "orvid/win_text.h"

namespace orvid::indexer::native {

namespace {

using win::narrow;
using win::wide;

// A sharing violation is grouped with denied access: the item exists but cannot be opened at
// present.
ListError classify(DWORD err) {
  switch (err) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return ListError::permission;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_NAME:
      return ListError::gone;
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_IO_DEVICE:
    case ERROR_CRC:
    case ERROR_UNRECOGNIZED_VOLUME:
      return ListError::device;
    default:
      return ListError::other;
  }
}

// 100-nanosecond ticks since 1601 to seconds since 1970.
double unix_seconds(const FILETIME& ft) {
  const ULONGLONG ticks = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 11644473600 is the number of seconds from 1601 to 1970, and 1e7 ticks make one second. So
  // 116444736015000000 ticks become 11644473601.5 and then 1.5.
  return static_cast<double>(ticks) / 1e7 - 11644473600.0;
}

}  // namespace

struct DirList::Native {
  bool listing = false;  // open() succeeded (an empty folder has no find handle)
  HANDLE h = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  bool pending = false;  // a first entry read by `open` and not yet handed out
  // The entry handed out last: the listing already carries its type, size and time.
  std::string name;
  std::int64_t size = 0;
  double mtime = 0;
  EntryType type = EntryType::unknown;
};

DirList::DirList() : native_(std::make_unique<Native>()) {}

DirList::~DirList() { close(); }

// Search handles need FindClose, not CloseHandle. Clearing `listing` makes stat() refuse until the
// next successful open().
void DirList::close() {
  if (native_->h != INVALID_HANDLE_VALUE) FindClose(native_->h);
  native_->h = INVALID_HANDLE_VALUE;
  native_->listing = false;
  native_->pending = false;
}

ListError DirList::open(const std::string& path) {
  close();
  end_error_ = ListError::none;
  std::wstring pattern = wide(path);
  if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  Native& n = *native_;
  // This call also reads the first entry into `data`. The basic level leaves out short 8.3 names,
  // and the large fetch asks for bigger batches per query.
  n.h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &n.data, FindExSearchNameMatch, nullptr,
                         FIND_FIRST_EX_LARGE_FETCH);
  if (n.h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // Here the folder exists but nothing matched. A missing folder is reported as
    // ERROR_PATH_NOT_FOUND and goes through classify.
    if (err != ERROR_FILE_NOT_FOUND) return classify(err);
    n.listing = true;  // an empty folder (no "." on some file systems)
    return ListError::none;
  }
  n.listing = true;
  // Tells next() to use the entry already in `data` before asking for another; otherwise the first
  // one would be lost.
  n.pending = true;
  return ListError::none;
}

// An empty folder has no handle, so it ends at once with end_error_ still none. The returned name
// views the stored string, which the next entry overwrites.
bool DirList::next(std::string_view& name, EntryType& type) {
  Native& f = *native_;
  if (f.h == INVALID_HANDLE_VALUE) return false;
  for (;;) {
    if (!f.pending) {
      if (!FindNextFileW(f.h, &f.data)) {
        const DWORD err = GetLastError();
        // Running out of entries is the normal end; any other code is kept so the caller can tell
        // a partial listing from a full one.
        if (err != ERROR_NO_MORE_FILES) end_error_ = classify(err);
        return false;
      }
    }
    // Cleared before the dot test, so that skipping "." moves on to FindNextFileW instead of
    // looking at the same entry forever.
    f.pending = false;
    const wchar_t* n = f.data.cFileName;
    if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
    f.name = narrow(n);
    // The order of the tests matters: a junction carries both the reparse and the directory
    // attribute, and must come out as a link so that it is not descended into.
    const DWORD attrs = f.data.dwFileAttributes;
    // Symbolic links and directory junctions are reparse points: never followed.
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) f.type = EntryType::link;
    else if (attrs & FILE_ATTRIBUTE_DIRECTORY) f.type = EntryType::dir;
    else if (attrs & FILE_ATTRIBUTE_DEVICE) f.type = EntryType::other;
    else f.type = EntryType::file;
    // The size comes in two 32-bit halves: high 1 and low 0 give 4294967296. Widening before the
    // shift keeps the high half.
    f.size = static_cast<std::int64_t>((static_cast<ULONGLONG>(f.data.nFileSizeHigh) << 32) | f.data.nFileSizeLow);
    f.mtime = unix_seconds(f.data.ftLastWriteTime);
    name = f.name;
    type = f.type;
    return true;
  }
}

// Makes no system call: it returns what next() stored, and only if the name equals the stored one.
// Call it before moving on to another entry.
bool DirList::stat(std::string_view name, EntryType& type, std::int64_t& size, double& mtime) {
  // The listing already carries what is needed for the entry just handed out.
  const Native& f = *native_;
  if (!f.listing || name != f.name) return false;
  type = f.type;
  size = f.size;
  mtime = f.mtime;
  return true;
}

// Asks by path without a listing, yet applies the same type order, size and time conversion as
// next(), so both describe an item alike.
std::optional<EntryInfo> entry_info(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  EntryInfo info;
  const DWORD attrs = data.dwFileAttributes;
  // Reparse points (links, junctions) are never followed, as in a listing.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) info.type = EntryType::link;
  else if (attrs & FILE_ATTRIBUTE_DIRECTORY) info.type = EntryType::dir;
  else if (attrs & FILE_ATTRIBUTE_DEVICE) info.type = EntryType::other;
  else info.type = EntryType::file;
  info.size = static_cast<std::int64_t>((static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  info.mtime = unix_seconds(data.ftLastWriteTime);
  return info;
}

std::optional<std::string> folder_identity(const std::string& path) {
  // Access 0 is enough to read metadata, and sharing everything avoids blocking other programs.
  // Backup semantics is required to open a folder at all. Links are followed, so a junction and
  // its target share one identity.
  HANDLE h = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  // Closed before the result is examined, so both returns below leave no handle open.
  CloseHandle(h);
  if (!ok || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  // Volume serial 10, index high 0 and index low 77 give "10:0:77". The index alone is unique only
  // within its volume.
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":" +
         std::to_string(info.nFileIndexLow);
}

}  // namespace orvid::indexer::native

// Folder listing on Windows. Compiled only on Windows.
#include <windows.h>

#include <memory>

#include "orvid/indexer.h"
#include "orvid/win_text.h"

namespace orvid::indexer::native {

namespace {

using win::wide;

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
  return static_cast<double>(ticks) / 1e7 - 11644473600.0;
}

struct Find {
  HANDLE h = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
};

Find* find_of(void* p) { return static_cast<Find*>(p); }

}  // namespace

DirList::~DirList() { close(); }

void DirList::close() {
  std::unique_ptr<Find> owned(find_of(handle_));
  handle_ = nullptr;
  if (owned && owned->h != INVALID_HANDLE_VALUE) FindClose(owned->h);
  pending_ = false;
}

ListError DirList::open(const std::string& path) {
  close();
  end_error_ = ListError::none;
  std::wstring pattern = wide(path);
  if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  auto f = std::make_unique<Find>();
  f->h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &f->data, FindExSearchNameMatch, nullptr,
                          FIND_FIRST_EX_LARGE_FETCH);
  if (f->h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) {  // an empty folder (no "." on some file systems)
      handle_ = f.release();
      return ListError::none;
    }
    return classify(err);
  }
  handle_ = f.release();
  pending_ = true;
  return ListError::none;
}

bool DirList::next(std::string_view& name, EntryType& type) {
  auto* f = find_of(handle_);
  if (!f || f->h == INVALID_HANDLE_VALUE) return false;
  for (;;) {
    if (!pending_) {
      if (!FindNextFileW(f->h, &f->data)) {
        const DWORD err = GetLastError();
        if (err != ERROR_NO_MORE_FILES) end_error_ = classify(err);
        return false;
      }
    }
    pending_ = false;
    const wchar_t* n = f->data.cFileName;
    if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
    name_ = win::narrow(n);
    const DWORD attrs = f->data.dwFileAttributes;
    // Symbolic links and directory junctions are reparse points: never followed.
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) type_ = EntryType::link;
    else if (attrs & FILE_ATTRIBUTE_DIRECTORY) type_ = EntryType::dir;
    else if (attrs & FILE_ATTRIBUTE_DEVICE) type_ = EntryType::other;
    else type_ = EntryType::file;
    size_ = static_cast<std::int64_t>((static_cast<ULONGLONG>(f->data.nFileSizeHigh) << 32) | f->data.nFileSizeLow);
    mtime_ = unix_seconds(f->data.ftLastWriteTime);
    name = name_;
    type = type_;
    return true;
  }
}

bool DirList::stat(std::string_view name, EntryType& type, std::int64_t& size, double& mtime) {
  // The listing already carries what is needed for the entry just handed out.
  if (!handle_ || name != name_) return false;
  type = type_;
  size = size_;
  mtime = mtime_;
  return true;
}

std::optional<std::string> folder_identity(const std::string& path) {
  HANDLE h = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":" +
         std::to_string(info.nFileIndexLow);
}

}  // namespace orvid::indexer::native

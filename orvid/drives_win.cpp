// File-system calls of drive discovery on Windows. Compiled only on Windows.
#include <windows.h>

#include <algorithm>

#include "orvid/drives.h"
#include "orvid/win_text.h"

namespace orvid::drives::native {

namespace {

using win::wide;

std::wstring as_folder(const std::string& s) {
  std::wstring w = wide(s);
  if (w.empty() || w.back() != L'\\') w += L'\\';
  return w;
}

}  // namespace

Sizes fs_sizes(const std::string& path) {
  ULARGE_INTEGER free_user{}, total{}, free_all{};
  if (!GetDiskFreeSpaceExW(as_folder(path).c_str(), &free_user, &total, &free_all) || total.QuadPart == 0) return {};
  return {static_cast<std::int64_t>(total.QuadPart), static_cast<std::int64_t>(free_user.QuadPart)};
}

bool can_write(const std::string& folder) {
  // Read-only media report it as a volume flag; folder ACLs are not checked
  // here, a refused marker write is retried at the next poll anyway.
  DWORD flags = 0;
  wchar_t root[MAX_PATH] = {};
  if (!GetVolumePathNameW(as_folder(folder).c_str(), root, MAX_PATH)) return false;
  if (!GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return false;
  return (flags & FILE_READ_ONLY_VOLUME) == 0;
}

bool create_new_file(const std::string& path, std::string_view bytes) {
  const std::wstring w = wide(path);
  HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    if (!WriteFile(h, bytes.data() + done, want, &n, nullptr) || n == 0) ok = false;
    done += n;
  }
  if (!CloseHandle(h)) ok = false;
  // Ours by the exclusive create: a half-written one would block every later attempt.
  if (!ok) DeleteFileW(w.c_str());
  return ok;
}

// Windows has drive letters, not a mount table.
std::string mount_table() { return ""; }

}  // namespace orvid::drives::native

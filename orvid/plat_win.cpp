// Windows native calls. Compiled only on Windows.
#include <windows.h>
#include <shellapi.h>

#include <stdexcept>

#include "orvid/plat_native.h"
#include "orvid/win_text.h"

namespace orvid::plat::native {

bool set_hidden_attribute(const std::string& path) {
  return SetFileAttributesW(win::wide(path).c_str(), FILE_ATTRIBUTE_HIDDEN) != 0;
}

void shell_open(const std::string& path) {
  // The shell takes the plain form only, never "\\?\".
  std::wstring w = win::wide_text(path);
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  const auto r = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) throw std::runtime_error("Could not open " + path);
}

std::string executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return win::narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);  // cut short: a longer path
  }
}

std::string host_name() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!GetComputerNameW(buf, &n)) return "localhost";
  return win::narrow(std::wstring_view(buf, n));
}

// Windows keeps both in the environment (USERPROFILE, USERNAME), which the
// callers read first.
std::string user_db_home() { return ""; }
std::string user_db_login() { return ""; }

void set_thread_name(const char* name) {
  // Looked up at run time: the call is newer than the import libraries.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) set_description(GetCurrentThread(), win::wide_text(name).c_str());
}

std::optional<std::string> machine_guid() {
  // The 64-bit view, so a 32-bit build reads the same value.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0, KEY_READ | KEY_WOW64_64KEY,
                    &key) != ERROR_SUCCESS)
    return std::nullopt;
  wchar_t value[128] = {};
  DWORD size = sizeof value - sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS r =
      RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  std::wstring_view text(value, size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return win::narrow(text);
}

void release_free_memory() {}

}  // namespace orvid::plat::native

// Windows native calls. Compiled only on Windows.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <stdexcept>

#include "orvid/plat_native.h"

namespace orvid::plat::native {
namespace {
std::wstring wide(const std::string& s) { return std::filesystem::u8path(s).make_preferred().wstring(); }
}  // namespace

bool set_hidden_attribute(const std::string& path) {
  return SetFileAttributesW(wide(path).c_str(), FILE_ATTRIBUTE_HIDDEN) != 0;
}

void shell_open(const std::string& path) {
  const auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide(path).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) throw std::runtime_error("Could not open " + path);
}

std::string executable_path() {
  wchar_t buf[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  if (n == 0) return "";
  return std::filesystem::path(std::wstring(buf, n)).u8string();
}

std::string host_name() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!GetComputerNameW(buf, &n)) return "localhost";
  return std::filesystem::path(std::wstring(buf, n)).u8string();
}

// Windows keeps both in the environment (USERPROFILE, USERNAME), which the
// callers read first.
std::string user_db_home() { return ""; }
std::string user_db_login() { return ""; }

void set_thread_name(const char* name) {
  const std::string narrow(name);
  const std::wstring wide_name(narrow.begin(), narrow.end());  // thread names are plain ASCII
  SetThreadDescription(GetCurrentThread(), wide_name.c_str());
}

void release_free_memory() {}

}  // namespace orvid::plat::native

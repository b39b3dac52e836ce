/*
 * Answers the native calls on macOS and other POSIX systems from the C library, the user database
 * and the running executable's path. Each function stands alone; lookups that fail give an empty
 * or fallback value instead of throwing.
 */
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "orvid/plat_native.h"
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace orvid::plat::native {

// Only Windows has file attributes and a shell "open" verb; the switch that
// would call these is only set by tests here.
bool set_hidden_attribute(const std::string&) { return false; }

void shell_open(const std::string&) { throw std::runtime_error("The Windows shell is not available here"); }

std::string executable_path() {
  std::error_code ec;
#if defined(__APPLE__)
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  // Nonzero means the path doesn't fit in the buffer; it is then reported as unknown.
  if (_NSGetExecutablePath(buf, &size) != 0) return "";
  auto p = std::filesystem::canonical(buf, ec);
#else
  auto p = std::filesystem::canonical("/proc/self/exe", ec);
#endif
  return ec ? "" : p.string();
}

std::string host_name() {
  // Zero-filled and passed one byte short, so the name stays terminated even if it is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string user_db_home() {
  const passwd* pw = ::getpwuid(::getuid());
  // The entry belongs to the C library and later lookups may overwrite it, so the text is copied
  // into the returned string.
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

std::string user_db_login() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_name ? pw->pw_name : "";
}

void set_thread_name(const char* name) {
#if defined(__APPLE__)
  (void)::pthread_setname_np(std::string(name).substr(0, 63).c_str());
#else
  // Linux allows 15 characters plus the terminator.
  (void)::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::optional<std::string> machine_guid() { return std::nullopt; }

}  // namespace orvid::plat::native

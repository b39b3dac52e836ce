// File-system calls of drive discovery on macOS, Linux and the other POSIX systems.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "orvid/drives.h"

namespace orvid::drives::native {

Sizes fs_sizes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0 || st.f_blocks == 0) return {};
  const auto unit = static_cast<std::int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  return {static_cast<std::int64_t>(st.f_blocks) * unit, static_cast<std::int64_t>(st.f_bavail) * unit};
}

bool can_write(const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; }

bool create_new_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  // The file is ours (exclusive create): a half-written one would block every
  // later attempt, so it goes again.
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace orvid::drives::native

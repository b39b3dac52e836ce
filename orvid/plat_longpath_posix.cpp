// Long paths opened one piece at a time.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "orvid/plat_longpath_posix.h"

namespace orvid::plat::posix {

namespace {
// Every piece handed to one call stays below this.
constexpr std::size_t PIECE = PATH_MAX - 1;
}  // namespace

AtPath::AtPath(const std::string& path) : dir_(AT_FDCWD) {
  std::string_view rest = path;
  while (rest.size() > PIECE) {
    // The longest leading run of whole folder names that fits in one call.
    const auto slash = rest.rfind('/', PIECE);
    if (slash == std::string_view::npos || slash == 0) {
      errno = ENAMETOOLONG;
      ok_ = false;
      break;
    }
    const std::string piece(rest.substr(0, slash));
    const int fd = ::openat(dir_, piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int err = errno;
    if (owned_) ::close(dir_);
    if (fd < 0) {
      errno = err;
      dir_ = AT_FDCWD;
      owned_ = false;
      ok_ = false;
      break;
    }
    dir_ = fd;
    owned_ = true;
    rest.remove_prefix(slash + 1);
  }
  rest_ = ok_ ? std::string(rest) : std::string();
}

AtPath::~AtPath() {
  if (owned_) ::close(dir_);
}

}  // namespace orvid::plat::posix

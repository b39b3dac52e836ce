// Folder listing on macOS, Linux and the other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "orvid/indexer.h"
#include "orvid/plat_longpath_posix.h"

namespace orvid::indexer::native {

namespace {

// ENOTDIR counts as gone because open() asks for a directory: a path that has become a plain file
// is no longer a folder to list.
ListError classify(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return ListError::permission;
    case ENOENT:
    case ENOTDIR:
      return ListError::gone;
    case EIO:
    case ENXIO:
    case ENODEV:
    case ESTALE:
      return ListError::device;
    case ENAMETOOLONG:
    case ELOOP:
      return ListError::too_long;
    default:
      return ListError::other;
  }
}

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::file;
  if (S_ISDIR(mode)) return EntryType::dir;
  if (S_ISLNK(mode)) return EntryType::link;
  return EntryType::other;
}

EntryInfo info_of(const struct stat& st) {
  EntryInfo info;
  info.type = type_of(st.st_mode);
  info.size = static_cast<std::int64_t>(st.st_size);
#ifdef __APPLE__
  info.mtime = static_cast<double>(st.st_mtimespec.tv_sec) + static_cast<double>(st.st_mtimespec.tv_nsec) / 1e9;
#else
  // Whole seconds plus the nanosecond part: 5 s and 250000000 ns become 5.25.
  info.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
#endif
  return info;
}

}  // namespace

struct DirList::Native {
  DIR* dir = nullptr;
  std::string name;  // the entry asked about, as the C string fstatat wants
};

DirList::DirList() : native_(std::make_unique<Native>()) {}

DirList::~DirList() { close(); }

// May be called repeatedly, since the pointer is cleared. closedir also closes the descriptor that
// open() gave to the stream.
void DirList::close() {
  if (native_->dir) ::closedir(native_->dir);
  native_->dir = nullptr;
}

ListError DirList::open(const std::string& path) {
  close();
  end_error_ = ListError::none;
  const plat::posix::AtPath at(path);
  if (!at.ok()) return classify(errno);
  // O_DIRECTORY makes the call fail on anything but a folder, and O_CLOEXEC keeps the descriptor
  // out of programs started later.
  const int fd = ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return classify(errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // Saved first, because close() may overwrite errno before it is classified.
    const int err = errno;
    ::close(fd);
    return classify(err);
  }
  // From here the stream owns the descriptor, so it must not be closed separately.
  native_->dir = d;
  return ListError::none;
}

// False means either the end or a failure; end_error_ tells them apart. The returned name points
// into the stream's own entry, so copy it before the next call or close().
bool DirList::next(std::string_view& name, EntryType& type) {
  if (!native_->dir) return false;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so a
    // stale value would look like an error.
    errno = 0;
    const dirent* e = ::readdir(native_->dir);
    if (!e) {
      if (errno != 0) end_error_ = classify(errno);
      return false;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    name = n;
    switch (e->d_type) {
      case DT_REG: type = EntryType::file; break;
      case DT_DIR: type = EntryType::dir; break;
      case DT_LNK: type = EntryType::link; break;
      // Some file systems do not report a type while listing; stat() can settle it.
      case DT_UNKNOWN: type = EntryType::unknown; break;
      default: type = EntryType::other; break;
    }
    return true;
  }
}

bool DirList::stat(std::string_view name, EntryType& type, std::int64_t& size, double& mtime) {
  if (!native_->dir) return false;
  // The view need not end in a zero byte, which fstatat requires. Reusing the member avoids an
  // allocation for many entries.
  native_->name.assign(name);
  struct stat st {};
  if (::fstatat(::dirfd(native_->dir), native_->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const EntryInfo info = info_of(st);
  type = info.type;
  size = info.size;
  mtime = info.mtime;
  return true;
}

std::optional<EntryInfo> entry_info(const std::string& path) {
  const plat::posix::AtPath at(path);
  if (!at.ok()) return std::nullopt;
  struct stat st {};
  if (::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info_of(st);
}

// Follows links, so a folder and a link to it give the same text: device 5 and inode 42 give
// "5:42".
std::optional<std::string> folder_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace orvid::indexer::native

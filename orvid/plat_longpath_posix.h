#pragma once
// Paths longer than the system's limit (PATH_MAX), for the POSIX backends: a
// card or project folder can hold a tree deeper than any one system call
// takes, and its files must still be read, copied and listed.
#include <string>

namespace orvid::plat::posix {

// A path split for the *at system calls: an open folder and the rest of the
// path below it, short enough for one call. Short paths stay whole, relative
// to the working folder. `ok()` is false (errno set) when a folder on the way
// could not be opened.
class AtPath {
 public:
  explicit AtPath(const std::string& path);
  ~AtPath();
  AtPath(const AtPath&) = delete;
  AtPath& operator=(const AtPath&) = delete;

  bool ok() const { return ok_; }
  int dir() const { return dir_; }
  const char* name() const { return rest_.c_str(); }

 private:
  int dir_;
  bool owned_ = false;
  bool ok_ = true;
  std::string rest_;
};

}  // namespace orvid::plat::posix

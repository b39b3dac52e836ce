// Drive discovery on Linux: the mount table, where desktop Linux shows the
// drives a user plugged in. Compiled only on Linux.
#include <fstream>
#include <sstream>

#include "orvid/drives.h"

namespace orvid::drives::native {

std::string mount_table() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace orvid::drives::native

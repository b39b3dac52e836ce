// Drive discovery on macOS: every volume is mounted under /Volumes, so there
// is no mount table to read. Compiled only on macOS.
#include "orvid/drives.h"

namespace orvid::drives::native {

std::string mount_table() { return ""; }

}  // namespace orvid::drives::native

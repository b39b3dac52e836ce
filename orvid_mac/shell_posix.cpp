// The user's numeric id on macOS and Linux.
#include <unistd.h>

#include <string>

#include "orvid_mac/shell_login.h"

namespace orvid::shell {

std::string user_id() { return std::to_string(::getuid()); }

}  // namespace orvid::shell

#pragma once
// Small path and naming rules shared by the watcher's source files; not for
// other modules.
#include <string>
#include <string_view>

#include "orvid/records.h"

namespace orvid::watcher::detail {

// The path without trailing "/" (a lone "/" becomes "").
std::string without_trailing_slash(std::string_view path);
// The drive-relative form of an absolute slash-form path: the mount point
// (without trailing "/") cut from the front, then any leading "/".
std::string relative(std::string_view path, std::string_view mount_point);
// The mount point without trailing "/", "/" and the drive-relative path.
std::string absolute(const Volume& drive, std::string_view rel);
// The last "/"-separated component (trailing "/" ignored).
std::string last_component(std::string_view path);
// `path` is `folder` or lies below it.
bool at_or_under(std::string_view path, std::string_view folder);
// The drive's label, else its volume name.
std::string label_of(const Volume& drive);

}  // namespace orvid::watcher::detail

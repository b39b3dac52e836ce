// The Linux mount table as text: which file systems are mounted where, and
// which of them are drives a user plugged in. Reading the table is the Linux
// backend's job (drives_linux.cpp); the rules here are plain text work, so
// they are the same everywhere and tested anywhere.
#include <algorithm>
#include <array>
#include <set>
#include <sstream>

#include "orvid/drives.h"

namespace orvid::drives {

namespace {

// The folders desktop Linux mounts removable drives under (udisks: /media/<user>
// or /run/media/<user>; by hand: /mnt).
constexpr std::array<std::string_view, 3> DRIVE_FOLDERS = {"/media/", "/run/media/", "/mnt/"};

// Fields are separated by single spaces; a space, tab, newline or backslash
// inside a field is written as a backslash and three octal digits.
bool octal_escape(std::string_view field, std::size_t i) {
  if (field[i] != '\\' || i + 3 >= field.size()) return false;
  for (std::size_t k = i + 1; k <= i + 3; ++k)
    if (field[k] < '0' || field[k] > '7') return false;
  return true;
}

std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (!octal_escape(field, i)) {
      out += field[i];
      continue;
    }
    out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
    i += 3;
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) out.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// One line: "id parent major:minor root mount-point options [optional...] - type source super-options".
std::optional<MountEntry> parse_line(std::string_view line) {
  const std::vector<std::string_view> f = split_spaces(line);
  const auto dash = std::find(f.begin(), f.end(), "-");
  if (dash == f.end() || dash - f.begin() < 6 || f.end() - dash < 3) return std::nullopt;
  MountEntry e;
  e.device = std::string(f[2]);
  e.root = unescape(f[3]);
  e.mount_point = unescape(f[4]);
  e.fs_type = unescape(*(dash + 1));
  e.source = unescape(*(dash + 2));
  return e;
}

bool in_drive_folder(const std::string& mount_point) {
  return std::any_of(DRIVE_FOLDERS.begin(), DRIVE_FOLDERS.end(), [&](std::string_view folder) {
    return mount_point.size() > folder.size() && mount_point.starts_with(folder);
  });
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (auto e = parse_line(text.substr(start, end - start))) out.push_back(std::move(*e));
    start = end + 1;
  }
  return out;
}

std::vector<MountEntry> plugged_drives(const std::vector<MountEntry>& table) {
  std::vector<MountEntry> out;
  std::set<std::string> devices;
  for (const MountEntry& e : table) {
    // Only file systems on a block device: this leaves out tmpfs, proc,
    // overlays, network shares and every other pseudo file system.
    if (!e.source.starts_with("/dev/") || !in_drive_folder(e.mount_point)) continue;
    // A bind mount shows a folder of a file system mounted elsewhere, and a
    // device mounted twice is one drive: each device counts once, whole.
    if (e.root != "/" || !devices.insert(e.device).second) continue;
    out.push_back(e);
  }
  return out;
}

bool is_loop_device(const MountEntry& e) { return e.source.starts_with("/dev/loop"); }

}  // namespace orvid::drives

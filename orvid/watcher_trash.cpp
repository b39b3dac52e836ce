// Where deleted items lie: the Trash folders of a drive and the Windows
// Recycle Bin's "$I" records. Plain file reading, the same on every system.
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "orvid/config.h"
#include "orvid/plat.h"
#include "orvid/watcher.h"
#include "orvid/watcher_impl.h"

namespace orvid::watcher {

namespace fs = std::filesystem;

// Matched as plain, case-sensitive substrings of a "/"-separated path. The slashes on both sides
// keep a name that merely contains a marker's text from matching; "/.Trash-" is left open so that
// any suffix fits, as in "/.Trash-1000/files".
const std::vector<std::string> TRASH_MARKERS = {"/.Trashes/", "/$RECYCLE.BIN/", "/.Trash/", "/.Trash-",
                                                "/.local/share/Trash/"};

bool in_trash(std::string_view path) {
  std::string p(path);
  for (auto& c : p)
    if (c == '\\') c = '/';
  // Closing the path with "/" lets a trash folder itself match, not only what lies in it:
  // "/a/.Trash" becomes "/a/.Trash/".
  if (p.empty() || p.back() != '/') p += '/';
  for (const auto& m : TRASH_MARKERS)
    if (p.find(m) != std::string::npos) return true;
  return false;
}

namespace {

// The sub-folders of `folder` (links not followed); nothing when it can't be listed.
void add_subfolders(const fs::path& folder, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A failed step sets `ec` and ends the loop; the folders found up to then stay in `out`.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) out.push_back(plat::norm(plat::path_text(it->path())));
  }
}

// The status is that of the link itself, so a link whose target is gone still counts as existing.
// An entry that can't be examined counts as absent.
bool exists_or_dangling(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Little-endian unsigned number of `n` bytes at `at`.
std::uint64_t le(const std::string& b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  // Going through unsigned char stops bytes from 0x80 up being sign-extended over the higher ones.
  // Bytes 34 12 give 0x1234. The caller must have checked that `at + n` lies within `b`; `n` may
  // be at most 8.
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// Appends one code point as one to four bytes, for example U+20AC as E2 82 AC. Nothing is
// validated here, so surrogates have to be replaced before the call.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16LE bytes to UTF-8; unpaired surrogates and a dangling odd byte
// become U+FFFD.
std::string utf16le_to_utf8(const std::string& b) {
  constexpr std::uint32_t REPLACEMENT = 0xFFFD;
  std::string out;
  const std::size_t units = b.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const auto u = static_cast<std::uint32_t>(le(b, 2 * i, 2));
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const auto low = static_cast<std::uint32_t>(le(b, 2 * i + 2, 2));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra `++i` then steps
        // over the low half.
        put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // Only the lone surrogate is replaced; the unit after it is decoded on its own in the next
    // round.
    put_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? REPLACEMENT : u);
  }
  if (b.size() % 2) put_utf8(out, REPLACEMENT);
  return out;
}

}  // namespace

// For the drive's two trash locations the sub-folders are returned, not the location itself, while
// the home folder's ".Trash" is added directly, last and whatever the mount. The searches below go
// through the folders in this order.
std::vector<std::string> trash_dirs(const std::optional<std::string>& mount) {
  const std::string m = detail::without_trailing_slash(plat::norm(mount.value_or("")));
  std::vector<std::string> out;
  add_subfolders(plat::fs_path(m + "/.Trashes"), out);
  add_subfolders(plat::fs_path(m + "/$RECYCLE.BIN"), out);
  std::error_code ec;
  const fs::path own = plat::fs_path(config::home_dir()) / ".Trash";
  if (fs::is_directory(own, ec)) out.push_back(plat::norm(plat::path_text(own)));
  return out;
}

std::optional<std::string> find_in_trash(const std::optional<std::string>& mount, const std::string& name) {
  if (plat::IS_WIN()) return _find_in_recycle_bin(mount, name);
  std::string stem = name, ext;
  // A leading dot starts no extension, so ".profile" stays whole as the stem.
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // A trashed item may have been renamed with a space and more text before its extension: for
  // "report.pdf", "report 10.22.31.pdf" matches. The exact name is tried first in each folder.
  const std::string clash = stem + " ";
  for (const auto& dir : trash_dirs(mount)) {
    if (exists_or_dangling(plat::fs_path(dir) / plat::fs_path(name))) return dir + "/" + name;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string entry = plat::path_text(it->path().filename());
      if (entry.size() >= clash.size() + ext.size() && entry.starts_with(clash) && entry.ends_with(ext))
        return dir + "/" + entry;
    }
  }
  return std::nullopt;
}

std::optional<std::string> recycle_original(const std::string& ipath) {
  std::ifstream in(plat::fs_path(ipath), std::ios::binary);
  if (!in) return std::nullopt;
  std::string b(4096, '\0');
  in.read(b.data(), static_cast<std::streamsize>(b.size()));
  // A file shorter than the buffer sets eof and fail but not bad, so it is accepted and cut to the
  // count really read.
  if (in.bad()) return std::nullopt;
  b.resize(static_cast<std::size_t>(in.gcount()));
  if (b.size() < 8) return std::nullopt;
  std::string raw;
  switch (le(b, 0, 8)) {
    case 1: {
      // Some records are one byte short (543 bytes): their size field lost a
      // byte, and the path starts one byte early.
      const std::size_t at = b.size() == 543 ? 23 : 24;
      if (b.size() <= at) return std::nullopt;
      // The path field is 520 bytes, or 260 UTF-16 units; `substr` takes less when the record ends
      // sooner.
      raw = b.substr(at, 520);
      break;
    }
    case 2: {
      if (b.size() < 28) return std::nullopt;
      const std::uint64_t units = le(b, 24, 4);
      // The count at byte 24 is in UTF-16 units, hence the doubling: 20 units are 40 bytes from
      // byte 28. It comes from the file, so it is capped at the bytes read.
      raw = b.substr(28, static_cast<std::size_t>(std::min<std::uint64_t>(units * 2, b.size() - 28)));
      break;
    }
    default:
      return std::nullopt;
  }
  std::string path = utf16le_to_utf8(raw);
  // The terminator and any padding after it are not part of the path.
  if (auto nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
  // A record that names nothing can't be matched to anything.
  if (path.empty()) return std::nullopt;
  return path;
}

// Several deleted items can share a name, so every readable record is compared and the one written
// last wins; on equal times the first found stays.
std::optional<std::string> _find_in_recycle_bin(const std::optional<std::string>& mount, const std::string& name) {
  std::optional<std::string> best;
  fs::file_time_type best_time{};
  for (const auto& dir : trash_dirs(mount)) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string entry = plat::path_text(it->path().filename());
      if (!entry.starts_with("$I")) continue;
      const auto original = recycle_original(plat::path_text(it->path()));
      if (!original) continue;
      std::string slashed = *original;
      for (auto& c : slashed)
        if (c == '\\') c = '/';
      if (plat::base_name(slashed) != name) continue;
      std::error_code tec;
      const auto when = fs::last_write_time(it->path(), tec);
      if (tec) continue;
      if (!best || when > best_time) {
        // A record and its content differ only in the second character: "$IABC123.txt" describes
        // "$RABC123.txt".
        best = dir + "/$R" + entry.substr(2);
        best_time = when;
      }
    }
  }
  return best;
}

}  // namespace orvid::watcher

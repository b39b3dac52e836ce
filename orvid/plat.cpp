/*
 * Gives the program one path form, UTF-8 with forward slashes, and one set of desktop actions for
 * macOS, Windows and other systems. The system is a run-time switch that starts at the built one,
 * so branches on IS_MAC and IS_WIN follow a ScopedOs override while the preprocessor branches do
 * not. real() and join() bring their input to the common form through norm(); within(),
 * base_name() and parent_of() look only for forward slashes and expect it already. Backslashes
 * return only when a path is handed to a Windows tool.
 */
#include "orvid/plat.h"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <stdexcept>

#include "orvid/plat_native.h"
#include "orvid/proc.h"

namespace orvid::plat {
namespace fs = std::filesystem;

namespace {
// The only mutable switch: set by tests through ScopedOs.
std::atomic<Os>& os_switch() {
  // Atomic because any thread may ask for the system while an override is being set or undone.
  static std::atomic<Os> os{build_os()};
  return os;
}
}  // namespace

Os build_os() {
#if defined(__APPLE__)
  return Os::mac;
#elif defined(_WIN32)
  return Os::windows;
#else
  return Os::other;
#endif
}

void name_this_thread(const std::string& name) { native::set_thread_name(name.c_str()); }

void release_free_memory() { native::release_free_memory(); }

Os current_os() { return os_switch().load(); }
bool IS_MAC() { return current_os() == Os::mac; }
bool IS_WIN() { return current_os() == Os::windows; }

// The exchange returns the value it replaces, so nested overrides unwind correctly when destroyed
// in reverse order. The override affects the whole process, not just this thread.
ScopedOs::ScopedOs(Os os) : previous_(os_switch().exchange(os)) {}
ScopedOs::~ScopedOs() { os_switch().store(previous_); }

// Changes nothing off Windows, where a backslash is a legal character in a file name. On Windows
// d:\clips\a.mov becomes D:/clips/a.mov, so one file does not appear under two drive spellings.
std::string norm(std::string_view path) {
  std::string p(path);
  if (!IS_WIN()) return p;
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.size() >= 2 && p[1] == ':') {
    // A bare "d:" means the current folder on that drive, so it is turned into the root, "D:/".
    if (p.size() == 2) p += '/';
    p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
  }
  return p;
}

std::optional<std::string> norm_opt(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  return norm(*path);
}

fs::path fs_path(std::string_view path) {
  // char8_t text is read as UTF-8 on every system.
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(path.data()), path.size()));
}

std::string path_text(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The path need not exist. The error_code forms report failures without throwing, and each step
// has a fallback: the path as given, then a purely textual clean-up that resolves no links.
std::string real(std::string_view path) {
  std::error_code ec;
  fs::path p = fs::absolute(fs_path(path), ec);
  if (ec) p = fs_path(path);
  // weakly_canonical resolves the part that exists and normalises the rest.
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) resolved = p.lexically_normal();
  // A trailing separator left by lexical normalisation is not part of the path.
  return strip_trailing_slashes(norm(path_text(resolved)));
}

std::string strip_trailing_slashes(std::string path) {
  // Roots keep their slash: "/" and "D:/" stay whole, while "/a//" becomes "/a".
  auto is_root = [&] { return path == "/" || (path.size() == 3 && path[1] == ':' && path[2] == '/'); };
  while (!path.empty() && path.back() == '/' && !is_root()) path.pop_back();
  return path;
}

// A folder counts as within itself. The comparison is by exact characters, so case matters.
bool within(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  if (path.size() == folder.size()) return true;
  // The match must end at a separator: "/a/bc" is not within "/a/b", because "c" follows the
  // prefix. A folder such as "/" already ends in one. The index is valid because path is longer
  // here.
  return (!folder.empty() && folder.back() == '/') || path[folder.size()] == '/';
}

// Slashes at the joints are trimmed and inner ones kept: "/a/" with "/b/", "" and "c/d" gives
// "/a/b/c/d". A base of "/" is emptied first, so "x" gives "/x" and not "//x".
std::string join(std::string_view base, std::initializer_list<std::string_view> parts) {
  std::string out = norm(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  for (std::string_view part : parts) {
    std::string p = norm(part);
    size_t b = p.find_first_not_of('/');
    // An empty part, or one made only of slashes, adds nothing.
    if (b == std::string::npos) continue;
    size_t e = p.find_last_not_of('/');
    out += '/';
    out.append(p, b, e - b + 1);
  }
  return out.empty() ? "/" : out;
}

namespace {
// Windows tools want backslashes.
std::string native_form(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// Turns the process module's exception into a plain runtime_error, so callers need not know that
// type.
void start_tool(const std::vector<std::string>& argv) {
  try {
    proc::spawn(argv);
  } catch (const proc::NotStarted& e) {
    throw std::runtime_error(e.what());
  }
}
}  // namespace

void reveal(const std::string& path) {
  if (IS_MAC()) {
    start_tool({"open", "-R", path});
  } else if (IS_WIN()) {
    start_tool({"explorer", "/select,", native_form(path)});
  } else {
    // xdg-open cannot select an item, so the folder around it is opened. For "/x" the parent is
    // empty and the path itself is used.
    const std::string folder = parent_of(path);
    start_tool({"xdg-open", folder.empty() ? path : folder});
  }
}

void open_folder(const std::string& folder) {
  if (IS_MAC()) {
    start_tool({"open", folder});
  } else if (IS_WIN()) {
    native::shell_open(native_form(folder));
  } else {
    start_tool({"xdg-open", folder});
  }
}

void open_url(const std::string& url) {
  if (IS_MAC()) {
    start_tool({"open", url});
  } else if (IS_WIN()) {
    native::shell_open(url);
  } else {
    start_tool({"xdg-open", url});
  }
}

void hide_file(const std::string& path) {
  try {
    if (IS_MAC()) {
      proc::run({"chflags", "hidden", path}, std::chrono::seconds(5));
    } else if (IS_WIN()) {
      native::set_hidden_attribute(path);
    }
  } catch (...) {
    // Hiding is a courtesy; a failure changes nothing that matters.
  }
}

std::string computer_word() {
  switch (current_os()) {
    case Os::mac:
      return "Mac";
    case Os::windows:
      return "PC";
    default:
      return "computer";
  }
}

std::string resource_dir() {
#ifdef ORVID_SOURCE_DIR
  return resource_dir_for(native::executable_path(), ORVID_SOURCE_DIR);
#else
  return resource_dir_for(native::executable_path(), "");
#endif
}

// The source folder is used only when no packaged resources lie beside the executable. Last come
// the executable's own folder and, with no executable path, ".".
std::string resource_dir_for(const std::string& exe, const std::string& source_dir) {
  // A packaged application keeps "orvid/" next to its executable; a build
  // run from the source tree uses the source folder.
  if (!exe.empty()) {
    const fs::path dir = fs_path(exe).parent_path();
    std::error_code ec;
    // With ec, a folder that cannot be examined counts as absent instead of throwing.
    if (fs::is_directory(dir / "orvid" / "ui", ec)) return norm(path_text(dir));
  }
  if (!source_dir.empty()) return norm(source_dir);
  return exe.empty() ? "." : norm(path_text(fs_path(exe).parent_path()));
}

// Without a slash the whole text is the name; a trailing slash gives an empty one, so strip it
// first.
std::string base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "/a/b" gives "/a", but both "/a" and a bare "a" give "", so callers must handle an empty result.
std::string parent_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

}  // namespace orvid::plat

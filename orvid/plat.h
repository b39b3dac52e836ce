#pragma once
// What differs between macOS, Windows and the rest: the operating-system
// switch, the slash form of paths, and the few desktop actions the panel needs.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace orvid::plat {

enum class Os { mac, windows, other };

// The system this build runs on.
Os build_os();

// The system whose rules drive behaviour (wording, path forms, which tools
// run). It is the build's system unless a test overrides it.
Os current_os();
bool IS_MAC();
bool IS_WIN();

// Test-only: makes the agent behave as on `os` while it lives.
class ScopedOs {
 public:
  explicit ScopedOs(Os os);
  ~ScopedOs();
  ScopedOs(const ScopedOs&) = delete;
  ScopedOs& operator=(const ScopedOs&) = delete;

 private:
  Os previous_;
};

// The path in slash form ("E:\\x" -> "E:/x" on Windows; unchanged elsewhere).
std::string norm(std::string_view path);
// norm for a path that may be absent: null stays null.
std::optional<std::string> norm_opt(const std::optional<std::string>& path);

// A path held as UTF-8 text (as every path in the agent is) in the form
// std::filesystem takes, and back. On Windows the library would read narrow
// text in the ANSI code page and lose every other name.
std::filesystem::path fs_path(std::string_view path);
std::string path_text(const std::filesystem::path& p);

// Absolute, links, "." and ".." resolved, then slash form. A path that does
// not exist still resolves as far as it can.
std::string real(std::string_view path);

// The path without trailing "/"; a root ("/", "C:/") stays as it is.
std::string strip_trailing_slashes(std::string path);
// True when `path` is `folder` or lies below it ("/Volumes/AB" is not below
// "/Volumes/A"; every absolute path is below "/"). Both in slash form.
bool within(std::string_view path, std::string_view folder);

// Joins parts to base with single "/" between them; empty parts are skipped.
std::string join(std::string_view base, std::initializer_list<std::string_view> parts);
inline std::string join(std::string_view base, std::string_view part) { return join(base, {part}); }

// Shows the path selected in the file manager; returns at once. Throws
// std::runtime_error when the tool can't be started.
void reveal(const std::string& path);
// Opens the folder in the file manager; returns at once. Throws like reveal.
void open_folder(const std::string& folder);
// Opens the web address in the system's browser; returns at once. Throws like reveal.
void open_url(const std::string& url);
// Sets the file's hidden flag; never fails.
void hide_file(const std::string& path);

// Names the calling thread as debuggers and process tools show it.
void name_this_thread(const std::string& name);

// Hands memory the process has freed back to the system, where the allocator
// keeps it otherwise (glibc); nothing elsewhere.
void release_free_memory();

// "Mac", "PC" or "computer".
std::string computer_word();

// The folder holding the files shipped with the application: it contains the
// package folder "orvid" (service.txt, ui/).
std::string resource_dir();
// The same rule for a given executable and source folder ("" when unknown):
// the executable's folder when it holds "orvid/ui", else the source folder,
// else the executable's folder.
std::string resource_dir_for(const std::string& exe, const std::string& source_dir);

// The last path component ("a/b.jpg" -> "b.jpg"); the text itself when it has no "/".
std::string base_name(std::string_view path);
// Everything before the last "/" ("" when there is none).
std::string parent_of(std::string_view path);

}  // namespace orvid::plat

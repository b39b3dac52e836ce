// The panel's own files: the page with versioned script addresses, the files
// under "/ui/", the Windows wording and the Full Disk Access path.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "orvid/config.h"
#include "orvid/plat.h"
#include "orvid/plat_native.h"
#include "orvid/server_parts.h"

namespace orvid::server {

namespace fs = std::filesystem;

// Builds the replies that carry the control panel's page and its asset files. page() reads
// index.html, stamps the script addresses and rewords the text; ui_file() checks the requested
// name, resolves links, then picks content type, wording and cache rule. Wording goes through
// localize(), which on Windows applies this table row by row, so a longer phrase must stand before
// the words it contains. Files are read from disk on each call. Separately, allow_path() works out
// the path to show for Full Disk Access from the running program and the environment.
const std::vector<std::pair<std::string, std::string>> WIN_WORDS = {
    {"Show in Finder", "Show in File Explorer"},
    {"in Finder", "in File Explorer"},
    {"a Finder", "a File Explorer"},
    {"Finder", "File Explorer"},
    {"this Mac", "this PC"},
    {"This Mac", "This PC"},
    {"another Mac", "another computer"},
    {"Another Mac", "Another computer"},
    {"other Macs", "other computers"},
    {"every Mac", "every computer"},
    {"each studio Mac", "each studio computer"},
    {"macOS", "Windows"},
    {"the Trash", "the Recycle Bin"},
    {"The Trash", "The Recycle Bin"},
    {"Trash emptied", "Recycle Bin emptied"},
};

namespace {

// Letters and digits count in ASCII alone, so a byte of a UTF-8 sequence, such as a curly
// apostrophe after "Finder", ends a word. The unsigned cast matters: std::isalnum is undefined for
// negative values.
bool word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x80 && std::isalnum(u)) || c == '_';
}

// Replaces every whole-word occurrence of `from`.
std::string replace_words(const std::string& text, const std::string& from, const std::string& to) {
  // `from` must not be empty, because front() and back() are called on it below.
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    // Skip hits glued to a word on either side.
    while (hit != std::string::npos) {
      // A side passes at the edge of the text, or when the two characters that meet there are not
      // both word characters: "PathFinder" fails on the left for "Finder", while "(Finder)" passes
      // on both sides.
      const bool left = hit == 0 || !word_char(text[hit - 1]) || !word_char(from.front());
      const size_t end = hit + from.size();
      const bool right = end == text.size() || !word_char(text[end]) || !word_char(from.back());
      if (left && right) break;
      // pos stays where it was, so the skipped text is still copied by the next append.
      hit = text.find(from, hit + 1);
    }
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    // The search resumes after the replaced phrase in the source text, so a replacement is not
    // searched again within this pass.
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Binary mode keeps the bytes as they are on disk; text mode on Windows would change line ends and
// damage images.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + plat::path_text(path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ends_with(const std::string& s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap round for a name shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string content_type(const std::string& name) {
  static const std::vector<std::pair<std::string_view, std::string_view>> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".webp", "image/webp"},
      {".ico", "image/x-icon"},              {".woff2", "font/woff2"},
      {".woff", "font/woff"},                {".ttf", "font/ttf"},
      {".otf", "font/otf"},                  {".txt", "text/plain; charset=utf-8"},
  };
  // Matching is done on a lower-case copy, so "LOGO.PNG" gets image/png. Row order doesn't matter:
  // "a.json" does not end in ".js".
  std::string low = name;
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [ext, type] : types) {
    if (ends_with(low, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

// A name may not climb out of the folder: no "..", no absolute or drive
// paths, no backslashes (which Windows would take as separators).
bool safe_name(const std::string& name) {
  // A colon rules out drive letters such as "C:", and a zero byte is refused because system calls
  // would end the name there.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find(':') != std::string::npos || name.find('\0') != std::string::npos) {
    return false;
  }
  std::stringstream parts(name);
  std::string part;
  while (std::getline(parts, part, '/')) {
    // Whole segments are compared, so "a/../b" is refused but "a..b.js" passes.
    if (part == ".." || part == ".") return false;
  }
  return true;
}

}  // namespace

// Each row works on the result of the rows before it. No replacement contains a phrase from the
// left column, so reworded text isn't changed again.
std::string localize(std::string_view text) {
  std::string out(text);
  if (!plat::IS_WIN()) return out;
  for (const auto& [from, to] : WIN_WORDS) out = replace_words(out, from, to);
  return out;
}

std::string allow_path_for(const std::string& exe, const std::string& launcher_env, const std::string& home) {
  const std::string marker = "/Contents/MacOS/";
  // Inside an app bundle the answer is the bundle itself: "/Applications/X.app/Contents/MacOS/x"
  // gives "/Applications/X.app". The first marker counts, so a nested bundle yields the outermost
  // one.
  if (const size_t at = exe.find(marker); at != std::string::npos) return exe.substr(0, at);
  // The variable's value is not used as a path; being non-empty is enough to look for the app in
  // the home folder.
  if (!launcher_env.empty()) {
    const std::string launcher = plat::join(home, {"Applications", "Fenlark.app"});
    std::error_code ec;
    // With an error code, is_directory answers false instead of throwing, and the program's own
    // path is returned.
    if (fs::is_directory(plat::fs_path(launcher), ec)) return launcher;
  }
  return exe;
}

std::string allow_path() {
  const char* launcher = std::getenv("ORVID_LAUNCHER");
  const char* home = std::getenv(plat::IS_WIN() ? "USERPROFILE" : "HOME");
  return allow_path_for(plat::native::executable_path(), launcher ? launcher : "", home ? home : "");
}

std::string UI_DIR() { return plat::join(plat::resource_dir(), {"orvid", "ui"}); }

// Whole seconds since 1970, rounded down. Throws when the file is missing, so page() needs both
// scripts to exist.
long long mtime_seconds(const std::string& path) {
  const auto t = fs::last_write_time(plat::fs_path(path));
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
}

Reply page(const std::string& ui_dir) {
  std::string html = read_text(plat::fs_path(ui_dir) / "index.html");
  // The newer of the two scripts stamps both addresses, so a change to either one changes both.
  const long long newest = std::max(mtime_seconds(plat::join(ui_dir, "app.js")),
                                    mtime_seconds(plat::join(ui_dir, "qr.js")));
  const std::string stamp = std::string(config::APP_VERSION) + "-" + std::to_string(newest);
  // Only the two script addresses change, so a web view holding older copies
  // fetches the new ones.
  static const std::regex script(R"re((\ssrc\s*=\s*)(["'])(/ui/(?:app|qr)\.js)\2)re");
  // The closing quote must match the opening one and follow ".js" directly, so an address that
  // already has a query is left alone. With version 1.4 and time 1700000000, src="/ui/app.js"
  // becomes src="/ui/app.js?v=1.4-1700000000".
  html = std::regex_replace(html, script, "$1$2$3?v=" + stamp + "$2");
  Reply r;
  r.body = localize(html);
  r.content_type = "text/html; charset=utf-8";
  // The page must not be stored, or an old copy would go on naming old script addresses.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Reply ui_file(const std::string& ui_dir, const std::string& name) {
  // The name is checked before any path is built from it. Every refusal here is the same 404, so
  // the answer doesn't tell why.
  if (!safe_name(name)) throw Refusal(NOT_FOUND, 404);
  const fs::path path = plat::fs_path(ui_dir) / plat::fs_path(name);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw Refusal(NOT_FOUND, 404);
  // A link inside the folder must not lead out of it either.
  const fs::path base = fs::canonical(plat::fs_path(ui_dir), ec);
  // canonical() follows links, so the comparison below is between real locations, not the names
  // asked for.
  const fs::path target = fs::canonical(path, ec);
  if (ec) throw Refusal(NOT_FOUND, 404);
  const auto rel = target.lexically_relative(base);
  // For base /r/ui, a target /r/ui/img/a.png gives "img/a.png", while /r/other/a.png gives
  // "../other/a.png" and is refused. An empty result means no relative path exists, as between two
  // Windows drives.
  if (rel.empty() || *rel.begin() == "..") throw Refusal(NOT_FOUND, 404);

  const bool code = ends_with(name, ".js") || ends_with(name, ".css") || ends_with(name, ".html");
  Reply r;
  r.content_type = content_type(name);
  std::string body = read_text(path);
  // Only scripts and pages directly in the folder are reworded; those in subfolders go out
  // unchanged.
  if (plat::IS_WIN() && (ends_with(name, ".js") || ends_with(name, ".html")) &&
      name.find('/') == std::string::npos) {
    body = localize(body);
  }
  r.body = std::move(body);
  // "no-cache" lets a browser keep code but makes it ask again before use; other files may be
  // reused for a day (86400 seconds).
  r.headers.emplace_back("Cache-Control", code ? "no-cache" : "public, max-age=86400");
  return r;
}

}  // namespace orvid::server

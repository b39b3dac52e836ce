/*
 * Registers the running program to start at login, through a launchd property list on macOS and
 * desktop entries on Linux. Both paths read the arguments already on disk, compare them with the
 * wanted ones in item_state and write the file when they differ. Readers and writers therefore
 * form pairs: plist_arguments has to give back what login_plist was given, and entry_arguments
 * what desktop_entry was given, or the file would be rewritten on each run. Nothing is remembered
 * between calls; the files are the record.
 */
#include "orvid_mac/shell_login.h"

#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "orvid/drives.h"
#include "orvid/plat.h"
#include "orvid/plat_clock.h"
#include "orvid/plat_native.h"
#include "orvid/proc.h"

namespace orvid::shell {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view BUNDLE_SPLIT = "/Contents/MacOS/";
// launchd needs a moment to let go of a job it has just booted out.
constexpr std::chrono::milliseconds BOOTOUT_SETTLE{1500};
constexpr std::chrono::seconds LAUNCHCTL_LIMIT{20};

// Writes the file whole under a temporary name, then moves it into place.
void write_whole(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing before the check makes a failed write, such as on a full disk, show in the stream
    // state, so a cut-off temporary file is not moved over the existing one.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  // The stream was closed at the end of the block above, and the temporary file lies in the
  // target's own folder, so the rename stays on one file system and swaps the file in one step.
  fs::rename(tmp, path);
}

// An empty file gives an empty string; nullopt means that the file could not be opened.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `older` must not be empty. The callers use it in state ItemState::other, which item_state
// returns just for a list with at least one argument.
std::string retired_line(const std::vector<std::string>& older) {
  return "retired the older Plenvik (" + older.front() + ")";
}

// A plist dict is a flat run of key and value elements, so the value has to be appended right
// after this call.
void add_key(pugi::xml_node dict, const char* key) { dict.append_child("key").text().set(key); }

void add_string(pugi::xml_node dict, const char* key, const std::string& value) {
  add_key(dict, key);
  dict.append_child("string").text().set(value.c_str());
}

}  // namespace

std::optional<std::string> bundle_path_for(const std::string& exe) {
  const size_t at = exe.find(BUNDLE_SPLIT);
  if (at == std::string::npos) return std::nullopt;
  // A path such as "/A.app/Contents/MacOS/B.app/Contents/MacOS/b" is refused, because it does not
  // name one clear bundle.
  if (exe.find(BUNDLE_SPLIT, at + 1) != std::string::npos) return std::nullopt;
  std::string bundle = exe.substr(0, at);
  // The length test comes first because size() - 4 would wrap around for a shorter string.
  if (bundle.size() < 4 || bundle.compare(bundle.size() - 4, 4, ".app") != 0) return std::nullopt;
  return bundle;
}

std::optional<std::string> bundle_path() { return bundle_path_for(plat::native::executable_path()); }

ItemState item_state(const std::optional<std::vector<std::string>>& existing,
                     const std::vector<std::string>& wanted) {
  if (!existing || existing->empty()) return ItemState::missing;
  // Count and order matter: {exe} against {exe, BACKGROUND_ARG} is `other`, even though the
  // program is the same.
  return *existing == wanted ? ItemState::current : ItemState::other;
}

// --------------------------------------------------------------- macOS

std::string login_item_path(const std::string& home) {
  return plat::join(home, {"Library", "LaunchAgents", std::string(LABEL) + ".plist"});
}

std::string login_plist(const std::vector<std::string>& args, const std::string& stderr_path) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  doc.append_child(pugi::node_doctype)
      .set_value("plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"");
  auto plist = doc.append_child("plist");
  plist.append_attribute("version") = "1.0";
  auto dict = plist.append_child("dict");
  add_string(dict, "Label", LABEL);
  add_key(dict, "ProgramArguments");
  auto array = dict.append_child("array");
  // Arguments go in raw; pugixml escapes characters such as & and < when it saves.
  for (const auto& a : args) array.append_child("string").text().set(a.c_str());
  add_key(dict, "RunAtLoad");
  dict.append_child("true");
  // launchd starts the program again only after an unsuccessful exit.
  add_key(dict, "KeepAlive");
  auto keep = dict.append_child("dict");
  add_key(keep, "SuccessfulExit");
  keep.append_child("false");
  // Aqua is the graphical login session, so launchd does not load the job for other kinds of
  // session.
  add_string(dict, "LimitLoadToSessionType", "Aqua");
  add_string(dict, "ProcessType", "Interactive");
  add_string(dict, "StandardErrorPath", stderr_path);
  std::ostringstream out;
  doc.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

std::optional<std::vector<std::string>> plist_arguments(const std::string& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  try {
    // A parse error ends in the catch below as nullopt. item_state then reports `missing`, so a
    // damaged file is overwritten without the bootout step.
    const json plist = drives::parse_plist(*text);
    if (!plist.is_object() || !plist.contains("ProgramArguments")) return std::nullopt;
    std::vector<std::string> args;
    for (const auto& a : plist["ProgramArguments"]) {
      if (!a.is_string()) return std::nullopt;
      args.push_back(a.get<std::string>());
    }
    return args;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ensure_login_item(const LoginContext& ctx) {
  if (!bundle_path_for(ctx.exe)) return;
  const std::vector<std::string> wanted{ctx.exe, BACKGROUND_ARG};
  const std::string path = login_item_path(ctx.home);
  const auto existing = plist_arguments(path);
  const ItemState state = item_state(existing, wanted);
  if (state == ItemState::current) return;
  if (state == ItemState::other) {
    try {
      // The old job has to leave launchd under this label before its file is replaced. The result
      // of the run is not looked at, and a launchctl that could not be started is logged without
      // stopping the replacement.
      proc::run({"launchctl", "bootout", "gui/" + ctx.uid + "/" + LABEL}, LAUNCHCTL_LIMIT);
    } catch (const proc::NotStarted& e) {
      ctx.log->write(std::string("launchctl: ") + e.what());
    }
    ctx.clock->wait(BOOTOUT_SETTLE);
    ctx.log->write(retired_line(*existing));
  }
  // Takes effect at the next login; nothing is loaded now.
  write_whole(path, login_plist(wanted, plat::join(ctx.data_dir, "stderr.log")));
  ctx.log->write("login item written");
}

// --------------------------------------------------------------- Linux

namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view EXEC_RESERVED = " \t\n\"'\\><~|&;$*?#()`";
// Characters escaped with a backslash inside quotes.
constexpr std::string_view EXEC_QUOTED_ESCAPES = "\"`$\\";

// An empty argument is quoted too, since it would otherwise vanish from the line. A percent sign
// is doubled with or without quotes: 50% becomes 50%%.
std::string quote_arg(const std::string& arg) {
  std::string out;
  const bool quote = arg.empty() || arg.find_first_of(EXEC_RESERVED) != std::string::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (quote && EXEC_QUOTED_ESCAPES.find(c) != std::string_view::npos) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

// Desktop-entry string escapes: backslash, and the control characters.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_value(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    // An unknown escape gives the character itself, which also turns a doubled backslash into one.
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
  }
  return out;
}

}  // namespace

std::string exec_value(const std::vector<std::string>& args) {
  std::string line;
  // Two layers of escaping apply, argument quoting first and string escaping second. The argument
  // a\b becomes "a\\b" after quote_arg and "a\\\\b" after escape_value; parse_exec undoes them in
  // the opposite order.
  for (const auto& a : args) line += (line.empty() ? "" : " ") + quote_arg(a);
  return escape_value(line);
}

std::vector<std::string> parse_exec(std::string_view value) {
  const std::string line = unescape_value(value);
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
    } else if (c == '"') {
      quoted = !quoted;
      // Marks an argument as begun even when nothing stands between the quotes, so "" yields an
      // empty argument instead of being skipped.
      in_arg = true;
    } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
      cur += '%';
      ++i;
      in_arg = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      // Without in_arg, a run of several blanks would add empty arguments.
      if (in_arg) args.push_back(cur);
      cur.clear();
      in_arg = false;
    } else {
      cur += c;
      in_arg = true;
    }
  }
  if (in_arg) args.push_back(cur);
  return args;
}

std::string desktop_entry(std::string_view tmpl, const std::vector<std::string>& args, const std::string& icon) {
  const std::string exec = "Exec=" + exec_value(args), icon_line = "Icon=" + escape_value(icon);
  std::string out;
  bool have_exec = false, have_icon = false;
  std::istringstream in{std::string(tmpl)};
  for (std::string line; std::getline(in, line);) {
    // Matches at the start of the line only, so a key such as TryExec= is left as it stands.
    if (line.rfind("Exec=", 0) == 0) {
      line = exec;
      have_exec = true;
    } else if (line.rfind("Icon=", 0) == 0) {
      line = icon_line;
      have_icon = true;
    }
    out += line + "\n";
  }
  if (!have_exec) out += exec + "\n";
  if (!have_icon) out += icon_line + "\n";
  return out;
}

std::optional<std::vector<std::string>> entry_arguments(const std::string& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // The first Exec line decides. An empty value gives an empty list, which item_state treats as
    // missing.
    if (line.rfind("Exec=", 0) == 0) return parse_exec(std::string_view(line).substr(5));
  }
  return std::nullopt;
}

namespace {

void ensure_entry(const EntryContext& ctx, const std::string& path, const std::vector<std::string>& wanted,
                  const std::string& tmpl, const std::string& what, bool at_login) {
  const auto existing = entry_arguments(path);
  // Only the arguments are compared, so a change in the template or icon alone does not cause a
  // rewrite.
  const ItemState state = item_state(existing, wanted);
  if (state == ItemState::current) return;
  // Only the autostart entry starts a program by itself, as the login item does.
  if (state == ItemState::other && at_login) ctx.log->write(retired_line(*existing));
  write_whole(path, desktop_entry(tmpl, wanted, plat::join(ctx.resource_dir, DESKTOP_ICON)));
  ctx.log->write(what + " written");
}

}  // namespace

void ensure_desktop_entries(const EntryContext& ctx) {
  const auto tmpl = read_text(plat::join(ctx.resource_dir, DESKTOP_TEMPLATE));
  if (!tmpl) {
    ctx.log->write(std::string("no ") + DESKTOP_TEMPLATE + " in " + ctx.resource_dir + ": no desktop entries");
    return;
  }
  const std::string file = std::string(LABEL) + ".desktop";
  ensure_entry(ctx, plat::join(ctx.config_home, {"autostart", file}), {ctx.exe, BACKGROUND_ARG}, *tmpl,
               "autostart entry", true);
  // The menu entry leaves out BACKGROUND_ARG, so the two entries share a file name and template
  // but are compared with different argument lists.
  ensure_entry(ctx, plat::join(ctx.data_home, {"applications", file}), {ctx.exe}, *tmpl, "menu entry", false);
}

}  // namespace orvid::shell

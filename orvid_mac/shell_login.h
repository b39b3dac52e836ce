#pragma once
// Starting at login. macOS: a launchd login item in ~/Library/LaunchAgents,
// written only when running from an application bundle. Linux: desktop
// entries in the autostart folder and the applications menu. Both follow one
// rule: an item that already starts this program is left alone; a missing one
// is written; one that starts another program (an older copy of the
// application somewhere else) is retired and replaced.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvid_mac/shell.h"

namespace orvid::plat {
class Clock;
}

namespace orvid::shell {

// The application bundle (ending in ".app") holding the executable at `exe`
// (a real path): the path split at "/Contents/MacOS/" gives exactly two
// pieces and the first ends in ".app". Nullopt otherwise.
std::optional<std::string> bundle_path_for(const std::string& exe);
// The same for the running executable.
std::optional<std::string> bundle_path();

// How an existing item compares with the wanted arguments. No arguments (a
// missing, unreadable or empty item) counts as missing.
enum class ItemState { missing, current, other };
ItemState item_state(const std::optional<std::vector<std::string>>& existing,
                     const std::vector<std::string>& wanted);

// --- macOS login item ---

// "~/Library/LaunchAgents/<LABEL>.plist" under `home`.
std::string login_item_path(const std::string& home);
// The property list's XML for these program arguments and error log.
std::string login_plist(const std::vector<std::string>& args, const std::string& stderr_path);
// ProgramArguments of the property list at `path`; nullopt when the file is
// missing or unreadable, or has none.
std::optional<std::vector<std::string>> plist_arguments(const std::string& path);

struct LoginContext {
  std::string exe;       // real path of the running executable
  std::string home;      // the user's home folder
  std::string uid;       // the user's numeric id, for launchctl's "gui/<uid>"
  std::string data_dir;  // where "stderr.log" goes
  plat::Clock* clock = nullptr;
  const AppLog* log = nullptr;
};
// Writes or replaces the login item; nothing outside an application bundle.
void ensure_login_item(const LoginContext& ctx);

// --- Linux desktop entries ---

// An Exec value for these arguments: quoted where needed, "%" doubled, and
// escaped as a desktop-entry string.
std::string exec_value(const std::vector<std::string>& args);
// The arguments of an Exec value (the reverse of exec_value).
std::vector<std::string> parse_exec(std::string_view value);
// The template's text with its Exec and Icon lines set (added when missing).
std::string desktop_entry(std::string_view tmpl, const std::vector<std::string>& args, const std::string& icon);
// The arguments of the Exec line of the entry at `path`; nullopt when the
// file is missing or has no Exec line.
std::optional<std::vector<std::string>> entry_arguments(const std::string& path);

struct EntryContext {
  std::string exe;           // real path of the running executable
  std::string config_home;   // $XDG_CONFIG_HOME or ~/.config
  std::string data_home;     // $XDG_DATA_HOME or ~/.local/share
  std::string resource_dir;  // holds the "plenvik.desktop" template and "plenvik.png"
  const AppLog* log = nullptr;
};
inline constexpr const char* DESKTOP_TEMPLATE = "plenvik.desktop";
inline constexpr const char* DESKTOP_ICON = "plenvik.png";
// Autostart (with --background) and menu entries, each written only when
// missing or starting another program.
void ensure_desktop_entries(const EntryContext& ctx);

// The user's numeric id, as text (shell_posix.cpp).
std::string user_id();

}  // namespace orvid::shell

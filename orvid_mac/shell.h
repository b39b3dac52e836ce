#pragma once
// The desktop shell: the same agent as the console entry, with the panel in a
// window of its own, a menu-bar item (a notification-area icon on Linux) that
// keeps the agent reachable while the window is hidden, and a quit that asks
// first while a copy runs.
//
// The decisions live here, in portable code; what the system does (window,
// web view, menu-bar item, alert, Dock) sits behind `Desktop`, one
// implementation per system (shell_linux.cpp, shell_mac.mm).
//
// Threads: the main thread runs `Shell::run` and the window loop, and every
// `DesktopEvents` answer comes on it. "web" serves the panel, "startup" runs
// the agent's start-up sequence, "menubar" runs `status_loop`. The shell's own
// fields are written on the main thread before the other threads start, except
// `quitting_` (atomic) and `stop_` (an event).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvid/agent.h"
#include "orvid/plat_clock.h"
#include "orvid/records.h"

namespace orvid::server {
class App;
}

namespace orvid::shell {

// Names the login item, its launchd job and (on Linux) the application's
// single-instance id and desktop entries. Never change it: a new version
// finds and replaces the older item by this name.
inline constexpr const char* LABEL = "com.plenvik.agent";

inline constexpr const char* WINDOW_TITLE = "Plenvik";
inline constexpr const char* WINDOW_BACKGROUND = "#FBF8F4";
inline constexpr const char* BACKGROUND_ARG = "--background";
inline constexpr std::chrono::seconds STATUS_EVERY{2};
// How long `run` waits for the panel's port: 100 looks, 0.1 s apart.
inline constexpr int PORT_LOOKS = 100;
inline constexpr std::chrono::milliseconds PORT_LOOK_EVERY{100};

// The menu-bar item's menu.
inline constexpr const char* MENU_OPEN = "Open Plenvik";
inline constexpr const char* MENU_STATUS_FIRST = "Starting…";
inline constexpr const char* MENU_RESCAN = "Scan all drives again";
inline constexpr const char* MENU_FOLDER = "Open data folder";
inline constexpr const char* MENU_QUIT = "Quit Plenvik";
// The item's title where its icon can't be loaded.
inline constexpr const char* MENU_FALLBACK_TITLE = "Plenvik";
inline constexpr const char* MENUBAR_ICON = "menubar.png";

enum class MenuAction { open, rescan, folder, quit };

// The question asked before a quit while copies run. Buttons in order;
// only QUIT_ANYWAY (index 1) confirms.
struct Alert {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;
};
inline constexpr const char* QUIT_MESSAGE = "A copy is still running";
inline constexpr const char* QUIT_INFORMATIVE =
    "If you quit now the copy stops. Files already copied are kept, and you can try again later from History.";
inline constexpr const char* KEEP_RUNNING = "Keep running";
inline constexpr const char* QUIT_ANYWAY = "Quit anyway";
const Alert& quit_alert();

// The menu-bar item's title (beside its icon) and status line.
struct StatusTexts {
  std::string title;
  std::string line;
  bool operator==(const StatusTexts&) const = default;
};

// The first copy's share of its bytes in whole percent, rounded down; 0 when
// it has no bytes to copy.
int percent(const JobRecord& job);
// The texts for the running copies (in start order), the mounted drives
// (cards included) and the cloud client's status word.
StatusTexts status_texts(const std::vector<JobRecord>& copies, const std::vector<Volume>& volumes,
                         const std::string& cloud_status);

// The menu-bar item's title: the status title, or the fallback title while
// the item has no icon and the status title is empty (an item must show
// something).
std::string item_title(const StatusTexts& texts, bool has_icon);

// The shell's window.
struct WindowSetup {
  std::string title = WINDOW_TITLE;
  std::string url;
  int width = 1380;
  int height = 880;
  int min_width = 1024;
  int min_height = 680;
  bool hidden = false;
  std::string background = WINDOW_BACKGROUND;
  // Persistent web storage (never private browsing).
  std::string storage_dir;
};
// The panel's address: the bound port, else the configured one; with "/".
std::string panel_url(const std::optional<int>& bound, long long configured);
WindowSetup window_setup(std::string url, bool background, const std::string& data_dir);

// "app.log" in the data folder: local time "YYYY-MM-DD HH:MM:SS", a space,
// the message. A line that can't be written is dropped. Any thread.
class AppLog {
 public:
  explicit AppLog(std::string path) : path_(std::move(path)) {}
  void write(std::string_view message) const;
  const std::string& path() const { return path_; }

 private:
  mutable std::mutex mutex_;  // keeps lines whole
  std::string path_;
};

// What the desktop side reports to the shell. Called on the main thread.
class DesktopEvents {
 public:
  virtual ~DesktopEvents() = default;
  // The window loop has started (and the menu-bar item is scheduled).
  virtual void on_loop_started() = 0;
  // The window's close button: true lets the window close.
  virtual bool on_close() = 0;
  // A termination request (Cmd-Q, the Dock's Quit, logout, SIGTERM): true
  // ends the application, false cancels the request.
  virtual bool on_terminate() = 0;
  // The application was opened again while it runs.
  virtual void on_reopen() = 0;
  virtual void on_menu(MenuAction action) = 0;
  // The application ends now (macOS ends the process right after).
  virtual void on_will_end() = 0;
  // A line of the desktop side's own for "app.log".
  virtual void note(std::string_view message) = 0;
};

// The system side. Called on the main thread unless said otherwise.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Before anything starts. False when this user already runs the
  // application: that copy has been asked to show its window (unless
  // `background`), and this one ends.
  virtual bool claim(bool background) = 0;
  // Creates the menu-bar item with its menu and icon (from `resource_dir`),
  // and the window (hidden when setup.hidden); runs the window loop until the
  // application ends.
  virtual void run(const WindowSetup& setup, const std::string& resource_dir) = 0;
  // Show: regular activation policy, window shown, restored, brought to the
  // front. Hide: window hidden, accessory policy. Throw on failure.
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  // No Dock icon (a start with --background).
  virtual void hide_dock() = 0;
  // Brings the application to the front and asks; the index of the button
  // chosen, -1 for none. Throws when it can't ask.
  virtual int ask(const Alert& alert) = 0;
  // Sets the menu-bar item's texts; nothing before the item exists.
  virtual void set_status(const StatusTexts& texts) = 0;
  // Runs `task` on the main thread soon. Any thread.
  virtual void post(std::function<void()> task) = 0;
  // Ends the window loop.
  virtual void terminate() = 0;
};

// The system's desktop (shell_linux.cpp, shell_mac.mm).
std::unique_ptr<Desktop> make_desktop(DesktopEvents& events);

struct ShellOptions {
  bool background = false;
  // For the agent; its data_dir defaults to the data folder.
  agent::Options agent;
  // The folder holding "menubar.png" and the desktop entry; the resource
  // folder when empty.
  std::string resource_dir;
  // The running executable (real path); found when empty.
  std::string exe;
  // Runs on the main thread once the agent is built (test programs use it).
  std::function<void(Agent&)> on_agent;
  // Writes the login item (macOS) or the desktop entries (Linux) unless off.
  bool login_item = true;
};

ShellOptions parse_args(int argc, const char* const* argv);

class Shell final : public DesktopEvents {
 public:
  explicit Shell(ShellOptions options);
  // Stops and joins whatever `run` left running.
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The start: login item, agent, "web" and "startup", the wait for the
  // port, the window loop; then the quit. The process's exit status.
  int run(Desktop& desktop);

  // Asks about running copies: true when the quit may go on.
  bool confirm_quit();
  // False when the quit was not confirmed; else sets `quitting`, shuts the
  // agent down and answers true.
  bool do_quit();
  void show_window();
  void hide_window();
  // One turn of the status loop: reads the agent and posts the texts.
  void status_step();
  // Until quitting (or stopped): a status turn every STATUS_EVERY.
  void status_loop();

  bool quitting() const { return quitting_.load(); }
  Agent* agent() { return agent_.get(); }
  const AppLog& log() const { return *log_; }
  const std::string& data_dir() const { return data_dir_; }

  // DesktopEvents
  void on_loop_started() override;
  bool on_close() override;
  bool on_terminate() override;
  void on_reopen() override;
  void on_menu(MenuAction action) override;
  void on_will_end() override;
  void note(std::string_view message) override { log_->write(message); }

  // The steps of `run`, public so tests can take them one at a time.
  // The desktop every answer goes to.
  void attach(Desktop& desktop) { desktop_ = &desktop; }
  // Builds the agent (and runs `on_agent`).
  void build_agent();
  // Starts "web" (the panel's server) and "startup" (the agent's start).
  void start_threads();
  // Stops the threads and the agent and waits for them; safe to repeat.
  void finish();

 private:
  void login_item();
  std::optional<int> wait_for_port();
  plat::Clock& clock();

  ShellOptions opts_;
  std::string data_dir_;
  std::unique_ptr<AppLog> log_;
  Desktop* desktop_ = nullptr;
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<server::App> app_;
  std::thread web_, startup_, menubar_;
  std::atomic<bool> quitting_{false};
  bool asking_ = false;  // main thread: a quit question is open
  plat::Event stop_;     // ends the status loop at finish
};

}  // namespace orvid::shell

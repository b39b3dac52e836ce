/*
 * Runs the desktop shell around the agent. `run` claims the single instance, builds the agent,
 * starts the server and start-up threads, waits for the port and gives the main thread to the
 * desktop's window loop. The desktop reports back through the `on_` methods, which show or hide
 * the window or lead to `do_quit`. Meanwhile the menubar thread reads the agent and posts finished
 * texts to the main thread. Once `quitting_` is set, further quit requests pass without a
 * question, and `finish` stops and joins the threads before it frees what they use.
 */
#include "orvid_mac/shell.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "orvid/config.h"
#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/plat_native.h"
#include "orvid/server.h"
#include "orvid_mac/shell_login.h"

namespace orvid::shell {
namespace fs = std::filesystem;

const Alert& quit_alert() {
  // The button order gives QUIT_CONFIRMED its meaning, so the two must change together.
  static const Alert alert{QUIT_MESSAGE, QUIT_INFORMATIVE, {KEEP_RUNNING, QUIT_ANYWAY}};
  return alert;
}
constexpr int QUIT_CONFIRMED = 1;  // the index of QUIT_ANYWAY

int percent(const JobRecord& job) {
  if (job.total_bytes <= 0) return 0;
  // Multiplying first keeps the fraction: 2 of 3 bytes is 200 / 3 = 66, where dividing first would
  // give 0.
  return static_cast<int>(job.done_bytes * 100 / job.total_bytes);
}

StatusTexts status_texts(const std::vector<JobRecord>& copies, const std::vector<Volume>& volumes,
                         const std::string& cloud_status) {
  StatusTexts t;
  const size_t running = copies.size();
  if (running > 0) {
    // Three copies with the first one half done give " 50% +2": the percentage is the first
    // copy's, the number counts the others.
    t.title = " " + std::to_string(percent(copies.front())) + "%";
    if (running > 1) t.title += " +" + std::to_string(running - 1);
  }
  size_t drives = 0;
  // Each comparison adds 0 or 1, so two disks and a card read "2 drives".
  for (const auto& v : volumes) drives += v.kind != "card";
  t.line = std::to_string(drives) + " drive" + (drives == 1 ? "" : "s") + " plugged in · ";
  t.line += cloud_status == "online" ? "cloud connected" : "cloud: " + cloud_status;
  if (running > 0) t.line += " · copying " + std::to_string(running);
  return t;
}

std::string item_title(const StatusTexts& texts, bool has_icon) {
  return texts.title.empty() && !has_icon ? MENU_FALLBACK_TITLE : texts.title;
}

std::string panel_url(const std::optional<int>& bound, long long configured) {
  return "http://127.0.0.1:" + std::to_string(bound ? *bound : configured) + "/";
}

WindowSetup window_setup(std::string url, bool background, const std::string& data_dir) {
  WindowSetup setup;
  setup.url = std::move(url);
  setup.hidden = background;
  setup.storage_dir = plat::join(data_dir, "webview");
  return setup;
}

void AppLog::write(std::string_view message) const {
  // The agent's stamp without its milliseconds.
  std::string line = log::stamp_now().substr(0, 19);
  line += ' ';
  line += message;
  line += '\n';
  // The line is complete before the lock is taken, so the lock spans just the open, the write and
  // the close.
  std::lock_guard g(mutex_);
  if (std::FILE* f = std::fopen(path_.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

ShellOptions parse_args(int argc, const char* const* argv) {
  ShellOptions o;
  // Starts at 1 to pass over the program's name; arguments it doesn't know are ignored.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == BACKGROUND_ARG) o.background = true;
  }
  return o;
}

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset.
  return v && *v ? std::string(v) : fallback;
}

std::string home_folder() {
  const std::string home = env_or("HOME", plat::native::user_db_home());
  return home.empty() ? "." : home;
}

}  // namespace

Shell::Shell(ShellOptions options) : opts_(std::move(options)) {
  data_dir_ = opts_.agent.data_dir.empty() ? config::APP_DIR() : opts_.agent.data_dir;
  // Written back so the agent and the shell use the same folder when the default was taken.
  opts_.agent.data_dir = data_dir_;
  if (opts_.resource_dir.empty()) opts_.resource_dir = plat::resource_dir();
  if (opts_.exe.empty()) opts_.exe = plat::native::executable_path();
  std::error_code ec;
  fs::create_directories(data_dir_, ec);  // so app.log can be written before the agent exists
  log_ = std::make_unique<AppLog>(plat::join(data_dir_, "app.log"));
}

Shell::~Shell() { finish(); }

plat::Clock& Shell::clock() {
  // The agent comes first because `build_agent` moves the options away; the lines below serve the
  // time before that.
  if (agent_) return agent_->clock();
  return opts_.agent.clock ? *opts_.agent.clock : plat::system_clock();
}

int Shell::run(Desktop& desktop) {
  attach(desktop);
  // Comes before the login item and the agent, so a second start touches neither.
  if (!desktop.claim(opts_.background)) {
    log_->write("already running: handed over to the running Plenvik");
    return 0;
  }
  login_item();
  try {
    build_agent();
  } catch (const std::exception& e) {
    log_->write(std::string("could not start: ") + e.what());
    std::cerr << "Plenvik could not start: " << e.what() << std::endl;
    // `on_agent` can throw when the agent already exists, so a failed start is taken down as well.
    finish();
    return 1;
  }
  start_threads();
  const auto port = wait_for_port();
  const WindowSetup setup =
      window_setup(panel_url(port, agent_->settings().integer("port", 8770)), opts_.background, data_dir_);
  desktop.run(setup, opts_.resource_dir);
  // Already set when the quit came through the menu or a termination request, which spares the
  // user a second question.
  if (!quitting_) do_quit();
  finish();
  return 0;
}

void Shell::login_item() {
  if (!opts_.login_item) return;
  try {
    // Windows matches neither branch and gets no login item here.
    if (plat::IS_MAC()) {
      ensure_login_item({opts_.exe, home_folder(), user_id(), data_dir_, &clock(), log_.get()});
    } else if (!plat::IS_WIN()) {
      const std::string home = home_folder();
      ensure_desktop_entries({opts_.exe, env_or("XDG_CONFIG_HOME", plat::join(home, ".config")),
                              env_or("XDG_DATA_HOME", plat::join(home, {".local", "share"})),
                              opts_.resource_dir, log_.get()});
    }
  } catch (const std::exception& e) {
    // Starting at login is a convenience: the shell runs without it.
    log_->write(std::string("login item failed: ") + e.what());
  }
}

void Shell::build_agent() {
  agent_ = std::make_unique<Agent>(std::move(opts_.agent));
  // In `run` this comes before `start_threads`, so no shell thread uses the agent yet.
  if (opts_.on_agent) opts_.on_agent(*agent_);
}

void Shell::start_threads() {
  // Made before "web" starts, since that thread dereferences `app_` at once.
  app_ = server::create_app(*agent_);
  web_ = std::thread([this] {
    plat::name_this_thread("web");
    // An exception that left the thread function would end the whole process, so a failure is
    // logged and the window still opens.
    try {
      server::run_server(*agent_, *app_);
    } catch (const std::exception& e) {
      std::cerr << "Plenvik: the control panel could not start: " << e.what() << std::endl;
      log_->write(std::string("web: ") + e.what());
    }
  });
  startup_ = std::thread([this] {
    plat::name_this_thread("startup");
    try {
      agent_->start();
    } catch (const std::exception& e) {
      std::cerr << "Plenvik: start-up failed: " << e.what() << std::endl;
      log_->write(std::string("startup: ") + e.what());
    }
  });
}

std::optional<int> Shell::wait_for_port() {
  // At most 100 waits of 0.1 s, about 10 s; with no port by then, the caller falls back on the
  // configured one.
  for (int i = 0; i < PORT_LOOKS && !agent_->port(); ++i) clock().wait(PORT_LOOK_EVERY);
  return agent_->port();
}

void Shell::finish() {
  // Each thread needs its own signal before the join: this event ends the status loop, the
  // shutdown stops the agent, and the app's stop ends the server.
  stop_.set();
  if (agent_ && !agent_->stopping()) agent_->shutdown();
  if (app_) app_->stop();
  for (auto* t : {&web_, &startup_, &menubar_}) {
    // A thread never started or already joined is not joinable, which is what lets `finish` run
    // again.
    if (t->joinable()) t->join();
  }
  // The app was created from the agent, so it goes first; both outlive the threads that use them.
  app_.reset();
  agent_.reset();  // joins the agent's threads; copies still running stop within a chunk
}

// ------------------------------------------------------------ quitting

bool Shell::confirm_quit() {
  // A second request while the question is open (it runs its own event
  // loop) waits for that answer instead of asking twice.
  if (asking_) return false;
  if (!agent_ || agent_->engine().active().empty()) return true;
  asking_ = true;
  int answer = -1;
  try {
    answer = desktop_->ask(quit_alert());
  } catch (const std::exception& e) {
    // A broken alert must never keep the user from quitting.
    asking_ = false;
    log_->write(std::string("quit question failed: ") + e.what());
    return true;
  }
  asking_ = false;
  // No button (-1) and "Keep running" (0) both mean no.
  return answer == QUIT_CONFIRMED;
}

bool Shell::do_quit() {
  if (!confirm_quit()) return false;
  // Set before the shutdown, so a close or a termination request that arrives from here on goes
  // straight through.
  quitting_ = true;
  try {
    if (agent_) agent_->shutdown();
  } catch (...) {
    // Quitting goes on; the next start tidies what this one left.
  }
  return true;
}

// ------------------------------------------------------------ window

void Shell::show_window() {
  try {
    desktop_->show_window();
  } catch (const std::exception& e) {
    log_->write(std::string("show failed: ") + e.what());
  }
}

void Shell::hide_window() {
  try {
    desktop_->hide_window();
  } catch (...) {
    // Only the Dock icon may stay; the window is what matters.
  }
}

bool Shell::on_close() {
  if (quitting_) return true;
  // Closing only hides the window: the agent keeps working and the menu can bring it back.
  hide_window();
  return false;
}

bool Shell::on_terminate() { return quitting_ || do_quit(); }

void Shell::on_reopen() { show_window(); }

void Shell::on_will_end() { finish(); }

void Shell::on_menu(MenuAction action) {
  try {
    switch (action) {
      case MenuAction::open:
        show_window();
        break;
      case MenuAction::rescan:
        if (agent_) agent_->reindex();
        break;
      case MenuAction::folder:
        plat::open_folder(data_dir_);
        break;
      case MenuAction::quit:
        // The loop ends only after a confirmed quit; a refusal leaves everything running.
        if (do_quit()) desktop_->terminate();
        break;
    }
  } catch (const std::exception& e) {
    log_->write(std::string("menu: ") + e.what());
  }
}

// ------------------------------------------------------------ status

void Shell::on_loop_started() {
  // Assigning to a thread that is still joinable would end the process, so a repeated report is
  // ignored.
  if (menubar_.joinable()) return;
  menubar_ = std::thread([this] {
    plat::name_this_thread("menubar");
    status_loop();
  });
  if (opts_.background) desktop_->hide_dock();
}

void Shell::status_step() {
  try {
    if (!agent_) return;
    StatusTexts texts = status_texts(agent_->engine().active(), agent_->volumes(), agent_->sync().status());
    // The texts are made on the menubar thread and moved into the task; the menu-bar item is
    // touched on the main thread alone.
    desktop_->post([this, texts = std::move(texts)] { desktop_->set_status(texts); });
  } catch (const std::exception& e) {
    log_->write(std::string("status error: ") + e.what());
  }
}

void Shell::status_loop() {
  while (!quitting_ && !stop_.is_set()) {
    status_step();
    // Passing `stop_` lets `finish` cut the wait short; `quitting_` by itself is seen at the next
    // turn, up to 2 s later.
    clock().wait(STATUS_EVERY, {&stop_});
  }
}

}  // namespace orvid::shell

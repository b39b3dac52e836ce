// The desktop shell in a real window on the test's X server (Xvfb) and
// session bus: the panel shows in its window, closing hides it while the
// agent goes on, starting the application again brings it back, and a quit
// during a copy asks first. Screenshots are kept in SHELL_SCREENSHOTS.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/testlib.h"

// Last: Xlib's macros (None, Status, Bool) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using orvid::testing::free_port;
using orvid::testing::read_file;
using orvid::testing::TempDir;
using orvid::testing::write_file;

// Generous: WebKit starts two helper processes, and the machine may be busy.
constexpr auto LIMIT = std::chrono::seconds(90);
constexpr const char* APP_ID = "com.plenvik.agent";
constexpr const char* QUESTION = "A copy is still running";

bool eventually(const std::function<bool()>& done) { return orvid::testing::eventually(done, LIMIT); }

// One run of the application with its own home, data folder and volumes.
class App {
 public:
  App(std::string exe, const TempDir& home, std::vector<std::string> args = {})
      : exe_(std::move(exe)), home_(home), args_(std::move(args)) {}
  ~App() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    const std::string h = home_.str();
    for (std::string v : {"HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config", "XDG_DATA_HOME=" + h + "/.local/share",
                          "XDG_CACHE_HOME=" + h + "/.cache", "ORVID_HOME=" + h + "/data"})
      env.push_back(v);
    std::vector<std::string> argv{exe_};
    argv.insert(argv.end(), args_.begin(), args_.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : env) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, exe_.c_str(), nullptr, nullptr, a.data(), e.data()), 0) << exe_;
  }

  // The exit status once it has ended; nullopt while it runs.
  std::optional<int> exit_code() {
    if (!exit_code_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    return exit_code_;
  }
  bool running() { return !exit_code(); }

 private:
  std::string exe_;
  const TempDir& home_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

struct Shot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  unsigned long at(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return (p[0] << 16) | (p[1] << 8) | p[2];
  }
  // Pixels within `tolerance` of the colour in every channel.
  size_t count(unsigned long colour, int tolerance = 2) const {
    size_t n = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const unsigned long c = at(x, y);
        bool near = true;
        for (int shift : {16, 8, 0})
          near = near && std::abs(static_cast<int>((c >> shift) & 0xff) - static_cast<int>((colour >> shift) & 0xff)) <= tolerance;
        n += near;
      }
    return n;
  }
  void save(const std::string& name) const {
    fs::create_directories(SHELL_SCREENSHOTS);
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                             nullptr, nullptr);
    gdk_pixbuf_save(pb, (fs::path(SHELL_SCREENSHOTS) / name).c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
  }
};

// The test's view of the X server: top-level windows by name, their
// contents, and what a window manager would send them.
class Screen {
 public:
  Screen() : d_(XOpenDisplay(nullptr)) {
    // A window may go away between listing it and asking about it.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~Screen() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // The viewable top-level window with this title.
  std::optional<Window> shown(const std::string& title) {
    for (Window w : top_levels()) {
      XWindowAttributes a;
      if (name(w) == title && XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable) return w;
    }
    return std::nullopt;
  }
  XWindowAttributes attributes(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    return a;
  }
  // What the screen shows where the window is.
  Shot grab(Window w) {
    const XWindowAttributes a = attributes(w);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return grab_area(x, y, a.width, a.height);
  }
  Shot grab_screen() {
    const XWindowAttributes a = attributes(DefaultRootWindow(d_));
    return grab_area(0, 0, a.width, a.height);
  }
  // The window's close button, as a window manager reports it.
  void close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XFlush(d_);
  }
  // A mouse click at a point of the window.
  void click(Window w, int x, int y) {
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(d_, -1, rx, ry, CurrentTime);
    XTestFakeButtonEvent(d_, 1, True, CurrentTime);
    XTestFakeButtonEvent(d_, 1, False, CurrentTime);
    XFlush(d_);
  }

 private:
  std::vector<Window> top_levels() {
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n)) out.assign(children, children + n);
    if (children) XFree(children);
    return out;
  }
  std::string name(Window w) {
    XTextProperty p{};
    std::string out;
    if (XGetTextProperty(d_, w, &p, XInternAtom(d_, "_NET_WM_NAME", False)) && p.value) {
      out.assign(reinterpret_cast<char*>(p.value), p.nitems);
      XFree(p.value);
    } else if (XGetWMName(d_, w, &p) && p.value) {
      out.assign(reinterpret_cast<char*>(p.value), p.nitems);
      XFree(p.value);
    }
    return out;
  }
  Shot grab_area(int x, int y, int w, int h) {
    Shot s;
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), x, y, w, h, AllPlanes, ZPixmap);
    if (!img) return s;
    s.width = w;
    s.height = h;
    s.rgb.reserve(static_cast<size_t>(w) * h * 3);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        const unsigned long p = XGetPixel(img, i, j);
        s.rgb.insert(s.rgb.end(), {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                   static_cast<unsigned char>(p)});
      }
    XDestroyImage(img);
    return s;
  }
  Display* d_;
};

// Activates one of the running application's actions (the tray menu's
// items) over the session bus, without waiting for it to finish.
void activate_action(const char* action) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  g_dbus_connection_call(bus, APP_ID, "/com/plenvik/agent", "org.gtk.Actions", "Activate",
                         g_variant_new("(s@av@a{sv})", action, g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

constexpr unsigned long BACKGROUND = 0xFBF8F4;  // the panel's and the window's background
constexpr unsigned long ACCENT = 0x3D6B5A;      // the panel's buttons
constexpr unsigned long TEXT = 0x2E3436;        // GTK's text colour

class ShellWindow : public ::testing::Test {
 protected:
  TempDir home, vols;
  Screen screen;
  int port = free_port();

  void SetUp() override {
    ASSERT_TRUE(screen.ok()) << "no X server: run under xvfb-run";
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "no session bus: run under dbus-run-session";
    write_file(home / "data/config.json",
               json{{"port", port}, {"volumes_root", vols.str()}, {"internal_paths", json::array()}}.dump());
  }

  static std::string exe(const char* var) {
    const char* p = std::getenv(var);
    return p ? p : "";
  }
  std::string app_log() { return fs::exists(home / "data/app.log") ? read_file(home / "data/app.log") : ""; }
  int status_code(const std::string& path = "/api/status") {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get(path);
    return r ? r->status : -1;
  }
  json status() {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/api/status");
    return r && r->status == 200 ? json::parse(r->body) : json();
  }

  // Waits for the window showing the loaded panel; its screenshot.
  Shot panel_shown(const std::string& shot_name) {
    std::optional<Window> w;
    Shot shot;
    const std::string loaded = "panel loaded: http://127.0.0.1:" + std::to_string(port) + "/\n";
    const bool seen = eventually([&] {
      w = screen.shown("Plenvik");
      const std::string log = app_log();
      // The page's own title, as the web view read it.
      if (!w || log.find(loaded) == std::string::npos || log.find("panel title: \"Plenvik\"\n") == std::string::npos)
        return false;
      // Painted: the background and the panel's buttons are on screen.
      shot = screen.grab(*w);
      return shot.count(BACKGROUND) > shot.rgb.size() / 3 / 3 && shot.count(ACCENT) > 500;
    });
    if (w) screen.grab(*w).save(shot_name);
    EXPECT_TRUE(seen) << "no panel in a window named Plenvik; app.log:\n" << app_log();
    if (w) {
      const auto a = screen.attributes(*w);
      EXPECT_EQ(a.width, 1380);
      EXPECT_EQ(a.height, 880);
    }
    return shot;
  }
};

TEST_F(ShellWindow, ShowsThePanelHidesOnCloseAndComesBackOnASecondStart) {
  App app(exe("PLENVIK_APP"), home);
  app.start();
  panel_shown("1-panel.png");
  const auto window = screen.shown("Plenvik");
  ASSERT_TRUE(window);
  // Web storage kept in the data folder, not in a private session.
  EXPECT_TRUE(fs::exists(home / "data/webview/cookies.sqlite"));

  screen.close(*window);
  EXPECT_TRUE(eventually([&] { return !screen.shown("Plenvik"); })) << "the close button did not hide the window";
  EXPECT_TRUE(app.running());
  EXPECT_EQ(status_code(), 200);
  screen.grab_screen().save("2-closed.png");

  App again(exe("PLENVIK_APP"), home);
  again.start();
  EXPECT_TRUE(eventually([&] { return again.exit_code().has_value(); }));
  EXPECT_EQ(again.exit_code(), 0);
  EXPECT_NE(app_log().find("already running: handed over to the running Plenvik"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return screen.shown("Plenvik").has_value(); })) << "the window did not come back";
  screen.grab_screen().save("3-back.png");
  EXPECT_TRUE(app.running());

  // Started from the desktop at the next login: the autostart entry.
  const std::string autostart = read_file(home / ".config/autostart/com.plenvik.agent.desktop");
  EXPECT_NE(autostart.find("\nExec=" + fs::canonical(exe("PLENVIK_APP")).string() + " --background\n"),
            std::string::npos)
      << autostart;

  // No copy runs: the tray's Quit ends the application without a question.
  activate_action("quit");
  EXPECT_TRUE(eventually([&] { return !app.running(); }));
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_FALSE(screen.shown(QUESTION));
  EXPECT_EQ(status_code(), -1);
}

TEST_F(ShellWindow, BackgroundStartShowsNoWindowUntilOpenedAgain) {
  App app(exe("PLENVIK_APP"), home, {"--background"});
  app.start();
  ASSERT_TRUE(eventually([&] { return status_code() == 200; }));
  EXPECT_FALSE(screen.shown("Plenvik"));
  App again(exe("PLENVIK_APP"), home);
  again.start();
  panel_shown("4-opened-after-background.png");
  EXPECT_EQ(again.exit_code(), 0);
  activate_action("quit");
  EXPECT_TRUE(eventually([&] { return !app.running(); }));
  EXPECT_EQ(app.exit_code(), 0);
}

TEST_F(ShellWindow, QuitDuringACopyAsksAndKeepsRunningUnlessConfirmed) {
  write_file(home / "data/hold", "");
  write_file(home / "src/DCIM/A001.jpg", std::string(64 * 1024, 'x'));
  fs::create_directories(vols / "Backup");
  App app(exe("PLENVIK_APP_HELD"), home);
  app.start();
  panel_shown("5-held-panel.png");
  httplib::Client c("127.0.0.1", port);
  auto r = c.Post("/api/copy", json{{"sources", {(home / "src/DCIM").string()}}, {"dests", {(vols / "Backup").string()}}}.dump(),
                  "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;

  // The question, answered by closing it: nothing changes.
  activate_action("quit");
  ASSERT_TRUE(eventually([&] { return screen.shown(QUESTION).has_value(); })) << "no question";
  // Painted: its text is on screen.
  EXPECT_TRUE(eventually([&] { return screen.grab(*screen.shown(QUESTION)).count(TEXT, 24) > 50; }));
  screen.grab_screen().save("6-quit-question.png");
  screen.close(*screen.shown(QUESTION));
  EXPECT_TRUE(eventually([&] { return !screen.shown(QUESTION); }));
  EXPECT_TRUE(app.running());
  EXPECT_EQ(status()["active"].size(), 1u);
  EXPECT_TRUE(screen.shown("Plenvik"));

  // Asked again and answered "Quit anyway", the right-hand button.
  activate_action("quit");
  ASSERT_TRUE(eventually([&] { return screen.shown(QUESTION).has_value(); }));
  const Window question = *screen.shown(QUESTION);
  const auto a = screen.attributes(question);
  screen.click(question, a.width * 3 / 4, a.height - 18);
  EXPECT_TRUE(eventually([&] { return !app.running(); })) << "Quit anyway did not end the application";
  EXPECT_EQ(app.exit_code(), 0);
}

}  // namespace

// The shell's desktop side on Linux: a GTK 3 window with a WebKitGTK view of
// the panel, and a notification-area icon (Ayatana AppIndicator) carrying the
// menu the macOS menu-bar item has. Linux has no Dock, so a hidden window
// comes back through that icon, or by starting the application again: the
// application is single-instance per user session (GApplication over D-Bus),
// and a second start only asks the running one to show its window.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "orvid/plat.h"
#include "orvid_mac/shell.h"
#include "orvid_mac/shell_login.h"

namespace orvid::shell {
namespace {

struct ActionName {
  const char* name;
  MenuAction action;
};
// These names tie three places together: `add_actions` registers them, the menu items activate
// them, and `on_action` turns them back into a MenuAction. A name changed here must change in
// `create_indicator` and in the quit shortcut too.
constexpr ActionName ACTIONS[] = {
    {"open", MenuAction::open},
    {"rescan", MenuAction::rescan},
    {"folder", MenuAction::folder},
    {"quit", MenuAction::quit},
};

// The text the indicator's label is sized for, so it does not jump.
constexpr const char* LABEL_GUIDE = " 100% +9";

// `claim` must come before `run`, because it creates the application object that the actions, the
// menu and the window hang on. The window itself is made later, by the first activation inside the
// loop. GTK's C callbacks are static and get this object back through their `self` pointer, so it
// has to outlive the sources and signals connected to it.
class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(DesktopEvents& events) : ev_(events) {}
  ~GtkDesktop() override;

  bool claim(bool background) override;
  void run(const WindowSetup& setup, const std::string& resource_dir) override;
  void show_window() override;
  void hide_window() override;
  void hide_dock() override {}  // no Dock on Linux
  int ask(const Alert& alert) override;
  void set_status(const StatusTexts& texts) override;
  void post(std::function<void()> task) override;
  void terminate() override;

 private:
  void new_app(GApplicationFlags flags);
  void add_actions();
  void create_window();
  GtkWidget* web_view();
  void create_indicator(const std::string& resource_dir);
  GtkWidget* menu_item(GtkWidget* menu, const char* title, const char* action);

  static void on_activate(GApplication*, gpointer self);
  static void on_action(GSimpleAction* action, GVariant*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_signal(gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_title(WebKitWebView* view, GParamSpec*, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);

  DesktopEvents& ev_;
  GtkApplication* app_ = nullptr;
  WindowSetup setup_;
  GtkWidget* window_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  // Belongs to the indicator's menu; kept here just so its label can be changed.
  GtkWidget* status_item_ = nullptr;
  bool has_icon_ = false;
  std::vector<guint> sources_;  // signal watches, removed at the end
};

GtkDesktop::~GtkDesktop() {
  // The signal watches point at this object, so they go first. Their ids are still valid because
  // `on_signal` never removes its own source.
  for (guint id : sources_) g_source_remove(id);
  if (window_) gtk_widget_destroy(window_);
  if (indicator_) g_object_unref(indicator_);
  if (app_) g_object_unref(app_);
}

void GtkDesktop::new_app(GApplicationFlags flags) {
  // `claim` may call this twice; the first application is dropped, and its "activate" connection
  // with it, so the new one is connected afresh.
  if (app_) g_object_unref(app_);
  app_ = gtk_application_new(LABEL, flags);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
}

bool GtkDesktop::claim(bool background) {
  g_set_prgname("plenvik-app");
  g_set_application_name(WINDOW_TITLE);
  new_app(G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    // Without a session bus there is no way to find a running copy; run alone.
    ev_.note(std::string("single-instance check failed: ") + (error ? error->message : "unknown"));
    g_clear_error(&error);
    new_app(G_APPLICATION_NON_UNIQUE);
    // A non-unique application doesn't look for another owner of the name, so it is never remote
    // and `claim` goes on to answer true.
    g_application_register(G_APPLICATION(app_), nullptr, nullptr);
  }
  // Remote means another process already owns the name LABEL on the session bus.
  if (!g_application_get_is_remote(G_APPLICATION(app_))) return true;
  // Running already: a plain start asks that copy to show its window (run
  // sends the activation and waits until it is delivered).
  if (!background) g_application_run(G_APPLICATION(app_), 0, nullptr);
  return false;
}

void GtkDesktop::run(const WindowSetup& setup, const std::string& resource_dir) {
  // Copied because `create_window` reads it later, from the activation.
  setup_ = setup;
  add_actions();
  create_indicator(resource_dir);
  // GLib delivers these signals through the main loop, so `on_signal` runs as ordinary code on the
  // main thread and may open a dialog.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sources_.push_back(g_unix_signal_add(sig, on_signal, this));
  // An idle callback runs once the loop turns, so the shell hears of the start when posted tasks
  // can already be served.
  g_idle_add_once([](gpointer self) { static_cast<GtkDesktop*>(self)->ev_.on_loop_started(); }, this);
  // The window is made by the first activation, which run sends at once.
  g_application_hold(G_APPLICATION(app_));
  // Blocks while the main loop runs. The hold above keeps the application alive without counting
  // on a window, and `terminate` gives it back.
  g_application_run(G_APPLICATION(app_), 0, nullptr);
}

void GtkDesktop::add_actions() {
  for (const auto& a : ACTIONS) {
    GSimpleAction* action = g_simple_action_new(a.name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(on_action), this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    // The action map holds its own reference, so the local one is dropped.
    g_object_unref(action);
  }
  const char* quit_keys[] = {"<Primary>q", nullptr};
  // Actions added to the application are reached under the prefix "app.", hence "app.quit" for the
  // one registered as "quit". The key list ends with a null.
  gtk_application_set_accels_for_action(app_, "app.quit", quit_keys);
}

void GtkDesktop::on_action(GSimpleAction* action, GVariant*, gpointer self) {
  const std::string_view name = g_action_get_name(G_ACTION(action));
  for (const auto& a : ACTIONS) {
    if (name == a.name) static_cast<GtkDesktop*>(self)->ev_.on_menu(a.action);
  }
}

void GtkDesktop::on_activate(GApplication*, gpointer self) {
  auto* d = static_cast<GtkDesktop*>(self);
  // The first activation is this process's own start. Later ones come from a second start, and the
  // existing window is shown instead of a new one being made.
  if (!d->window_) {
    d->create_window();
  } else {
    d->ev_.on_reopen();
  }
}

gboolean GtkDesktop::on_signal(gpointer self) {
  auto* d = static_cast<GtkDesktop*>(self);
  if (d->ev_.on_terminate()) d->terminate();
  // The watch stays in place after a refused quit, so the next SIGTERM asks again.
  return G_SOURCE_CONTINUE;
}

// ------------------------------------------------------------ window

void GtkDesktop::create_window() {
  window_ = gtk_application_window_new(app_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, setup_.title.c_str());
  gtk_window_set_default_size(w, setup_.width, setup_.height);
  GdkGeometry hints{};
  hints.min_width = setup_.min_width;
  hints.min_height = setup_.min_height;
  // Only the minimum size is flagged, so the zeros in the other fields of the hints are ignored.
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  gtk_container_add(GTK_CONTAINER(window_), web_view());
  // Shows the web view but not the window around it, so a background start stays out of sight
  // until `show_window`.
  gtk_widget_show_all(gtk_bin_get_child(GTK_BIN(window_)));
  if (!setup_.hidden) show_window();
}

GtkWidget* GtkDesktop::web_view() {
  const std::string cache = plat::join(setup_.storage_dir, "cache");
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", setup_.storage_dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  const std::string cookies = plat::join(setup_.storage_dir, "cookies.sqlite");
  // WebKitGTK keeps cookies in memory unless given a file, so without this call they would be lost
  // at each quit.
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  // The view holds the context and the context holds the data manager, so both local references
  // can go.
  g_object_unref(context);
  g_object_unref(data);
  GdkRGBA background;
  gdk_rgba_parse(&background, setup_.background.c_str());
  // This colour fills the view until the page paints its own.
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  // Loading starts after the handlers are connected, so the first load is reported as well.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), setup_.url.c_str());
  return view;
}

void GtkDesktop::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  // The signal comes for several stages of one load; the last is logged. It also ends a load that
  // failed, so this line can follow a "panel load failed" one.
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  static_cast<GtkDesktop*>(self)->ev_.note(std::string("panel loaded: ") + (uri ? uri : ""));
}

void GtkDesktop::on_title(WebKitWebView* view, GParamSpec*, gpointer self) {
  const char* title = webkit_web_view_get_title(view);
  // The title can be null or empty before the page sets one.
  if (title && *title) static_cast<GtkDesktop*>(self)->ev_.note(std::string("panel title: \"") + title + "\"");
}

gboolean GtkDesktop::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  static_cast<GtkDesktop*>(self)->ev_.note(std::string("panel load failed: ") + (uri ? uri : "") + ": " +
                                           (error ? error->message : "unknown"));
  return FALSE;  // WebKit shows its error page
}

gboolean GtkDesktop::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // The two answers are opposites: the shell's true lets the window close, while TRUE to GTK stops
  // the default handler, which would destroy the window.
  return static_cast<GtkDesktop*>(self)->ev_.on_close() ? FALSE : TRUE;
}

void GtkDesktop::show_window() {
  // There is no window before the first activation, and the request is then dropped without an
  // error.
  if (!window_) return;
  gtk_widget_show(window_);
  // Showing is not enough for a minimised window: this restores it, and the next call raises it
  // and asks for the focus.
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkDesktop::hide_window() {
  if (window_) gtk_widget_hide(window_);
}

void GtkDesktop::terminate() {
  // Gives back the hold taken in `run`, so this must be called once `run` has taken it.
  g_application_release(G_APPLICATION(app_));
  g_application_quit(G_APPLICATION(app_));
}

// ------------------------------------------------------------ alert

int GtkDesktop::ask(const Alert& alert) {
  // A dialog tied to a hidden window could stay out of sight with it, so the question then stands
  // alone.
  GtkWindow* parent = window_ && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr;
  // The text goes in through "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             alert.message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informative.c_str());
  // Each button's response id is its index, here 0 for "Keep running" and 1 for "Quit anyway".
  // GTK's own responses are negative, so the two can't be confused.
  for (size_t i = 0; i < alert.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons[i].c_str(), static_cast<int>(i));
  // The first button is the safe one, as on macOS.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  gtk_window_set_title(GTK_WINDOW(dialog), alert.message.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_present(GTK_WINDOW(dialog));
  // Runs a nested main loop: posted tasks, menu clicks and signals are still handled while the
  // question is open.
  const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closing the dialog gives a negative response, such as -4, which becomes -1; with two buttons,
  // 0 and 1 pass through.
  return answer >= 0 && answer < static_cast<int>(alert.buttons.size()) ? answer : -1;
}

// ------------------------------------------------------------ indicator

void GtkDesktop::create_indicator(const std::string& resource_dir) {
  // A coloured icon: a notification area may be light or dark, and Linux has
  // no template images.
  const std::string icon = plat::join(resource_dir, DESKTOP_ICON);
  std::error_code ec;
  // With the error code passed in, a path that can't be examined counts as no icon instead of
  // throwing.
  has_icon_ = std::filesystem::is_regular_file(icon, ec);
  indicator_ = app_indicator_new(LABEL, has_icon_ ? icon.c_str() : "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator_, WINDOW_TITLE);
  GtkWidget* menu = gtk_menu_new();
  menu_item(menu, MENU_OPEN, "open");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  // No action makes it a disabled line of text, which `set_status` rewrites.
  status_item_ = menu_item(menu, MENU_STATUS_FIRST, nullptr);
  menu_item(menu, MENU_RESCAN, "rescan");
  menu_item(menu, MENU_FOLDER, "folder");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  menu_item(menu, MENU_QUIT, "quit");
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // Empty texts give an empty label beside an icon, or the fallback title without one, by the same
  // rule as later updates.
  const std::string title = item_title({}, has_icon_);
  app_indicator_set_label(indicator_, title.c_str(), LABEL_GUIDE);
  // A new indicator is passive and not shown; activating it last means it appears with its menu
  // and label ready.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

// An item that activates the application's action; without one it is disabled.
GtkWidget* GtkDesktop::menu_item(GtkWidget* menu, const char* title, const char* action) {
  GtkWidget* item = gtk_menu_item_new_with_label(title);
  if (action) {
    // The handler's one data pointer carries the action's name, so the application travels on the
    // item itself. It is borrowed, which is why the menu must be built after `claim` has settled
    // on an application.
    g_object_set_data(G_OBJECT(item), "plenvik-app", app_);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer name) {
                       auto* app = static_cast<GActionGroup*>(g_object_get_data(G_OBJECT(it), "plenvik-app"));
                       g_action_group_activate_action(app, static_cast<const char*>(name), nullptr);
                     }),
                     const_cast<char*>(action));
  } else {
    gtk_widget_set_sensitive(item, FALSE);
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void GtkDesktop::set_status(const StatusTexts& texts) {
  // Once the indicator exists and `create_indicator` has returned, the status item is set too, so
  // this one test covers both.
  if (!indicator_) return;
  const std::string title = item_title(texts, has_icon_);
  app_indicator_set_label(indicator_, title.c_str(), LABEL_GUIDE);
  gtk_menu_item_set_label(GTK_MENU_ITEM(status_item_), texts.line.c_str());
}

void GtkDesktop::post(std::function<void()> task) {
  using Task = std::function<void()>;
  // GLib passes the callback a bare pointer, so the task needs a place on the heap.
  auto owned = std::make_unique<Task>(std::move(task));
  // May be called from any thread: the source joins the default main context, which the main
  // thread runs. It fires once, and the last function frees the task when the source goes, even if
  // it never ran.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer t) {
        (*static_cast<Task*>(t))();
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer t) { std::unique_ptr<Task>(static_cast<Task*>(t)); });
}

}  // namespace

// The desktop keeps a reference to `events`, so the shell must outlive it; `main` does this by
// declaring the shell first.
std::unique_ptr<Desktop> make_desktop(DesktopEvents& events) { return std::make_unique<GtkDesktop>(events); }

}  // namespace orvid::shell

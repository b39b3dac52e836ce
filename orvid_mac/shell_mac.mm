// The shell's desktop side on macOS: an AppKit window holding a WKWebView of
// the panel, the menu-bar status item with its menu, the Dock icon through
// the activation policy, and the application delegate's reopen and terminate
// answers. Built with ARC. Every call here happens on the main thread; other
// threads reach it only through post().
#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "orvid/plat.h"
#include "orvid_mac/shell.h"

using orvid::shell::DesktopEvents;
using orvid::shell::MenuAction;

static NSString* ns(const std::string& s) { return [NSString stringWithUTF8String:s.c_str()]; }

// Answers AppKit on behalf of the shell: the Dock icon clicked or the
// application opened again, a termination request, the window's close button.
@interface OrvidAppDelegate : NSObject <NSApplicationDelegate, NSWindowDelegate>
@property(nonatomic, assign) DesktopEvents* events;
@end

@implementation OrvidAppDelegate
- (void)applicationDidFinishLaunching:(NSNotification*)note {
  self.events->on_loop_started();
}
- (BOOL)applicationShouldHandleReopen:(NSApplication*)app hasVisibleWindows:(BOOL)visible {
  self.events->on_reopen();
  return YES;
}
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)app {
  return self.events->on_terminate() ? NSTerminateNow : NSTerminateCancel;
}
- (void)applicationWillTerminate:(NSNotification*)note {
  self.events->on_will_end();
}
// The window stays when its close button is used: it hides instead.
- (BOOL)applicationShouldTerminateAfterLastWindowClosed:(NSApplication*)app {
  return NO;
}
- (BOOL)windowShouldClose:(NSWindow*)window {
  return self.events->on_close() ? YES : NO;
}
@end

// The menu-bar item's actions.
@interface MenuTarget : NSObject
@property(nonatomic, assign) DesktopEvents* events;
@end

@implementation MenuTarget
- (void)open:(id)sender {
  self.events->on_menu(MenuAction::open);
}
- (void)rescan:(id)sender {
  self.events->on_menu(MenuAction::rescan);
}
- (void)folder:(id)sender {
  self.events->on_menu(MenuAction::folder);
}
- (void)quit:(id)sender {
  self.events->on_menu(MenuAction::quit);
}
@end

namespace orvid::shell {
namespace {

NSColor* colour_of(const std::string& hex) {
  const unsigned long rgb = std::strtoul(hex.c_str() + (hex.empty() || hex[0] != '#' ? 0 : 1), nullptr, 16);
  return [NSColor colorWithSRGBRed:((rgb >> 16) & 0xff) / 255.0
                             green:((rgb >> 8) & 0xff) / 255.0
                              blue:(rgb & 0xff) / 255.0
                             alpha:1.0];
}

std::runtime_error failure(NSException* e) {
  return std::runtime_error(e.reason ? std::string(e.reason.UTF8String) : std::string(e.name.UTF8String));
}

class MacDesktop final : public Desktop {
 public:
  explicit MacDesktop(DesktopEvents& events) : ev_(events) {}

  // One copy per bundle: Launch Services hands a second start to the running
  // application as a reopen.
  bool claim(bool) override { return true; }

  void run(const WindowSetup& setup, const std::string& resource_dir) override {
    @autoreleasepool {
      [NSApplication sharedApplication];
      delegate_ = [OrvidAppDelegate new];
      delegate_.events = &ev_;
      NSApp.delegate = delegate_;
      NSApp.mainMenu = main_menu();
      install_mac_bits(resource_dir);
      create_window(setup);
      // Hidden (--background): the Dock icon goes once the loop runs (hide_dock).
      if (!setup.hidden) show_window();
      [NSApp run];
    }
  }

  void show_window() override {
    if (!window_) return;
    @try {
      [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
      [window_ makeKeyAndOrderFront:nil];
      if (window_.miniaturized) [window_ deminiaturize:nil];
      [NSApp activateIgnoringOtherApps:YES];
    } @catch (NSException* e) {
      throw failure(e);
    }
  }

  void hide_window() override {
    if (!window_) return;
    [window_ orderOut:nil];
    hide_dock();
  }

  void hide_dock() override {
    @try {
      [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
    } @catch (NSException*) {
      // The Dock icon stays; nothing else depends on it.
    }
  }

  int ask(const Alert& alert) override {
    @try {
      [NSApp activateIgnoringOtherApps:YES];
      NSAlert* a = [NSAlert new];
      a.messageText = ns(alert.message);
      a.informativeText = ns(alert.informative);
      for (const auto& b : alert.buttons) [a addButtonWithTitle:ns(b)];
      const NSModalResponse r = [a runModal];
      const long index = static_cast<long>(r) - static_cast<long>(NSAlertFirstButtonReturn);
      return index >= 0 && index < static_cast<long>(alert.buttons.size()) ? static_cast<int>(index) : -1;
    } @catch (NSException* e) {
      throw failure(e);
    }
  }

  void set_status(const StatusTexts& texts) override {
    if (!item_) return;
    item_.button.title = ns(item_title(texts, has_icon_));
    status_line_.title = ns(texts.line);
  }

  void post(std::function<void()> task) override {
    dispatch_async(dispatch_get_main_queue(), ^{
      task();
    });
  }

  void terminate() override { [NSApp terminate:nil]; }

 private:
  // The status item, built on the main thread once the loop runs.
  void install_mac_bits(const std::string& resource_dir) {
    const std::string icon = orvid::plat::join(resource_dir, MENUBAR_ICON);
    dispatch_async(dispatch_get_main_queue(), ^{
      build_status_item(icon);
    });
  }

  void build_status_item(const std::string& icon_path) {
    item_ = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
    NSImage* icon = [[NSImage alloc] initWithContentsOfFile:ns(icon_path)];
    has_icon_ = icon != nil;
    if (icon) {
      icon.size = NSMakeSize(18, 18);
      icon.template = YES;  // tinted for light and dark menu bars
      item_.button.image = icon;
      item_.button.imagePosition = NSImageLeft;
    } else {
      item_.button.title = ns(MENU_FALLBACK_TITLE);
    }
    target_ = [MenuTarget new];
    target_.events = &ev_;
    NSMenu* menu = [NSMenu new];
    menu.autoenablesItems = NO;
    add_item(menu, MENU_OPEN, @selector(open:), @"o");
    [menu addItem:[NSMenuItem separatorItem]];
    status_line_ = add_item(menu, MENU_STATUS_FIRST, nil, @"");
    add_item(menu, MENU_RESCAN, @selector(rescan:), @"");
    add_item(menu, MENU_FOLDER, @selector(folder:), @"");
    [menu addItem:[NSMenuItem separatorItem]];
    add_item(menu, MENU_QUIT, @selector(quit:), @"q");
    item_.menu = menu;
  }

  NSMenuItem* add_item(NSMenu* menu, const char* title, SEL action, NSString* key) {
    NSMenuItem* it = [[NSMenuItem alloc] initWithTitle:ns(title) action:action keyEquivalent:key];
    if (action) {
      it.target = target_;
    } else {
      it.enabled = NO;
    }
    [menu addItem:it];
    return it;
  }

  // The application's own menus: Quit (Cmd-Q goes through the delegate's
  // termination answer), and Edit so the panel's text can be copied.
  NSMenu* main_menu() {
    NSMenu* bar = [NSMenu new];
    NSMenu* app = [NSMenu new];
    [app addItemWithTitle:@"Hide Plenvik" action:@selector(hide:) keyEquivalent:@"h"];
    [app addItem:[NSMenuItem separatorItem]];
    [app addItemWithTitle:ns(MENU_QUIT) action:@selector(terminate:) keyEquivalent:@"q"];
    NSMenu* edit = [[NSMenu alloc] initWithTitle:@"Edit"];
    [edit addItemWithTitle:@"Undo" action:@selector(undo:) keyEquivalent:@"z"];
    [edit addItemWithTitle:@"Redo" action:@selector(redo:) keyEquivalent:@"Z"];
    [edit addItem:[NSMenuItem separatorItem]];
    [edit addItemWithTitle:@"Cut" action:@selector(cut:) keyEquivalent:@"x"];
    [edit addItemWithTitle:@"Copy" action:@selector(copy:) keyEquivalent:@"c"];
    [edit addItemWithTitle:@"Paste" action:@selector(paste:) keyEquivalent:@"v"];
    [edit addItemWithTitle:@"Select All" action:@selector(selectAll:) keyEquivalent:@"a"];
    NSMenu* window = [[NSMenu alloc] initWithTitle:@"Window"];
    [window addItemWithTitle:@"Close" action:@selector(performClose:) keyEquivalent:@"w"];
    [window addItemWithTitle:@"Minimize" action:@selector(performMiniaturize:) keyEquivalent:@"m"];
    for (NSMenu* m in @[ app, edit, window ]) {
      NSMenuItem* holder = [NSMenuItem new];
      holder.submenu = m;
      [bar addItem:holder];
    }
    NSApp.windowsMenu = window;
    return bar;
  }

  void create_window(const WindowSetup& setup) {
    const NSWindowStyleMask style = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                    NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;
    window_ = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, setup.width, setup.height)
                                          styleMask:style
                                            backing:NSBackingStoreBuffered
                                              defer:NO];
    window_.title = ns(setup.title);
    window_.contentMinSize = NSMakeSize(setup.min_width, setup.min_height);
    window_.releasedWhenClosed = NO;
    window_.backgroundColor = colour_of(setup.background);
    window_.delegate = delegate_;
    [window_ center];
    // The default store is persistent (never private browsing). WebKit keeps
    // it in the application's own container: its folder can't be chosen
    // through the documented interface.
    WKWebViewConfiguration* config = [WKWebViewConfiguration new];
    config.websiteDataStore = [WKWebsiteDataStore defaultDataStore];
    WKWebView* view = [[WKWebView alloc] initWithFrame:NSMakeRect(0, 0, setup.width, setup.height)
                                         configuration:config];
    if (@available(macOS 12.0, *)) view.underPageBackgroundColor = colour_of(setup.background);
    window_.contentView = view;
    [view loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:ns(setup.url)]]];
  }

  DesktopEvents& ev_;
  OrvidAppDelegate* delegate_ = nil;
  MenuTarget* target_ = nil;
  NSWindow* window_ = nil;
  NSStatusItem* item_ = nil;
  NSMenuItem* status_line_ = nil;
  bool has_icon_ = false;
};

}  // namespace

std::unique_ptr<Desktop> make_desktop(DesktopEvents& events) { return std::make_unique<MacDesktop>(events); }

}  // namespace orvid::shell

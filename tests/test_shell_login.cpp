// Starting at login: the application bundle rule, the macOS login item (its
// property list and when an older item is retired), and the Linux desktop
// entries written by the same rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "orvid/drives.h"
#include "orvid/plat_clock.h"
#include "orvid_mac/shell.h"
#include "orvid_mac/shell_login.h"
#include "tests/testlib.h"

namespace orvid::shell {
namespace {

namespace fs = std::filesystem;
using orvid::testing::FakeTools;
using orvid::testing::read_file;
using orvid::testing::TempDir;
using orvid::testing::write_file;

// The path's application bundle is /Applications/Plenvik.app. LoginEnv::ctx falls back to this
// program, so a test naming no other one runs as the installed copy.
const std::string EXE = "/Applications/Plenvik.app/Contents/MacOS/Plenvik";

// A log that was never created gives an empty list, so a test can assert that nothing was logged
// without checking for the file first.
std::vector<std::string> log_lines(const AppLog& log) {
  std::vector<std::string> lines;
  if (!fs::exists(log.path())) return lines;
  std::istringstream in(read_file(log.path()));
  // substr throws when a line has fewer than 20 characters, so a changed time stamp format breaks
  // the tests that read lines here.
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(20));  // without the time stamp
  return lines;
}

TEST(BundlePath, OnlyAnExecutableInsideAnAppBundleCounts) {
  struct Case {
    std::string exe;
    std::optional<std::string> bundle;
  } cases[] = {
      {EXE, "/Applications/Plenvik.app"},
      {"/Users/anna/Downloads/Plenvik 2.app/Contents/MacOS/Plenvik", "/Users/anna/Downloads/Plenvik 2.app"},
      {"/usr/local/bin/plenvik-app", std::nullopt},
      {"/Applications/Plenvik/Contents/MacOS/Plenvik", std::nullopt},  // folder not ending in .app
      // A bundle inside a bundle's MacOS folder splits into three pieces.
      {"/A.app/Contents/MacOS/B.app/Contents/MacOS/B", std::nullopt},
      {"/Contents/MacOS/Plenvik", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_path_for(c.exe), c.bundle) << c.exe;
}

TEST(LoginPlist, HoldsExactlyTheKeysLaunchdNeeds) {
  const std::string xml = login_plist({EXE, "--background"}, "/Users/anna/Library/Application Support/Fenlark/stderr.log");
  const json expected = {
      {"Label", "com.plenvik.agent"},
      {"ProgramArguments", {EXE, "--background"}},
      {"RunAtLoad", true},
      {"KeepAlive", {{"SuccessfulExit", false}}},
      {"LimitLoadToSessionType", "Aqua"},
      {"ProcessType", "Interactive"},
      {"StandardErrorPath", "/Users/anna/Library/Application Support/Fenlark/stderr.log"},
  };
  // Comparing the parsed form rather than the text leaves key order and white space free to
  // change.
  const json parsed = drives::parse_plist(xml);
  ASSERT_TRUE(parsed.is_object());
  // The loop below would miss a key that is in the plist but not in the expected list; the equal
  // size rules that out.
  EXPECT_EQ(parsed.size(), expected.size());
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(parsed[key], value) << key;
  // The document type is looked for in the raw text because the parsed value no longer carries it.
  EXPECT_NE(xml.find("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\""), std::string::npos);
}

TEST(LoginPlist, ArgumentsSurviveCharactersXmlMustEscape) {
  TempDir tmp;
  // Written raw, the & and the < would end the XML text early. The path goes through the writer
  // and then the reader, so escaping and unescaping have to agree.
  const std::vector<std::string> args{"/Volumes/R&D <test>/Plenvik.app/Contents/MacOS/Plenvik", "--background"};
  write_file(tmp / "item.plist", login_plist(args, "/tmp/stderr.log"));
  EXPECT_EQ(plist_arguments((tmp / "item.plist").string()), args);
}

// Three different failures give the same answer: no file, XML cut off in the middle, and a
// well-formed plist without ProgramArguments. None of them may throw.
TEST(LoginPlist, MissingOrBrokenFilesHaveNoArguments) {
  TempDir tmp;
  write_file(tmp / "broken.plist", "<plist><dict><key>ProgramArguments");
  write_file(tmp / "no-args.plist", "<plist version=\"1.0\"><dict><key>Label</key><string>x</string></dict></plist>");
  EXPECT_EQ(plist_arguments((tmp / "missing.plist").string()), std::nullopt);
  EXPECT_EQ(plist_arguments((tmp / "broken.plist").string()), std::nullopt);
  EXPECT_EQ(plist_arguments((tmp / "no-args.plist").string()), std::nullopt);
}

// A home folder, a fake launchctl that records its arguments, and the clock
// the 1.5-second pause after a bootout waits on.
struct LoginEnv {
  // The order of the members matters: log builds its path from data, so data has to be declared
  // first. Destruction runs the other way round, so the log goes before its folder.
  TempDir home, data;
  FakeTools tools;
  plat::FakeClock clock;
  AppLog log{(data / "app.log").string()};

  // Each argument goes on its own line, and calls append to one file, so the text shows both what
  // was asked and in which order. The single quotes keep a temp path with spaces whole.
  LoginEnv() { tools.add("launchctl", "printf '%s\\n' \"$@\" >> '" + (data / "launchctl.txt").string() + "'"); }
  // The context holds pointers to this object's clock and log, so it must not outlive the
  // LoginEnv. The "501" is what turns up again in the target gui/501/com.plenvik.agent.
  LoginContext ctx(const std::string& exe = EXE) {
    return {exe, home.str(), "501", data.str(), &clock, &log};
  }
  std::string item() const { return login_item_path(home.str()); }
  // An empty result means launchctl never ran: even a call without arguments would make printf
  // leave a line break.
  std::string launchctl() const {
    return fs::exists(data / "launchctl.txt") ? read_file(data / "launchctl.txt") : "";
  }
};

TEST(EnsureLoginItem, WritesAMissingItemWithoutBootingAnythingOut) {
  LoginEnv env;
  // This runs on the test's own thread and nobody advances the fake clock, so the path for a
  // missing item must not reach the pause after a bootout.
  ensure_login_item(env.ctx());
  EXPECT_EQ(env.item(), env.home.str() + "/Library/LaunchAgents/com.plenvik.agent.plist");
  EXPECT_EQ(plist_arguments(env.item()), (std::vector<std::string>{EXE, "--background"}));
  EXPECT_EQ(drives::parse_plist(read_file(env.item()))["StandardErrorPath"], env.data.str() + "/stderr.log");
  EXPECT_EQ(env.launchctl(), "");
  EXPECT_EQ(log_lines(env.log), std::vector<std::string>{"login item written"});
}

TEST(EnsureLoginItem, LeavesACurrentItemAlone) {
  // The StandardErrorPath differs from the one env.ctx() would lead to, so a rewrite would show up
  // in the byte comparison below.
  LoginEnv env;
  // Written by hand with extra keys: only ProgramArguments decides.
  const std::string mine = login_plist({EXE, "--background"}, "/elsewhere/stderr.log");
  write_file(env.item(), mine);
  ensure_login_item(env.ctx());
  EXPECT_EQ(read_file(env.item()), mine);
  EXPECT_EQ(env.launchctl(), "");
  EXPECT_TRUE(log_lines(env.log).empty());
}

TEST(EnsureLoginItem, NothingOutsideAnApplicationBundle) {
  LoginEnv env;
  ensure_login_item(env.ctx("/usr/local/bin/plenvik-app"));
  EXPECT_FALSE(fs::exists(env.item()));
  // Stronger than an empty log: the file must not exist at all, so neither building the AppLog nor
  // the early return may create it.
  EXPECT_FALSE(fs::exists(env.log.path()));
}

TEST(EnsureLoginItem, RetiresAnItemStartingAnotherCopyThenWritesItsOwn) {
  LoginEnv env;
  const std::string older = "/Users/anna/Downloads/Plenvik.app/Contents/MacOS/Plenvik";
  write_file(env.item(), login_plist({older, "--background"}, "/x/stderr.log"));
  // The call blocks in the pause, so it needs a thread of its own while this one moves the clock.
  // Without std::launch::async the library may put the work off until get(), and nobody would be
  // waiting on the clock.
  auto done = std::async(std::launch::async, [&] { ensure_login_item(env.ctx()); });
  // Booted out, then paused before anything is written.
  ASSERT_TRUE(env.clock.await_waiting(1));
  EXPECT_EQ(env.launchctl(), "bootout\ngui/501/com.plenvik.agent\n");
  EXPECT_EQ(plist_arguments(env.item()), (std::vector<std::string>{older, "--background"}));
  // 1499 ms is one short of the 1500 ms pause, so the call must still be blocked; the single
  // millisecond added afterwards makes up the rest and releases it.
  env.clock.advance(std::chrono::milliseconds(1499));
  // A wait of zero only polls the future, so no real time passes here.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  env.clock.advance(std::chrono::milliseconds(1));
  // get() waits for the worker to end and rethrows anything it threw, so the item and the log are
  // complete when they are read below.
  done.get();
  EXPECT_EQ(plist_arguments(env.item()), (std::vector<std::string>{EXE, "--background"}));
  EXPECT_EQ(log_lines(env.log),
            (std::vector<std::string>{"retired the older Plenvik (" + older + ")", "login item written"}));
}

// Text that cannot be parsed yields no arguments, so no other copy is known that would have to be
// stopped. The item is simply overwritten, again without touching the clock.
TEST(EnsureLoginItem, AnUnreadableItemIsReplacedWithoutABootout) {
  LoginEnv env;
  write_file(env.item(), "not a property list");
  ensure_login_item(env.ctx());
  EXPECT_EQ(plist_arguments(env.item()), (std::vector<std::string>{EXE, "--background"}));
  EXPECT_EQ(env.launchctl(), "");
}

// --- Linux desktop entries ---

TEST(ExecValue, ArgumentsComeBackUnchanged) {
  // The rows cover a space, the characters that need a backslash inside quotes, the percent sign,
  // a tab and an empty argument. The last one would vanish on reading if it were written without
  // quotes.
  const std::vector<std::vector<std::string>> cases = {
      {"/opt/plenvik/plenvik-app", "--background"},
      {"/home/anna/My Apps/plenvik-app"},
      {"/srv/\"quoted\" $HOME `x` \\back/plenvik-app", "--background"},
      {"/srv/100%/plenvik-app"},
      {"/srv/tab\there/plenvik-app", ""},
  };
  for (const auto& args : cases) EXPECT_EQ(parse_exec(exec_value(args)), args) << exec_value(args);
}

// A space calls for quotes; a percent sign is doubled instead, because a single one starts a field
// code in an Exec line. When reading, the two blanks before --background count as one separator
// and yield no empty argument.
TEST(ExecValue, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(exec_value({"/opt/plenvik/plenvik-app", "--background"}), "/opt/plenvik/plenvik-app --background");
  EXPECT_EQ(exec_value({"/home/anna/My Apps/plenvik-app"}), "\"/home/anna/My Apps/plenvik-app\"");
  EXPECT_EQ(exec_value({"/srv/100%/a"}), "/srv/100%%/a");
  // Reading an entry another program wrote.
  EXPECT_EQ(parse_exec("\"/opt/Plenvik Old/plenvik-app\"  --background"),
            (std::vector<std::string>{"/opt/Plenvik Old/plenvik-app", "--background"}));
}

TEST(DesktopEntry, SetsExecAndIconAndKeepsTheRest) {
  // Exec and Icon are replaced where they stand, so Terminal stays the last line.
  const std::string tmpl = "[Desktop Entry]\nName=Plenvik\nExec=plenvik-app\nIcon=plenvik\nTerminal=false\n";
  EXPECT_EQ(desktop_entry(tmpl, {"/opt/p/plenvik-app", "--background"}, "/opt/p/plenvik.png"),
            "[Desktop Entry]\nName=Plenvik\nExec=/opt/p/plenvik-app --background\nIcon=/opt/p/plenvik.png\n"
            "Terminal=false\n");
  // With neither line in the template, both are added at the end, Exec before Icon.
  EXPECT_EQ(desktop_entry("[Desktop Entry]\nName=Plenvik\n", {"/a"}, "/i.png"),
            "[Desktop Entry]\nName=Plenvik\nExec=/a\nIcon=/i.png\n");
}

// As in LoginEnv, data comes before log because the log's path is built from it, and ctx hands out
// a pointer to that log. The context has no clock: replacing an entry involves no pause.
struct EntryEnv {
  TempDir home, res, data;
  AppLog log{(data / "app.log").string()};
  EntryEnv() { write_file(res / "plenvik.desktop", "[Desktop Entry]\nName=Plenvik\nExec=plenvik-app\nIcon=plenvik\n"); }
  EntryContext ctx(const std::string& exe) {
    return {exe, (home / ".config").string(), (home / ".local/share").string(), res.str(), &log};
  }
  // Both entries have the same file name and differ only in their base folder, .config here and
  // .local/share for the menu.
  fs::path autostart() const { return home / ".config/autostart/com.plenvik.agent.desktop"; }
  fs::path menu() const { return home / ".local/share/applications/com.plenvik.agent.desktop"; }
};

TEST(DesktopEntries, AutostartInTheBackgroundAndAMenuEntry) {
  EntryEnv env;
  ensure_desktop_entries(env.ctx("/opt/p/plenvik-app"));
  // The icon is the resource folder plus plenvik.png. No such image is ever created here, so the
  // path is written without needing the file.
  EXPECT_EQ(read_file(env.autostart()), "[Desktop Entry]\nName=Plenvik\nExec=/opt/p/plenvik-app --background\nIcon=" +
                                            env.res.str() + "/plenvik.png\n");
  EXPECT_EQ(entry_arguments(env.menu().string()), std::vector<std::string>{"/opt/p/plenvik-app"});
  EXPECT_EQ(log_lines(env.log), (std::vector<std::string>{"autostart entry written", "menu entry written"}));
}

TEST(DesktopEntries, CurrentEntriesAreLeftAlone) {
  EntryEnv env;
  ensure_desktop_entries(env.ctx("/opt/p/plenvik-app"));
  // The user turned autostart off in their desktop's settings.
  write_file(env.autostart(), read_file(env.autostart()) + "X-GNOME-Autostart-enabled=false\n");
  const std::string before = read_file(env.autostart());
  // Drops the lines of the first run, so whatever is logged from here on belongs to the second.
  // The added line leaves Exec as it was, and the entry still counts as current.
  fs::remove(env.log.path());
  ensure_desktop_entries(env.ctx("/opt/p/plenvik-app"));
  EXPECT_EQ(read_file(env.autostart()), before);
  EXPECT_TRUE(log_lines(env.log).empty());
}

TEST(DesktopEntries, EntriesOfAnotherCopyAreReplaced) {
  EntryEnv env;
  ensure_desktop_entries(env.ctx("/home/anna/old/plenvik-app"));
  fs::remove(env.log.path());
  ensure_desktop_entries(env.ctx("/opt/p/plenvik-app"));
  EXPECT_EQ(entry_arguments(env.autostart().string()),
            (std::vector<std::string>{"/opt/p/plenvik-app", "--background"}));
  EXPECT_EQ(entry_arguments(env.menu().string()), std::vector<std::string>{"/opt/p/plenvik-app"});
  // Two entries are replaced, but the older copy is reported once, ahead of both writes.
  EXPECT_EQ(log_lines(env.log), (std::vector<std::string>{"retired the older Plenvik (/home/anna/old/plenvik-app)",
                                                          "autostart entry written", "menu entry written"}));
}

TEST(DesktopEntries, NoTemplateWritesNothing) {
  EntryEnv env;
  fs::remove(env.res / "plenvik.desktop");
  ensure_desktop_entries(env.ctx("/opt/p/plenvik-app"));
  EXPECT_FALSE(fs::exists(env.autostart()));
  EXPECT_FALSE(fs::exists(env.menu()));
  // The missing template is reported in one line for both entries, with the folder that was
  // searched.
  EXPECT_EQ(log_lines(env.log), std::vector<std::string>{"no plenvik.desktop in " + env.res.str() + ": no desktop entries"});
}

}  // namespace
}  // namespace orvid::shell

/*
 * Checks path handling and desktop actions under the rules of several systems on whichever one
 * runs the tests. Most path tests are tables of inputs and expected results, with a ScopedOs
 * choosing the system where the rules differ. The desktop tests put fake tools on the path, call
 * the action, then wait for the file in which the tool recorded its arguments. Resource lookup and
 * link resolution use real temporary folders, since their answers depend on what exists on disk.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <thread>

#include "orvid/plat.h"
#include "tests/testlib.h"

namespace orvid::plat {
namespace {

using orvid::testing::FakeTools;
using orvid::testing::TempDir;
namespace fs = std::filesystem;

struct NormCase {
  Os os;
  const char* in;
  const char* out;
};

TEST(Norm, SlashFormPerSystem) {
  // A bare drive gains a slash, but "c:x" does not, because on Windows it means a path relative to
  // the current folder of that drive. Outside Windows a backslash is an ordinary character in a
  // file name, so those rows must come back untouched.
  const NormCase cases[] = {
      {Os::windows, "c:", "C:/"},
      {Os::windows, "c:\\", "C:/"},
      {Os::windows, "C:/x", "C:/x"},
      {Os::windows, "c:x", "C:x"},
      {Os::windows, "E:\\Weddings\\2026", "E:/Weddings/2026"},
      {Os::windows, "\\\\Server\\Share\\a", "//Server/Share/a"},
      {Os::windows, "", ""},
      {Os::mac, "a\\b", "a\\b"},
      {Os::mac, "c:", "c:"},
      {Os::other, "/Volumes/X\\y", "/Volumes/X\\y"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so the override lasts for one row and the next row sets its own.
    ScopedOs os(c.os);
    EXPECT_EQ(norm(c.in), c.out) << c.in;
  }
  EXPECT_EQ(norm_opt(std::nullopt), std::nullopt);
  ScopedOs win(Os::windows);
  EXPECT_EQ(norm_opt(std::string("d:")), "D:/");
}

struct JoinCase {
  Os os;
  const char* base;
  std::array<std::string_view, 3> parts;  // unused slots are empty, which join skips
  const char* out;
};

TEST(Join, SingleSlashesAndSkippedParts) {
  const JoinCase cases[] = {
      {Os::other, "/Volumes/Card/", {"/DCIM/", ""}, "/Volumes/Card/DCIM"},
      {Os::other, "", {""}, "/"},
      {Os::other, "/", {}, "/"},
      {Os::other, "/", {"Volumes"}, "/Volumes"},
      {Os::other, "a", {"b", "c/d", "/e/"}, "a/b/c/d/e"},
      {Os::windows, "E:", {"x"}, "E:/x"},
      {Os::windows, "e:\\", {"Weddings\\2026"}, "E:/Weddings/2026"},
      {Os::mac, "/Volumes", {"a\\b"}, "/Volumes/a\\b"},
  };
  for (const auto& c : cases) {
    ScopedOs os(c.os);
    // All three slots are passed whatever the row uses. For base "a" with "b", "c/d" and "/e/",
    // the outer slashes of the last part go and the inner one of "c/d" stays, giving "a/b/c/d/e".
    EXPECT_EQ(join(c.base, {c.parts[0], c.parts[1], c.parts[2]}), c.out) << c.base;
  }
}

TEST(Real, ResolvesLinksDotsAndMissingTails) {
  TempDir tmp;
  const fs::path target = tmp / "target";
  fs::create_directories(target / "sub");
  fs::create_directory_symlink(target, tmp / "link");
  // The temporary folder may itself lie behind a link, as on macOS, so the expected value is
  // resolved too instead of being built from the raw path.
  const std::string resolved_target = fs::canonical(target).string();
  EXPECT_EQ(real((tmp / "link").string()), resolved_target);
  EXPECT_EQ(real((tmp / "link" / "sub" / "..").string()), resolved_target);
  // Nothing exists below the link here: the existing front part is resolved and the missing tail
  // is appended as written.
  EXPECT_EQ(real((tmp / "link" / "missing" / "x.jpg").string()), resolved_target + "/missing/x.jpg");
  // Relative paths come back absolute.
  const std::string rel = real("some/relative");
  EXPECT_TRUE(fs::path(rel).is_absolute()) << rel;
}

TEST(TrailingSlashes, StrippedButARootStaysARoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Volumes/A/", "/Volumes/A"}, {"/Volumes/A///", "/Volumes/A"}, {"/Volumes/A", "/Volumes/A"},
      {"/", "/"},                    {"///", "/"},                    {"C:/", "C:/"},
      {"C:/x/", "C:/x"},             {"", ""},                        {"rel/", "rel"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_trailing_slashes(in), out) << in;
}

TEST(Within, ThePathItselfOrBelowNeverALookAlike) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  // A plain prefix test would accept "/Volumes/AB" under "/Volumes/A"; the match has to end at a
  // slash or at the end of the path. Roots such as "/" and "E:/" already end in their slash and
  // must still contain what lies below them.
  const Case cases[] = {
      {"/Volumes/A", "/Volumes/A", true},   {"/Volumes/A/x.jpg", "/Volumes/A", true},
      {"/Volumes/AB", "/Volumes/A", false}, {"/Volumes", "/Volumes/A", false},
      {"/Users/me/x", "/", true},           {"/", "/", true},
      {"E:/Weddings", "E:/", true},         {"F:/Weddings", "E:/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(within(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

TEST(ComputerWord, PerSystem) {
  const std::pair<Os, const char*> cases[] = {{Os::mac, "Mac"}, {Os::windows, "PC"}, {Os::other, "computer"}};
  for (auto [os, word] : cases) {
    ScopedOs s(os);
    EXPECT_EQ(computer_word(), word);
  }
}

TEST(PathParts, BaseAndParent) {
  EXPECT_EQ(base_name("a/b/c.jpg"), "c.jpg");
  EXPECT_EQ(base_name("c.jpg"), "c.jpg");
  EXPECT_EQ(parent_of("a/b/c.jpg"), "a/b");
  EXPECT_EQ(parent_of("c.jpg"), "");
}

// Fake tools record their arguments so the desktop actions can be checked.
class DesktopActions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written aside and moved into place, so a log that exists is complete.
    for (const char* tool : {"open", "xdg-open", "explorer", "chflags"}) {
      const std::string file = (log.path() / tool).string();
      // Each argument goes on its own line, which lets the tests see where one argument ends. The
      // paths sit in single quotes in the script, so the temporary folder's name must not contain
      // one.
      tools.add(tool, "printf '%s\\n' \"$@\" > '" + file + ".part' && mv '" + file + ".part' '" + file + "'");
    }
  }
  // Polls because an action may return before its tool has run. After 20 seconds it gives a marker
  // text instead of failing, so the comparison in the test shows what was missing. Logs are not
  // cleared between calls, so a test can check a given tool just once.
  std::string logged(const std::string& tool) {
    const auto p = log.path() / tool;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(p) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(p) ? orvid::testing::read_file(p) : "<not run>";
  }
  TempDir log;
  FakeTools tools;
};

TEST_F(DesktopActions, RevealUsesEachSystemsFileManager) {
  {
    ScopedOs os(Os::mac);
    reveal("/Volumes/A/x.jpg");
    EXPECT_EQ(logged("open"), "-R\n/Volumes/A/x.jpg\n");
  }
  {
    ScopedOs os(Os::windows);
    reveal("E:/Weddings/x.jpg");
    // The switch and the path arrive as two arguments, and the path is turned back to backslashes.
    EXPECT_EQ(logged("explorer"), "/select,\nE:\\Weddings\\x.jpg\n");
  }
  {
    ScopedOs os(Os::other);
    reveal("/media/A/x.jpg");
    // No file is selected here; the folder that holds it is opened instead.
    EXPECT_EQ(logged("xdg-open"), "/media/A\n");
  }
}

TEST_F(DesktopActions, OpenFolderAndHideFile) {
  {
    ScopedOs os(Os::other);
    open_folder("/media/A");
    EXPECT_EQ(logged("xdg-open"), "/media/A\n");
  }
  {
    ScopedOs os(Os::mac);
    hide_file("/Volumes/A/.orvid.json");
    EXPECT_EQ(logged("chflags"), "hidden\n/Volumes/A/.orvid.json\n");
  }
}

TEST(DesktopActionErrors, MissingToolIsReportedButHideNeverFails) {
  TempDir empty;
  // With an empty folder as the whole PATH, neither the opening tool nor the hiding tool can be
  // found.
  orvid::testing::EnvVar path("PATH", empty.str());
  ScopedOs os(Os::mac);
  EXPECT_THROW(reveal("/x"), std::runtime_error);
  EXPECT_THROW(open_folder("/x"), std::runtime_error);
  EXPECT_NO_THROW(hide_file("/x"));
}

TEST(ResourceDir, PackagedFolderThenSourceFolderThenTheExecutablesFolder) {
  TempDir t;
  fs::create_directories(t / "app/orvid/ui");
  fs::create_directories(t / "build");
  const std::string packaged = (t / "app/plenvik").string(), built = (t / "build/plenvik").string();
  struct Case {
    const char* what;
    std::string exe, source, want;
  };
  // "app" holds orvid/ui beside the executable and "build" does not. The packaged row therefore
  // wins even though a source folder is given, while the built rows fall back to the source folder
  // and then to the executable's own folder.
  const Case cases[] = {
      {"packaged: the panel beside the executable", packaged, "/src", (t / "app").generic_string()},
      {"source build", built, "/src", "/src"},
      {"no source folder known", built, "", (t / "build").generic_string()},
      {"executable unknown", "", "/src", "/src"},
      {"nothing known", "", "", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(resource_dir_for(c.exe, c.source), c.want) << c.what;
}

}  // namespace
}  // namespace orvid::plat

// Trash look-ups and the Windows Recycle Bin's "$I" records, against real
// Recycle Bin folders and the reference listings beside them.
#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "tests/test_watcher_fixture.h"

namespace orvid::watcher::testing {
namespace {

using ::testing::ElementsAre;
using orvid::testing::EnvVar;
using orvid::testing::testdata;

// "index -> original path" from a reference listing (tab-separated, after a header).
std::map<std::string, std::string> listing(const std::string& name) {
  std::ifstream in(testdata("recycle/" + name + ".txt"));
  std::map<std::string, std::string> out;
  bool rows = false;
  for (std::string line; std::getline(in, line);) {
    // getline splits at the newline only, so a carriage return left by a Windows line end would
    // stay on the last column and keep a blank line from counting as empty.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("Index\t")) {
      rows = true;
      continue;
    }
    if (!rows || line.empty()) continue;
    std::vector<std::string> cols;
    std::stringstream s(line);
    for (std::string c; std::getline(s, c, '\t');) cols.push_back(c);
    // Column 0 is the record's file name, column 4 the path. A row ending in a tab with nothing
    // after it yields no last column, so a row whose fifth and final column is empty has four and
    // is dropped.
    if (cols.size() >= 5) out[cols[0]] = cols[4];
  }
  return out;
}

TEST(RecycleBin, OriginalPathsMatchTheReferenceListings) {
  for (const std::string name : {"dir-win10-01", "dir-sample1"}) {
    const auto want = listing(name);
    // A listing that can't be opened gives an empty map without an error, and the loop below would
    // then pass without comparing anything.
    ASSERT_GE(want.size(), 7u) << name;
    for (const auto& [index, path] : want)
      EXPECT_EQ(recycle_original(testdata("recycle/" + name + "/" + index).string()), path) << name << " " << index;
  }
}

TEST(RecycleBin, DamagedRecords) {
  const fs::path bad = testdata("recycle/dir-badfiles");
  // Whole records with odd contents still name their item.
  EXPECT_EQ(recycle_original((bad / "$IW0RYW0.rtf").string()), "\\\\WIN-163RLA0PH3N\\somewhere\\hahaha.rtf");
  EXPECT_EQ(recycle_original((bad / "$I4OZLXW.bmp").string()),
            "\\\\WIN-163RLA0PH3N\\somewhere\\\u09aa\u09b0\u09c0\u0995\u09cd\u09b7\u09be.bmp");
  // Cut short in the middle of a character: what is there, the rest replaced.
  EXPECT_EQ(recycle_original((bad / "$IX1JBL3.djvu").string()),
            "\\\\WIN-163RLA0PH3N\\somewhere\\\u09aa\u09b0\u09c0\ufffd");
  // No path at all, an unknown version, no such file.
  EXPECT_EQ(recycle_original((bad / "$IF47Q09").string()), std::nullopt);
  TempDir t;
  // At 64 bytes the record is not a short one, so the 3 in its first byte is what gets it refused.
  std::string v3(64, '\0');
  v3[0] = 3;
  write_file(t / "$Iv3", v3);
  write_file(t / "$Ishort", "\x02\x00\x00");
  EXPECT_EQ(recycle_original((t / "$Iv3").string()), std::nullopt);
  EXPECT_EQ(recycle_original((t / "$Ishort").string()), std::nullopt);
  EXPECT_EQ(recycle_original((t / "$Inone").string()), std::nullopt);
}

TEST(RecycleBin, TheNewestItemOnceCalledTheNameWins) {
  TempDir mount, home;
  EnvVar home_var("HOME", home.str());
  const fs::path older = mount / "$RECYCLE.BIN" / "S-1-5-21-1000";
  const fs::path newer = mount / "$RECYCLE.BIN" / "S-1-5-21-1001";
  fs::create_directories(older);
  fs::create_directories(newer);
  for (const auto& e : fs::directory_iterator(testdata("recycle/dir-win10-01")))
    fs::copy_file(e.path(), older / e.path().filename());
  // The same original name, deleted later by another user.
  fs::copy_file(testdata("recycle/dir-win10-01/$IQ7LAXT.png"), newer / "$IAAAAAA.png");
  // Both records have the same bytes, so nothing inside them can tell which is newer; the file
  // times are set apart instead. The next line starts from the time already moved back: original
  // minus one hour, then plus two, leaves the second record two hours ahead.
  fs::last_write_time(older / "$IQ7LAXT.png", fs::last_write_time(older / "$IQ7LAXT.png") - std::chrono::hours(1));
  fs::last_write_time(newer / "$IAAAAAA.png", fs::last_write_time(older / "$IQ7LAXT.png") + std::chrono::hours(2));

  EXPECT_EQ(_find_in_recycle_bin(mount.str(), "web-canvas.png"), newer.generic_string() + "/$RAAAAAA.png");
  EXPECT_EQ(_find_in_recycle_bin(mount.str() + "/", "foobat.txt.txt"), older.generic_string() + "/$R7R52EG.txt");
  // The first two characters lie beyond U+FFFF and take two UTF-16 units each, so this match needs
  // surrogate pairs joined correctly.
  EXPECT_EQ(_find_in_recycle_bin(mount.str(), "\U00028CCA\U00028D99\u95aa\u90a8\u9c02"), older.generic_string() + "/$RBBFODN");
  EXPECT_EQ(_find_in_recycle_bin(mount.str(), "nothing.png"), std::nullopt);
}

TEST(Trash, TrashDirsInOrderWithoutFollowingLinks) {
  TempDir mount, home, elsewhere;
  // The user's own trash is part of the result, so HOME must point to an empty folder or the real
  // one could show up in the lists below.
  EnvVar home_var("HOME", home.str());
  fs::create_directories(mount / ".Trashes" / "501");
  fs::create_directories(mount / ".Trashes" / "502");
  fs::create_directories(mount / "$RECYCLE.BIN" / "S-1");
  fs::create_symlink(elsewhere.path(), mount / ".Trashes" / "linked");
  write_file(mount / ".Trashes" / "a-file", "x");
  auto dirs = trash_dirs(mount.str());
  // Directory iteration has no fixed order, so the two .Trashes entries are sorted here. The third
  // is left in place, which checks that the Recycle Bin comes after them.
  std::sort(dirs.begin(), dirs.begin() + 2);
  EXPECT_THAT(dirs, ElementsAre(mount.str() + "/.Trashes/501", mount.str() + "/.Trashes/502",
                                mount.str() + "/$RECYCLE.BIN/S-1"));
  // The home trash was absent from the list above because it did not exist; once made, it comes
  // last.
  fs::create_directories(home / ".Trash");
  EXPECT_EQ(trash_dirs(mount.str() + "/").back(), home.str() + "/.Trash");
  EXPECT_THAT(trash_dirs(std::nullopt), ElementsAre(home.str() + "/.Trash"));
}

TEST(Trash, FindInTrash) {
  TempDir mount, home;
  EnvVar home_var("HOME", home.str());
  const fs::path t = mount / ".Trashes" / "501";
  fs::create_directories(t);
  write_file(t / "IMG_0001 10.31.02.CR3", "x");
  write_file(t / "IMG_0002.CR3", "x");
  // The link's target does not exist, so a check that follows links would miss this entry; the
  // link itself is the trashed item.
  fs::create_symlink(mount / "gone", t / "dangling.lnk");
  write_file(t / ".hidden 10.31.02", "x");
  // The time is inserted between stem and extension, so both must match: IMG_0001.JPG finds
  // nothing although a CR3 with that stem is there.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"IMG_0002.CR3", t.string() + "/IMG_0002.CR3"},
      {"IMG_0001.CR3", t.string() + "/IMG_0001 10.31.02.CR3"},  // Finder's clash name
      {"dangling.lnk", t.string() + "/dangling.lnk"},
      {".hidden", t.string() + "/.hidden 10.31.02"},  // a leading dot starts no extension
      {"IMG_0001.JPG", std::nullopt},
      {"IMG_0003.CR3", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(find_in_trash(mount.str(), name), want) << name;
}

}  // namespace
}  // namespace orvid::watcher::testing

/*
 * Exercises the drive indexer against real folder trees built in a temporary directory: skip rules
 * first, then the lazy folder walk, then the pass that brings the database in line with what the
 * walk found. Each fixture adds to the one before: Tree supplies a drive folder, Index adds a
 * database and a volume, and BlockedIndex runs the pass under an account without rights. The usual
 * pattern is to index once, change the disk, index again and compare the returned counts with the
 * stored rows. Stop callbacks double as hooks for changing the disk or the clock in the middle of
 * a pass. Throughout, a file may be marked absent only when the pass could really have seen it.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "orvid/config.h"
#include "orvid/db.h"
#include "orvid/drives.h"
#include "orvid/indexer.h"
#include "orvid/plat.h"
#include "tests/testlib.h"

namespace {

namespace fs = std::filesystem;
using namespace orvid;
using namespace orvid::indexer;
using orvid::testing::TempDir;
using orvid::testing::write_file;

// Returns a const reference to the defaults, so a test that needs other settings has to copy the
// map before changing it.
const config::SettingsMap& cfg() { return config::DEFAULTS(); }

using orvid::testing::set_mtime;

using orvid::testing::as_nobody;

// ---------------------------------------------------------------- skip rules

TEST(SkipRules, DefaultsAndCaseSensitivity) {
  // A name skipped as a file is skipped as a folder too, while the reverse does not hold: "Render
  // Files" is dropped only when it is a folder, so a plain file of that name is still indexed.
  struct Case {
    const char* name;
    bool skip;
    bool skip_as_dir;
  };
  const Case cases[] = {
      {".DS_Store", true, true},        {"._IMG_0001.JPG", true, true},   {".orvid.json", true, true},
      {"Thumbs.db", true, true},        {"thumbs.db", false, false},      {"Render Files", false, true},
      {"render files", false, false},   {"Catalog.lrdata", false, true},  {"Catalog.lrdata.jpg", false, false},
      {"x.fcpcache", false, true},      {"IMG_0001.CR3", false, false},   {"_IMG.JPG", false, false},
  };
  // The prepared rules and the raw settings map are two ways into should_skip; the loop checks
  // both so that they cannot drift apart.
  const SkipRules rules = SkipRules::from(cfg());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(should_skip(c.name, rules), c.skip);
    EXPECT_EQ(skip_dir(c.name, rules), c.skip_as_dir);
    EXPECT_EQ(should_skip(c.name, cfg()), c.skip);
  }
}

TEST(SkipRules, InSkippedDirLooksAtFoldersOnly) {
  struct Case {
    const char* path;
    bool skipped;
  };
  // Folders are tested at any depth, so one skipped ancestor is enough: "Project/Render
  // Files/x/a.mov" is out because of its second component. An empty path has no folder to test and
  // is not skipped.
  const Case cases[] = {{"Render Files", false},  // the last component is not a folder
                        {"Render Files/a.mov", true},
                        {"Project/Render Files/x/a.mov", true},
                        {"Lr/Cat.lrdata/p.jpg", true},
                        {"Weddings/2024/a.jpg", false},
                        {"", false},
                        {".Trashes/501/a.jpg", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(in_skipped_dir(c.path, cfg()), c.skipped);
  }
}

TEST(SkipRules, StoredSettingsReplaceDefaults) {
  // A stored list takes the place of the default list and is not merged with it, which is why
  // .DS_Store stops being skipped once ignore_names holds only "secret.txt".
  config::SettingsMap s = cfg();
  s["ignore_names"] = json::array({"secret.txt"});
  s["ignore_dir_suffixes"] = json::array({".cache", 7});  // non-text entries are ignored
  EXPECT_TRUE(should_skip("secret.txt", s));
  EXPECT_FALSE(should_skip(".DS_Store", s));
  EXPECT_TRUE(skip_dir("x.cache", s));
}

TEST(SkipRules, CopyTemporariesExactlyOfTheirForm) {
  // The accepted form is a dot, a non-empty name, ".job-", twelve lower-case hex digits and
  // ".dbpart" at the very end. Each refused row breaks one part of it, so a user's own file with a
  // similar name is not mistaken for a leftover copy.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".IMG_0001.CR3.job-0123456789ab.dbpart", true},
      {".a.job-abcdefabcdef.dbpart", true},
      {".job-0123456789ab.dbpart", false},          // no name before the job id
      {"IMG_0001.CR3.job-0123456789ab.dbpart", false},  // no leading dot
      {".a.job-0123456789a.dbpart", false},          // eleven digits
      {".a.job-0123456789abc.dbpart", false},        // thirteen
      {".a.job-0123456789AB.dbpart", false},         // job ids are lower case
      {".a.job-0123456789ag.dbpart", false},
      {".a.job-0123456789ab.dbpart2", false},
      {".a.jab-0123456789ab.dbpart", false},
      {"notes.dbpart", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_copy_temporary(name), want) << name;
}

// ---------------------------------------------------------------- walk

struct Tree : ::testing::Test {
  // Must stay declared before drive, whose initialiser reads it; members are initialised in order
  // of declaration.
  TempDir t;
  fs::path drive = t / "Volumes" / "A";

  // The default content is one byte, which is where the size 1 in later lists of removed files
  // comes from.
  void file(const std::string& rel, const std::string& content = "x") { write_file(drive / rel, content); }
  std::string abs(const std::string& rel) const { return (drive / rel).generic_string(); }
};

// Drains the walk into a set, so callers compare which files were found and not their order. Tests
// that care about order call next() themselves.
std::set<std::string> paths_of(Walk&& w) {
  std::set<std::string> out;
  for (const auto& item : w) out.insert(item.path);
  return out;
}

TEST_F(Tree, WalkSkipsClutterLinksAndCacheFolders) {
  file("a.jpg", "12345");
  file("sub/b.cr3");
  file(".DS_Store");
  file("._a.jpg");
  file(".orvid.json");
  file("Project/Render Files/r.mov");
  file("Lr/Cat.lrdata/p.jpg");
  file(".Spotlight-V100/store.db");
  // Matches the copy-temporary form, with "b2.cr3" as the name before the job id. It is absent
  // from both expected sets below, so it counts as clutter even for copies.
  file("sub/.b2.cr3.job-0123456789ab.dbpart");
  // The link targets are a real folder and a real file outside the drive; a walk that followed
  // links would therefore yield extra paths and fail the comparison.
  write_file(t / "outside" / "o.jpg", "x");
  fs::create_directory_symlink(t / "outside", drive / "linkdir");
  fs::create_symlink(t / "outside" / "o.jpg", drive / "link.jpg");
#ifndef _WIN32
  // A named pipe is neither a regular file nor a folder, and opening one for reading can block
  // until a writer appears, so the walk has to pass over it.
  ASSERT_EQ(::mkfifo((drive / "pipe").c_str(), 0644), 0);  // no named pipes in folders on Windows
#endif

  EXPECT_EQ(paths_of(Walk(drive.string(), cfg())),
            (std::set<std::string>{abs("a.jpg"), abs("sub/b.cr3")}));
  // Copies take everything but clutter.
  EXPECT_EQ(paths_of(Walk(drive.string(), cfg(), false)),
            (std::set<std::string>{abs("a.jpg"), abs("sub/b.cr3"), abs("Project/Render Files/r.mov"),
                                   abs("Lr/Cat.lrdata/p.jpg")}));
}

TEST_F(Tree, WalkItemsCarrySizeAndFractionalTime) {
  file("a.jpg", "12345");
  set_mtime(drive / "a.jpg", 1700000000.25);
  Walk w(drive.string() + "/", cfg());
  const auto item = w.next();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->path, abs("a.jpg"));  // a trailing "/" on the root gives no double slash
  EXPECT_EQ(item->size, 5);
  // A quarter of a second has an exact binary form, so the fraction survives the round trip and
  // can be compared directly.
  EXPECT_DOUBLE_EQ(item->mtime, 1700000000.25);
  EXPECT_FALSE(w.next());
  // Asking again after the end must keep giving an empty result and not restart the walk or fail.
  EXPECT_FALSE(w.next());
}

TEST_F(Tree, EntryInfoLooksAtThePathItself) {
  using native::EntryType;
  file("a.jpg", "12345");
  set_mtime(drive / "a.jpg", 1700000000.25);
  const auto f = native::entry_info(abs("a.jpg"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, EntryType::file);
  EXPECT_EQ(f->size, 5);
  EXPECT_DOUBLE_EQ(f->mtime, 1700000000.25);
  // Paths that lead nowhere give an empty optional, including "a.jpg/below", which tries to go
  // through a file as if it were a folder. The empty relative path names the drive folder itself.
  const struct {
    std::string rel;
    std::optional<EntryType> want;  // null: nothing there
  } cases[] = {
      {"", EntryType::dir},
      {"gone.jpg", std::nullopt},
      {"a.jpg/below", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto info = native::entry_info(abs(c.rel));
    EXPECT_EQ(info ? std::optional(info->type) : std::nullopt, c.want) << c.rel;
  }
}

TEST_F(Tree, EntryInfoTellsALinkFromItsTarget) {
  file("a.jpg", "12345");
  fs::create_symlink(drive / "a.jpg", drive / "link.jpg");
  const auto info = native::entry_info(abs("link.jpg"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, native::EntryType::link);  // the link, not the file it points to
}

TEST_F(Tree, WalkIsDepthFirstAndLazy) {
  file("top.jpg");
  file("d1/one.jpg");
  file("d1/deep/two.jpg");
  file("d2/three.jpg");
  Walk w(drive.string(), cfg());
  std::vector<std::string> order;
  // The first item comes before any sub-folder is listed: removing a folder
  // now means its files never appear.
  auto first = w.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, abs("top.jpg"));
  fs::remove_all(drive / "d2");
  while (auto item = w.next()) order.push_back(item->path);
  // The file in d1 comes before those in d1/deep: a folder's own files are produced before its
  // sub-folders are entered. Each level left has only one file and at most one sub-folder, so the
  // order does not hang on how the system lists a folder.
  EXPECT_EQ(order, (std::vector<std::string>{abs("d1/one.jpg"), abs("d1/deep/two.jpg")}));
}

TEST_F(Tree, WalkOfMissingRootIsEmpty) {
  EXPECT_TRUE(paths_of(Walk(abs("nothing"), cfg())).empty());
  // A root that exists but is a plain file also gives nothing; the file is not returned as its own
  // single item.
  file("plain.txt");
  EXPECT_TRUE(paths_of(Walk(abs("plain.txt"), cfg())).empty());
}

TEST_F(Tree, WalkReportsFoldersItMayNotRead) {
  file("open/a.jpg");
  file("closed/b.jpg");
  file("closed/inner/c.jpg");
  // Opens every folder from the drive up to the temporary directory itself, because another
  // account needs search permission on each of them to reach the drive at all.
  for (auto p = drive; p != t.path().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::all, fs::perm_options::replace);
  // Owner-only rights shut out the unprivileged account. The inner folder is never reached, so
  // only "closed" is expected in the blocked list.
  fs::permissions(drive / "closed", fs::perms::owner_all, fs::perm_options::replace);
  const std::string root = drive.string();
  const std::string open_a = abs("open/a.jpg"), closed = abs("closed");
  const int rc = as_nobody([&] {
    std::vector<std::string> blocked;
    const auto seen = paths_of(Walk(root, cfg(), true, &blocked));
    // The verdict travels back as the return value of as_nobody, with 1 for success so that it
    // differs from a plain zero exit. The comparison is made inside the callback because its local
    // lists do not come back.
    return seen == std::set<std::string>{open_a} && blocked == std::vector<std::string>{closed} ? 1 : 0;
  });
  EXPECT_EQ(rc, 1);
}

// ---------------------------------------------------------------- index

struct Index : Tree {
  // Held by pointer so that tests can close the connection and open a new one on the same file. As
  // a member of the derived fixture it is destroyed before the temporary directory in Tree.
  std::unique_ptr<db::DB> db;
  Volume vol;

  void SetUp() override {
    fs::create_directories(drive);
    open_db();
    vol.id = "drv-a";
    vol.volume_name = "A";
    vol.mount_point = plat::norm(drive.string());
  }
  void open_db() {
    db = std::make_unique<db::DB>((t / "orvid.sqlite").string());
    db->upgrade();
  }
  // Runs one pass over the drive and returns its counts, written in this order in the
  // expectations: changed, removed, total. Removed files are collected only when the caller passes
  // a list; the progress callback is left out.
  IndexResult run(const std::optional<std::vector<std::string>>& roots = std::nullopt, const StopFlag& stop = nullptr,
                  std::vector<std::pair<std::string, std::int64_t>>* removed = nullptr) {
    return index_drive(*db, vol, cfg(), roots, nullptr, stop, [&](const std::string& p, std::int64_t s) {
      if (removed) removed->emplace_back(p, s);
    });
  }
  // path -> present, for the drive's rows
  std::map<std::string, bool> rows() {
    // Includes rows marked absent, so a vanished file shows up here as false and not as a missing
    // key.
    std::map<std::string, bool> out;
    for (const auto& r : db->q("SELECT path, present FROM files WHERE drive_id = ?", {vol.id}))
      out[r["path"].get<std::string>()] = r["present"].get<int>() != 0;
    return out;
  }
  std::int64_t dirty() { return db->one("SELECT COUNT(*) AS n FROM cloud_dirty")->at("n").get<std::int64_t>(); }
};

TEST_F(Index, FirstIndexThenUnchangedReindexWritesNothing) {
  file("a.jpg", "1");
  file("Weddings/b.cr3", "22");
  file(".DS_Store");
  file("Render Files/r.mov");
  // Four files are on disk, but .DS_Store and the one in "Render Files" are skipped, which leaves
  // two written and two in total.
  EXPECT_EQ(run(), (IndexResult{2, 0, 2}));
  EXPECT_EQ(rows(), (std::map<std::string, bool>{{"a.jpg", true}, {"Weddings/b.cr3", true}}));
  const auto row = db->one("SELECT size, mtime, folder FROM files WHERE path = 'Weddings/b.cr3'");
  EXPECT_EQ(row->at("size"), 2);
  EXPECT_EQ(row->at("folder"), "Weddings");

  // Clears the marks left by the first pass, so the count checked below can come only from the
  // second one.
  db->x("DELETE FROM cloud_dirty");
  const auto before = db->q("SELECT path, updated_at FROM files ORDER BY path");
  EXPECT_EQ(run(), (IndexResult{0, 0, 2}));
  EXPECT_EQ(dirty(), 0);  // no folder changed, so none is sent again
  EXPECT_EQ(db->q("SELECT path, updated_at FROM files ORDER BY path"), before);
}

TEST_F(Index, ModificationTimeToleranceIsOneSecond) {
  struct Case {
    double shift;
    std::int64_t changed;
  };
  // The limit itself still counts as unchanged. A shift of 1.5 rewrites the stored time from
  // 1700000000 to 1700000001.5, so the following -1.5 is measured from that new value; the smaller
  // shifts leave the stored time where it was.
  const Case cases[] = {{0.5, 0}, {-0.5, 0}, {1.0, 0}, {1.5, 1}, {-1.5, 1}};
  file("a.jpg");
  set_mtime(drive / "a.jpg", 1700000000.0);
  run();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shift);
    // Compare against the stored time, which a rewrite moves.
    const double stored = db->one("SELECT mtime FROM files")->at("mtime").get<double>();
    set_mtime(drive / "a.jpg", stored + c.shift);
    EXPECT_EQ(run().changed, c.changed);
  }
  file("a.jpg", "bigger now");  // same time, other size
  // Puts the stored time back after the rewrite, so the size, now ten bytes where it was one, is
  // the only difference that can cause the change.
  set_mtime(drive / "a.jpg", db->one("SELECT mtime FROM files")->at("mtime").get<double>());
  EXPECT_EQ(run().changed, 1);
}

TEST_F(Index, VanishedFilesAreMarkedAbsentAndReported) {
  file("keep.jpg");
  file("gone.jpg", "12345");
  file("dir/also.jpg", "123");
  run();
  fs::remove(drive / "gone.jpg");
  fs::remove_all(drive / "dir");
  std::vector<std::pair<std::string, std::int64_t>> removed;
  EXPECT_EQ(run(std::nullopt, nullptr, &removed), (IndexResult{0, 2, 1}));
  // Removals arrive in path order here, and the sizes must come from the stored rows because the
  // files are no longer there to measure.
  EXPECT_EQ(removed, (std::vector<std::pair<std::string, std::int64_t>>{{"dir/also.jpg", 3}, {"gone.jpg", 5}}));
  EXPECT_EQ(rows(), (std::map<std::string, bool>{{"dir/also.jpg", false}, {"gone.jpg", false}, {"keep.jpg", true}}));
  // Already absent: not reported again.
  removed.clear();
  EXPECT_EQ(run(std::nullopt, nullptr, &removed), (IndexResult{0, 0, 1}));
  EXPECT_TRUE(removed.empty());
  // Back again: written and present.
  file("gone.jpg", "12345");
  // A returning file counts as changed even though its size is the same as before, since its row
  // has to go from absent to present.
  EXPECT_EQ(run(), (IndexResult{1, 0, 2}));
  EXPECT_TRUE(rows()["gone.jpg"]);
}

TEST_F(Index, RootsLimitWhatIsMarkedAbsent) {
  // The computer's own disk: only some folders are catalogued.
  file("Users/me/Pictures/p.jpg");
  file("Users/me/Movies/m.mov");
  // These three rows have no file on disk, so whether each one stays present depends only on
  // whether it lies below one of the roots.
  db->put_file(vol.id, "Users/me/Documents/d.txt", 1, 1);
  db->put_file(vol.id, "Users/me/Pictures/old.jpg", 1, 1);
  db->put_file(vol.id, "Users/me/PicturesOld/x.jpg", 1, 1);  // a look-alike folder name
  std::vector<std::pair<std::string, std::int64_t>> removed;
  // Roots may end in a slash or not exist. Two files are found and written, and only old.jpg is
  // marked absent: Documents is outside the roots, and PicturesOld shares the text
  // "Users/me/Pictures" but is a different folder, so matching must respect the slash.
  const auto res = run(std::vector<std::string>{abs("Users/me/Pictures"), abs("Users/me/Movies/"),
                                                abs("Users/me/Missing")},
                       nullptr, &removed);
  EXPECT_EQ(res, (IndexResult{2, 1, 2}));
  EXPECT_EQ(removed, (std::vector<std::pair<std::string, std::int64_t>>{{"Users/me/Pictures/old.jpg", 1}}));
  const auto r = rows();
  EXPECT_TRUE(r.at("Users/me/Documents/d.txt"));
  EXPECT_TRUE(r.at("Users/me/PicturesOld/x.jpg"));
  EXPECT_TRUE(r.at("Users/me/Pictures/p.jpg"));
}

TEST_F(Index, InternalDiskMountedAtSlash) {
  file("Pictures/p.jpg");
  // The internal disk's rows are stored relative to the top of the file system, so the expected
  // path is the absolute one without its leading slash or drive letter. The single root keeps the
  // pass from walking the whole machine.
  Volume internal = drives::internal_drive(cfg(), "machine", "Mac");
  const IndexResult res = index_drive(*db, internal, cfg(), std::vector<std::string>{abs("Pictures")});
  EXPECT_EQ(res, (IndexResult{1, 0, 1}));
#ifdef _WIN32
  const std::string want = abs("Pictures/p.jpg").substr(3);  // below "C:/"
#else
  const std::string want = abs("Pictures/p.jpg").substr(1);
#endif
  EXPECT_EQ(db->q("SELECT path FROM files WHERE drive_id = ?", {internal.id}).at(0)["path"], want);
}

TEST_F(Index, MissingMountPointChangesNothing) {
  file("a.jpg");
  run();
  fs::remove_all(drive);
  // A drive that is already gone when the pass starts gives zero counts and no exception, unlike
  // one that disappears during the walk, which raises DriveGone.
  EXPECT_EQ(run(), (IndexResult{0, 0, 0}));
  EXPECT_EQ(rows(), (std::map<std::string, bool>{{"a.jpg", true}}));
}

TEST_F(Index, StopLeavesUnseenFilesPresent) {
  for (int i = 0; i < 20; ++i) file("f" + std::to_string(i) + ".jpg");
  run();
  // All the old files are really gone, but a pass cut short cannot tell a missing file from one it
  // has not reached, so it must not mark any of them absent.
  for (int i = 0; i < 20; ++i) fs::remove(drive / ("f" + std::to_string(i) + ".jpg"));
  for (int i = 0; i < 5; ++i) file("n" + std::to_string(i) + ".jpg");
  int asked = 0;
  // The callback answers false three times and true on the fourth, so three of the five new files
  // are written. Together with the twenty old rows that makes the 23 present rows checked below.
  const auto res = run(std::nullopt, [&] { return ++asked > 3; });
  EXPECT_EQ(res, (IndexResult{3, 0, 3}));
  const auto r = rows();
  EXPECT_EQ(std::count_if(r.begin(), r.end(), [](const auto& kv) { return kv.second; }), 23);
  // The files written before the stop are committed.
  db.reset();
  open_db();
  EXPECT_EQ(rows().size(), 23u);
}

TEST_F(Index, CommitsAndReportsProgressEveryTwoSeconds) {
  file("a.jpg");
  file("sub/b.jpg");
  file("sub/c.jpg");
  std::vector<std::int64_t> progress;
  int asked = 0;
  bool first_visible = false;
  plat::FakeClock clock;
  const IndexResult res = index_drive(
      *db, vol, cfg(), std::nullopt, [&](std::int64_t n) { progress.push_back(n); },
      [&] {
        if (++asked == 2) {
          // Another connection sees only committed rows.
          db::DB other((t / "orvid.sqlite").string());
          first_visible = other.q("SELECT path FROM files").size() == 1;
        }
        // Moves the fake clock past the two-second mark during the first file's turn, so the first
        // row is committed before the second question is asked. The clock then stands still, and
        // the other two files reach the database without another progress call.
        if (asked == 1) clock.advance(std::chrono::milliseconds(2100));
        return false;
      },
      nullptr, clock);
  EXPECT_EQ(res, (IndexResult{3, 0, 3}));
  EXPECT_EQ(progress, std::vector<std::int64_t>{1});  // once, after the first file's slow turn
  EXPECT_TRUE(first_visible);
}

// Batches are written beside the walk; a failed write still ends the pass
// with its error, whether it was met at a commit point or at the end.
TEST_F(Index, ADatabaseErrorReachesTheCaller) {
  file("bad.jpg");
  // A temporary trigger belongs to the connection that made it, so the refusal is met only by
  // writes that go through this one. The abort text becomes the error message looked for below.
  db->x("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.files WHEN new.name = 'bad.jpg' "
        "BEGIN SELECT RAISE(ABORT, 'no room left'); END");
  // With true the clock passes two seconds during the only file's turn, so the error is met at a
  // commit point; with false the clock never moves and the batch is written at the end.
  for (const bool at_commit_point : {true, false}) {
    SCOPED_TRACE(at_commit_point);
    plat::FakeClock clock;
    const auto stop = [&] {
      if (at_commit_point) clock.advance(std::chrono::milliseconds(2100));
      return false;
    };
    try {
      index_drive(*db, vol, cfg(), std::nullopt, nullptr, stop, nullptr, clock);
      // Reached only when no exception was thrown; without it a swallowed error would let the test
      // pass unnoticed.
      ADD_FAILURE() << "the pass ended without its error";
    } catch (const db::Error& e) {
      EXPECT_NE(std::string(e.what()).find("no room left"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(rows().empty());
  }
}

TEST_F(Index, DriveUnpluggedDuringWalkMarksNothingMissing) {
  for (int d = 0; d < 5; ++d)
    for (int i = 0; i < 4; ++i) file("d" + std::to_string(d) + "/f" + std::to_string(i) + ".jpg");
  run();
  file("new.jpg");
  struct Case {
    const char* what;
    std::function<void()> go_away;
  };
  // In the second case the mount point exists again and even has a d0 folder, so checking that the
  // path is there would not be enough to notice the change.
  const Case cases[] = {
      {"mount point removed", [&] { fs::remove_all(drive); }},
      {"another volume mounted at the same place",
       [&] {
         fs::remove_all(drive);
         fs::create_directories(drive / "d0");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int seen = 0;
    std::vector<std::pair<std::string, std::int64_t>> removed;
    // The drive goes away on the second question, when the walk is already under way. No removal
    // may be reported before the exception, since the caller could not take it back.
    EXPECT_THROW(run(std::nullopt, [&] { if (++seen == 2) c.go_away(); return false; }, &removed), DriveGone);
    EXPECT_TRUE(removed.empty());
    const auto r = rows();
    EXPECT_EQ(std::count_if(r.begin(), r.end(), [](const auto& kv) { return kv.second; }),
              static_cast<long>(r.size()));
    // Rebuild the drive for the next case (the same files, found again).
    fs::remove_all(drive);
    for (int d = 0; d < 5; ++d)
      for (int i = 0; i < 4; ++i) file("d" + std::to_string(d) + "/f" + std::to_string(i) + ".jpg");
    file("new.jpg");
  }
  // A folder deleted during the walk is a real deletion. The first item is
  // the root's own file, produced before any sub-folder is listed.
  int seen = 0;
  std::vector<std::pair<std::string, std::int64_t>> removed;
  const IndexResult res = run(
      std::nullopt,
      [&] {
        if (++seen == 1) fs::remove_all(drive / "d0");
        return false;
      },
      &removed);
  // The rebuilt drive holds 5 x 4 files plus new.jpg, 21 in all. Removing d0 takes away four and
  // leaves 17; the drive itself is still the same, so these count as true removals.
  EXPECT_EQ(res.removed, 4);
  EXPECT_EQ(res.total, 17);
  EXPECT_EQ(removed, (std::vector<std::pair<std::string, std::int64_t>>{
                         {"d0/f0.jpg", 1}, {"d0/f1.jpg", 1}, {"d0/f2.jpg", 1}, {"d0/f3.jpg", 1}}));
}

TEST_F(Index, MarkerChangedDuringWalkCountsAsAnotherDrive) {
  write_file(drive / drives::MARKER, R"({"id": "drv-a"})");
  file("d/a.jpg");
  file("b.jpg");
  run();
  fs::remove(drive / "b.jpg");
  int seen = 0;
  // The marker now names another id in the middle of the walk. b.jpg really was deleted, but the
  // pass can no longer say from which drive, so its row has to stay present.
  EXPECT_THROW(run(std::nullopt,
                   [&] {
                     if (++seen == 1) write_file(drive / drives::MARKER, R"({"id": "drv-other"})");
                     return false;
                   }),
               DriveGone);
  EXPECT_TRUE(rows().at("b.jpg"));

  // A first marker written meanwhile (the volume poll's retry) is the same drive.
  fs::remove(drive / drives::MARKER);
  seen = 0;
  std::vector<std::pair<std::string, std::int64_t>> removed;
  // The marker was missing at the start and appears with the volume's own id, so the pass
  // completes: d/a.jpg is unchanged, b.jpg is removed and one file remains. The marker itself is
  // not counted.
  EXPECT_EQ(run(std::nullopt,
                [&] {
                  if (++seen == 1) write_file(drive / drives::MARKER, R"({"id": "drv-a"})");
                  return false;
                },
                &removed),
            (IndexResult{0, 1, 1}));
  EXPECT_EQ(removed, (std::vector<std::pair<std::string, std::int64_t>>{{"b.jpg", 1}}));
}

#ifndef _WIN32  // switching to another account is POSIX's (as_nobody)
// Permission cases run the index in a child process without root rights.
struct BlockedIndex : Index {
  void SetUp() override {
    Index::SetUp();
    // The temporary directory has to be open as well as the drive, because SQLite creates its
    // journal files beside the database and the unprivileged account must be able to do so.
    for (auto p = drive; p != t.path().parent_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::all, fs::perm_options::replace);
  }
  // Runs the index as "nobody" and returns what it ended with:
  // "ok c r t", "partial c r t n", "blocked <folder>" or "error".
  std::string run_unprivileged(const std::optional<std::vector<std::string>>& roots = std::nullopt) {
    db.reset();  // no connection may cross the fork
    // The prefix match also takes in any files SQLite keeps beside the database under the same
    // name with a suffix, which the child must be able to write too.
    for (const auto& e : fs::directory_iterator(t.path()))
      if (e.path().filename().string().starts_with("orvid.sqlite")) ::chown(e.path().c_str(), 65534, 65534);
    // Variables changed in the child process do not reach the parent, so the outcome is passed as
    // text in a file. It is created beforehand and handed to the child's account so that the child
    // can overwrite it.
    const fs::path out = t / "outcome";
    write_file(out, "");
    ::chown(out.c_str(), 65534, 65534);
    as_nobody([&] {
      std::string text;
      // The inner block sorts out the expected endings of a pass; the outer one turns anything
      // else, including a failure to open the database, into text, so that the parent sees the
      // reason in its comparison.
      try {
        db::DB child((t / "orvid.sqlite").string());
        try {
          const auto r = index_drive(child, vol, cfg(), roots);
          text = "ok " + std::to_string(r.changed) + " " + std::to_string(r.removed) + " " + std::to_string(r.total);
        } catch (const Partial& p) {
          text = "partial " + std::to_string(p.result.changed) + " " + std::to_string(p.result.removed) + " " +
                 std::to_string(p.result.total) + " " + std::to_string(p.n_blocked) + " " + p.what();
        } catch (const AccessBlocked& b) {
          text = std::string("blocked ") + b.folder();
        }
      } catch (const std::exception& e) {
        text = std::string("error ") + e.what();
      }
      write_file(out, text);
      return 0;
    });
    // Opens a new connection in the parent, so that rows() works again and shows what the child
    // committed.
    open_db();
    return orvid::testing::read_file(out);
  }
};

TEST_F(BlockedIndex, UnreadableFolderKeepsItsFilesAndIsPartial) {
  file("closed/one.jpg");
  file("closed/two.jpg");
  file("closed/sub/three.jpg");
  file("open/a.jpg");
  file("gone.jpg");
  run();
  fs::permissions(drive / "closed", fs::perms::owner_all, fs::perm_options::replace);
  fs::remove(drive / "gone.jpg");
  file("open/new.jpg");
  // Reads as one changed (open/new.jpg), one removed (gone.jpg), two in total (both files in open)
  // and one blocked folder, followed by the exception's own message. closed/sub is not counted
  // separately because the walk could not get that far.
  EXPECT_EQ(run_unprivileged(), "partial 1 1 2 1 1 folder(s) could not be read");
  const auto r = rows();
  EXPECT_TRUE(r.at("closed/one.jpg"));
  EXPECT_TRUE(r.at("closed/two.jpg"));
  EXPECT_TRUE(r.at("closed/sub/three.jpg"));
  EXPECT_FALSE(r.at("gone.jpg"));
  EXPECT_TRUE(r.at("open/new.jpg"));  // committed despite the partial outcome
}

TEST_F(BlockedIndex, UnreadableRootIsBlockedAndWritesNothing) {
  file("a.jpg");
  run();
  fs::remove(drive / "a.jpg");
  file("b.jpg");
  // Closes the drive's top folder itself, so nothing can be listed. This ends as blocked and not
  // partial: the deleted a.jpg keeps its row and the new b.jpg gets none.
  fs::permissions(drive, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(run_unprivileged(), "blocked " + drive.string());
  EXPECT_EQ(rows(), (std::map<std::string, bool>{{"a.jpg", true}}));
}

TEST_F(BlockedIndex, NothingReadableAtAllIsBlocked) {
  file("closed/a.jpg");
  run();
  fs::permissions(drive / "closed", fs::perms::owner_all, fs::perm_options::replace);
  // The top folder can be listed here, but its only content is a closed folder. With no file seen
  // at all the pass ends as blocked and names that folder, where finding some readable files would
  // have made it partial.
  EXPECT_EQ(run_unprivileged(), "blocked " + abs("closed"));
  EXPECT_TRUE(rows().at("closed/a.jpg"));
}
#endif

}  // namespace

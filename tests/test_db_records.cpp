// File, job and deletion records, and the JSON forms of the shared records.
#include <gtest/gtest.h>

#include "orvid/db.h"
#include "tests/testlib.h"

namespace orvid::db {
namespace {

using testing::TempDir;

// Fixture that gives each test its own temporary directory and a fresh SQLite database, because
// GoogleTest builds a new object per test. Tests write through the DB methods, or through raw SQL
// where they need a row those methods would not produce, and then read the tables back. Three
// tables carry most checks: files for the records, cloud_dirty for folders marked as changed, and
// outbox for queued JSON payloads. Tests often empty cloud_dirty between steps so that a later
// check sees only what the last call marked.
class Records : public ::testing::Test {
 protected:
  // Must stay declared before db: the path is needed to build db, and members are destroyed in
  // reverse order, so the database goes before its directory.
  TempDir dir;
  DB db{(dir / "orvid.sqlite").string()};
  // Runs before every test body, so the tables that the helpers query exist by then.
  void SetUp() override { db.upgrade(); }

  // Adds the drive row that search() needs before it returns a drive's files. No label is stored
  // as SQL NULL, while an empty label stays an empty string; the deletions test depends on that
  // difference. The fixed kind, mounted and location values are checked again in the search test.
  void drive(const std::string& id, const std::optional<std::string>& label = std::nullopt,
             const std::string& name = "Vol") {
    db.x("INSERT INTO drives (id, volume_name, label, kind, mounted, location) VALUES (?, ?, ?, 'external', 1, "
         "'Shelf 2')",
         {id, name, label ? json(*label) : json(nullptr)});
  }
  // Returns each marked folder as "drive:folder", so the root folder reads "drv-1:". The sort is
  // by bytes: upper case comes before lower case and non-ASCII names come last, and expected lists
  // must be written in that order.
  std::vector<std::string> dirty() {
    std::vector<std::string> out;
    for (auto& r : db.q("SELECT drive_id, folder FROM cloud_dirty ORDER BY drive_id, folder"))
      out.push_back(r["drive_id"].get<std::string>() + ":" + r["folder"].get<std::string>());
    return out;
  }
  // Looks a file up by drive and path, present or not. Without a match it returns a default Row,
  // so callers need not unwrap an optional.
  Row file(const std::string& drive_id, const std::string& path) {
    return db.one("SELECT * FROM files WHERE drive_id = ? AND path = ?", {drive_id, path}).value_or(Row());
  }
  // Collects the keys in iteration order. The expected lists are not alphabetical, so these checks
  // hold only while json keeps insertion order.
  std::vector<std::string> keys(const json& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
  // Parses the text of the outbox entry for one table and key. Returns a null json when nothing is
  // queued, which then fails the field checks of the caller.
  json payload(const std::string& tbl, const std::string& key) {
    auto r = db.one("SELECT payload FROM outbox WHERE tbl = ? AND key = ?", {tbl, key});
    return r ? json::parse(r->at("payload").get<std::string>()) : json();
  }
};

// ---------------------------------------------------------------------------
// put_file / remove_file

TEST_F(Records, PutFileDerivesNameExtAndFolder) {
  struct Case {
    std::string path, name, ext, folder;
  };
  // The name is what follows the last slash, and the extension is what follows the last dot of the
  // name, in lower case. A dot in a folder does not count ("a.b/c" has no extension), a trailing
  // dot gives an empty one, and a leading dot does start one (".hidden" gives "hidden").
  const Case cases[] = {
      {"DCIM/100CANON/IMG_0001.CR3", "IMG_0001.CR3", "cr3", "DCIM/100CANON"},
      {"README", "README", "", ""},
      {".hidden", ".hidden", "hidden", ""},
      {"notes/draft.", "draft.", "", "notes"},
      {"a.b/c", "c", "", "a.b"},
      {"x/y/Archive.TAR.GZ", "Archive.TAR.GZ", "gz", "x/y"},
      {"Åland/Café.JPG", "Café.JPG", "jpg", "Åland"},
  };
  for (const auto& c : cases) {
    db.put_file("drv-1", c.path, 10, 1.25);
    const auto r = file("drv-1", c.path);
    EXPECT_EQ(r.value("name", "?"), c.name) << c.path;
    EXPECT_EQ(r.value("ext", "?"), c.ext) << c.path;
    EXPECT_EQ(r.value("folder", "?"), c.folder) << c.path;
    EXPECT_EQ(r.value("present", -1), 1) << c.path;
    EXPECT_DOUBLE_EQ(r.value("mtime", 0.0), 1.25) << c.path;
    EXPECT_TRUE(r["updated_at"].is_string()) << c.path;
  }
  // Seven paths give six entries, because README and .hidden share the root and a folder is marked
  // once.
  EXPECT_EQ(dirty(), (std::vector<std::string>{"drv-1:", "drv-1:DCIM/100CANON", "drv-1:a.b", "drv-1:notes",
                                               "drv-1:x/y", "drv-1:Åland"}));
}

// A file is identified by drive and path together, so a second put updates the row in place, and a
// put after a removal sets present back to 1 instead of adding a row.
TEST_F(Records, PutFileUpdatesAndRevivesRowsAndMarksFolderAgain) {
  db.put_file("drv-1", "a/b.jpg", 10, 1.0);
  db.put_file("drv-2", "a/b.jpg", 99, 9.0);
  // Clears the marks of the first two puts, so the check below proves that an update alone marks
  // the folder again.
  db.x("DELETE FROM cloud_dirty");
  db.put_file("drv-1", "a/b.jpg", 20, 2.0);
  auto r = file("drv-1", "a/b.jpg");
  EXPECT_EQ(r["size"], 20);
  EXPECT_DOUBLE_EQ(r["mtime"].get<double>(), 2.0);
  EXPECT_EQ(dirty(), (std::vector<std::string>{"drv-1:a"}));
  EXPECT_EQ(file("drv-2", "a/b.jpg")["size"], 99);  // other drive untouched

  ASSERT_TRUE(db.remove_file("drv-1", "a/b.jpg"));
  db.x("DELETE FROM cloud_dirty");
  db.put_file("drv-1", "a/b.jpg", 30, 3.0);
  r = file("drv-1", "a/b.jpg");
  EXPECT_EQ(r["present"], 1);
  EXPECT_EQ(r["size"], 30);
  EXPECT_EQ(dirty(), (std::vector<std::string>{"drv-1:a"}));
  // Four puts and one removal still leave two rows, one for each drive.
  EXPECT_EQ(db.q("SELECT * FROM files").size(), 2u);
}

TEST_F(Records, PutFilesStoresABatchAsPutFileWouldEachFile) {
  // Needed for the searches at the end, since search() leaves out files whose drive has no row.
  drive("drv-1");
  db.put_file("drv-1", "old/gone.jpg", 1, 1.0);
  ASSERT_TRUE(db.remove_file("drv-1", "old/gone.jpg"));
  db.x("DELETE FROM cloud_dirty");
  // More rows than one statement takes, a path given twice (the later wins)
  // and a removed file that comes back.
  std::vector<DB::FileRow> rows;
  // The number picks the folder and is also the size: 299 % 3 is 2, so P_299.xmp is in d2 with
  // size 299, and 1299 % 3 is 0, so P_1299.xmp is in d0.
  for (int i = 0; i < 1300; ++i) rows.push_back({"d" + std::to_string(i % 3) + "/P_" + std::to_string(i) + ".xmp", i, 2.5});
  // P_7.xmp already stands at index 7 with size 7, in d1 because 7 % 3 is 1. This second row at
  // index 100 comes later, so its size 777 and time 3.5 must win.
  rows.insert(rows.begin() + 100, {"d1/P_7.xmp", 777, 3.5});  // in the same statement
  rows.push_back({"old/gone.jpg", 5, 4.0});
  // With false as the last argument the test ends the batch itself, by calling commit() on the
  // next line.
  db.put_files("drv-1", rows, false);
  db.commit();

  // 1302 rows were passed; the repeated path counts once, which leaves 1300 generated files and
  // the one that came back.
  EXPECT_EQ(db.one("SELECT COUNT(*) AS n FROM files WHERE present = 1")->at("n"), 1301);
  const auto twice = file("drv-1", "d1/P_7.xmp");
  EXPECT_EQ(twice["size"], 777);
  EXPECT_DOUBLE_EQ(twice["mtime"].get<double>(), 3.5);
  const auto some = file("drv-1", "d2/P_299.xmp");
  EXPECT_EQ(some.value("name", "?"), "P_299.xmp");
  EXPECT_EQ(some.value("ext", "?"), "xmp");
  EXPECT_EQ(some.value("folder", "?"), "d2");
  EXPECT_EQ(some["size"], 299);
  EXPECT_EQ(file("drv-1", "old/gone.jpg")["present"], 1);
  EXPECT_EQ(dirty(), (std::vector<std::string>{"drv-1:d0", "drv-1:d1", "drv-1:d2", "drv-1:old"}));
  // The search index holds the batch too.
  const auto found = db.search("P_299.");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["path"], "d2/P_299.xmp");
  const auto last = db.search("P_1299.");  // from the last, smallest statement
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["path"], "d0/P_1299.xmp");
}

TEST_F(Records, InsertManyWritesEveryRowInOrder) {
  // Rows for statements of several sizes, in one call.
  Args values;
  // Six values a row make 6600 values in all, so the call has to split them over several
  // statements.
  constexpr int ROWS = 1100;
  // The values form one flat list, row after row, in the column order named in the insert_many
  // call. The 6 passed there must equal the number of those columns, or values would shift into
  // the wrong ones.
  for (int i = 0; i < ROWS; ++i)
    for (json v : {json("job-1"), json("src/" + std::to_string(i)), json(nullptr), json(i), json(nullptr), json("copied")})
      values.push_back(std::move(v));
  db.insert_many("copy_items (job_id, src, dest, size, checksum, status)", 6, values);
  db.commit();
  // Sorting by rowid gives the order of insertion, so row i must hold size i even across the
  // border between two statements.
  const auto rows = db.q("SELECT src, size FROM copy_items ORDER BY rowid");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(ROWS));
  for (int i = 0; i < ROWS; ++i) {
    ASSERT_EQ(rows[static_cast<std::size_t>(i)]["size"], i);
    ASSERT_EQ(rows[static_cast<std::size_t>(i)]["src"], "src/" + std::to_string(i));
  }
  EXPECT_THROW(db.insert_many("copy_items (job_id, src)", 2, {json("job-1")}), Error);  // half a row
}

// remove_file() returns true only when it turns a present row absent. An unknown path, the same
// path on another drive and a second removal all return false and mark no folder.
TEST_F(Records, RemoveFileMarksAbsentOnceAndKeepsHistory) {
  db.put_file("drv-1", "x/y/z.mov", 5, 1.0);
  db.x("DELETE FROM cloud_dirty");

  EXPECT_FALSE(db.remove_file("drv-1", "x/y/unknown.mov"));
  EXPECT_FALSE(db.remove_file("drv-2", "x/y/z.mov"));
  EXPECT_TRUE(dirty().empty());

  EXPECT_TRUE(db.remove_file("drv-1", "x/y/z.mov"));
  const auto r = file("drv-1", "x/y/z.mov");
  EXPECT_EQ(r["present"], 0);
  // The row keeps its last known size after removal; only its presence changes.
  EXPECT_EQ(r["size"], 5);
  EXPECT_EQ(dirty(), (std::vector<std::string>{"drv-1:x/y"}));

  db.x("DELETE FROM cloud_dirty");
  EXPECT_FALSE(db.remove_file("drv-1", "x/y/z.mov"));
  EXPECT_TRUE(dirty().empty());
}

TEST_F(Records, RemoveFileOfARowWithoutFolderMarksTheRoot) {
  // The insert leaves out the folder column, as put_file() would not. The mark comes from that
  // column and not from the path, so the root is marked although the file lies under "a/".
  db.x("INSERT INTO files (drive_id, path, name, size) VALUES ('drv-1', 'a/old.jpg', 'old.jpg', 1)");
  EXPECT_TRUE(db.remove_file("drv-1", "a/old.jpg"));
  EXPECT_EQ(dirty(), (std::vector<std::string>{"drv-1:"}));
}

// known_files() also returns removed files, with present set to false, so a caller must check that
// flag. A drive without rows gives an empty result.
TEST_F(Records, KnownFilesReadsEveryRowOfTheDrive) {
  db.put_file("drv-1", "a.jpg", 10, 1.5);
  db.put_file("drv-1", "d/b.jpg", 20, 2.5);
  db.put_file("drv-2", "c.jpg", 30, 3.5);
  db.remove_file("drv-1", "d/b.jpg");
  const auto known = db.known_files("drv-1");
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known.at("a.jpg").size, 10);
  EXPECT_DOUBLE_EQ(known.at("a.jpg").mtime, 1.5);
  EXPECT_TRUE(known.at("a.jpg").present);
  EXPECT_EQ(known.at("d/b.jpg").size, 20);
  EXPECT_FALSE(known.at("d/b.jpg").present);
  EXPECT_TRUE(db.known_files("drv-none").empty());
  // Only the full path matches: "b.jpg" is just the name of "d/b.jpg", and "a.jp" is a prefix of
  // "a.jpg". For a missing path find() returns null, while at() throws.
  EXPECT_EQ(known.find("b.jpg"), nullptr);
  EXPECT_EQ(known.find("a.jp"), nullptr);
  EXPECT_THROW(known.at("zzz"), std::out_of_range);
}

TEST_F(Records, KnownFilesFindsEveryPathAmongMany) {
  // Paths whose byte order differs from a naive order: case, "/" and non-ASCII.
  const std::vector<std::string> paths = {"B.jpg", "a.jpg", "a/b.jpg", "a.b/c.jpg", "a-b.jpg",
                                          "\xc3\xa9t\xc3\xa9.jpg", "Z/z.jpg", "a/b/c.jpg"};
  std::int64_t n = 0;
  // Each path gets its own size, 1 to 8, so a look-up that lands on a neighbouring path shows up
  // as a wrong size.
  for (const auto& p : paths) db.put_file("drv-1", p, ++n, 1.0, false);
  db.commit();
  auto known = db.known_files("drv-1");
  ASSERT_EQ(known.size(), paths.size());
  // The count starts again and the paths are walked in the same order, so each one is compared
  // with the size it was stored with.
  n = 0;
  for (const auto& p : paths) {
    const KnownFile* k = known.find(p);
    ASSERT_NE(k, nullptr) << p;
    EXPECT_EQ(k->size, ++n) << p;
  }
}

TEST_F(Records, PresentFilesAnswersOnlyForPresentRowsOfTheDrive) {
  // More paths than one statement takes, so the look-up runs in groups.
  std::vector<std::string> asked;
  for (int i = 0; i < 600; ++i) {
    asked.push_back("Card/IMG_" + std::to_string(i) + ".CR3");
    // Stores only every third path asked for. Numbers 0 to 597 in steps of 3 make 200 files, the
    // count expected below.
    if (i % 3 == 0) db.put_file("drv-1", asked.back(), i, 0.5 + i, false);
  }
  db.put_file("drv-1", "Card/absent.CR3", 1, 1.0, false);
  db.remove_file("drv-1", "Card/absent.CR3", false);
  db.put_file("drv-2", "Card/other.CR3", 1, 1.0, false);
  db.commit();
  // The next three paths must add nothing to the result: one file was removed, one is present only
  // on the other drive, and one repeats a path already asked for.
  asked.push_back("Card/absent.CR3");
  asked.push_back("Card/other.CR3");
  asked.push_back("Card/IMG_3.CR3");  // asked twice

  const auto found = db.present_files("drv-1", asked);
  EXPECT_EQ(found.size(), 200u);
  for (int i = 0; i < 600; ++i) {
    const auto it = found.find("Card/IMG_" + std::to_string(i) + ".CR3");
    ASSERT_EQ(it != found.end(), i % 3 == 0) << i;
    if (it == found.end()) continue;
    EXPECT_EQ(it->second.size, i);
    EXPECT_DOUBLE_EQ(it->second.mtime, 0.5 + i);
    EXPECT_TRUE(it->second.present);
  }
  EXPECT_FALSE(found.count("Card/absent.CR3"));
  EXPECT_FALSE(found.count("Card/other.CR3"));
  EXPECT_TRUE(db.present_files("drv-1", {}).empty());
}

// ---------------------------------------------------------------------------
// search / copies_in_folder

TEST_F(Records, SearchMatchesNameOrPathAsLikePattern) {
  // Covers a drive with a label and one without, because the result shows the label if there is
  // one and the volume name if not.
  drive("drv-1", "Archive 1");
  drive("drv-2", std::nullopt, "Shoot B");
  db.put_file("drv-1", "IMG.JPG", 1, 100);
  db.put_file("drv-1", "a/jpgs/x.tif", 2, 300);
  db.put_file("drv-1", "other.png", 3, 200);
  db.put_file("drv-2", "IMGX1.cr3", 4, 50);
  // This removed file and the orphan below have the newest times, so they would head the results
  // if search() failed to leave them out.
  db.put_file("drv-2", "gone.jpg", 5, 400);
  db.remove_file("drv-2", "gone.jpg");
  db.put_file("drv-orphan", "orphan.jpg", 6, 500);  // no drive row

  struct Case {
    std::string text;
    std::vector<std::string> paths;  // newest first
  };
  // Upper and lower case match alike, and the whole path is searched: "jpg" finds x.tif through
  // its folder "jpgs". Expected paths follow the times given above, 300, 200, 100 and 50.
  const Case cases[] = {
      {"jpg", {"a/jpgs/x.tif", "IMG.JPG"}},
      {"JPG", {"a/jpgs/x.tif", "IMG.JPG"}},
      {"IMG_1", {"IMGX1.cr3"}},  // "_" is any one character
      {"%", {"a/jpgs/x.tif", "other.png", "IMG.JPG", "IMGX1.cr3"}},
      {"a/jpgs", {"a/jpgs/x.tif"}},
      {"nothing", {}},
      {"'; DROP TABLE files; --", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto& r : db.search(c.text)) got.push_back(r["path"]);
    EXPECT_EQ(got, c.paths) << c.text;
  }
  // The quote in the last case must be taken as search text and not as SQL, so the table is still
  // there.
  EXPECT_TRUE(db.one("SELECT 1 FROM sqlite_master WHERE name = 'files'"));
  // The limit keeps the newest; a file without a time sorts last.
  std::vector<std::string> newest;
  for (auto& r : db.search("%", 2)) newest.push_back(r["path"]);
  EXPECT_EQ(newest, (std::vector<std::string>{"a/jpgs/x.tif", "other.png"}));
  EXPECT_TRUE(db.search("%", 0).empty());
  // Raw SQL leaves mtime unset, which gives a row without a time.
  db.x("INSERT INTO files (drive_id, path, name, size, folder) VALUES ('drv-1', 'no-time.jpg', 'no-time.jpg', 1, '')");
  const auto all = db.search("%");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back()["path"], "no-time.jpg");

  const auto rows = db.search("IMG");
  ASSERT_EQ(rows.size(), 2u);
  // The order of the fields is part of the check, as well as their names.
  EXPECT_EQ(keys(rows[0]), (std::vector<std::string>{"name", "path", "size", "mtime", "drive_id", "drive_label",
                                                     "drive_kind", "mounted", "location", "copies"}));
  EXPECT_EQ(rows[0]["drive_label"], "Archive 1");  // label wins
  EXPECT_EQ(rows[1]["drive_label"], "Shoot B");    // else the volume name
  EXPECT_EQ(rows[0]["drive_kind"], "external");
  EXPECT_EQ(rows[0]["mounted"], 1);
  EXPECT_EQ(rows[0]["location"], "Shelf 2");
}

TEST_F(Records, SearchKeepsTheNewestAcrossManyMatches) {
  // Enough matches, in scrambled time order, for the candidate buffer to be
  // cut back several times; SQL's own ORDER BY is the reference.
  drive("drv-1");
  drive("drv-2");
  {
    // Held for the whole block, so the writes and the commit happen under one lock.
    std::lock_guard g(db.lock());
    for (int i = 0; i < 5000; ++i) {
      // Every seventh file goes to a drive without a row, so it must be missing from the results,
      // as the JOIN in the reference query leaves it out too.
      const auto d = i % 7 == 0 ? "drv-orphan" : (i % 2 ? "drv-1" : "drv-2");
      // 7919 and 5000 share no factor, so the remainder takes each value from 0 to 4999 once. The
      // added 0, 0.25 or 0.5 stays below 1, so no two times are equal. A tie would leave the order
      // open and make the comparison with SQL unreliable.
      db.put_file(d, "s/IMG_" + std::to_string(i) + ".JPG", i, (i * 7919) % 5000 + (i % 3) * 0.25, false);
      if (i % 5 == 0) db.remove_file(d, "s/IMG_" + std::to_string(i) + ".JPG", false);
    }
    db.commit();
  }
  // 3428 files are present on a drive with a row, so the first three limits cut the list and 6000
  // returns all of it.
  for (const int limit : {1, 300, 1000, 6000}) {
    std::vector<std::string> want, got;
    for (auto& r : db.q("SELECT f.path FROM files f JOIN drives d ON d.id = f.drive_id WHERE f.present = 1 "
                        "AND f.name LIKE '%img%' ORDER BY f.mtime DESC LIMIT ?",
                        {limit}))
      want.push_back(r["path"]);
    for (auto& r : db.search("img", limit)) got.push_back(r["path"]);
    EXPECT_EQ(got, want) << limit;
  }
}

// The copies count is the number of different drives that hold a present file of the same name and
// size, the file's own drive included. For size 100 that is drv-1 and drv-2, so 2; the file of
// size 101 exists only on drv-3, so 1.
TEST_F(Records, SearchCountsDistinctDrivesHoldingTheSameNameAndSize) {
  drive("drv-1");
  drive("drv-2");
  drive("drv-3");
  db.put_file("drv-1", "a/C001.MP4", 100, 1);
  db.put_file("drv-1", "b/C001.MP4", 100, 1);     // same drive twice: once
  db.put_file("drv-2", "elsewhere/C001.MP4", 100, 1);  // any folder counts
  db.put_file("drv-3", "a/C001.MP4", 100, 1);
  db.remove_file("drv-3", "a/C001.MP4");          // absent: not a copy
  db.put_file("drv-3", "c/C001.MP4", 101, 1);     // other size: not a copy
  for (const auto& r : db.search("C001"))
    EXPECT_EQ(r["copies"], r["size"] == 100 ? 2 : 1) << r["drive_id"] << " " << r["path"];
}

// Both ways of writing must leave the same rows and the same marked folders, including for an
// empty batch, a path repeated within a batch and a file that returns after removal.
TEST_F(Records, PutFilesWritesWhatPutFileWritesOneByOne) {
  // The same history on two drives: one file at a time on drv-1, in batches
  // on drv-2.
  const std::vector<std::vector<DB::FileRow>> batches = {
      {{"a/x.JPG", 10, 1.25}, {"a/y.cr3", 20, 2}, {"top", 1, 3}},
      {{"a/x.JPG", 11, 4.5}, {"b/c/z.mp4", 30, 5}, {"b/c/z.mp4", 31, 6}},  // a later row of a path wins
      {},
      {{"a/y.cr3", 20, 2}},  // back after it vanished
  };
  for (const auto& batch : batches) {
    for (const auto& f : batch) db.put_file("drv-1", f.path, f.size, f.mtime, false);
    db.put_files("drv-2", batch, false);
    // The loop variable is a reference into the vector, so comparing addresses tells which batch
    // this is. After the second one the file is removed on both drives, and the last batch brings
    // it back.
    if (&batch == &batches[1]) {
      db.remove_file("drv-1", "a/y.cr3");
      db.remove_file("drv-2", "a/y.cr3");
    }
  }
  db.commit();
  auto rows = [&](const std::string& id) {
    // The columns are named one by one to leave out drive_id, which differs by design, and
    // updated_at, which depends on the moment of writing.
    return db.q("SELECT path, name, ext, size, mtime, present, folder FROM files WHERE drive_id = ? ORDER BY path", {id});
  };
  EXPECT_EQ(rows("drv-2"), rows("drv-1"));
  // Four different paths: a/x.JPG, a/y.cr3, top and b/c/z.mp4.
  EXPECT_EQ(rows("drv-2").size(), 4u);
  EXPECT_EQ(dirty(), (std::vector<std::string>{"drv-1:", "drv-1:a", "drv-1:b/c", "drv-2:", "drv-2:a", "drv-2:b/c"}));
  // The search index follows the batch too.
  drive("drv-2");
  // Only drv-2 has a drive row, so the same file on drv-1 does not show up and one result is
  // expected.
  ASSERT_EQ(db.search("z.mp4").size(), 1u);
  EXPECT_EQ(db.search("z.mp4")[0]["size"], 31);
}

// The map holds the present files of the asked drive's folder, each with the number of drives that
// have the same folder, name and size. The asked drive counts itself, so 1 means there is no other
// copy. x.jpg gets 2 from drv-1 and drv-2; y.jpg stays at 1 because its size differs on drv-2.
TEST_F(Records, CopiesInFolderCountsDrivesWithSameFolderNameAndSize) {
  db.put_file("drv-1", "2026/A/x.jpg", 10, 0);
  db.put_file("drv-1", "2026/A/y.jpg", 20, 0);
  db.put_file("drv-1", "2026/A/gone.jpg", 30, 0);
  db.remove_file("drv-1", "2026/A/gone.jpg");
  db.put_file("drv-2", "2026/A/x.jpg", 10, 0);
  db.put_file("drv-2", "2026/A/y.jpg", 21, 0);   // other size
  db.put_file("drv-3", "2026/B/x.jpg", 10, 0);   // other folder
  db.put_file("drv-4", "2026/A/x.jpg", 10, 0);
  db.remove_file("drv-4", "2026/A/x.jpg");       // absent
  EXPECT_EQ(db.copies_in_folder("drv-1", "2026/A"),
            (std::map<std::string, std::int64_t>{{"x.jpg", 2}, {"y.jpg", 1}}));
  EXPECT_TRUE(db.copies_in_folder("drv-1", "2026/C").empty());
  EXPECT_TRUE(db.copies_in_folder("drv-4", "2026/A").empty());  // nothing present there
}

// A NULL folder and an empty one must count as the same place, whichever of the two drives is
// asked. The file in "sub" has the same name and size but another folder, so the count is 2 and
// not 3.
TEST_F(Records, CopiesInFolderAtTheRootTreatsNullFolderAsRoot) {
  db.put_file("drv-1", "r.jpg", 1, 0);
  db.x("INSERT INTO files (drive_id, path, name, size, folder) VALUES ('drv-2', 'r.jpg', 'r.jpg', 1, NULL)");
  db.put_file("drv-3", "sub/r.jpg", 1, 0);
  EXPECT_EQ(db.copies_in_folder("drv-1", ""), (std::map<std::string, std::int64_t>{{"r.jpg", 2}}));
  EXPECT_EQ(db.copies_in_folder("drv-2", ""), (std::map<std::string, std::int64_t>{{"r.jpg", 2}}));
}

// ---------------------------------------------------------------------------
// Jobs

JobRecord sample_job() {
  // A copy in progress with its optional fields filled in. Tests change only the fields they are
  // about, and must set a new id when they need a second job.
  JobRecord j;
  j.id = "job-0123456789ab";
  j.mode = "card_offload";
  j.title = "Card 1 to 2 drives";
  j.operator_name = "anna";
  j.source_path = "/Volumes/EOS_DIGITAL";
  j.source_drive = "card-1";
  j.dest_paths = {"/Volumes/A/2026", "/Volumes/B/2026"};
  j.dest_drives = {"drv-a", "drv-b"};
  j.total_files = 10;
  j.done_files = 2;
  j.total_bytes = 1000;
  j.done_bytes = 200;
  j.speed_bps = 50;
  j.current_file = "DCIM/IMG_1.CR3";
  j.status = "copying";
  j.started_at = "2026-01-01T10:00:00+00:00";
  return j;
}

// Saving a job again updates its row and replaces its waiting outbox entry with a new one at the
// end of the queue, so the queue holds only the latest state of the job.
TEST_F(Records, SaveJobTwiceKeepsOneRowAndOneEntryBehindLaterOnes) {
  auto job = sample_job();
  db.save_job(job, "mac-1", "Studio Mac");
  // Queued between the two saves to make the move visible: the job's entry was first and must end
  // up behind this one.
  db.enqueue("events", "e1", json::object());
  job.status = "done";
  job.verified = true;
  // An emptied optional has to overwrite the stored value with NULL, not leave the old file name
  // in place.
  job.current_file.reset();
  job.done_files = 10;
  db.save_job(job, "mac-1", "Studio Mac");

  const auto rows = db.q("SELECT * FROM copy_jobs");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "done");
  EXPECT_EQ(rows[0]["verified"], 1);
  // The row keeps a list as JSON text and verified as 1, while the queued payload checked below
  // has a real array and a real boolean.
  EXPECT_EQ(rows[0]["dest_paths"], R"(["/Volumes/A/2026","/Volumes/B/2026"])");
  EXPECT_EQ(rows[0]["operator"], "anna");
  EXPECT_TRUE(rows[0]["current_file"].is_null());
  EXPECT_TRUE(rows[0]["updated_at"].is_string());

  std::vector<std::string> order;
  for (auto& r : db.q("SELECT tbl FROM outbox ORDER BY id")) order.push_back(r["tbl"]);
  EXPECT_EQ(order, (std::vector<std::string>{"events", "copy_jobs"}));
  const auto p = payload("copy_jobs", job.id);
  // The payload lists the job fields in their fixed order and then the two machine fields, which
  // come from the arguments of save_job() and not from the record.
  auto want_keys = JOB_FIELDS;
  want_keys.push_back("machine_id");
  want_keys.push_back("machine_name");
  EXPECT_EQ(keys(p), want_keys);
  EXPECT_EQ(p["status"], "done");
  EXPECT_EQ(p["verified"], true);
  EXPECT_EQ(p["dest_drives"], (json{"drv-a", "drv-b"}));
  EXPECT_EQ(p["machine_id"], "mac-1");
  EXPECT_EQ(p["updated_at"], rows[0]["updated_at"]);
}

// Empty lists are stored as the text "[]" and not as NULL. Without machine arguments the payload
// still has both machine keys, set to null.
TEST_F(Records, SaveJobStoresEmptyListsAsTextAndNullMachine) {
  JobRecord j;
  j.id = "det-000000000001";
  j.mode = "detected";
  db.save_job(j);
  const auto row = *db.one("SELECT dest_paths, dest_drives, verified FROM copy_jobs");
  EXPECT_EQ(row["dest_paths"], "[]");
  EXPECT_EQ(row["dest_drives"], "[]");
  EXPECT_EQ(row["verified"], 0);
  const auto p = payload("copy_jobs", j.id);
  EXPECT_EQ(p["dest_paths"], json::array());
  EXPECT_TRUE(p["machine_id"].is_null());
  EXPECT_TRUE(p["machine_name"].is_null());
}

TEST_F(Records, JobsNewestFirstWithListsDecoded) {
  auto a = sample_job();
  a.started_at = "2026-01-01T10:00:00+00:00";
  auto b = sample_job();
  b.id = "job-bbbbbbbbbbbb";
  b.started_at = "2026-01-02T10:00:00+00:00";
  b.verified = true;
  db.save_job(a);
  db.save_job(b);
  // NULL and an empty string in the list columns must both be read as an empty list, which
  // save_job() itself would have written as "[]".
  db.x("INSERT INTO copy_jobs (id, started_at, dest_paths, dest_drives) VALUES ('job-old', "
       "'2025-01-01T00:00:00+00:00', NULL, '')");

  const auto rows = db.jobs();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["id"], b.id);
  EXPECT_EQ(rows[1]["id"], a.id);
  EXPECT_EQ(rows[2]["dest_paths"], json::array());
  EXPECT_EQ(rows[2]["dest_drives"], json::array());
  EXPECT_EQ(rows[0]["verified"], 1);
  EXPECT_EQ(rows[0]["dest_paths"], (json{"/Volumes/A/2026", "/Volumes/B/2026"}));
  EXPECT_EQ(db.jobs(1).size(), 1u);

  // A row read back is the record that was saved.
  JobRecord back = rows[0];
  // save_job() sets the time of the update in the stored row and not in b, so it is copied over
  // before the two records are compared.
  b.updated_at = back.updated_at;
  EXPECT_EQ(back, b);
}

// ---------------------------------------------------------------------------
// Deletions

TEST_F(Records, AddDeletionAppliesDefaultsAndQueuesTheRecord) {
  drive("drv-1", std::nullopt, "Shoot A");
  // Leaves out at, item, files and bytes, so that add_deletion() has to fill them in. The key that
  // is not a column must be dropped without an error.
  const auto id = db.add_deletion({{"drive_id", "drv-1"},
                                   {"folder", "2026/A"},
                                   {"name", "x.jpg"},
                                   {"how", "trash"},
                                   {"trash_path", "/Users/a/.Trash/x.jpg"},
                                   {"machine_name", "Studio Mac"},
                                   {"not_a_column", 5}});
  const auto row = *db.one("SELECT * FROM deletions WHERE id = ?", {id});
  EXPECT_TRUE(row["at"].is_string());
  EXPECT_EQ(row["item"], "file");
  EXPECT_EQ(row["files"], 1);
  EXPECT_EQ(row["bytes"], 0);
  EXPECT_TRUE(row["moved_to"].is_null());

  // The outbox key is the letter x followed by the row id.
  const auto p = payload("deletions", "x" + std::to_string(id));
  auto want = DEL_COLS;
  want.push_back("local_id");
  // All columns are in the payload, also those that were not given, followed by the local id.
  EXPECT_EQ(keys(p), want);
  EXPECT_EQ(p["local_id"], id);
  EXPECT_EQ(p["trash_path"], "/Users/a/.Trash/x.jpg");
  EXPECT_EQ(p["at"], row["at"]);

  // Explicit values, including null, override the defaults.
  const auto id2 = db.add_deletion(
      {{"at", "2026-01-01T00:00:00+00:00"}, {"item", "files"}, {"files", 12}, {"bytes", nullptr}, {"how", "missing"}});
  EXPECT_GT(id2, id);
  const auto row2 = *db.one("SELECT * FROM deletions WHERE id = ?", {id2});
  EXPECT_EQ(row2["at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(row2["item"], "files");
  EXPECT_EQ(row2["files"], 12);
  // A null that was passed stays null; the default of 0 is only for a missing key, as in the first
  // record.
  EXPECT_TRUE(row2["bytes"].is_null());

  // The argument must be a JSON object; an array is refused with an error.
  EXPECT_THROW(db.add_deletion(json::array()), Error);
}

TEST_F(Records, PushDeletionReplacesTheWaitingEntry) {
  const auto id = db.add_deletion({{"drive_id", "drv-1"}, {"name", "a"}, {"how", "trash"}});
  db.enqueue("events", "e9", json::object());
  // Changes the row behind the queue's back. The queued payload still has the old state until
  // push_deletion() reads the row again.
  db.x("UPDATE deletions SET restored_at = 'R' WHERE id = ?", {id});
  db.push_deletion(id);
  db.push_deletion(id + 100);  // no such record: nothing
  std::vector<std::string> order;
  for (auto& r : db.q("SELECT key FROM outbox ORDER BY id")) order.push_back(r["key"]);
  // The first entry was queued before e9, and its replacement now stands after it, with no second
  // entry for the same record.
  EXPECT_EQ(order, (std::vector<std::string>{"e9", "x" + std::to_string(id)}));
  EXPECT_EQ(payload("deletions", "x" + std::to_string(id))["restored_at"], "R");
}

TEST_F(Records, DeletionsNewestFirstWithDriveLabel) {
  drive("drv-1", "Archive 1");
  drive("drv-2", "", "Shoot B");  // empty label counts as none
  const auto a = db.add_deletion({{"drive_id", "drv-1"}, {"name", "a"}});
  const auto b = db.add_deletion({{"drive_id", "drv-2"}, {"name", "b"}});
  // A deletion on an unknown drive is still listed, with a null label, whereas search() leaves
  // such files out.
  const auto c = db.add_deletion({{"drive_id", "drv-gone"}, {"name", "c"}});
  const auto rows = db.deletions();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["id"], c);
  EXPECT_TRUE(rows[0]["drive_label"].is_null());
  EXPECT_EQ(rows[1]["id"], b);
  EXPECT_EQ(rows[1]["drive_label"], "Shoot B");
  EXPECT_EQ(rows[2]["id"], a);
  EXPECT_EQ(rows[2]["drive_label"], "Archive 1");
  EXPECT_EQ(rows[2]["how"], nullptr);
  EXPECT_EQ(db.deletions(1).size(), 1u);
}

// ---------------------------------------------------------------------------
// JSON forms

TEST(RecordJson, VolumeFieldOrderAndOptionalTail) {
  // label, location and last_seen are left out of the JSON while they are unset. Other unset
  // fields, such as volume_uuid, are written as null, so the first ten keys are always there.
  Volume v;
  v.id = "drv-1";
  v.volume_name = "A";
  v.total_bytes = 5;
  json j = v;
  std::vector<std::string> k;
  for (auto& [key, val] : j.items()) k.push_back(key);
  EXPECT_EQ(k, (std::vector<std::string>{"id", "volume_uuid", "volume_name", "kind", "filesystem", "total_bytes",
                                         "free_bytes", "mounted", "mount_point", "writable"}));
  EXPECT_TRUE(j["volume_uuid"].is_null());
  v.label = "L";
  v.location = "Shelf";
  v.last_seen = "T";
  // The JSON is a copy made earlier, so the volume must be converted again for the new fields to
  // appear.
  j = v;
  EXPECT_EQ(j["label"], "L");
  EXPECT_EQ(j["location"], "Shelf");
  EXPECT_EQ(j.get<Volume>(), v);
}

TEST(RecordJson, JobRecordAcceptsStoredAndSentForms) {
  // The form a database row has: a list as JSON text, a list that is NULL, and verified as a
  // number. The sent form below uses a real array and a boolean, and both must give the same
  // record.
  const json stored = {{"id", "job-1"},      {"operator", "anna"},     {"dest_paths", R"(["/a","/b"])"},
                       {"dest_drives", nullptr}, {"verified", 1},       {"total_files", 3},
                       {"status", "done"}};
  const auto r = stored.get<JobRecord>();
  EXPECT_EQ(r.operator_name, "anna");
  EXPECT_EQ(r.dest_paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(r.dest_drives.empty());
  EXPECT_TRUE(r.verified);
  EXPECT_EQ(r.mode, "copy");  // default when absent

  const json sent = r;
  EXPECT_EQ(sent["operator"], "anna");
  EXPECT_EQ(sent["verified"], true);
  EXPECT_EQ(sent.get<JobRecord>(), r);

  // Bad input is refused and not replaced by a default: list text has to be valid JSON, and
  // verified does not accept a string.
  EXPECT_THROW((json{{"id", "j"}, {"dest_paths", "not json"}}.get<JobRecord>()), std::exception);
  EXPECT_THROW((json{{"id", "j"}, {"verified", "yes"}}.get<JobRecord>()), std::exception);
}

TEST(RecordJson, ProblemAndGoneItem) {
  const Problem p{"blocked", "No access"};
  EXPECT_EQ(json(p), (json{{"kind", "blocked"}, {"message", "No access"}}));
  EXPECT_EQ(json(p).get<Problem>(), p);
  GoneItem g;
  g.drive_id = "drv-1";
  g.path = "a/b";
  g.how = "moved";
  g.moved_to = "Shoot B";
  const json j = g;
  EXPECT_EQ(j["moved_to"], "Shoot B");
  // An unset optional of a gone item is written as null, unlike the label of a volume, which is
  // left out.
  EXPECT_TRUE(j["trash_path"].is_null());
  EXPECT_EQ(j["how"], "moved");
}

}  // namespace
}  // namespace orvid::db

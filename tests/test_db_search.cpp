// Search answers exactly what the plain LIKE query answers, whichever way it
// finds the files, and its index follows every change to `files`.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <tuple>

#include "orvid/db.h"
#include "tests/testlib.h"

namespace orvid::db {
namespace {

using orvid::testing::TempDir;

// The rule itself: newest present files of an existing drive, name or path LIKE %text%.
std::vector<std::string> plain(DB& db, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& r : db.q("SELECT f.drive_id || ':' || f.path AS k FROM files f JOIN drives d ON d.id = f.drive_id "
                            "WHERE f.present = 1 AND (f.name LIKE ?1 OR f.path LIKE ?1) "
                            "ORDER BY f.mtime DESC, f.rowid DESC LIMIT 300",
                            {"%" + text + "%"}))
    out.push_back(r["k"].get<std::string>());
  return out;
}

std::vector<std::string> keys(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r["drive_id"].get<std::string>() + ":" + r["path"].get<std::string>());
  return out;
}

class Search : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<DB> db = std::make_unique<DB>((dir / "orvid.sqlite").string());

  void SetUp() override {
    db->upgrade();
    db->x("INSERT INTO drives (id, volume_name) VALUES ('drv-a', 'A'), ('drv-b', 'B')");
    // Many files alike (a common text), a few rare ones, ties in time, no time,
    // absent files and a drive without a row.
    std::map<std::string, std::vector<DB::FileRow>> bulk;
    for (int i = 0; i < 25000; ++i)
      bulk[i % 2 ? "drv-a" : "drv-b"].push_back(
          {"Weddings/2024/Card " + std::to_string(i % 7) + "/IMG_" + std::to_string(i) + ".CR3", i, 1.7e9 + (i % 1000)});
    // A pair of letters found nowhere else, in 500 files (more than one answer holds).
    for (int i = 0; i < 500; ++i) bulk["drv-a"].push_back({"Qz/" + std::to_string(i) + ".mov", i, 1.6e9 + (i % 70)});
    for (const auto& [drive, rows] : bulk) db->put_files(drive, rows);
    std::lock_guard g(db->lock());
    for (const auto& [drive, path, mtime] : std::vector<std::tuple<std::string, std::string, double>>{
             {"drv-a", "Notes/Öl und Wasser.txt", 5},
             {"drv-a", "Notes/oel_und_wasser.TXT", 5},
             {"drv-b", "x/100%real.jpg", 9},
             {"drv-b", "x/\"quoted\".jpg", 9},
             {"drv-gone", "Notes/orphan_IMG.txt", 2e9},
             {"drv-a", "Ab", 1},
             {"drv-b", "zq", 1},
             {"drv-b", "ZQ.txt", 4},
             {"drv-a", "Notes/last.zq", 4},
             {"drv-a", "Notes/xZqx.doc", 4},
             {"drv-b", "Notes/Özq.doc", 6},
             {"drv-a", "Z/Q_z.doc", 3},
             {"drv-b", "Notes/zaq.txt", 7},
             {"drv-b", "Notes/ZbQ", 7},
             {"drv-a", "Notes/zq\"x", 7},
             {"drv-a", "ZQ¥", 2},
             {"drv-b", "Ölbild.png", 8}}) {
      db->put_file(drive, path, 1, mtime, false);
    }
    db->put_file("drv-b", "Notes/no time.txt", 1, 0, false);
    db->exec("UPDATE files SET mtime = NULL WHERE path = 'Notes/no time.txt'");
    db->put_file("drv-a", "Notes/gone IMG_77.txt", 1, 3e9, false);
    db->remove_file("drv-a", "Notes/gone IMG_77.txt", false);
    db->put_file("drv-b", "Notes/gone zq.txt", 1, 3e9, false);
    db->remove_file("drv-b", "Notes/gone zq.txt", false);
    db->commit();
  }
};

TEST_F(Search, SameAnswersAsThePlainQuery) {
  for (const char* text : {
           // three characters in a row
           "img", "IMG_1", "img_12345", "card 3/img_2", "CR3", "2024", "es/", "und", "Öl und", "öl und", "oel_und",
           "l_und", "%real", "100%", "\"quoted\"", "no time", "gone", "orphan", "Weddings/2024/Card 6/IMG_24996.CR3",
           "xyz",
           // two characters: rare (whole path, start, end, after a non-ASCII letter, next to a quote), none, common
           "zq", "ZQ", "Zq", "ab", "Ab", "qz", "xy", "im", "Im", "g_",
           // no three in a row, with wildcards: one gap, a gap at either end, two groups, none at all
           "z_q", "Z_Q", "q_z", "za_", "_aq", "zq%x", "zq%ab", "z%q", "_z", "z_", "_", "%", "%%", "__",
           // not ASCII: folded by the index but not by LIKE
           "Öl", "öl", "Öz", "öz"}) {
    EXPECT_EQ(keys(db->search(text)), plain(*db, text)) << text;
  }
  const auto all = plain(*db, "IMG_1");
  EXPECT_EQ(keys(db->search("IMG_1", 5)), std::vector<std::string>(all.begin(), all.begin() + 5));
  const auto pair = plain(*db, "qz");
  ASSERT_EQ(pair.size(), 300u);  // 500 files hold it: the newest 300, ties latest row first
  EXPECT_EQ(keys(db->search("qz", 7)), std::vector<std::string>(pair.begin(), pair.begin() + 7));
}

TEST_F(Search, IndexFollowsEveryChangeToFiles) {
  auto found = [&](const std::string& text) { return keys(db->search(text)); };
  db->put_file("drv-a", "new/Sunset_Final.tif", 1, 4e9);
  EXPECT_EQ(found("sunset_f"), std::vector<std::string>{"drv-a:new/Sunset_Final.tif"});
  db->remove_file("drv-a", "new/Sunset_Final.tif");
  EXPECT_TRUE(found("sunset_f").empty());
  db->put_file("drv-a", "new/Sunset_Final.tif", 1, 4e9);  // back again
  EXPECT_EQ(found("sunset_f").size(), 1u);
  db->x("UPDATE files SET path = 'new/Dawn_Final.tif' WHERE path = 'new/Sunset_Final.tif'");
  EXPECT_EQ(found("dawn_f"), std::vector<std::string>{"drv-a:new/Dawn_Final.tif"});
  EXPECT_TRUE(found("sunset_f").empty());
  db->x("DELETE FROM files WHERE drive_id = 'drv-a'");
  EXPECT_EQ(found("dawn_f"), std::vector<std::string>{});
  EXPECT_EQ(db->one("SELECT COUNT(*) AS n FROM files_search WHERE files_search MATCH '\"daw\"'")->at("n"), 0);
}

TEST_F(Search, AnotherProgramsWritesAndAMissingIndexAreHandled) {
  const std::string file = (dir / "orvid.sqlite").string();
  db.reset();
  // A version that knows nothing of the index writes to files directly.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO files (drive_id, path, name, size, mtime, present, folder) "
                                "VALUES ('drv-a', 'legacy/Written_Elsewhere.mov', 'Written_Elsewhere.mov', 1, 5e9, 1, 'legacy'), "
                                "('drv-b', 'Q9', 'Q9', 1, 5e9, 1, '')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  db = std::make_unique<DB>(file);
  db->upgrade();
  EXPECT_EQ(keys(db->search("written_e")), std::vector<std::string>{"drv-a:legacy/Written_Elsewhere.mov"});
  EXPECT_EQ(keys(db->search("q9")), std::vector<std::string>{"drv-b:Q9"});

  // Gone (or half gone): made again from the files at the next upgrade.
  db->x("DROP TRIGGER files_search_ins");
  db->upgrade();
  db->put_file("drv-b", "after/Rebuilt_Index.jpg", 1, 6e9);
  EXPECT_EQ(keys(db->search("rebuilt_i")), std::vector<std::string>{"drv-b:after/Rebuilt_Index.jpg"});
  db->x("DROP TABLE files_search");
  db->x("DROP INDEX files_short_paths");
  db->x("DROP INDEX files_mtime_path");
  db->upgrade();
  for (const char* text : {"img_12", "written_e", "rebuilt_i", "ab", "q9", "zq", "im"})
    EXPECT_EQ(keys(db->search(text)), plain(*db, text)) << text;
}

}  // namespace
}  // namespace orvid::db

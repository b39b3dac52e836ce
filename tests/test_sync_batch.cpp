// Building batches within the cloud's limits, and what a push changes.
#include "tests/test_sync_fixture.h"

namespace orvid::sync::testing {
namespace {

using Batching = SyncTest;

// Turns queued outbox rows and folders marked in cloud_dirty into batches, sends them, and checks
// what each push leaves in the tables. A Budget limits a batch by statements and bytes;
// build_payload and _single_payload fill it without sending, and push_once sends and then settles
// the tables. Folders travel as parts of up to 500 files, and cloud_folders remembers how many
// parts the cloud has, so that surplus ones can be dropped. Outbox rows go before folders. A mark
// is cleared once the folder's current listing has gone completely, so a failed or overtaken push
// is repeated.
std::vector<std::int64_t> parts_of(const json& folders) {
  std::vector<std::int64_t> parts;
  for (const auto& row : folders) parts.push_back(row["part"].get<std::int64_t>());
  return parts;
}

TEST(Budget, ScaleSetsStatementsAndBytes) {
  // Both limits scale down from 29 statements and 300,000 bytes, rounding down, but not below 2
  // and 20,000. At 0.5, 14.5 statements become 14; at 0.04, 1.16 statements and 12,000 bytes are
  // both raised to the minimum.
  struct Case {
    double scale;
    int statements;
    std::int64_t bytes;
  } cases[] = {{1.0, 29, 300'000}, {0.5, 14, 150'000}, {0.04, 2, 20'000}, {0.0625, 2, 20'000}, {0.9, 26, 270'000}};
  for (const auto& c : cases) {
    Budget b(c.scale);
    EXPECT_EQ(b.statements_left(), c.statements) << c.scale;
    EXPECT_EQ(b.bytes_left(), c.bytes) << c.scale;
  }
}

TEST(Budget, RowsOfAKindShareStatements) {
  // A statement holds a different number of rows for each kind. 14 events fit one and the 15th
  // opens another, drive_info needs one per row, and 33 folder deletions still share one.
  struct Case {
    const char* key;
    int rows;
    int statements_used;
  } cases[] = {{"events", 14, 1}, {"events", 15, 2}, {"drive_info", 3, 3}, {"folders_del", 33, 1},
               {"folders", 15, 2}, {"jobs", 5, 2},   {"drives_del", 3, 1}};
  for (const auto& c : cases) {
    Budget b(1.0);
    ASSERT_TRUE(b.take(c.key, c.rows, 10));
    // 29 is the full budget at scale 1.0, so the difference is what this one call used.
    EXPECT_EQ(29 - b.statements_left(), c.statements_used) << c.key << " x" << c.rows;
  }
  // Added one at a time the cost is the same: the 15th event opens a statement.
  Budget b(1.0);
  // The budget has to remember the rows taken per kind across calls. Charging each call separately
  // would use 14 statements here instead of one.
  for (int i = 0; i < 14; ++i) b.take("events", 1, 1);
  EXPECT_EQ(b.statements_left(), 28);
  b.take("events", 1, 1);
  EXPECT_EQ(b.statements_left(), 27);
}

TEST(Budget, RefusalChangesNothing) {
  // This leaves 2 statements and 20,000 bytes. The first request is one byte over with statements
  // to spare; the second needs three statements with bytes to spare. Neither may take a share of
  // the limit it does fit.
  Budget b(0.04);
  EXPECT_FALSE(b.take("events", 1, 20'001));
  EXPECT_FALSE(b.take("drive_info", 3, 10));
  EXPECT_EQ(b.statements_left(), 2);
  EXPECT_EQ(b.bytes_left(), 20'000);
}

TEST_F(Batching, ThirtyDriveInfoRowsSendTwentyNine) {
  // Each of these rows costs a whole statement, so the 29 statements run out long before the bytes
  // do. The thirtieth row stays in the outbox for a later batch.
  for (int i = 0; i < 30; ++i) db->enqueue("drive_info", "drv-" + std::to_string(i), json{{"id", i}});
  const Batch b = sync->build_payload(true);
  EXPECT_EQ(b.whole_body()["drive_info"].size(), 29u);
  EXPECT_EQ(b.whole_body()["drive_info"][0], json({{"id", 0}}));
  // The batch lists the outbox rows it carries, and this list has to match the body, since a push
  // deletes what went.
  EXPECT_EQ(b.outbox.size(), 29u);
}

TEST_F(Batching, KindsGoInBatchOrderAndAFullKindLetsTheNextTry) {
  sync->set_scale(0.04);  // 2 statements, 20,000 bytes
  // Queued first but sent last: the order of the kinds decides, not the order of queueing.
  db->enqueue("events", "e1", json{{"message", "small"}});
  // Two rows of 15,000 characters cannot share 20,000 bytes. Both would fit one statement, so it
  // is the bytes that stop the second.
  db->enqueue("drives", "drv-a", json{{"id", "drv-a"}, {"pad", std::string(15'000, 'a')}});
  db->enqueue("drives", "drv-b", json{{"id", "drv-b"}, {"pad", std::string(15'000, 'b')}});
  db->enqueue("copy_jobs", "job-1", json{{"id", "job-1"}});
  const Batch b = sync->build_payload(true);
  std::vector<std::string> keys;
  const json body = b.whole_body();
  // The expected order is not alphabetical, so this also relies on the json type keeping its keys
  // in the order they were added.
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  // drv-b is over the bytes; jobs take the second statement; events find none left.
  EXPECT_EQ(keys, (std::vector<std::string>{"machine", "drives", "jobs"}));
  EXPECT_EQ(body["drives"].size(), 1u);
  EXPECT_EQ(body["drives"][0]["id"], "drv-a");
  EXPECT_EQ(body["machine"], json({{"id", "machine-1"}, {"name", "Studio Mac"}, {"app_version", config::APP_VERSION}}));
}

TEST_F(Batching, PayloadsOfOlderVersionsWithSurrogateEscapesStillGo) {
  // Written with SQL so that the escape is stored exactly as shown. A lone surrogate is not valid
  // Unicode and a strict JSON parser rejects it, which would leave the row stuck; it is read as
  // U+FFFD instead.
  db->x(R"(INSERT INTO outbox (tbl, key, payload) VALUES ('deletions', 'x1', '{"name":"IMG\udcff.jpg"}'))");
  const Batch b = sync->build_payload(true);
  EXPECT_EQ(b.whole_body()["deletions"][0]["name"], "IMG\xEF\xBF\xBD.jpg");
}

TEST_F(Batching, ListingRowsOfFiveHundredFiles) {
  // 1201 files are cut into 500, 500 and 201, and each row sums up its own files only.
  add_files("drv-a", "Weddings/2024", 1201);
  const auto rows = sync->_folder_rows("drv-a", "Weddings/2024");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(parts_of(rows), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(rows[0]["files"], 500);
  EXPECT_EQ(rows[1]["files"], 500);
  EXPECT_EQ(rows[2]["files"], 201);
  EXPECT_EQ(rows[2]["bytes"], 201 * 1000);
  // File number 1200 has the time 1700001200.5, and the fraction is cut off.
  EXPECT_EQ(rows[2]["newest"], 1700000000 + 1200);
  EXPECT_EQ(rows[0]["path"], "Weddings/2024");
  EXPECT_EQ(rows[0]["drive_id"], "drv-a");
  const std::string listing = rows[2]["listing"];
  EXPECT_EQ(listing.substr(0, listing.find('\n')), "f01000.jpg\t1000\t1700001000");
  // 201 lines have 200 line breaks between them, with none after the last.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 200);
}

TEST_F(Batching, ListingLinesCleanNamesAndSortByBytes) {
  db->put_file("drv-a", "b.jpg", 5, 1700000000.99);
  // TAB separates the fields of a listing line, so one inside a name has to become a space. The
  // time -2.5 is cut towards zero and gives -2, not -3.
  db->put_file("drv-a", "B\tx\xFF.jpg", 7, -2.5);  // a TAB and a byte that is not UTF-8
  // Neither this file nor the next may appear: one belongs to the folder Sub, the other is no
  // longer present.
  db->put_file("drv-a", "Sub/c.jpg", 9, 1.0);
  db->put_file("drv-a", "gone.jpg", 9, 1.0);
  db->remove_file("drv-a", "gone.jpg");
  db->x("UPDATE files SET mtime = NULL WHERE path = 'b.jpg'");
  const auto rows = sync->_folder_rows("drv-a", "");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["path"], "");
  // The capital B (0x42) sorts before the small b (0x62). A missing time is listed as 0, which is
  // also the newest of 0 and -2.
  EXPECT_EQ(rows[0]["listing"], "B x\xEF\xBF\xBD.jpg\t7\t-2\nb.jpg\t5\t0");
  EXPECT_EQ(rows[0]["newest"], 0);
  // The catalogue keeps the bytes as they were.
  EXPECT_EQ(db->one("SELECT name FROM files WHERE path = ?", {"B\tx\xFF.jpg"})->at("name"), "B\tx\xFF.jpg");
}

// A push is ASCII text; names that need escaping reach the cloud as cleaned.
TEST_F(Batching, NamesThatNeedEscapingReachTheCloudAsCleaned) {
  // Each pair is the stored name and the name expected in the listing. Quotes, backslashes and the
  // 01 byte survive because JSON can escape them; a carriage return becomes a space, and a byte
  // that is not UTF-8 becomes U+FFFD.
  std::vector<std::pair<std::string, std::string>> names = {
      {"a\"b.jpg", "a\"b.jpg"},           {"a\\b.jpg", "a\\b.jpg"},
      {"c\x01.jpg", "c\x01.jpg"},          {"d\xFF.jpg", "d\xEF\xBF\xBD.jpg"},
      {"e\r.jpg", "e .jpg"},               {"\xC3\xB6.jpg", "\xC3\xB6.jpg"},
      {"\xF0\x9F\x93\xB7.jpg", "\xF0\x9F\x93\xB7.jpg"},
  };
  // The folder name has a quote as well, so the path field is tested along with the listing.
  for (const auto& [name, cleaned] : names) db->put_file("drv-a", "Q\"uote/" + name, 1, 2.0);
  ASSERT_TRUE(sync->push_once());
  const std::string text = cloud->requests().back().body;
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 && c < 0x80; }));
  std::sort(names.begin(), names.end());  // by the catalogue's bytes
  std::string listing;
  for (const auto& [name, cleaned] : names) listing += (listing.empty() ? "" : "\n") + cleaned + "\t1\t2";
  const auto stored = cloud->folders();
  // Stored rows are keyed by drive, folder and part number.
  const auto& row = stored.at({"drv-a", "Q\"uote", 0});
  EXPECT_EQ(row["listing"], listing);
  EXPECT_EQ(row["files"], 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), 0);
}

TEST_F(Batching, FolderWithoutFilesHasNoParts) {
  // No rows at all, rather than one empty part. An emptied folder is therefore reported through
  // folders_del alone.
  EXPECT_TRUE(sync->_folder_rows("drv-a", "Nothing").empty());
}

TEST_F(Batching, AFolderThatDoesNotFitWaitsBehindOutboxRows) {
  sync->set_scale(0.04);
  add_files("drv-a", "Big", 1000);  // two parts, about 27,000 characters
  // The event takes one of the two statements first. The folder is over the 20,000 bytes and is
  // not cut into pieces in a batch that already carries records.
  db->enqueue("events", "e1", json{{"message", "x"}});
  const Batch b = sync->build_payload(true);
  EXPECT_EQ(b.whole_body()["events"].size(), 1u);
  // The key is missing altogether, unlike the empty list sent for a folder that was looked at and
  // had no files.
  EXPECT_FALSE(b.whole_body().contains("folders"));
  EXPECT_TRUE(b.folders.empty());
}

TEST_F(Batching, EmptyFolderUnknownToTheCloudStillMakesData) {
  // There are no files to send and no recorded parts to drop. The batch must still count as data,
  // or the push would not happen and the mark would stay for good.
  db->x("INSERT INTO cloud_dirty (drive_id, folder) VALUES ('drv-a', 'Gone')");
  const Batch b = sync->build_payload(true);
  EXPECT_TRUE(b.has_data());
  EXPECT_EQ(b.whole_body()["folders"], json::array());
  EXPECT_FALSE(b.whole_body().contains("folders_del"));
  ASSERT_EQ(b.folders.size(), 1u);
  EXPECT_TRUE(b.folders[0].complete);
}

TEST_F(Batching, AtMostFourHundredDirtyFoldersAreLookedAtInTheirOrder) {
  // Folders of one file each fill statements (14 rows to one); empty ones
  // cost nothing, so only the 400-folder limit ends their batch.
  struct Case {
    int folders;
    bool with_a_file;
    std::size_t taken;
  } cases[] = {{64, true, 64}, {130, true, 130}, {450, false, 400}};
  for (const auto& c : cases) {
    // The cases share one database, so marks and files of the previous case have to go first.
    db->x("DELETE FROM cloud_dirty");
    db->x("DELETE FROM files");
    for (int i = 0; i < c.folders; ++i) {
      // Names out of order, so the table's own order is what keeps them in line.
      const std::string folder = "F" + std::to_string((i * 7919) % 1000);
      if (c.with_a_file) add_files("drv-a", folder, 1);
      // Adding a file marks its folder already, and OR IGNORE keeps that first mark and its place
      // in the order.
      db->x("INSERT OR IGNORE INTO cloud_dirty (drive_id, folder) VALUES ('drv-a', ?)", {folder});
    }
    const Batch b = sync->build_payload(true);
    ASSERT_EQ(b.folders.size(), c.taken) << c.folders;
    const auto order = db->q("SELECT folder FROM cloud_dirty ORDER BY rowid LIMIT ?", {c.taken});
    for (std::size_t i = 0; i < c.taken; ++i) EXPECT_EQ(b.folders[i].folder, order[i]["folder"]) << c.folders << " " << i;
    // 130 folders need 10 of the 29 statements, so all of them fit. The empty ones are taken into
    // the batch but add no row to the body.
    EXPECT_EQ(b.whole_body()["folders"].size(), c.with_a_file ? c.taken : 0u) << c.folders;
  }
}

TEST_F(Batching, OneItemBatches) {
  add_files("drv-a", "Big", 1001);
  // The cloud is said to hold 5 parts, while 1001 files make only 3, so parts 3 and 4 are surplus.
  db->x("INSERT INTO cloud_folders VALUES ('drv-a', 'Big', 5)");
  db->enqueue("events", "e1", json{{"message", "x"}});
  db->enqueue("weird_kind", "k1", json{{"v", 1}});
  // A single batch prefers an outbox row and turns to a folder only when the outbox is empty. The
  // item describes what was picked.
  SingleBatch s = sync->_single_payload();
  EXPECT_EQ(s.batch.whole_body()["events"], json::array({{{"message", "x"}}}));
  EXPECT_EQ(s.item->kind, "outbox");
  EXPECT_EQ(s.item->b, "events");
  EXPECT_EQ(s.item->info, "e1");
  db->x("DELETE FROM outbox WHERE tbl = 'events'");
  s = sync->_single_payload();
  EXPECT_EQ(s.batch.whole_body()["weird_kind"], json::array({{{"v", 1}}}));  // under its own name
  db->x("DELETE FROM outbox");
  s = sync->_single_payload();
  EXPECT_EQ(s.batch.whole_body()["folders_del"], json::array({{{"drive_id", "drv-a"}, {"path", "Big"}, {"from_part", 3}}}));
  EXPECT_EQ(parts_of(s.batch.whole_body()["folders"]), std::vector<std::int64_t>{0});
  EXPECT_EQ(s.item->kind, "folder");
  // The count is that of the whole folder, although this batch carries part 0 alone and names part
  // 1 as the next.
  EXPECT_EQ(s.item->info, "3 part(s)");
  EXPECT_FALSE(s.batch.folders.at(0).complete);
  EXPECT_EQ(s.batch.folders.at(0).next, 1);
  db->x("DELETE FROM cloud_dirty");
  s = sync->_single_payload();
  EXPECT_FALSE(s.batch.has_data());
  // With nothing queued and nothing marked there is no item, so a caller has to check before
  // reading it.
  EXPECT_FALSE(s.item);
}

// --- pushes against the fake cloud ---

TEST_F(Batching, APushDeletesWhatWentAndRecordsTheFolders) {
  add_files("drv-a", "Weddings", 3);
  db->enqueue("events", "e1", json{{"message", "hello"}});
  db->enqueue("copy_jobs", "job-1", json{{"id", "job-1"}});
  // Two outbox rows and one marked folder. The count is of folders, not of files or parts.
  EXPECT_EQ(sync->pending(), 3);
  EXPECT_TRUE(sync->push_once());  // records first
  EXPECT_EQ(cloud->records()["jobs"].size(), 1u);
  EXPECT_EQ(sync->pending(), 1);
  EXPECT_TRUE(sync->push_once());  // then the folder, the outbox being empty
  EXPECT_EQ(sync->pending(), 0);
  EXPECT_EQ(count("SELECT parts FROM cloud_folders WHERE drive_id = 'drv-a' AND folder = 'Weddings'"), 1);
  EXPECT_EQ(cloud->folders().size(), 1u);
  EXPECT_FALSE(sync->push_once());  // nothing left, heartbeat not due
  // The third call sent nothing, not even a heartbeat.
  EXPECT_EQ(cloud->pushes(), 2u);
}

TEST_F(Batching, AFolderThatShrankDropsItsOldParts) {
  add_files("drv-a", "W", 1201);
  // push_once returns true as long as data went, so this empties the queue.
  while (sync->push_once()) {
  }
  EXPECT_EQ(count("SELECT parts FROM cloud_folders"), 3);
  // Files 0 to 400 stay, which is 401 files in one part. The cloud has three, so everything from
  // part 1 on is dropped.
  db->x("UPDATE files SET present = 0 WHERE path > 'W/f00400.jpg'");
  // Marked by hand after the direct update. OR IGNORE allows for a mark that is already there.
  db->x("INSERT OR IGNORE INTO cloud_dirty VALUES ('drv-a', 'W')");
  const Batch b = sync->build_payload(true);
  EXPECT_EQ(b.whole_body()["folders_del"], json::array({{{"drive_id", "drv-a"}, {"path", "W"}, {"from_part", 1}}}));
  EXPECT_EQ(parts_of(b.whole_body()["folders"]), std::vector<std::int64_t>{0});
  sync->push_once();
  EXPECT_EQ(count("SELECT parts FROM cloud_folders"), 1);
  EXPECT_EQ(cloud->folders().size(), 1u);
  EXPECT_EQ(cloud->folders().begin()->second["files"], 401);

  // All gone: the cloud is told to drop every part, and the row goes.
  db->x("UPDATE files SET present = 0");
  db->x("INSERT OR IGNORE INTO cloud_dirty VALUES ('drv-a', 'W')");
  const Batch gone = sync->build_payload(true);
  EXPECT_EQ(gone.whole_body()["folders_del"], json::array({{{"drive_id", "drv-a"}, {"path", "W"}, {"from_part", 0}}}));
  EXPECT_EQ(gone.whole_body()["folders"], json::array());
  sync->push_once();
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_folders"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), 0);
  EXPECT_TRUE(cloud->folders().empty());
}

TEST_F(Batching, AFolderTooBigGoesInPieces) {
  sync->set_scale(0.04);  // one part of about 13,600 characters per push
  add_files("drv-a", "Big", 1500);
  // 1500 files make 3 parts and the cloud is said to hold 4, so there is a part 3 to delete along
  // with the sending.
  db->x("INSERT INTO cloud_folders VALUES ('drv-a', 'Big', 4)");
  std::vector<std::vector<std::int64_t>> sent;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), 1);
    EXPECT_EQ(count("SELECT parts FROM cloud_folders"), 4);  // unchanged until the last piece
    // After the first piece two parts are left, still too much for one push, so only part 1 goes.
    // After that the last part fits whole and finishes the folder.
    ASSERT_TRUE(sync->push_once());
    const json body = cloud->requests().back().json_body();
    sent.push_back(parts_of(body["folders"]));
    // The deletion goes with the first piece, and again with the rest once it fits whole.
    EXPECT_EQ(body.contains("folders_del"), i != 1) << i;
  }
  EXPECT_EQ(sent, (std::vector<std::vector<std::int64_t>>{{0}, {1}, {2}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), 0);
  EXPECT_EQ(count("SELECT parts FROM cloud_folders"), 3);
  EXPECT_EQ(cloud->folders().size(), 3u);
}

TEST_F(Batching, AFailedPushChangesNothing) {
  sync->set_scale(0.04);
  add_files("drv-a", "Big", 1500);
  ASSERT_TRUE(sync->push_once());  // part 0
  // The failure hits the second piece. The next push must send part 1 again, neither skipping to
  // part 2 nor starting over at part 0.
  cloud->script("POST /api/agent/push", Reply{500, "boom"});
  EXPECT_THROW(sync->push_once(), HttpError);
  ASSERT_TRUE(sync->push_once());
  EXPECT_EQ(parts_of(cloud->requests().back().json_body()["folders"]), std::vector<std::int64_t>{1});
}

TEST_F(Batching, HeartbeatAfterFiveQuietMinutes) {
  // A heartbeat returns false because no data went. Returning true would keep the loops that push
  // until false running once too often.
  EXPECT_TRUE(sync->push_once() == false);  // the first push is a heartbeat: nothing sent ever
  ASSERT_EQ(cloud->pushes(), 1u);
  EXPECT_EQ(cloud->requests().back().json_body(),
            json({{"machine", {{"id", "machine-1"}, {"name", "Studio Mac"}, {"app_version", config::APP_VERSION}}}}));
  // One second short of the 300; the step below lands exactly on it, which is already enough.
  advance(std::chrono::seconds(299));
  EXPECT_FALSE(sync->push_once());
  EXPECT_EQ(cloud->pushes(), 1u);
  advance(std::chrono::seconds(1));
  EXPECT_FALSE(sync->push_once());
  EXPECT_EQ(cloud->pushes(), 2u);
}

TEST_F(Batching, RecordsGoAloneAfterASuccessAndFoldersNeverWhileCopying) {
  add_files("drv-a", "W", 2);
  // Both a record and a folder are waiting, and the record goes without the folder.
  db->enqueue("events", "e1", json{{"n", 1}});
  sync->push_once();
  EXPECT_FALSE(cloud->requests().back().json_body().contains("folders"));
  db->enqueue("events", "e2", json{{"n", 2}});
  sync->push_once();  // after a success, records alone again
  EXPECT_FALSE(cloud->requests().back().json_body().contains("folders"));
  {
    std::lock_guard g(host.m);
    // The outbox is empty by now, so it is only this flag that holds the folder back.
    host.busy = true;
  }
  // Well past the 300 seconds, so that a heartbeat is really sent. Without one, the last request
  // would still be the earlier push and the check would prove nothing.
  advance(std::chrono::seconds(600));
  sync->push_once();  // nothing live: a heartbeat, the folder still waits
  EXPECT_FALSE(cloud->requests().back().json_body().contains("folders"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), 1);
  {
    std::lock_guard g(host.m);
    host.busy = false;
  }
  sync->push_once();
  EXPECT_TRUE(cloud->requests().back().json_body().contains("folders"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), 0);
}

TEST_F(Batching, ARecordReplacedDuringThePushStaysQueued) {
  db->enqueue("drives", "drv-a", json{{"id", "drv-a"}, {"free_bytes", 1}});
  // The hook runs after the batch was built and before the client has its answer. Deleting by
  // table and key afterwards would lose the newer record, so the push must let go only of the
  // version it sent.
  cloud->on_push([&](const json&) -> std::optional<Reply> {
    db->enqueue("drives", "drv-a", json{{"id", "drv-a"}, {"free_bytes", 2}});  // while the answer is on its way
    // No reply of its own, so the fake answers the push as usual.
    return std::nullopt;
  });
  sync->push_once();
  // Left in place, the hook would queue the record again on the next push.
  cloud->on_push(nullptr);
  const auto left = db->one("SELECT payload FROM outbox WHERE tbl = 'drives'");
  ASSERT_TRUE(left);
  EXPECT_EQ(json::parse(left->at("payload").get<std::string>())["free_bytes"], 2);
  sync->push_once();
  EXPECT_EQ(cloud->records()["drives"].begin()->second["free_bytes"], 2);
}

// Other threads write while a push is on its way. A folder whose listing
// changed meanwhile keeps its mark; any other write leaves the push's work done.
TEST_F(Batching, WritesDuringThePushKeepOnlyChangedFoldersMarked) {
  struct Case {
    const char* what;
    std::function<void(db::DB&)> write;
    bool stays_marked;
  };
  const Case cases[] = {
      {"a file added to the folder", [](db::DB& d) { d.put_file("drv-a", "W/late.jpg", 5, 1700000100.0); }, true},
      {"a file of the folder gone", [](db::DB& d) { d.remove_file("drv-a", "W/f00001.jpg"); }, true},
      {"a file written again as it was",
       [](db::DB& d) { d.put_file("drv-a", "W/f00001.jpg", 1000, 1700000001.5); }, false},
      {"another folder", [](db::DB& d) { d.put_file("drv-a", "Other/x.jpg", 5, 1700000100.0); }, false},
      {"the activity feed", [](db::DB& d) { d.event("indexed", "hello"); }, false},
  };
  for (const auto& c : cases) {
    db->x("DELETE FROM files");
    db->x("DELETE FROM cloud_dirty");
    // An event left from an earlier case would go first and keep the folder out of the push being
    // tested.
    db->x("DELETE FROM outbox");
    add_files("drv-a", "W", 3);
    cloud->on_push([&](const json&) -> std::optional<Reply> {
      c.write(*db);
      return std::nullopt;
    });
    ASSERT_TRUE(sync->push_once()) << c.what;
    cloud->on_push(nullptr);
    // The decision depends on the folder's listing, not on whether the database was written to.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty WHERE folder = 'W'"), c.stays_marked ? 1 : 0) << c.what;
    // What did go is recorded either way.
    EXPECT_EQ(count("SELECT parts FROM cloud_folders WHERE folder = 'W'"), 1) << c.what;
  }
  // The mark sends the new state.
  while (sync->push_once()) {
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), 0);
}

TEST_F(Batching, AFolderThatChangesBetweenPiecesStartsAgain) {
  sync->set_scale(0.04);  // one part per push
  add_files("drv-a", "Big", 1500);
  ASSERT_TRUE(sync->push_once());
  // A file of the first part goes: every part after it shifts.
  db->remove_file("drv-a", "Big/f00000.jpg");
  std::vector<std::vector<std::int64_t>> sent;
  while (sync->push_once()) sent.push_back(parts_of(cloud->requests().back().json_body()["folders"]));
  EXPECT_EQ(sent, (std::vector<std::vector<std::int64_t>>{{0}, {1}, {2}}));
  EXPECT_EQ(cloud->folders().at({"drv-a", "Big", 0})["listing"].get<std::string>().substr(0, 10), "f00001.jpg");
}

TEST_F(Batching, AFolderThatShrinksBetweenPiecesDropsThePartsAlreadySent) {
  sync->set_scale(0.04);
  add_files("drv-a", "Big", 1500);
  ASSERT_TRUE(sync->push_once());
  ASSERT_TRUE(sync->push_once());  // parts 0 and 1 are on the cloud
  {
    // The lock is held and the commit left to the end, so 1100 removals become one write.
    std::lock_guard g(db->lock());
    for (int i = 400; i < 1500; ++i) {
      char path[32];
      std::snprintf(path, sizeof path, "Big/f%05d.jpg", i);
      db->remove_file("drv-a", path, false);
    }
    db->commit();
  }
  ASSERT_TRUE(sync->push_once());
  const json body = cloud->requests().back().json_body();
  EXPECT_EQ(parts_of(body["folders"]), (std::vector<std::int64_t>{0}));
  ASSERT_TRUE(body.contains("folders_del"));
  // 400 files fit part 0. Part 1 went as a piece of a send that never finished, and it has to be
  // dropped all the same.
  EXPECT_EQ(body["folders_del"][0]["from_part"], 1);
  EXPECT_EQ(cloud->folders().size(), 1u);
  EXPECT_EQ(count("SELECT parts FROM cloud_folders WHERE folder = 'Big'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), 0);
}

TEST_F(Batching, LostAnswerMeansTheSameRecordsGoAgainAfterARestart) {
  add_files("drv-a", "W", 3);
  for (int i = 0; i < 20; ++i) db->enqueue("events", "e" + std::to_string(i), json{{"n", i}});
  // The fake stores the push and then drops the connection, so the client cannot tell it from a
  // push that never arrived.
  cloud->script("POST /api/agent/push", Reply{200, "", Reply::store_then_drop});
  EXPECT_THROW(sync->push_once(), NetworkError);
  EXPECT_EQ(cloud->records()["events"].size(), 20u);  // the cloud stored them
  // 20 events and the folder. Without an answer everything has to be kept, even if that means
  // sending it twice.
  EXPECT_EQ(sync->pending(), 21);                      // but nothing was let go here
  make_sync();                                         // the agent starts again
  while (sync->push_once()) {
  }
  EXPECT_EQ(sync->pending(), 0);
  const auto arrivals = cloud->arrivals();
  // Each event arrived twice but is stored once, because the cloud keeps records by their id.
  // Repeating a push depends on that.
  for (const auto& [id, n] : arrivals.at("events")) EXPECT_EQ(n, 2) << id;
  EXPECT_EQ(cloud->records()["events"].size(), 20u);
  EXPECT_EQ(cloud->folders().size(), 1u);
}

TEST_F(Batching, MarkEverythingDirtyQueuesFoldersAndDrives) {
  db->x("INSERT INTO drives (id, kind, mounted) VALUES ('drv-a', 'external', 1), ('card-1', 'card', 1), "
        "('int-1', 'internal', 0)");
  add_files("drv-a", "W", 2);
  add_files("drv-a", "", 1);
  add_files("card-1", "DCIM", 2);
  // The top folder still has a row in files but nothing present, so it must not be marked.
  db->x("UPDATE files SET present = 0 WHERE drive_id = 'drv-a' AND folder = ''");
  // Adding the files left marks of its own; they are cleared so that what is found below comes
  // from the call alone.
  db->x("DELETE FROM cloud_dirty");
  db->x("DELETE FROM outbox");
  db->x("INSERT INTO cloud_folders VALUES ('drv-a', 'W', 2)");
  sync->mark_everything_dirty();
  // The card's folder is left out, and the record of parts is emptied so that nothing counts as
  // already sent.
  EXPECT_EQ(db->q("SELECT drive_id, folder FROM cloud_dirty"), std::vector<db::Row>({{{"drive_id", "drv-a"}, {"folder", "W"}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_folders"), 0);
  std::vector<std::string> keys;
  for (const auto& r : db->q("SELECT key FROM outbox WHERE tbl = 'drives' ORDER BY key")) keys.push_back(r["key"]);
  // The card is skipped here too, while the internal drive is queued although it is not mounted.
  EXPECT_EQ(keys, (std::vector<std::string>{"drv-a", "int-1"}));
  const json rec = json::parse(db->one("SELECT payload FROM outbox WHERE key = 'drv-a'")->at("payload").get<std::string>());
  // A mounted drive is reported with the id of this machine.
  EXPECT_EQ(rec["mounted_on"], "machine-1");
}

}  // namespace
}  // namespace orvid::sync::testing

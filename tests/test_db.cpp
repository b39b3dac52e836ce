// The access layer: schema, upgrade, the shared-transaction rule, the outbox,
// drive records, the feed and time stamps.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <ctime>
#include <limits>
#include <regex>
#include <thread>

#include "orvid/db.h"
#include "tests/testlib.h"

namespace orvid::db {
namespace {

using testing::TempDir;

// A second, independent connection to the same file: it sees only what was
// committed.
class Outside {
 public:
  // Opens its own handle, so it shares neither the transaction nor the cache of the DB under test.
  // A missing file is created, which the upgrade tests use to build old files.
  explicit Outside(const std::string& file) {
    if (sqlite3_open(file.c_str(), &conn_) != SQLITE_OK) throw std::runtime_error("open failed");
  }
  ~Outside() { sqlite3_close(conn_); }
  // A copy would close the same handle a second time.
  Outside(const Outside&) = delete;
  Outside& operator=(const Outside&) = delete;
  // sqlite3_exec runs all the statements in the text, so a whole schema can be passed at once. The
  // message is copied before it is freed, because SQLite allocated it and the exception outlives
  // it.
  void run(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "";
      sqlite3_free(err);
      throw std::runtime_error(msg);
    }
  }
  std::int64_t count(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(conn_));
    std::int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    // Ending the statement also ends its read snapshot. The next count on this connection then
    // sees what was committed in between.
    sqlite3_finalize(st);
    return n;
  }

 private:
  sqlite3* conn_ = nullptr;
};

// Gives each test a new, upgraded file. The members depend on their order: `db` is opened from
// `file`, which lies in `dir`, and on the way out the database closes before the folder is
// removed.
class DbTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file = (dir / "orvid.sqlite").string();
  // Held by pointer so that a test can close the database with reset() and look at the file or
  // open it again.
  std::unique_ptr<DB> db = [this] {
    auto d = std::make_unique<DB>(file);
    d->upgrade();
    return d;
  }();

  // (tbl, key) of the waiting outbox rows in queue order.
  std::vector<std::pair<std::string, std::string>> outbox() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& r : db->q("SELECT tbl, key FROM outbox ORDER BY id")) out.emplace_back(r["tbl"], r["key"]);
    return out;
  }
  // Gives a null value if nothing is waiting under that key, so a comparison fails with a readable
  // message where at() would throw.
  json payload(const std::string& tbl, const std::string& key) {
    auto r = db->one("SELECT payload FROM outbox WHERE tbl = ? AND key = ?", {tbl, key});
    return r ? json::parse(r->at("payload").get<std::string>()) : json();
  }
};

// ---------------------------------------------------------------------------
// Schema: a file format that installations already hold.

TEST_F(DbTest, SchemaColumnsMatchTheFileFormat) {
  // name|type|notnull|default|pk per column, in stored order.
  const std::map<std::string, std::vector<std::string>> want = {
      {"drives",
       {"id|TEXT|0||1", "volume_uuid|TEXT|0||0", "volume_name|TEXT|0||0", "label|TEXT|0||0",
        "kind|TEXT|0|'external'|0", "location|TEXT|0||0", "notes|TEXT|0||0", "filesystem|TEXT|0||0",
        "total_bytes|INTEGER|0||0", "free_bytes|INTEGER|0||0", "file_count|INTEGER|0|0|0",
        "used_bytes|INTEGER|0|0|0", "mounted|INTEGER|0|0|0", "mount_point|TEXT|0||0", "first_seen|TEXT|0||0",
        "last_seen|TEXT|0||0", "last_indexed|TEXT|0||0"}},
      {"files",
       {"drive_id|TEXT|1||1", "path|TEXT|1||2", "name|TEXT|1||0", "ext|TEXT|0||0", "size|INTEGER|1|0|0",
        "mtime|REAL|0||0", "present|INTEGER|1|1|0", "updated_at|TEXT|0||0", "folder|TEXT|0||0"}},
      {"copy_jobs",
       {"id|TEXT|0||1", "mode|TEXT|0||0", "title|TEXT|0||0", "operator|TEXT|0||0", "source_path|TEXT|0||0",
        "source_drive|TEXT|0||0", "dest_paths|TEXT|0||0", "dest_drives|TEXT|0||0", "total_files|INTEGER|0|0|0",
        "done_files|INTEGER|0|0|0", "total_bytes|INTEGER|0|0|0", "done_bytes|INTEGER|0|0|0",
        "speed_bps|INTEGER|0|0|0", "current_file|TEXT|0||0", "status|TEXT|0||0", "verified|INTEGER|0|0|0",
        "error|TEXT|0||0", "started_at|TEXT|0||0", "finished_at|TEXT|0||0", "updated_at|TEXT|0||0"}},
      {"copy_items",
       {"job_id|TEXT|0||0", "src|TEXT|0||0", "dest|TEXT|0||0", "size|INTEGER|0||0", "checksum|TEXT|0||0",
        "status|TEXT|0||0", "error|TEXT|0||0"}},
      {"events",
       {"id|INTEGER|0||1", "at|TEXT|0||0", "drive_id|TEXT|0||0", "kind|TEXT|0||0", "message|TEXT|0||0",
        "bytes|INTEGER|0||0", "count|INTEGER|0||0"}},
      {"cloud_dirty", {"drive_id|TEXT|1||1", "folder|TEXT|1||2"}},
      {"cloud_folders", {"drive_id|TEXT|1||1", "folder|TEXT|1||2", "parts|INTEGER|1||0"}},
      {"deletions",
       {"id|INTEGER|0||1", "at|TEXT|0||0", "drive_id|TEXT|0||0", "folder|TEXT|0||0", "name|TEXT|0||0",
        "item|TEXT|0|'file'|0", "files|INTEGER|0|1|0", "bytes|INTEGER|0|0|0", "how|TEXT|0||0",
        "trash_path|TEXT|0||0", "moved_to|TEXT|0||0", "machine_name|TEXT|0||0", "emptied_at|TEXT|0||0",
        "restored_at|TEXT|0||0"}},
      {"thumb_upload", {"key|TEXT|0||1", "tries|INTEGER|0|0|0"}},
      {"outbox", {"id|INTEGER|0||1", "tbl|TEXT|1||0", "key|TEXT|0||0", "payload|TEXT|1||0"}},
  };
  for (const auto& [table, cols] : want) {
    std::vector<std::string> got;
    // "notnull" is quoted because SQLite also knows it as a keyword. Defaults come back as SQL
    // text, so a text default keeps its quotes ('external'), and a missing one is written as
    // nothing between the bars. pk is the position in the key: drive_id 1, path 2 in `files`.
    for (auto& c : db->q("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table}))
      got.push_back(c["name"].get<std::string>() + "|" + c["type"].get<std::string>() + "|" +
                    std::to_string(c["notnull"].get<int>()) + "|" +
                    (c["dflt_value"].is_null() ? "" : c["dflt_value"].get<std::string>()) + "|" +
                    std::to_string(c["pk"].get<int>()));
    EXPECT_EQ(got, cols) << table;
  }
  // Tables were created in this order.
  std::vector<std::string> order;
  // Rows of sqlite_master are added as objects are created, so the rowid gives the order of
  // creation. The name filter drops SQLite's own tables, such as the one it keeps for
  // AUTOINCREMENT.
  for (auto& r : db->q("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                       "ORDER BY rowid"))
    order.push_back(r["name"]);
  // The format's own tables first; after them only the search index's.
  ASSERT_GE(order.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 10),
            (std::vector<std::string>{"drives", "files", "copy_jobs", "copy_items", "events", "cloud_dirty",
                                      "cloud_folders", "deletions", "thumb_upload", "outbox"}));
  for (auto it = order.begin() + 10; it != order.end(); ++it) EXPECT_TRUE(it->starts_with("files_search")) << *it;
  // AUTOINCREMENT and the outbox's uniqueness are part of the format.
  for (const auto* t : {"events", "deletions", "outbox"})
    EXPECT_NE(db->one("SELECT sql FROM sqlite_master WHERE name = ?", {t})->at("sql").get<std::string>().find(
                  "AUTOINCREMENT"),
              std::string::npos)
        << t;
  // Origin 'u' is an index made by a UNIQUE constraint in the table definition. One added by
  // CREATE INDEX has another origin and would not count.
  EXPECT_TRUE(db->one("SELECT 1 FROM pragma_index_list('outbox') WHERE \"unique\" = 1 AND origin = 'u'"));
  // The journal mode is stored in the file. These tests rely on it: in WAL mode the outside
  // connection can read while a write is pending.
  EXPECT_EQ(db->one("PRAGMA journal_mode")->at("journal_mode"), "wal");
}

TEST_F(DbTest, IndexesCarryTheirCollationAndDirection) {
  struct Case {
    // One entry per key column, such as "started_at:BINARY:1" for a descending column compared
    // byte by byte.
    std::string index, columns;  // "col:coll:desc" joined by ","
  };
  // The two name indexes differ on purpose here: NOCASE serves lookups that ignore case, while
  // BINARY serves exact matches. SQLite can't use an index for a comparison with another
  // collation.
  const Case cases[] = {
      {"files_name", "name:NOCASE:0"},
      {"files_name_size", "name:BINARY:0,size:BINARY:0"},
      {"files_folder", "drive_id:BINARY:0,folder:BINARY:0,present:BINARY:0,name:BINARY:0,size:BINARY:0,mtime:BINARY:0"},
      {"jobs_started", "started_at:BINARY:1"},
      {"items_job", "job_id:BINARY:0"},
      {"deletions_at", "at:BINARY:1"},
  };
  for (const auto& c : cases) {
    std::string got;
    for (auto& r : db->q("SELECT name, coll, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno",
                         {c.index}))
      got += (got.empty() ? "" : ",") + r["name"].get<std::string>() + ":" + r["coll"].get<std::string>() + ":" +
             std::to_string(r["desc"].get<int>());
    EXPECT_EQ(got, c.columns) << c.index;
  }
}

TEST(DbOpen, UnopenableFileIsAnError) {
  TempDir dir;
  // SQLite creates a missing file but not a missing folder.
  EXPECT_THROW(DB((dir / "missing-folder/orvid.sqlite").string()), Error);
  // sqlite3_open doesn't read the file, so it accepts this junk. The constructor must touch the
  // content itself for the error to appear here and not at the first query.
  testing::write_file(dir / "junk.sqlite", std::string(4096, 'x'));
  EXPECT_THROW(DB((dir / "junk.sqlite").string()), Error);
}

// A file written by the previous version: files without `folder`, retired
// outbox kinds waiting.
TEST(DbUpgrade, OlderFileGetsFoldersIndexAndLosesRetiredOutboxKinds) {
  TempDir dir;
  const auto file = (dir / "orvid.sqlite").string();
  {
    // The block closes the old connection before the upgrade opens the file, so no other handle is
    // in the way.
    Outside old(file);
    old.run(R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS drives (id TEXT PRIMARY KEY, volume_uuid TEXT, volume_name TEXT, label TEXT,
  kind TEXT DEFAULT 'external', location TEXT, notes TEXT, filesystem TEXT, total_bytes INTEGER, free_bytes INTEGER,
  file_count INTEGER DEFAULT 0, used_bytes INTEGER DEFAULT 0, mounted INTEGER DEFAULT 0, mount_point TEXT,
  first_seen TEXT, last_seen TEXT, last_indexed TEXT);
CREATE TABLE IF NOT EXISTS files (drive_id TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL, ext TEXT,
  size INTEGER NOT NULL DEFAULT 0, mtime REAL, present INTEGER NOT NULL DEFAULT 1, updated_at TEXT,
  PRIMARY KEY (drive_id, path));
CREATE INDEX IF NOT EXISTS files_name ON files (name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS files_name_size ON files (name, size);
CREATE TABLE IF NOT EXISTS outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, tbl TEXT NOT NULL, key TEXT,
  payload TEXT NOT NULL, UNIQUE (tbl, key));
INSERT INTO files (drive_id, path, name, ext, size) VALUES
  ('drv-1', 'photo.jpg', 'photo.jpg', 'jpg', 1),
  ('drv-1', 'a/b/c.jpg', 'c.jpg', 'jpg', 2),
  ('drv-1', 'a/.x/d', 'd', '', 3),
  ('drv-1', 'Åland/ö.cr3', 'ö.cr3', 'cr3', 4);
INSERT INTO outbox (tbl, key, payload) VALUES ('files', 'k1', '{}'), ('drives', 'drv-1', '{}'),
  ('files_del', 'k2', '{}'), ('events', 'e1', '{}');
)sql");
  }
  DB db(file);
  db.upgrade();
  std::map<std::string, std::string> folders;
  // The folder is what stands before the last slash: "a/b/c.jpg" gives "a/b", and a file at the
  // top gives an empty text, not null. The other rows try a folder starting with a dot and letters
  // outside ASCII.
  for (auto& r : db.q("SELECT path, folder FROM files")) folders[r["path"]] = r["folder"];
  EXPECT_EQ(folders, (std::map<std::string, std::string>{
                         {"photo.jpg", ""}, {"a/b/c.jpg", "a/b"}, {"a/.x/d", "a/.x"}, {"Åland/ö.cr3", "Åland"}}));
  EXPECT_TRUE(db.one("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'files_folder'"));
  std::vector<std::string> kinds;
  for (auto& r : db.q("SELECT tbl FROM outbox ORDER BY id")) kinds.push_back(r["tbl"]);
  // The 'files' and 'files_del' rows are gone, while the two kinds still in use keep their place
  // in the queue.
  EXPECT_EQ(kinds, (std::vector<std::string>{"drives", "events"}));
  // The tables the old file lacked now exist, and the work is durable.
  EXPECT_TRUE(db.one("SELECT 1 FROM sqlite_master WHERE name = 'deletions'"));
  // Counted from outside, so the upgrade must have committed its work without a later commit()
  // from the caller.
  EXPECT_EQ(Outside(file).count("SELECT COUNT(*) FROM files WHERE folder IS NOT NULL"), 4);
  // It keeps the page size it was made with; only new files get large pages.
  EXPECT_EQ(db.one("PRAGMA page_size")->at("page_size"), 4096);
}

// The previous version's folder index had only (drive_id, folder).
TEST(DbUpgrade, NarrowFolderIndexIsRebuiltWithTheListingColumns) {
  TempDir dir;
  const auto file = (dir / "orvid.sqlite").string();
  {
    DB db(file);
    db.upgrade();
    db.put_file("drv-1", "a/b.jpg", 5, 1.0);
    db.exec("DROP INDEX files_folder");
    db.exec("CREATE INDEX files_folder ON files (drive_id, folder)");
    // exec leaves its changes pending, so the index swap is committed here before the file is
    // opened again.
    db.commit();
  }
  DB db(file);
  db.upgrade();
  // The six are drive_id, folder, present, name, size and mtime. An index of the right name isn't
  // enough: the upgrade has to look at its columns to notice the narrow one.
  EXPECT_EQ(db.one("SELECT COUNT(*) AS n FROM pragma_index_info('files_folder')")->at("n"), 6);
  // A folder's listing is answered from the index, and answered right.
  std::string plan;
  // The first three index columns narrow the search and the other three are what the query
  // returns, so the table itself need not be read. SQLite calls that a covering index in its plan.
  for (auto& r : db.q("EXPLAIN QUERY PLAN SELECT name, size, mtime FROM files WHERE drive_id = ? AND folder = ? "
                      "AND present = 1",
                      {"drv-1", "a"}))
    plan += r["detail"].get<std::string>();
  EXPECT_NE(plan.find("COVERING INDEX files_folder"), std::string::npos) << plan;
  EXPECT_EQ(db.one("SELECT name, size FROM files WHERE drive_id = 'drv-1' AND folder = 'a' AND present = 1")->at("name"),
            "b.jpg");
}

// Set before the schema writes the first page, or it would not take.
TEST_F(DbTest, ANewFileIsWrittenInLargePages) {
  EXPECT_EQ(db->one("PRAGMA page_size")->at("page_size"), 16384);
  // Read through a second connection, so the size comes from the file and not from a setting of
  // the first one.
  EXPECT_EQ(Outside(file).count("PRAGMA page_size"), 16384);
}

TEST_F(DbTest, ReopeningAnUpToDateFileChangesNothingButRetiredRows) {
  db->put_file("drv-1", "a/b.jpg", 5, 1.0);
  // The value differs on purpose from "a", which the path would give. An upgrade that worked the
  // folders out again would overwrite it and be noticed.
  db->x("UPDATE files SET folder = 'kept' WHERE path = 'a/b.jpg'");
  db->enqueue("files_del", "old", json::object());
  db->enqueue("drives", "drv-1", json::object());
  db.reset();
  // The second round shows that the first one left nothing behind that would make another upgrade
  // act.
  for (int i = 0; i < 2; ++i) {
    DB again(file);
    again.upgrade();
    EXPECT_EQ(again.one("SELECT folder FROM files")->at("folder"), "kept");
    // The 'files_del' row is dropped and the 'drives' row stays.
    EXPECT_EQ(again.q("SELECT tbl FROM outbox").size(), 1u);
    // put_file marked folder "a" of drv-1 as changed. Reopening must neither clear that mark nor
    // add others.
    EXPECT_EQ(again.q("SELECT * FROM cloud_dirty").size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// q / one / x / exec / each

TEST_F(DbTest, PrimitivesReturnRowsByNameAndValueTypes) {
  EXPECT_TRUE(db->q("SELECT * FROM drives").empty());
  EXPECT_FALSE(db->one("SELECT * FROM drives WHERE id = ?", {"nope"}).has_value());

  // Covers null, a number too large for 32 bits and a bool in one insert. The generated id comes
  // back in last_id and is compared with the stored row below.
  const auto r = db->x("INSERT INTO events (at, kind, message, bytes, count) VALUES (?, ?, ?, ?, ?)",
                       {"t", "k", nullptr, std::int64_t{1} << 40, true});
  EXPECT_EQ(r.changes, 1);
  EXPECT_GT(r.last_id, 0);
  const auto row = db->one("SELECT id, message, bytes, count, 1.5 AS half FROM events");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("id"), r.last_id);
  EXPECT_TRUE(row->at("message").is_null());
  EXPECT_EQ(row->at("bytes").get<std::int64_t>(), std::int64_t{1} << 40);
  EXPECT_EQ(row->at("count"), 1);  // true stored as 1
  EXPECT_DOUBLE_EQ(row->at("half").get<double>(), 1.5);
  // A statement that matches no row isn't an error; callers learn it from the count.
  EXPECT_EQ(db->x("UPDATE events SET kind = 'z' WHERE id = -1").changes, 0);
}

TEST_F(DbTest, WrongArgumentsAndBadStatementsAreErrors) {
  // SQLite itself would treat a missing value as null and quietly find nothing, so the layer has
  // to compare the number of values with the number of placeholders.
  EXPECT_THROW(db->q("SELECT * FROM drives WHERE id = ?"), Error);
  EXPECT_THROW(db->q("SELECT * FROM drives", {"extra"}), Error);
  EXPECT_THROW(db->q("SELECT * FROM no_such_table"), Error);
  db->x("INSERT INTO drives (id) VALUES ('drv-1')");
  // Caught by hand because the text matters here as well as the type.
  try {
    db->x("INSERT INTO drives (id) VALUES ('drv-1')");
    ADD_FAILURE() << "duplicate id accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: drives.id");  // SQLite's own words
  }
  // SQLite prepares the first statement of a text and leaves the rest unread. The layer must
  // refuse such a text, or the second half would be dropped in silence.
  EXPECT_THROW(db->x("DELETE FROM drives; DROP TABLE files"), Error);
  EXPECT_TRUE(db->one("SELECT 1 FROM sqlite_master WHERE name = 'files'"));
  // A failed prepare leaves nothing half-cached behind: the next use works.
  EXPECT_NO_THROW(db->q("SELECT * FROM drives"));
}

TEST_F(DbTest, NestedUseOfTheSameStatementInsideEach) {
  for (int i = 0; i < 3; ++i) db->put_file("drv-1", "f" + std::to_string(i), i, 0);
  // Kept in one string so that the inner and outer calls use exactly the same text and so meet in
  // the statement cache.
  const std::string sql = "SELECT path, size FROM files WHERE drive_id = ? ORDER BY path";
  std::vector<std::string> seen;
  db->each(sql, {"drv-1"}, [&](sqlite3_stmt* st) {
    // Copied at once, since SQLite's pointer is valid only until the statement moves on or is
    // reset.
    seen.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    // The same text again while the outer one is still stepping.
    EXPECT_EQ(db->q(sql, {"drv-1"}).size(), 3u);
  });
  // If the inner query had shared the outer statement, its reset would have disturbed the outer
  // loop, and rows would be repeated or missing here.
  EXPECT_EQ(seen, (std::vector<std::string>{"f0", "f1", "f2"}));
  // The cached statement still works afterwards, with fresh bindings.
  EXPECT_EQ(db->q(sql, {"drv-1"}).size(), 3u);
  // Bindings left over from drv-1 would return three rows.
  EXPECT_TRUE(db->q(sql, {"drv-2"}).empty());
}

// ---------------------------------------------------------------------------
// The transaction rule

TEST_F(DbTest, PendingWriteOfOneThreadIsCommittedByAnotherThreadsX) {
  Outside outside(file);
  // Joined at once, so the write has certainly happened and its thread is gone. What stays pending
  // belongs to the connection, not to the thread.
  std::thread([&] { db->exec("INSERT INTO drives (id) VALUES ('drv-a')"); }).join();
  // Pending: visible on the shared connection, not yet in the file.
  EXPECT_TRUE(db->one("SELECT 1 FROM drives WHERE id = 'drv-a'"));
  // exec opens a transaction and leaves it open, while x() further down commits whatever is
  // pending on the connection along with its own work.
  EXPECT_EQ(outside.count("SELECT COUNT(*) FROM drives"), 0);
  // Reads do not end it.
  db->q("SELECT * FROM drives");
  EXPECT_EQ(outside.count("SELECT COUNT(*) FROM drives"), 0);
  // An x() from another thread that changes nothing still commits it.
  std::thread([&] { EXPECT_EQ(db->x("UPDATE drives SET label = 'x' WHERE id = 'none'").changes, 0); }).join();
  EXPECT_EQ(outside.count("SELECT COUNT(*) FROM drives"), 1);
}

TEST_F(DbTest, FailingStatementKeepsEarlierPendingWrites) {
  Outside outside(file);
  db->exec("INSERT INTO drives (id) VALUES ('drv-a')");
  // The last argument leaves the write uncommitted. Besides the file row it marks the folder as
  // changed, in the same pending transaction.
  db->put_file("drv-a", "x.jpg", 1, 0, false);
  // Neither failure may roll the transaction back: SQLite undoes just the failed statement, and
  // the two earlier writes must still be there for commit().
  EXPECT_THROW(db->exec("INSERT INTO drives (id) VALUES ('drv-a')"), Error);  // duplicate key
  EXPECT_THROW(db->x("INSERT INTO files (drive_id, path) VALUES ('drv-a', 'y')"), Error);  // name NOT NULL
  db->commit();
  EXPECT_EQ(outside.count("SELECT COUNT(*) FROM drives"), 1);
  EXPECT_EQ(outside.count("SELECT COUNT(*) FROM files"), 1);
  // The mark is for the top folder, as "x.jpg" has no slash. It arrives together with its file, so
  // neither can be in the file without the other.
  EXPECT_EQ(outside.count("SELECT COUNT(*) FROM cloud_dirty"), 1);
}

TEST_F(DbTest, CommitWithoutTransactionAndExplicitUnits) {
  // Calling commit() with nothing pending is allowed, so callers needn't keep track of whether a
  // write came before.
  EXPECT_NO_THROW(db->commit());
  EXPECT_NO_THROW(db->commit());
  Outside outside(file);
  {
    // A caller's own unit under the lock, committed once.
    std::lock_guard g(db->lock());
    db->exec("INSERT INTO drives (id) VALUES ('a')");
    db->exec("INSERT INTO drives (id) VALUES ('b')");
    // Holding the lock keeps other threads from committing between the two inserts, so the outside
    // connection sees none of them and later both.
    EXPECT_EQ(outside.count("SELECT COUNT(*) FROM drives"), 0);
    db->commit();
  }
  EXPECT_EQ(outside.count("SELECT COUNT(*) FROM drives"), 2);
}

TEST_F(DbTest, PendingWritesSurviveClosingTheDatabase) {
  // Left pending on purpose. SQLite rolls an open transaction back when its connection closes, so
  // the DB has to commit before it closes.
  db->put_file("drv-1", "late.jpg", 1, 0, false);
  db.reset();
  EXPECT_EQ(Outside(file).count("SELECT COUNT(*) FROM files"), 1);
}

TEST_F(DbTest, ThreadsSharingTheConnection) {
  // Writers without commit, a committer, a reader and racing upserts of one
  // new drive: no statement fails, nothing is lost.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Three writers store 200 files each under their own drive id, spread over the folders d0 to d9,
  // and leave their writes pending.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < 200; ++i)
          db->put_file("drv-" + std::to_string(t), "d" + std::to_string(i % 10) + "/f" + std::to_string(i), i, i,
                       false);
      } catch (const std::exception&) {
        // An exception that leaves a thread's function ends the whole program, so failures are
        // counted here and checked after the join.
        ++failures;
      }
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      try {
        for (int i = 0; i < 30; ++i) {
          // Both threads start with the same unknown drive, so looking for the row and inserting
          // it must be one step, or the second insert would break the primary key.
          db->upsert_drive([] {
            Volume v;
            v.id = "drv-race";
            v.volume_name = "Race";
            return v;
          }());
          db->q("SELECT COUNT(*) FROM files");
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  for (auto& th : threads) th.join();
  // Commits writes that came after the last upsert; without it the outside counts could fall
  // short.
  db->commit();
  EXPECT_EQ(failures, 0);
  Outside outside(file);
  // 3 drives with 200 files make 600 rows, and 3 drives with 10 folders make 30 marks. The 60
  // upserts leave one drive and one waiting outbox entry, because an entry for the same key is
  // replaced.
  EXPECT_EQ(outside.count("SELECT COUNT(*) FROM files"), 600);
  EXPECT_EQ(outside.count("SELECT COUNT(*) FROM cloud_dirty"), 30);
  EXPECT_EQ(outside.count("SELECT COUNT(*) FROM drives"), 1);
  EXPECT_EQ(outside.count("SELECT COUNT(*) FROM outbox"), 1);
}

// ---------------------------------------------------------------------------
// Outbox, drives, feed

TEST_F(DbTest, EnqueueReplacesWaitingEntryAndMovesItToTheBack) {
  db->enqueue("drives", "d1", {{"v", 1}});
  db->enqueue("events", "e1", {{"v", 2}});
  const auto first_id = db->one("SELECT id FROM outbox WHERE key = 'd1'")->at("id").get<std::int64_t>();
  db->enqueue("drives", "d1", {{"v", 3}});
  db->enqueue("drives", "d2", {{"v", 4}});
  // d1 was queued first but now stands behind e1, as its newer content was added later.
  EXPECT_EQ(outbox(), (std::vector<std::pair<std::string, std::string>>{
                          {"events", "e1"}, {"drives", "d1"}, {"drives", "d2"}}));
  EXPECT_EQ(payload("drives", "d1"), (json{{"v", 3}}));
  // The replacement is a new row with a higher id, not an update of the old one. The queue is read
  // in id order, so this is what moves the entry back.
  EXPECT_GT(db->one("SELECT id FROM outbox WHERE key = 'd1'")->at("id").get<std::int64_t>(), first_id);
  // Same key under another kind is a different record.
  db->enqueue("drive_info", "d1", {{"v", 5}});
  EXPECT_EQ(payload("drives", "d1"), (json{{"v", 3}}));
}

TEST_F(DbTest, EventRowsAndKeysNeverReuseNumbers) {
  const auto a = db->event("mount", "'A' connected to Mac", "drv-1", 100, std::nullopt, "Studio Mac");
  const auto b = db->event("agent_start", "started");
  EXPECT_EQ(b, a + 1);
  // Removes the row with the highest id. Without AUTOINCREMENT SQLite would give that number to
  // the next event, and its outbox key would be the same as that of the deleted one.
  db->x("DELETE FROM events WHERE id = ?", {b});
  db->x("DELETE FROM outbox");
  const auto c = db->event("eject", "'A' disconnected", "drv-1");
  EXPECT_EQ(c, b + 1);
  // The key is "e" and the event's id, so a number used twice would also replace a waiting event.
  EXPECT_EQ(outbox(), (std::vector<std::pair<std::string, std::string>>{{"events", "e" + std::to_string(c)}}));

  db->event("index_done", "3 new", "drv-1", 7, 3, "Studio Mac");
  const auto q = payload("events", "e" + std::to_string(c + 1));
  // The payload has its keys in the order they were added, so this checks the order as well as the
  // names.
  std::vector<std::string> keys;
  for (auto& [k, v] : q.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "drive_id", "kind", "message", "bytes", "count", "machine_name"}));
  EXPECT_EQ(q["kind"], "index_done");
  // The number of bytes comes before the count in the call: 7 bytes and 3 items.
  EXPECT_EQ(q["count"], 3);
  EXPECT_EQ(q["machine_name"], "Studio Mac");
  const auto row = db->one("SELECT * FROM events WHERE id = ?", {c + 1});
  EXPECT_EQ(row->at("at"), q["at"]);  // one time stamp for both
  // The machine's name goes into the payload alone; the local table has no column for it.
  EXPECT_FALSE(row->contains("machine_name"));
}

// Sets the id and the nine columns the upsert writes. The label and the other fields a user fills
// in stay unset.
Volume volume(const std::string& id, const std::string& kind = "external") {
  Volume v;
  v.id = id;
  v.volume_uuid = "UUID-1";
  v.volume_name = "Shoot A";
  v.kind = kind;
  v.filesystem = "apfs";
  v.total_bytes = 1000;
  v.free_bytes = 400;
  v.mounted = 1;
  v.mount_point = "/Volumes/Shoot A";
  v.last_seen = "2026-01-02T03:04:05+00:00";
  return v;
}

TEST_F(DbTest, UpsertDriveInsertsThenUpdatesOnlyItsNineColumns) {
  db->upsert_drive(volume("drv-1"));
  auto row = *db->one("SELECT * FROM drives WHERE id = 'drv-1'");
  EXPECT_EQ(row["volume_name"], "Shoot A");
  EXPECT_EQ(row["mounted"], 1);
  EXPECT_TRUE(row["first_seen"].is_string());

  // Fills the columns the upsert must leave alone with values it could not produce itself, so that
  // an overwrite would show.
  db->x("UPDATE drives SET label = 'L', location = 'Shelf', notes = 'N', file_count = 9, used_bytes = 99, "
        "last_indexed = 'T', first_seen = 'F' WHERE id = 'drv-1'");
  auto v = volume("drv-1");
  v.volume_uuid.reset();  // missing -> null
  v.free_bytes = 300;
  v.mounted = 0;
  v.last_seen = "2026-01-03T00:00:00+00:00";
  // A label in the volume must not replace the one stored with the drive; the loop below expects
  // "L".
  v.label = "ignored";
  db->upsert_drive(v);
  row = *db->one("SELECT * FROM drives WHERE id = 'drv-1'");
  EXPECT_TRUE(row["volume_uuid"].is_null());
  EXPECT_EQ(row["free_bytes"], 300);
  EXPECT_EQ(row["mounted"], 0);
  EXPECT_EQ(row["last_seen"], "2026-01-03T00:00:00+00:00");
  for (const auto& [col, val] : std::map<std::string, json>{{"label", "L"},
                                                            {"location", "Shelf"},
                                                            {"notes", "N"},
                                                            {"file_count", 9},
                                                            {"used_bytes", 99},
                                                            {"last_indexed", "T"},
                                                            {"first_seen", "F"}})
    EXPECT_EQ(row[col], val) << col;
  EXPECT_EQ(db->q("SELECT * FROM drives").size(), 1u);
}

TEST_F(DbTest, PushDrivePayloadAndMountedOn) {
  db->upsert_drive(volume("drv-1"));
  auto p = payload("drives", "drv-1");
  std::vector<std::string> keys;
  for (auto& [k, v] : p.items()) keys.push_back(k);
  // Label, location, notes, mount_point and first_seen are in the table but not in the payload.
  // mounted_on is the reverse: it is added for the payload and has no column.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "volume_uuid", "volume_name", "kind", "filesystem", "total_bytes",
                                            "free_bytes", "file_count", "used_bytes", "last_seen", "last_indexed",
                                            "mounted", "mounted_on"}));
  // The column holds 1, but the payload must hold a real true; as JSON values the two aren't
  // equal.
  EXPECT_EQ(p["mounted"], true);
  EXPECT_TRUE(p["mounted_on"].is_null());  // upsert_drive gives no machine id

  db->push_drive("drv-1", "mac-1");
  EXPECT_EQ(payload("drives", "drv-1")["mounted_on"], "mac-1");
  // Pushing again replaced the waiting entry, so just the latest state of the drive is queued.
  EXPECT_EQ(db->q("SELECT * FROM outbox").size(), 1u);

  // Unmounted: false and null even with a machine id.
  db->x("UPDATE drives SET mounted = 0 WHERE id = 'drv-1'");
  db->push_drive("drv-1", "mac-1");
  p = payload("drives", "drv-1");
  EXPECT_EQ(p["mounted"], false);
  EXPECT_TRUE(p["mounted_on"].is_null());
}

TEST_F(DbTest, CardsAndUnknownDrivesQueueNothing) {
  // A card is recorded locally like a drive, but its kind keeps it out of the outbox.
  db->upsert_drive(volume("card-1", "card"));
  db->push_drive("card-1", "mac-1");
  // An id without a row is passed over without an error.
  db->push_drive("drv-unknown", "mac-1");
  EXPECT_TRUE(outbox().empty());
  EXPECT_TRUE(db->one("SELECT 1 FROM drives WHERE id = 'card-1'"));
}

TEST_F(DbTest, RefreshDriveTotalsCountsPresentFilesOnly) {
  db->upsert_drive(volume("drv-1"));
  db->upsert_drive(volume("drv-2"));
  // Clears what the upserts queued, so that the last check sees only what the later calls add.
  db->x("DELETE FROM outbox");
  db->refresh_drive_totals("drv-1");
  // SQL's SUM over no rows is null, so the total must be turned into 0 for an empty drive.
  auto row = *db->one("SELECT file_count, used_bytes FROM drives WHERE id = 'drv-1'");
  EXPECT_EQ(row["file_count"], 0);
  EXPECT_EQ(row["used_bytes"], 0);

  db->put_file("drv-1", "a", 10, 0);
  db->put_file("drv-1", "b", 20, 0);
  db->put_file("drv-1", "c", 40, 0);
  db->put_file("drv-2", "a", 1000, 0);
  // Removing "c" takes its 40 bytes out of the total, which leaves 10 + 20 = 30 in two files.
  // drv-2 also has a file "a", whose 1,000 bytes must not be added.
  db->remove_file("drv-1", "c");
  db->refresh_drive_totals("drv-1");
  row = *db->one("SELECT file_count, used_bytes FROM drives WHERE id = 'drv-1'");
  EXPECT_EQ(row["file_count"], 2);
  EXPECT_EQ(row["used_bytes"], 30);
  // Neither storing files nor counting them queues the drive; a caller that wants the new totals
  // sent has to push it.
  EXPECT_TRUE(outbox().empty());
}

// ---------------------------------------------------------------------------
// Time stamps

TEST(DbTime, TsIsoDropsFractionsAndMapsNull) {
  // Fractions are rounded down, also below zero: -0.5 belongs to the second before 1970, where
  // cutting towards zero would give midnight. 1767225599.9 must stay in 2025, and 951782400 is the
  // leap day of 2000.
  const std::pair<double, const char*> cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1.999, "1970-01-01T00:00:01+00:00"},
      {1767225599.9, "2025-12-31T23:59:59+00:00"},
      {951782400, "2000-02-29T00:00:00+00:00"},
      {-0.5, "1969-12-31T23:59:59+00:00"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(ts_iso(t), want) << t;
  EXPECT_EQ(ts_iso(std::optional<double>{}), std::nullopt);
  EXPECT_EQ(ts_iso(std::optional<double>{2.5}), "1970-01-01T00:00:02+00:00");
  // Turning NaN or a number this large into an integer is undefined in C++, so both must be
  // refused before the conversion.
  EXPECT_THROW(ts_iso(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
  EXPECT_THROW(ts_iso(1e300), std::invalid_argument);
}

TEST(DbTime, NowIsoIsCurrentUtcToTheSecond) {
  // The clock may move to the next second during the call. Reading it before and after gives the
  // two values that can be right.
  const auto before = std::time(nullptr);
  const auto now = now_iso();
  const auto after = std::time(nullptr);
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"))) << now;
  EXPECT_TRUE(now == ts_iso(static_cast<double>(before)) || now == ts_iso(static_cast<double>(after))) << now;
}

}  // namespace
}  // namespace orvid::db

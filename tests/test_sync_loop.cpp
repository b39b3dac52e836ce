// The sync loop: statuses, waits, the scale ladder, one-item mode and items
// set aside, and the failures that bring no answer.
#include <sqlite3.h>

#include <thread>

#include "tests/test_sync_fixture.h"

namespace orvid::sync::testing {
namespace {

using namespace std::chrono_literals;
using Loop = SyncTest;

// This body names CPU time, and that is what makes a 503 count as a batch that was too heavy. The
// 503 "unavailable" in AFolderRefusedThreeTimesIsSetAside lacks such a word and counts as a plain
// server error.
const Reply HEAVY{503, "Worker exceeded CPU time limit."};

// Either setting alone is enough to stay local: each pass empties one key while the other still
// holds its value.
TEST_F(Loop, LocalOnlyWithoutAddressOrToken) {
  for (const char* key : {"cloud_url", "cloud_token"}) {
    const std::string kept = cfg->text(key);
    cfg->set(key, "");
    const Pause p = sync->turn();
    EXPECT_EQ(sync->status(), "local only (no cloud set up)") << key;
    EXPECT_EQ(p.first, 10s);
    EXPECT_EQ(p.end, 0s);
    // Put back before the next pass, or the second key would be tested with both settings missing.
    cfg->set(key, kept);
  }
  EXPECT_TRUE(cloud->requests().empty());
}

TEST_F(Loop, SuccessfulTurn) {
  db->enqueue("events", "e1", json{{"n", 1}});
  // Starting below full size makes the growth visible; at 1.0 the check below would pass even if a
  // good turn never raised the scale.
  sync->set_scale(0.9);
  const Pause p = sync->turn();
  const SyncState st = sync->state();
  EXPECT_EQ(st.status, "online");
  // Exact equality works because nothing advances the fake clock between the turn and this line.
  EXPECT_EQ(st.last_ok, db::ts_iso(host.fake_clock.now()));
  EXPECT_EQ(st.last_error, std::nullopt);
  EXPECT_EQ(sync->scale(), 1.0);
  EXPECT_EQ(p.first, 0s);
  EXPECT_EQ(p.end, 5s);  // the batch had data but nothing waits now
}

// The end wait is short as long as there is more to do. The keys d0 to d39 are distinct, so none
// replaces another and all 40 rows wait; the first turn takes 29 and the second the other 11.
TEST_F(Loop, ShortWaitWhileRecordsWaitOrACopyRuns) {
  for (int i = 0; i < 40; ++i) db->enqueue("drive_info", "d" + std::to_string(i), json{{"id", i}});
  EXPECT_EQ(sync->turn().end, 500ms);  // 29 went, 11 wait
  EXPECT_EQ(sync->turn().end, 5s);
  {
    // The block ends before the turn so that host.m is free again while the loop runs.
    std::lock_guard g(host.m);
    host.busy = true;
  }
  // The queue is empty by now, so the running copy alone accounts for the short wait.
  EXPECT_EQ(sync->turn().end, 500ms);
}

// Another program reading the file (or the agent after a crash) sees what
// went before the loop settles into a long wait.
TEST_F(Loop, WhatWentIsInTheFileBeforeALongWait) {
  // Counts through a second, read-only connection, which sees just what has been committed. A
  // count through db's own connection would also show deletions still inside an open transaction
  // and so prove nothing about the file.
  const auto outbox_rows_in_file = [&] {
    sqlite3* conn = nullptr;
    EXPECT_EQ(sqlite3_open_v2((home / "orvid.sqlite").string().c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(conn, "SELECT COUNT(*) FROM outbox", -1, &st, nullptr);
    // A failed open, prepare or step gives -1, which matches neither expected count, so an
    // unreadable file can't pass for an empty outbox.
    const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    // The statement has to be finalized before the close; sqlite3_close refuses a connection that
    // still has one.
    sqlite3_finalize(st);
    sqlite3_close(conn);
    return n;
  };
  for (int i = 0; i < 40; ++i) db->enqueue("drive_info", "d" + std::to_string(i), json{{"id", i}});
  EXPECT_EQ(outbox_rows_in_file(), 40);
  // The file is not checked after this turn, because the promise covers the long wait only.
  EXPECT_EQ(sync->turn().end, 500ms);
  EXPECT_EQ(sync->turn().end, 5s);
  EXPECT_EQ(outbox_rows_in_file(), 0);
}

// Each row scripts one answer to a push and states what the turn makes of it. Answers that mean
// "too heavy" (413, or a 503 that mentions CPU) halve the scale and leave the status online; the
// others keep the scale and report an error. The rows share one sync object, so their order
// counts: {503, "cpu"} follows a 500 and still expects no last_error, so a heavy refusal must also
// clear the older message.
TEST_F(Loop, RefusalsAndTheirStatuses) {
  struct Case {
    Reply reply;
    std::string status;
    std::optional<std::string> last_error;
    std::chrono::milliseconds wait;
    double scale_after;
  } cases[] = {
      {HEAVY, "online", std::nullopt, 3s, 0.5},
      {{413, "Request too much"}, "online", std::nullopt, 3s, 0.5},
      {{500, "internal error"}, "error", "HTTP 500: internal error", 30s, 1.0},
      {{503, "cpu"}, "online", std::nullopt, 3s, 0.5},
      {{502, "error code: 1102"}, "error", std::string("HTTP 502: error code: 1102") + FREE_PLAN_NOTE, 30s, 1.0},
      {{401, "{}"}, "sign in again", SIGN_IN_AGAIN_MESSAGE, 60s, 1.0},
      {{404, "nope"}, "error", "HTTP 404: nope", 30s, 1.0},
  };
  for (const auto& c : cases) {
    // The heavy rows leave 0.5 behind, which the next row would otherwise start from.
    sync->set_scale(1.0);
    // The refused record is still queued; the same key replaces it, so a single record waits in
    // every pass.
    db->enqueue("events", "e1", json{{"n", 1}});
    cloud->script("POST /api/agent/push", c.reply);
    const Pause p = sync->turn();
    EXPECT_EQ(sync->status(), c.status) << c.reply.body;
    EXPECT_EQ(sync->last_error(), c.last_error) << c.reply.body;
    EXPECT_EQ(p.first, c.wait) << c.reply.body;
    // A refused turn ends with the long wait although e1 is still queued; the 500 ms wait follows
    // a push that went through and left records behind.
    EXPECT_EQ(p.end, 5s) << c.reply.body;
    EXPECT_EQ(sync->scale(), c.scale_after) << c.reply.body;
  }
  EXPECT_NE(log_text().find("sync error HTTP 500: internal error"), std::string::npos);
  EXPECT_NE(log_text().find("cloud said the upload was too big (503); sending smaller batches (x0.50)"),
            std::string::npos);
}

// Four ways to get no answer must look the same from outside: offline, an error starting with
// "network: ", a 20-second wait and the record still queued.
TEST_F(Loop, NoAnswerMeansOffline) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
  } cases[] = {
      {"refused connection", [&] { cfg->set("cloud_url", "https://127.0.0.1:1"); }},
      {"unknown host", [&] { cfg->set("cloud_url", "https://studio-cloud.invalid"); }},
      {"dropped answer", [&] { cloud->script("POST /api/agent/push", Reply{200, "", Reply::drop}); }},
      {"stall", [&] {
         // This replaces the sync object, so rows added after this one would run with the short
         // time-out too.
         make_sync(1s);  // the time-out, shortened
         cloud->script("POST /api/agent/push", Reply{200, "", Reply::stall});
       }},
  };
  for (const auto& c : cases) {
    // The first two rows point the address elsewhere; the later ones need the fake cloud again.
    cfg->set("cloud_url", cloud->url());
    db->enqueue("events", "e1", json{{"n", 1}});
    c.arrange();
    const Pause p = sync->turn();
    EXPECT_EQ(sync->status(), "offline — will retry") << c.what;
    // ASSERT, not EXPECT, since the next line dereferences the optional.
    ASSERT_TRUE(sync->last_error()) << c.what;
    EXPECT_EQ(sync->last_error()->rfind("network: ", 0), 0u) << c.what << ": " << *sync->last_error();
    EXPECT_EQ(p.first, 20s) << c.what;
    // Every pass queues the same key, so the count stays at one however many passes fail.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1) << c.what;  // nothing let go
  }
  cloud->release_stalls();
}

// Six heavy refusals in a row. The first five halve the scale, with a floor: half of 0.0625 would
// be 0.03125, but it stops at 0.04. The sixth finds it already at the floor and switches to one
// item per push.
TEST_F(Loop, ScaleLadderThenOneItemModeAndBack) {
  for (int i = 0; i < 60; ++i) db->enqueue("events", "e" + std::to_string(i), json{{"n", i}});
  cloud->script("POST /api/agent/push", HEAVY, 6);
  std::vector<double> scales;
  for (int i = 0; i < 5; ++i) {
    sync->turn();
    scales.push_back(sync->scale());
  }
  EXPECT_EQ(scales, (std::vector<double>{0.5, 0.25, 0.125, 0.0625, 0.04}));
  // The log rounds to two decimals, so 0.125 shows as x0.12 and 0.0625 as x0.06.
  for (const char* x : {"x0.50", "x0.25", "x0.12", "x0.06", "x0.04"})
    EXPECT_NE(log_text().find(std::string("sending smaller batches (") + x + ")"), std::string::npos) << x;
  EXPECT_FALSE(sync->single());
  // The switch to one-item mode has its own wait of 2 s, against 3 s for a refusal that lowers the
  // scale.
  EXPECT_EQ(sync->turn().first, 2s);
  EXPECT_TRUE(sync->single());
  EXPECT_EQ(sync->status(), "online");
  EXPECT_NE(log_text().find("cloud still refusing small uploads; sending one item at a time"), std::string::npos);

  // One item per push while the scale grows back; twelve successes end it.
  int turns = 0;
  // The 60 records outlast the twelve turns needed. With too few, the queue would run dry and end
  // the mode for another reason, as in NothingToSendEndsOneItemMode.
  while (sync->single()) {
    sync->turn();
    ++turns;
    EXPECT_EQ(cloud->requests_to("POST", "/api/agent/push").back().json_body()["events"].size(), 1u);
  }
  EXPECT_EQ(turns, 12);
  // A lower bound leaves the exact growth step open; from 0.04 the scale must still have grown at
  // least 7.5 times.
  EXPECT_GE(sync->scale(), 0.3);
}

// With one item there is nothing left to shrink, so a heavy refusal changes neither the scale nor
// the mode and just waits the usual 3 s.
TEST_F(Loop, HeavyRefusalInOneItemModeKeepsTheScale) {
  db->enqueue("events", "e1", json{{"n", 1}});
  sync->set_scale(0.04);
  sync->set_single(true);
  cloud->script("POST /api/agent/push", HEAVY);
  EXPECT_EQ(sync->turn().first, 3s);
  EXPECT_EQ(sync->scale(), 0.04);
  EXPECT_TRUE(sync->single());
}

// The heartbeat counts as something sent, so the mode survives the first push; the second has
// nothing at all to send and ends it.
TEST_F(Loop, NothingToSendEndsOneItemMode) {
  sync->set_single(true);
  sync->push_once();  // a heartbeat goes first
  EXPECT_TRUE(sync->single());
  sync->push_once();
  EXPECT_FALSE(sync->single());
}

// Follows one bad record through five pushes: 413, 401, then three times 500. The first four throw
// and leave it queued. The fifth brings the third server error, moves the record to cloud_stuck
// and returns true instead of throwing, so the queue behind it can go on.
TEST_F(Loop, AnItemRefusedThreeTimesIsSetAsideAndPutBackAtTheNextStart) {
  db->enqueue("copy_jobs", "job-bad", json{{"id", "job-bad"}});
  db->enqueue("events", "e1", json{{"n", 1}});
  sync->set_single(true);
  // Refuses any push that carries "jobs", the name copy_jobs records travel under; nullopt leaves
  // other pushes to the fake's usual answer. The scripted 413 and 401 are used up before this
  // handler's 500s show.
  cloud->on_push([](const json& body) -> std::optional<Reply> {
    if (body.contains("jobs")) return Reply{500, "D1_ERROR: bad row " + std::string(400, 'z')};
    return std::nullopt;
  });
  // 413 (below 500) and 401 do not count towards setting aside.
  cloud->script("POST /api/agent/push", Reply{413, "payload"});
  cloud->script("POST /api/agent/push", Reply{401, "{}"});
  for (int i = 0; i < 4; ++i) {
    EXPECT_THROW(sync->push_once(), HttpError) << i;
    EXPECT_EQ(sync->stuck(), 0);
  }
  EXPECT_TRUE(sync->push_once());  // the third server error
  EXPECT_EQ(sync->stuck(), 1);
  EXPECT_EQ(sync->state().stuck, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE tbl = 'copy_jobs'"), 0);
  const auto stuck = db->one("SELECT * FROM cloud_stuck");
  ASSERT_TRUE(stuck);
  // For an outbox item, b holds the table and info the record's key. For a folder, a and b hold
  // the drive and the path, and info the number of parts.
  EXPECT_EQ(stuck->at("kind"), "outbox");
  EXPECT_EQ(stuck->at("b"), "copy_jobs");
  EXPECT_EQ(stuck->at("info"), "job-bad");
  EXPECT_EQ(stuck->at("payload"), R"({"id":"job-bad"})");
  const std::string reason = stuck->at("reason");
  // The whole message would be 428 characters: 10 for "HTTP 500: ", 18 for "D1_ERROR: bad row "
  // and 400 times z. The stored reason is cut at 300.
  EXPECT_EQ(reason.size(), 300u);
  EXPECT_EQ(reason.rfind("HTTP 500: D1_ERROR: bad row zzz", 0), 0u);
  EXPECT_NE(log_text().find("cloud keeps refusing outbox copy_jobs job-bad — set aside (HTTP 500: D1_ERROR"),
            std::string::npos);

  sync->push_once();  // the next item goes
  EXPECT_EQ(cloud->requests().back().json_body()["events"].size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);

  make_sync();  // next start
  // Moves the rows back to the outbox with their payload unchanged and empties cloud_stuck, so
  // each gets a fresh set of tries.
  sync->retry_stuck();
  EXPECT_EQ(sync->stuck(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_stuck"), 0);
  EXPECT_EQ(db->one("SELECT payload FROM outbox WHERE tbl = 'copy_jobs' AND key = 'job-bad'")->at("payload"),
            R"({"id":"job-bad"})");
}

TEST_F(Loop, AFolderRefusedThreeTimesIsSetAside) {
  add_files("drv-a", "W", 2);
  sync->set_single(true);
  // Without a mention of CPU these are server errors, and three of them are enough to set the
  // folder aside.
  cloud->script("POST /api/agent/push", Reply{503, "unavailable"}, 3);
  EXPECT_THROW(sync->push_once(), HttpError);
  EXPECT_THROW(sync->push_once(), HttpError);
  EXPECT_TRUE(sync->push_once());
  // No listing is kept with a folder, hence the empty payload; putting it back only marks the
  // folder dirty again.
  EXPECT_EQ(db->q("SELECT kind, a, b, info, payload FROM cloud_stuck"),
            std::vector<db::Row>({{{"kind", "folder"}, {"a", "drv-a"}, {"b", "W"}, {"info", "1 part(s)"},
                                   {"payload", ""}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), 0);
  sync->retry_stuck();
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_dirty"), 1);
}

TEST_F(Loop, PutBackKeepsANewerRecordOfTheSameKey) {
  // The test writes the row itself, with no refusal before it that would have needed the table.
  db->x(
      "CREATE TABLE IF NOT EXISTS cloud_stuck (kind TEXT, a TEXT, b TEXT, info TEXT, payload TEXT, reason TEXT, at "
      "TEXT)");
  db->x("INSERT INTO cloud_stuck VALUES ('outbox', '7', 'drives', 'drv-a', '{\"v\":1}', 'HTTP 500: x', '')");
  db->enqueue("drives", "drv-a", json{{"v", 2}});
  sync->retry_stuck();
  // The set-aside row holds v 1 and the queue v 2. Putting the old one back over the new would
  // send the cloud an outdated state.
  EXPECT_EQ(db->one("SELECT payload FROM outbox WHERE key = 'drv-a'")->at("payload"), "{\"v\":2}");
}

TEST_F(Loop, LabelsArePulledOnTheFirstGoodTurnThenEveryTwoMinutes) {
  db->x("INSERT INTO drives (id, label, location, notes) VALUES ('drv-a', 'old', 'shelf', 'n')");
  // The first entry has no notes, and the pull then clears the local 'n' to null rather than
  // keeping it. The second names a drive that the catalogue doesn't have.
  cloud->set_labels(json::array({{{"id", "drv-a"}, {"label", "Wedding A"}, {"location", "Safe"}},
                                 {{"id", "drv-unknown"}, {"label", "x"}}}));
  auto pulls = [&] { return cloud->requests_to("GET", "/api/agent/labels").size(); };
  cloud->script("POST /api/agent/push", Reply{500, "down"});
  sync->turn();
  EXPECT_EQ(pulls(), 0u);  // a failed push skips the pull
  sync->turn();
  EXPECT_EQ(pulls(), 1u);
  EXPECT_EQ(db->one("SELECT label, location, notes FROM drives WHERE id = 'drv-a'"),
            db::Row({{"label", "Wedding A"}, {"location", "Safe"}, {"notes", nullptr}}));
  // The limit is exclusive: at exactly 120 s no pull happens, and one second later it does.
  advance(120s);
  sync->turn();
  EXPECT_EQ(pulls(), 1u);
  advance(1s);
  sync->turn();
  EXPECT_EQ(pulls(), 2u);
}

TEST_F(Loop, LabelFailuresAreLoggedAndTheTurnStillSucceeds) {
  // An entry without an id makes the refresh fail; that ends in a log line, not in the turn's
  // status.
  cloud->set_labels(json::array({{{"label", "no id"}}}));
  sync->turn();
  EXPECT_EQ(sync->status(), "online");
  EXPECT_NE(log_text().find("label refresh skipped: "), std::string::npos);
}

// --- the loop on its own thread, on the fake clock ---

TEST_F(Loop, ThreadWaitsAfterASignInRefusalUntilWoken) {
  db->enqueue("events", "e1", json{{"n", 1}});
  cloud->script("POST /api/agent/push", Reply{401, "{}"});
  sync->start();
  ASSERT_TRUE(eventually([&] { return sync->status() == "sign in again"; }));
  // The clock may move only once the thread is waiting on it. Advanced earlier, the 59 s would
  // pass before the wait began and would not count towards it.
  ASSERT_TRUE(host.fake_clock.await_waiting(1));
  advance(59s);
  ASSERT_TRUE(host.fake_clock.await_waiting(1));
  EXPECT_EQ(cloud->pushes(), 1u);  // still in the 60-second wait
  sync->wake();                    // ends it and the end-of-turn wait
  ASSERT_TRUE(eventually([&] { return cloud->pushes() == 2 && sync->status() == "online"; }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(Loop, ThreadRunsTurnsOnTheClock) {
  sync->start();
  ASSERT_TRUE(eventually([&] { return sync->status() == "online"; }));  // a first heartbeat
  ASSERT_TRUE(host.fake_clock.await_waiting(1));
  EXPECT_EQ(cloud->pushes(), 1u);
  db->enqueue("events", "e1", json{{"n", 1}});
  advance(4s);
  ASSERT_TRUE(host.fake_clock.await_waiting(1));
  EXPECT_EQ(cloud->pushes(), 1u);  // the 5-second wait is not over
  advance(1s);
  ASSERT_TRUE(eventually([&] { return cloud->pushes() == 2; }));
  // Polled on its own, because the cloud counts the push before the loop has had its answer and
  // removed the row.
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM outbox") == 0; }));
  sync->stop();
  sync.reset();  // joins the thread
}

}  // namespace
}  // namespace orvid::sync::testing

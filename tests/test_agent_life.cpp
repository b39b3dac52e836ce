// Start-up, settings changes, shutdown and the agent's own threads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tests/folder_volumes.h"
#include "tests/test_agent_fixture.h"

namespace orvid::agent::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using orvid::testing::eventually;
using orvid::testing::thread_names;

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

std::vector<std::string> without_threads(std::vector<std::string> lines) {
  // Lines the agent's own threads may add while start-up runs.
  std::erase_if(lines, [](const std::string& l) {
    return l.starts_with("forget_disk_images") || l == "cloud_dedupe";
  });
  return lines;
}

TEST_F(AgentTest, StartTidiesRowsRunsHousekeepingInOrderAndAnnounces) {
  make();
  auto& db = agent->db();
  db.x("INSERT INTO drives (id, kind, volume_name, mounted) VALUES ('card-old', 'card', 'EOS', 1)");
  db.x("INSERT INTO drives (id, kind, volume_name, mounted) VALUES ('drv-old', 'external', 'Old', 1)");
  EXPECT_TRUE(agent->starting());

  agent->start();  // the cloud retry fails in the fake: logged, start-up goes on
  EXPECT_FALSE(agent->starting());
  EXPECT_FALSE(drive_row("card-old"));
  EXPECT_EQ((*drive_row("drv-old"))["mounted"], 0);

  const std::string own = agent->internal().id;
  auto own_row = drive_row(own);
  ASSERT_TRUE(own_row);
  EXPECT_EQ((*own_row)["kind"], "internal");
  EXPECT_EQ((*own_row)["mounted"], 1);
  EXPECT_EQ((*outbox("drives", own))["mounted_on"], agent->machine_id());

  auto started = events("agent_start");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["message"], "Plenvik started on " + agent->machine_name());
  EXPECT_TRUE(started[0]["drive_id"].is_null());
  EXPECT_NE(orvid::testing::read_file(home / "orvid.log").find("retry stuck failed: no cloud_stuck table"),
            std::string::npos);

  // No internal folders: its disk is neither watched nor queued.
  EXPECT_EQ(without_threads(calls->all()),
            (std::vector<std::string>{"purge_skipped", "remove_duplicate_drives", "check_cloud_target",
                                      "sync.retry_stuck", "watcher.start", "sync.start", "thumbs.start",
                                      "finish_interrupted_jobs"}));
  EXPECT_FALSE(agent->queued().count(own));
  // A second start would run every thread twice.
  EXPECT_THROW(agent->start(), std::logic_error);
}

TEST_F(AgentTest, StartWatchesAndQueuesExistingInternalFolders) {
  TempDir photos;
  make({{"internal_paths", {photos.str(), (photos / "missing").string()}}});
  agent->start();
  EXPECT_EQ(calls->count("watch " + agent->internal().id + " " + photos.str()), 1);
}

TEST_F(AgentTest, BuildsTheCloudClientThatPutsSetAsideItemsBackAndRunsItsLoop) {
  make(json::object(), false);  // the real collaborators
  ASSERT_NE(agent->cloud_sync(), nullptr);
  auto& db = agent->db();
  db.x("CREATE TABLE cloud_stuck (kind TEXT, a TEXT, b TEXT, info TEXT, payload TEXT, reason TEXT, at TEXT)");
  db.x("INSERT INTO cloud_stuck VALUES ('outbox', '3', 'events', 'e3', '{\"n\":3}', 'HTTP 500: x', '')");
  const auto names_before = thread_names();
  agent->start();
  EXPECT_EQ(db.one("SELECT payload FROM outbox WHERE tbl = 'events' AND key = 'e3'")->at("payload"), "{\"n\":3}");
  EXPECT_FALSE(db.one("SELECT 1 FROM cloud_stuck"));
  EXPECT_TRUE(eventually([&] { return thread_names().count("cloud-sync") == names_before.count("cloud-sync") + 1; }));
  // Not signed in: the loop idles in its local state.
  EXPECT_TRUE(eventually([&] { return agent->sync().status() == "local only (no cloud set up)"; }));
  agent.reset();  // stops and joins the loop
  EXPECT_EQ(thread_names().count("cloud-sync"), names_before.count("cloud-sync"));
}

TEST_F(AgentTest, AReplacedCloudClientLeavesNoConcreteOne) {
  make();
  EXPECT_EQ(agent->cloud_sync(), nullptr);
}

TEST_F(AgentTest, ThreadsPickUpAPluggedDriveAndIndexIt) {
  make();
  const auto names_before = thread_names();
  agent->start();
  // Each thread names itself as it begins, which may be a moment after start() returns.
  for (const char* name : {"indexer", "volumes", "dedupe"})
    EXPECT_TRUE(eventually([&] { return thread_names().count(name) == names_before.count(name) + 1; })) << name;
  plug("Live", {{"a.jpg", "a"}});
  ASSERT_TRUE(eventually([&] { return !events("index_done").empty(); }));
  EXPECT_EQ(events("mount").size(), 1u);
  EXPECT_EQ(events("index_done")[0]["message"].get<std::string>().rfind("Indexed Live: 1 files (1 new/changed, 0 removed) in ", 0), 0u);
  ASSERT_TRUE(eventually([&] { return agent->indexing().empty(); }));
  fs::remove_all(vols / "Live");
  ASSERT_TRUE(eventually([&] { return !events("eject").empty(); }));
}

TEST_F(AgentTest, LoopsWaitOnTheAgentsClock) {
  plat::FakeClock& fake = fake_clock;
  clock = &fake;
  make();
  agent->start();
  // The index worker, the volume poll and the dedupe wait: all on this clock.
  ASSERT_TRUE(fake.await_waiting(3));
  plug("Late", {{"a.jpg", "a"}});
  fake.advance(Agent::POLL_INTERVAL - 1ms);
  ASSERT_TRUE(fake.await_waiting(3));
  EXPECT_TRUE(events("mount").empty());  // the next look is not due yet
  fake.advance(1ms);
  EXPECT_TRUE(eventually([&] { return !events("index_done").empty(); }));
  EXPECT_EQ(calls->count("cloud_dedupe"), 0);
  fake.advance(Agent::DEDUPE_DELAY - Agent::POLL_INTERVAL);
  EXPECT_TRUE(eventually([&] { return calls->count("cloud_dedupe") == 1; }));
}

TEST_F(AgentTest, InternalPathsChangeRewatchesAndIndexesOnlyExistingFolders) {
  TempDir photos;
  orvid::testing::write_file(photos / "2024/a.jpg", "aa");
  make();
  const std::string own = agent->internal().id;

  agent->update_config({{"internal_paths", {(photos / "nope").string()}}});
  EXPECT_EQ(calls->count("unwatch " + own), 1);
  EXPECT_TRUE(agent->queued().empty());
  EXPECT_EQ(calls->count("check_cloud_target"), 1);
  EXPECT_EQ(calls->count("sync.wake"), 1);

  agent->update_config({{"internal_paths", {photos.str()}}});
  EXPECT_EQ(calls->count("watch " + own + " " + photos.str()), 1);
  EXPECT_EQ(agent->queued(), std::set<std::string>{own});
  EXPECT_EQ(drain(), 1);
  auto done = events("index_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["message"], "Indexed " + agent->machine_name() + " (internal): 1 files (1 new/changed, 0 removed) in 0s");

  // Saved as a whole, and other keys leave the internal disk alone.
  auto saved = json::parse(orvid::testing::read_file(home / "config.json"));
  EXPECT_EQ(saved["internal_paths"], json::array({photos.str()}));
  EXPECT_EQ(saved["volumes_root"], vols.str());
  agent->update_config({{"port", 8800}});
  EXPECT_EQ(calls->count("unwatch " + own), 2);
  EXPECT_EQ(agent->settings().integer("port", 0), 8800);
  EXPECT_THROW(agent->update_config(json::array({1})), std::invalid_argument);
}

TEST_F(AgentTest, ShutdownStopsInOrderAndSwallowsObserverFailure) {
  make();
  agent->start();
  // The volume poll's first scan runs on its own thread; let it land first.
  ASSERT_TRUE(eventually([&] { return calls->count("forget_disk_images 0") > 0; }));
  calls->clear();
  EXPECT_NO_THROW(agent->shutdown());
  EXPECT_TRUE(agent->stopping());
  EXPECT_EQ(calls->all(), (std::vector<std::string>{"watcher.close_bursts", "sync.stop", "thumbs.stop",
                                                   "watcher.stop", "watcher.stop_observer"}));
  // The worker stops taking entries.
  agent->reindex();
  EXPECT_FALSE(agent->_index_step(0ms));
}

TEST_F(AgentTest, IgnoredFoldersAreResolvedAndCounted) {
  make();
  TempDir dest;
  fs::create_directories(dest / "x");
  const std::string messy = dest.str() + "/x/../x";
  agent->watcher_ignore(messy, true);
  agent->watcher_ignore(dest.str() + "/x", true);
  EXPECT_EQ(agent->watcher().ignore_roots(), std::set<std::string>{fs::canonical(dest / "x").generic_string()});
  agent->watcher_ignore(messy, false);
  EXPECT_EQ(agent->watcher().ignore_roots().size(), 1u);  // the other job still writes there
  agent->watcher_ignore(messy, false);
  EXPECT_TRUE(agent->watcher().ignore_roots().empty());
}

TEST_F(AgentTest, CopiesRunThroughTheAgentAndEndWithIt) {
  make();
  std::string a = plug("A", {{"shoot/a.jpg", "photo"}, {"shoot/big.mov", std::string(8 << 20, 'v')}});
  std::string b = plug("B");
  agent->scan_volumes();
  const std::string dest = agent->volume(id_of("B"))->mount_point;

  agent->engine().start({a + "/shoot/a.jpg"}, {dest}, std::string("one photo"));
  agent->engine().wait_idle();
  EXPECT_EQ(orvid::testing::read_file(fs::path(b) / "a.jpg"), "photo");
  // The job let go of its destination again.
  EXPECT_TRUE(agent->watcher().ignore_roots().empty());

  // An agent torn down while a copy writes ends it without waiting on the caller.
  agent->engine().start({a + "/shoot"}, {dest}, std::string("whole shoot"));
  agent.reset();
  for (const auto& e : fs::directory_iterator(b))
    EXPECT_EQ(e.path().string().find(".dbpart"), std::string::npos) << e.path();
}

TEST_F(AgentTest, DefaultCollaboratorsClaimNothing) {
  make(json::object(), /*fakes=*/false);
  EXPECT_FALSE(agent->sync().enabled());
  EXPECT_EQ(agent->sync().status(), "off");
  // Thumbnails are the real service, kept in the data folder's "thumbs".
  EXPECT_NE(agent->thumbs(), nullptr);
  const std::string key(40, 'a');
  EXPECT_EQ(agent->thumb_path(key), home.str() + "/thumbs/aa/" + key + ".jpg");
  EXPECT_TRUE(fs::is_directory(home / "thumbs"));
  agent->start();
  EXPECT_FALSE(agent->starting());
  EXPECT_TRUE(events("files_removed").empty());
}

TEST(AgentLifetime, ManyAgentsStartAndStopWithoutLeavingThreads) {
  const int before = thread_count();
  for (int i = 0; i < 15; ++i) {
    TempDir home, vols;
    fs::create_directories(vols / ("D" + std::to_string(i)));
    config::SettingsMap cfg = config::DEFAULTS();
    cfg["volumes_root"] = vols.str();
    cfg["internal_paths"] = json::array();
    Options o;
    o.data_dir = home.str();
    o.cfg = cfg;
    o.make_volume_source = orvid::testing::folder_volumes;
    Agent a(std::move(o));
    a.start();
    a.set_port(8770 + i);
    EXPECT_EQ(a.port(), 8770 + i);
    if (i % 3 == 0) a.shutdown();  // the shipped order: shutdown, then the process ends
  }
  EXPECT_EQ(thread_count(), before);
}

}  // namespace
}  // namespace orvid::agent::testing

// The agent with its real drive watcher: built by default, and the files an
// index finds gone become "missing" deletion records.
#include <gmock/gmock.h>

#include "orvid/watcher.h"
#include "tests/test_agent_fixture.h"

namespace orvid::agent::testing {
namespace {

using ::testing::ElementsAre;

// The false argument asks make() for the real collaborators, so the cast succeeds only if the
// default watcher is a DriveWatcher. The drive is plugged in first because the scan is the step
// that finds it and starts the watch.
TEST_F(AgentTest, TheRealWatcherIsBuiltByDefaultAndWatchesMountedDrives) {
  make(json::object(), false);
  auto* w = dynamic_cast<watcher::DriveWatcher*>(&agent->watcher());
  ASSERT_NE(w, nullptr);
  plug("Backup", {{"a.jpg", "1"}});
  agent->scan_volumes();
  EXPECT_TRUE(w->watched(id_of("Backup")));
}

// Two passes are needed: the first drain records three files, and the second compares the drive
// with those records and finds two gone. The untouched keep.jpg must produce no deletion row.
TEST_F(AgentTest, FilesAnIndexFindsGoneAreRecordedAsMissing) {
  make(json::object(), false);
  const std::string root = plug("Backup", {{"Day/1.jpg", "1"}, {"Day/2.jpg", "22"}, {"keep.jpg", "3"}});
  agent->scan_volumes();
  drain();
  std::filesystem::remove(root + "/Day/1.jpg");
  std::filesystem::remove(root + "/Day/2.jpg");
  agent->reindex(id_of("Backup"));
  drain();

  const auto gone = agent->db().q("SELECT name, folder, how, bytes FROM deletions ORDER BY id");
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0]["how"], "missing");
  EXPECT_EQ(gone[0]["folder"], "Day");
  EXPECT_EQ(gone[1]["bytes"], 2);
  std::vector<std::string> messages;
  for (auto& e : events("files_removed")) messages.push_back(e["message"].get<std::string>());
  // Two deletion rows, but a single event carrying the count.
  EXPECT_THAT(messages, ElementsAre("2 files no longer on Backup (found missing when it was scanned)"));
}

}  // namespace
}  // namespace orvid::agent::testing

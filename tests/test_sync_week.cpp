// A week without the cloud: everything queued meanwhile reaches it once the
// cloud is back, exactly once per final state.
#include "tests/test_sync_fixture.h"

namespace orvid::sync::testing {
namespace {

using namespace std::chrono_literals;
using Offline = SyncTest;

constexpr int DRIVES = 20;
constexpr int FOLDERS = 2000;

std::string drive_id(int i) { return "drv-" + std::to_string(i); }

// 50,000 outbox records, some replaced by newer ones of the same key.
void queue_records(db::DB& db) {
  std::lock_guard g(db.lock());
  int n = 0;
  for (int i = 0; i < 40'000; ++i, ++n)
    db.enqueue("events", "e" + std::to_string(i), json{{"at", "2026-01-01T00:00:00+00:00"}, {"kind", "mount"},
                                                      {"message", "line " + std::to_string(i)}, {"machine_name", "Studio Mac"}},
               false);
  for (int i = 0; i < 5'000; ++i, ++n)
    db.enqueue("deletions", "x" + std::to_string(i),
               json{{"name", "gone " + std::to_string(i)}, {"machine_name", "Studio Mac"}, {"local_id", i}}, false);
  for (int round = 0; round < 2; ++round)  // the second round replaces the first
    for (int i = 0; i < 4'900; ++i, n += round == 0)
      db.enqueue("copy_jobs", "job-" + std::to_string(i), json{{"id", "job-" + std::to_string(i)}, {"done_files", round}},
                 false);
  for (int i = 0; i < DRIVES; ++i, n += 3) {
    db.enqueue("drives", drive_id(i), json{{"id", drive_id(i)}, {"free_bytes", i}}, false);
    db.enqueue("drive_info", drive_id(i), json{{"id", drive_id(i)}, {"label", "Drive " + std::to_string(i)}}, false);
    db.enqueue("drives_del", "old-" + std::to_string(i), json{{"id", "old-" + std::to_string(i)}}, false);
  }
  for (int i = 0; n < 50'000; ++i, ++n)
    db.enqueue("events", "late" + std::to_string(i), json{{"message", "late " + std::to_string(i)}}, false);
  db.commit();
}

// 2,000 folders of five files, three of them with more than 500.
void write_folders(db::DB& db) {
  std::lock_guard g(db.lock());
  for (int f = 0; f < FOLDERS; ++f) {
    const int files = f % 700 == 0 ? 1'201 : 5;
    const std::string folder = "Weddings/" + std::to_string(f);
    for (int i = 0; i < files; ++i)
      db.put_file(drive_id(f % DRIVES), folder + "/IMG_" + std::to_string(i) + ".CR3", 1000 + i, 1.7e9 + i, false);
  }
  db.commit();
}

TEST_F(Offline, AWeekOfflineLosesNothing) {
  cfg->set("cloud_url", "https://127.0.0.1:1");  // the cloud is away
  queue_records(*db);
  write_folders(*db);
  // A folder the cloud held in 3 parts whose files have all gone meanwhile.
  db->x("INSERT INTO cloud_folders VALUES ('drv-0', 'Old', 3), ('drv-0', 'Weddings/0', 9)");
  db->x("INSERT INTO cloud_dirty VALUES ('drv-0', 'Old')");
  cloud->set_folders({{{"drv-0", "Old", 2}, json{{"path", "Old"}, {"part", 2}}},
                      {{"drv-0", "Weddings/0", 8}, json{{"path", "Weddings/0"}, {"part", 8}}}});
  const auto waiting = sync->pending();
  EXPECT_EQ(waiting, 50'000 + FOLDERS + 1);

  for (int day = 0; day < 7; ++day) {
    sync->turn();
    EXPECT_EQ(sync->status(), "offline — will retry");
    advance(24h);
  }
  EXPECT_EQ(sync->pending(), waiting);

  cfg->set("cloud_url", cloud->url());
  int turns = 0;
  while (sync->pending() > 0 && turns < 2000) {
    sync->turn();
    ASSERT_EQ(sync->status(), "online") << sync->last_error().value_or("");
    ++turns;
  }
  ASSERT_EQ(sync->pending(), 0);

  // Every record's final state, once.
  const auto records = cloud->records();
  const auto arrivals = cloud->arrivals();
  std::size_t outbox_records = 0;
  for (const auto& [kind, by_id] : arrivals)
    for (const auto& [id, times] : by_id) {
      EXPECT_EQ(times, 1) << kind << " " << id;
      ++outbox_records;
    }
  EXPECT_EQ(outbox_records, 50'000u);
  EXPECT_EQ(records.at("jobs").at("\"job-17\"")["done_files"], 1);
  EXPECT_EQ(records.at("drive_info").size(), static_cast<std::size_t>(DRIVES));

  // Every folder's listing as the catalogue has it, each part once.
  std::map<FakeCloud::FolderKey, json> expected;
  for (const auto& row : db->q("SELECT DISTINCT drive_id, folder FROM files WHERE present = 1")) {
    for (const auto& part : sync->_folder_rows(row.at("drive_id"), row.at("folder")))
      expected[{part["drive_id"], part["path"], part["part"]}] = part;
  }
  EXPECT_EQ(expected.size(), FOLDERS + 3u * 2);  // three folders of three parts
  EXPECT_EQ(cloud->folders(), expected);
  for (const auto& [key, times] : cloud->folder_arrivals()) EXPECT_EQ(times, 1) << std::get<1>(key);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cloud_folders"), FOLDERS);
  std::printf("drained in %d turns, %zu pushes\n", turns, cloud->pushes());
}

}  // namespace
}  // namespace orvid::sync::testing

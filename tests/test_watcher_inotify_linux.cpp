// The Linux observer against real folders: what each change delivers, new
// folders watched as they appear, moves paired and unpaired, the watch limit,
// roots that go away; and a watcher on it through a storm of renames and
// deletions, ending with a catalogue equal to a walk of the drive.
#include <gmock/gmock.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "tests/test_watcher_fixture.h"

namespace orvid::watcher::testing {
namespace {

using ::testing::HasSubstr;

// What a sink got, for waiting on.
struct Seen {
  std::mutex m;
  std::vector<FsEvent> events;
  std::vector<std::vector<std::string>> overflows;
  int lost = 0;

  WatchSink sink() {
    WatchSink s;
    s.event = [this](const FsEvent& e) {
      std::lock_guard g(m);
      events.push_back(e);
    };
    s.overflow = [this](const std::vector<std::string>& f) {
      std::lock_guard g(m);
      overflows.push_back(f);
    };
    s.lost = [this] {
      std::lock_guard g(m);
      ++lost;
    };
    return s;
  }
  bool has(const std::string& type, const std::string& src, const std::string& dst = "") {
    std::lock_guard g(m);
    for (const auto& e : events)
      if (e.type == type && e.src == src && e.dst == dst) return true;
    return false;
  }
};

// The inotify watches this process holds (one observer at a time in these tests).
int watch_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (const dirent* e = d ? ::readdir(d) : nullptr) {
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string(target) != "anon_inode:inotify") continue;
    std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
    for (std::string line; std::getline(info, line);) n += line.starts_with("inotify wd:");
  }
  if (d) ::closedir(d);
  return n;
}

class InotifyTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path root = tmp / "drive";
  fs::path outside = tmp / "outside";
  // Before the observer: its thread may still deliver into `seen` until the
  // observer is gone, so `seen` must outlive it.
  Seen seen;
  std::unique_ptr<Observer> obs = native_observer();

  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(outside);
    obs->start();
  }
  std::string p(const std::string& rel) const { return (root / rel).string(); }
  bool wait_for(const std::string& type, const std::string& src, const std::string& dst = "") {
    return wait_until([&] { return seen.has(type, src, dst); });
  }
};

TEST_F(InotifyTest, ChangesArriveAsTheirEvents) {
  obs->schedule(root.string(), seen.sink());
  write_file(p("a.jpg"), "1");
  EXPECT_TRUE(wait_for("created", p("a.jpg")));
  std::ofstream(p("a.jpg"), std::ios::app) << "more";
  EXPECT_TRUE(wait_for("modified", p("a.jpg")));
  fs::rename(p("a.jpg"), p("b.jpg"));
  EXPECT_TRUE(wait_for("moved", p("a.jpg"), p("b.jpg")));
  fs::remove(p("b.jpg"));
  EXPECT_TRUE(wait_for("deleted", p("b.jpg")));
}

TEST_F(InotifyTest, NewFoldersAreWatchedAsTheyAppearAndFollowTheirMoves) {
  obs->schedule(root.string(), seen.sink());
  fs::create_directories(p("Day 1/A/B"));
  write_file(p("Day 1/A/B/x.jpg"), "x");
  EXPECT_TRUE(wait_for("created", p("Day 1/A/B/x.jpg")));

  // A folder moved within the tree keeps its watches under its new name.
  fs::rename(p("Day 1"), p("Day One"));
  EXPECT_TRUE(wait_for("moved", p("Day 1"), p("Day One")));
  write_file(p("Day One/A/B/y.jpg"), "y");
  EXPECT_TRUE(wait_for("created", p("Day One/A/B/y.jpg")));
}

TEST_F(InotifyTest, MovesAcrossTheTreesEdge) {
  obs->schedule(root.string(), seen.sink());
  // In: a folder that arrives whole reports its files.
  fs::create_directories(outside / "Shoot/sub");
  write_file(outside / "Shoot/sub/in.jpg", "x");
  fs::rename(outside / "Shoot", root / "Shoot");
  EXPECT_TRUE(wait_for("created", p("Shoot/sub/in.jpg")));
  // Out: gone, and its folders are no longer watched.
  const int before = watch_count();
  fs::rename(root / "Shoot", outside / "Shoot2");
  EXPECT_TRUE(wait_for("deleted", p("Shoot")));
  EXPECT_TRUE(wait_until([&] { return watch_count() == before - 2; }));
  write_file(outside / "Shoot2/sub/late.jpg", "x");
  write_file(p("marker.jpg"), "x");
  EXPECT_TRUE(wait_for("created", p("marker.jpg")));
  EXPECT_FALSE(seen.has("created", p("Shoot/sub/late.jpg")));
}

TEST_F(InotifyTest, DeletedFoldersLeaveNoWatchBehind) {
  obs->schedule(root.string(), seen.sink());
  ASSERT_EQ(watch_count(), 1);
  for (int i = 0; i < 10; ++i) fs::create_directories(p("f" + std::to_string(i) + "/g"));
  EXPECT_TRUE(wait_until([&] { return watch_count() == 21; }));
  for (int i = 0; i < 10; ++i) fs::remove_all(p("f" + std::to_string(i)));
  EXPECT_TRUE(wait_until([&] { return watch_count() == 1; }));
}

TEST_F(InotifyTest, ARootThatGoesAwayIsReportedLost) {
  obs->schedule(root.string(), seen.sink());
  fs::remove_all(root);
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard g(seen.m);
    return seen.lost == 1;
  }));
  EXPECT_TRUE(wait_until([] { return watch_count() == 0; }));
}

TEST_F(InotifyTest, RootsThatCannotBeWatched) {
  EXPECT_THROW(obs->schedule(p("missing"), seen.sink()), std::runtime_error);
  write_file(p("file"), "x");
  EXPECT_THROW(obs->schedule(p("file"), seen.sink()), std::runtime_error);
}

TEST_F(InotifyTest, RunningOutOfWatchesIsLoggedWithWhatToDo) {
  TempDir logs;
  log::set_file((logs / "orvid.log").string());
  obs = native_observer(3);
  obs->start();
  for (const char* f : {"a", "b", "c", "d"}) fs::create_directories(root / f);
  obs->schedule(root.string(), seen.sink());
  EXPECT_EQ(watch_count(), 3);
  EXPECT_THAT(orvid::testing::read_file(logs / "orvid.log"), HasSubstr("increase fs.inotify.max_user_watches"));
  // The folders that did get a watch still report.
  write_file(p("marker.jpg"), "x");
  EXPECT_TRUE(wait_for("created", p("marker.jpg")));
}

// The watcher on the real observer: a burst of renames, moves and deletions
// while it runs; once things settle, the catalogue is the drive.
class StormTest : public WatcherTest {
 protected:
  void SetUp() override {
    WatcherTest::SetUp();
    w = std::make_unique<DriveWatcher>(*db, *cfg, host, native_observer());
    w->start();
  }
  std::set<std::string> walked() {
    std::set<std::string> out;
    for (const auto& item : indexer::Walk(cer.mount_point, cfg->snapshot()))
      out.insert(item.path.substr(cer.mount_point.size() + 1));
    return out;
  }
  std::set<std::string> catalogued() {
    std::set<std::string> out;
    for (auto& r : db->q("SELECT path FROM files WHERE drive_id = ? AND present = 1", {cer.id}))
      out.insert(r["path"].get<std::string>());
    return out;
  }
  // Flushes until the catalogue matches a walk (generous limit).
  bool settles() {
    return wait_until([&] {
      w->flush();
      return catalogued() == walked();
    });
  }
};

TEST_F(StormTest, RenameStormAndFoldersDeletedWhileWalkedEndWithTheDriveAsItIs) {
  w->watch(cer, std::nullopt);
  for (int d = 0; d < 5; ++d)
    for (int f = 0; f < 20; ++f) known(cer, "D" + std::to_string(d) + "/f" + std::to_string(f) + ".jpg", 3);
  std::atomic<bool> done{false};
  // Folders appear and vanish while the flushes walk them.
  std::thread churn([&] {
    for (int i = 0; i < 40; ++i) {
      const fs::path t = fs::path(abs(cer, "T" + std::to_string(i % 3)));
      for (int f = 0; f < 30; ++f) write_file(t / ("x" + std::to_string(f)), "x");
      fs::remove_all(t);
    }
    done = true;
  });
  std::vector<std::vector<std::string>> names(5);
  for (int d = 0; d < 5; ++d)
    for (int f = 0; f < 20; ++f) names[d].push_back("f" + std::to_string(f) + ".jpg");
  for (int i = 0; i < 200; ++i) {
    const int d = i % 5, f = (i / 5) % 20;
    const std::string dir = "D" + std::to_string(d), to = "g" + std::to_string(i) + ".jpg";
    fs::rename(abs(cer, dir + "/" + names[d][f]), abs(cer, dir + "/" + to));
    names[d][f] = to;
    if (i % 40 == 39) {
      fs::rename(abs(cer, dir), abs(cer, dir + "x"));
      fs::rename(abs(cer, dir + "x"), abs(cer, dir));
    }
    if (i % 10 == 0) w->flush();
  }
  churn.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(settles());
  EXPECT_EQ(catalogued().size(), 100u);
}

TEST_F(StormTest, FilesCopiedInByAnotherProcessAreCatalogued) {
  w->watch(cer, std::nullopt);
  ASSERT_EQ(std::system(("mkdir -p '" + abs(cer, "Shoot/A") + "' && for i in 1 2 3; do echo $i > '" +
                         abs(cer, "Shoot/A") + "/IMG_'$i'.jpg'; done")
                            .c_str()),
            0);
  EXPECT_TRUE(settles());
  EXPECT_EQ(catalogued().size(), 3u);
  EXPECT_EQ(w->detected_copies().at(0).done_files, 3);
}

}  // namespace
}  // namespace orvid::watcher::testing

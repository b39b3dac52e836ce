// The background side of thumbnails: the priority queue, drive scans and the worker.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/thumbs_env.h"

namespace orvid::thumbs {
namespace {

namespace fs = std::filesystem;
using orvid::testing::read_file;
using orvid::testing::write_file;
using testenv::eventually;

// The service with a view of its queue.
struct QueueEnv : testenv::Env {
  // Gives each entry as name@priority in the order of pending(), so one comparison checks both the
  // order and the priorities.
  std::vector<std::string> order() {
    std::vector<std::string> names;
    for (const auto& e : svc->pending()) names.push_back(e.name + "@" + std::to_string(e.priority));
    return names;
  }
};

TEST(ThumbQueue, PriorityThenFirstInFirstOutOneEntryPerKey) {
  QueueEnv e;
  // This one goes in first but comes out last, because 5 is the lowest priority here. The two
  // entries at 2 keep the order they came in. The repeated b.jpg asks for priority 1, yet the
  // entry stays at 2 with its first place.
  e.svc->queue_file("/d/a.jpg", "a.jpg", 10, 5);
  e.svc->queue_file("/d/b.jpg", "b.jpg", 10, 2);
  e.svc->queue_file("/d/c.jpg", "c.jpg", 10, 1);
  e.svc->queue_file("/d/d.jpg", "d.jpg", 10, 2);
  e.svc->queue_file("/e/b.jpg", "b.jpg", 10, 1);  // same name and size: already queued
  e.svc->queue_file("/d/notes.txt", "notes.txt", 10, 1);
  EXPECT_EQ(e.order(), (std::vector<std::string>{"c.jpg@1", "b.jpg@2", "d.jpg@2", "a.jpg@5"}));
  EXPECT_TRUE(e.svc->queued(key_for("b.jpg", 10)));

  // A file whose thumbnail exists is not queued.
  write_file(e.svc->path_for(key_for("made.jpg", 3)), "jpeg");
  e.svc->queue_file("/d/made.jpg", "made.jpg", 3, 1);
  EXPECT_EQ(e.svc->pending().size(), 4u);
}

TEST(ThumbQueue, KeyLeavesTheQueueWhenMadeOrFailed) {
  QueueEnv e;
  const std::string good = e.photo("good.jpg");
  write_file(e.tmp / "drive" / "bad.jpg", "not a picture");
  // The size matches the 13 bytes written above. Priority 1 puts the bad file ahead of the good
  // one, so the first step meets the failure.
  e.svc->queue_file((e.tmp / "drive" / "bad.jpg").generic_string(), "bad.jpg", 13, 1);
  e.svc->queue_file(good, "good.jpg", e.size_of(good), 2);
  // The worker thread is not started here. Each _step call handles one entry on the test's own
  // thread.
  ASSERT_TRUE(e.svc->_step(std::chrono::milliseconds(0)));
  EXPECT_FALSE(e.svc->queued(key_for("bad.jpg", 13))) << "a later request or scan may try again";
  EXPECT_NE(read_file(e.tmp / "orvid.log").find("thumbnail failed for bad.jpg: "), std::string::npos);
  ASSERT_TRUE(e.svc->_step(std::chrono::milliseconds(0))) << "the worker goes on with the next file";
  EXPECT_TRUE(e.made("good.jpg", good));
  EXPECT_FALSE(e.svc->queued(key_for("good.jpg", e.size_of(good))));
  // Queued again after the failure.
  e.svc->queue_file((e.tmp / "drive" / "bad.jpg").generic_string(), "bad.jpg", 13, 1);
  EXPECT_EQ(e.svc->pending().size(), 1u);
}

// A drive record with `n` media files, file i modified at time i (so the last is newest).
Volume drive_with_media(QueueEnv& e, int n) {
  Volume v;
  v.id = "drv-one";
  // The mount point ends in a slash, and the scan test expects a single slash before DCIM.
  v.mount_point = (e.tmp / "drive").generic_string() + "/";
  for (int i = 0; i < n; ++i) {
    // Sizes differ per file so that a test can work out the key, such as 1025 for IMG_25.CR3.
    // These are catalogue rows only; no pictures are created.
    e.db.put_file(v.id, "DCIM/IMG_" + std::to_string(i) + ".CR3", 1000 + i, i, false);
  }
  e.db.put_file(v.id, "DCIM/notes.txt", 5, n + 1, false);  // newest, but no media
  e.db.commit();
  return v;
}

TEST(ThumbQueue, DriveScanQueuesTheNewestUpToTheCap) {
  QueueEnv e;
  e.cfg.set("thumbs_per_scan", 15);
  const Volume v = drive_with_media(e, 50);
  e.svc->queue_drive(v);
  const auto pending = e.svc->pending();
  // Files 49 down to 35 make 15. The newer notes.txt is neither queued nor takes up one of the
  // places.
  ASSERT_EQ(pending.size(), 15u);
  EXPECT_EQ(pending.front().name, "IMG_49.CR3");
  EXPECT_EQ(pending.front().path, (e.tmp / "drive").generic_string() + "/DCIM/IMG_49.CR3");
  EXPECT_EQ(pending.front().priority, PRIORITY_SCAN);
  EXPECT_EQ(pending.back().name, "IMG_35.CR3");
}

TEST(ThumbQueue, DriveScanLooksNoFurtherThanThreeTimesTheCap) {
  QueueEnv e;
  e.cfg.set("thumbs_per_scan", 10);
  const Volume v = drive_with_media(e, 50);
  // Three times the cap of 10 is 30, which files 49 to 20 fill. Files 19 and below lack thumbnails
  // but are too far down to be looked at.
  for (int i = 49; i >= 20; --i) {  // the 30 newest all have thumbnails
    write_file(e.svc->path_for(key_for("IMG_" + std::to_string(i) + ".CR3", 1000 + i)), "jpeg");
  }
  e.svc->queue_drive(v);
  EXPECT_TRUE(e.svc->pending().empty());

  // File 25 lies within those 30, so the next scan finds it.
  fs::remove(e.svc->path_for(key_for("IMG_25.CR3", 1025)));
  e.svc->queue_drive(v);
  EXPECT_EQ(e.order(), (std::vector<std::string>{"IMG_25.CR3@5"}));
}

TEST(ThumbQueue, DriveScanSkipsWhatCannotBeDone) {
  QueueEnv e;
  Volume v = drive_with_media(e, 5);
  e.cfg.set("thumbs_per_scan", -3);
  e.svc->queue_drive(v);
  EXPECT_TRUE(e.svc->pending().empty()) << "a negative cap is no cap at all in SQL; here it is none";
  // A large cap makes sure the empty queue below comes from the missing mount point and not from
  // the cap.
  e.cfg.set("thumbs_per_scan", 1500);
  v.mount_point = "";
  e.svc->queue_drive(v);
  EXPECT_TRUE(e.svc->pending().empty());
}

TEST(ThumbWorker, ScanWorkWaitsWhileACopyRunsOthersAreMade) {
  QueueEnv e;
  const std::string scan = e.photo("scan.jpg"), copy = e.photo("copy.jpg"), seen = e.photo("seen.jpg");
  const std::string scan_key = key_for("scan.jpg", e.size_of(scan));
  // No lock is needed yet, because the worker starts further down.
  e.host.busy = true;
  e.svc->queue_file(scan, "scan.jpg", e.size_of(scan), PRIORITY_SCAN);
  e.svc->queue_file(seen, "seen.jpg", e.size_of(seen), PRIORITY_ARRIVAL);
  e.svc->queue_file(copy, "copy.jpg", e.size_of(copy), PRIORITY_COPY);
  e.svc->start();
  // The worker makes the two, takes the scan entry and sleeps on the running copy.
  ASSERT_TRUE(eventually([&] {
    // The scan entry has left pending() but its key still counts as queued, so a second request
    // for it would be held off while the worker waits.
    return e.made("copy.jpg", copy) && e.made("seen.jpg", seen) && e.svc->pending().empty() &&
           e.host.fake_clock.waiting() == 1;
  }));
  EXPECT_FALSE(e.made("scan.jpg", scan));
  EXPECT_TRUE(e.svc->queued(scan_key));
  // One wait passes with the copy still running, so the worker has to go back to sleep. Waiting
  // for that sleep comes before the check that nothing was made.
  e.host.fake_clock.advance(BUSY_WAIT);
  ASSERT_TRUE(e.host.fake_clock.await_waiting(1));
  EXPECT_FALSE(e.made("scan.jpg", scan)) << "still copying";
  {
    // The worker is running now, so the flag is changed under the host's mutex.
    std::lock_guard g(e.host.m);
    e.host.busy = false;
  }
  e.host.fake_clock.advance(BUSY_WAIT);
  ASSERT_TRUE(eventually([&] { return e.made("scan.jpg", scan) && !e.svc->queued(scan_key); }));
}

TEST(ThumbWorker, StopEndsTheWorkerWhileIdleOrHeldBack) {
  QueueEnv e;
  e.svc->start();
  ASSERT_TRUE(e.host.fake_clock.await_waiting(1));
  // The fake clock is not advanced, so stop() itself has to wake the sleeping worker.
  e.svc->stop();
  e.svc.reset();  // joins

  QueueEnv held;
  held.host.busy = true;
  const std::string scan = held.photo("scan.jpg");
  held.svc->queue_file(scan, "scan.jpg", held.size_of(scan), PRIORITY_SCAN);
  // The path is worked out now because the service is gone by the time it is checked.
  const std::string out = held.svc->path_for(key_for("scan.jpg", held.size_of(scan)));
  held.svc->start();
  ASSERT_TRUE(held.host.fake_clock.await_waiting(1));
  held.svc->stop();
  // Resetting joins the worker, so the thumbnail is finished before the check below.
  held.svc.reset();
  EXPECT_TRUE(fs::exists(out)) << "an entry already taken is still made";
}

}  // namespace
}  // namespace orvid::thumbs

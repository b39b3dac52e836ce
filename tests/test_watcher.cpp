// The watcher's rules through a hand-driven observer: which watches it makes,
// what the handler keeps, how a flush writes the catalogue, detected copies
// and their quiet period, dropped events, lost roots and the flush loop.
#include <gmock/gmock.h>

#include "tests/test_watcher_fixture.h"

namespace orvid::watcher::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// --- watches ---

TEST_F(WatcherTest, WatchRules) {
  Volume card = drive("card-1", "EOS_DIGITAL", std::nullopt);
  // The kind alone rules a card out; otherwise it is a drive like the others.
  card.kind = "card";
  w->watch(card, std::nullopt);
  EXPECT_FALSE(w->watched("card-1"));

  w->watch(cer, std::nullopt);
  w->watch(cer, std::nullopt);  // already watched: nothing more
  EXPECT_THAT(obs->live_roots(), ElementsAre(cer.mount_point));

  // The computer's own disk only in its chosen folders; none existing is none watched.
  Volume own = host.volumes_snapshot().internal;
  // With an empty folder list the disk counts as watched although no root is live, so watched()
  // does not say that events will come.
  w->watch(own, std::vector<std::string>{});
  EXPECT_TRUE(w->watched(own.id));
  EXPECT_THAT(obs->live_roots(), ElementsAre(cer.mount_point));
}

TEST_F(WatcherTest, RootsThatCannotBeWatchedAreLoggedAndSkipped) {
  fs::create_directories(vols / "Pictures");
  fs::create_directories(vols / "Movies");
  const std::string pics = (vols / "Pictures").generic_string(), movies = (vols / "Movies").generic_string();
  // The observer refuses this one root. The folder after it in the list must still be watched, and
  // the missing one between them is passed over.
  obs->refuse.insert(pics);
  Volume own = host.volumes_snapshot().internal;
  w->watch(own, std::vector<std::string>{pics, (vols / "Missing").generic_string(), movies});
  EXPECT_THAT(obs->live_roots(), ElementsAre(movies));
  EXPECT_THAT(log_text(), HasSubstr("watch failed " + pics + ": no such luck"));
  // One live root out of three is enough for the drive to count as watched.
  EXPECT_TRUE(w->watched(own.id));
}

TEST_F(WatcherTest, UnwatchDropsWatchesAndPendingPaths) {
  w->watch(cer, std::nullopt);
  w->watch(bak, std::nullopt);
  arrive(cer, "a.jpg");
  arrive(bak, "b.jpg");
  EXPECT_EQ(w->pending_count(), 2u);
  // Unwatching removes the drive's waiting paths at once, without a flush, and leaves those of the
  // other drive.
  w->unwatch(cer.id);
  EXPECT_EQ(w->pending_count(), 1u);
  EXPECT_THAT(obs->live_roots(), ElementsAre(bak.mount_point));

  // A path touched for a drive that is no longer watched is passed over.
  w->touch(cer, abs(cer, "a.jpg"), false);
  w->flush();
  // The file is there on disk, so only the missing watch keeps it out of the catalogue.
  EXPECT_FALSE(present(cer, "a.jpg"));
  EXPECT_TRUE(present(bak, "b.jpg"));
}

// --- the handler's filters ---

TEST_F(WatcherTest, FilteredPathsChangeNothing) {
  w->watch(cer, std::nullopt);
  const std::string job_dest = abs(cer, "Weddings/Anna/CV/Card 1");
  fs::create_directories(job_dest);
  // The folder is given with its links resolved, as temporary folders may sit behind one. The same
  // form is used to end the ignoring below.
  w->ignore(plat::real(job_dest), true);
  const std::vector<std::string> filtered = {
      "Project/Render Files/clip.mov",        // a cache folder
      "._IMG_0001.CR3",                       // an AppleDouble file
      ".IMG_0002.CR3.job-0123456789ab.dbpart",  // a copy job's temporary
      "Weddings/Anna/CV/Card 1/IMG_0003.CR3",  // a running copy's destination
      ".DS_Store",
  };
  for (const auto& rel : filtered) arrive(cer, rel);
  // Zero before the flush shows that the handler itself drops these paths, so they never wait in
  // the pending list.
  EXPECT_EQ(w->pending_count(), 0u);
  w->flush();
  EXPECT_TRUE(db->q("SELECT path FROM files").empty());
  EXPECT_TRUE(w->detected_copies().empty());

  // Once the job is done, the folder is watched again.
  w->ignore(plat::real(job_dest), false);
  arrive(cer, "Weddings/Anna/CV/Card 1/IMG_0004.CR3");
  // Only the new file waits. The one that arrived during the job is not picked up afterwards by
  // the watcher.
  EXPECT_EQ(w->pending_count(), 1u);
}

TEST_F(WatcherTest, AFileTouchedOftenIsOnePendingEntry) {
  w->watch(cer, std::nullopt);
  arrive(cer, "a.jpg");
  arrive(cer, "b.jpg");
  // The second event for a.jpg joins its waiting entry. The flush then writes the size found on
  // disk at that time, 9.
  arrive(cer, "a.jpg", 9, "modified");
  EXPECT_EQ(w->pending_count(), 2u);
  w->flush();
  auto row = db->one("SELECT size FROM files WHERE path = 'a.jpg'");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["size"], 9);
}

// --- flush ---

TEST_F(WatcherTest, SavingAKnownFileUpdatesItsRowAndOpensNoCopy) {
  w->watch(cer, std::nullopt);
  // The file already has a row, so the later save is a change of size from 4 to 40 and not an
  // arrival.
  known(cer, "Edit/notes.txt", 4);
  arrive(cer, "Edit/notes.txt", 40, "modified");
  w->flush();
  EXPECT_EQ((*db->one("SELECT size FROM files WHERE path = 'Edit/notes.txt'"))["size"], 40);
  EXPECT_TRUE(w->detected_copies().empty());
  EXPECT_TRUE(db->q("SELECT id FROM copy_jobs").empty());
}

TEST_F(WatcherTest, AnUnchangedKnownFileIsNotWrittenAgain) {
  w->watch(cer, std::nullopt);
  known(cer, "a.jpg", 4);
  // Emptied first, so that a row found after the flush can only come from the flush.
  db->x("DELETE FROM cloud_dirty");
  // The event says modified, but the file still matches its row, so there is nothing to write.
  obs->emit(cer.mount_point, FsEvent{"modified", abs(cer, "a.jpg"), "", false});
  w->flush();
  EXPECT_TRUE(db->q("SELECT * FROM cloud_dirty").empty());
}

TEST_F(WatcherTest, MovingAFileWithinTheDriveWritesItsNewPathAndReportsTheOld) {
  w->watch(cer, std::nullopt);
  known(cer, "Day 1/IMG_0001.CR3", 7);
  fs::create_directories(abs(cer, "Day 2"));
  // The file is moved on disk before the event is sent, because the flush looks at the disk to
  // tell what arrived and what vanished.
  fs::rename(abs(cer, "Day 1/IMG_0001.CR3"), abs(cer, "Day 2/IMG_0001.CR3"));
  obs->emit(cer.mount_point, FsEvent{"moved", abs(cer, "Day 1/IMG_0001.CR3"), abs(cer, "Day 2/IMG_0001.CR3"), false});
  w->flush();
  EXPECT_TRUE(present(cer, "Day 2/IMG_0001.CR3"));
  EXPECT_FALSE(present(cer, "Day 1/IMG_0001.CR3"));
  ASSERT_EQ(w->detected_copies().size(), 1u);
  // The new path had no row, so it counts as an arrival and opens a detected copy, even though no
  // data came from outside.
  EXPECT_EQ(w->detected_copies()[0].done_files, 1);
  const auto gone = deletions();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["name"], "IMG_0001.CR3");
  // The deletion names the folder the file left, not the one it went to.
  EXPECT_EQ(gone[0]["folder"], "Day 1");
  EXPECT_EQ(gone[0]["how"], "permanent");
}

TEST_F(WatcherTest, ADeletedFolderIsOneItemAndItsLookalikeSiblingStays) {
  w->watch(cer, std::nullopt);
  std::int64_t total = 0;
  for (int i = 0; i < 300; ++i) {
    // Sizes run from 1 to 300, which adds up to 45150 bytes. These are rows only, so the folder is
    // already missing on disk when the event comes.
    db->put_file(cer.id, "Day_1/IMG_" + std::to_string(i) + ".CR3", i + 1, 0, false);
    total += i + 1;
  }
  db->commit();
  // In SQL LIKE an underscore matches any one character, so an unescaped Day_1 would take Day-1
  // along. Day_10 starts with the same text and is told apart only by the slash after the folder
  // name.
  known(cer, "Day-1/keep.jpg", 3);
  known(cer, "Day_10/keep.jpg", 3);
  obs->emit(cer.mount_point, FsEvent{"deleted", abs(cer, "Day_1"), "", true});
  w->flush();

  const auto gone = deletions();
  // One record stands for the whole folder and carries the count and bytes of its 300 files.
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["item"], "folder");
  EXPECT_EQ(gone[0]["name"], "Day_1");
  EXPECT_EQ(gone[0]["files"], 300);
  EXPECT_EQ(gone[0]["bytes"], total);
  EXPECT_TRUE(present(cer, "Day-1/keep.jpg"));
  EXPECT_TRUE(present(cer, "Day_10/keep.jpg"));
  // Of 302 rows, the two lookalikes remain present.
  EXPECT_EQ((*db->one("SELECT COUNT(*) AS n FROM files WHERE present = 1"))["n"], 2);
  EXPECT_THAT(lines("files_removed"), ElementsAre("300 files (folder Day_1) deleted for good from Ceremony"));
  // The drive's totals follow.
  EXPECT_EQ((*db->one("SELECT file_count FROM drives WHERE id = ?", {cer.id}))["file_count"], 2);
}

TEST_F(WatcherTest, AVanishedPathTheCatalogueDoesNotKnowRecordsNothing) {
  w->watch(cer, std::nullopt);
  // There is no row for this path, so its deletion is no news: a file that came and went unseen
  // leaves no record.
  obs->emit(cer.mount_point, FsEvent{"deleted", abs(cer, "never-seen.jpg"), "", false});
  w->flush();
  EXPECT_TRUE(deletions().empty());
}

TEST_F(WatcherTest, FoldersCreatedOrMovedWithinTheDrive) {
  w->watch(cer, std::nullopt);
  // An empty folder: the handler ignores folder creations.
  fs::create_directories(abs(cer, "Empty"));
  // Files in a new folder send their own events, so the folder itself need not wait for the flush.
  obs->emit(cer.mount_point, FsEvent{"created", abs(cer, "Empty"), "", true});
  EXPECT_EQ(w->pending_count(), 0u);

  // A folder moved: walked at its new place, gone from the old one as one folder.
  known(cer, "Shoot/a.jpg", 2);
  known(cer, "Shoot/sub/b.jpg", 3);
  fs::rename(abs(cer, "Shoot"), abs(cer, "Shoot 2025"));
  // A single event covers the whole tree. The two files at the new place are found by walking the
  // folder, since no events of their own are sent here.
  obs->emit(cer.mount_point, FsEvent{"moved", abs(cer, "Shoot"), abs(cer, "Shoot 2025"), true});
  w->flush();
  EXPECT_TRUE(present(cer, "Shoot 2025/a.jpg"));
  EXPECT_TRUE(present(cer, "Shoot 2025/sub/b.jpg"));
  EXPECT_FALSE(present(cer, "Shoot/sub/b.jpg"));
  const auto gone = deletions();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["item"], "folder");
  EXPECT_EQ(gone[0]["files"], 2);
  // Both files have new paths, so they count as arrivals too.
  EXPECT_EQ(w->detected_copies().at(0).done_files, 2);
}

TEST_F(WatcherTest, NewFilesAreQueuedForThumbnailsAtPriorityTwo) {
  RecordingThumbs thumbs;
  // Set before the flush, which is what hands new files to the thumbnail queue.
  host.thumbq = &thumbs;
  w->watch(cer, std::nullopt);
  known(cer, "old.jpg", 2);
  arrive(cer, "new.jpg", 7);
  obs->emit(cer.mount_point, FsEvent{"modified", abs(cer, "old.jpg"), "", false});
  w->flush();
  // Each entry reads path, name, size and priority. The known old.jpg had an event too but is not
  // queued, and the arrivals count leaves it out as well.
  EXPECT_THAT(thumbs.files, ElementsAre(abs(cer, "new.jpg") + "|new.jpg|7|2"));
  EXPECT_EQ(w->arrivals_count(), 1u);
}

// --- detected copies ---

TEST_F(WatcherTest, TwelvePhotosCopiedInFinderBecomeOneDetectedCopy) {
  w->watch(cer, std::nullopt);
  // 3.4 GB in sparse files.
  for (int i = 1; i <= 12; ++i)
    arrive(cer, "Ceremony/IMG_" + std::to_string(i) + ".CR3", i < 12 ? 283'000'000 : 3'400'000'000LL - 11 * 283'000'000LL);
  // Eleven files of 283,000,000 bytes and a last one of 287,000,000 make exactly 3.4 GB. One flush
  // takes in all twelve, so they share a copy.
  w->flush();

  const auto open = w->detected_copies();
  ASSERT_EQ(open.size(), 1u);
  const JobRecord& j = open[0];
  EXPECT_THAT(j.id, ::testing::MatchesRegex("det-[0-9a-f]{12}"));
  EXPECT_EQ(j.mode, "detected");
  EXPECT_EQ(j.title, "Files arriving on Ceremony");
  EXPECT_EQ(j.operator_name, "anna");
  EXPECT_EQ(j.source_path, "(copied outside Plenvik \u2014 Finder or another app)");
  // The destination is the folder the files landed in, not the top of the drive.
  EXPECT_EQ(j.dest_paths, std::vector<std::string>{cer.mount_point + "/Ceremony"});
  EXPECT_EQ(j.dest_drives, std::vector<std::string>{cer.id});
  EXPECT_EQ(j.done_files, 12);
  EXPECT_EQ(j.total_bytes, 3'400'000'000);
  // No time has passed on the clock, yet the speed is not a division by zero: less than a second
  // counts as one, so the speed equals the total.
  EXPECT_EQ(j.speed_bps, 3'400'000'000);  // all within the first second
  auto row = job(j.id);
  ASSERT_TRUE(row);
  // The row is already saved while files are arriving, and its change waits in the outbox.
  EXPECT_EQ((*row)["status"], "copying");
  EXPECT_TRUE(db->one("SELECT 1 FROM outbox WHERE tbl = 'copy_jobs' AND key = ?", {j.id}));

  // The limit is exclusive. At exactly 45 s the copy stays open, and at 45.5 s the next flush
  // closes it. Nothing closes between flushes.
  advance(45);
  w->flush();
  EXPECT_EQ(w->detected_copies().size(), 1u) << "not quiet for more than 45 s yet";
  advance(0.5);
  w->flush();
  EXPECT_TRUE(w->detected_copies().empty());
  row = job(j.id);
  // Closing turns the status from copying to detected, clears the current file and sets the finish
  // time.
  EXPECT_EQ((*row)["status"], "detected");
  EXPECT_TRUE((*row)["current_file"].is_null());
  EXPECT_TRUE((*row)["finished_at"].is_string());
  // The activity line is written at the close, so it has the final count and bytes.
  EXPECT_THAT(lines("files_arrived"), ElementsAre("12 files (3.4 GB) arrived on Ceremony outside the app"));
  auto e = db->one("SELECT drive_id, bytes, count FROM events WHERE kind = 'files_arrived'");
  EXPECT_EQ((*e)["drive_id"], cer.id);
  EXPECT_EQ((*e)["bytes"], 3'400'000'000);
  EXPECT_EQ((*e)["count"], 12);
}

TEST_F(WatcherTest, AGrowingFileKeepsTheCopyOpenAndSavesAreThrottled) {
  w->watch(cer, std::nullopt);
  arrive(cer, "a.mov", 1'000'000);
  w->flush();
  const std::string id = w->detected_copies().at(0).id;

  // Only one second after the first save, the second file is counted in memory while the row still
  // says 1.
  advance(1);
  arrive(cer, "b.mov", 1'000'000);
  w->flush();
  EXPECT_EQ(w->detected_copies()[0].done_files, 2);
  EXPECT_EQ((*job(id))["done_files"], 1) << "saved at most every 2 s";

  // Now 2.5 s have passed since the start and a save is due. The first file grew from 1 MB to 5
  // MB, which with the other makes 6 MB, or 2.4 MB a second.
  advance(1.5);
  arrive(cer, "a.mov", 5'000'000, "modified");  // grows
  w->flush();
  EXPECT_EQ((*job(id))["done_bytes"], 6'000'000);
  EXPECT_EQ((*job(id))["speed_bps"], 2'400'000);  // 6 MB in 2.5 s

  advance(40);
  arrive(cer, "a.mov", 7'000'000, "modified");
  w->flush();
  // The last new file came 85.5 s ago, but the last growth only 44 s ago, so the copy is still
  // open. Two more seconds make 46 and close it.
  advance(44);
  w->flush();
  EXPECT_EQ(w->detected_copies().size(), 1u) << "the growth restarted the quiet period";
  advance(2);
  w->flush();
  // Growth adds bytes but no files: 7 MB and 1 MB, still in two files.
  EXPECT_THAT(lines("files_arrived"), ElementsAre("2 files (8 MB) arrived on Ceremony outside the app"));
}

TEST_F(WatcherTest, ACopyToTheDriveRootHasTheMountPointAsDestination) {
  // This drive has no label, so the title falls back to the volume's name.
  Volume unlabelled = drive("drv-x", "UNTITLED", std::nullopt);
  w->watch(unlabelled, std::nullopt);
  arrive(unlabelled, "photo.jpg");
  w->flush();
  const auto open = w->detected_copies();
  ASSERT_EQ(open.size(), 1u);
  // With no folder below the root, the mount point stands alone, without a slash added.
  EXPECT_EQ(open[0].dest_paths, std::vector<std::string>{unlabelled.mount_point});
  EXPECT_EQ(open[0].title, "Files arriving on UNTITLED");
}

TEST_F(WatcherTest, OnWindowsTheSourceNamesFileExplorer) {
  // In place before the flush, because the source text is chosen when the copy is opened.
  plat::ScopedOs os(plat::Os::windows);
  w->watch(cer, std::nullopt);
  arrive(cer, "a.jpg");
  w->flush();
  EXPECT_EQ(w->detected_copies().at(0).source_path, "(copied outside Plenvik \u2014 File Explorer or another app)");
}

TEST_F(WatcherTest, CloseBurstsClosesEveryOpenCopyOnce) {
  w->watch(cer, std::nullopt);
  w->watch(bak, std::nullopt);
  arrive(cer, "a.jpg");
  arrive(bak, "b.jpg");
  w->flush();
  ASSERT_EQ(w->detected_copies().size(), 2u);
  // Closes both copies without waiting for the quiet period. The second call finds none open, so
  // there are two activity lines and not four.
  w->close_bursts();
  w->close_bursts();
  EXPECT_TRUE(w->detected_copies().empty());
  EXPECT_EQ(lines("files_arrived").size(), 2u);
  EXPECT_EQ((*db->one("SELECT COUNT(*) AS n FROM copy_jobs WHERE status = 'detected'"))["n"], 2);
}

TEST(WatcherSizes, GbText) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 MB"},        {499'999, "0 MB"},         {99'999'999, "100 MB"},
      {100'000'000, "0.1 GB"}, {3'400'000'000, "3.4 GB"}, {12'345'678'901, "12.3 GB"},
  };
  // Below 100,000,000 bytes the size is in whole megabytes, from there on in gigabytes with one
  // decimal. Units are decimal. Rounding makes 499,999 bytes 0 MB and 99,999,999 bytes 100 MB.
  for (const auto& [bytes, text] : cases) EXPECT_EQ(_gb(bytes), text) << bytes;
}

// --- dropped events, lost roots, a drive that went away ---

TEST_F(WatcherTest, DroppedEventsQueueAnIndexOfWhatMayHaveBeenMissed) {
  w->watch(cer, std::nullopt);
  w->watch(bak, std::nullopt);
  // An empty list means the observer cannot say where events were lost, so the request names no
  // folders and covers the whole drive.
  obs->sink(cer.mount_point).overflow({});
  obs->sink(bak.mount_point).overflow({abs(bak, "A")});
  // A second report for the same drive adds its folder to the first, giving one request with both.
  obs->sink(bak.mount_point).overflow({abs(bak, "B")});
  w->flush();
  // The requests are shared with the host's other threads, so they are read under its mutex.
  std::lock_guard g(host.m);
  ASSERT_EQ(host.index_requests.size(), 2u);
  EXPECT_EQ(host.index_requests[0].first, bak.id);
  EXPECT_EQ(host.index_requests[0].second, (std::vector<std::string>{abs(bak, "A"), abs(bak, "B")}));
  EXPECT_EQ(host.index_requests[1].first, cer.id);
  EXPECT_FALSE(host.index_requests[1].second) << "the whole drive";
}

TEST_F(WatcherTest, DroppedEventsOfAnUnwatchedDriveQueueNothing) {
  w->watch(cer, std::nullopt);
  // The sink is kept from before the unwatch, so a report that comes in late can be played back
  // after the watch has gone.
  const WatchSink sink = obs->sink(cer.mount_point);
  w->unwatch(cer.id);
  sink.overflow({});
  w->flush();
  std::lock_guard g(host.m);
  EXPECT_THAT(host.index_requests, IsEmpty());
}

TEST_F(WatcherTest, ADriveUnpluggedWithEventsPendingLosesNothing) {
  w->watch(cer, std::nullopt);
  known(cer, "a.jpg");
  known(cer, "Day/b.jpg");
  obs->emit(cer.mount_point, FsEvent{"deleted", abs(cer, "a.jpg"), "", false});
  obs->emit(cer.mount_point, FsEvent{"deleted", abs(cer, "Day"), "", true});
  // Unplugged before the flush: the mount point is gone.
  fs::rename(cer.mount_point, vols / "elsewhere");
  w->flush();
  EXPECT_TRUE(deletions().empty());
  // The rows stay present, so the files are still listed for when the drive comes back.
  EXPECT_TRUE(present(cer, "a.jpg"));
  EXPECT_TRUE(present(cer, "Day/b.jpg"));
  EXPECT_THAT(log_text(), HasSubstr("Ceremony is not where it was"));
}

TEST_F(WatcherTest, ARootRemountedUnderTheSameNameIsWatchedAgainAndIndexed) {
  w->watch(cer, std::nullopt);
  known(cer, "a.jpg");
  // The sink of the first watch is kept because the loss is reported through it, after the folder
  // has been moved away.
  const WatchSink old = obs->sink(cer.mount_point);
  fs::rename(cer.mount_point, vols / "was");
  old.lost();
  // The old watch is dropped, but no index is asked for while there is nothing at the mount point.
  // The root is remembered and tried again at the next flush.
  w->flush();  // not back yet
  EXPECT_THAT(obs->live_roots(), IsEmpty());
  {
    std::lock_guard g(host.m);
    EXPECT_THAT(host.index_requests, IsEmpty());
  }
  // Back: another folder now, so a vanished path there is the drive's news again.
  fs::create_directories(cer.mount_point);
  // The root is found again, so it gets a new watch and an index for changes made while nobody was
  // watching.
  w->flush();
  EXPECT_THAT(obs->live_roots(), ElementsAre(cer.mount_point));
  {
    std::lock_guard g(host.m);
    ASSERT_EQ(host.index_requests.size(), 1u);
    EXPECT_EQ(host.index_requests[0].first, cer.id);
  }
  // This event goes through the new watch. Unlike in the unplugged case, the root is there, so the
  // missing file counts as deleted.
  obs->emit(cer.mount_point, FsEvent{"deleted", abs(cer, "a.jpg"), "", false});
  w->flush();
  EXPECT_FALSE(present(cer, "a.jpg"));
}

// --- the loop ---

TEST_F(WatcherTest, TheFlushLoopRunsEveryThreeSecondsOnTheClock) {
  w->watch(cer, std::nullopt);
  w->start();
  EXPECT_EQ(obs->started, 1);
  // The loop has to be asleep on the clock before time moves, or its sleep would start after the
  // advance and end later than expected.
  ASSERT_TRUE(host.fake_clock.await_waiting(1));
  arrive(cer, "a.jpg");
  // At 2.9 s the loop still sleeps. Another 0.2 s makes 3.1 and takes it past the three seconds.
  advance(2.9);
  ASSERT_TRUE(host.fake_clock.await_waiting(1));
  EXPECT_FALSE(present(cer, "a.jpg"));
  advance(0.2);
  // The flush runs on the loop's own thread, so its result is waited for instead of checked at
  // once.
  EXPECT_TRUE(wait_until([&] { return present(cer, "a.jpg"); }));
  // Stopping has to wake the sleeping loop without help from the clock. After the join no sleeper
  // may be left on it.
  w->stop();
  w->join();
  EXPECT_EQ(host.fake_clock.waiting(), 0u);
}

}  // namespace
}  // namespace orvid::watcher::testing

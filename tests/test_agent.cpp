// Drives coming and going, the index queue and index passes, driven step by
// step on the test's thread.
#include <gtest/gtest.h>
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <filesystem>

#include "orvid/drives.h"
#include "orvid/plat.h"
#include "tests/test_agent_fixture.h"

namespace orvid::agent::testing {
namespace {

namespace fs = std::filesystem;

// Follows an ordinary drive from scan to finished pass. The scan records, announces, watches and
// queues the drive, but no file is indexed until drain() works through the queue, so the checks
// before that call see the state between the two.
TEST_F(AgentTest, PluggedInDriveIsRecordedQueuedAndIndexed) {
  make();
  plug("Shoot", {{"a.jpg", "aaaa"}, {"sub/b.mov", "bbbbbb"}});
  agent->scan_volumes();

  const std::string id = id_of("Shoot");
  ASSERT_TRUE(id.starts_with("drv-")) << id;
  auto row = drive_row(id);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["mounted"], 1);
  EXPECT_TRUE((*row)["last_seen"].is_string());

  auto mounts = events("mount");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0]["message"], "'Shoot' connected to " + agent->machine_name());
  EXPECT_EQ(mounts[0]["drive_id"], id);
  // A drive's mount event carries its free space; a camera card's carries its total size instead.
  EXPECT_EQ(mounts[0]["bytes"], *agent->volume(id)->free_bytes);

  auto record = outbox("drives", id);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["mounted"], true);
  EXPECT_EQ((*record)["mounted_on"], agent->machine_id());

  // Two views of the same waiting work: a set of ids, and the entries in the order they will be
  // taken. They differ once an id is queued twice.
  EXPECT_EQ(agent->queued(), std::set<std::string>{id});
  EXPECT_EQ(agent->index_queue(), std::vector<std::string>{id});
  EXPECT_EQ(calls->count("watch " + id + " whole"), 1);
  EXPECT_EQ(calls->count("remove_duplicate_drives"), 1);

  // A second scan leaves a drive that stays mounted alone.
  agent->scan_volumes();
  EXPECT_EQ(events("mount").size(), 1u);
  EXPECT_EQ(agent->index_queue().size(), 1u);

  EXPECT_EQ(drain(), 1);
  auto done = events("index_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["message"], "Indexed Shoot: 2 files (2 new/changed, 0 removed) in 0s");
  EXPECT_EQ(done[0]["count"], 2);
  EXPECT_TRUE(done[0]["bytes"].is_null());
  row = drive_row(id);
  EXPECT_EQ((*row)["file_count"], 2);
  // The sizes of the two files added up: 4 bytes in a.jpg and 6 in sub/b.mov.
  EXPECT_EQ((*row)["used_bytes"], 10);
  EXPECT_TRUE((*row)["last_indexed"].is_string());
  EXPECT_TRUE(agent->queued().empty());
  EXPECT_TRUE(agent->indexing().empty());
  EXPECT_TRUE(agent->stage().empty());
  EXPECT_TRUE(agent->problems().empty());
  EXPECT_EQ(calls->count("seed " + id), 1);
  EXPECT_EQ(calls->count("thumbs.queue " + id), 1);
}

TEST_F(AgentTest, EjectedDriveIsUnmountedAndLabelNamesIt) {
  make();
  std::string root = plug("Shoot", {{"a.jpg", "a"}});
  agent->scan_volumes();
  const std::string id = id_of("Shoot");
  drain();
  // Labelled from the panel while mounted.
  agent->db().x("UPDATE drives SET label = 'Ceremony', last_seen = '2000-01-01T00:00:00+00:00' WHERE id = ?",
                {id});
  // The row above got the label alone, while the live volume gets a location as well. That
  // difference is what the checks after replugging rely on: the label comes back from the row, the
  // location does not.
  agent->set_volume_info(id, "Ceremony", "Shelf 2");

  fs::remove_all(root);
  agent->scan_volumes();
  EXPECT_TRUE(agent->volumes().empty());
  EXPECT_EQ(calls->count("unwatch " + id), 1);
  auto row = drive_row(id);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["mounted"], 0);
  // The row was set back to the year 2000 above, so any other value shows that the eject wrote
  // last_seen itself.
  EXPECT_NE((*row)["last_seen"], "2000-01-01T00:00:00+00:00");
  auto ejects = events("eject");
  ASSERT_EQ(ejects.size(), 1u);
  EXPECT_EQ(ejects[0]["message"], "'Ceremony' disconnected");
  EXPECT_EQ(ejects[0]["drive_id"], id);
  auto record = outbox("drives", id);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["mounted"], false);
  EXPECT_TRUE((*record)["mounted_on"].is_null());

  // Plugged in again: the same drive (its marker), named by its label.
  plug("Shoot", {{"a.jpg", "a"}});
  agent->scan_volumes();
  EXPECT_EQ(id_of("Shoot"), id);
  EXPECT_EQ(agent->volume(id)->label, "Ceremony");
  EXPECT_FALSE(agent->volume(id)->location);  // the row has none
  EXPECT_EQ(events("mount").back()["message"], "'Ceremony' connected to " + agent->machine_name());
}

// A card gets a row, a mount event and a place among the volumes, but stays out of everything that
// follows from being indexed: no watch, no queue entry, no outbox record, no search for duplicate
// drives.
TEST_F(AgentTest, CameraCardIsListedButNeverWatchedQueuedOrSent) {
  make();
  plug("EOS_DIGITAL", {{"DCIM/100CANON/IMG_0001.CR3", "raw"}});
  agent->scan_volumes();
  const std::string id = id_of("EOS_DIGITAL");
  ASSERT_TRUE(id.starts_with("card-")) << id;
  const Volume card = *agent->volume(id);

  auto mounts = events("mount");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0]["message"], "Camera card 'EOS_DIGITAL' inserted");
  EXPECT_EQ(mounts[0]["bytes"], *card.total_bytes);
  EXPECT_TRUE(drive_row(id));
  EXPECT_FALSE(outbox("drives", id));
  EXPECT_TRUE(agent->queued().empty());
  // Looks through every recorded call instead of counting one exact line, so a watch of any id and
  // any form would fail the test.
  for (const auto& line : calls->all()) EXPECT_FALSE(line.starts_with("watch ")) << line;
  EXPECT_EQ(calls->count("remove_duplicate_drives"), 0);

  // Copies look for it among the mounted drives.
  auto snap = agent->volumes_snapshot();
  ASSERT_EQ(snap.volumes.size(), 1u);
  EXPECT_EQ(snap.volumes[0].id, id);

  agent->reindex(id);
  EXPECT_TRUE(agent->index_queue().empty());
  // A request without an id covers the internal drive too, and that is the sole entry here: the
  // mounted card is passed over just as when it was asked for by id.
  agent->reindex();
  EXPECT_EQ(agent->index_queue(), std::vector<std::string>{agent->internal().id});

  // Counted over all kinds of event, to show that pulling a card writes none. An ordinary drive
  // leaves an eject event and keeps its row with mounted 0; the card's row is deleted.
  const auto events_before = agent->db().one("SELECT COUNT(*) AS n FROM events")->at("n");
  fs::remove_all(vols / "EOS_DIGITAL");
  agent->scan_volumes();
  EXPECT_TRUE(agent->volumes().empty());
  EXPECT_FALSE(drive_row(id));
  EXPECT_EQ(agent->db().one("SELECT COUNT(*) AS n FROM events")->at("n"), events_before);
}

TEST_F(AgentTest, ReindexQueuesEveryDriveAgainWhileOneIsBusy) {
  make();
  plug("A", {{"a.jpg", "a"}});
  plug("B", {{"b.jpg", "b"}});
  agent->scan_volumes();
  const std::string a = id_of("A"), b = id_of("B"), own = agent->internal().id;
  ASSERT_EQ(agent->index_queue(), (std::vector<std::string>{a, b}));

  // While A's pass runs, every drive is asked for again.
  std::map<std::string, std::string> stage_seen;
  std::map<std::string, std::int64_t> indexing_seen;
  // Runs in the middle of a pass. The stage_seen test lets it act once: without it, A's second
  // pass would queue A yet again and drain() would not come to an end.
  on_seed = [&](const std::string& id) {
    if (id != a || !stage_seen.empty()) return;
    stage_seen = agent->stage();
    indexing_seen = agent->indexing();
    agent->reindex();
  };
  // A single step instead of drain(), so that the queue can be examined between A's pass and the
  // next one.
  ASSERT_TRUE(agent->_index_step(std::chrono::milliseconds(0)));
  EXPECT_EQ(stage_seen, (std::map<std::string, std::string>{{a, "seeding"}}));
  EXPECT_EQ(indexing_seen, (std::map<std::string, std::int64_t>{{a, 0}}));
  // The queue was a, b. A's entry was taken off before its pass, leaving b; the reindex during the
  // pass then appended a, b and the internal drive without looking for entries already waiting. So
  // b stands there twice, while the set below holds it once.
  EXPECT_EQ(agent->index_queue(), (std::vector<std::string>{b, a, b, own}));
  EXPECT_EQ(agent->queued(), (std::set<std::string>{a, b, own}));

  // Counts entries taken, not passes made: b, a, b and the internal drive's, which is dropped.
  // With the single step before, that gives the seeds a, b, a, b.
  EXPECT_EQ(drain(), 4);
  std::vector<std::string> seeds;
  for (const auto& line : calls->all())
    if (line.starts_with("seed ")) seeds.push_back(line.substr(5));
  // No internal folders configured: its entry is dropped without a pass.
  EXPECT_EQ(seeds, (std::vector<std::string>{a, b, a, b}));
  EXPECT_TRUE(agent->queued().empty());
}

TEST_F(AgentTest, DropsEntryOfDriveEjectedWhileWaiting) {
  make();
  std::string root = plug("A", {{"a.jpg", "a"}});
  agent->scan_volumes();
  const std::string a = id_of("A");
  fs::remove_all(root);
  agent->scan_volumes();
  // The eject left the entry in the queue. It is taken off and counted here, but the drive is gone
  // by then, so no pass starts.
  EXPECT_EQ(drain(), 1);
  EXPECT_EQ(calls->count("seed " + a), 0);
  EXPECT_TRUE(agent->queued().empty());
  EXPECT_TRUE(events("index_done").empty());
}

TEST_F(AgentTest, PassWithNothingNewStillRecordsTheIndex) {
  make();
  plug("A", {{"a.jpg", "a"}, {"b.jpg", "bb"}});
  agent->scan_volumes();
  const std::string a = id_of("A");
  drain();
  ASSERT_EQ(events("index_done").size(), 1u);

  // Puts values in the row that are plainly out of date and empties the drives' outbox, so that
  // whatever is found there afterwards must come from the second pass.
  agent->db().x("UPDATE drives SET last_indexed = '2000-01-01T00:00:00+00:00', file_count = 0 WHERE id = ?", {a});
  agent->db().x("DELETE FROM outbox WHERE tbl = 'drives'");
  agent->reindex(a);
  drain();

  // Still the event of the first pass: one that finds no change adds none, though it updates the
  // row and sends the record.
  EXPECT_EQ(events("index_done").size(), 1u);
  auto row = drive_row(a);
  EXPECT_NE((*row)["last_indexed"], "2000-01-01T00:00:00+00:00");
  EXPECT_EQ((*row)["file_count"], 2);
  auto record = outbox("drives", a);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["mounted_on"], agent->machine_id());
  EXPECT_EQ((*record)["last_indexed"], (*row)["last_indexed"]);
}

TEST_F(AgentTest, VanishedFilesAreFoldedAndRecordedAsMissing) {
  make();
  std::vector<std::pair<std::string, std::string>> files{{"keep.jpg", "k"}, {"solo.jpg", "12345"}};
  // One file more than the 20 that are still listed singly, so the folder is folded into one item.
  for (int i = 0; i < 21; ++i) files.emplace_back("big/f" + std::to_string(i) + ".jpg", "xx");
  std::string root = plug("A", files);
  agent->scan_volumes();
  const std::string a = id_of("A");
  drain();
  EXPECT_EQ(calls->count("record_gone"), 0);

  fs::remove(fs::path(root) / "solo.jpg");
  fs::remove_all(fs::path(root) / "big");
  agent->reindex(a);
  drain();

  ASSERT_EQ(calls->count("record_gone"), 1);
  EXPECT_EQ(calls->gone_how, "missing");
  std::vector<GoneItem> gone = calls->gone;
  // Sorted by path so that the checks below don't depend on the order in which the pass reports
  // the files.
  std::sort(gone.begin(), gone.end(), [](const GoneItem& x, const GoneItem& y) { return x.path < y.path; });
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].path, "big");
  EXPECT_EQ(gone[0].files, 21);
  // 21 files of 2 bytes each.
  EXPECT_EQ(gone[0].size, 42);
  EXPECT_EQ(gone[1].path, "solo.jpg");
  EXPECT_EQ(gone[1].files, 1);
  EXPECT_EQ(gone[1].size, 5);
  EXPECT_EQ(gone[1].drive_id, a);
  // The event counts files, not folded items: 21 from big and solo.jpg make 22, and keep.jpg is
  // the one left.
  EXPECT_EQ(events("index_done").back()["message"], "Indexed A: 1 files (0 new/changed, 22 removed) in 0s");
}

TEST_F(AgentTest, PassOfDriveBeingRemovedLeavesNoTrace) {
  make();
  std::string root = plug("A", {{"a.jpg", "a"}});
  agent->scan_volumes();
  const std::string a = id_of("A");
  // The flag is set after the pass has begun, so checking it before starting would not be enough:
  // the pass has to notice it before it writes its results.
  on_seed = [&](const std::string& id) { agent->set_removing(id, true); };
  drain();

  auto row = drive_row(a);
  EXPECT_TRUE((*row)["last_indexed"].is_null());
  EXPECT_EQ((*row)["file_count"], 0);
  EXPECT_TRUE(events("index_done").empty());
  EXPECT_EQ(calls->count("thumbs.queue " + a), 0);
  EXPECT_TRUE(agent->indexing().empty());
  EXPECT_TRUE(agent->stage().empty());
}

// ---- problems ----

#ifdef __linux__  // per-thread capabilities are Linux's
using orvid::testing::NoReadOverride;

TEST_F(AgentTest, UnreadableFoldersGivePartialThenCleanPassClearsIt) {
  make();
  std::string root = plug("A", {{"ok.jpg", "o"}, {"locked/x.jpg", "x"}, {"locked2/y.jpg", "y"}});
  agent->scan_volumes();
  const std::string a = id_of("A");
  fs::permissions(fs::path(root) / "locked", fs::perms::none);
  fs::permissions(fs::path(root) / "locked2", fs::perms::none);
  {
    // Permission bits alone do not stop root from reading. The guard covers just the drain, which
    // has to run on this thread because capabilities belong to a thread.
    NoReadOverride guard;
    drain();
  }
  auto problems = agent->problems();
  ASSERT_EQ(problems.count(a), 1u);
  // The wording says macOS although this test runs on Linux: a system that is neither Mac nor
  // Windows gets the Mac text, as the table in the next test shows.
  EXPECT_EQ(problems[a], (Problem{"partial", "macOS blocked 2 folder(s) on this drive."}));
  auto row = drive_row(a);
  EXPECT_TRUE((*row)["last_indexed"].is_string());
  // Files in the two locked folders are left out of the count, yet the pass still counts as done
  // and sets last_indexed.
  EXPECT_EQ((*row)["file_count"], 1);

  fs::permissions(fs::path(root) / "locked", fs::perms::owner_all);
  fs::permissions(fs::path(root) / "locked2", fs::perms::owner_all);
  agent->reindex(a);
  drain();
  EXPECT_TRUE(agent->problems().empty());
  EXPECT_EQ((*drive_row(a))["file_count"], 3);
}

TEST_F(AgentTest, UnreadableDriveIsBlockedInTheSystemsWords) {
  make();
  const std::pair<plat::Os, std::string> systems[] = {
      {plat::Os::other, "macOS"}, {plat::Os::mac, "macOS"}, {plat::Os::windows, "Windows"}};
  for (int i = 0; i < 3; ++i) plug("D" + std::to_string(i), {{"x.jpg", "x"}});
  agent->scan_volumes();
  ASSERT_TRUE(drain() == 3 && agent->problems().empty());

  for (int i = 0; i < 3; ++i) {
    const auto& [os, word] = systems[i];
    SCOPED_TRACE(word);
    const std::string id = id_of("D" + std::to_string(i));
    const auto root = vols / ("D" + std::to_string(i));
    // The clean pass above filled this in. Cleared again, it shows below that a blocked pass does
    // not record itself as an index.
    agent->db().x("UPDATE drives SET last_indexed = NULL WHERE id = ?", {id});
    // Here the drive's own top folder is closed, which gives "blocked"; closed folders further
    // down give "partial".
    fs::permissions(root, fs::perms::none);
    {
      plat::ScopedOs system(os);
      NoReadOverride guard;
      agent->reindex(id);
      drain();
    }
    // Opened again before the checks, so that a failing ASSERT does not leave an unreadable folder
    // behind for the cleanup.
    fs::permissions(root, fs::perms::owner_all);
    auto problems = agent->problems();
    ASSERT_EQ(problems.count(id), 1u);
    EXPECT_EQ(problems[id].kind, "blocked");
    const std::string& m = problems[id].message;
    EXPECT_TRUE(m.starts_with(word + " is not letting Plenvik read ")) << m;
    EXPECT_NE(m.find("/D" + std::to_string(i)), std::string::npos) << m;
    EXPECT_TRUE(m.ends_with(".")) << m;
    EXPECT_TRUE((*drive_row(id))["last_indexed"].is_null());
    EXPECT_TRUE(agent->indexing().empty());
    EXPECT_NE(orvid::testing::read_file(home / "orvid.log").find("index blocked " + id + ": "), std::string::npos);
  }
}
#endif

TEST_F(AgentTest, OtherFailureOfAPassBecomesAnErrorProblem) {
  make();
  plug("A", {{"x.jpg", "x"}});
  agent->scan_volumes();
  const std::string a = id_of("A");
  struct Case {
    std::function<void()> fail;
    std::string problem;
  };
  // The type of the exception picks the word after "Scan failed": internal, database or disk. In
  // the last case std::system_error itself adds the text of EIO to the path it was given.
  const Case cases[] = {
      {[] { throw std::runtime_error("cloud listing unreadable"); },
       "Scan failed: internal: cloud listing unreadable"},
      {[] { throw db::Error("database is locked"); }, "Scan failed: database: database is locked"},
      {[] { throw std::system_error(EIO, std::generic_category(), "/Volumes/A"); },
       "Scan failed: disk: /Volumes/A: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    on_seed = [&](const std::string&) { c.fail(); };
    agent->reindex(a);
    drain();
    auto problems = agent->problems();
    ASSERT_EQ(problems.count(a), 1u);
    EXPECT_EQ(problems[a], (Problem{"error", c.problem}));
    EXPECT_TRUE(agent->stage().empty());
  }
  EXPECT_NE(orvid::testing::read_file(home / "orvid.log").find("index error " + a + ": cloud listing unreadable"),
            std::string::npos);
}

// ---- folding ----

std::vector<GoneItem> files_in(const std::string& folder, int n, std::int64_t size) {
  std::vector<GoneItem> out;
  for (int i = 0; i < n; ++i) {
    GoneItem g;
    g.drive_id = "drv-1";
    // Files at the root get a bare name such as "f0", without a leading slash; those in folder "a"
    // become "a/f0".
    g.path = (folder.empty() ? "" : folder + "/") + "f" + std::to_string(i);
    g.size = size;
    out.push_back(g);
  }
  return out;
}

TEST(FoldGone, GroupsOfMoreThanTwentyBecomeOneItem) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> groups;  // folder, files
    std::vector<std::pair<std::string, std::int64_t>> expected;  // path, files
  };
  const Case cases[] = {
      {"twenty stay single", {{"a", 20}}, {}},
      {"twenty-one fold", {{"a", 21}}, {{"a", 21}}},
      {"root folds too", {{"", 25}}, {{"", 25}}},
      {"nested folder is its own group", {{"a", 21}, {"a/b", 3}}, {{"a", 21}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GoneItem> in;
    std::size_t singles = 0;
    for (const auto& [folder, n] : c.groups) {
      auto part = files_in(folder, n, 3);
      in.insert(in.end(), part.begin(), part.end());
      // Groups of up to 20 should come out file by file. For the nested case that makes 3 singles
      // plus 1 folded item, so 4 items out of 24.
      if (n <= 20) singles += n;
    }
    auto out = Agent::_fold_gone(in);
    ASSERT_EQ(out.size(), singles + c.expected.size());
    for (const auto& [path, files] : c.expected) {
      // A folded item is told from a single file by its count, as both carry a path.
      auto it = std::find_if(out.begin(), out.end(), [&](const GoneItem& g) { return g.files > 1 && g.path == path; });
      ASSERT_NE(it, out.end()) << path;
      EXPECT_EQ(it->files, files);
      EXPECT_EQ(it->size, 3 * files);
      EXPECT_EQ(it->drive_id, "drv-1");
      // The path names a folder, but the item still stands for the files in it.
      EXPECT_FALSE(it->is_folder);
    }
  }
}

// Groups come out in the order in which their first file appeared, and the files of a small group
// stay together. So x/f1, last in the input, moves ahead of the folded y.
TEST(FoldGone, KeepsOrderOfFirstAppearance) {
  auto x = files_in("x", 2, 1);
  auto y = files_in("y", 21, 1);
  std::vector<GoneItem> in{x[0], y[0]};
  in.insert(in.end(), y.begin() + 1, y.end());
  in.push_back(x[1]);
  auto out = Agent::_fold_gone(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].path, "x/f0");
  EXPECT_EQ(out[1].path, "x/f1");
  EXPECT_EQ(out[2].path, "y");
  EXPECT_EQ(out[2].files, 21);
}

}  // namespace
}  // namespace orvid::agent::testing

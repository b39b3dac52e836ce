// Deletion tracking: where vanished things went (Trash, for good, another
// drive, missing), the grouping of many files, the feed lines, and items put
// back from or emptied out of the Trash.
#include <gmock/gmock.h>

#include "tests/test_watcher_fixture.h"

namespace orvid::watcher::testing {
namespace {

using ::testing::ElementsAre;

GoneItem file(const Volume& d, const std::string& rel, std::int64_t size = 10) {
  GoneItem g;
  g.drive_id = d.id;
  g.path = rel;
  g.size = size;
  return g;
}

// The total goes into size and the number of files into files, so folder(cer, "Day 1", 40, 4000)
// is one item worth 40 files and 4000 bytes.
GoneItem folder(const Volume& d, const std::string& rel, std::int64_t files, std::int64_t bytes) {
  GoneItem g = file(d, rel, bytes);
  g.is_folder = true;
  g.files = files;
  return g;
}

// Pins the platform, watches both drives and puts a Trash inside Ceremony's own watched root, so a
// move to it arrives as one event with both paths. Tests either send events and flush, or hand
// items straight to record_gone.
class DeletionTest : public WatcherTest {
 protected:
  // The Trash of macOS and Linux, whatever system runs the tests.
  plat::ScopedOs os_{plat::Os::other};
  // The base SetUp must run first, since it creates w, cer and bak. Both drives need a watch
  // before a test emits, because the fake observer throws for a root without one.
  void SetUp() override {
    WatcherTest::SetUp();
    w->watch(cer, std::nullopt);
    w->watch(bak, std::nullopt);
    trash = cer.mount_point + "/.Trashes/501";
    fs::create_directories(trash);
  }

  // A catalogued photo moved to the drive's Trash, as Finder does it.
  void trash_it(const std::string& rel, const std::string& as) {
    // Writes the 5-byte file and its catalogue row; the rename below needs the file to exist.
    known(cer, rel);
    fs::rename(abs(cer, rel), trash + "/" + as);
    obs->emit(cer.mount_point, FsEvent{"moved", abs(cer, rel), trash + "/" + as, false});
  }

  std::string trash;
};

TEST_F(DeletionTest, APhotoMovedToTheTrash) {
  trash_it("IMG_0001.CR3", "IMG_0001.CR3");
  // The event alone leaves a hint of where the file went; the flush uses it up and writes the
  // record.
  EXPECT_EQ(w->trash_hint_count(), 1u);
  w->flush();
  EXPECT_EQ(w->trash_hint_count(), 0u);
  const auto gone = deletions();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["how"], "trash");
  EXPECT_EQ(gone[0]["trash_path"], trash + "/IMG_0001.CR3");
  EXPECT_EQ(gone[0]["machine_name"], "Studio Mac");
  EXPECT_THAT(lines("files_trashed"), ElementsAre("IMG_0001.CR3 moved to the Trash on Ceremony"));
  EXPECT_EQ((*db->one("SELECT count FROM events WHERE kind = 'files_trashed'"))["count"], 1);
  // Queued for the cloud under its record number.
  const std::string key = "x" + std::to_string(gone[0]["id"].get<std::int64_t>());
  EXPECT_TRUE(db->one("SELECT 1 FROM outbox WHERE tbl = 'deletions' AND key = ?", {key}));
}

TEST_F(DeletionTest, ManyFilesOfOneFolderBecomeOneRecord) {
  struct Case {
    int n;
    std::size_t records;
    std::string line;
  };
  // 25 files fold into one record while 20 keep a record each, but the feed gets a single line
  // either way.
  for (const Case& c : {Case{25, 1, "25 files moved to the Trash on Ceremony"},
                        Case{20, 20, "20 files moved to the Trash on Ceremony"}}) {
    db->x("DELETE FROM deletions");
    db->x("DELETE FROM events");
    // The count in the folder name keeps the two cases' catalogue paths apart. Their Trash names
    // do overlap, so the second case's renames replace files left by the first.
    for (int i = 0; i < c.n; ++i) trash_it("Day " + std::to_string(c.n) + "/IMG_" + std::to_string(i) + ".CR3", "IMG_" + std::to_string(i) + ".CR3");
    w->flush();
    const auto gone = deletions();
    ASSERT_EQ(gone.size(), c.records) << c.n;
    if (c.records == 1) {
      EXPECT_EQ(gone[0]["item"], "files");
      EXPECT_EQ(gone[0]["name"], "25 files");
      EXPECT_EQ(gone[0]["files"], 25);
      // known() writes 5 bytes by default, so the folded record sums to 125.
      EXPECT_EQ(gone[0]["bytes"], 25 * 5);
      EXPECT_TRUE(gone[0]["trash_path"].is_null());
    }
    EXPECT_THAT(lines("files_trashed"), ElementsAre(c.line)) << c.n;
  }
}

TEST_F(DeletionTest, TheFeedLineOfEachWay) {
  struct Case {
    std::vector<GoneItem> items;
    std::string how;
    std::vector<std::string> removed;
  };
  // record_gone writes its feed lines at once, without a flush. One file is named, several are
  // counted even across folders (2 in a and 1 in b make 3), and a folder counts the files it held.
  // In the last case each drive gets its own line.
  const std::vector<Case> cases = {
      {{file(cer, "IMG_0001.CR3")}, "permanent", {"IMG_0001.CR3 deleted for good from Ceremony"}},
      {{file(cer, "a/1.jpg"), file(cer, "a/2.jpg"), file(cer, "b/3.jpg")},
       "missing",
       {"3 files no longer on Ceremony (found missing when it was scanned)"}},
      {{folder(cer, "Day 1", 40, 4000)}, "permanent", {"40 files (folder Day 1) deleted for good from Ceremony"}},
      // A second folder in the same batch: neither line names its folder.
      {{folder(cer, "Day 1", 40, 4000), folder(bak, "Day 2", 3, 30)},
       "permanent",
       {"40 files deleted for good from Ceremony", "3 files deleted for good from Backup B"}},
  };
  for (const auto& c : cases) {
    db->x("DELETE FROM events");
    w->record_gone(c.items, c.how);
    EXPECT_EQ(lines("files_removed"), c.removed);
  }
}

// The arrival is at the drive's root and the vanished path is in Shoot, so the match cannot depend
// on the whole path; name and size are the same.
TEST_F(DeletionTest, AFileThatJustArrivedOnAnotherDriveWasMovedThere) {
  // It arrives on Backup B (seen by a flush), then vanishes from Ceremony.
  arrive(bak, "IMG_0001.CR3", 10);
  w->flush();
  struct Case {
    double later;
    const Volume* from;
    std::string how;
    std::string line;
  };
  // The order matters because advance() adds up: the cases run 10, 10 and 901 seconds after the
  // arrival. The second shows that an arrival on the same drive is no move, the third that an old
  // arrival no longer counts.
  for (const Case& c : {Case{10, &cer, "moved", "IMG_0001.CR3 moved from Ceremony to Backup B"},
                        Case{0, &bak, "permanent", "IMG_0001.CR3 deleted for good from Backup B"},
                        Case{891, &cer, "permanent", "IMG_0001.CR3 deleted for good from Ceremony"}}) {
    db->x("DELETE FROM events");
    db->x("DELETE FROM deletions");
    advance(c.later);
    w->record_gone({file(*c.from, "Shoot/IMG_0001.CR3", 10)}, "permanent");
    const auto gone = deletions();
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]["how"], c.how) << c.line;
    if (c.how == "moved") {
      EXPECT_EQ(gone[0]["moved_to"], "Backup B");
    }
    EXPECT_THAT(lines("files_removed"), ElementsAre(c.line));
  }
}

TEST_F(DeletionTest, WithoutAHintTheTrashIsSearched) {
  // Finder gave the item a new name: the Trash already held one of that name.
  fs::create_directories(trash);
  write_file(trash + "/IMG_0001 10.31.02.CR3", "x");
  // No event was sent, so there is no hint, and the match has to come from the files in the Trash
  // folder.
  EXPECT_EQ(w->classify(cer, abs(cer, "IMG_0001.CR3"), "IMG_0001.CR3", "file", 1),
            (Fate{"trash", trash + "/IMG_0001 10.31.02.CR3", std::nullopt}));
  // Nothing like it: the default stands.
  EXPECT_EQ(w->classify(cer, abs(cer, "other.CR3"), "other.CR3", "file", 1, "missing"),
            (Fate{"missing", std::nullopt, std::nullopt}));
}

TEST_F(DeletionTest, PuttingAPhotoBack) {
  trash_it("IMG_0001.CR3", "IMG_0001.CR3");
  w->flush();
  // Clears the row queued for the deletion itself, so the one found below can only come from the
  // restore.
  db->x("DELETE FROM outbox");
  fs::rename(trash + "/IMG_0001.CR3", abs(cer, "IMG_0001.CR3"));
  // The record, its outbox row and the feed line are all checked before the next flush, so
  // handling the event must do that work itself.
  obs->emit(cer.mount_point, FsEvent{"moved", trash + "/IMG_0001.CR3", abs(cer, "IMG_0001.CR3"), false});

  const auto rec = deletions().at(0);
  EXPECT_TRUE(rec["restored_at"].is_string());
  auto queued = db->one("SELECT payload FROM outbox WHERE tbl = 'deletions'");
  ASSERT_TRUE(queued);
  EXPECT_TRUE(json::parse((*queued)["payload"].get<std::string>())["restored_at"].is_string());
  EXPECT_THAT(lines("restored"), ElementsAre("IMG_0001.CR3 was put back from the Trash on Ceremony"));
  // And it is back in the catalogue.
  w->flush();
  EXPECT_TRUE(present(cer, "IMG_0001.CR3"));

  // Something put back that no record knows still gets its line.
  write_file(trash + "/stranger.txt", "x");
  obs->emit(cer.mount_point, FsEvent{"moved", trash + "/stranger.txt", abs(cer, "stranger.txt"), false});
  EXPECT_EQ(lines("restored").size(), 2u);
}

TEST_F(DeletionTest, EmptyingTheTrash) {
  struct Case {
    int n;
    std::string line;
  };
  for (const Case& c : {Case{3, "The Trash was emptied on Ceremony (3 items gone for good)"},
                        Case{1, "The Trash was emptied on Ceremony (1 item gone for good)"}}) {
    db->x("DELETE FROM events");
    db->x("DELETE FROM deletions");
    std::vector<std::string> in_trash;
    for (int i = 0; i < c.n; ++i) {
      const std::string name = "E" + std::to_string(c.n) + "_" + std::to_string(i) + ".CR3";
      trash_it(name, name);
      in_trash.push_back(trash + "/" + name);
    }
    // Each file must have its Trash record before it is removed, or there would be nothing to
    // stamp as emptied.
    w->flush();
    db->x("DELETE FROM outbox");
    for (const auto& p : in_trash) {
      fs::remove(p);
      obs->emit(cer.mount_point, FsEvent{"deleted", p, "", false});
    }
    // The deletions gathered since the last flush become one emptying, with one shared time and
    // one feed line.
    w->flush();
    const auto recs = deletions();
    ASSERT_EQ(recs.size(), static_cast<std::size_t>(c.n));
    for (const auto& r : recs) {
      EXPECT_TRUE(r["emptied_at"].is_string());
      EXPECT_EQ(r["emptied_at"], recs[0]["emptied_at"]);
    }
    // With the outbox cleared above, this counts only the updates, one row per emptied record.
    EXPECT_EQ((*db->one("SELECT COUNT(*) AS n FROM outbox WHERE tbl = 'deletions'"))["n"], c.n);
    EXPECT_THAT(lines("trash_emptied"), ElementsAre(c.line));
  }
}

TEST_F(DeletionTest, AFreedesktopTrashCountsOnlyItsItems) {
  // Emptying a Linux Trash also deletes the ".trashinfo" bookkeeping beside each item.
  const std::string t = cer.mount_point + "/.Trash-1000";
  // These paths are never created on disk, so the event paths alone decide. Of the three, only the
  // one under files counts as an item.
  obs->emit(cer.mount_point, FsEvent{"deleted", t + "/files/IMG_0001.CR3", "", false});
  obs->emit(cer.mount_point, FsEvent{"deleted", t + "/info/IMG_0001.CR3.trashinfo", "", false});
  obs->emit(cer.mount_point, FsEvent{"deleted", t + "/directorysizes", "", false});
  w->flush();
  EXPECT_THAT(lines("trash_emptied"), ElementsAre("The Trash was emptied on Ceremony (1 item gone for good)"));
}

TEST_F(DeletionTest, OnWindowsTheRecycleBin) {
  plat::ScopedOs os(plat::Os::windows);
  const fs::path bin = fs::path(cer.mount_point) / "$RECYCLE.BIN" / "S-1-5-21-1";
  fs::create_directories(bin);
  fs::copy_file(orvid::testing::testdata("recycle/dir-win10-01/$IQ7LAXT.png"), bin / "$IQ7LAXT.png");
  // Passed as permanent, yet the match in the bin turns the outcome into trash.
  w->record_gone({file(cer, "Pictures/web-canvas.png", 6455)}, "permanent");
  const auto gone = deletions();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["trash_path"], bin.generic_string() + "/$RQ7LAXT.png");
  EXPECT_THAT(lines("files_trashed"), ElementsAre("web-canvas.png moved to the Recycle Bin on Ceremony"));
}

TEST_F(DeletionTest, TheIndexWorkersMissingFiles) {
  // The agent folds a folder of more than 20 into one "files" item.
  GoneItem many = file(cer, "Day 3", 2100);
  // A files count with is_folder left unset marks a group: the path is then its folder and the
  // name is made from the count.
  many.files = 21;
  w->record_gone({many, file(cer, "x.jpg")}, "missing");
  const auto gone = deletions();
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0]["item"], "files");
  EXPECT_EQ(gone[0]["folder"], "Day 3");
  EXPECT_EQ(gone[0]["name"], "21 files");
  EXPECT_EQ(gone[1]["folder"], "");
  // The group's 21 and the single file add up to 22.
  EXPECT_THAT(lines("files_removed"), ElementsAre("22 files no longer on Ceremony (found missing when it was scanned)"));
}

TEST(Trash, InTrash) {
  // A whole path component has to match, so My.Trash and a plain Trashes do not count, while the
  // .Trashes folder itself does. No platform is pinned, so the Windows path must match on any
  // system.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/Volumes/A/.Trashes", true},
      {"/Volumes/A/.Trashes/501/x.jpg", true},
      {"E:\\$RECYCLE.BIN\\S-1\\$R1.jpg", true},
      {"/Users/anna/.Trash/x", true},
      {"/media/a/.Trash-1000/files/x", true},
      {"/home/a/.local/share/Trash/files/x", true},
      {"/Volumes/A/Trashes/x", false},
      {"/Volumes/A/My.Trash/x", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(in_trash(path), want) << path;
}

}  // namespace
}  // namespace orvid::watcher::testing

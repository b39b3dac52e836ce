// The drive-record housekeeping: what start-up tidies, removing, restoring
// and labelling drives, and the cloud steps against a fake cloud.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "orvid/drives.h"
#include "orvid/errors.h"
#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/plat_clock.h"
#include "tests/test_agent_fixture.h"

namespace orvid::agent::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A cloud that records what the housekeeping asks of it.
struct CloudScript {
  // Tests change these fields between calls to steer the next answer: failure makes a request
  // throw, and pages are what a drive pull delivers, in order.
  bool enabled = true;
  int marks = 0;
  std::vector<std::string> requests;
  json answer = json::object();
  std::optional<std::string> failure;
  std::vector<json> pages;
  std::vector<std::string> pulled;
};

// Shares the script with the test instead of copying it, so changes made after the agent was built
// are seen, and what was recorded can be read back.
class FakeLink final : public HousekeepingCloud {
 public:
  explicit FakeLink(std::shared_ptr<CloudScript> s) : s_(std::move(s)) {}
  bool enabled() const override { return s_->enabled; }
  void mark_everything_dirty() override { ++s_->marks; }
  // Delivers the pages on the calling thread. If the callback throws, the remaining pages are not
  // delivered and the exception goes on to the caller.
  void pull_drive_files(const std::string& id, const std::function<void(const json&)>& page) override {
    s_->pulled.push_back(id);
    for (const auto& p : s_->pages) page(p);
  }
  json request(const std::string& method, const std::string& path, const json& body) override {
    // Recorded before the failure check, so a request that fails is listed too.
    s_->requests.push_back(method + " " + path + " " + body.dump());
    if (s_->failure) throw std::runtime_error(*s_->failure);
    return s_->answer;
  }

 private:
  std::shared_ptr<CloudScript> s_;
};

class HousekeepingTest : public AgentTest {
 protected:
  std::shared_ptr<CloudScript> cloud = std::make_shared<CloudScript>();

  // Sets both switches before make(), which passes them on to the new agent.
  void make_real(const json& extra = json::object()) {
    real_housekeeping = true;
    // Captures the script that cloud points to now. A test that puts a new script in cloud has to
    // call this again before the agent sees it.
    cloud_link = [c = cloud](Agent&) { return std::make_unique<FakeLink>(c); };
    make(extra);
  }

  std::string log_text() { return orvid::testing::read_file(home / "orvid.log"); }
  bool logged(const std::string& line) { return log_text().find(line) != std::string::npos; }

  // Writes the row directly, so a test can set up states such as duplicates. Column names can't be
  // bound as parameters, so the keys of extra go into the statement as they stand and must be
  // columns of the table.
  void add_drive(const std::string& id, const std::string& name, json extra = json::object()) {
    agent->db().x("INSERT INTO drives (id, volume_name, kind) VALUES (?, ?, 'external')", {id, name});
    for (const auto& [k, v] : extra.items())
      agent->db().x("UPDATE drives SET " + k + " = ? WHERE id = ?", {v, id});
  }

  // Takes the first value of each row as text, so the query should select a single string column.
  std::vector<std::string> ids(const std::string& sql, const db::Args& args = {}) {
    std::vector<std::string> out;
    for (auto& r : agent->db().q(sql, args)) out.push_back(r.begin()->get<std::string>());
    return out;
  }

  json setting(const std::string& key) { return agent->settings().get(key); }
};

// ---- purge of cache and junk rows ----

TEST_F(HousekeepingTest, PurgeDropsRowsInSkippedFoldersAndSkippedNames) {
  make_real();
  add_drive("drv-a", "A");
  auto& db = agent->db();
  // Five of these seven rows are junk: three by their folder (Render Files, its subfolder,
  // cat.lrdata) and two by name (.DS_Store and the ._ file). keep/a.jpg and top.jpg stay.
  for (const char* p : {"keep/a.jpg", "Project/Render Files/r1.mov", "Project/Render Files/deep/r2.mov",
                        "cat.lrdata/x.jpg", ".DS_Store", "keep/._a.jpg", "top.jpg"})
    db.put_file("drv-a", p, 10, 1);
  db.remove_file("drv-a", "Project/Render Files/deep/r2.mov");  // absent rows go too
  // Absent as well, but an ordinary name in an ordinary folder: the row must survive the purge,
  // while its 1000 bytes must not count in the totals.
  db.put_file("drv-a", "gone.jpg", 1000, 1);
  db.remove_file("drv-a", "gone.jpg");
  // A drive interleaved with the first, and one without junk whose stale
  // totals are left alone.
  add_drive("drv-b", "B");
  add_drive("drv-c", "C");
  db.put_file("drv-b", "b.jpg", 7, 1);
  db.put_file("drv-b", "Render Files/r.mov", 7, 1);
  db.put_file("drv-a", "late.jpg", 5, 1);
  // Folders met again after others: each keeps its verdict.
  db.put_file("drv-a", "Project/Render Files/r3.mov", 10, 1);
  db.put_file("drv-a", "keep/c.jpg", 10, 1);
  db.put_file("drv-c", "c.jpg", 3, 1);
  // Clears what the inserts marked, so the folders found below were marked by the purge alone.
  db.x("DELETE FROM cloud_dirty");
  // Wrong on purpose: a drive whose totals were recomputed no longer shows 99.
  db.x("UPDATE drives SET file_count = 99, used_bytes = 99");

  agent->_purge_skipped();
  EXPECT_EQ(ids("SELECT drive_id || ':' || path FROM files ORDER BY drive_id, path"),
            (std::vector<std::string>{"drv-a:gone.jpg", "drv-a:keep/a.jpg", "drv-a:keep/c.jpg", "drv-a:late.jpg",
                                      "drv-a:top.jpg",
                                      "drv-b:b.jpg", "drv-c:c.jpg"}));
  // Each folder that lost a row is marked, the root (empty name) because of .DS_Store. keep is
  // marked for its ._ file although other files stay there, and the root of drv-b is not marked.
  EXPECT_EQ(ids("SELECT drive_id || ':' || folder FROM cloud_dirty ORDER BY drive_id, folder"),
            (std::vector<std::string>{"drv-a:", "drv-a:Project/Render Files", "drv-a:Project/Render Files/deep",
                                      "drv-a:cat.lrdata", "drv-a:keep", "drv-b:Render Files"}));
  // drv-a keeps four present files: 10 + 10 + 10 + 5 = 35 bytes, with gone.jpg left out. drv-c
  // lost nothing, so its 99s stand.
  const std::vector<std::tuple<std::string, int, int>> totals = {{"drv-a", 4, 35}, {"drv-b", 1, 7}, {"drv-c", 99, 99}};
  for (const auto& [id, files, bytes] : totals) {
    EXPECT_EQ((*drive_row(id))["file_count"], files) << id;
    EXPECT_EQ((*drive_row(id))["used_bytes"], bytes) << id;
  }
  // Five rows from the first batch, r.mov on drv-b and the later r3.mov make seven; the absent
  // r2.mov is among them.
  EXPECT_TRUE(logged("removed 7 cache/junk files from the database"));

  // Nothing left to purge: no line.
  const auto before = log_text();
  agent->_purge_skipped();
  EXPECT_EQ(log_text(), before);
}

// ---- duplicate drive entries ----

TEST_F(HousekeepingTest, DuplicatesOfOneDriveKeepTheBestAndDropTheEmptyOnes) {
  make_real();
  const std::int64_t gb = 1'000'000'000;
  // The id the agent derives from name and size, here for 500.4 GB. It speaks for an entry, but an
  // entry that holds files still ranks higher.
  const std::string stable = "drv-" + drives::stable_id("Shoot", 500 * gb + 400'000'000);
  // One group (500.4 GB and 499.6 GB both round to 500).
  add_drive("drv-files", "Shoot", {{"total_bytes", 500 * gb + 400'000'000}, {"last_seen", "2024-01-01T00:00:00+00:00"}});
  add_drive("drv-empty", "Shoot", {{"total_bytes", 499 * gb + 600'000'000}, {"last_seen", "2025-01-01T00:00:00+00:00"}});
  add_drive("drv-labelled", "Shoot", {{"total_bytes", 500 * gb}, {"location", "Shelf 3"}});
  add_drive(stable, "Shoot", {{"total_bytes", 500 * gb}});
  // One file is enough to make this the entry to keep, although drv-empty was seen a year later.
  agent->db().put_file("drv-files", "a.jpg", 1, 1);
  // Half a gigabyte on either side of 600 falls into two groups.
  add_drive("drv-599", "Other", {{"total_bytes", 599 * gb + 400'000'000}});
  add_drive("drv-600", "Other", {{"total_bytes", 599 * gb + 600'000'000}});
  // Same name, same size, but a card or the computer's disk: not looked at.
  agent->db().x("INSERT INTO drives (id, volume_name, kind, total_bytes) VALUES ('card-x', 'Shoot', 'card', ?)", {500 * gb});
  // Queued updates for an entry about to go: they must leave the outbox with it, while the one for
  // drv-files stays.
  agent->db().enqueue("drives", "drv-empty", {{"id", "drv-empty"}});
  agent->db().enqueue("drive_info", "drv-empty", {{"id", "drv-empty"}});
  agent->db().enqueue("drives", "drv-files", {{"id", "drv-files"}});

  // Of the four Shoot drives, drv-files is kept for its file and drv-labelled for the location
  // somebody typed in. The other two hold nothing of their own and go.
  EXPECT_EQ(agent->_remove_duplicate_drives(), 2);
  EXPECT_EQ(ids("SELECT id FROM drives ORDER BY id"),
            (std::vector<std::string>{"card-x", "drv-599", "drv-600", "drv-files", "drv-labelled"}));
  EXPECT_EQ(ids("SELECT key FROM outbox WHERE tbl IN ('drives', 'drive_info')"), std::vector<std::string>{"drv-files"});
  // The payload is the id alone; a removal asked for by the user adds a forget flag.
  EXPECT_EQ(*outbox("drives_del", "drv-empty"), (json{{"id", "drv-empty"}}));
  EXPECT_EQ(*outbox("drives_del", stable), (json{{"id", stable}}));
  EXPECT_TRUE(logged("removed 2 duplicate drive entries"));
}

TEST_F(HousekeepingTest, DuplicatesMountedNowStayAndTheStableIdRanksAboveALaterSighting) {
  make_real();
  // A mounted drive that is not the one kept (another entry has files).
  plug("Shoot");
  agent->scan_volumes();
  const std::string mounted = id_of("Shoot");
  // The real size of the disk behind the temporary folder. Using it for the second entry puts both
  // in one group.
  const auto total = agent->volume(mounted)->total_bytes;
  add_drive("drv-with-files", "Shoot", {{"total_bytes", *total}});
  agent->db().put_file("drv-with-files", "a.jpg", 1, 1);
  // Two empty entries of another drive: the stable id is kept over a later sighting.
  const std::int64_t size = 2'000'000'000'000;
  const std::string stable = "drv-" + drives::stable_id("Archive", size);
  add_drive("drv-newer", "Archive", {{"total_bytes", size}, {"last_seen", "2030-01-01T00:00:00+00:00"}});
  add_drive(stable, "Archive", {{"total_bytes", size}, {"last_seen", "2000-01-01T00:00:00+00:00"}});

  // Only drv-newer goes. The mounted entry has no files and isn't the best of its group, but being
  // plugged in protects it; in the Archive group the stable id beats a sighting thirty years
  // later.
  EXPECT_EQ(agent->_remove_duplicate_drives(), 1);
  EXPECT_TRUE(drive_row(mounted));
  EXPECT_TRUE(drive_row("drv-with-files"));
  EXPECT_TRUE(drive_row(stable));
  EXPECT_FALSE(drive_row("drv-newer"));
}

// ---- the cloud target ----

TEST_F(HousekeepingTest, CloudTargetMarksEverythingWhenAddressChangesOrResendIsAsked) {
  // The settings are held as json so that null can stand for a value that isn't there.
  struct Case {
    const char* name;
    bool enabled;
    json resend, synced, url;
    int marks;
    json synced_after, resend_after;
  };
  const std::vector<Case> cases = {
      {"first sync", true, false, nullptr, " https://c.example/ ", 1, "https://c.example", false},
      {"same address", true, false, "https://c.example", "https://c.example//", 0, "https://c.example", false},
      {"other studio", true, false, "https://old.example", "https://c.example", 1, "https://c.example", false},
      {"resend asked", true, true, "https://c.example", "https://c.example", 1, "https://c.example", false},
      {"both at once", true, true, "https://old.example", "https://c.example", 2, "https://c.example", false},
      {"cloud not set up", false, true, nullptr, "https://c.example", 0, nullptr, true},
  };
  for (const auto& c : cases) {
    // A new script for each case, put in place before make_real() captures it, so the marks start
    // at zero.
    cloud = std::make_shared<CloudScript>();
    cloud->enabled = c.enabled;
    json extra = {{"cloud_resend", c.resend}, {"cloud_url", c.url}};
    // Leaves the key out instead of storing null, as on a computer that has never synced.
    if (!c.synced.is_null()) extra["cloud_synced_url"] = c.synced;
    make_real(extra);
    agent->_check_cloud_target();
    EXPECT_EQ(cloud->marks, c.marks) << c.name;
    EXPECT_EQ(setting("cloud_synced_url"), c.synced_after) << c.name;
    EXPECT_EQ(setting("cloud_resend"), c.resend_after) << c.name;
    // Saved, not only changed in memory.
    if (c.marks) {
      EXPECT_EQ(config::load(home.str()).value("cloud_synced_url", json()), c.synced_after) << c.name;
    }
    // Ends this agent before the next case. Otherwise make() would construct the new one while the
    // old one was still open on the same data folder.
    agent.reset();
  }
}

// ---- copy jobs left running ----

JobRecord job(const std::string& id, const std::string& mode, const std::string& status,
              std::vector<std::string> dests = {}, std::vector<std::string> drives = {}) {
  JobRecord j;
  j.id = id;
  j.mode = mode;
  j.status = status;
  // Set whatever the status, so a test can tell that closing a job clears it.
  j.current_file = "DCIM/IMG_0001.CR3";
  j.started_at = "2025-06-14T10:00:00+00:00";
  j.dest_paths = std::move(dests);
  j.dest_drives = std::move(drives);
  return j;
}

TEST_F(HousekeepingTest, JobsLeftRunningAreClosedAsFailedOrDetected) {
  make_real();
  auto& db = agent->db();
  // One job for each outcome: copying and queued both count as cut off, the one in detected mode
  // is closed differently, and the finished one must not be touched.
  db.save_job(job("job-aaaaaaaaaaaa", "card_offload", "copying"));
  db.save_job(job("job-bbbbbbbbbbbb", "copy", "queued"));
  db.save_job(job("det-cccccccccccc", "detected", "copying"));
  db.save_job(job("job-dddddddddddd", "copy", "done"));
  // Empties the queue after the saves, so what is found in it later was sent by the clean-up.
  db.x("DELETE FROM outbox");

  {
    // The message names the computer, so the system is pinned and the text is the same wherever
    // the test runs. The override ends with the block.
    plat::ScopedOs mac(plat::Os::mac);
    agent->_finish_interrupted_jobs();
  }
  std::map<std::string, JobRecord> after;
  for (const auto& r : db.jobs(10)) after[r["id"].get<std::string>()] = r.get<JobRecord>();
  for (const char* id : {"job-aaaaaaaaaaaa", "job-bbbbbbbbbbbb"}) {
    EXPECT_EQ(after[id].status, "failed") << id;
    EXPECT_EQ(after[id].error, "Stopped when Plenvik closed or the Mac restarted. Files already copied were kept — use Retry.");
    EXPECT_FALSE(after[id].current_file) << id;
    EXPECT_TRUE(after[id].finished_at) << id;
  }
  // A detected copy is not called failed: its status becomes "detected" and it carries no error.
  EXPECT_EQ(after["det-cccccccccccc"].status, "detected");
  EXPECT_FALSE(after["det-cccccccccccc"].error);
  EXPECT_EQ(after["job-dddddddddddd"].status, "done");
  EXPECT_FALSE(after["job-dddddddddddd"].finished_at);
  auto sent = outbox("copy_jobs", "job-aaaaaaaaaaaa");
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["status"], "failed");
  EXPECT_EQ((*sent)["machine_id"], agent->machine_id());
  // A job that was already done is not sent again.
  EXPECT_FALSE(outbox("copy_jobs", "job-dddddddddddd"));
  // Two failed and one detected.
  EXPECT_TRUE(logged("closed 3 job(s) left over from the last run"));
}

TEST_F(HousekeepingTest, InterruptedJobMessageSaysWhichComputer) {
  plat::ScopedOs win(plat::Os::windows);
  EXPECT_EQ(interrupted_job_message(),
            "Stopped when Plenvik closed or the PC restarted. Files already copied were kept — use Retry.");
}

TEST_F(HousekeepingTest, OnlyTheCutOffJobsTemporariesGoWhenItsDriveIsMounted) {
  make_real();
  const std::string root = plug("Backup", {{"Weddings/Card 1/DCIM/IMG_1.CR3", "copied"},
                                           {"Weddings/Card 1/DCIM/.IMG_2.CR3.job-0123456789ab.dbpart", "half"},
                                           {"Weddings/Card 1/.info.dat.job-0123456789ab.dbpart", "half"},
                                           {"Weddings/Card 1/.IMG_3.CR3.job-ffffffffffff.dbpart", "other job"},
                                           {"Weddings/Card 1/IMG_4.CR3.job-0123456789ab.dbpart", "no dot"},
                                           {"Elsewhere/.x.job-0123456789ab.dbpart", "not its folder"}});
  agent->scan_volumes();
  const std::string id = id_of("Backup");
  // Built on the resolved root, because a temporary folder can lie behind a symbolic link.
  const std::string dest = plat::join(plat::real(root), "Weddings/Card 1");
  agent->db().save_job(job("job-0123456789ab", "card_offload", "copying", {dest}, {id}));

  // Unplugged before the agent starts again: nothing can be tidied yet.
  TempDir away;
  const std::string stash = (away / "Backup").string();
  // Moving the folder out of the volumes root stands for unplugging the drive, and moving it back
  // for plugging it in.
  fs::rename(root, stash);
  agent->scan_volumes();
  // The job is closed now, but its drive is away, so the folder to tidy has to be remembered until
  // the drive returns.
  agent->_finish_interrupted_jobs();
  ASSERT_TRUE(fs::exists(stash + "/Weddings/Card 1/DCIM/.IMG_2.CR3.job-0123456789ab.dbpart"));

  fs::rename(stash, root);
  // No second call to the job clean-up: the scan that finds the drive mounted does the tidying.
  agent->scan_volumes();
  EXPECT_FALSE(fs::exists(root + "/Weddings/Card 1/DCIM/.IMG_2.CR3.job-0123456789ab.dbpart"));
  EXPECT_FALSE(fs::exists(root + "/Weddings/Card 1/.info.dat.job-0123456789ab.dbpart"));
  for (const char* kept : {"Weddings/Card 1/DCIM/IMG_1.CR3", "Weddings/Card 1/.IMG_3.CR3.job-ffffffffffff.dbpart",
                           "Weddings/Card 1/IMG_4.CR3.job-0123456789ab.dbpart", "Elsewhere/.x.job-0123456789ab.dbpart"})
    EXPECT_TRUE(fs::exists(root + "/" + kept)) << kept;
  EXPECT_TRUE(logged("removed 2 unfinished file(s) of job-0123456789ab from " + dest));
  // The reminder is dropped once it has been dealt with, so later mounts don't search again.
  EXPECT_TRUE(agent->db().q("SELECT * FROM job_leftovers").empty());
}

TEST_F(HousekeepingTest, TemporariesOnADriveMountedAtStartGoAtOnce) {
  make_real();
  const std::string root = plug("Backup", {{"Out/.a.jpg.job-00000000000a.dbpart", "half"}});
  agent->scan_volumes();
  const std::string id = id_of("Backup");
  // A job cut off while verifying counts as interrupted too.
  agent->db().save_job(job("job-00000000000a", "copy", "verifying", {plat::real(root) + "/Out"}, {id}));
  // The drive is known from the scan above, so the file goes within this call, without another
  // mount.
  agent->_finish_interrupted_jobs();
  EXPECT_FALSE(fs::exists(root + "/Out/.a.jpg.job-00000000000a.dbpart"));
}

// ---- the cloud clean-up after start ----

TEST_F(HousekeepingTest, CloudDedupeAsksOnceAndLogsWhatWasRemoved) {
  make_real();
  cloud->enabled = false;
  // Made directly on the agent, so the request runs on this thread and its effects can be checked
  // straight after each call.
  Housekeeping hk(*agent);
  hk.cloud_dedupe();
  EXPECT_TRUE(cloud->requests.empty());

  cloud->enabled = true;
  cloud->answer = {{"removed", 3}};
  hk.cloud_dedupe();
  // Exactly one request in the list also shows that the call made while the cloud was off sent
  // nothing.
  EXPECT_EQ(cloud->requests, std::vector<std::string>{"POST /api/agent/dedupe {}"});
  EXPECT_TRUE(logged("cloud: removed 3 duplicate drive entries"));

  cloud->failure = "network down";
  // The exception from the link must not get out of this call; it ends as a log line.
  hk.cloud_dedupe();
  EXPECT_TRUE(logged("cloud dedupe skipped: network down"));
}

// ---- disk images ----

TEST_F(HousekeepingTest, DiskImageRowsAreForgottenWithoutRememberingThem) {
  make_real();
  // Both rows have the same name and mount point. Only the missing volume UUID marks the first as
  // a disk image's row.
  add_drive("drv-image", "Installer", {{"mount_point", "/Volumes/Installer"}});
  add_drive("drv-real", "Installer", {{"mount_point", "/Volumes/Installer"}, {"volume_uuid", "UUID-1"}});
  agent->db().put_file("drv-image", "setup.pkg", 5, 1);

  agent->_forget_disk_images({"/Volumes/Installer"});
  EXPECT_FALSE(drive_row("drv-image"));
  EXPECT_TRUE(drive_row("drv-real"));  // a UUID of its own: another drive
  auto removed = events("drive_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["message"], "'Installer' removed from Plenvik (disk image). 1 files forgotten; nothing on the drive was changed.");
  // Unlike a removal by the user, this one leaves no entry in the list of drives to ignore.
  EXPECT_EQ(setting("removed_drives"), json::array());

  // Dealt with once while it stays open; looked at again once reopened.
  add_drive("drv-image2", "Installer", {{"mount_point", "/Volumes/Installer"}});
  // The mount point was handled above and is still open, so the new row is left alone.
  agent->_forget_disk_images({"/Volumes/Installer"});
  EXPECT_TRUE(drive_row("drv-image2"));
  // An empty list means that no image is open any more, which makes the agent forget the mount
  // points it has handled.
  agent->_forget_disk_images({});
  agent->_forget_disk_images({"/Volumes/Installer"});
  EXPECT_FALSE(drive_row("drv-image2"));
}

// ---- removal ----

TEST_F(HousekeepingTest, OwnDiskCantBeRemovedInTheSystemsWords) {
  make_real();
  const std::string own = agent->internal().id;
  // The refusal names the computer, so it is checked under both systems, whatever the test runs
  // on.
  for (auto [os, word] : {std::pair{plat::Os::mac, "Mac"}, {plat::Os::windows, "PC"}}) {
    plat::ScopedOs as(os);
    try {
      agent->remove_drive(own);
      // Reached only when remove_drive() returned without throwing.
      ADD_FAILURE() << "removed the computer's own disk";
    } catch (const UserError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("This ") + word + "'s own disk can't be removed. Change its folders in Settings instead.");
    }
  }
}

TEST_F(HousekeepingTest, RemovingForgetsEverythingOfTheDriveButItsHistory) {
  make_real();
  plug("Shoot", {{"a.jpg", "a"}});
  agent->scan_volumes();
  const std::string id = id_of("Shoot");
  auto& db = agent->db();
  // The label, not the volume name, is what the result, the event and the log must show from here
  // on.
  db.x("UPDATE drives SET label = 'Wedding A' WHERE id = ?", {id});
  // More than a thousand rows, so that the event text has to show its thousands separator: 1,234.
  for (int i = 0; i < 1234; ++i) db.put_file(id, "f" + std::to_string(i) + ".jpg", 1, 1, false);
  db.x("INSERT INTO cloud_folders (drive_id, folder, parts) VALUES (?, '', 1)", {id});
  db.add_deletion({{"drive_id", id}, {"name", "x.jpg"}, {"how", "missing"}});
  db.enqueue("drive_info", id, {{"id", id}});
  db.enqueue("folders_del", id + "/a", {{"drive_id", id}, {"folder", "a"}});
  // Another drive's entry in the same outbox table, to show that the clean-up is limited to the
  // removed drive.
  db.enqueue("folders_del", "drv-other/a", {{"drive_id", "drv-other"}, {"folder", "a"}});
  db.save_job(job("job-111111111111", "copy", "done", {"/x"}, {id}));
  // Counted after the scan, so events already logged for the drive are included and must all
  // survive.
  const auto events_before = db.q("SELECT COUNT(*) AS n FROM events WHERE drive_id = ?", {id})[0]["n"].get<int>();

  const auto result = agent->remove_drive(id);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (json{{"id", id}, {"name", "Wedding A"}, {"files", 1234}}));
  for (const char* table : {"files", "cloud_dirty", "cloud_folders", "deletions"})
    EXPECT_TRUE(db.q(std::string("SELECT 1 FROM ") + table + " WHERE drive_id = ?", {id}).empty()) << table;
  EXPECT_FALSE(drive_row(id));
  EXPECT_FALSE(outbox("drives", id));
  EXPECT_FALSE(outbox("drive_info", id));
  EXPECT_FALSE(outbox("folders_del", id + "/a"));
  EXPECT_TRUE(outbox("folders_del", "drv-other/a"));
  // The forget flag sets a removal by the user apart from the clearing of a duplicate, which
  // queues the id alone.
  EXPECT_EQ(*outbox("drives_del", id), (json{{"id", id}, {"forget", true}}));
  EXPECT_EQ(db.jobs(10).size(), 1u);  // the copy history stays
  auto removed = events("drive_removed");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["message"],
            "'Wedding A' removed from Plenvik (removed by user). 1,234 files forgotten; nothing on the drive was changed.");
  EXPECT_EQ(removed[0]["count"], 1234);
  // Nothing was deleted from the history; the one extra event is the removal itself.
  EXPECT_EQ(db.q("SELECT COUNT(*) AS n FROM events WHERE drive_id = ?", {id})[0]["n"].get<int>(), events_before + 1);
  EXPECT_TRUE(logged("removed drive " + id + " (Wedding A): removed by user"));

  // Left alone while it stays plugged in, and when plugged in again.
  EXPECT_FALSE(agent->volume(id));
  EXPECT_EQ(calls->count("unwatch " + id), 1);
  // The folder is still in the volumes root, so only the entry in removed_drives keeps this scan
  // from adding the drive again.
  agent->scan_volumes();
  EXPECT_FALSE(agent->volume(id));
  const json list = setting("removed_drives");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["name"], "Wedding A");
}

TEST_F(HousekeepingTest, RemovingTwiceKeepsOneEntryWithTheLaterTime) {
  // The list starts with an entry that is no object at all, which the agent has to get past when
  // it reads and rewrites the list.
  make_real({{"removed_drives", json::array({"junk", {{"id", "drv-x"}, {"name", "X"}, {"removed_at", "2000-01-01T00:00:00+00:00"}},
                                             {{"id", "drv-y"}, {"name", "Y"}, {"removed_at", "2001-01-01T00:00:00+00:00"}}})}});
  // Its row went with the first removal; the second comes by typed name.
  const auto again = agent->remove_drive("drv-x", true, "removed by user", "x");
  // With no row left the typed name is enough to go on, and the count of forgotten files is 0.
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["files"], 0);
  const json list = setting("removed_drives");
  // Three entries became two: the malformed one was dropped, and the old one for drv-x was
  // replaced by a new one at the end, with the name as typed and the present time.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "drv-y");
  EXPECT_EQ(list[1]["id"], "drv-x");
  EXPECT_EQ(list[1]["name"], "x");
  EXPECT_NE(list[1]["removed_at"], "2000-01-01T00:00:00+00:00");

  // An id with no row and no name: nothing at all.
  EXPECT_FALSE(agent->remove_drive("drv-nobody"));
  EXPECT_EQ(setting("removed_drives").size(), 2u);
  EXPECT_FALSE(outbox("drives_del", "drv-nobody"));
}

TEST_F(AgentTest, RemovalWaitsForTheIndexPassToDropOut) {
  plat::FakeClock fake;
  clock = &fake;
  make();
  plug("A", {{"a.jpg", "a"}});
  agent->scan_volumes();
  const std::string a = id_of("A");
  // Declared outside the hook on purpose. A future from std::async blocks in its destructor, so
  // one local to the hook would hold up the very pass that the removal is waiting for.
  std::future<std::optional<json>> removal;
  // drain() runs the pass on this thread and the hook stops it halfway, while the removal starts
  // on a second thread.
  on_seed = [&](const std::string&) {
    removal = std::async(std::launch::async, [&] { return agent->remove_drive(a); });
    // The removal waits on the clock while the pass is still running.
    ASSERT_TRUE(fake.await_waiting(1));
    // While it waits, the drive is listed as being removed but its row is still there: deletion
    // comes only after the wait.
    EXPECT_EQ(agent->removing(), std::set<std::string>{a});
    EXPECT_TRUE(drive_row(a));
  };
  drain();
  // The pass has ended by now, so one step of the clock lets the removal look again and go on.
  fake.advance(Agent::REMOVE_WAIT_STEP);
  ASSERT_TRUE(removal.get());
  EXPECT_FALSE(drive_row(a));
  EXPECT_TRUE(agent->removing().empty());
  // The pass dropped out early; one that ran to its end would have logged this event.
  EXPECT_TRUE(events("index_done").empty());
}

TEST_F(AgentTest, RemovalGivesUpWaitingAfterTenSeconds) {
  plat::FakeClock fake;
  clock = &fake;
  make();
  plug("A", {{"a.jpg", "a"}});
  agent->scan_volumes();
  const std::string a = id_of("A");
  // The hook doesn't return until the removal is done, so the pass can't end and the removal has
  // to use up its whole wait.
  on_seed = [&](const std::string&) {
    auto removal = std::async(std::launch::async, [&] { return agent->remove_drive(a); });
    // Each step lets at most one of its waits end, so it can't be done yet.
    for (int i = 0; i + 1 < Agent::REMOVE_WAIT_STEPS; ++i) {
      // Moves the clock only once the removal is waiting on it; an earlier move could pass
      // unnoticed and the count of steps would be off.
      ASSERT_TRUE(fake.await_waiting(1));
      fake.advance(Agent::REMOVE_WAIT_STEP);
    }
    EXPECT_NE(removal.wait_for(0s), std::future_status::ready);
    // The number of waits still to come isn't assumed. The one-second limit lets the loop look at
    // the future again when the removal has finished and nobody waits on the clock.
    while (removal.wait_for(0s) != std::future_status::ready)
      if (fake.await_waiting(1, 1s)) fake.advance(Agent::REMOVE_WAIT_STEP);
    EXPECT_TRUE(removal.get());
    // The removal went ahead without the pass: the drive still counts as being indexed, yet its
    // row is gone.
    EXPECT_EQ(agent->indexing().count(a), 1u);  // still in the pass
    EXPECT_FALSE(drive_row(a));
  };
  drain();
}

// ---- restore and labels ----

TEST_F(HousekeepingTest, RestoredDriveComesBackAtTheNextScan) {
  make_real({{"removed_drives", json::array({"junk", {{"id", "drv-keep"}, {"name", "K"}}})}});
  plug("Shoot");
  agent->scan_volumes();
  const std::string id = id_of("Shoot");
  agent->remove_drive(id);
  // The drive is plugged in but ignored, so this scan must not mount it.
  agent->scan_volumes();
  EXPECT_FALSE(agent->volume(id));

  EXPECT_TRUE(agent->restore_drive(id));
  // Only the restored drive and the malformed entry leave the list; the other removed drive stays
  // ignored.
  EXPECT_EQ(setting("removed_drives"), json::array({{{"id", "drv-keep"}, {"name", "K"}}}));
  EXPECT_EQ(config::load(home.str())["removed_drives"].size(), 1u);
  agent->scan_volumes();
  EXPECT_TRUE(agent->volume(id));
  // One from the first scan and one after the restore. The scan in between added none.
  EXPECT_EQ(events("mount").size(), 2u);
}

TEST_F(HousekeepingTest, DriveInfoStoresEmptyAsNullSendsItAndRenamesTheMountedDrive) {
  make_real();
  plug("Shoot");
  agent->scan_volumes();
  const std::string id = id_of("Shoot");
  // An empty string and a missing value both end as null, in the row and in what is sent.
  agent->set_drive_info(id, "", "Shelf 2", std::nullopt);
  auto row = drive_row(id);
  EXPECT_TRUE((*row)["label"].is_null());
  EXPECT_EQ((*row)["location"], "Shelf 2");
  EXPECT_TRUE((*row)["notes"].is_null());
  // The cleared fields are sent as explicit nulls, not left out.
  EXPECT_EQ(*outbox("drive_info", id), (json{{"id", id}, {"label", nullptr}, {"location", "Shelf 2"}, {"notes", nullptr}}));
  EXPECT_FALSE(agent->volume(id)->label);

  agent->set_drive_info(id, "Ceremony", "Shelf 2", "spare");
  // The mounted volume in memory follows at once, without another scan.
  EXPECT_EQ(agent->volume(id)->label, "Ceremony");
  EXPECT_EQ(agent->volume(id)->location, "Shelf 2");
  EXPECT_EQ((*outbox("drive_info", id))["notes"], "spare");

  // An id without a row changes nothing, so nothing may be queued for it either.
  agent->set_drive_info("drv-unknown", "X", std::nullopt, std::nullopt);
  EXPECT_FALSE(outbox("drive_info", "drv-unknown"));
}

// ---- seeding from the cloud ----

TEST_F(HousekeepingTest, SeedingLoadsTheCloudsListingOncePerEmptyDrive) {
  make_real();
  add_drive("drv-a", "A");
  // The agent already knows of five parts for this folder, more than the listing below will show.
  agent->db().x("INSERT INTO cloud_folders (drive_id, folder, parts) VALUES ('drv-a', 'Big', 5)");
  // A listing has one file a line: name, size and time, separated by tabs. "short\t3" has too few
  // fields and the line without a name has no path, so both are skipped. Empty numbers read as 0,
  // and a fourth field is ignored.
  cloud->pages = {
      json::array({{{"path", ""}, {"part", 0}, {"listing", "top.JPG\t10\t1700000000.5\nshort\t3"}},
                   {{"path", "Big"}, {"part", 1}, {"listing", "b.mov\t\t\n\t4\t5\nc.tif\t7\t8\textra"}}}),
      json::array({{{"path", nullptr}, {"part", 2}, {"listing", "top.JPG\t99\t9"}},
                   {{"path", "Sub/Deep"}, {"part", 2}, {"listing", "noext\t1\t2"}}}),
      // An answer from another server: a row that is no folder, one without its part.
      json::array({nullptr, {{"path", "NoPart"}, {"listing", "n.jpg\t1\t2"}}}),
  };
  agent->_seed_from_cloud("drv-a");
  EXPECT_EQ(cloud->pulled, std::vector<std::string>{"drv-a"});
  auto files = agent->db().q("SELECT path, name, ext, size, mtime, folder, present FROM files ORDER BY path");
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0], (json{{"path", "Big/b.mov"}, {"name", "b.mov"}, {"ext", "mov"}, {"size", 0}, {"mtime", 0.0}, {"folder", "Big"}, {"present", 1}}));
  EXPECT_EQ(files[1]["path"], "Big/c.tif");
  EXPECT_EQ(files[2]["path"], "NoPart/n.jpg");
  EXPECT_EQ(files[3]["path"], "Sub/Deep/noext");
  EXPECT_EQ(files[3]["ext"], "");
  // The first listing of a path wins; the later one is counted but changes nothing.
  EXPECT_EQ(files[4], (json{{"path", "top.JPG"}, {"name", "top.JPG"}, {"ext", "jpg"}, {"size", 10}, {"mtime", 1700000000.5}, {"folder", ""}, {"present", 1}}));
  // The count is the highest part number plus one: the root saw parts 0 and 2, which gives 3. Big
  // saw part 1, which would give 2, but the known 5 is not lowered. A missing part number counts
  // as 0, which gives 1.
  auto parts = agent->db().q("SELECT folder, parts FROM cloud_folders ORDER BY folder");
  EXPECT_EQ(json(parts), json::parse(R"([{"folder":"","parts":3},{"folder":"Big","parts":5},{"folder":"NoPart","parts":1},{"folder":"Sub/Deep","parts":3}])"));
  // These rows came from the cloud, so their folders must not be queued to go back to it.
  EXPECT_TRUE(agent->db().q("SELECT * FROM cloud_dirty").empty());
  // Five rows but six files: the second top.JPG is counted although it was not stored.
  EXPECT_TRUE(logged("seeded 6 files for drv-a from cloud"));

  // A drive with files is never seeded again; nor anything while the cloud is off.
  agent->_seed_from_cloud("drv-a");
  cloud->enabled = false;
  agent->_seed_from_cloud("drv-b");
  // Still the single pull from the start: the first repeat was stopped by the files already there,
  // the second by the cloud being off.
  EXPECT_EQ(cloud->pulled.size(), 1u);
}

TEST_F(HousekeepingTest, SeedFailureKeepsCommittedPagesAndIsLogged) {
  make_real();
  // The second page has a size that is no number. It fails inside the page callback, after the
  // first page has been stored.
  cloud->pages = {json::array({{{"path", ""}, {"part", 0}, {"listing", "a.jpg\t1\t1"}}}),
                  json::array({{{"path", ""}, {"part", 1}, {"listing", "b.jpg\tlots\t1"}}})};
  agent->_seed_from_cloud("drv-a");
  // Pages are committed one by one, so the failure undoes only its own page. The exception stays
  // inside the seeding call and ends as the log line below, which quotes the bad value.
  EXPECT_EQ(ids("SELECT path FROM files"), std::vector<std::string>{"a.jpg"});
  EXPECT_TRUE(logged("seed from cloud failed for drv-a: bad size in cloud listing: lots"));
}

}  // namespace
}  // namespace orvid::agent::testing

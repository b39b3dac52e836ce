// Thumbnail uploads and fetches, and a drive's listing pages from the cloud.
#include "tests/test_sync_fixture.h"

namespace orvid::sync::testing {
namespace {

using namespace std::chrono_literals;

// A waiting thumbnail is a row in thumb_upload plus a file under thumbs_root. The helpers set up
// and read both sides, so tests can tell a sent thumbnail from one that was dropped or left alone.
class Thumbs : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    host.thumbs_root = (home / "thumbs").string();
  }
  // A waiting thumbnail with its file.
  void thumb(const std::string& key, int tries = 0, bool with_file = true) {
    db->x("INSERT INTO thumb_upload (key, tries) VALUES (?, ?)", {key, tries});
    if (with_file) orvid::testing::write_file(host.thumb_path(key), "\xFF\xD8jpeg of " + key);
  }
  // Nullopt means the row is gone, whether sent or dropped. A row with 0 tries still converts to
  // true, so EXPECT_FALSE(tries(...)) checks that the row is absent, not that the count is zero.
  std::optional<std::int64_t> tries(const std::string& key) {
    auto row = db->one("SELECT tries FROM thumb_upload WHERE key = ?", {key});
    if (!row) return std::nullopt;
    return row->at("tries").get<std::int64_t>();
  }
  std::size_t uploads() { return cloud->requests_to("POST", "/api/agent/thumb").size(); }
};

TEST_F(Thumbs, UploadsUpToTwelveAndDropsRowsWhoseFileIsGone) {
  thumb("k099", 0, false);  // its file has gone
  for (int i = 0; i < 14; ++i) thumb("k" + std::to_string(100 + i));
  // Fifteen rows wait. The first call takes k099 to k110, drops k099 and sends eleven; the second
  // sends the remaining k111 to k113.
  EXPECT_EQ(sync->push_thumbs(), 11);  // twelve rows looked at, one without a file
  EXPECT_FALSE(tries("k099"));
  EXPECT_EQ(cloud->thumbs().at("k100"), "\xFF\xD8jpeg of k100");
  const auto req = cloud->requests_to("POST", "/api/agent/thumb").at(0);
  EXPECT_EQ(req.target, "/api/agent/thumb?k=k100");
  EXPECT_EQ(req.headers.at("content-type"), "image/jpeg");
  EXPECT_EQ(sync->push_thumbs(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM thumb_upload"), 0);
}

// A 404 or 501 says that the cloud has no place for thumbnails, so the call stops at the first row
// and later calls make no request for 3600 s. Both rows stay queued and go once the pause is over.
TEST_F(Thumbs, NoStoreInTheCloudPausesUploadsForAnHour) {
  for (int status : {404, 501}) {
    SCOPED_TRACE(status);
    thumb("a" + std::to_string(status));
    thumb("b" + std::to_string(status));
    cloud->script("POST /api/agent/thumb", Reply{status, "no bucket"});
    const auto before = uploads();
    EXPECT_EQ(sync->push_thumbs(), 0);
    EXPECT_EQ(uploads(), before + 1);  // the second is not tried
    EXPECT_NE(log_text().find("the cloud can't store thumbnails yet (run cloudflare/setup.sh again); kept on this " +
                              plat::computer_word()),
              std::string::npos);
    advance(3599s);
    EXPECT_EQ(sync->push_thumbs(), 0);
    EXPECT_EQ(uploads(), before + 1);
    advance(1s);
    EXPECT_EQ(sync->push_thumbs(), 2);
  }
}

// The rows go in the order they were added, so the two 500s meet t3 and t4. The first rises from 3
// to 4 and stays; the second reaches 5 and is dropped. The call carries on past both, and t0 gets
// the normal answer.
TEST_F(Thumbs, UnexpectedStatusesCountTriesUntilTheFifth) {
  thumb("t3", 3);
  thumb("t4", 4);
  thumb("t0", 0);
  cloud->script("POST /api/agent/thumb", Reply{500, "oops"}, 2);
  EXPECT_EQ(sync->push_thumbs(), 1);  // t0 went
  EXPECT_EQ(tries("t3"), 4);
  EXPECT_FALSE(tries("t4"));  // dropped; the file stays here
  EXPECT_TRUE(std::filesystem::exists(host.thumb_path("t4")));
  EXPECT_FALSE(tries("t0"));
}

// A refused sign-in says nothing about the picture, so the tries stay at 2; counting them would
// drop good thumbnails while the token is wrong.
TEST_F(Thumbs, SignInRefusalsLeaveRowsUntouched) {
  for (int status : {401, 403}) {
    thumb("s" + std::to_string(status), 2);
    cloud->script("POST /api/agent/thumb", Reply{status, "{}"});
    EXPECT_EQ(sync->push_thumbs(), 0);
    EXPECT_EQ(tries("s" + std::to_string(status)), 2);
    // Clears the row so that the next status meets only its own.
    db->x("DELETE FROM thumb_upload");
  }
}

TEST_F(Thumbs, NothingGoesWhenSwitchedOffOrWithoutAThumbnailService) {
  thumb("k1");
  cfg->set("thumbs_upload", false);
  EXPECT_EQ(sync->push_thumbs(), 0);
  cfg->set("thumbs_upload", true);
  host.thumbs_root = "";
  EXPECT_EQ(sync->push_thumbs(), 0);
  EXPECT_EQ(tries("k1"), 0);
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(Thumbs, NoAnswerEndsTheCallWithoutCountingTries) {
  thumb("k1", 1);
  cloud->script("POST /api/agent/thumb", Reply{200, "", Reply::drop});
  // No answer leaves the call by exception, unlike an unexpected status, which is counted and
  // passed over.
  EXPECT_THROW(sync->push_thumbs(), NetworkError);
  EXPECT_EQ(tries("k1"), 1);
}

// Thumbnails wait for a turn that carried no record and during which no copy runs. The three turns
// take these conditions away one by one: first e1 goes, then the host is busy, then neither holds
// and k1 is uploaded.
TEST_F(Thumbs, TheLoopSendsThumbnailsOnlyWhenNothingElseWent) {
  thumb("k1");
  db->enqueue("events", "e1", json{{"n", 1}});
  sync->turn();
  EXPECT_EQ(uploads(), 0u);  // the turn carried a record
  {
    std::lock_guard g(host.m);
    host.busy = true;
  }
  sync->turn();
  EXPECT_EQ(uploads(), 0u);  // a copy runs
  {
    std::lock_guard g(host.m);
    host.busy = false;
  }
  EXPECT_EQ(sync->turn().end, 5s);  // one went; no record or folder waits
  EXPECT_EQ(uploads(), 1u);
  cloud->script("POST /api/agent/thumb", Reply{200, "", Reply::drop});
  thumb("k2");
  sync->turn();
  EXPECT_EQ(sync->status(), "online");  // a thumbnail failure never fails the turn
  EXPECT_NE(log_text().find("thumbnail upload skipped: "), std::string::npos);
}

TEST_F(Thumbs, FetchAnswersTheBytesOrNothing) {
  cloud->script("GET /api/agent/thumb", Reply{200, "\xFF\xD8remote"});
  EXPECT_EQ(sync->fetch_thumb("k1"), "\xFF\xD8remote");
  EXPECT_EQ(sync->fetch_thumb("missing"), std::nullopt);
  cfg->set("cloud_token", "");
  const auto before = cloud->requests().size();
  EXPECT_EQ(sync->fetch_thumb("k1"), std::nullopt);
  // Nullopt alone could also come from a refused request; the unchanged count shows that without a
  // token none is made.
  EXPECT_EQ(cloud->requests().size(), before);
}

using Seed = SyncTest;

// The cloud holding `n` listing rows of drive "drv a", folders F000, F001...
void hold_rows(FakeCloud& cloud, int n) {
  // Two rows to a folder, parts 0 and 1: row i belongs to folder i / 2, so 250 rows fill F000 to
  // F124.
  std::map<FakeCloud::FolderKey, json> rows;
  for (int i = 0; i < n; ++i) {
    char path[16];
    std::snprintf(path, sizeof path, "F%03d", i / 2);
    rows[{"drv a", path, i % 2}] = json{{"path", path}, {"part", i % 2}, {"listing", "x.jpg\t1\t2"}};
  }
  cloud.set_folders(rows);
}

// A page of fewer than 100 rows ends the pull. With exactly 100 rows the first page is full, so a
// second request is needed to learn that nothing follows; its empty page is not handed to the
// callback. With no rows there is one request and no callback.
TEST_F(Seed, PagesOfAHundredUntilAShortOne) {
  struct Case {
    int rows;
    std::vector<std::size_t> pages;
    int requests;
  } cases[] = {{250, {100, 100, 50}, 3}, {100, {100}, 2}, {0, {}, 1}, {99, {99}, 1}};
  for (const auto& c : cases) {
    hold_rows(*cloud, c.rows);
    cloud->clear_requests();
    std::vector<std::size_t> pages;
    sync->pull_drive_files("drv a", [&](const json& page) { pages.push_back(page.size()); });
    EXPECT_EQ(pages, c.pages) << c.rows;
    EXPECT_EQ(cloud->requests().size(), static_cast<std::size_t>(c.requests)) << c.rows;
  }
}

TEST_F(Seed, CursorIsTheLastPathAndItsPartInSixDigits) {
  hold_rows(*cloud, 250);
  json all = json::array();
  sync->pull_drive_files("drv a", [&](const json& page) {
    for (const auto& row : page) all.push_back(row);
  });
  EXPECT_EQ(all.size(), 250u);
  EXPECT_EQ(all.back()["path"], "F124");
  const auto reqs = cloud->requests();
  EXPECT_EQ(reqs.at(0).target, "/api/agent/seed?d=drv+a&after=");
  // The first page ends with row 99, which is folder F049, part 1. The target reads as the path,
  // then byte 1 encoded as %01, then 000001. The fixed width keeps part 2 ahead of part 10 when
  // cursors are compared as text.
  EXPECT_EQ(reqs.at(1).target, "/api/agent/seed?d=drv+a&after=F049%01000001");
}

TEST_F(Seed, FailuresReachTheCaller) {
  cloud->script("GET /api/agent/seed", Reply{500, "down"});
  EXPECT_THROW(sync->pull_drive_files("drv a", [](const json&) {}), HttpError);
}

}  // namespace
}  // namespace orvid::sync::testing

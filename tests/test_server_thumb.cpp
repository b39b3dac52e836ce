// GET /api/thumb and the drive's newest media, against a real agent with its
// thumbnail service and a cloud that answers what the test says.
#include <gtest/gtest.h>

#include <filesystem>

#include "orvid/agent.h"
#include "orvid/server.h"
#include "orvid/thumbs.h"
#include "tests/folder_volumes.h"
#include "tests/testlib.h"

namespace orvid::server {
namespace {

namespace fs = std::filesystem;
using orvid::testing::read_file;
using orvid::testing::TempDir;
using orvid::testing::testdata;
using orvid::testing::write_file;

// `bytes` decides both what the cloud has and whether it counts as enabled. `asked` keeps the
// requested keys in order, repeats included, so the tests can tell when the cloud was spared.
class FakeCloud final : public CloudPart {
 public:
  void retry_stuck() override {}
  void start() override {}
  void wake() override {}
  void stop() override {}
  bool enabled() const override { return bytes.has_value(); }
  std::string status() const override { return "off"; }
  SyncState state() const override { return SyncState{"off", std::nullopt, std::nullopt, 0}; }
  // The key is noted even when there is nothing to give, so a miss counts as a request too.
  std::optional<std::string> fetch_thumb(const std::string& key) override {
    asked.push_back(key);
    return bytes;
  }
  void mark_everything_dirty() override {}
  void pull_drive_files(const std::string&, const std::function<void(const json&)>&) override {}
  json request(const std::string&, const std::string&, const std::optional<json>&) override { return nullptr; }
  std::optional<std::string> bytes;
  std::vector<std::string> asked;
};

// The sample photo copied to `to`, writable like any camera file (Windows
// refuses to delete a read-only one).
void copy_sample(const fs::path& to) {
  fs::copy_file(testdata("orientation/1.jpg"), to);
  fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
}

struct ThumbHome {
  TempDir home;
  fs::path vols = home / "vols";
  // Not owned: the agent's parts hold the object, and this pointer is set while they are made. It
  // must not be used once the agent is gone.
  FakeCloud* cloud = nullptr;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<App> app;

  ThumbHome() {
    fs::create_directories(vols);
    config::SettingsMap cfg = config::DEFAULTS();
    cfg["volumes_root"] = vols.string();
    agent::Options o;
    o.data_dir = home.str();
    o.cfg = cfg;
    o.make_volume_source = orvid::testing::folder_volumes;
    o.make_parts = [this](Agent&) {
      Parts p;
      auto c = std::make_unique<FakeCloud>();
      cloud = c.get();
      p.sync = std::move(c);
      return p;
    };
    agent = std::make_unique<Agent>(std::move(o));
    agent->db().upgrade();
    app = std::make_unique<App>(*agent, home.str());
  }

  // Runs a GET route in-process; refusals come back as their status and message.
  Reply get(const std::string& pattern, std::multimap<std::string, std::string> query,
            std::map<std::string, std::string> params = {}) {
    // The pattern is compared as text, so a route with a placeholder is asked for as
    // "/api/drive/{drive_id}/media" and the drive's id goes in `params`.
    for (const Route& r : app->routes().routes()) {
      if (r.method != "GET" || r.pattern != pattern) continue;
      Call c;
      c.query = std::move(query);
      c.params = std::move(params);
      try {
        return r.handler(c);
      } catch (const Refusal& e) {
        return Reply::of(json{{"error", e.what()}}, e.status);
      }
    }
    throw std::logic_error("no route " + pattern);
  }
  // Name and size are sent even when empty, so the tests can try empty values. An empty drive or
  // path is left out of the query altogether.
  Reply thumb(const std::string& n, const std::string& s, const std::string& d = "", const std::string& p = "") {
    std::multimap<std::string, std::string> q{{"n", n}, {"s", s}};
    if (!d.empty()) q.emplace("d", d);
    if (!p.empty()) q.emplace("p", p);
    return get("/api/thumb", q);
  }
  // A mounted drive holding a photo at DCIM/<name>; returns the drive's id.
  std::string drive_with_photo(const std::string& name) {
    fs::create_directories(vols / "Shelf" / "DCIM");
    copy_sample(vols / "Shelf" / "DCIM" / name);
    // The agent is not started, so the scan is called by hand for the new folder to become a
    // volume. `at(0)` throws if it was not found.
    agent->scan_volumes();
    return agent->volumes().at(0).id;
  }
};

// Read when a test runs, not at start-up: a missing sample fails that test, not the listing.
std::string photo_size() { return std::to_string(fs::file_size(testdata("orientation/1.jpg"))); }

std::string error_of(const Reply& r) { return json::parse(r.body)["error"].get<std::string>(); }

TEST(ThumbRoute, NamesThatAreNotMediaHaveNoPreview) {
  ThumbHome h;
  for (const char* n : {"notes.txt", "", "README"}) {
    const Reply r = h.thumb(n, "10");
    EXPECT_EQ(r.status, 404) << n;
    EXPECT_EQ(error_of(r), "No preview for this kind of file") << n;
  }
  // The name alone rules these files out, before the cloud is asked.
  EXPECT_TRUE(h.cloud->asked.empty());
  EXPECT_EQ(h.thumb("a.jpg", "ten").status, 400);
}

TEST(ThumbRoute, MadeFromTheDriveAndCachedForADay) {
  ThumbHome h;
  const std::string drive = h.drive_with_photo("IMG_1.JPG");
  // The size is part of the thumbnail's key, so it has to be the photo's real one to match the key
  // worked out below.
  const Reply r = h.thumb("IMG_1.JPG", photo_size(), drive, "DCIM/IMG_1.JPG");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "image/jpeg");
  EXPECT_EQ(r.body.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "max-age=86400"}}));
  EXPECT_TRUE(h.cloud->asked.empty());
  const std::string stored = h.agent->thumb_path(thumbs::key_for("IMG_1.JPG", std::stoll(photo_size())));
  EXPECT_EQ(read_file(stored), r.body);
  // Two steps up from the file is the thumbs folder, so each thumbnail sits in a subfolder of it.
  EXPECT_EQ(fs::path(stored).parent_path().parent_path(), h.home / "thumbs");

  // Later requests need neither the drive nor the cloud.
  fs::remove_all(h.vols / "Shelf");
  // Name and size are enough to find the stored thumbnail, even with no drive or path in the
  // request.
  EXPECT_EQ(h.thumb("IMG_1.JPG", photo_size()).body, r.body);
  EXPECT_TRUE(h.cloud->asked.empty());
}

TEST(ThumbRoute, TheComputersOwnDiskServesToo) {
  ThumbHome h;
  const fs::path photo = h.home / "Pictures" / "own.jpg";
  fs::create_directories(photo.parent_path());
  copy_sample(photo);
  const std::string mount = h.agent->internal().mount_point;
  // The path in the request is relative to the mount point, so the photo must lie below it.
  ASSERT_EQ(photo.generic_string().rfind(mount, 0), 0u) << mount;
  // With a mount of "/" the path "/tmp/h/Pictures/own.jpg" gives "tmp/h/Pictures/own.jpg". With a
  // mount that has no closing slash, one is left in front and the loop below removes it.
  std::string rel = photo.generic_string().substr(mount.size());
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  EXPECT_EQ(h.thumb("own.jpg", photo_size(), h.agent->internal().id, rel).status, 200);
}

TEST(ThumbRoute, ClimbingOutOfTheDriveNeverMakesAThumbnail) {
  ThumbHome h;
  const std::string drive = h.drive_with_photo("in.jpg");
  fs::create_directories(h.home / "secret");
  copy_sample(h.home / "secret" / "out.jpg");
  // From DCIM the three steps up lead to Shelf, then vols, then the home folder, so the path names
  // a photo that really exists. A 404 therefore comes from refusing the climb and not from a
  // missing file.
  const Reply r = h.thumb("out.jpg", photo_size(), drive, "DCIM/../../../secret/out.jpg");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_of(r), "No preview yet");
  EXPECT_FALSE(fs::exists(h.agent->thumb_path(thumbs::key_for("out.jpg", std::stoll(photo_size())))));
  EXPECT_EQ(h.cloud->asked.size(), 1u) << "the cloud is still asked";
}

TEST(ThumbRoute, FetchedFromTheCloudOnceAndKept) {
  ThumbHome h;
  const std::string key = thumbs::key_for("away.cr3", 123);
  // The cloud has nothing yet. This miss must not be remembered, or the next request would not ask
  // again.
  EXPECT_EQ(error_of(h.thumb("away.cr3", "123", "drv-on-the-shelf", "DCIM/away.cr3")), "No preview yet");
  // The length of 16 counts 4 marker bytes, 11 characters and the literal's closing zero, so the
  // thumbnail must survive a zero byte both in the file and in the answer.
  h.cloud->bytes = std::string("\xFF\xD8\xFF\xE0 cloud jpeg", 16);
  const Reply r = h.thumb("away.cr3", "123", "drv-on-the-shelf", "DCIM/away.cr3");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, *h.cloud->bytes);
  EXPECT_EQ(read_file(h.agent->thumb_path(key)), *h.cloud->bytes);
  EXPECT_EQ(h.cloud->asked, (std::vector<std::string>{key, key}));
  // Served from the stored file: the count stays at the two requests made before.
  h.thumb("away.cr3", "123");
  EXPECT_EQ(h.cloud->asked.size(), 2u);
  // The size defaults to 0.
  h.thumb("zero.jpg", "");
  EXPECT_EQ(h.cloud->asked.back(), thumbs::key_for("zero.jpg", 0));
}

TEST(MediaStrip, NewestMediaOfADriveWithTheirKeys) {
  ThumbHome h;
  auto& db = h.agent->db();
  // The numbers are the size and then the time. By time the order is notes (400), new (300), mid
  // (200), old (100). The text file is passed over as no media and the limit of 2 drops old.jpg,
  // which leaves new and mid.
  db.put_file("drv-x", "DCIM/old.jpg", 10, 100, false);
  db.put_file("drv-x", "DCIM/new.CR3", 20, 300, false);
  db.put_file("drv-x", "DCIM/notes.txt", 30, 400, false);
  db.put_file("drv-x", "DCIM/mid.mov", 40, 200, false);
  db.commit();
  const Reply r = h.get("/api/drive/{drive_id}/media", {{"limit", "2"}}, {{"drive_id", "drv-x"}});
  ASSERT_EQ(r.status, 200);
  const json list = json::parse(r.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "new.CR3");
  EXPECT_EQ(list[0]["path"], "DCIM/new.CR3");
  EXPECT_EQ(list[0]["key"], thumbs::key_for("new.CR3", 20));
  EXPECT_EQ(list[1]["name"], "mid.mov");
  // A negative limit is refused, not read as no limit.
  EXPECT_EQ(h.get("/api/drive/{drive_id}/media", {{"limit", "-1"}}, {{"drive_id", "drv-x"}}).status, 400);
}

}  // namespace
}  // namespace orvid::server

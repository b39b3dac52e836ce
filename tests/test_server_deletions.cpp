// GET /api/deletions and the detected copies in the status, called in-process.
#include <gtest/gtest.h>

#include "orvid/agent.h"
#include "orvid/config.h"
#include "orvid/server.h"
#include "orvid/server_parts.h"
#include "tests/folder_volumes.h"
#include "tests/testlib.h"

namespace orvid::server {
namespace {

using orvid::testing::TempDir;

// A watcher stand-in with one open detected copy.
class OneDetected final : public WatcherPart {
 public:
  void start() override {}
  void watch(const Volume&, const std::optional<std::vector<std::string>>&) override {}
  void unwatch(const std::string&) override {}
  void close_bursts() override {}
  void record_gone(const std::vector<GoneItem>&, const std::string&) override {}
  // A fixed record, so the status test can match the id and title it sees under "active" against
  // these words.
  std::vector<JobRecord> detected_copies() const override {
    JobRecord j;
    j.id = "det-0123456789ab";
    j.mode = "detected";
    j.title = "Files arriving on Ceremony";
    j.status = "copying";
    return {j};
  }
  void stop() override {}
  void stop_observer() override {}
};

// An agent over a temporary data folder, with its routes called directly and no socket opened.
// Members are destroyed in reverse, so the app goes before the agent it refers to, and the folder
// goes last.
struct Home {
  TempDir home;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<App> app;

  explicit Home(bool detected = false) {
    config::SettingsMap cfg = config::DEFAULTS();
    cfg["volumes_root"] = (home / "vols").string();
    agent::Options o;
    o.data_dir = home.str();
    o.cfg = cfg;
    o.make_volume_source = orvid::testing::folder_volumes;
    // Without `detected` the option keeps its default and the agent picks its own parts.
    if (detected)
      o.make_parts = [](Agent&) {
        Parts p;
        p.watcher = std::make_unique<OneDetected>();
        return p;
      };
    agent = std::make_unique<Agent>(std::move(o));
    // The tests write rows without starting the agent first, so the tables are brought up to date
    // here.
    agent->db().upgrade();
    app = std::make_unique<App>(*agent, home.str());
  }

  // The path is compared with the route's pattern as plain text. A Refusal from the handler passes
  // through to the caller, which the limit test relies on.
  Reply get(const std::string& path, std::multimap<std::string, std::string> query = {}) {
    for (const Route& r : app->routes().routes())
      if (r.method == "GET" && r.pattern == path) {
        Call c;
        c.query = std::move(query);
        return r.handler(c);
      }
    throw std::logic_error("no route " + path);
  }
};

TEST(Deletions, NewestFirstWithTheDriveLabelAndALimit) {
  Home h;
  auto& db = h.agent->db();
  Volume v;
  v.id = "drv-1";
  v.volume_name = "CER_01";
  db.upsert_drive(v);
  db.x("UPDATE drives SET label = 'Ceremony' WHERE id = 'drv-1'");
  // Two rows more than the 300 given without a limit: the answer runs from IMG_301 down to IMG_2,
  // leaving out IMG_1 and IMG_0.
  for (int i = 0; i < 302; ++i)
    db.add_deletion(json{{"drive_id", "drv-1"}, {"name", "IMG_" + std::to_string(i) + ".CR3"}, {"how", "trash"}});

  json all = json::parse(h.get("/api/deletions").body);
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all[0]["name"], "IMG_301.CR3");
  EXPECT_EQ(all[0]["drive_label"], "Ceremony");
  for (const char* key : {"id", "at", "drive_id", "folder", "name", "item", "files", "bytes", "how", "trash_path",
                          "moved_to", "machine_name", "emptied_at", "restored_at"})
    EXPECT_TRUE(all[0].contains(key)) << key;

  json two = json::parse(h.get("/api/deletions", {{"limit", "2"}}).body);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1]["name"], "IMG_300.CR3");
}

TEST(Deletions, ALimitThatIsNoWholeNumberIsRefused) {
  Home h;
  // The empty string counts as a given but unusable limit, not as a missing one, so it does not
  // fall back to 300.
  for (const char* bad : {"", "ten", "-1", "2.5", "3x"}) {
    try {
      h.get("/api/deletions", {{"limit", bad}});
      // Reached only when the handler returns instead of throwing.
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Refusal& r) {
      EXPECT_EQ(r.status, 400);
      EXPECT_STREQ(r.what(), "limit must be a whole number.");
    }
  }
}

TEST(Status, OpenDetectedCopiesAreListedAmongTheRunningJobs) {
  Home h(true);
  h.agent->start();
  const json st = status(*h.agent);
  ASSERT_EQ(st["active"].size(), 1u);
  EXPECT_EQ(st["active"][0]["id"], "det-0123456789ab");
  EXPECT_EQ(st["active"][0]["title"], "Files arriving on Ceremony");
  // Keys that begin with an underscore must not show up in the status.
  for (const auto& [key, value] : st["active"][0].items()) EXPECT_NE(key.front(), '_') << key;
}

}  // namespace
}  // namespace orvid::server

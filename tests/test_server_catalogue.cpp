// The catalogue routes, called in-process through the route table against a
// real agent and database (the HTTP layer has its own tests).
#include <gtest/gtest.h>

#include <filesystem>

#include "orvid/agent.h"
#include "orvid/agent_housekeeping.h"
#include "orvid/config.h"
#include "orvid/server.h"
#include "tests/folder_volumes.h"
#include "tests/testlib.h"

namespace orvid::server {
namespace {

namespace fs = std::filesystem;
using orvid::testing::TempDir;

// What the fake cloud will reply. The fixture and the ScriptedCloud inside the agent hold the same
// instance through a shared_ptr, so a test can change it between requests without rebuilding the
// agent.
struct CloudScript {
  bool enabled = false;
  json answer = json::object();
  // When set, request() throws a runtime_error with this text and `answer` is never read.
  std::optional<std::string> failure;
};

class ScriptedCloud final : public agent::HousekeepingCloud {
 public:
  explicit ScriptedCloud(std::shared_ptr<CloudScript> s) : s_(std::move(s)) {}
  bool enabled() const override { return s_->enabled; }
  void mark_everything_dirty() override {}
  // Never calls the callback, so a pull looks like a cloud that holds no files.
  void pull_drive_files(const std::string&, const std::function<void(const json&)>&) override {}
  // Ignores its arguments: every call gets the same scripted outcome, so a test can't tell from
  // here which request the agent sent.
  json request(const std::string&, const std::string&, const json&) override {
    if (s_->failure) throw std::runtime_error(*s_->failure);
    return s_->answer;
  }

 private:
  std::shared_ptr<CloudScript> s_;
};

// The reply with its body already parsed, so tests compare JSON values and not the order or
// spacing of the text.
struct Answer {
  int status = 200;
  json body;
};

// Gives each test a fresh directory, agent and App. Member order matters: `vols` is built from
// `home`, and destruction runs in reverse, so the App goes before the agent it refers to, and the
// agent before the directory that holds its data.
class CatalogueRoutes : public ::testing::Test {
 protected:
  TempDir home;
  fs::path vols = home / "vols";
  std::shared_ptr<CloudScript> cloud = std::make_shared<CloudScript>();
  std::unique_ptr<Agent> agent;
  std::unique_ptr<App> app;

  void SetUp() override {
    fs::create_directories(vols);
    config::SettingsMap cfg = config::DEFAULTS();
    cfg["volumes_root"] = vols.string();
    agent::Options o;
    o.data_dir = home.str();
    o.cfg = cfg;
    o.make_volume_source = orvid::testing::folder_volumes;
    // The init-capture copies the shared_ptr, so the link the agent creates reads the same script
    // as the fixture's `cloud` member.
    o.make_cloud_link = [c = cloud](Agent&) { return std::make_unique<ScriptedCloud>(c); };
    agent = std::make_unique<Agent>(std::move(o));
    // Has to come before the tests insert rows, since they write straight into the drives and
    // files tables.
    agent->db().upgrade();
    app = std::make_unique<App>(*agent, home.str());
  }

  // Runs the route registered under `pattern` as the server would: a refusal
  // becomes its status and {"error": message}.
  Answer ask(const std::string& method, const std::string& pattern, std::map<std::string, std::string> params = {},
             std::multimap<std::string, std::string> query = {}, json body = nullptr) {
    // Patterns are compared as plain text, so callers pass "/api/drive/{drive_id}/browse" with the
    // braces and supply the id in `params`. The arguments can be moved inside the loop because the
    // first match always leaves the function.
    for (const auto& r : app->routes().routes()) {
      if (r.method != method || r.pattern != pattern) continue;
      Call c{std::move(params), std::move(query), std::move(body)};
      try {
        Reply reply = r.handler(c);
        return {reply.status, json::parse(reply.body)};
      } catch (const Refusal& refusal) {
        // Only a Refusal is turned into an answer. Any other exception escapes to the test and
        // fails it.
        return {refusal.status, json{{"error", refusal.what()}}};
      }
    }
    // A non-fatal failure: the test goes on with status 200 and a null body, so later checks may
    // fail as well.
    ADD_FAILURE() << "no route " << method << " " << pattern;
    return {};
  }

  // Inserts the bare id first, then sets one column at a time, so columns not given keep the
  // table's defaults. Column names can't be bound as SQL parameters and are joined into the text,
  // so pass only literal names here.
  void drive(const std::string& id, const json& columns) {
    agent->db().x("INSERT INTO drives (id) VALUES (?)", {id});
    for (const auto& [k, v] : columns.items()) agent->db().x("UPDATE drives SET " + k + " = ? WHERE id = ?", {v, id});
  }
  // Each tuple is path, size, mtime. It adds no drives row, and several tests rely on file rows
  // whose drive has none.
  void files(const std::string& drive_id, const std::vector<std::tuple<std::string, std::int64_t, double>>& list) {
    for (const auto& [path, size, mtime] : list) agent->db().put_file(drive_id, path, size, mtime, false);
    agent->db().commit();
  }
  // Keeps the order of the list, so one comparison checks both content and sorting. `key` picks
  // another text field, such as "id" or "message".
  std::vector<std::string> names(const json& list, const char* key = "name") {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e[key].get<std::string>());
    return out;
  }
};

TEST_F(CatalogueRoutes, DrivesListsMountedFirstThenByNameWithoutCards) {
  drive("drv-1", {{"volume_name", "zeta"}, {"mounted", 0}});
  drive("drv-2", {{"volume_name", "alpha"}, {"label", "Beta"}, {"mounted", 0}});
  drive("drv-3", {{"volume_name", "Alpha"}, {"mounted", 0}});
  drive("drv-4", {{"volume_name", "omega"}, {"mounted", 1}});
  drive("card-1", {{"volume_name", "EOS"}, {"kind", "card"}, {"mounted", 1}});
  const Answer a = ask("GET", "/api/drives");
  // drv-4 leads because it is mounted, though "omega" sorts late. The rest follow as Alpha, Beta,
  // zeta: drv-2 is placed by its label, not by its volume name "alpha". card-1 is mounted too, yet
  // left out.
  EXPECT_EQ(names(a.body, "id"), (std::vector<std::string>{"drv-4", "drv-3", "drv-2", "drv-1"}));
  // An exact count, so adding a column to the reply means changing this number.
  EXPECT_EQ(a.body[0].size(), 17u);  // every column
  EXPECT_EQ(a.body[2]["label"], "Beta");
}

TEST_F(CatalogueRoutes, RemoveChecksTheTypedNameThenRemoves) {
  drive("drv-w", {{"volume_name", "WD_1"}, {"label", "Wedding A"}, {"kind", "external"}});
  struct Case {
    const char* what;
    std::string id;
    json body;
    int status;
    json answer;
  };
  // Order matters, as all cases share one database: the refusals for drv-w must run while its row
  // still exists. drv-cloud has no row and so no name to compare with; any text that isn't blank
  // will do, and it comes back untrimmed.
  const std::vector<Case> cases = {
      {"part of the name", "drv-w", {{"confirm", "Wedding"}}, 400, {{"error", "Type the drive's name exactly to confirm."}}},
      {"nothing typed", "drv-w", json::object(), 400, {{"error", "Type the drive's name exactly to confirm."}}},
      {"no row, nothing typed", "drv-cloud", {{"confirm", "  "}}, 400, {{"error", "Type the drive's name to confirm."}}},
      {"the label in any case, spaced", "drv-w", {{"confirm", "  wedding a "}}, 200,
       {{"ok", true}, {"id", "drv-w"}, {"name", "Wedding A"}, {"files", 0}}},
      {"no row: any name", "drv-cloud", {{"confirm", " Cloud Only "}, {"skip", false}}, 200,
       {{"ok", true}, {"id", "drv-cloud"}, {"name", " Cloud Only "}, {"files", 0}}},
      {"own disk", agent->internal().id, {{"confirm", "x"}}, 400,
       {{"error", "This " + plat::computer_word() + "'s own disk can't be removed. Change its folders in Settings instead."}}},
      {"skip not a flag", "drv-cloud", {{"confirm", "x"}, {"skip", "no"}}, 400, {{"error", "skip must be true or false."}}},
  };
  for (const auto& c : cases) {
    const Answer a = ask("POST", "/api/drive/{drive_id}/remove", {{"drive_id", c.id}}, {}, c.body);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.answer) << c.what;
  }
  // Remembered only when skip was not turned off.
  const json removed = agent->settings().get("removed_drives");
  // Two removals succeeded, but drv-cloud was sent with skip false, leaving one entry. ASSERT
  // stops the test before the index below could read an empty list.
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["id"], "drv-w");
}

TEST_F(CatalogueRoutes, RemoveAcceptsTheVolumeNameToo) {
  drive("drv-w", {{"volume_name", "WD_1"}, {"label", "Wedding A"}});
  // The label is set, yet the volume name still confirms, again in any case.
  EXPECT_EQ(ask("POST", "/api/drive/{drive_id}/remove", {{"drive_id", "drv-w"}}, {}, {{"confirm", "wd_1"}}).status, 200);
}

TEST_F(CatalogueRoutes, RestoreAndDriveInfo) {
  agent->settings().set("removed_drives", json::array({{{"id", "drv-a"}, {"name", "A"}}}));
  // drv-a has no drives row yet, so restoring works from the remembered setting alone.
  EXPECT_EQ(ask("POST", "/api/drive/{drive_id}/restore", {{"drive_id", "drv-a"}}).body, (json{{"ok", true}}));
  EXPECT_EQ(agent->settings().get("removed_drives"), json::array());

  drive("drv-a", {{"volume_name", "A"}});
  Answer a = ask("POST", "/api/drive/{drive_id}", {{"drive_id", "drv-a"}}, {}, {{"label", "Ceremony"}, {"location", ""}});
  EXPECT_EQ(a.body, (json{{"ok", true}}));
  auto row = agent->db().one("SELECT label, location, notes FROM drives WHERE id = 'drv-a'");
  // An empty text is stored as NULL, and notes, absent from the request, stays as it was.
  EXPECT_EQ(*row, (json{{"label", "Ceremony"}, {"location", nullptr}, {"notes", nullptr}}));
  a = ask("POST", "/api/drive/{drive_id}", {{"drive_id", "drv-a"}}, {}, {{"label", 5}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, (json{{"error", "label must be text."}}));
}

TEST_F(CatalogueRoutes, FoldersGroupUpToTheDepth) {
  // x.jpg has the newest time, 99, so a root file counted by mistake would show up in "newest".
  files("drv-a", {{"a/b/c.jpg", 10, 5}, {"a/d.jpg", 20, 7}, {"x.jpg", 1, 99}, {"a/b/e/f/g.jpg", 3, 1}});
  // Same folder name on another drive, which must not add to drv-a's totals.
  files("drv-b", {{"a/other.jpg", 1, 1}});
  // A removed file must drop out: its 3 bytes would turn 130 into 133.
  agent->db().remove_file("drv-a", "a/b/e/f/g.jpg");
  // Rows an older version wrote without their folder: grouped by their path.
  for (const char* p : {"a/b/old.jpg", "old-root.jpg"})
    agent->db().x("INSERT INTO files (drive_id, path, name, size, mtime) VALUES ('drv-a', ?, 'old.jpg', 100, 8)", {p});
  struct Case {
    // Empty means the parameter is left out, which gives the default depth. That differs from
    // sending an empty text, refused further down.
    std::optional<std::string> depth;
    json answer;
  };
  // At depth 1, a/b folds into a: 20 + 10 + 100 = 130 bytes in 3 files. By default a and a/b stay
  // apart. Depth 0 folds all folders into "", but files lying in the root, x.jpg and old-root.jpg,
  // are still not counted.
  const std::vector<Case> cases = {
      {"1", json::parse(R"([{"folder":"a","files":3,"bytes":130,"newest":8.0}])")},
      {std::nullopt, json::parse(R"([{"folder":"a","files":1,"bytes":20,"newest":7.0},
                                     {"folder":"a/b","files":2,"bytes":110,"newest":8.0}])")},
      {"0", json::parse(R"([{"folder":"","files":3,"bytes":130,"newest":8.0}])")},
  };
  for (const auto& c : cases) {
    std::multimap<std::string, std::string> q;
    if (c.depth) q.emplace("depth", *c.depth);
    EXPECT_EQ(ask("GET", "/api/drive/{drive_id}/folders", {{"drive_id", "drv-a"}}, q).body, c.answer) << c.depth.value_or("default");
  }
  for (const char* bad : {"abc", "-1", "2.5", ""}) {
    const Answer a = ask("GET", "/api/drive/{drive_id}/folders", {{"drive_id", "drv-a"}}, {{"depth", bad}});
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, (json{{"error", "depth must be a whole number."}})) << bad;
  }
}

TEST_F(CatalogueRoutes, BrowseListsOneFolderWithCopiesOnOtherDrives) {
  for (const char* id : {"drv-a", "drv-full", "drv-part"}) drive(id, {{"volume_name", id}});
  // shootout/ begins with the same letters as shoot without being inside it, so matching on the
  // bare text "shoot" would wrongly list it. deep/2.cr3 has to count towards Raw, not appear by
  // itself.
  files("drv-a", {{"shoot/Raw/1.cr3", 100, 10},
                  {"shoot/Raw/deep/2.cr3", 200, 20},
                  {"shoot/edit/x.jpg", 5, 30},
                  {"shoot/b.jpg", 7, 40},
                  {"shoot/A.jpg", 8, 50},
                  {"shoot/only.jpg", 9, 60},
                  {"shootout/not.jpg", 1, 1}});
  // A full copy of Raw (more files is fine), a partial copy of edit, and the same b.jpg.
  files("drv-full", {{"shoot/Raw/1.cr3", 100, 10}, {"shoot/Raw/deep/2.cr3", 200, 20}, {"shoot/Raw/3.cr3", 1, 1},
                     {"shoot/b.jpg", 7, 1}, {"shoot/A.jpg", 9, 1}});
  // drv-part holds one of Raw's two files, and an edit folder whose only file is a different one,
  // so both count as partial.
  files("drv-part", {{"shoot/edit/y.jpg", 1, 1}, {"shoot/Raw/1.cr3", 100, 10}});

  const json entries = ask("GET", "/api/drive/{drive_id}/browse", {{"drive_id", "drv-a"}}, {{"prefix", "shoot"}}).body;
  // Folders come before files, and each group ignores case: edit before Raw, A.jpg before b.jpg.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"edit", "Raw", "A.jpg", "b.jpg", "only.jpg"}));
  EXPECT_EQ(entries[0], json::parse(R"({"name":"edit","is_folder":true,"files":1,"bytes":5,"newest":30.0,
                                        "copies":1,"partial":1,"copy_drives":[]})"));
  // "copies" includes the browsed drive: drv-a plus drv-full makes 2. Files and bytes cover the
  // whole subtree, 100 + 200 = 300.
  EXPECT_EQ(entries[1], json::parse(R"({"name":"Raw","is_folder":true,"files":2,"bytes":300,"newest":20.0,
                                        "copies":2,"partial":1,"copy_drives":["drv-full"]})"));
  EXPECT_EQ(entries[2]["copies"], 1);  // same name, other size
  // The copy on drv-full has mtime 1 against 40 here and still counts, so times aren't compared.
  EXPECT_EQ(entries[3], json::parse(R"({"name":"b.jpg","is_folder":false,"files":1,"bytes":7,"newest":40.0,"copies":2})"));
  EXPECT_EQ(entries[4]["copies"], 1);  // on this drive only

  // The root, and a prefix given with its slash.
  EXPECT_EQ(names(ask("GET", "/api/drive/{drive_id}/browse", {{"drive_id", "drv-a"}}).body),
            (std::vector<std::string>{"shoot", "shootout"}));
  EXPECT_EQ(ask("GET", "/api/drive/{drive_id}/browse", {{"drive_id", "drv-a"}}, {{"prefix", "shoot/Raw/"}}).body.size(), 2u);
}

TEST_F(CatalogueRoutes, BrowseStopsAtTwentyThousandEntries) {
  {
    std::lock_guard g(agent->db().lock());
    // Starting at 100000 keeps every number six digits long, so text order equals number order.
    for (int i = 0; i < 20005; ++i) agent->db().put_file("drv-a", "big/f" + std::to_string(100000 + i), 1, 1, false);
    // "sub" sorts after every "f..." name, so cutting the list by name before putting folders
    // first would lose it.
    agent->db().put_file("drv-a", "big/sub/x", 1, 1, false);
    agent->db().commit();
  }
  // Copies of the last entry kept and of one cut off.
  files("drv-b", {{"big/f119998", 1, 1}, {"big/f119999", 1, 1}});
  const json entries = ask("GET", "/api/drive/{drive_id}/browse", {{"drive_id", "drv-a"}}, {{"prefix", "big"}}).body;
  ASSERT_EQ(entries.size(), 20000u);
  EXPECT_EQ(entries[0]["name"], "sub");  // folders first, whatever their name
  // One folder and 19999 files fill the list: f100000 to f119998. f119999 is the first one cut.
  EXPECT_EQ(entries[19999]["name"], "f119998");
  EXPECT_EQ(entries[19999]["copies"], 2);
  // f119997 has no copy elsewhere, so a count attached to the neighbouring entry would show here.
  EXPECT_EQ(entries[19998]["copies"], 1);
}

TEST_F(CatalogueRoutes, BrowseOfTheRootCountsCopiesOfRootFiles) {
  files("drv-a", {{"b.jpg", 5, 1}, {"B.JPG", 5, 1}, {"a.jpg", 5, 1}, {"x/b.jpg", 5, 1}});
  files("drv-b", {{"b.jpg", 5, 1}, {"x/a.jpg", 5, 1}});
  // A root file as an older version wrote it, without a folder.
  agent->db().x("INSERT INTO files (drive_id, path, name, size, mtime, present) VALUES ('drv-c', 'B.JPG', 'B.JPG', 5, 1, 1)");
  const json entries = ask("GET", "/api/drive/{drive_id}/browse", {{"drive_id", "drv-a"}}).body;
  // Equal lower-cased names keep path order.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"x", "a.jpg", "B.JPG", "b.jpg"}));
  std::vector<int> copies;
  for (const auto& e : entries) copies.push_back(e["copies"].get<int>());
  // x is 1 because drv-b's x holds a different file. a.jpg is 1 because drv-b has it only inside
  // x. B.JPG matches drv-c and b.jpg matches drv-b; were case ignored when matching copies, both
  // would be 3.
  EXPECT_EQ(copies, (std::vector<int>{1, 1, 2, 2}));
}

TEST_F(CatalogueRoutes, SearchStartsAtTwoCharacters) {
  drive("drv-a", {{"volume_name", "A"}, {"location", "Shelf"}});
  files("drv-a", {{"x/ab.jpg", 1, 1}, {"x/éé.jpg", 2, 2}});
  // The query is trimmed before it is measured, so " a " is one character and finds nothing,
  // though x/ab.jpg contains it. A missing query also gives an empty list, not an error.
  EXPECT_EQ(ask("GET", "/api/search", {}, {{"q", " a "}}).body, json::array());
  EXPECT_EQ(ask("GET", "/api/search").body, json::array());
  const json hits = ask("GET", "/api/search", {}, {{"q", " AB "}}).body;
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["path"], "x/ab.jpg");
  // The location comes from the drive's row, not from the file's.
  EXPECT_EQ(hits[0]["location"], "Shelf");
  EXPECT_EQ(ask("GET", "/api/search", {}, {{"q", "éé"}}).body.size(), 1u);  // two characters, four bytes
}

TEST_F(CatalogueRoutes, EventsNewestFirstWithinTheLimit) {
  for (const char* m : {"one", "two", "three"}) agent->db().event("mount", m);
  EXPECT_EQ(names(ask("GET", "/api/events", {}, {{"limit", "2"}}).body, "message"), (std::vector<std::string>{"three", "two"}));
  // Without a limit all three come back, which also shows that setting up the agent logged no
  // events of its own.
  EXPECT_EQ(ask("GET", "/api/events").body.size(), 3u);
  EXPECT_EQ(ask("GET", "/api/events", {}, {{"limit", "ten"}}).body, (json{{"error", "limit must be a whole number."}}));
  // A minus sign is refused too, and the jobs route checks its limit as the events route does.
  EXPECT_EQ(ask("GET", "/api/jobs", {}, {{"limit", "-5"}}).status, 400);
}

TEST_F(CatalogueRoutes, DedupeReportsLocalAndCloud) {
  // The two drives share name, kind and size, which makes them duplicates. The first case removes
  // one, so later cases find no local pair left and their order can't be changed freely.
  drive("drv-1", {{"volume_name", "Dup"}, {"kind", "external"}, {"total_bytes", 5}});
  drive("drv-2", {{"volume_name", "Dup"}, {"kind", "external"}, {"total_bytes", 5}});
  struct Case {
    const char* what;
    bool enabled;
    json answer;
    std::optional<std::string> failure;
    int status;
    json body;
  };
  // `answer` is null where it is never read: with the cloud off, or with a failure set. Both
  // failures give 502, but the 404 text is replaced by advice to update while other texts pass
  // through unchanged.
  const std::vector<Case> cases = {
      {"no cloud", false, nullptr, std::nullopt, 200, {{"ok", true}, {"removed", 1}, {"local", 1}, {"cloud", 0}}},
      {"cloud removed more", true, {{"removed", 4}}, std::nullopt, 200, {{"ok", true}, {"removed", 4}, {"local", 0}, {"cloud", 4}}},
      {"cloud says nothing", true, json::object(), std::nullopt, 200, {{"ok", true}, {"removed", 0}, {"local", 0}, {"cloud", 0}}},
      {"old cloud", true, nullptr, "HTTP 404: not found", 502,
       {{"error", "The cloud needs updating: run cloudflare/setup.sh once more on the main Mac."}}},
      {"cloud down", true, nullptr, "connection refused", 502, {{"error", "connection refused"}}},
  };
  for (const auto& c : cases) {
    // Changes the shared script in place, so the running agent sees it at the next request. All
    // three fields are set each round, or a failure from one case would carry into the next.
    cloud->enabled = c.enabled;
    cloud->answer = c.answer;
    cloud->failure = c.failure;
    const Answer a = ask("POST", "/api/dedupe");
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
  }
}

}  // namespace
}  // namespace orvid::server

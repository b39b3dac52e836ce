// The settings, account, studio-wide cloud, update and desktop-action routes
// over real loopback HTTP, with the real cloud client talking to a fake cloud
// over HTTPS.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "orvid/agent.h"
#include "orvid/config.h"
#include "orvid/plat.h"
#include "orvid/server.h"
#include "orvid/sync.h"
#include "orvid/updates.h"
#include "tests/fake_cloud.h"
#include "tests/testlib.h"

namespace orvid::server {
namespace {

namespace fs = std::filesystem;
using orvid::testing::FakeCloud;
using orvid::testing::read_file;
using orvid::testing::TempDir;
using CloudReply = FakeCloud::Reply;
using namespace std::chrono_literals;

// A space at each end, so a route that trims the password as it trims the email would fail the
// sign-in tests.
const char* const PASSWORD = " secret pass ";

// An agent whose cloud client trusts the fake cloud, and its panel served on a free port.
struct Panel {
  // The order of the members matters: `ca` is a path inside `home`, the fake cloud is built with
  // `ca`, and the agent's settings take the cloud's address. Destruction runs the other way, so
  // the app and agent are gone before the cloud they talk to.
  TempDir home;
  std::string ca = (home / "ca.pem").string();
  FakeCloud cloud{ca};
  std::unique_ptr<Agent> agent;
  std::unique_ptr<App> app;
  std::thread thread;

  // Entries in `extra` are laid over the settings last, so a test can replace even the fake
  // cloud's address, as the sign-in test does with an empty `cloud_url`.
  explicit Panel(json extra = json::object()) {
    fs::create_directories(home / "vols");
    config::SettingsMap cfg = config::DEFAULTS();
    cfg["volumes_root"] = (home / "vols").string();
    cfg["cloud_url"] = cloud.url();
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    agent::Options o;
    o.data_dir = home.str();
    o.cfg = cfg;
    // The real sync part is built here with the fake cloud's certificate file as its TLS setting.
    // Without it the HTTPS connection to the fake cloud would not be accepted.
    o.make_parts = [this](Agent& a) {
      Parts p;
      p.sync = std::make_unique<sync::CloudSync>(a.db(), a.settings(), a,
                                                 sync::Options{sync::TlsSettings{ca}, std::chrono::seconds(10)});
      return p;
    };
    agent = std::make_unique<Agent>(std::move(o));
    agent->db().upgrade();
    app = std::make_unique<App>(*agent, home.str());
    // Port 0 lets the system choose a free port. Binding happens before the thread starts, so
    // `app->port()` is settled by the time a test makes a client.
    if (!app->bind(0)) throw std::runtime_error("no port");
    thread = std::thread([this] { app->serve(); });
    cloud.add_account("ana@example.com", PASSWORD, "team-7");
  }
  // `stop()` has to come first, because the join waits for `serve()` to return. A thread still
  // joinable at its destruction would end the whole test program.
  ~Panel() {
    app->stop();
    thread.join();
  }

  // Each request gets a client of its own, so no connection or header carries over from one
  // request to the next.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", app->port());
    c.set_read_timeout(20, 0);
    c.set_url_encode(false);  // targets go as written
    return c;
  }
  httplib::Result get(const std::string& target) { return client().Get(target); }
  // A null body is sent as an empty one, not as the text "null". The headers let a test pose as a
  // page from another site.
  httplib::Result post(const std::string& path, const json& body = nullptr, httplib::Headers headers = {}) {
    return client().Post(path, headers, body.is_null() ? "" : body.dump(), "application/json");
  }
  // The settings in memory, where `saved()` reads the file. Comparing the two tells a change that
  // was only held from one that was written out.
  config::Settings& cfg() { return agent->settings(); }
  // The settings as saved in the file.
  json saved() const { return json::parse(read_file(config::config_path(home.str()))); }
};

// Only for a request that got an answer: a failed connection leaves the result without a response
// to read.
json body_of(const httplib::Result& r) { return json::parse(r->body); }
std::string error_of(const httplib::Result& r) { return body_of(r)["error"].get<std::string>(); }

// --- settings ---

TEST(SettingsRoutes, TheTokenNeverLeavesThroughThePanel) {
  Panel p(json{{"cloud_token", "tok-secret-1"}});
  auto r = p.get("/api/settings");
  ASSERT_EQ(r->status, 200);
  EXPECT_FALSE(body_of(r).contains("cloud_token"));
  // Searching the raw text also catches the token under another key or inside a longer value.
  EXPECT_EQ(r->body.find("tok-secret-1"), std::string::npos);
  EXPECT_EQ(body_of(r)["card_types"], json({"CV", "CP", "TV", "TP"}));
  r = p.get("/api/account");
  EXPECT_EQ(r->body.find("tok-secret-1"), std::string::npos);
}

TEST(SettingsRoutes, OnlyThePanelsKeysAreStoredAndSaved) {
  Panel p(json{{"cloud_token", "tok-1"}});
  // One request mixes keys the panel may not set (token, port, volumes folder) with keys it may.
  // The first kind is passed over silently and does not make the request fail.
  auto r = p.post("/api/settings", {{"cloud_token", "stolen"},
                                    {"port", 1},
                                    {"volumes_root", "/"},
                                    {"verify_copies", false},
                                    {"card_types", {"CV", "DRONE"}},
                                    {"offload_root_folder", "Weddings/2026"},
                                    {"cloud_url", "  https://cloud.example/  "}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body_of(r), json({{"ok", true}}));
  // The same checks run on the settings in memory and on the file, so a value that reached only
  // one of them is noticed.
  for (const json& s : {json(p.cfg().snapshot()), p.saved()}) {
    EXPECT_EQ(s["cloud_token"], "tok-1");
    EXPECT_EQ(s["port"], 8770);
    EXPECT_NE(s["volumes_root"], "/");
    EXPECT_EQ(s["verify_copies"], false);
    EXPECT_EQ(s["card_types"], json({"CV", "DRONE"}));
    EXPECT_EQ(s["offload_root_folder"], "Weddings/2026");
    EXPECT_EQ(s["cloud_url"], "https://cloud.example/");
  }
  // An empty body saves the settings again.
  fs::remove(config::config_path(p.home.str()));
  // The file was just removed, so its return with the earlier values shows that this request wrote
  // it.
  EXPECT_EQ(p.post("/api/settings")->status, 200);
  EXPECT_EQ(p.saved()["verify_copies"], false);
}

TEST(SettingsRoutes, AValueTheAgentCannotUseIsRefusedAndNothingIsSaved) {
  const std::string cards = "Card types must be a list of names (such as CV, CP, TV, TP), each usable as a folder name.";
  const std::string root = "The offload folder must be a folder name on the backup drive, without \"..\".";
  const std::string address = "The service address must be a web address starting with https:// or http://.";
  struct Case {
    json value;
    const char* key;
    std::string message;
  };
  const std::vector<Case> refused = {
      {"CV", "card_types", cards},
      {json::array({"CV", 7}), "card_types", cards},
      {json::array({"CV", " "}), "card_types", cards},
      {json::array({"../CV"}), "card_types", cards},
      {json::array({".."}), "card_types", cards},
      {"../Elsewhere", "offload_root_folder", root},
      {"Weddings/../../etc", "offload_root_folder", root},
      {"Weddings\\..", "offload_root_folder", root},
      {json::array({"Weddings"}), "offload_root_folder", root},
      {"ftp://cloud.example", "cloud_url", address},
      {"cloud.example", "cloud_url", address},
      {"https://", "cloud_url", address},
      {"https:///path", "cloud_url", address},
      {"https://cloud example", "cloud_url", address},
      {7, "cloud_url", address},
  };
  Panel p;
  // Saving first gives a file to compare with after the refusals.
  p.cfg().save();
  const std::string before = read_file(config::config_path(p.home.str()));
  for (const Case& c : refused) {
    // Each wrong value travels with a valid `verify_copies`. The request is refused as a whole, so
    // that change must not get through either; the checks after the loop look at the file and at
    // the setting in memory.
    auto r = p.post("/api/settings", {{c.key, c.value}, {"verify_copies", false}});
    EXPECT_EQ(r->status, 400) << c.value.dump();
    EXPECT_EQ(error_of(r), c.message) << c.value.dump();
  }
  EXPECT_EQ(read_file(config::config_path(p.home.str())), before);
  EXPECT_EQ(p.cfg().get("verify_copies"), true);

  // Values close to the refused ones that must pass: "..Weddings" merely begins with two dots and
  // is an ordinary name, and the folder, the address and the list of card types may each be empty.
  for (const json& ok : {json{{"offload_root_folder", "..Weddings"}}, json{{"offload_root_folder", ""}},
                         json{{"cloud_url", ""}}, json{{"cloud_url", "http://127.0.0.1:8787"}},
                         json{{"card_types", json::array()}}}) {
    EXPECT_EQ(p.post("/api/settings", ok)->status, 200) << ok.dump();
  }
}

TEST(SettingsRoutes, ChangesFromAnotherSiteAreRefused) {
  Panel p;
  // Two signs of a foreign page are tried separately: here an Origin of another site, and in the
  // next request a Sec-Fetch-Site header with no Origin at all.
  auto r = p.post("/api/settings", {{"cloud_url", "https://evil.example"}}, {{"Origin", "https://evil.example"}});
  EXPECT_EQ(r->status, 403);
  r = p.post("/api/account/signin", {{"url", "evil.example"}}, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(r->status, 403);
  // Both refused requests carried a new address, so the unchanged setting shows that the check
  // comes before anything is stored.
  EXPECT_EQ(p.cfg().text("cloud_url"), p.cloud.url());
}

// --- account ---

TEST(AccountRoutes, SignInStoresTheTokenAndAnswersTheStudio) {
  Panel p;
  auto r = p.post("/api/account/signin", {{"email", "  ana@example.com "}, {"password", PASSWORD}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body_of(r), json({{"ok", true}, {"team", {{"id", "team-7"}, {"name", "Studio team-7"}}}}));
  EXPECT_EQ(p.cfg().text("cloud_token"), FakeCloud::TOKEN);
  // The token is in the settings by now, yet the answer to the panel must not repeat it.
  EXPECT_EQ(r->body.find(FakeCloud::TOKEN), std::string::npos);
  // What the fake cloud received, as opposed to what the panel posted: the email arrives trimmed.
  const json sent = p.cloud.requests_to("POST", "/api/agent/login").at(0).json_body();
  EXPECT_EQ(sent["email"], "ana@example.com");
  EXPECT_EQ(sent["password"], PASSWORD);  // passed unchanged, spaces and all

  const json account = body_of(p.get("/api/account"));
  EXPECT_EQ(account["signed_in"], true);
  EXPECT_EQ(account["email"], "ana@example.com");

  EXPECT_EQ(body_of(p.post("/api/account/signout")), json({{"ok", true}}));
  EXPECT_EQ(p.cfg().text("cloud_token"), "");
  EXPECT_EQ(body_of(p.get("/api/account"))["signed_in"], false);
}

TEST(AccountRoutes, RefusalsAndFailuresInWords) {
  struct Case {
    const char* what;
    // Left empty, the fake cloud judges the sign-in by its own accounts, as in the wrong password
    // case.
    std::optional<CloudReply> login;  // scripted answer to the sign-in
    json body;
    int status;
    std::string message;
  };
  // A cloud that refuses the sign-in gives the panel a 400. A cloud that can't be reached, or
  // whose answer can't be used, gives a 502. The cloud's own status appears only in the message,
  // as in "HTTP 429", when its body offers no error text.
  const std::vector<Case> cases = {
      {"wrong password", std::nullopt, {{"email", "ana@example.com"}, {"password", "nope"}}, 400,
       "Wrong email or password."},
      {"refusal without a body", CloudReply{403, ""}, {{"email", "ana@example.com"}}, 400, "HTTP 403"},
      {"refusal that is not an object", CloudReply{429, "[\"slow down\"]"}, {}, 400, "HTTP 429"},
      {"host not found", std::nullopt, {{"url", "https://no-such-host.invalid"}}, 502,
       "Can't reach Plenvik — check the internet connection."},
      {"an answer without a token", CloudReply{200, "{\"team\": {}}"}, {}, 502,
       "cloud: the cloud's sign-in answer holds no token"},
  };
  for (const Case& c : cases) {
    // A new panel for each case, since a posted address is stored even when the sign-in then fails
    // and would spoil the cases after it.
    Panel p;
    if (c.login) p.cloud.script("POST /api/agent/login", *c.login);
    auto r = p.post("/api/account/signin", c.body);
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(error_of(r), c.message) << c.what;
    EXPECT_EQ(p.cfg().text("cloud_token"), "") << c.what;
  }

  // The empty address replaces the fake cloud's, so the sign-in fails for want of an address.
  Panel none(json{{"cloud_url", ""}});
  auto r = none.post("/api/account/signin", {{"email", "ana@example.com"}});
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(error_of(r), sync::NO_CLOUD_ADDRESS);
}

TEST(AccountRoutes, TheTypedAddressIsStoredFirstWhateverTheAction) {
  Panel p;
  const std::string stored = p.cloud.url();
  const std::string bare = stored.substr(std::string("https://").size());
  const std::string file = config::config_path(p.home.str());

  // Exactly the stored address: nothing is written.
  fs::remove(file);
  // "nonsense" is no known action, so what changes in the settings comes from the address handling
  // alone. The spaces are trimmed before the address is compared with the stored one.
  auto r = p.post("/api/account/nonsense", {{"url", " " + stored + " "}});
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(error_of(r), "Unknown");
  EXPECT_FALSE(fs::exists(file));

  // Without its scheme: the same value, stored again; before the action is looked at.
  r = p.post("/api/account/nonsense", {{"url", bare + "//"}});
  EXPECT_EQ(r->status, 404);
  // The file was removed above, so its presence shows that the address was written even though the
  // action ended in a 404.
  EXPECT_EQ(p.saved()["cloud_url"], stored);

  r = p.post("/api/account/nonsense", {{"url", "cloud.example/"}});
  EXPECT_EQ(p.cfg().text("cloud_url"), "https://cloud.example");
  // A refused address stops the request and leaves the one stored before it in place.
  r = p.post("/api/account/signin", {{"url", "ftp://cloud.example"}});
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(error_of(r), "The service address must be a web address starting with https:// or http://.");
  EXPECT_EQ(p.cfg().text("cloud_url"), "https://cloud.example");

  // Signing in at a typed address talks to that address.
  r = p.post("/api/account/signin", {{"url", bare}, {"email", "ana@example.com"}, {"password", PASSWORD}});
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(p.cfg().text("cloud_url"), stored);
}

TEST(AccountRoutes, NewStudioJoinAndForgotPassTheirFields) {
  Panel p;
  // Studio and name are trimmed on the way to the cloud; the password keeps its spaces. The answer
  // carries the team in the same shape as a sign-in does.
  auto r = p.post("/api/account/signup", {{"studio", " Nord Studio "},
                                          {"name", " Ana "},
                                          {"email", "ana@example.com"},
                                          {"password", PASSWORD}});
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(body_of(r)["team"]["id"], "team-7");
  EXPECT_EQ(p.cloud.requests_to("POST", "/api/signup").at(0).json_body(),
            json({{"studio", "Nord Studio"}, {"name", "Ana"}, {"email", "ana@example.com"}, {"password", PASSWORD}}));

  r = p.post("/api/account/join", {{"code", " K7-22 "}, {"name", "Bo"}, {"email", "ana@example.com"},
                                   {"password", PASSWORD}});
  ASSERT_EQ(r->status, 200) << r->body;
  // Only the code is compared here; it goes out without the spaces typed around it.
  EXPECT_EQ(p.cloud.requests_to("POST", "/api/join").at(0).json_body()["code"], "K7-22");

  r = p.post("/api/account/forgot", {{"email", "ana@example.com"}});
  EXPECT_EQ(body_of(r), json({{"sent", true}}));  // the cloud's answer as it stands

  // A number where text belongs is refused by name, not turned into "7".
  r = p.post("/api/account/signin", {{"email", 7}});
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(error_of(r), "email must be text.");
}

// --- the studio-wide views and the connection test ---

TEST(CloudRoutes, UnknownViewsAndACloudNotSetUp) {
  Panel p;
  // No token is set. The unknown view still answers 404, so the view's name is checked before the
  // sign-in state; the two known views answer 409.
  for (const char* target : {"/api/cloud/files", "/api/cloud/live", "/api/cloud/search?q=x"}) {
    auto r = p.get(target);
    const bool unknown = std::string(target) == "/api/cloud/files";
    EXPECT_EQ(r->status, unknown ? 404 : 409) << target;
    EXPECT_EQ(error_of(r), unknown ? "Unknown" : "Cloud not set up") << target;
  }
  // The connection test reports a failure in its body, with `ok` false and a message, and not
  // through the `error` field the views use.
  auto r = p.post("/api/cloud/test");
  EXPECT_EQ(body_of(r), json({{"ok", false}, {"message", sync::NOT_SIGNED_IN}}));
}

TEST(CloudRoutes, TheQueryPassesThroughInOrderAndTheAnswerUnchanged) {
  Panel p(json{{"cloud_token", FakeCloud::TOKEN}});
  p.cloud.script("GET /api/agent/search", CloudReply{200, R"({"files":[{"path":"Berg/DSC_4711.NEF"}],"more":false})"});
  // The query holds what a careless rebuild would change: a plus sign, an encoded ampersand, the
  // key `q` twice with another key between, and `flag` without a value. The one difference allowed
  // on the way to the cloud is `flag` becoming `flag=`.
  auto r = p.get("/api/cloud/search?q=DSC+47%2611&d=drv-1&q=b%C3%A9&flag");
  ASSERT_EQ(r->status, 200) << r->body;
  // Compared as text and not as parsed JSON, so a change in spacing or key order would fail.
  EXPECT_EQ(r->body, R"({"files":[{"path":"Berg/DSC_4711.NEF"}],"more":false})");
  EXPECT_EQ(p.cloud.requests_to("GET", "/api/agent/search").at(0).target,
            "/api/agent/search?q=DSC+47%2611&d=drv-1&q=b%C3%A9&flag=");

  // An empty answer from the cloud reaches the panel as JSON null, so the panel can still parse
  // it. Without a query, the target has no question mark either.
  p.cloud.script("GET /api/agent/live", CloudReply{200, ""});
  r = p.get("/api/cloud/live");
  EXPECT_EQ(r->body, "null");
  EXPECT_EQ(p.cloud.requests_to("GET", "/api/agent/live").at(0).target, "/api/agent/live");

  EXPECT_EQ(body_of(p.post("/api/cloud/test")), json({{"ok", true}, {"message", sync::CONNECTED}}));
}

TEST(CloudRoutes, CloudFailuresInWords) {
  struct Case {
    CloudReply reply;
    std::string message;
  };
  // A 404 and a busy worker get advice in plain words. The 401 has no wording of its own and shows
  // the status with the raw body.
  const std::vector<Case> cases = {
      {{404, R"({"error":"Not found"})"}, "The cloud needs updating: run cloudflare/setup.sh once more on the main Mac."},
      {{500, "Worker exceeded CPU time limit"},
       "The cloud was too busy for that request (free plan limit). Try again in a moment."},
      {{401, R"({"error":"Sign in again."})"}, R"(cloud: HTTP 401: {"error":"Sign in again."})"},
  };
  Panel p(json{{"cloud_token", FakeCloud::TOKEN}});
  for (const Case& c : cases) {
    p.cloud.script("GET /api/agent/deletions", c.reply);
    auto r = p.get("/api/cloud/deletions?limit=5");
    // The panel's status is 502 whatever the cloud answered, so a 401 from the cloud does not look
    // like a refusal by the panel itself.
    EXPECT_EQ(r->status, 502) << c.reply.status;
    EXPECT_EQ(error_of(r), c.message) << c.reply.status;
  }
}

// --- desktop actions ---

// Fake `open`, `explorer` and `xdg-open` writing their arguments to one log.
struct OpenTools {
  // Declared before `log`, whose path is taken from this folder.
  testing::FakeTools tools;
  fs::path log = tools.dir() / "opened.log";
  OpenTools() {
    // Each script finds the log through its own location and appends its name and arguments as one
    // line: `open -R /x` leaves "open -R /x".
    for (const char* name : {"open", "explorer", "xdg-open"})
      tools.add(name, std::string("echo \"") + name + " $*\" >> \"$(dirname \"$0\")/opened.log\"");
  }
  // The lines once `n` have arrived (the tools are started without waiting).
  std::vector<std::string> lines(std::size_t n) const {
    std::vector<std::string> out;
    // The result of the wait is not looked at. If too few lines come, the caller gets what is
    // there and its comparison fails with those lines shown.
    testing::eventually([&] {
      // Each try reads the file from the start, so the lines of the try before must go first.
      out.clear();
      if (!fs::exists(log)) return false;
      std::istringstream in(read_file(log));
      for (std::string line; std::getline(in, line);) out.push_back(line);
      return out.size() >= n;
    });
    // Tools started one after the other may write in either order; sorting gives the tests a fixed
    // one.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(DesktopRoutes, FullDiskAccessOpensOnlyOnTheMac) {
  OpenTools tools;
  Panel p;
  const std::string app = allow_path();
  {
    // The answer is the same as on the Mac but no tool may run: a logged call would be an extra
    // line in the comparison below. The block ends this override before the Mac one begins.
    plat::ScopedOs os(plat::Os::windows);
    EXPECT_EQ(body_of(p.post("/api/open-privacy")), json({{"ok", true}, {"path", app}}));
  }
  plat::ScopedOs os(plat::Os::mac);
  EXPECT_EQ(body_of(p.post("/api/open-privacy")), json({{"ok", true}, {"path", app}}));
  // In sorted order, "-R" comes before "x-apple". Two things open: the app's place in the Finder
  // and the settings pane.
  EXPECT_EQ(tools.lines(2),
            (std::vector<std::string>{"open -R " + app,
                                      "open x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"}));
}

TEST(DesktopRoutes, TheDataFolderOpensAndAFailureStillAnswersItsPath) {
  OpenTools tools;
  Panel p;
  const std::string dir = p.agent->data_dir();
  EXPECT_EQ(body_of(p.post("/api/open-data-folder")), json({{"ok", true}, {"path", dir}}));
  // No system is set here, so the tool is that of the machine running the test, which this line
  // expects to be Linux.
  EXPECT_EQ(tools.lines(1), std::vector<std::string>{"xdg-open " + dir});
  // The Windows shell is missing here: the failure is ignored.
  plat::ScopedOs os(plat::Os::windows);
  std::string windows = dir;
  // For Windows the path is answered with backslashes: "/tmp/a" turns into "\tmp\a".
  std::replace(windows.begin(), windows.end(), '/', '\\');
  auto r = p.post("/api/open-data-folder");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_of(r), json({{"ok", true}, {"path", windows}}));
}

// --- the update check ---

// A version document on plain loopback HTTP, counting its reads.
struct VersionSite {
  // The server answers on threads of its own while the test publishes new documents, hence the
  // lock around `body` and the atomic counter.
  httplib::Server server;
  std::thread thread;
  std::atomic<int> reads{0};
  std::string body;
  std::mutex m;
  int port = 0;
  // Optional because its value needs the port, which is known only after the bind in the
  // constructor.
  std::optional<testing::EnvVar> env;

  VersionSite() {
    server.Get("/version.json", [this](const httplib::Request&, httplib::Response& res) {
      ++reads;
      std::lock_guard g(m);
      res.set_content(body, "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    env.emplace("PLENVIK_UPDATE_URL", "http://127.0.0.1:" + std::to_string(port) + "/version.json");
  }
  // The thread sits in the listening call until `stop()` ends it, so the join has to come second.
  ~VersionSite() {
    server.stop();
    thread.join();
  }
  void publish(const json& doc) {
    std::lock_guard g(m);
    body = doc.dump();
  }
};

TEST(UpdateRoutes, CheckedAtMostOnceUnlessForcedAndOpenedOnRequest) {
  VersionSite site;
  OpenTools tools;
  // A fake `sysctl` printing 1 keeps the machine's own answer out of a test that expects the
  // `mac_arm` link.
  tools.tools.add("sysctl", "echo 1");
  const std::string link = std::string(updates::SITE) + "Plenvik-9.0.0-arm.dmg";
  site.publish({{"version", "9.0.0"}, {"notes", "Faster offloads"}, {"mac_arm", link}});
  Panel p;
  plat::ScopedOs os(plat::Os::mac);
  auto r = p.get("/api/update");
  EXPECT_EQ(body_of(r), json({{"current", config::APP_VERSION},
                              {"latest", "9.0.0"},
                              {"available", true},
                              {"url", link},
                              {"notes", "Faster offloads"}}));
  // A newer version is out, but the plain request still gives 9.0.0 and the read count stays at 1.
  // With `force=1` the site is read a second time and 9.1.0 appears.
  site.publish({{"version", "9.1.0"}, {"mac_arm", link}});
  EXPECT_EQ(body_of(p.get("/api/update"))["latest"], "9.0.0");
  EXPECT_EQ(site.reads, 1);
  EXPECT_EQ(body_of(p.get("/api/update?force=1"))["latest"], "9.1.0");
  EXPECT_EQ(site.reads, 2);

  // It opens the link of the last check, which was the forced one, so the answer names 9.1.0.
  r = p.post("/api/update/open");
  EXPECT_EQ(body_of(r), json({{"ok", true}, {"version", "9.1.0"}}));
  EXPECT_EQ(tools.lines(1), std::vector<std::string>{"open " + link});
}

TEST(UpdateRoutes, NothingToDownloadIsRefusedInWords) {
  VersionSite site;
  // The version is newer and a Windows link is given, yet no update is offered. The link differs
  // from the one in the test above in not being built from `updates::SITE`.
  site.publish({{"version", "9.0.0"}, {"windows", "https://downloads.example/Plenvik.exe"}});
  Panel p;
  plat::ScopedOs os(plat::Os::windows);
  auto r = p.post("/api/update/open");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(error_of(r), "There's no update to download right now.");
  EXPECT_EQ(body_of(p.get("/api/update"))["available"], false);
}

}  // namespace
}  // namespace orvid::server

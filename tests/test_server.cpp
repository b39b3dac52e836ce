// The control-panel server over real loopback HTTP: sender checks, body rules,
// the panel's files, the status answer, reindex, and the port search.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "orvid/agent.h"
#include "orvid/config.h"
#include "orvid/db.h"
#include "orvid/plat.h"
#include "orvid/plat_json.h"
#include "orvid/proc.h"
#include "orvid/server.h"
#include "orvid/server_conn.h"
#include "orvid/server_parts.h"
#include "tests/folder_volumes.h"
#include "tests/testlib.h"

namespace orvid::server {
namespace {

namespace fs = std::filesystem;
using orvid::testing::TempDir;
using orvid::testing::write_file;
using namespace std::chrono_literals;

// An agent over its own data folder and volumes folder (not started unless asked).
struct AgentHome {
  // Declared first because the folder under it is built from home; members are also destroyed in
  // reverse order, so the agent is gone before the folder object it works in.
  TempDir home;
  fs::path vols = home / "vols";
  std::unique_ptr<Agent> agent;

  // Settings in extra are laid over the defaults and over volumes_root, so a test passes just what
  // it changes, such as {"port", base}.
  explicit AgentHome(json extra = json::object()) {
    fs::create_directories(vols);
    config::SettingsMap cfg = config::DEFAULTS();
    cfg["volumes_root"] = vols.string();
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    agent::Options o;
    o.data_dir = home.str();
    o.cfg = cfg;
    o.make_volume_source = orvid::testing::folder_volumes;
    agent = std::make_unique<Agent>(std::move(o));
  }
  // Writes one small file below the volume and returns the volume's folder, not the file:
  // plug("CARD", "DCIM/a.jpg") returns vols/CARD. The tests then call scan_volumes() or start()
  // before they expect the agent to list it as a volume.
  fs::path plug(const std::string& name, const std::string& file = "a.jpg") {
    write_file(vols / name / file, "data");
    return vols / name;
  }
};

// A panel served on a free port, stopped and joined on destruction.
struct Served {
  std::unique_ptr<App> app;
  std::thread thread;

  // Through more a test adds its own routes beside the panel's. The agent, and whatever those
  // routes capture by reference, must outlive this object, so tests declare them before it.
  Served(Agent& agent, const std::string& ui_dir, const std::function<void(RouteTable&)>& more = {},
         GateLimits limits = {})
      : app(std::make_unique<App>(agent, ui_dir, more, limits)) {
    // Port 0 lets the system pick a free port. Binding comes before the thread starts, so port()
    // is already known when the constructor returns, and a failed bind throws while there is no
    // thread to join.
    if (!app->bind(0)) throw std::runtime_error("no port");
    // The thread holds this, so the object must stay where it was built. The unique_ptr member
    // rules out copying, and the declared destructor keeps the compiler from adding a move.
    thread = std::thread([this] { app->serve(); });
  }
  ~Served() {
    // stop() has to come before join(): serve() runs until it is told to end, so the other order
    // would wait forever.
    app->stop();
    thread.join();
  }
  int port() const { return app->port(); }
  // Each call makes a separate client. The 10 s read limit turns a hung server into an empty
  // result, which the callers' ASSERT_TRUE(r) reports.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(10, 0);
    return c;
  }
};

// The result must hold a response, so callers check it first; a body that is not JSON throws and
// fails the test.
json body_of(const httplib::Result& r) { return json::parse(r->body); }

// A panel folder with the three files the page needs.
struct UiDir {
  TempDir dir;
  UiDir() {
    // The page mixes both quote styles, a data-x attribute that merely looks like a script
    // address, and a script with no file in this folder, so the stamping test can tell which
    // addresses are rewritten.
    write_file(dir / "index.html",
               "<html><p>Show in Finder, empty the Trash</p>"
               "<script src=\"/ui/qr.js\"></script><script src='/ui/app.js'></script>"
               "<script data-x=\"/ui/app.js\"></script><script src=\"/ui/copy.js\"></script></html>");
    write_file(dir / "app.js", "// Show in Finder\n");
    write_file(dir / "qr.js", "// qr\n");
    write_file(dir / "style.css", "/* Finder */");
    write_file(dir / "fonts/face.woff2", "woff");
    // Holds a word that would be reworded in app.js, to show that a script in a subfolder is
    // served as it is.
    write_file(dir / "sub/tool.js", "// in Finder");
    write_file(dir / "logo.png", "png");
    // Sits one level above the panel folder as the target for paths that try to climb out. It lies
    // outside dir, which is why the destructor removes it by name.
    write_file(dir.path().parent_path() / "secret.txt", "secret");
  }
  ~UiDir() { fs::remove(dir.path().parent_path() / "secret.txt"); }
  std::string str() const { return dir.str(); }
};

// Goes through file_clock::from_sys because the file clock may count from another epoch than the
// system clock; whole seconds keep the expected version stamps exact.
void set_mtime(const fs::path& p, std::chrono::seconds since_epoch) {
  const auto sys = std::chrono::system_clock::time_point(since_epoch);
  fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// --- who may ask ---

TEST(SenderCheck, RefusesForeignHostsOriginsAndSites) {
  AgentHome h;
  UiDir ui;
  // Declared after the agent, so it is destroyed first: the server stops and joins before the
  // agent it refers to goes away.
  Served s(*h.agent, ui.str());
  const std::string p = std::to_string(s.port());
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  // Each row changes one header and leaves the rest to the client, which sends the right Host with
  // its port by itself. A wrong Host gives 421; a wrong Origin or Sec-Fetch-Site gives 403. An
  // absent Origin or Sec-Fetch-Site is accepted, as the plain request shows.
  const std::vector<Case> cases = {
      {"plain request", {}, 200},
      {"localhost host", {{"Host", "localhost:" + p}}, 200},
      {"upper-case localhost", {{"Host", "LOCALHOST:" + p}}, 200},
      {"rebound DNS name", {{"Host", "evil.example:" + p}}, 421},
      {"right name, wrong port", {{"Host", "127.0.0.1:1"}}, 421},
      {"no port", {{"Host", "127.0.0.1"}}, 421},
      {"own origin", {{"Origin", "http://127.0.0.1:" + p}}, 200},
      {"own origin by name", {{"Origin", "http://localhost:" + p}}, 200},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
      {"null origin", {{"Origin", "null"}}, 403},
      {"origin on another port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"same-origin fetch", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"typed address", {{"Sec-Fetch-Site", "none"}}, 200},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-site fetch", {{"Sec-Fetch-Site", "same-site"}}, 403},
  };
  auto c = s.client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Both methods are tried so that a request that only reads is held to the same sender rules as
    // one that queues work.
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(method);
      auto r = std::string(method) == "GET" ? c.Get("/api/status", k.headers)
                                            : c.Post("/api/reindex", k.headers, "{}", "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, k.status);
      if (k.status != 200) {
        EXPECT_EQ(body_of(r), (json{{"error", k.status == 421 ? WRONG_HOST : FOREIGN_SENDER}}));
      }
    }
  }
  // A refused reindex queued nothing; the accepted ones did.
  EXPECT_FALSE(h.agent->index_queue().empty());
}

TEST(SenderCheck, RefusedRequestNeverReachesTheRoute) {
  AgentHome h;
  UiDir ui;
  Served s(*h.agent, ui.str());
  auto c = s.client();
  auto r = c.Post("/api/reindex", {{"Origin", "http://evil.example"}}, "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // Nothing was scanned or started, so the queue began empty and an entry could come only from
  // this POST. An accepted one would have queued at least the internal drive.
  EXPECT_TRUE(h.agent->index_queue().empty());
}

TEST(SecurityHeaders, EveryAnswerForbidsFramingAndSniffingAndSendsNoCors) {
  AgentHome h;
  UiDir ui;
  Served s(*h.agent, ui.str());
  auto c = s.client();
  // The list mixes the page, an API answer, a panel file and two paths that are not found, because
  // the headers must not depend on which branch builds the answer.
  for (const char* path : {"/", "/api/status", "/ui/app.js", "/ui/missing.js", "/api/nothing"}) {
    SCOPED_TRACE(path);
    // The panel's own Origin is sent on purpose: even a sender that passes the check gets no CORS
    // permission in return.
    auto r = c.Get(path, {{"Origin", "http://127.0.0.1:" + std::to_string(s.port())}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'self'");
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "SAMEORIGIN");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "same-origin");
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  }
  // A Host that fails the check is answered before a route runs, so this covers the refusal branch
  // as well.
  auto refused = c.Get("/api/status", {{"Host", "evil.example"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get_header_value("X-Frame-Options"), "SAMEORIGIN");
}

// --- body rules and refusals ---

TEST(Routes, BodyRulesAndRefusalsBecomeTheErrorForm) {
  AgentHome h;
  UiDir ui;
  // Atomic because routes run on server threads while the test thread reads it, and declared
  // before the server because the route below keeps a reference to it.
  std::atomic<int> runs{0};
  Served s(*h.agent, ui.str(), [&](RouteTable& t) {
    t.post("/api/test/echo/{word}", [&](const Call& c) {
      // Counted before c.object() looks at the body, so a body of the wrong JSON type still
      // counts, while broken JSON that never reaches the route does not.
      ++runs;
      return Reply::of({{"word", c.param("word")}, {"body", c.object()}, {"q", c.arg("q").value_or("-")}});
    });
    t.post("/api/test/refuse", [](const Call&) -> Reply { throw Refusal("No such drive", 404); });
    t.get("/api/test/crash", [](const Call&) -> Reply { throw std::runtime_error("disk on fire"); });
    t.get("/api/test/database", [](const Call&) -> Reply { throw db::Error("database is locked"); });
    // std::system_error puts its own text first and the error's message after it, which gives the
    // "/x: Input/output error" expected below.
    t.get("/api/test/disk",
          [](const Call&) -> Reply { throw std::system_error(EIO, std::generic_category(), "/x"); });
  });
  auto c = s.client();

  struct Case {
    const char* what;
    std::string path;
    std::string body;
    int status;
    json answer;
  };
  // The word in the path arrives decoded, so a%20b becomes "a b", and a missing q shows as "-". An
  // empty body and a JSON null both reach the route as an empty object.
  const std::vector<Case> cases = {
      {"object body", "/api/test/echo/a%20b?q=1", R"({"x":1})", 200,
       {{"word", "a b"}, {"body", {{"x", 1}}}, {"q", "1"}}},
      {"empty body counts as none", "/api/test/echo/w", "", 200,
       {{"word", "w"}, {"body", json::object()}, {"q", "-"}}},
      {"null body counts as {}", "/api/test/echo/w", "null", 200,
       {{"word", "w"}, {"body", json::object()}, {"q", "-"}}},
      {"broken JSON", "/api/test/echo/w", "{\"x\":", 400, {{"error", BAD_JSON}}},
      {"not JSON at all", "/api/test/echo/w", "hello", 400, {{"error", BAD_JSON}}},
      {"JSON but not an object", "/api/test/echo/w", "[1]", 400,
       {{"error", "The request body must be a JSON object."}}},
      {"refusal with its status", "/api/test/refuse", "{}", 404, {{"error", "No such drive"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = c.Post(k.path, k.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(body_of(r), k.answer);
  }
  // The broken bodies were refused before the route ran; "[1]" reached it.
  EXPECT_EQ(runs.load(), 4);

  // Failures are 500s that say what kind of thing failed; only refusals are 4xx.
  struct Failure {
    const char* path;
    json answer;
  };
  // The kind follows the exception's type. std::system_error is itself a std::runtime_error, so it
  // has to be recognised before the general case or the disk error would be reported as
  // "internal".
  const std::vector<Failure> failures = {
      {"/api/test/crash", {{"error", "disk on fire"}, {"kind", "internal"}}},
      {"/api/test/database", {{"error", "database is locked"}, {"kind", "database"}}},
      {"/api/test/disk", {{"error", "/x: Input/output error"}, {"kind", "disk"}}},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.path);
    auto r = c.Get(f.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(body_of(r), f.answer);
  }
  // The answer goes to the panel, but the log in the data folder must also name the method, the
  // path and the kind, so that a failure can be traced afterwards.
  EXPECT_NE(orvid::testing::read_file(h.home / "orvid.log")
                .find("request GET /api/test/database failed: database: database is locked"),
            std::string::npos);
}

TEST(Routes, CopyRoutesRefuseWith400ButFailWith500) {
  AgentHome h;
  UiDir ui;
  Served s(*h.agent, ui.str());
  const fs::path src = h.plug("A", "shoot/a.jpg");
  // The inner braces make one-element JSON arrays, so both sources and dests are lists of a single
  // path.
  const std::string body = json{{"sources", {(src / "shoot").string()}}, {"dests", {(h.home / "out").string()}}}.dump();
  auto c = s.client();

  auto refused = c.Post("/api/copy", R"({"sources": [], "dests": []})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(body_of(refused), (json{{"error", "Choose a source and at least one destination."}}));

  // The job can't be recorded: that is the catalogue failing, not the user.
  h.agent->db().x("DROP TABLE copy_jobs");
  auto failed = c.Post("/api/copy", body, "application/json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  // Only the kind is compared, since the message text comes from the database library.
  EXPECT_EQ(body_of(failed)["kind"], "database");
}

// Text that becomes a path or a name: a NUL would cut it short ("Ann\0x"
// names the folder "Ann"), so it is refused in words before anything exists.
TEST(Routes, ControlCharactersInPathsAndNamesAreRefusedBeforeAnythingIsCreated) {
  AgentHome h;
  UiDir ui;
  Served s(*h.agent, ui.str());
  h.plug("CARD", "DCIM/a.jpg");
  h.plug("Backup");
  // A scan alone fills volumes() with the ids the requests need; the agent is never started here.
  h.agent->scan_volumes();
  std::string card, drive;
  // The conditional yields the variable itself, so each id lands in card or in drive. This works
  // because exactly two volumes are plugged in; with a third, drive would hold whichever came
  // last.
  for (const auto& v : h.agent->volumes()) (v.mount_point.ends_with("CARD") ? card : drive) = v.id;
  ASSERT_FALSE(card.empty());
  ASSERT_FALSE(drive.empty());
  const std::string src = (h.vols / "CARD/DCIM").string(), out = (h.home / "out").string();
  // Only the three fields under test are parameters. They are JSON values, so one helper can carry
  // a list of drives or a text with a NUL inside.
  auto offload = [&](json couple, json type, json dests) {
    return json{{"card", card}, {"dests", dests}, {"date", "2025-06-14"}, {"couple", couple}, {"type", type}};
  };
  // Offload names refuse every control character tried here, including a line break, while copy
  // and browse paths are tried with NUL alone and answer in other words.
  const std::string couple_says = "The couple name holds a control character (such as NUL or a line break), which "
                                  "a file or folder name can't hold here.";
  // Rows with a NUL give the length themselves: std::string("Ann\0x", 5) keeps all five
  // characters, where the constructor without a length would stop after "Ann" and test nothing.
  struct Case {
    const char* method;
    std::string path;
    json body;
    std::string error;
  } cases[] = {
      {"POST", "/api/offload", offload(std::string("Ann\0x", 5), "CV", {drive}), couple_says},
      {"POST", "/api/offload", offload(std::string("..\0", 3), "CV", {drive}), couple_says},
      {"POST", "/api/offload", offload("Ann\nBen", "CV", {drive}), couple_says},
      {"POST", "/api/offload", offload("Ann", std::string("CV\0", 3), {drive}),
       "The card type holds a control character (such as NUL or a line break), which a file or folder name can't "
       "hold here."},
      {"POST", "/api/offload", offload("Ann", "CV", {drive + std::string("\0", 1)}),
       "A backup drive holds a control character (such as NUL or a line break), which a file or folder name can't "
       "hold here."},
      {"POST", "/api/copy", {{"sources", {src + std::string("\0/x", 3)}}, {"dests", {out}}},
       "A source holds a NUL character, which no file or folder name can hold."},
      {"POST", "/api/copy", {{"sources", {src}}, {"dests", {out + std::string("\0/x", 3)}}},
       "A destination holds a NUL character, which no file or folder name can hold."},
      {"GET", "/api/offload/preview?date=2025-06-14&type=CV&couple=Ann%00x&dest=" + drive, nullptr, couple_says},
      {"GET", "/api/browse?path=" + src + "%00", nullptr,
       "The folder holds a NUL character, which no file or folder name can hold."},
  };
  auto c = s.client();
  for (const auto& k : cases) {
    // Dumping with ASCII output keeps odd characters readable in the failure trace.
    SCOPED_TRACE(k.path + " " + k.body.dump(-1, ' ', true));
    auto r = std::string(k.method) == "GET" ? c.Get(k.path) : c.Post(k.path, k.body.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(body_of(r), (json{{"error", k.error}}));
  }
  // A refusal must come before any effect: no wedding folder on the backup drive, no copy
  // destination and no recorded job.
  EXPECT_FALSE(fs::exists(h.vols / "Backup/Weddings"));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(h.agent->db().q("SELECT id FROM copy_jobs").empty());
}

// A folder whose name is not UTF-8 is handed out escaped and taken back as
// the same bytes, by browse and by a copy.
TEST(Routes, NamesThatAreNotUtf8ComeBackUnchanged) {
  AgentHome h;
  UiDir ui;
  Served s(*h.agent, ui.str());
  h.agent->db().upgrade();  // the copy records its files
  const fs::path dcim = h.plug("CARD", "DCIM/101_\xff\xfe/IMG_1.CR3") / "DCIM";
  // The bytes FF and FE never occur in valid UTF-8, so this name cannot pass through JSON as
  // ordinary text.
  const std::string odd = (dcim / "101_\xff\xfe").string();
  auto c = s.client();

  auto listed = c.Get("/api/browse?path=" + dcim.string());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200);
  // Each stray byte is written as a lone surrogate, DC00 plus the byte: FF becomes dcff and FE
  // becomes dcfe.
  EXPECT_NE(listed->body.find("101_\\udcff\\udcfe"), std::string::npos) << listed->body;
  // The project's own parser is needed here: json::parse rejects lone surrogates, while this one
  // turns them back into the bytes, so the path compares equal to odd.
  const json dirs = plat::parse_json(listed->body)["dirs"];
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0]["path"], odd);

  // Back as the bytes (a query) and as the escape (a JSON body).
  auto inside = c.Get("/api/browse?path=" + dcim.string() + "%2F101_%FF%FE");
  ASSERT_TRUE(inside);
  ASSERT_EQ(inside->status, 200) << inside->body;
  EXPECT_EQ(plat::parse_json(inside->body)["path"], odd);
  // The body is joined by hand from plat::json_text because dump() throws on text that is not
  // valid UTF-8.
  const std::string body = R"({"sources": [)" + plat::json_text(dirs[0]["path"]) + R"(], "dests": [)" +
                           plat::json_text((h.home / "out").string()) + "]}";
  auto copied = c.Post("/api/copy", body, "application/json");
  ASSERT_TRUE(copied);
  ASSERT_EQ(copied->status, 200) << copied->body;
  // The POST answers once the job is accepted, so the files and the job's final status can be
  // checked only after the engine has gone idle.
  h.agent->engine().wait_idle();
  EXPECT_TRUE(fs::exists(h.home / "out/101_\xff\xfe/IMG_1.CR3"));
  auto jobs = c.Get("/api/jobs");
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->status, 200);
  const json job = plat::parse_json(jobs->body).at(0);
  // The path read back from the stored job must still be the same bytes, so the escape also has to
  // survive the catalogue.
  EXPECT_EQ(job["source_path"], odd);
  EXPECT_EQ(job["status"], "done") << plat::json_text(job["error"]);
}

TEST(Routes, UnknownPathsAndMethodsAreNotFound) {
  AgentHome h;
  UiDir ui;
  Served s(*h.agent, ui.str());
  auto c = s.client();
  // A wrong method on a known path gives the same 404 as an unknown path, not a separate "method
  // not allowed" answer.
  EXPECT_EQ(c.Get("/api/nothing-here")->status, 404);
  EXPECT_EQ(c.Get("/api/reindex")->status, 404);  // POST only
  EXPECT_EQ(c.Post("/api/status", "{}", "application/json")->status, 404);
  EXPECT_EQ(c.Get("/index.html")->status, 404);  // files only under /ui/
}

TEST(Routes, OneSlowRequestDoesNotHoldUpTheOthers) {
  AgentHome h;
  UiDir ui;
  // All the state the slow route captures is declared before the server, so it still exists while
  // the server's threads finish.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  Served s(*h.agent, ui.str(), [&](RouteTable& t) {
    t.get("/api/test/slow", [&](const Call&) {
      // Counted before waiting, so waiting tells how many requests are inside the route at the
      // same moment.
      ++waiting;
      std::unique_lock g(m);
      // The condition covers spurious wake-ups and a release that came before the wait began. The
      // 20 s limit lets the server shut down even if the test returns early without releasing the
      // route.
      cv.wait_for(g, 20s, [&] { return release; });
      return Reply::of({{"ok", true}});
    });
  });
  // More stuck requests than a fixed pool of this machine would have threads.
  const int stuck = 2 * static_cast<int>(std::max(8u, std::thread::hardware_concurrency()));
  // Declared after the server, so on an early return these are destroyed first, and a future from
  // std::async waits there for its request to finish.
  std::vector<std::future<int>> slow;
  for (int i = 0; i < stuck; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      auto c = s.client();
      // Longer than the route's own 20 s wait, so the client does not give up before the route has
      // answered.
      c.set_read_timeout(30, 0);
      auto r = c.Get("/api/test/slow");
      return r ? r->status : -1;
    }));
  }
  // The status request proves something only once every slow request is held, so the test waits
  // for that. The check after it does not end the test, since the requests still have to be
  // released.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (waiting.load() < stuck && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting.load(), stuck);

  auto c = s.client();
  // Far below the 20 s hold, so an answer within it cannot come from a slow request having timed
  // out and made room.
  c.set_read_timeout(3, 0);
  auto r = c.Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  {
    // The flag changes under the mutex, so no waiter can test it, find it false and then miss the
    // notification before it sleeps.
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  for (auto& f : slow) EXPECT_EQ(f.get(), 200);
}

// --- the panel's files ---

TEST(Page, ScriptAddressesCarryTheVersionStamp) {
  AgentHome h;
  UiDir ui;
  // app.js is 100 s newer than qr.js, so the stamp must take 1700000100, the newer of the two
  // times, for both scripts.
  set_mtime(ui.dir / "app.js", 1'700'000'100s);
  set_mtime(ui.dir / "qr.js", 1'700'000'000s);
  Served s(*h.agent, ui.str());
  auto c = s.client();

  // The lambda is called at once so that the platform override covers this single request and ends
  // with it.
  auto r = [&] {
    plat::ScopedOs os(plat::Os::other);  // the wording below is macOS's and Linux's
    return c.Get("/");
  }();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string stamp = std::string(config::APP_VERSION) + "-1700000100";
  // Both script addresses get the stamp whatever their quotes. The data-x attribute and copy.js,
  // which has no file here, stay as written.
  EXPECT_EQ(r->body,
            "<html><p>Show in Finder, empty the Trash</p>"
            "<script src=\"/ui/qr.js?v=" + stamp + "\"></script><script src='/ui/app.js?v=" + stamp +
                "'></script>"
                "<script data-x=\"/ui/app.js\"></script><script src=\"/ui/copy.js\"></script></html>");

  // A newer qr.js moves the stamp even though app.js is older.
  set_mtime(ui.dir / "qr.js", 1'700'000'500s);
  auto again = c.Get("/");
  ASSERT_TRUE(again);
  EXPECT_NE(again->body.find("/ui/app.js?v=" + std::string(config::APP_VERSION) + "-1700000500'"),
            std::string::npos);

  // Without one of its scripts the page would load broken, so the server answers with a failure
  // instead of an unstamped page.
  fs::remove(ui.dir / "qr.js");
  auto broken = c.Get("/");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
}

TEST(UiFiles, CacheRulesTypesAndContainment) {
  AgentHome h;
  UiDir ui;
  // The link's own path stays inside the panel folder, so only a check on the resolved target can
  // refuse it.
  fs::create_symlink(ui.dir.path().parent_path() / "secret.txt", ui.dir / "link.txt");
  Served s(*h.agent, ui.str());
  auto c = s.client();
  struct Case {
    std::string path;
    int status;
    std::string cache;
    std::string type;
  };
  // Text files must be revalidated on each use, while images and fonts may be kept for 86400 s,
  // one day. The climbing paths come plain, percent-encoded, from inside a subfolder and with an
  // encoded backslash, which separates folders on Windows. A folder counts as not found, and the
  // 404 rows leave cache and type blank because they are not compared.
  const std::vector<Case> cases = {
      {"/ui/app.js", 200, "no-cache", "text/javascript; charset=utf-8"},
      {"/ui/style.css", 200, "no-cache", "text/css; charset=utf-8"},
      {"/ui/index.html", 200, "no-cache", "text/html; charset=utf-8"},
      {"/ui/logo.png", 200, "public, max-age=86400", "image/png"},
      {"/ui/fonts/face.woff2", 200, "public, max-age=86400", "font/woff2"},
      {"/ui/missing.js", 404, "", ""},
      {"/ui/fonts", 404, "", ""},
      {"/ui/../secret.txt", 404, "", ""},
      {"/ui/%2e%2e/secret.txt", 404, "", ""},
      {"/ui/fonts/../../secret.txt", 404, "", ""},
      {"/ui/fonts/%2E%2E/%2E%2E/secret.txt", 404, "", ""},
      {"/ui/link.txt", 404, "", ""},
      {"/ui/..%5Csecret.txt", 404, "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = c.Get(k.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.status == 200) {
      EXPECT_EQ(r->get_header_value("Cache-Control"), k.cache);
      EXPECT_EQ(r->get_header_value("Content-Type"), k.type);
    } else {
      // The refusal must not show the file's contents, and must not name it either, as the path
      // holds the same word.
      EXPECT_EQ(r->body.find("secret"), std::string::npos);
    }
  }
}

TEST(Localize, WindowsWordingWholeWordsInOrder) {
  plat::ScopedOs win(plat::Os::windows);
  // Matches are whole words: "Finder's" changes because the apostrophe ends the word, but
  // "Finders" and "MacBook" do not. The specific phrase goes before the general word: in "this Mac
  // to another Mac" the first becomes "this PC" and only the remaining Mac becomes "computer".
  // "The Trash" and a bare "Trash" both work without doubling the article.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Show in Finder", "Show in File Explorer"},
      {"Open a Finder window", "Open a File Explorer window"},
      {"Finder's sidebar", "File Explorer's sidebar"},
      {"Finders and FinderX stay", "Finders and FinderX stay"},
      {"Copy from this Mac to another Mac", "Copy from this PC to another computer"},
      {"This Mac. Another Mac, other Macs, every Mac, each studio Mac",
       "This PC. Another computer, other computers, every computer, each studio computer"},
      {"macOS blocked it; empty the Trash", "Windows blocked it; empty the Recycle Bin"},
      {"The Trash was emptied. Trash emptied", "The Recycle Bin was emptied. Recycle Bin emptied"},
      {"thisMac and MacBook", "thisMac and MacBook"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(localize(in), out) << in;
}

TEST(Localize, ServedTextIsRewordedOnlyOnWindowsAndOnlyWhereItShould) {
  AgentHome h;
  UiDir ui;
  Served s(*h.agent, ui.str());
  auto c = s.client();
  {
    // The override is set on the test's thread yet changes what the server's threads send, so it
    // applies to the whole process. One running server giving both wordings shows that the text is
    // chosen per request.
    plat::ScopedOs mac(plat::Os::mac);
    EXPECT_NE(c.Get("/")->body.find("Show in Finder, empty the Trash"), std::string::npos);
    EXPECT_EQ(c.Get("/ui/app.js")->body, "// Show in Finder\n");
  }
  plat::ScopedOs win(plat::Os::windows);
  EXPECT_NE(c.Get("/")->body.find("Show in File Explorer, empty the Recycle Bin"), std::string::npos);
  auto app = c.Get("/ui/app.js");
  EXPECT_EQ(app->body, "// Show in File Explorer\n");
  // Rewording must not change how the file is cached, or a browser could keep the old words.
  EXPECT_EQ(app->get_header_value("Cache-Control"), "no-cache");
  // Rewording is limited by place and type: the script in a subfolder and the stylesheet keep
  // their text even on Windows.
  EXPECT_EQ(c.Get("/ui/sub/tool.js")->body, "// in Finder");
  EXPECT_EQ(c.Get("/ui/style.css")->body, "/* Finder */");
}

TEST(AllowPath, BundleLauncherOrExecutable) {
  TempDir home;
  // Inside an app bundle the answer is the bundle's folder, cut back from Contents/MacOS;
  // otherwise it is the program's own path.
  EXPECT_EQ(allow_path_for("/Applications/X.app/Contents/MacOS/X", "1", home.str()), "/Applications/X.app");
  EXPECT_EQ(allow_path_for("/opt/plenvik/plenvik", "1", home.str()), "/opt/plenvik/plenvik");
  // From here a launcher exists in the home folder. It replaces the plain program path only when
  // the second argument is not empty, and a program inside its own bundle still answers with that
  // bundle.
  fs::create_directories(home / "Applications/Fenlark.app");
  EXPECT_EQ(allow_path_for("/opt/plenvik/plenvik", "1", home.str()), home.str() + "/Applications/Fenlark.app");
  EXPECT_EQ(allow_path_for("/opt/plenvik/plenvik", "", home.str()), "/opt/plenvik/plenvik");
  EXPECT_EQ(allow_path_for("/A/B.app/Contents/MacOS/B", "1", home.str()), "/A/B.app");
}

// --- status ---

TEST(Status, ShortShapeWhileStarting) {
  AgentHome h;
  h.plug("Shelf");
  h.agent->scan_volumes();  // a drive is mounted, but start-up has not finished
  UiDir ui;
  Served s(*h.agent, ui.str());
  // Served does not tell the agent its port, as run_server does, so the test sets it for the
  // status to report.
  h.agent->set_port(s.port());
  auto r = s.client().Get("/api/status");
  ASSERT_TRUE(r);
  const json st = body_of(r);
  const json expected_sync = {{"enabled", false}, {"status", "starting"}, {"pending", 0},
                              {"last_ok", nullptr}, {"last_error", nullptr}};
  // Compared as a whole object, so an extra or missing key in the short form fails as well.
  EXPECT_EQ(st["sync"], expected_sync);
  EXPECT_EQ(st["volumes"], json::array());
  EXPECT_EQ(st["active"], json::array());
  EXPECT_EQ(st["starting"], true);
  EXPECT_EQ(st["port"], s.port());
  EXPECT_EQ(st["version"], config::APP_VERSION);
  EXPECT_EQ(st["card_types"], json({"CV", "CP", "TV", "TP"}));
  EXPECT_EQ(st["internal"]["id"], h.agent->internal().id);
  // The machine id belongs to the full answer, so its absence shows that this is the short form
  // and not a full one with empty lists.
  EXPECT_FALSE(st.contains("machine_id"));
}

// Polls the status until `ok` holds or fails after a few seconds.
json status_until(Agent& agent, const std::function<bool(const json&)>& ok) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  json st;
  while (std::chrono::steady_clock::now() < deadline) {
    st = status(agent);
    if (ok(st)) return st;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "status never got there: " << st.dump();
  return st;
}

TEST(Status, NormalShapeSortsCardsFirstThenByLabel) {
  AgentHome h;
  h.plug("zeta");
  h.plug("alpha");
  h.plug("mid");
  h.plug("EOS_DIGITAL", "DCIM/100CANON/IMG_0001.CR3");
  h.agent->start();
  // Waits until all four volumes are listed and every drive that is not a card has been indexed
  // and is at no stage. Before that, the indexer could still change rows between the two answers
  // compared below.
  const json idle = status_until(*h.agent, [](const json& st) {
    if (st["starting"] != false || st["volumes"].size() != 4) return false;
    for (const auto& v : st["volumes"]) {
      if (v["kind"] != "card" && (v["last_indexed"].is_null() || !v["stage"].is_null())) return false;
    }
    return true;
  });
  ASSERT_EQ(idle["volumes"].size(), 4u);
  // Gives an empty id for a name that is not listed, and the updates below would then match no
  // row.
  auto id_of = [&](const std::string& name) {
    for (const auto& v : idle["volumes"]) {
      if (v["volume_name"] == name) return v["id"].get<std::string>();
    }
    return std::string();
  };
  // Row labels win over the Volume's: zeta becomes "B", alpha "D", mid has none.
  auto& db = h.agent->db();
  // The labels turn the name order round: by name alpha comes before zeta, but "B" comes before
  // "D", so a sort by volume name would fail the check.
  db.x("UPDATE drives SET label = ? WHERE id = ?", {"B", id_of("zeta")});
  db.x("UPDATE drives SET label = ? WHERE id = ?", {"D", id_of("alpha")});
  db.x("UPDATE drives SET label = NULL WHERE id = ?", {id_of("mid")});

  const json st = status(*h.agent);
  // The panel's own read connection sees the same committed rows.
  StatusReader reader(config::db_path(h.home.str()));
  ASSERT_TRUE(reader.ok());
  // The same status, but with its rows read through the second connection. Both ways must agree on
  // the volumes and on the sync part.
  json through_reader = status(*h.agent, &reader);
  EXPECT_EQ(through_reader["volumes"], st["volumes"]);
  EXPECT_EQ(through_reader["sync"], st["sync"]);
  std::vector<std::string> order;
  for (const auto& v : st["volumes"]) order.push_back(v["volume_name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"EOS_DIGITAL", "zeta", "alpha", "mid"}));
  const json& zeta = st["volumes"][1];
  EXPECT_EQ(zeta["label"], "B");
  // One, because plug() wrote a single a.jpg there.
  EXPECT_EQ(zeta["file_count"], 1);
  EXPECT_FALSE(zeta["last_indexed"].is_null());
  EXPECT_EQ(zeta["indexing"], nullptr);
  EXPECT_EQ(zeta["problem"], nullptr);
  EXPECT_EQ(zeta["queued"], false);
  // With a row but no label the key is present and null, unlike a drive without a row, which has
  // no label key.
  EXPECT_EQ(st["volumes"][3]["label"], nullptr);

  EXPECT_EQ(st["starting"], false);
#ifdef _WIN32
  EXPECT_EQ(st["platform"], "windows");
#else
  EXPECT_EQ(st["platform"], "other");
#endif
  EXPECT_EQ(st["internal"]["paths"], json::array());
  EXPECT_EQ(st["internal"]["indexing"], nullptr);
  EXPECT_EQ(st["internal_problem"], nullptr);
  EXPECT_EQ(st["machine_id"], h.agent->machine_id());
  EXPECT_FALSE(st["app_path"].get<std::string>().empty());

  // A drive whose row is gone (or not written yet) is listed with its Volume
  // alone, and sorted by its volume name.
  db.x("DELETE FROM drives WHERE id IN (?, ?)", {id_of("mid"), id_of("zeta")});
  const json without_row = status(*h.agent);
  order.clear();
  for (const auto& v : without_row["volumes"]) order.push_back(v["volume_name"]);
  EXPECT_EQ(order, (std::vector<std::string>{"EOS_DIGITAL", "alpha", "mid", "zeta"}));
  // Positions 2 and 3 are mid and zeta, the two whose rows were deleted.
  for (int at : {2, 3}) {
    EXPECT_FALSE(without_row["volumes"][at].contains("label"));
    EXPECT_FALSE(without_row["volumes"][at].contains("file_count"));
  }
}

TEST(Status, SyncPendingCountsOutboxAndDirtyFolders) {
  AgentHome h;
  h.agent->start();
  auto& db = h.agent->db();
  const json before = status(*h.agent)["sync"];
  const auto outbox = db.one("SELECT COUNT(*) AS n FROM outbox")->at("n").get<std::int64_t>();
  const auto dirty = db.one("SELECT COUNT(*) AS n FROM cloud_dirty")->at("n").get<std::int64_t>();
  // Pending is the sum of two tables: changes waiting in the outbox and folders marked dirty.
  EXPECT_EQ(before["pending"], outbox + dirty);
  db.put_file("drv-test", "Weddings/a.jpg", 10, 1.0);  // marks its folder dirty
  const json after = status(*h.agent)["sync"];
  // Only a rise is required, not an exact number, because the started agent has work of its own in
  // the background.
  EXPECT_GT(after["pending"].get<std::int64_t>(), before["pending"].get<std::int64_t>());
  EXPECT_EQ(after["enabled"], false);
  EXPECT_EQ(after["stuck"], 0);
  // The real cloud client's loop, not signed in, idles in its local state.
  const json idle = status_until(*h.agent, [](const json& st) { return st["sync"]["status"] != "off"; });
  EXPECT_EQ(idle["sync"]["status"], "local only (no cloud set up)");
  EXPECT_EQ(idle["sync"]["last_error"], nullptr);
}

TEST(Status, NeverFailsWhileDrivesComeAndGo) {
  AgentHome h;
  h.agent->start();
  std::atomic<int> answers{0};
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  {
    // Stopped and joined however the rounds end.
    std::vector<std::jthread> readers;
    for (int i = 0; i < 2; ++i) {
      readers.emplace_back([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          try {
            // The answer is dropped on purpose; what counts is that building it does not throw
            // while the set of drives changes.
            status(*h.agent);
            ++answers;
          } catch (const std::exception& e) {
            std::lock_guard g(failures_mutex);
            failures.push_back(e.what());
          }
        }
      });
    }
    // Windows refuses to remove a folder the indexer has open, and to make
    // one again while its removal is pending: that drive then stays as it was
    // for the round.
    for (int round = 0; round < 15; ++round) {
      try {
        h.plug("d" + std::to_string(round % 4));
      } catch (const std::exception&) {
      }
      h.agent->scan_volumes();
      std::error_code ec;
      // The overload with an error code reports a refused removal without throwing, so the round
      // goes on.
      fs::remove_all(h.vols / ("d" + std::to_string((round + 2) % 4)), ec);
      h.agent->scan_volumes();
    }
  }
  // front() is evaluated only when the check fails, which is when the list has an entry.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Keeps the test from passing merely because no reader got as far as one answer.
  EXPECT_GT(answers.load(), 0);
}

// --- reindex ---

TEST(Reindex, BodyIsOptionalAndNamesOneDrive) {
  AgentHome h;
  h.plug("Shelf");
  h.plug("Other");
  h.agent->scan_volumes();  // not started: nothing takes entries off the queue
  const auto vols = h.agent->volumes();
  ASSERT_EQ(vols.size(), 2u);
  const std::string one = vols[0].id;
  UiDir ui;
  Served s(*h.agent, ui.str());
  auto c = s.client();
  const size_t base = h.agent->index_queue().size();  // the scan queued both drives

  struct Case {
    const char* what;
    std::string body;
    int status;
    size_t added;
  };
  // A reindex without a drive adds 3 entries: the two drives and the internal one. Here a body
  // that is not JSON counts as no body, unlike on the stricter routes, but a drive_id of the wrong
  // type is refused and queues nothing.
  const std::vector<Case> cases = {
      {"one drive", json{{"drive_id", one}}.dump(), 200, 1},
      {"no body", "", 200, 3},
      {"body not JSON", "drive_id=x", 200, 3},
      {"null drive", R"({"drive_id": null})", 200, 3},
      {"drive id not text", R"({"drive_id": 7})", 400, 0},
  };
  size_t expected = base;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = c.Post("/api/reindex", k.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.status == 200) {
      EXPECT_EQ(body_of(r), (json{{"ok", true}}));
    }
    // Entries add up over the rows, base + 1, + 4, + 7, + 10 and again + 10, so the queue keeps
    // repeated entries and does not merge them.
    expected += k.added;
    EXPECT_EQ(h.agent->index_queue().size(), expected);
  }
  auto q = h.agent->index_queue();
  // Position base holds the single drive from the first row. The next request fills base + 1 to
  // base + 3, with the internal drive last.
  EXPECT_EQ(q[base], one);
  EXPECT_EQ(q[base + 3], h.agent->internal().id);
}

// --- port search ---

using orvid::testing::BusyPort;

// A base port with ten free ports above it, below the ports the system hands
// out to outgoing connections (32768 and up on Linux, 49152 on Windows), which
// other tests running meanwhile may take at any moment.
int free_range() {
  // The process id spreads test processes over different ranges: id 2503 gives 2503 % 1200 = 103
  // and so base 21030. The highest start is 31990, which leaves room to step on by tens before
  // 32750.
  for (int base = 20000 + static_cast<int>(orvid::testing::process_id() % 1200) * 10; base < 32750; base += 10) {
    bool ok = true;
    // Checks eleven ports, base to base + 10. The ten that run_server may try are not enough,
    // because a later test also needs to find the eleventh still free.
    for (int p = base; p < base + 11 && ok; ++p) ok = !probe_port(p).has_value();
    if (ok) return base;
  }
  throw std::runtime_error("no free port range");
}

TEST(RunServer, TakesTheNextPortWhenTheConfiguredOneIsBusy) {
  const int base = free_range();
  BusyPort busy(base);
  AgentHome h(json{{"port", base}});
  UiDir ui;
  App app(*h.agent, ui.str());
  // Stopped and joined however the test ends.
  std::jthread web([&] { run_server(*h.agent, app); });
  // Declared after web, so it is destroyed first and stops the app before the jthread joins. The
  // thread takes no stop token, so without this the join would wait forever.
  const std::unique_ptr<App, void (*)(App*)> stopper(&app, [](App* a) { a->stop(); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!h.agent->port() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Ends the test here if no port was ever set, since the next line reads the value.
  ASSERT_TRUE(h.agent->port());
  EXPECT_EQ(*h.agent->port(), base + 1);
  EXPECT_EQ(orvid::testing::read_file(h.home / "port.txt"), std::to_string(base + 1));
  httplib::Client c("127.0.0.1", base + 1);
  auto r = c.Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(RunServer, AllTenBusyEndsWithTheLastError) {
  const int base = free_range();
  std::vector<std::unique_ptr<BusyPort>> busy;
  // Takes base to base + 9, exactly the ports the search is allowed to try.
  for (int p = base; p < base + 10; ++p) busy.push_back(std::make_unique<BusyPort>(p));
  AgentHome h(json{{"port", base}});
  UiDir ui;
  App app(*h.agent, ui.str());
  // Called on the test's own thread because it is expected to throw and not to serve; the message
  // must name base + 9, the last port tried.
  try {
    run_server(*h.agent, app);
    FAIL() << "run_server returned";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(base + 9)), std::string::npos) << e.what();
  }
  EXPECT_FALSE(h.agent->port());
  // A failed start must leave no port file, or a reader would be sent to a port nobody serves.
  EXPECT_FALSE(fs::exists(h.home / "port.txt"));
  EXPECT_FALSE(probe_port(base + 10).has_value());  // the eleventh was never taken
}

// --- connections ---

#ifndef _WIN32  // the connection tests drive POSIX sockets directly
// A raw client socket, for requests no HTTP library would send.
struct Raw {
  int fd = -1;
  // Connects to the loopback address; the port and address are converted to network byte order, as
  // the socket calls require.
  explicit Raw(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    // A limit on each receive, so a server that never closes ends read_all() with hung_up false
    // instead of hanging the test.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { ::close(fd); }
  // The result is ignored because the server may already have cut this client off. MSG_NOSIGNAL
  // turns that case into a plain error, where a SIGPIPE would end the whole test process.
  void send(std::string_view data) const { (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }
  // Set by read_all: the server closed or reset the connection, rather than
  // our 30 s wait running out.
  mutable bool hung_up = false;
  // Everything the server sends until it closes the connection (or 30 s pass).
  std::string read_all() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    // A return of 0 is an orderly close and ECONNRESET a reset. A timeout also returns -1 but with
    // another errno, so it leaves this false; errno is looked at only when n is not 0.
    hung_up = n == 0 || errno == ECONNRESET;
    return out;
  }
};

// Asks the server to close after its answer, which is what lets read_all() finish promptly. Each
// line in extra_headers must bring its own line ending.
std::string get(int port, const std::string& extra_headers = "", const std::string& path = "/api/status") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra_headers +
         "Connection: close\r\n\r\n";
}

// The prefix is 9 characters long, so "HTTP/1.1 200 OK" gives the three digits at position 9. An
// empty answer, from a connection closed without a word, gives -1.
int status_of(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : -1;
}

#endif

TEST(RequestState, WholeHeadAndSmallBodyBeforeAThread) {
  struct Case {
    std::string seen;
    HeadState want;
  };
  // Announces 5 bytes of body, so "abc" leaves the request incomplete and "abcde" completes it.
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n";
  // Bare line feeds also end a head, and the length header is found whatever its letter case and
  // spacing. A chunked body, or one announced as larger than the limit, counts as complete as soon
  // as the head ends, so nothing waits here for the rest.
  const Case cases[] = {
      {"", HeadState::incomplete},
      {"GET / HTTP/1.1\r\nHost: h\r\n", HeadState::incomplete},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", HeadState::complete},
      {"GET / HTTP/1.1\nHost: h\n\n", HeadState::complete},
      {head + "abc", HeadState::incomplete},
      {head + "abcde", HeadState::complete},
      {"POST /x HTTP/1.1\r\ncontent-length:  2\r\n\r\nab", HeadState::complete},
      {"POST /x HTTP/1.1\r\nContent-Length: 999999\r\n\r\n", HeadState::complete},  // read by the thread
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", HeadState::complete},
      {std::string(200, 'a'), HeadState::too_large},
      {"GET / HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n", HeadState::too_large},
  };
  // The head limit is 64 + 40 = 104 bytes. The last row's head is longer, so it is too large
  // although it has a proper end, just like 200 bytes without one.
  for (const Case& c : cases) EXPECT_EQ(request_state(c.seen, 64 + 40, 1000), c.want) << c.seen;
}

#ifndef _WIN32
TEST(Connections, PortIsNotSharedAndARestartGetsItBack) {
  AgentHome h;
  UiDir ui;
  int port = 0;
  {
    Served s(*h.agent, ui.str());
    port = s.port();
    // Another program asking to share the port is turned away.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Linux shares a port only when both sockets asked for it, so this bind fails as long as the
    // server's own socket did not.
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(other);
    // Answers the server closes first leave its side in TIME_WAIT.
    for (int i = 0; i < 3; ++i) {
      Raw r(port);
      r.send(get(port));
      EXPECT_EQ(status_of(r.read_all()), 200);
    }
  }
  App again(*h.agent, ui.str());
  // Binds the same port at once. Linux would refuse that after the closed connections above unless
  // the listening socket allows address reuse.
  EXPECT_TRUE(again.bind(port));
}

TEST(Connections, ToolsTheAgentStartsInheritNoSockets) {
  AgentHome h;
  UiDir ui;
  Served s(*h.agent, ui.str());
  Raw open(s.port());  // an accepted connection too
  // The child lists its own open descriptors, where an inherited socket would show as a link to
  // "socket:". A server socket that is not closed on exec would appear there and could keep the
  // port in use after the agent ends.
  const auto listing = proc::run({"ls", "-l", "/proc/self/fd/"}, 10s);
  ASSERT_TRUE(listing.ok()) << listing.err;
  EXPECT_EQ(listing.out.find("socket:"), std::string::npos) << listing.out;
}

TEST(Connections, SlowAndIdleClientsAreCutOffWhileStatusAnswers) {
  AgentHome h;
  UiDir ui;
  GateLimits limits;
  limits.head_deadline = 1500ms;
  Served s(*h.agent, ui.str(), {}, limits);
  const std::string request = get(s.port());
  // A few clients show the deadline on its own; many more than the server
  // serves at once show the thread count staying bounded.
  for (const int clients : {4, 150}) {
    SCOPED_TRACE(std::to_string(clients) + " slow and " + std::to_string(clients) + " idle clients");
    // Taken while the server is already running, so only threads added by the load count against
    // the bound.
    const size_t threads_before = testing::thread_names().size();
    std::vector<std::unique_ptr<Raw>> slow, idle;
    for (int i = 0; i < clients; ++i) slow.push_back(std::make_unique<Raw>(s.port()));
    for (int i = 0; i < clients; ++i) idle.push_back(std::make_unique<Raw>(s.port()));

    // One byte of the head every 200 ms from every slow client: the whole head
    // would take fourteen seconds, far past the deadline.
    std::atomic<size_t> sent{0};
    // Declared after the sockets it writes to, so on leaving the round it is stopped and joined
    // before they are closed.
    std::jthread dribble([&](std::stop_token stop) {
      for (size_t at = 0; at < request.size() && !stop.stop_requested(); ++at) {
        // Stored before the byte goes out, so sent never lags behind what the clients have sent.
        sent = at + 1;
        for (auto& r : slow) r->send(request.substr(at, 1));
        std::this_thread::sleep_for(200ms);
      }
    });
    for (int i = 0; i < 5; ++i) {
      auto c = s.client();
      auto r = c.Get("/api/status");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      // The test changed only the head deadline, so the default max_busy still applies; one more
      // thread is allowed beside the busy ones.
      EXPECT_LE(s.app->threads(), 1u + GateLimits{}.max_busy);
      // Counts the threads of the whole process; the extra one is the dribbling thread started
      // above.
      EXPECT_LE(testing::thread_names().size(), threads_before + 1 + GateLimits{}.max_busy);
    }
    // Cut off while still sending the head: a 408 (or a reset, when the client
    // was still sending as the server hung up), never an answer to the request.
    slow.front()->read_all();
    // The cut came while bytes of the head were still to be sent, so it was the deadline and not a
    // finished request that ended the connection.
    EXPECT_LT(sent, request.size());
    // The first client was already read to its end above; reading it again gives an empty answer
    // and another hang-up, which both checks accept.
    for (auto& r : slow) {
      const std::string answer = r->read_all();
      EXPECT_TRUE(r->hung_up);
      EXPECT_TRUE(answer.empty() || status_of(answer) == 408) << answer;
    }
    for (auto& r : idle) {
      EXPECT_EQ(r->read_all(), "");  // never said anything: just closed
      EXPECT_TRUE(r->hung_up);
    }
  }
}

TEST(Connections, AFullWaitingRoomDropsTheLongestWaiting) {
  AgentHome h;
  UiDir ui;
  GateLimits limits;
  limits.max_waiting = 4;
  Served s(*h.agent, ui.str(), {}, limits);
  std::vector<std::unique_ptr<Raw>> idle;
  // Fills all four places with connections that never send a byte, so the next arrival finds no
  // room.
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<Raw>(s.port()));
  // Each new connection pushes out the one that has waited longest; a real
  // request still gets its answer.
  for (int i = 0; i < 4; ++i) {
    Raw asking(s.port());
    asking.send(get(s.port()));
    EXPECT_EQ(status_of(asking.read_all()), 200);
  }
  int dropped = 0;
  for (auto& r : idle) dropped += status_of(r->read_all()) == 503;
  // At least one and not four: an asking client leaves its place once it is served, so later ones
  // may find room without pushing anyone out.
  EXPECT_GE(dropped, 1);
}

TEST(Connections, KeepAliveAndPipelinedRequestsAreAnswered) {
  AgentHome h;
  UiDir ui;
  Served s(*h.agent, ui.str());
  auto c = s.client();
  // All three requests go over one connection, so the server has to return it to a state where it
  // waits for the next head.
  c.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("/api/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  Raw raw(s.port());
  const std::string keep = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n\r\n";
  // Three requests arrive in one piece and only the last asks to close. Bytes read past the end of
  // the first request must be kept, or the later answers would be missing.
  raw.send(keep + keep + get(s.port()));
  const std::string all = raw.read_all();
  size_t answers = 0;
  for (size_t at = all.find("HTTP/1.1 200"); at != std::string::npos; at = all.find("HTTP/1.1 200", at + 1)) ++answers;
  EXPECT_EQ(answers, 3u) << all;
}

TEST(SenderCheck, EveryValueOfHostAndOriginIsChecked) {
  AgentHome h;
  UiDir ui;
  Served s(*h.agent, ui.str());
  const std::string p = std::to_string(s.port());
  const std::string good_host = "Host: 127.0.0.1:" + p + "\r\n";
  const std::string good_origin = "Origin: http://127.0.0.1:" + p + "\r\n";
  struct Case {
    const char* what;
    std::string headers;
    int status;
  };
  // Each row has at least one good value, so a check that looks at only the first or only the last
  // would let some of them through. Two Host lines are refused even when they are equal. The NUL
  // is added as a separate one-character string, because a literal holding it would be cut there.
  const Case cases[] = {
      {"one good host", good_host, 200},
      {"good host then bad", good_host + "Host: evil.example:" + p + "\r\n", 421},
      {"bad host then good", "Host: evil.example:" + p + "\r\n" + good_host, 421},
      {"the same host twice", good_host + good_host, 421},
      {"NUL after a good host", "Host: 127.0.0.1:" + p + std::string(1, '\0') + "x\r\n", 421},
      {"good origin", good_host + good_origin, 200},
      {"good origin then bad", good_host + good_origin + "Origin: http://evil.example\r\n", 403},
      {"bad origin then good", good_host + "Origin: http://evil.example\r\n" + good_origin, 403},
      {"NUL after a good origin", good_host + "Origin: http://127.0.0.1:" + p + std::string(1, '\0') + "\r\n", 403},
      {"two fetch sites", good_host + "Sec-Fetch-Site: none\r\nSec-Fetch-Site: cross-site\r\n", 403},
  };
  for (const Case& c : cases) {
    // A new connection for each row, as every request asks the server to close after its answer.
    Raw raw(s.port());
    raw.send("POST /api/reindex HTTP/1.1\r\n" + c.headers +
             "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    EXPECT_EQ(status_of(raw.read_all()), c.status) << c.what;
  }
}
#endif

}  // namespace
}  // namespace orvid::server

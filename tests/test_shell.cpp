// The desktop shell's decisions: the menu-bar texts, the window it asks for,
// app.log, when a quit asks first and what each answer does, the status loop
// on the injected clock, and the start sequence against a fake desktop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <filesystem>
#include <regex>
#include <set>

#include "orvid/config.h"
#include "orvid_mac/shell.h"
#include "tests/testlib.h"

namespace orvid::shell {
namespace {

namespace fs = std::filesystem;
using orvid::testing::eventually;
using orvid::testing::free_port;
using orvid::testing::read_file;
using orvid::testing::TempDir;
using orvid::testing::thread_names;
using orvid::testing::write_file;

JobRecord copy_at(std::int64_t done, std::int64_t total, std::string status = "copying") {
  JobRecord j;
  j.done_bytes = done;
  j.total_bytes = total;
  j.status = std::move(status);
  return j;
}

Volume drive(std::string kind) {
  Volume v;
  v.kind = std::move(kind);
  return v;
}

TEST(StatusTexts, TitleAndLineForEachCase) {
  // The internal disk counts as a drive and the card does not, so these four volumes make "3
  // drives".
  const std::vector<Volume> three_and_card{drive("external"), drive("external"), drive("internal"), drive("card")};
  // In the titles, 427 of 1000 bytes is 42.7% and shows as 42%. With several copies the first
  // gives the share and the rest are counted, so three copies read " 99% +2". A total of 0 shows
  // 0% and must not be divided by.
  struct Case {
    const char* name;
    std::vector<JobRecord> copies;
    std::vector<Volume> volumes;
    std::string cloud;
    StatusTexts want;
  } cases[] = {
      {"three drives and a card, cloud online", {}, three_and_card, "online",
       {"", "3 drives plugged in · cloud connected"}},
      {"one drive", {}, {drive("external")}, "online", {"", "1 drive plugged in · cloud connected"}},
      {"only a card", {}, {drive("card")}, "off", {"", "0 drives plugged in · cloud: off"}},
      {"cloud not online shows its word", {}, {drive("external")}, "offline — will retry",
       {"", "1 drive plugged in · cloud: offline — will retry"}},
      {"one copy", {copy_at(427, 1000)}, {drive("external")}, "online",
       {" 42%", "1 drive plugged in · cloud connected · copying 1"}},
      {"three copies: the first one's share and the others counted",
       {copy_at(999, 1000, "verifying"), copy_at(0, 5), copy_at(5, 5)}, three_and_card, "online",
       {" 99% +2", "3 drives plugged in · cloud connected · copying 3"}},
      {"a copy with nothing to copy yet", {copy_at(0, 0)}, {}, "off",
       {" 0%", "0 drives plugged in · cloud: off · copying 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(status_texts(c.copies, c.volumes, c.cloud), c.want) << c.name;
}

TEST(StatusTexts, PercentRoundsDownWithoutOverflowOnLargeCopies) {
  // 1999 of 2000 is 99.95%. Rounding to the nearest would show 100% while bytes are still missing.
  EXPECT_EQ(percent(copy_at(1999, 2000)), 99);
  const std::int64_t tb = 1'000'000'000'000;
  // One byte short of twelve terabytes still has to read 99, and the sums involved are far beyond
  // 32 bits.
  EXPECT_EQ(percent(copy_at(12 * tb - 1, 12 * tb)), 99);
  EXPECT_EQ(percent(copy_at(6 * tb, 12 * tb)), 50);
}

TEST(StatusTexts, ItemTitleFallsBackOnlyWithoutAnIcon) {
  // The second argument says whether an icon is there. An icon can stand alone with an empty
  // title; without one the name keeps the item visible.
  EXPECT_EQ(item_title({"", "x"}, true), "");
  EXPECT_EQ(item_title({"", "x"}, false), "Plenvik");
  EXPECT_EQ(item_title({" 5%", "x"}, false), " 5%");
}

TEST(Window, AskedForAsThePanelNeedsIt) {
  // The panel was bound to 8772 although 8770 was configured; the address follows the port really
  // bound.
  const WindowSetup setup = window_setup(panel_url(8772, 8770), false, "/data");
  EXPECT_EQ(setup.url, "http://127.0.0.1:8772/");
  EXPECT_EQ(setup.title, "Plenvik");
  EXPECT_EQ(setup.width, 1380);
  EXPECT_EQ(setup.height, 880);
  EXPECT_EQ(setup.min_width, 1024);
  EXPECT_EQ(setup.min_height, 680);
  EXPECT_EQ(setup.background, "#FBF8F4");
  EXPECT_EQ(setup.storage_dir, "/data/webview");
  EXPECT_FALSE(setup.hidden);
  EXPECT_TRUE(window_setup("u", true, "/data").hidden);
  // Not bound in time: the configured port.
  EXPECT_EQ(panel_url(std::nullopt, 8770), "http://127.0.0.1:8770/");
}

TEST(Args, BackgroundIsAnywhereAmongTheArguments) {
  const char* plain[] = {"plenvik-app"};
  // The flag comes last, after an argument the shell has no use for, which must be passed over
  // without an error.
  const char* bg[] = {"plenvik-app", "-psn_0_1234", "--background"};
  EXPECT_FALSE(parse_args(1, plain).background);
  EXPECT_TRUE(parse_args(3, bg).background);
}

TEST(AppLogFile, LocalTimeToTheSecondThenTheMessage) {
  TempDir tmp;
  AppLog log((tmp / "app.log").string());
  log.write("login item written");
  log.write("show failed: no screen");
  // The first group catches what follows the time, so the messages can be compared without knowing
  // when they were written.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*))");
  std::istringstream in(read_file(tmp / "app.log"));
  std::vector<std::string> messages;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    messages.push_back(m[1]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"login item written", "show failed: no screen"}));
  // A log that can't be written drops its lines.
  AppLog nowhere((tmp / "missing/app.log").string());
  // The folder is missing, so the file can't be opened. Writing must neither throw nor create the
  // folder.
  EXPECT_NO_THROW(nowhere.write("dropped"));
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

// ---------------------------------------------------------------- shell

// Records what the shell asks of the system; answers the quit question as told.
class FakeDesktop final : public Desktop {
 public:
  bool claims = true;
  // The number is the place of the chosen button, so the default of 0 stands for "Keep running".
  std::function<int(const Alert&)> answer = [](const Alert&) { return 0; };
  std::function<void(const WindowSetup&)> loop;  // the window loop's body
  bool show_fails = false;

  bool claim(bool background) override {
    add(background ? "claim background" : "claim");
    return claims;
  }
  void run(const WindowSetup& setup, const std::string&) override {
    add("run");
    if (loop) loop(setup);
  }
  void show_window() override {
    // Recorded before the throw, so a failed attempt still appears among the calls.
    add("show");
    if (show_fails) throw std::runtime_error("no screen");
  }
  void hide_window() override { add("hide"); }
  void hide_dock() override { add("hide_dock"); }
  int ask(const Alert& alert) override {
    add("ask");
    // The lock taken in `add` is free again here, so an answer may call back into the shell and
    // the desktop.
    return answer(alert);
  }
  // Updates are kept apart from `calls_`, because they arrive in the status loop's own time and
  // would upset the exact call lists the tests compare.
  void set_status(const StatusTexts& t) override {
    std::lock_guard g(m_);
    statuses_.push_back(t);
    cv_.notify_all();
  }
  // The task runs at once on the calling thread and not on a window loop, so its effects are there
  // when `post` returns.
  void post(std::function<void()> task) override { task(); }
  void terminate() override { add("terminate"); }

  // Returns a copy made under the lock, since the shell's threads may still be adding calls.
  std::vector<std::string> calls() const {
    std::lock_guard g(m_);
    return calls_;
  }
  std::vector<StatusTexts> statuses() const {
    std::lock_guard g(m_);
    return statuses_;
  }
  // Waits (20 s at most) until `n` status updates arrived.
  bool await_statuses(size_t n) const {
    std::unique_lock g(m_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return statuses_.size() >= n; });
  }

 private:
  void add(std::string c) {
    std::lock_guard g(m_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<StatusTexts> statuses_;
};

// Holds every copy after its first chunk until released.
class CopyGate {
 public:
  // The hook runs on the copying thread and blocks it there. The gate must outlive the copy, since
  // the hook keeps a pointer to it.
  copier::TestHooks hooks() {
    return {.after_chunk = [this](const std::string&, std::int64_t) {
      std::unique_lock g(m_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(g, [&] { return open_; });
    }};
  }
  bool await_held() {
    std::unique_lock g(m_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return held_; });
  }
  // Opens for good: later chunks find the flag set and pass without waiting.
  void open() {
    std::lock_guard g(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Neither flag goes back to false, so a gate serves for holding one copy. A test that holds
  // several needs a new gate for each.
  bool held_ = false, open_ = false;
};

// Keeps the agent's start-up sequence at its first step until released, so
// its thread can be seen.
class HeldHousekeeping final : public HousekeepingPart {
 public:
  explicit HeldHousekeeping(std::shared_future<void> release) : release_(std::move(release)) {}
  // Blocks the start-up thread until the test sets the promise; after that the wait returns at
  // once.
  void purge_skipped() override { release_.wait(); }
  int remove_duplicate_drives() override { return 0; }
  void check_cloud_target() override {}
  void finish_interrupted_jobs() override {}
  void cloud_dedupe() override {}
  void seed_from_cloud(const std::string&) override {}
  void forget_disk_images(const std::vector<std::string>&) override {}
  void drive_mounted(const Volume&) override {}

 private:
  std::shared_future<void> release_;
};

class ShellTest : public ::testing::Test {
 protected:
  TempDir home, vols, src, dst;
  FakeDesktop desktop;
  plat::FakeClock clock;
  std::unique_ptr<CopyGate> gate = std::make_unique<CopyGate>();
  int port = free_port();
  int copies = 0;
  std::unique_ptr<Shell> shell;

  // A copy still held in the gate can't finish, so the gate opens before the shell is taken down.
  ~ShellTest() override {
    gate->open();
    shell.reset();
  }

  ShellOptions options(bool background = false, bool fake_clock = false) {
    ShellOptions o;
    o.background = background;
    o.login_item = false;
    o.agent.data_dir = home.str();
    config::SettingsMap cfg = config::DEFAULTS();
    cfg["volumes_root"] = vols.str();
    cfg["internal_paths"] = json::array();
    // A free port per test keeps it clear of a running app and of other tests.
    cfg["port"] = port;
    o.agent.cfg = cfg;
    if (fake_clock) o.agent.clock = &clock;
    // Runs once the agent is built. The gate is looked up at that moment, so a test that changes
    // the gate has to do so before `make()`.
    o.on_agent = [this](Agent& a) {
      a.db().upgrade();
      a.engine().set_test_hooks(gate->hooks());
    };
    return o;
  }

  // A shell with its agent built and the fake desktop attached; no threads.
  void make(bool fake_clock = false) {
    // `attach` comes before `build_agent`, and the status loop starts only with `on_loop_started`,
    // which tests call when they need it.
    shell = std::make_unique<Shell>(options(false, fake_clock));
    shell->attach(desktop);
    shell->build_agent();
  }

  // A copy held after its first chunk.
  void start_copy() {
    write_file(src / "DCIM/A001.jpg", "jpeg bytes");
    // A fresh destination each time, so the file is never already there.
    const auto to = dst / std::to_string(++copies);
    fs::create_directories(to);
    shell->agent()->engine().start({(src / "DCIM").string()}, {to.string()});
    // A failed assertion leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(gate->await_held());
  }

  void plug(const std::string& name) {
    // A folder below the volumes folder counts as a plugged-in drive once the scan has seen it.
    fs::create_directories(vols / name);
    shell->agent()->scan_volumes();
  }

  std::string app_log() const { return fs::exists(home / "app.log") ? read_file(home / "app.log") : ""; }
};

TEST_F(ShellTest, QuitWithoutACopyDoesNotAsk) {
  make();
  EXPECT_TRUE(shell->do_quit());
  EXPECT_TRUE(shell->quitting());
  EXPECT_TRUE(shell->agent()->stopping());
  // `do_quit` only decides and stops the agent. Ending the application is up to the menu's
  // handler, so not even "terminate" is recorded.
  EXPECT_TRUE(desktop.calls().empty());
}

TEST_F(ShellTest, QuitDuringACopyAsksWithTheRunningCopyQuestion) {
  make();
  start_copy();
  std::vector<Alert> asked;
  desktop.answer = [&](const Alert& a) {
    asked.push_back(a);
    return 0;
  };
  EXPECT_FALSE(shell->do_quit());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message, "A copy is still running");
  EXPECT_EQ(asked[0].informative,
            "If you quit now the copy stops. Files already copied are kept, and you can try again later from History.");
  // The order is part of the contract, since the answer is a place in this list: 0 keeps running
  // and 1 quits.
  EXPECT_EQ(asked[0].buttons, (std::vector<std::string>{"Keep running", "Quit anyway"}));
}

TEST_F(ShellTest, OnlyQuitAnywayConfirms) {
  // Only button 1 confirms; an alert closed without a button (-1) keeps the app running. An alert
  // that throws counts as a yes, otherwise an app that can't show it could not be quit during a
  // copy.
  struct Case {
    const char* name;
    std::function<int(const Alert&)> answer;
    bool quits;
  } cases[] = {
      {"Keep running", [](const Alert&) { return 0; }, false},
      {"closed without a button", [](const Alert&) { return -1; }, false},
      {"Quit anyway", [](const Alert&) { return 1; }, true},
      {"the alert fails", [](const Alert&) -> int { throw std::runtime_error("no window server"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The gate of the case before is already open and would let this copy run through.
    gate = std::make_unique<CopyGate>();
    make();
    start_copy();
    desktop.answer = c.answer;
    EXPECT_EQ(shell->do_quit(), c.quits);
    EXPECT_EQ(shell->quitting(), c.quits);
    // A kept agent goes on copying; a confirmed quit shuts it down.
    EXPECT_EQ(shell->agent()->stopping(), c.quits);
    // The gate still holds the copying thread, so the copy is listed even after a confirmed quit.
    EXPECT_EQ(shell->agent()->engine().active().size(), 1u);
    gate->open();
    shell.reset();
  }
  EXPECT_EQ(desktop.calls(), std::vector<std::string>(4, "ask"));
}

TEST_F(ShellTest, AFailingAlertIsLogged) {
  make();
  start_copy();
  desktop.answer = [](const Alert&) -> int { throw std::runtime_error("no window server"); };
  EXPECT_TRUE(shell->do_quit());
  // The space in front ends the time stamp and the line break follows at once, so the message is
  // matched whole.
  EXPECT_NE(app_log().find(" quit question failed: no window server\n"), std::string::npos);
}

TEST_F(ShellTest, ASecondQuitWhileTheQuestionIsOpenDoesNotAskAgain) {
  make();
  start_copy();
  // Left empty if the answer never ran, so the check for false also proves that the inner call
  // took place.
  std::optional<bool> inner;
  desktop.answer = [&](const Alert&) {
    // Called on the same thread while `do_quit` is still waiting for its answer. It has to return
    // at once with a no: a second question would run this answer again, and so on without end.
    inner = shell->on_terminate();  // e.g. a logout while the alert shows
    return 0;
  };
  EXPECT_FALSE(shell->do_quit());
  EXPECT_EQ(inner, false);
  EXPECT_EQ(desktop.calls(), std::vector<std::string>{"ask"});
}

TEST_F(ShellTest, TheMenusQuitEndsTheApplicationOnlyWhenConfirmed) {
  make();
  start_copy();
  // The default answer is 0, so the question is asked and "terminate" does not follow.
  shell->on_menu(MenuAction::quit);
  EXPECT_EQ(desktop.calls(), std::vector<std::string>{"ask"});
  desktop.answer = [](const Alert&) { return 1; };
  shell->on_menu(MenuAction::quit);
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"ask", "ask", "terminate"}));
}

TEST_F(ShellTest, ClosingHidesUntilAQuitIsConfirmed) {
  make();
  // False means the window must not really close; it is hidden and the agent goes on.
  EXPECT_FALSE(shell->on_close());
  EXPECT_EQ(desktop.calls(), std::vector<std::string>{"hide"});
  EXPECT_FALSE(shell->agent()->stopping());
  EXPECT_TRUE(shell->do_quit());
  EXPECT_TRUE(shell->on_close());
  // A termination request after a confirmed quit ends at once.
  EXPECT_TRUE(shell->on_terminate());
  // Neither "hide" nor "ask" was added after the quit.
  EXPECT_EQ(desktop.calls(), std::vector<std::string>{"hide"});
}

TEST_F(ShellTest, MenuAndReopenShowTheWindowAndRescan) {
  make();
  shell->on_reopen();
  shell->on_menu(MenuAction::open);
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"show", "show"}));
  shell->on_menu(MenuAction::rescan);
  // No thread is running to take entries off the queue, so what the rescan put there can be read.
  const auto queued = shell->agent()->index_queue();
  EXPECT_EQ(queued, std::vector<std::string>{shell->agent()->internal().id});
  // The desktop now throws from `show_window`. The shell has to catch it and log it, or the call
  // below would end the test.
  desktop.show_fails = true;
  shell->on_reopen();
  EXPECT_NE(app_log().find(" show failed: no screen\n"), std::string::npos);
}

TEST_F(ShellTest, StatusLoopUpdatesEveryTwoSecondsOnTheAgentsClock) {
  make(/*fake_clock=*/true);
  plug("Backup A");
  shell->on_loop_started();
  ASSERT_TRUE(desktop.await_statuses(1));
  EXPECT_EQ(desktop.statuses()[0], (StatusTexts{"", "1 drive plugged in · cloud: off"}));
  EXPECT_EQ(thread_names().count("menubar"), 1u);

  // The loop must be asleep on the fake clock before time moves. If the clock were advanced too
  // early, the loop would start its two seconds later and the next update would not come.
  ASSERT_TRUE(clock.await_waiting(1));
  plug("Backup B");
  start_copy();
  // Nothing until the two seconds have passed.
  clock.advance(std::chrono::milliseconds(1999));
  // After 1999 ms the loop must still be asleep, with the new drive and the copy not yet shown;
  // the one millisecond below completes the two seconds.
  ASSERT_TRUE(clock.await_waiting(1));
  EXPECT_EQ(desktop.statuses().size(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(desktop.await_statuses(2));
  EXPECT_EQ(desktop.statuses()[1].line, "2 drives plugged in · cloud: off · copying 1");
  // Only the form is checked, since the exact share depends on how much the held copy has counted
  // so far.
  EXPECT_TRUE(std::regex_match(desktop.statuses()[1].title, std::regex(R"( \d+%)"))) << desktop.statuses()[1].title;

  // A confirmed quit ends the loop at its next turn.
  desktop.answer = [](const Alert&) { return 1; };
  ASSERT_TRUE(shell->do_quit());
  ASSERT_TRUE(clock.await_waiting(1));
  // Nothing wakes the loop early: it sees the quit when its two seconds are over and ends without
  // a third update.
  clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(eventually([] { return thread_names().count("menubar") == 0; }));
  EXPECT_EQ(desktop.statuses().size(), 2u);
}

TEST_F(ShellTest, BackgroundStartHidesTheDockIcon) {
  shell = std::make_unique<Shell>(options(/*background=*/true));
  shell->attach(desktop);
  shell->build_agent();
  shell->on_loop_started();
  // The status updates are recorded elsewhere, so hiding the icon is the only call expected, with
  // no window shown.
  EXPECT_EQ(desktop.calls(), std::vector<std::string>{"hide_dock"});
}

TEST_F(ShellTest, RunStartsTheAgentServesThePanelAndQuitsWhenTheLoopEnds) {
  std::promise<void> release;
  auto o = options();
  // The shared future can be copied, so the lambda keeps its own and hands another to the part.
  o.agent.make_parts = [held = release.get_future().share()](Agent&) {
    Parts p;
    p.housekeeping = std::make_unique<HeldHousekeeping>(held);
    return p;
  };
  shell = std::make_unique<Shell>(std::move(o));
  WindowSetup seen;
  std::multiset<std::string> names;
  int status = 0;
  // Stands in for the window loop: the shell's `run` is on the stack while this runs and goes on
  // to shut down when it returns.
  desktop.loop = [&](const WindowSetup& setup) {
    seen = setup;
    shell->on_loop_started();
    // The start-up thread would be gone quickly on its own; the held first step keeps it there
    // long enough to be seen with the other two.
    eventually([&] {
      names = thread_names();
      return names.count("web") && names.count("startup") && names.count("menubar");
    });
    // Released even when the names did not all appear, so a failed check does not leave the
    // start-up thread blocked while the shell shuts down.
    release.set_value();
    httplib::Client c("127.0.0.1", *shell->agent()->port());
    auto r = c.Get("/api/status");
    // -1 marks a request that got no answer, as distinct from one with a wrong status.
    status = r ? r->status : -1;
  };
  EXPECT_EQ(shell->run(desktop), 0);
  EXPECT_EQ(seen.url, "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_FALSE(seen.hidden);
  EXPECT_EQ(status, 200);
  // The names are in a multiset, so a thread started twice would show as 2.
  for (const char* n : {"web", "startup", "menubar"}) EXPECT_EQ(names.count(n), 1u) << n;
  // The loop ended without a quit: the shell quit on its own and stopped everything.
  EXPECT_TRUE(shell->quitting());
  EXPECT_EQ(shell->agent(), nullptr);
  // No copy was running, so the quit after the loop asked nothing.
  EXPECT_EQ(desktop.calls(), (std::vector<std::string>{"claim", "run"}));
  EXPECT_EQ(read_file(home / "port.txt"), std::to_string(port));
}

TEST_F(ShellTest, ASecondStartHandsOverAndBuildsNoAgent) {
  shell = std::make_unique<Shell>(options(/*background=*/true));
  // The claim fails as if another copy of the app were running. That is a normal end with status
  // 0, and with no agent built no database file appears in the data folder.
  desktop.claims = false;
  EXPECT_EQ(shell->run(desktop), 0);
  EXPECT_EQ(desktop.calls(), std::vector<std::string>{"claim background"});
  EXPECT_FALSE(fs::exists(home / "orvid.sqlite"));
  EXPECT_NE(app_log().find(" already running: handed over to the running Plenvik\n"), std::string::npos);
}

}  // namespace
}  // namespace orvid::shell

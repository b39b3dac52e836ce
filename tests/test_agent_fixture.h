/*
 * Builds an Agent that runs against two temporary folders and replaces its watcher, cloud,
 * thumbnail and housekeeping parts with fakes that append a line per call to one shared log. A
 * test sets the switches it needs, calls make(), then drives the agent: plug() lays out a drive
 * folder, a volume scan picks it up, and drain() runs the queued index work on the test's own
 * thread. The clock, the cloud link and the housekeeping choice must be set before make(), while
 * on_seed may be assigned later. Results are read back from the log, the database rows and the
 * outbox payloads.
 */
#pragma once
// A test agent over a temporary data folder and volumes root, with
// collaborators that write every call into one shared log.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvid/agent.h"
#include "orvid/agent_housekeeping.h"
#include "orvid/config.h"
#include "tests/folder_volumes.h"
#include "tests/testlib.h"

namespace orvid::agent::testing {

using orvid::testing::TempDir;

// Held by shared_ptr in the fixture and in each fake. The methods take the mutex because tests may
// call the agent from a second thread while the first is still inside an index pass.
struct Calls {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<GoneItem> gone;
  std::string gone_how;

  void add(std::string line) {
    std::lock_guard g(mutex);
    lines.push_back(std::move(line));
  }
  // Returns a copy, so the caller can walk it without the lock while other threads keep adding
  // lines.
  std::vector<std::string> all() const {
    std::lock_guard g(mutex);
    return lines;
  }
  // Compares whole lines: a logged "watch d1 whole" is not counted by count("watch d1").
  int count(const std::string& line) const {
    std::lock_guard g(mutex);
    int n = 0;
    for (const auto& l : lines) n += (l == line);
    return n;
  }
  void clear() {
    std::lock_guard g(mutex);
    lines.clear();
    gone.clear();
  }
};

class FakeWatcher final : public WatcherPart {
 public:
  explicit FakeWatcher(std::shared_ptr<Calls> c) : c_(std::move(c)) {}
  void start() override { c_->add("watcher.start"); }
  // No roots logs the word "whole"; roots {"a", "b"} on drive d1 log "watch d1 a,b".
  void watch(const Volume& d, const std::optional<std::vector<std::string>>& roots) override {
    std::string r = "whole";
    if (roots) {
      r.clear();
      for (const auto& x : *roots) r += (r.empty() ? "" : ",") + x;
    }
    c_->add("watch " + d.id + " " + r);
  }
  void unwatch(const std::string& id) override { c_->add("unwatch " + id); }
  void close_bursts() override { c_->add("watcher.close_bursts"); }
  void record_gone(const std::vector<GoneItem>& items, const std::string& how) override {
    // Has to come before the lock below: add() takes the same mutex, which is not recursive.
    c_->add("record_gone");
    std::lock_guard g(c_->mutex);
    c_->gone = items;
    c_->gone_how = how;
  }
  std::vector<JobRecord> detected_copies() const override { return {}; }
  void stop() override { c_->add("watcher.stop"); }
  // Logs first, then throws, so the call is on record even though the caller gets an exception to
  // deal with.
  void stop_observer() override {
    c_->add("watcher.stop_observer");
    throw std::runtime_error("observer already gone");
  }

 private:
  std::shared_ptr<Calls> c_;
};

class FakeCloud final : public CloudPart {
 public:
  explicit FakeCloud(std::shared_ptr<Calls> c) : c_(std::move(c)) {}
  // Fails in the same way as stop_observer(): the line is logged before the throw.
  void retry_stuck() override {
    c_->add("sync.retry_stuck");
    throw std::runtime_error("no cloud_stuck table");
  }
  void start() override { c_->add("sync.start"); }
  void wake() override { c_->add("sync.wake"); }
  void stop() override { c_->add("sync.stop"); }
  bool enabled() const override { return false; }
  std::string status() const override { return "off"; }
  SyncState state() const override { return SyncState{"off", std::nullopt, std::nullopt, 0}; }
  std::optional<std::string> fetch_thumb(const std::string&) override { return std::nullopt; }
  void mark_everything_dirty() override { c_->add("sync.mark_everything_dirty"); }
  void pull_drive_files(const std::string& id, const std::function<void(const json&)>&) override {
    c_->add("sync.pull_drive_files " + id);
  }
  json request(const std::string& method, const std::string& path, const std::optional<json>&) override {
    c_->add("sync.request " + method + " " + path);
    return nullptr;
  }

 private:
  std::shared_ptr<Calls> c_;
};

class FakeThumbs final : public ThumbsPart {
 public:
  explicit FakeThumbs(std::shared_ptr<Calls> c) : c_(std::move(c)) {}
  void start() override { c_->add("thumbs.start"); }
  void queue_drive(const Volume& d) override { c_->add("thumbs.queue " + d.id); }
  void stop() override { c_->add("thumbs.stop"); }
  ThumbQueue* queue() override { return nullptr; }
  std::string path_for(const std::string& key) const override { return "/thumbs/" + key + ".jpg"; }

 private:
  std::shared_ptr<Calls> c_;
};

class FakeHousekeeping final : public HousekeepingPart {
 public:
  FakeHousekeeping(std::shared_ptr<Calls> c, std::function<void(const std::string&)> on_seed)
      : c_(std::move(c)), on_seed_(std::move(on_seed)) {}
  void purge_skipped() override { c_->add("purge_skipped"); }
  int remove_duplicate_drives() override {
    c_->add("remove_duplicate_drives");
    return 0;
  }
  void check_cloud_target() override { c_->add("check_cloud_target"); }
  void finish_interrupted_jobs() override { c_->add("finish_interrupted_jobs"); }
  void cloud_dedupe() override { c_->add("cloud_dedupe"); }
  // The hook runs on the calling thread, so the index pass stands still inside this call until the
  // hook returns. Tests use that to act in the middle of a pass.
  void seed_from_cloud(const std::string& id) override {
    c_->add("seed " + id);
    if (on_seed_) on_seed_(id);
  }
  void forget_disk_images(const std::vector<std::string>& mounts) override {
    c_->add("forget_disk_images " + std::to_string(mounts.size()));
  }
  void drive_mounted(const Volume& d) override { c_->add("drive_mounted " + d.id); }

 private:
  std::shared_ptr<Calls> c_;
  std::function<void(const std::string&)> on_seed_;
};

class AgentTest : public ::testing::Test {
 protected:
  TempDir home;
  TempDir vols;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  // Runs at the start of each index pass (where the cloud seeding happens).
  std::function<void(const std::string&)> on_seed;
  // The agent's clock; the computer's when null. Tests that drive time point
  // it at fake_clock, which outlives the agent.
  plat::FakeClock fake_clock;
  plat::Clock* clock = nullptr;
  // Declared after the folders, the log, the hook and fake_clock, so it is destroyed before them.
  std::unique_ptr<Agent> agent;
  // The agent's own housekeeping instead of the recording fake.
  bool real_housekeeping = false;
  // What that housekeeping sees of the cloud; the agent's default when unset.
  std::function<std::unique_ptr<HousekeepingCloud>(Agent&)> cloud_link;

  void make(const json& extra = json::object(), bool fakes = true) {
    config::SettingsMap cfg = config::DEFAULTS();
    cfg["volumes_root"] = vols.str();
    cfg["internal_paths"] = json::array();
    // Applied last, so a test's own settings win over the defaults and over the two paths set
    // above.
    for (const auto& [k, v] : extra.items()) cfg[k] = v;
    Options o;
    o.data_dir = home.str();
    o.cfg = cfg;
    o.make_volume_source = orvid::testing::folder_volumes;
    o.clock = clock;
    if (fakes) {
      o.make_parts = [this](Agent&) {
        Parts p;
        p.watcher = std::make_unique<FakeWatcher>(calls);
        p.sync = std::make_unique<FakeCloud>(calls);
        p.thumbs = std::make_unique<FakeThumbs>(calls);
        // Without a fake the slot stays empty, which leaves the agent to its own housekeeping.
        if (!real_housekeeping)
          p.housekeeping = std::make_unique<FakeHousekeeping>(calls, [this](const std::string& id) {
            // Reads the member at call time instead of copying it, so a hook assigned after make()
            // still takes effect.
            if (on_seed) on_seed(id);
          });
        return p;
      };
    }
    o.make_cloud_link = cloud_link;
    agent = std::make_unique<Agent>(std::move(o));
    // Brings the schema up here, because tests query and insert rows straight after make().
    agent->db().upgrade();
  }

  // A backup drive: a folder in the volumes root holding the given files.
  std::string plug(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files = {}) {
    // Only creates the folder; the agent doesn't know the drive until its next volume scan.
    auto root = vols / name;
    std::filesystem::create_directories(root);
    for (const auto& [rel, content] : files) orvid::testing::write_file(root / rel, content);
    return root.string();
  }

  // Looks at mounted volumes only. A miss is recorded as a test failure and gives an empty id, so
  // the test runs on.
  std::string id_of(const std::string& volume_name) const {
    for (const auto& v : agent->volumes())
      if (v.volume_name == volume_name) return v.id;
    ADD_FAILURE() << "no mounted volume named " << volume_name;
    return "";
  }

  std::vector<db::Row> events(const std::string& kind) {
    return agent->db().q("SELECT * FROM events WHERE kind = ? ORDER BY id", {kind});
  }

  std::optional<db::Row> drive_row(const std::string& id) {
    return agent->db().one("SELECT * FROM drives WHERE id = ?", {id});
  }

  // Gives nullopt when nothing is queued under that table and key, which tests use to prove that
  // something was not sent.
  std::optional<json> outbox(const std::string& tbl, const std::string& key) {
    auto row = agent->db().one("SELECT payload FROM outbox WHERE tbl = ? AND key = ?", {tbl, key});
    if (!row) return std::nullopt;
    return json::parse((*row)["payload"].get<std::string>());
  }

  // Runs every waiting index entry on this thread.
  int drain() {
    // The zero timeout makes a step return at once when the queue is empty, which ends the loop.
    int n = 0;
    while (agent->_index_step(std::chrono::milliseconds(0))) ++n;
    return n;
  }
};

}  // namespace orvid::agent::testing

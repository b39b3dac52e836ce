/*
 * Builds a real DriveWatcher on a temporary database, with fake drives and an observer that acts
 * only when the test tells it to. A test first calls watch(), which gives the observer a sink for
 * the drive; arrive() or emit() then hands an event to that sink on the calling thread, and
 * flush() turns what was gathered into rows. Helpers such as lines() and deletions() read those
 * rows back. Sending an event for a root with no live watch throws, so the watch has to come
 * first.
 */
#pragma once
// A watcher over a temporary catalogue and drive folders, with an observer
// the test drives by hand (events, dropped events, lost roots) and a fake
// clock, so the rules run without the kernel and without sleeping.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvid/config.h"
#include "orvid/db.h"
#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/watcher.h"
#include "tests/fake_host.h"
#include "tests/testlib.h"

namespace orvid::watcher::testing {

namespace fs = std::filesystem;
using orvid::testing::TempDir;
using orvid::testing::write_file;

// Waits (in real time, at most 20 s) until `done` holds.
template <typename F>
bool wait_until(F&& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the clock, so one that already holds returns without a sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Keeps the sinks it is given and calls one only when the test asks. Handles rise from 1 and an
// unscheduled entry stays in the map with live off, so map order is scheduling order.
class FakeObserver final : public Observer {
 public:
  struct Watch {
    std::string root;
    WatchSink sink;
    bool live = true;
  };

  void start() override { ++started; }
  Handle schedule(const std::string& root, WatchSink sink) override {
    std::lock_guard g(m);
    // Roots put in refuse fail with the same exception type the native observer throws for a
    // folder it cannot watch.
    if (refuse.count(root)) throw std::runtime_error("no such luck");
    const Handle h = next++;
    watches[h] = Watch{root, std::move(sink)};
    return h;
  }
  void unschedule(Handle h) override {
    std::lock_guard g(m);
    if (auto it = watches.find(h); it != watches.end()) it->second.live = false;
  }
  void stop() override { ++stopped; }

  // The live roots, in the order scheduled.
  std::vector<std::string> live_roots() const {
    std::lock_guard g(m);
    std::vector<std::string> out;
    for (const auto& [h, w] : watches)
      if (w.live) out.push_back(w.root);
    return out;
  }
  // The sink of the live watch of `root`.
  WatchSink sink(const std::string& root) const {
    std::lock_guard g(m);
    for (const auto& [h, w] : watches)
      if (w.live && w.root == root) return w.sink;
    throw std::logic_error("no live watch of " + root);
  }
  // sink() returns a copy and drops the lock before the callback runs, so the callback may
  // schedule or unschedule without deadlocking on m.
  void emit(const std::string& root, const FsEvent& ev) const { sink(root).event(ev); }

  mutable std::mutex m;
  std::map<Handle, Watch> watches;
  std::set<std::string> refuse;
  Handle next = 1;
  int started = 0, stopped = 0;
};

class RecordingThumbs final : public ThumbQueue {
 public:
  void queue_file(const std::string& path, const std::string& name, std::int64_t size, int priority) override {
    std::lock_guard g(m);
    files.push_back(path + "|" + name + "|" + std::to_string(size) + "|" + std::to_string(priority));
  }
  std::mutex m;
  std::vector<std::string> files;
};

// Member order matters: home comes before home_var, which reads its path, and w comes after the
// database, settings and host it is built on, so it is destroyed before them.
class WatcherTest : public ::testing::Test {
 protected:
  TempDir home, vols;
  // Nobody's own Trash is looked at.
  orvid::testing::EnvVar home_var{"HOME", home.str()};
  std::unique_ptr<db::DB> db;
  std::unique_ptr<config::Settings> cfg;
  orvid::testing::FakeHost host;
  // Owned by w, so it is valid only while the w made in SetUp lives; StormTest replaces w and must
  // not use it.
  FakeObserver* obs = nullptr;
  std::unique_ptr<DriveWatcher> w;
  Volume cer, bak;

  void SetUp() override {
    log::set_file((home / "orvid.log").string());
    db = std::make_unique<db::DB>((home / "orvid.sqlite").string());
    db->upgrade();
    cfg = std::make_unique<config::Settings>(config::DEFAULTS(), home.str());
    auto o = std::make_unique<FakeObserver>();
    obs = o.get();
    w = std::make_unique<DriveWatcher>(*db, *cfg, host, std::move(o));
    cer = drive("drv-cer", "CER_01", "Ceremony");
    bak = drive("drv-bak", "BAK_02", "Backup B");
  }

  // Destroys the watcher while a derived fixture's members, such as DeletionTest's os_, still
  // exist; those go before the members declared here.
  void TearDown() override { w.reset(); }

  // A mounted drive: a folder in the volumes folder, known to the host and the catalogue.
  Volume drive(const std::string& id, const std::string& name, std::optional<std::string> label) {
    fs::create_directories(vols / name);
    host.add_volume(id, (vols / name).generic_string(), "external", label);
    Volume v = host.volumes_snapshot().volumes.back();
    v.last_seen = db::now_iso();
    db->upsert_drive(v);
    if (label) db->x("UPDATE drives SET label = ? WHERE id = ?", {*label, id});
    return v;
  }

  std::string abs(const Volume& d, const std::string& rel) const { return d.mount_point + "/" + rel; }

  // Writes a file on the drive (sparse when `size` is given) and reports it.
  void arrive(const Volume& d, const std::string& rel, std::int64_t size = 5, const std::string& type = "created") {
    const fs::path p = abs(d, rel);
    fs::create_directories(p.parent_path());
    write_file(p, "");
    fs::resize_file(p, static_cast<std::uintmax_t>(size));
    obs->emit(d.mount_point, FsEvent{type, p.generic_string(), "", false});
  }

  // A file already catalogued and on the drive.
  void known(const Volume& d, const std::string& rel, std::int64_t size = 5) {
    // No event is sent: the row is written directly, with the size and time the file really has on
    // disk.
    const fs::path p = abs(d, rel);
    fs::create_directories(p.parent_path());
    write_file(p, std::string(static_cast<std::size_t>(size), 'k'));
    // The file clock's epoch need not be the Unix one, so the time goes through to_sys before it
    // becomes seconds.
    const double mtime = std::chrono::duration<double>(
                             std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch())
                             .count();
    db->put_file(d.id, rel, size, mtime);
  }

  // Moves only the host's fake clock; wait_until still runs on real time.
  void advance(double seconds) {
    host.fake_clock.advance(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
  }

  bool present(const Volume& d, const std::string& rel) {
    auto row = db->one("SELECT present FROM files WHERE drive_id = ? AND path = ?", {d.id, rel});
    // False both for a path without a row and for a row marked as gone.
    return row && (*row)["present"] == 1;
  }

  std::vector<std::string> lines(const std::string& kind) {
    std::vector<std::string> out;
    for (auto& r : db->q("SELECT message FROM events WHERE kind = ? ORDER BY id", {kind}))
      out.push_back(r["message"].get<std::string>());
    return out;
  }

  std::vector<db::Row> deletions() { return db->q("SELECT * FROM deletions ORDER BY id"); }

  std::optional<db::Row> job(const std::string& id) { return db->one("SELECT * FROM copy_jobs WHERE id = ?", {id}); }

  std::string log_text() {
    return fs::exists(home / "orvid.log") ? orvid::testing::read_file(home / "orvid.log") : "";
  }
};

}  // namespace orvid::watcher::testing

/*
 * Runs real copy jobs against a temporary folder and reads their outcome back from the database.
 * Env brings the database up to date before it builds the engine, and run() starts a job, waits
 * until the engine is idle and returns the saved row, so tests see finished state.
 */
#pragma once
// What the copy engine's tests share: an engine over a temporary database and
// settings, and small file helpers.
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "orvid/copier.h"
#include "tests/fake_host.h"
#include "tests/testlib.h"

namespace orvid::copier {
namespace {

using orvid::testing::read_file;
using orvid::testing::TempDir;
using orvid::testing::write_file;
namespace fs = std::filesystem;

class FakeThumbs : public ThumbQueue {
 public:
  void queue_file(const std::string& path, const std::string& name, std::int64_t, int priority) override {
    // Calls may come from the engine's threads, so the list is guarded.
    std::lock_guard g(m);
    queued.push_back(path + "|" + name + "|" + std::to_string(priority));
  }
  std::mutex m;
  std::vector<std::string> queued;
};

using orvid::testing::FakeHost;

// A data folder, a database, settings and an engine, all removed afterwards.
struct Env {
  // The order of the members matters: the engine is destroyed before the database, settings and
  // host it was given, and the folder goes last.
  TempDir tmp;
  db::DB db{(tmp / "orvid.sqlite").string()};
  // Exists to run the upgrade between opening the database and building the engine.
  bool upgraded = (db.upgrade(), true);
  config::Settings cfg{config::DEFAULTS(), (tmp / "data").string()};
  FakeHost host;
  std::unique_ptr<CopyEngine> eng = std::make_unique<CopyEngine>(db, cfg, host);

  std::string dir(const std::string& rel) {
    auto p = tmp / rel;
    fs::create_directories(p);
    return p.generic_string();
  }
  // Starts a copy and waits for its end; returns the saved row.
  db::Row run(const std::vector<std::string>& src, const std::vector<std::string>& dst, bool contents = false) {
    auto id = eng->start(src, dst, std::nullopt, "copy", contents);
    eng->wait_idle();
    return job(id);
  }
  db::Row job(const std::string& id) {
    auto r = db.one("SELECT * FROM copy_jobs WHERE id = ?", {id});
    EXPECT_TRUE(r.has_value());
    return r.value_or(db::Row::object());
  }
  std::vector<db::Row> items(const std::string& id) {
    return db.q("SELECT * FROM copy_items WHERE job_id = ? ORDER BY dest", {id});
  }
  std::vector<db::Row> events(const std::string& kind) {
    return db.q("SELECT * FROM events WHERE kind = ? ORDER BY id", {kind});
  }
};

// The same seed gives the same bytes, so tests regenerate the expected content.
inline std::string random_bytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

using orvid::testing::set_mtime;

inline double mtime_of(const fs::path& p) {
  const auto info = sys::file_info(p.string());
  return info ? info->mtime : -1;
}

// Finds leftover temporaries at any depth; `root` must exist or the iterator throws.
inline std::vector<std::string> dbparts(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.path().string().ends_with(".dbpart")) out.push_back(e.path().string());
  return out;
}

}  // namespace
}  // namespace orvid::copier

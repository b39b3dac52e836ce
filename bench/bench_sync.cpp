// The cloud client's costs: building one full batch with a large backlog, and
// draining a 1,000,000-file catalogue to a cloud in this process (pushes
// against the least the budget allows, the agent's CPU per push, and the
// status answer's latency meanwhile).
// ORVID_BENCH_KEEP=<folder>: keep each drain's written catalogue there and
// start later runs from a copy of it (writing one takes longer than the drain).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "orvid/agent.h"
#include "orvid/config.h"
#include "orvid/server.h"
#include "orvid/sync.h"
#include "tests/fake_cloud.h"
#include "tests/fake_host.h"

namespace {

namespace fs = std::filesystem;
using orvid::json;
using orvid::sync::CloudSync;

fs::path fresh_home(const char* name) {
  auto home = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(std::random_device{}()));
  fs::create_directories(home);
  return home;
}

// Under `perf record --control fifo:<ctl> -D -1`, with PERF_CTL_FIFO=<ctl>, only
// the drain itself is recorded, not the catalogue's set-up.
void perf_control(const char* command) {
  if (const char* fifo = std::getenv("PERF_CTL_FIFO")) {
    if (std::FILE* f = std::fopen(fifo, "w")) {
      std::fputs(command, f);
      std::fclose(f);
    }
  }
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// `folders` folders of `per_folder` files on 20 drives, every folder dirty.
void write_catalogue(orvid::db::DB& db, int folders, int per_folder) {
  std::lock_guard g(db.lock());
  for (int f = 0; f < folders; ++f) {
    const std::string drive = "drv-" + std::to_string(f % 20);
    const std::string folder = "Weddings/2024-" + std::to_string(f) + "/CARD_A";
    for (int i = 0; i < per_folder; ++i)
      db.put_file(drive, folder + "/IMG_" + std::to_string(1000 + i) + ".CR3", 25'000'000 + i, 1.7e9 + i, false);
  }
  db.commit();
}

// A week's worth of records: feed lines, deletions, jobs, drives.
void write_outbox(orvid::db::DB& db, int rows) {
  std::lock_guard g(db.lock());
  for (int i = 0; i < rows; ++i) {
    const int kind = i % 10;
    if (kind < 7) {
      db.enqueue("events", "e" + std::to_string(i),
                 json{{"at", "2026-01-01T00:00:00+00:00"}, {"drive_id", "drv-1"}, {"kind", "files_arrived"},
                      {"message", "312 files arrived on 'Wedding B' (7.8 GB)"}, {"bytes", 7'800'000'000},
                      {"count", 312}, {"machine_name", "Studio Mac"}},
                 false);
    } else if (kind < 9) {
      db.enqueue("deletions", "x" + std::to_string(i),
                 json{{"at", "2026-01-01T00:00:00+00:00"}, {"drive_id", "drv-1"}, {"folder", "Weddings/A"},
                      {"name", "IMG_" + std::to_string(i) + ".CR3"}, {"how", "trash"}, {"local_id", i}},
                 false);
    } else {
      db.enqueue("copy_jobs", "job-" + std::to_string(i),
                 json{{"id", "job-" + std::to_string(i)}, {"mode", "offload"}, {"status", "done"},
                      {"dest_paths", {"/Volumes/A/Weddings", "/Volumes/B/Weddings"}}},
                 false);
    }
  }
  db.commit();
}

// --- one full batch with 100,000 dirty folders and 50,000 outbox rows ---

struct Backlog {
  fs::path home = fresh_home("bench-sync-build");
  orvid::testing::FakeHost host;
  orvid::config::Settings cfg{orvid::config::DEFAULTS(), home.string()};
  orvid::db::DB db{(home / "orvid.sqlite").string()};
  std::unique_ptr<CloudSync> sync;

  Backlog() {
    db.upgrade();
    write_catalogue(db, 100'000, 2);
    write_outbox(db, 50'000);
    sync = std::make_unique<CloudSync>(db, cfg, host);
  }
  ~Backlog() {
    sync.reset();
    fs::remove_all(home);
  }
};

void BM_BuildFullBatch(benchmark::State& state) {
  static Backlog b;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto batch = b.sync->build_payload(true);
    std::string text;
    batch.write_text(text);
    bytes = text.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  const auto batch = b.sync->build_payload(true);
  const json body = batch.whole_body();
  for (const auto& [key, list] : body.items())
    if (key != "machine") state.counters["rows_" + key] = static_cast<double>(list.size());
}
BENCHMARK(BM_BuildFullBatch)->Unit(benchmark::kMillisecond);

// --- draining 1,000,000 files in 20,000 folders ---

std::optional<fs::path> kept_catalogue(int folders, int per_folder) {
  const char* keep = std::getenv("ORVID_BENCH_KEEP");
  if (!keep) return std::nullopt;
  return fs::path(keep) / ("drain-" + std::to_string(folders) + "x" + std::to_string(per_folder) + ".sqlite");
}

// A copy of the catalogue as written, every folder still dirty.
void keep_catalogue(orvid::db::DB& db, const fs::path& to) {
  fs::create_directories(to.parent_path());
  const std::string part = to.string() + ".part";
  fs::remove(part);
  db.exec("VACUUM INTO ?", {part});
  fs::rename(part, to);
}

struct Drain {
  fs::path home = fresh_home("bench-sync-drain");
  std::string ca = (home / "ca.pem").string();
  orvid::testing::FakeCloud cloud{ca};
  orvid::plat::FakeClock clock;
  std::unique_ptr<orvid::Agent> agent;
  std::unique_ptr<orvid::server::StatusReader> reader;

  Drain(int folders, int per_folder) {
    orvid::config::SettingsMap cfg = orvid::config::DEFAULTS();
    fs::create_directories(home / "vols");
    cfg["volumes_root"] = (home / "vols").string();
    cfg["internal_paths"] = json::array();
    cfg["cloud_url"] = cloud.url();
    cfg["cloud_token"] = orvid::testing::FakeCloud::TOKEN;
    orvid::agent::Options o;
    o.data_dir = home.string();
    o.cfg = cfg;
    o.clock = &clock;
    const std::string ca_path = ca;
    o.make_parts = [ca_path](orvid::Agent& a) {
      orvid::Parts p;
      p.sync = std::make_unique<CloudSync>(a.db(), a.settings(), a,
                                           orvid::sync::Options{orvid::sync::TlsSettings{ca_path}});
      return p;
    };
    const std::optional<fs::path> kept = kept_catalogue(folders, per_folder);
    if (kept && fs::exists(*kept)) fs::copy_file(*kept, orvid::config::db_path(home.string()));
    agent = std::make_unique<orvid::Agent>(std::move(o));
    agent->db().upgrade();
    if (!kept || !fs::exists(*kept)) {
      write_catalogue(agent->db(), folders, per_folder);
      if (kept) keep_catalogue(agent->db(), *kept);
    }
    agent->start();
    // The loop's first turn has run and it now waits on the clock, which
    // nothing moves: the benchmark drives the turns itself.
    clock.await_waiting(1);
    reader = std::make_unique<orvid::server::StatusReader>(orvid::config::db_path(home.string()));
  }
  ~Drain() {
    agent.reset();
    fs::remove_all(home);
  }

  // The fewest pushes the budget allows for what waits now.
  double least_pushes() {
    CloudSync& sync = *agent->cloud_sync();
    double bytes = 0, rows = 0;
    for (const auto& d : agent->db().q("SELECT drive_id, folder FROM cloud_dirty")) {
      for (const auto& row : sync._folder_rows(d.at("drive_id"), d.at("folder"))) {
        bytes += static_cast<double>(orvid::sync::char_length(row["listing"].get<std::string>()) + 120);
        rows += 1;
      }
    }
    const double statements = std::ceil(rows / orvid::sync::per_stmt("folders"));
    return std::max(std::ceil(bytes / orvid::sync::MAX_BYTES), std::ceil(statements / (orvid::sync::MAX_STATEMENTS - 1)));
  }
};

void BM_Drain(benchmark::State& state) {
  for (auto _ : state) {
    Drain d(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    CloudSync& sync = *d.agent->cloud_sync();
    const double least = d.least_pushes();
    std::atomic<bool> done{false};
    std::vector<double> latencies;
    std::thread panel([&] {
      while (!done) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(orvid::server::status(*d.agent, d.reader.get()).dump());
        latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a panel polls, it does not spin
      }
    });
    const auto pushes0 = d.cloud.pushes();
    const double cpu0 = thread_cpu_ms();
    perf_control("enable\n");
    while (sync.pending() > 0) sync.turn();
    perf_control("disable\n");
    const double cpu = thread_cpu_ms() - cpu0;
    const double pushes = static_cast<double>(d.cloud.pushes() - pushes0);
    done = true;
    panel.join();
    std::sort(latencies.begin(), latencies.end());
    state.counters["pushes"] = pushes;
    state.counters["least_pushes"] = least;
    state.counters["over_least_pct"] = 100.0 * (pushes - least) / least;
    state.counters["cpu_ms_per_push"] = cpu / pushes;
    state.counters["status_p50_ms"] = latencies[latencies.size() / 2];
    state.counters["status_p99_ms"] = latencies[latencies.size() * 99 / 100];
    state.counters["status_samples"] = static_cast<double>(latencies.size());
  }
}
// Folders, files per folder: 1,000,000 files; a smaller catalogue for profiling.
BENCHMARK(BM_Drain)->Args({20'000, 50})->Args({2'000, 50})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

// Cost of building the status answer with 20 mounted drives, through the
// status's own read connection and through the shared database.
// (The end-to-end latency under an index pass is bench/bench_status.js.)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "orvid/agent.h"
#include "orvid/config.h"
#include "orvid/server.h"

namespace {

namespace fs = std::filesystem;

// A running agent over 20 one-file folders that play the mounted drives, plus the separate read
// connection that one of the two benchmarks uses. The constructor returns only when the agent
// lists all 20 volumes, so no measurement sees a shorter status.
struct Setup {
  fs::path home;
  std::unique_ptr<orvid::Agent> agent;
  std::unique_ptr<orvid::server::StatusReader> reader;

  Setup() {
    // The random suffix keeps two runs at the same time out of each other's folder.
    home = fs::temp_directory_path() / ("bench-server-" + std::to_string(std::random_device{}()));
    const fs::path vols = home / "vols";
    for (int i = 0; i < 20; ++i) {
      fs::create_directories(vols / ("Drive " + std::to_string(i)));
      std::ofstream(vols / ("Drive " + std::to_string(i)) / "a.jpg") << "x";
    }
    orvid::config::SettingsMap cfg = orvid::config::DEFAULTS();
    cfg["volumes_root"] = vols.string();
    orvid::agent::Options o;
    o.data_dir = home.string();
    o.cfg = cfg;
    agent = std::make_unique<orvid::Agent>(std::move(o));
    agent->start();
    while (agent->volumes().size() < 20) agent->scan_volumes();
    reader = std::make_unique<orvid::server::StatusReader>(orvid::config::db_path(home.string()));
  }
  ~Setup() {
    // The agent must end before its data folder is deleted, or it could still be working on files
    // that are going away.
    agent.reset();
    fs::remove_all(home);
  }
};

// Built on the first call and shared by both benchmarks. They call it before their timed loop, so
// the slow set-up is not counted.
Setup& setup() {
  static Setup s;
  return s;
}

void BM_StatusOwnConnection(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto st = orvid::server::status(*s.agent, s.reader.get());
    // Turning the answer into text is part of the measured time, here and in the shared-database
    // benchmark.
    benchmark::DoNotOptimize(st.dump());
  }
}
BENCHMARK(BM_StatusOwnConnection)->Unit(benchmark::kMicrosecond);

void BM_StatusSharedDb(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto st = orvid::server::status(*s.agent);
    benchmark::DoNotOptimize(st.dump());
  }
}
BENCHMARK(BM_StatusSharedDb)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

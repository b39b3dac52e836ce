// Index speed on a prepared tree. Driven by bench/bench_indexer.sh, which
// builds the tree, times `find` on it and measures peak memory.
//
//   ORVID_BENCH_TREE  the drive's folder (required)
//   ORVID_BENCH_DB    the catalogue file (default /tmp/orvid-bench.sqlite)
//   ORVID_BENCH_ITER  iterations per benchmark (default 3)
//
// "walk" only lists the tree; "first_index" starts from an empty catalogue every iteration and leaves the
// last one in place; "reindex" runs on the catalogue as it finds it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "orvid/config.h"
#include "orvid/db.h"
#include "orvid/indexer.h"

namespace {

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

orvid::Volume bench_drive(const std::string& tree) {
  orvid::Volume v;
  v.id = "drv-bench";
  v.volume_name = "bench";
  v.mount_point = tree;
  return v;
}

void remove_db(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix);
}

// The walk alone, for comparison with `find`.
void walk_only(benchmark::State& state, const std::string& tree) {
  const auto& cfg = orvid::config::DEFAULTS();
  for (auto _ : state) {
    std::int64_t n = 0, bytes = 0;
    for (const auto& item : orvid::indexer::Walk(tree, cfg)) {
      ++n;
      bytes += item.size;
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["files"] = static_cast<double>(n);
  }
}

void first_index(benchmark::State& state, const std::string& tree, const std::string& db_path) {
  const auto& cfg = orvid::config::DEFAULTS();
  for (auto _ : state) {
    state.PauseTiming();
    remove_db(db_path);
    auto db = std::make_unique<orvid::db::DB>(db_path);
    db->upgrade();
    state.ResumeTiming();
    const auto r = orvid::indexer::index_drive(*db, bench_drive(tree), cfg);
    state.counters["files"] = static_cast<double>(r.total);
    state.counters["changed"] = static_cast<double>(r.changed);
  }
}

void reindex(benchmark::State& state, const std::string& tree, const std::string& db_path) {
  const auto& cfg = orvid::config::DEFAULTS();
  orvid::db::DB db(db_path);
  db.upgrade();
  for (auto _ : state) {
    const auto r = orvid::indexer::index_drive(db, bench_drive(tree), cfg);
    state.counters["files"] = static_cast<double>(r.total);
    state.counters["changed"] = static_cast<double>(r.changed);
    if (r.changed != 0) state.SkipWithError("the tree changed or was never indexed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tree = env("ORVID_BENCH_TREE", "");
  if (tree.empty()) {
    std::cerr << "set ORVID_BENCH_TREE to a folder (see bench/bench_indexer.sh)\n";
    return 2;
  }
  const std::string db_path = env("ORVID_BENCH_DB", "/tmp/orvid-bench.sqlite");
  const int iters = std::max(1, std::atoi(env("ORVID_BENCH_ITER", "3").c_str()));
  benchmark::RegisterBenchmark("walk", walk_only, tree)->Iterations(iters)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("first_index", first_index, tree, db_path)
      ->Iterations(iters)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("reindex", reindex, tree, db_path)->Iterations(iters)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

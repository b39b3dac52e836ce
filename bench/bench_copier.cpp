// Copy-engine throughput and memory on real files. Driven by
// bench/bench_copier.sh, which prepares the sources and the baselines
// (tee, cp, cat); run alone it needs:
//   ORVID_BENCH_SRC   a file or folder to copy
//   ORVID_BENCH_DEST  a folder; the copies go to DEST/d1 and DEST/d2
//   ORVID_BENCH_DATA  (optional) the agent's data folder, default DEST/agent-data
// Reported per run: copy_s (start to the end of the copy pass), copy_cpu_s
// (the process's CPU time, user and system, in the copy pass), verify_s
// (verification pass), rss_growth_MB (highest resident size during the job
// less the size before it).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "orvid/copier.h"
#include "tests/fake_host.h"

namespace {

namespace fs = std::filesystem;
using namespace orvid;

// CPU time (user + system) of the whole process so far, in seconds.
double cpu_s() {
  rusage u {};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

class Host : public orvid::testing::FakeHost {
 public:
  Host() { use_system_clock = true; }
};

void BM_CopyJob(benchmark::State& state) {
  const char* src = std::getenv("ORVID_BENCH_SRC");
  const char* dest = std::getenv("ORVID_BENCH_DEST");
  if (!src || !dest) {
    state.SkipWithError("set ORVID_BENCH_SRC and ORVID_BENCH_DEST");
    return;
  }
  // The agent's data folder (its database); by default on the destinations'
  // disk, ORVID_BENCH_DATA puts it elsewhere, as the computer's own disk is
  // when copying to external drives.
  const char* data_env = std::getenv("ORVID_BENCH_DATA");
  const fs::path data = data_env ? fs::path(data_env) : fs::path(dest) / "agent-data";
  fs::create_directories(data);
  db::DB database((data / "orvid.sqlite").string());
  database.upgrade();
  config::Settings cfg(config::DEFAULTS(), data.string());
  Host host;

  for (auto _ : state) {
    fs::remove_all(fs::path(dest) / "d1");
    fs::remove_all(fs::path(dest) / "d2");
    copier::CopyEngine engine(database, cfg, host);
    std::mutex m;
    long base = rss_kb(), peak = base;
    auto t0 = std::chrono::steady_clock::now();
    auto t_copy = t0;
    auto last_look = t0;
    const double cpu0 = cpu_s();
    double cpu_copy = cpu0;
    engine.set_test_hooks({
        .before_verify =
            [&](const std::string&) {
              std::lock_guard g(m);
              t_copy = std::chrono::steady_clock::now();
              cpu_copy = cpu_s();
              peak = std::max(peak, rss_kb());
            },
        // A look at /proc per chunk would cost a small file's copy as much
        // as the copy itself: the size is read every 10 ms instead.
        .after_chunk =
            [&](const std::string&, std::int64_t) {
              std::lock_guard g(m);
              const auto now = std::chrono::steady_clock::now();
              if (now - last_look < std::chrono::milliseconds(10)) return;
              last_look = now;
              peak = std::max(peak, rss_kb());
            },
    });
    auto id = engine.start({src}, {(fs::path(dest) / "d1").string(), (fs::path(dest) / "d2").string()});
    engine.wait_idle();
    auto t_end = std::chrono::steady_clock::now();
    auto row = database.one("SELECT status, error, total_bytes FROM copy_jobs WHERE id = ?", {id});
    if (!row || (*row)["status"] != "done") {
      state.SkipWithError(row ? (*row)["error"].dump().c_str() : "job row missing");
      return;
    }
    peak = std::max(peak, rss_kb());
    double copy_s = std::chrono::duration<double>(t_copy - t0).count();
    double verify_s = std::chrono::duration<double>(t_end - t_copy).count();
    state.SetIterationTime(copy_s + verify_s);
    state.counters["copy_s"] = copy_s;
    state.counters["verify_s"] = verify_s;
    state.counters["copy_cpu_s"] = cpu_copy - cpu0;
    state.counters["rss_growth_MB"] = static_cast<double>(peak - base) / 1024.0;
    state.counters["total_MB"] = (*row)["total_bytes"].get<double>() / 1e6;
  }
}
BENCHMARK(BM_CopyJob)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

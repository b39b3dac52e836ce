// Watcher speed, two figures:
//   flush   - one flush of 10,000 pending new files (100 folders of 100), then
//             one of the same 10,000 paths modified; target well under 1 s.
//   stream  - 100,000 files written by another process (python3) into a
//             watched drive through the inotify observer and the 3-second
//             flush loop: how long after the last file lands every one is
//             catalogued (target 10 s), and whether the catalogue then equals
//             a walk of the drive (no event lost).
//
//   ORVID_BENCH_DIR    where to make the drives (default: the temp folder)
//   ORVID_BENCH_FILES  files of the stream run (default 100000; 0 skips it)
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "orvid/config.h"
#include "orvid/db.h"
#include "orvid/log.h"
#include "orvid/watcher.h"
#include "tests/fake_host.h"

namespace {

namespace fs = std::filesystem;
using namespace orvid;
using Clock = std::chrono::steady_clock;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// An observer that delivers nothing: the flush run is driven by touch().
class Quiet final : public watcher::Observer {
 public:
  void start() override {}
  Handle schedule(const std::string&, watcher::WatchSink) override { return 1; }
  void unschedule(Handle) override {}
  void stop() override {}
};

struct Bench {
  fs::path dir;
  std::unique_ptr<db::DB> db;
  config::Settings cfg{config::DEFAULTS(), ""};
  testing::FakeHost host;
  Volume drive;

  explicit Bench(const std::string& name) {
    const char* base = std::getenv("ORVID_BENCH_DIR");
    dir = fs::path(base && *base ? base : fs::temp_directory_path().string()) / ("orvid-bench-watch-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir / "drive");
    log::set_file((dir / "orvid.log").string());
    db = std::make_unique<db::DB>((dir / "orvid.sqlite").string());
    db->upgrade();
    host.add_volume("drv-bench", (dir / "drive").string(), "external", "Bench");
    drive = host.volumes_snapshot().volumes.back();
    db->upsert_drive(drive);
  }
  ~Bench() { fs::remove_all(dir); }

  std::int64_t present() {
    return (*db->one("SELECT COUNT(*) AS n FROM files WHERE present = 1"))["n"].get<std::int64_t>();
  }
};

void flush_run() {
  Bench b("flush");
  watcher::DriveWatcher w(*b.db, b.cfg, b.host, std::make_unique<Quiet>());
  w.watch(b.drive, std::nullopt);
  std::vector<std::string> paths;
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(b.dir / "drive" / ("Day " + std::to_string(d)));
    for (int f = 0; f < 100; ++f) {
      paths.push_back((b.dir / "drive" / ("Day " + std::to_string(d)) / ("IMG_" + std::to_string(f) + ".CR3")).string());
      std::ofstream(paths.back()) << "photo " << f;
    }
  }
  for (const char* what : {"new", "modified"}) {
    if (std::string(what) == "modified")
      for (const auto& p : paths) std::ofstream(p, std::ios::app) << " again";
    for (const auto& p : paths) w.touch(b.drive, p, false);
    const auto t0 = Clock::now();
    w.flush();
    std::cout << "flush of 10,000 pending paths (" << what << " files): " << secs(Clock::now() - t0) * 1000
              << " ms; catalogued " << b.present() << "\n";
  }
}

void stream_run(int files) {
  Bench b("stream");
  b.host.use_system_clock = true;
  watcher::DriveWatcher w(*b.db, b.cfg, b.host);
  w.start();
  w.watch(b.drive, std::nullopt);
  const std::string root = (b.dir / "drive").string();
  const std::string script =
      "import os,sys\nroot=sys.argv[1]\nn=int(sys.argv[2])\n"
      "for i in range(n):\n"
      "  d=os.path.join(root,'Card %d'%(i//1000))\n"
      "  if i%1000==0: os.makedirs(d)\n"
      "  with open(os.path.join(d,'IMG_%06d.CR3'%i),'wb') as f: f.write(b'x'*100)\n";
  const std::string cmd = "python3 -c \"" + script + "\" '" + root + "' " + std::to_string(files);
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::cout << "stream: the writer failed\n";
    return;
  }
  const auto landed = Clock::now();
  std::cout << "stream: " << files << " files written by python3 in " << secs(landed - t0) << " s\n";
  while (b.present() < files && Clock::now() - landed < std::chrono::seconds(120))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::cout << "stream: " << b.present() << " catalogued " << secs(Clock::now() - landed)
            << " s after the last file landed\n";
  std::set<std::string> walked, catalogued;
  for (const auto& item : indexer::Walk(root, b.cfg.snapshot())) walked.insert(item.path.substr(root.size() + 1));
  for (auto& r : b.db->q("SELECT path FROM files WHERE present = 1")) catalogued.insert(r["path"].get<std::string>());
  std::size_t missing = 0;
  for (const auto& p : walked) missing += !catalogued.count(p);
  std::cout << "stream: walk " << walked.size() << " files, catalogue " << catalogued.size() << ", missing from the catalogue "
            << missing << ", re-index requests for dropped events " << b.host.index_requests.size() << "\n";
  w.stop();
}

}  // namespace

int main() {
  const char* n = std::getenv("ORVID_BENCH_FILES");
  flush_run();
  const int files = n && *n ? std::atoi(n) : 100'000;
  if (files > 0) stream_run(files);
}

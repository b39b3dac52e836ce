// Thumbnail speed and memory, each beside the command-line tools it must beat:
//   - a 24-megapixel JPEG against `vipsthumbnail FILE -s 320 -o out.jpg[Q=62]`;
//   - a RAW file through its embedded preview against
//     `exiftool -b -PreviewImage FILE | vipsthumbnail stdin -s 320`;
//   - the peak memory of a process making one thumbnail of a 10,000 x 10,000 JPEG
//     (counter peak_rss_mb: the peak resident memory of a fresh child process
//     that starts libvips and makes that one thumbnail; idle_rss_mb: the same
//     child starting libvips only).
// The big pictures are made here, in a temporary folder, and removed after.
// Needs vipsthumbnail (libvips-tools) and exiftool (libimage-exiftool-perl).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <vips/vips8>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "orvid/proc.h"
#include "orvid/thumbs.h"

namespace {

namespace fs = std::filesystem;
using orvid::thumbs::image_thumbnail;
using orvid::thumbs::raw_thumbnail;
using vips::VImage;

const fs::path& work() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("plenvik-bench-thumbs-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string self_path;

// A photo-like picture: smooth colour ramps with grain, so it compresses like a photo.
void make_jpeg(const fs::path& out, int width, int height) {
  if (fs::exists(out)) return;
  VImage xy = VImage::xyz(width, height);
  VImage r = xy[0] * (255.0 / width), g = xy[1] * (255.0 / height);
  VImage b = (xy[0] + xy[1]) * (127.0 / (width + height)) + 64;
  VImage grain = VImage::gaussnoise(width, height, VImage::option()->set("sigma", 12.0)) - 128;
  VImage rgb = (r.bandjoin(g).bandjoin(b) + grain).cast(VIPS_FORMAT_UCHAR).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  rgb.jpegsave(out.c_str(), VImage::option()->set("Q", 90));
}

fs::path sample_raw() {
  for (fs::path up = fs::path(ORVID_SOURCE_DIR); !up.empty() && up != up.root_path(); up = up.parent_path()) {
    fs::path p = up / "shared" / "testdata" / "raw" / "Canon-R6-pruned.CR3";
    if (fs::exists(p)) return p;
  }
  return {};
}

void run_or_skip(benchmark::State& state, const std::vector<std::string>& argv) {
  auto r = orvid::proc::run(argv, std::chrono::seconds(60));
  if (!r.ok()) state.SkipWithError((argv[0] + " failed: " + r.err).c_str());
}

void BM_Jpeg24MP_Ours(benchmark::State& state) {
  const fs::path src = work() / "24mp.jpg";
  make_jpeg(src, 6000, 4000);
  const std::string out = (work() / "ours.jpg").string();
  for (auto _ : state) image_thumbnail(src.string(), out);
  state.counters["source_mb"] = double(fs::file_size(src)) / 1e6;
}

void BM_Jpeg24MP_Vipsthumbnail(benchmark::State& state) {
  const fs::path src = work() / "24mp.jpg";
  make_jpeg(src, 6000, 4000);
  const std::string out = (work() / "cli.jpg").string() + "[Q=62]";
  for (auto _ : state) run_or_skip(state, {"vipsthumbnail", src.string(), "-s", "320", "-o", out});
}

void BM_Raw_Ours(benchmark::State& state) {
  const fs::path src = sample_raw();
  const std::string out = (work() / "raw-ours.jpg").string();
  for (auto _ : state) {
    if (!raw_thumbnail(src.string(), out, orvid::thumbs::SIZE, orvid::thumbs::QUALITY)) {
      state.SkipWithError("no preview");
      break;
    }
  }
}

void BM_Raw_ExiftoolVipsthumbnail(benchmark::State& state) {
  const fs::path src = sample_raw();
  const std::string cmd = "exiftool -b -PreviewImage '" + src.string() + "' | vipsthumbnail stdin -s 320 -o '" +
                          (work() / "raw-cli.jpg").string() + "'";
  for (auto _ : state) run_or_skip(state, {"bash", "-o", "pipefail", "-c", cmd});
}

// The child makes one thumbnail and reports its own peak resident memory.
void BM_PeakMemory10k(benchmark::State& state) {
  const fs::path src = work() / "10k.jpg";
  make_jpeg(src, 10000, 10000);
  double peak = 0, baseline = 0;
  for (auto _ : state) {
    auto made = orvid::proc::run({self_path, "--peak-rss", src.string(), (work() / "10k-out.jpg").string()},
                                 std::chrono::seconds(120));
    auto idle = orvid::proc::run({self_path, "--peak-rss", "", ""}, std::chrono::seconds(60));
    if (!made.ok() || !idle.ok()) {
      state.SkipWithError(("child failed: " + made.err + idle.err).c_str());
      break;
    }
    peak = std::stod(made.out) / 1024.0;
    baseline = std::stod(idle.out) / 1024.0;
  }
  state.counters["peak_rss_mb"] = peak;
  state.counters["idle_rss_mb"] = baseline;
}

BENCHMARK(BM_Jpeg24MP_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Jpeg24MP_Vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_Raw_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Raw_ExiftoolVipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PeakMemory10k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  self_path = fs::canonical("/proc/self/exe").string();
  if (argc == 4 && std::strcmp(argv[1], "--peak-rss") == 0) {
    // Child mode: start the library as the agent does, make one thumbnail
    // (none for the idle baseline) and print the peak resident KiB.
    if (!orvid::thumbs::image_lib_ready()) return 1;
    if (argv[2][0] != '\0') image_thumbnail(argv[2], argv[3]);
    // VmHWM, not getrusage: ru_maxrss survives exec and would report the
    // parent's peak from before the fork.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) std::printf("%s\n", line.substr(6).c_str());
    }
    return 0;
  }
  if (!orvid::thumbs::image_lib_ready()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(work(), ec);
  return 0;
}

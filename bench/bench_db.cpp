// Catalogue speed on a database already holding 1,000,000 files:
//   put_file without commit   >= 100,000 rows/s
//   search over 1M files      <= 500 ms
//   known_files of a 1M drive <= 1 s
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "orvid/db.h"

namespace {

namespace fs = std::filesystem;
using orvid::db::DB;

constexpr int CATALOGUE_FILES = 1'000'000;
constexpr const char* BIG_DRIVE = "drv-big";

// A throw-away folder holding the fixture database.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "orvid-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// One million present files on one drive, 1,000 folders of 1,000, written
// in one statement and one transaction.
void fill(DB& db) {
  db.x("INSERT INTO drives (id, volume_name, kind, mounted) VALUES (?, 'Archive', 'external', 1)", {BIG_DRIVE});
  db.x("INSERT INTO drives (id, volume_name, kind, mounted) VALUES ('drv-new', 'New', 'external', 1)");
  db.x("INSERT INTO files (drive_id, path, name, ext, size, mtime, present, updated_at, folder) "
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
       "SELECT ?, printf('2026/shoot%03d/IMG_%07d.CR3', i / 1000, i), printf('IMG_%07d.CR3', i), 'cr3', "
       "1000000 + i % 5000, 1.7e9 + i, 1, '2026-01-01T00:00:00+00:00', printf('2026/shoot%03d', i / 1000) FROM n",
       {CATALOGUE_FILES, BIG_DRIVE});
}

void put_file_no_commit(benchmark::State& state, DB& db) {
  std::int64_t n = 0;
  for (auto _ : state) {
    db.put_file("drv-new", "incoming/card" + std::to_string(n / 1000) + "/C" + std::to_string(n) + ".MP4", n, 1.7e9,
                false);
    if (++n % 50'000 == 0) {
      state.PauseTiming();
      db.commit();
      state.ResumeTiming();
    }
  }
  db.commit();
  state.SetItemsProcessed(state.iterations());
}

void search(benchmark::State& state, DB& db, const std::string& text) {
  std::size_t found = 0;
  for (auto _ : state) {
    auto rows = db.search(text);
    found = rows.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["matches"] = static_cast<double>(found);
}

void known_files(benchmark::State& state, DB& db) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto known = db.known_files(BIG_DRIVE);
    n = known.size();
    benchmark::DoNotOptimize(known);
  }
  state.counters["files"] = static_cast<double>(n);
}

// The same read without building the map: how much of known_files is the
// database and how much the container.
void known_rows_only(benchmark::State& state, DB& db) {
  std::int64_t sum = 0;
  for (auto _ : state) {
    db.each("SELECT path, size, mtime, present FROM files WHERE drive_id = ?", {BIG_DRIVE},
            [&](sqlite3_stmt* st) { sum += sqlite3_column_bytes(st, 0) + sqlite3_column_int64(st, 1); });
  }
  benchmark::DoNotOptimize(sum);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Scratch scratch;
  DB db(scratch.file("orvid.sqlite"));
  db.upgrade();
  fill(db);

  benchmark::RegisterBenchmark("put_file/no_commit", put_file_no_commit, std::ref(db));
  // Few matches, and a text every file matches (all 1M sorted by time).
  benchmark::RegisterBenchmark("search/one_name", search, std::ref(db), std::string("IMG_0123456"))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("search/every_file", search, std::ref(db), std::string("cr3"))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("search/no_match", search, std::ref(db), std::string("zzz_nothing"))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("known_files/1M", known_files, std::ref(db))->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("known_files/1M_rows_only", known_rows_only, std::ref(db))
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

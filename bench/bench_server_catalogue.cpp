// Catalogue speed at studio scale, through the panel's own routes:
//   search over 2,000,000 files (20 drives)      p50 < 30 ms, p99 < 100 ms,
//                                                 each answer equal to the plain LIKE query
//   browse of a 100,000-file folder, 20 drives   < 300 ms
//   folders at depth 3 of a 1,000,000-file drive < 1 s
//   start-up housekeeping on 1,000,000 files     < 2 s (purge, duplicates, interrupted jobs)
// Usage: bench_server_catalogue [search|browse|folders|housekeeping|all]
// ORVID_BENCH_KEEP=<folder>: keep each written catalogue there and reuse it on
// later runs (writing one takes longer than the runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvid/agent.h"
#include "orvid/agent_housekeeping.h"
#include "orvid/config.h"
#include "orvid/db.h"
#include "orvid/server.h"
#include "tests/testlib.h"

namespace {

using namespace orvid;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Sorts its own copy and takes the value at index p * n, rounded down and capped at the last one.
// Of 5 values, 0.5 gives index 2, the median; 1.0 gives the maximum. The list must not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Files of wedding shoots: `per_drive` files on each of `drives` drives; every
// drive holds its own shoots, and each shoot is also on the next drive (a copy).
void fill(db::DB& db, int drives, int per_drive, const std::string& big_folder = "", int big_files = 0) {
  // Every third drive is mounted (0, 3, 6 and so on), and each has its own capacity, 7 GB more
  // than the one before.
  for (int d = 0; d < drives; ++d)
    db.x("INSERT INTO drives (id, volume_name, kind, mounted, total_bytes) VALUES (?, ?, 'external', ?, ?)",
         {"drv-" + std::to_string(d), "Shelf " + std::to_string(d), d % 3 == 0 ? 1 : 0, 4'000'000'000'000 + d * 7'000'000'000});
  const auto t0 = Clock::now();
  // Everything about a file except its drive follows from x, so equal x on two drives means the
  // same path, size and time. With 20 drives of 100,000 files, drive 3 at i = 1 takes x = 2 *
  // 50,000 + 0 = 100,000, which is drive 2's own file at i = 0. That is shoot 250, file 0:
  // Weddings/2023/2023-11 November/Kai & Co 250/TV/Card 1/IMG_1750.CR3. Drive 0 takes its copies
  // from the last drive. With a single drive x is simply i, and there are no copies.
  for (int d = 0; d < drives; ++d) {
    // Shoot numbers: this drive's own and the previous drive's (its copies).
    db.x(R"sql(
      INSERT INTO files (drive_id, path, name, ext, size, mtime, present, updated_at, folder)
      WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?2 - 1),
      f AS (SELECT i, CASE WHEN ?3 = 1 THEN i WHEN i % 2 = 0 THEN ?1 * (?2 / 2) + i / 2
                           ELSE ((?1 + ?3 - 1) % ?3) * (?2 / 2) + i / 2 END AS x FROM n),
      g AS (SELECT i, x AS k, x / 400 AS shoot, x % 400 AS j FROM f),
      h AS (SELECT i, k, shoot, j,
              substr('Anna Ben  Carl Dora Emil Fay  Gus  Hana Ivo  Jana Kai  Lena Milo Nina Otto Pia  Quin Rosa Sam  Tina ',
                     (shoot % 20) * 5 + 1, 4) AS who,
              2019 + shoot % 6 AS year, 1 + shoot % 12 AS month,
              substr('January  February March    April    May      June     July     August   SeptemberOctober  November December ',
                     (shoot % 12) * 9 + 1, 9) AS mname FROM g),
      p AS (SELECT i, k, shoot, j,
              printf('Weddings/%d/%d-%02d %s/%s & Co %d/%s/Card %d', year, year, month, rtrim(mname), rtrim(who), shoot,
                     CASE shoot % 4 WHEN 0 THEN 'CV' WHEN 1 THEN 'CP' WHEN 2 THEN 'TV' ELSE 'TP' END, 1 + j / 100) AS folder,
              CASE j % 5 WHEN 0 THEN printf('IMG_%04d.CR3', shoot * 7 + j)
                         WHEN 1 THEN printf('DSC%05d.ARW', shoot * 11 + j)
                         WHEN 2 THEN printf('C%04d.MP4', shoot % 9000 + j)
                         WHEN 3 THEN printf('_MG_%04d.JPG', shoot * 3 + j)
                         ELSE printf('%s-%04d.jpg', rtrim(who), j) END AS name FROM h)
      SELECT 'drv-' || ?1, folder || '/' || name, name, lower(substr(name, instr(name, '.') + 1)),
             1000000 + (k * 7919) % 40000000, 1.55e9 + ((k * 104729) % 150000000) + j * 0.5, 1,
             '2026-01-01T00:00:00+00:00', folder FROM p
    )sql",
         {d, per_drive, drives});
  }
  // Adds one very large flat folder to drv-0, on top of its shoots. drv-1 then gets the files with
  // an even rowid, every other one, under the same paths, so a browse has copies to find
  // elsewhere.
  if (big_files > 0) {
    // The plain ? comes first and so takes number 1, the file count; ?2 is the folder, used twice
    // but bound once.
    db.x("INSERT INTO files (drive_id, path, name, ext, size, mtime, present, updated_at, folder) "
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1) "
         "SELECT 'drv-0', ?2 || printf('/DSC%06d.ARW', i), printf('DSC%06d.ARW', i), 'arw', 20000000 + i, 1.7e9 + i, 1, "
         "'2026-01-01T00:00:00+00:00', ?2 FROM n",
         {big_files, big_folder});
    // Another drive holds the first half of that folder.
    db.x("INSERT INTO files (drive_id, path, name, ext, size, mtime, present, updated_at, folder) "
         "SELECT 'drv-1', path, name, ext, size, mtime, 1, updated_at, folder FROM files WHERE drive_id = 'drv-0' "
         "AND folder = ? AND rowid % 2 = 0",
         {big_folder});
  }
  std::printf("catalogue: %d drives, %lld files, written in %.1f s\n", drives,
              static_cast<long long>(db.one("SELECT COUNT(*) AS n FROM files")->at("n").get<std::int64_t>()),
              ms_since(t0) / 1000);
}

// An agent that is opened but not started, with the panel's routes called directly in this
// process, so times hold no network and no background pass set off by a start. The member order
// matters: app goes first on destruction, then the agent, then the folder they live in.
struct Bench {
  orvid::testing::TempDir home;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<server::App> app;

  // `db_path`: an existing catalogue file to open instead of a new one.
  explicit Bench(std::optional<std::string> db_path = std::nullopt) {
    // The volume root lies inside the throw-away home and no internal paths are set, so the
    // answers rest on the catalogue's rows and not on this computer's own disks.
    config::SettingsMap cfg = config::DEFAULTS();
    cfg["volumes_root"] = (home / "vols").string();
    cfg["internal_paths"] = json::array();
    agent::Options o;
    o.data_dir = home.str();
    o.cfg = cfg;
    o.db_path = std::move(db_path);
    agent = std::make_unique<Agent>(std::move(o));
    // Nothing calls start() here, so the schema is brought up to date by hand. catalogue() relies
    // on this to write into a brand-new file.
    agent->db().upgrade();
  }

  // Finds the GET route whose pattern is exactly this text, braces included, and hands it the path
  // parameters separately. The caller's time therefore covers the handler, writing the JSON and
  // parsing it again. The first call on a Bench also builds the App, so the first run of a series
  // can be slower.
  json ask(const std::string& pattern, std::map<std::string, std::string> params,
           std::multimap<std::string, std::string> query) {
    if (!app) app = std::make_unique<server::App>(*agent, home.str());
    for (const auto& r : app->routes().routes())
      if (r.method == "GET" && r.pattern == pattern)
        return json::parse(r.handler(server::Call{std::move(params), std::move(query), nullptr}).body);
    throw std::runtime_error("no route " + pattern);
  }
};

// A catalogue file written by `write` (given a DB on it): kept in
// ORVID_BENCH_KEEP and reused when that is set, else written into `store`.
std::string catalogue(const orvid::testing::TempDir& store, const std::string& name,
                      const std::function<void(db::DB&)>& write) {
  const char* keep = std::getenv("ORVID_BENCH_KEEP");
  const fs::path file = (keep ? fs::path(keep) : store.path()) / (name + ".sqlite");
  // The file's existence is the only test. After a change to a fill function, delete the kept file
  // by hand, or later runs go on measuring the old rows.
  if (!fs::exists(file)) {
    // The Bench ends with this block, which closes the database before the caller opens or copies
    // the file.
    Bench b(file.string());
    write(b.agent->db());
  }
  return file.string();
}

// The rule itself, unoptimised: the newest 300 present files of an existing
// drive whose name or path is LIKE %q%.
std::vector<std::string> plain_search(db::DB& db, const std::string& q) {
  // The text goes into the pattern unescaped, so % and _ in it act as wildcards: img_ also matches
  // "img" followed by any other character. Copies on two drives share one mtime, so the rowid is
  // needed as a second key; without it their order, and which rows make the cut at 300, would not
  // be fixed.
  std::vector<std::string> out;
  for (const auto& r : db.q("SELECT f.drive_id || ':' || f.path AS k FROM files f JOIN drives d ON d.id = f.drive_id "
                            "WHERE f.present = 1 AND (f.name LIKE ?1 OR f.path LIKE ?1) "
                            "ORDER BY f.mtime DESC, f.rowid DESC LIMIT 300",
                            {"%" + q + "%"}))
    out.push_back(r["k"].get<std::string>());
  return out;
}

// Short and long texts, mixed case, LIKE wildcards, texts that span a folder boundary and texts
// without a match. "co 3999/" finds nothing, because 1,000,000 distinct files in shoots of 400 end
// at shoot 2499.
const std::vector<std::string> QUERIES = {
    "ab",      "zq",        "jp",          "cr3",        ".mp4",       "img_",       "dsc0",     "_mg",
    "anna",    "ben &",     "2023-06",     "card 3",     "img_123",    "dsc01234",   "weddings", "xyzzy",
    "june",    "& co 17",   "c0012.mp4",   "%",          "a_b",        "IMG_0999.CR3", "tina-0399", "Otto & Co 1",
    "02 Febr", "TP/Card 4", "co 3999/",    "Ölfass",     "rosa-01",    "q",          "Sep",      "-0004.jpg",
};

int search_bench() {
  // Declared before the Bench so that it is removed after the database in it has been closed. The
  // other benchmarks keep the same order.
  orvid::testing::TempDir store;
  Bench b(catalogue(store, "search", [](db::DB& db) { fill(db, 20, 100'000); }));
  auto& db = b.agent->db();
  std::vector<double> times;
  int wrong = 0;
  for (const auto& q : QUERIES) {
    // Leaves out the one-character entries "%" and "q". The other 30 give 5 runs each, so the
    // totals below cover 150 times.
    if (q.size() < 2) continue;
    std::vector<double> mine;
    json last;
    for (int run = 0; run < 5; ++run) {
      const auto t0 = Clock::now();
      last = b.ask("/api/search", {}, {{"q", q}});
      mine.push_back(ms_since(t0));
    }
    // Only the last of the five answers is checked, outside the timing. Its rows become drive:path
    // keys, the form plain_search returns, and the comparison demands the same rows in the same
    // order.
    std::vector<std::string> got;
    for (const auto& r : last) got.push_back(r["drive_id"].get<std::string>() + ":" + r["path"].get<std::string>());
    const auto want = plain_search(db, q);
    const bool same = got == want;
    wrong += !same;
    times.insert(times.end(), mine.begin(), mine.end());
    std::printf("  %-14s %4zu hits  median %7.1f ms  %s\n", ("'" + q + "'").c_str(), got.size(), percentile(mine, 0.5),
                same ? "same as plain query" : "DIFFERS from plain query");
  }
  std::printf("search over 2,000,000 files: p50 %.1f ms, p99 %.1f ms over %zu runs; %d answer(s) differ\n",
              percentile(times, 0.5), percentile(times, 0.99), times.size(), wrong);
  // Only a differing answer makes the run fail. The times are printed for the reader and not held
  // against the targets.
  return wrong ? 1 : 0;
}

int browse_bench() {
  orvid::testing::TempDir store;
  Bench b(catalogue(store, "browse",
                    [](db::DB& db) { fill(db, 20, 50'000, "Archive/2024 Big Job/Card 1", 100'000); }));
  std::vector<double> times;
  json last;
  // Seven runs, so the median is the fourth fastest and is not moved by a slow first call, while
  // the maximum can be.
  for (int run = 0; run < 7; ++run) {
    const auto t0 = Clock::now();
    last = b.ask("/api/drive/{drive_id}/browse", {{"drive_id", "drv-0"}}, {{"prefix", "Archive/2024 Big Job/Card 1"}});
    times.push_back(ms_since(t0));
  }
  std::printf("browse of a 100,000-file folder among 20 drives: %zu entries, median %.1f ms, max %.1f ms\n", last.size(),
              percentile(times, 0.5), percentile(times, 1.0));
  // The parent holds no files of its own, only the big folder, so this shows what summing up
  // 100,000 files beneath one entry costs.
  std::vector<double> up;
  for (int run = 0; run < 7; ++run) {
    const auto t0 = Clock::now();
    last = b.ask("/api/drive/{drive_id}/browse", {{"drive_id", "drv-0"}}, {{"prefix", "Archive/2024 Big Job"}});
    up.push_back(ms_since(t0));
  }
  std::printf("browse of its parent (one folder entry, copies on other drives): median %.1f ms\n", percentile(up, 0.5));
  return 0;
}

int folders_bench() {
  orvid::testing::TempDir store;
  // With one drive the shoots run from 0 to 2499 without copies. Year and month both follow from
  // the shoot number modulo 12, so the first three folder levels take just 12 different values.
  Bench b(catalogue(store, "folders", [](db::DB& db) { fill(db, 1, 1'000'000); }));
  std::vector<double> times;
  json last;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = Clock::now();
    last = b.ask("/api/drive/{drive_id}/folders", {{"drive_id", "drv-0"}}, {{"depth", "3"}});
    times.push_back(ms_since(t0));
  }
  std::printf("folders at depth 3 of a 1,000,000-file drive: %zu groups, median %.1f ms, max %.1f ms\n", last.size(),
              percentile(times, 0.5), percentile(times, 1.0));
  return 0;
}

// What older versions and a cut-off run leave on 1,000,000 files: cache rows,
// duplicate entries, running jobs. Written once; each run works on a copy.
void fill_housekeeping(db::DB& db) {
  fill(db, 10, 100'000);
  // Moves every thousandth file, 1,000 in all, below a cache folder. Only path changes; the folder
  // and name columns keep their old values.
  db.x("UPDATE files SET path = 'Render Files/' || path WHERE rowid % 1000 = 0");
  // Thirty entries that differ only in their id. The filled drive drv-3 is also called "Shelf 3",
  // but its capacity is 4,021,000,000,000 bytes, not 4,000,000,000,000.
  for (int i = 0; i < 30; ++i)
    db.x("INSERT INTO drives (id, volume_name, kind, total_bytes) VALUES (?, 'Shelf 3', 'external', 4000000000000)",
         {"drv-dup" + std::to_string(i)});
  // Fifty jobs left in the middle of copying, with ids from job-000000001000 to job-000000001049.
  for (int i = 0; i < 50; ++i) {
    JobRecord j;
    j.id = "job-00000000" + std::to_string(1000 + i);
    j.status = "copying";
    j.dest_paths = {"/Volumes/Shelf 1/Out"};
    j.dest_drives = {"drv-1"};
    db.save_job(j);
  }
}

int housekeeping_bench() {
  orvid::testing::TempDir store;
  const fs::path original = catalogue(store, "housekeeping", fill_housekeeping);
  std::vector<double> totals;
  for (int run = 0; run < 5; ++run) {
    const fs::path copy = store / "run.sqlite";
    // The three steps change the database, so each run needs a fresh copy; on a used one they
    // would find their work already done. The Bench of the previous run has been destroyed by now,
    // so the file being overwritten is closed.
    fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
    Bench b(copy.string());
    agent::Housekeeping hk(*b.agent);
    // Timing starts after the catalogue is opened and upgraded. The steps share one database, so
    // each works on what the one before it left.
    const auto t0 = Clock::now();
    hk.purge_skipped();
    const double purge = ms_since(t0);
    const auto t1 = Clock::now();
    const int dups = hk.remove_duplicate_drives();
    const double dup = ms_since(t1);
    const auto t2 = Clock::now();
    hk.finish_interrupted_jobs();
    const double jobs = ms_since(t2);
    totals.push_back(purge + dup + jobs);
    std::printf("  run %d: purge %.0f ms, duplicates %.0f ms (%d removed), interrupted jobs %.0f ms; total %.0f ms\n",
                run + 1, purge, dup, dups, jobs, purge + dup + jobs);
  }
  std::printf("start-up housekeeping on 1,000,000 files: median %.0f ms, max %.0f ms\n", percentile(totals, 0.5),
              percentile(totals, 1.0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  // The results are or-ed together, so a wrong search answer still sets the exit code after the
  // later benchmarks return 0.
  int rc = 0;
  if (what == "search" || what == "all") rc |= search_bench();
  if (what == "browse" || what == "all") rc |= browse_bench();
  if (what == "folders" || what == "all") rc |= folders_bench();
  if (what == "housekeeping" || what == "all") rc |= housekeeping_bench();
  return rc;
}

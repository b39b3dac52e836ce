// Search over the whole catalogue: present files whose name or path is LIKE
// %text%, newest first. A trigram index of every path (an FTS5 table kept in
// step with `files` by triggers, so the same write that changes a file
// changes the index, whichever version of the agent makes it) finds the few
// files of a rare text; an index on the modification time lets a common text
// stop after the newest matches. Every candidate is checked with LIKE itself,
// so the answer is exactly that of the plain query.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "orvid/db.h"

namespace orvid::db {

namespace {

// Dropped and made again together when any part is missing.
constexpr const char* SEARCH_TRIGGERS[] = {"files_search_ins", "files_search_del", "files_search_upd"};
constexpr const char* SEARCH_SCHEMA[] = {
    "CREATE VIRTUAL TABLE files_search USING fts5(path, content='files', content_rowid='rowid', "
    "tokenize='trigram', detail='none')",
    "CREATE TRIGGER files_search_ins AFTER INSERT ON files BEGIN "
    "INSERT INTO files_search (rowid, path) VALUES (new.rowid, new.path); END",
    "CREATE TRIGGER files_search_del AFTER DELETE ON files BEGIN "
    "INSERT INTO files_search (files_search, rowid, path) VALUES ('delete', old.rowid, old.path); END",
    "CREATE TRIGGER files_search_upd AFTER UPDATE OF path ON files BEGIN "
    "INSERT INTO files_search (files_search, rowid, path) VALUES ('delete', old.rowid, old.path); "
    "INSERT INTO files_search (rowid, path) VALUES (new.rowid, new.path); END",
    "INSERT INTO files_search (files_search) VALUES ('rebuild')",
};

// A rare text has at most this many index candidates; more, and the newest
// files are walked instead until enough match.
constexpr std::size_t RARE_CANDIDATES = 20000;

// The index query for the text: every trigram of its literal runs (between
// LIKE wildcards), all required; "" when no run has three characters.
std::string trigram_query(const std::string& text) {
  std::string query;
  std::string run;
  auto flush = [&] {
    // Trigrams are counted in characters, not bytes.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < run.size(); ++i)
      if ((static_cast<unsigned char>(run[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(run.size());
    for (std::size_t c = 0; c + 3 < starts.size(); ++c) {
      std::string gram = run.substr(starts[c], starts[c + 3] - starts[c]);
      std::string quoted = "\"";
      for (char ch : gram) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      query += (query.empty() ? "" : " AND ") + quoted + "\"";
    }
    run.clear();
  };
  for (char ch : text) {
    if (ch == '%' || ch == '_') {
      flush();
    } else {
      run += ch;
    }
  }
  flush();
  return query;
}

struct StopScan {};

}  // namespace

void DB::ensure_search_index() {
  std::lock_guard g(lock_);
  int have = 0;
  for (const auto& r : q("SELECT name FROM sqlite_master WHERE name IN "
                         "('files_search', 'files_search_ins', 'files_search_del', 'files_search_upd')"))
    have += !r["name"].is_null();
  if (have != 4) {
    for (const char* t : SEARCH_TRIGGERS) exec(std::string("DROP TRIGGER IF EXISTS ") + t);
    exec("DROP TABLE IF EXISTS files_search");
    for (const char* s : SEARCH_SCHEMA) exec(s);
  }
  exec("CREATE INDEX IF NOT EXISTS files_mtime ON files (mtime)");
  commit();
  search_index_ = true;
}

std::vector<Row> DB::search(const std::string& text, int limit) {
  std::unique_lock g(lock_);
  if (!search_index_ || limit < 0) return search_scan(text, limit);
  if (limit == 0) return {};
  const std::string pattern = "%" + text + "%";
  std::vector<std::string> drives;
  for (auto& r : q("SELECT id FROM drives ORDER BY id")) drives.push_back(r["id"].get<std::string>());
  auto known_drive = [&](sqlite3_stmt* st, int col) {
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return id && std::binary_search(drives.begin(), drives.end(),
                                    std::string_view(id, static_cast<std::size_t>(sqlite3_column_bytes(st, col))));
  };
  auto like = [&](sqlite3_stmt* st, int col) {
    const auto* v = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return v && sqlite3_strlike(pattern.c_str(), v, 0) == 0;
  };

  using Match = std::pair<double, std::int64_t>;  // mtime (null lowest), rowid
  std::vector<Match> best;
  const std::string grams = trigram_query(text);
  bool rare = false;
  if (!grams.empty()) {
    std::size_t candidates = 0;
    each("SELECT rowid FROM files_search WHERE files_search MATCH ? LIMIT ?", {grams, RARE_CANDIDATES + 1},
         [&](sqlite3_stmt*) { ++candidates; });
    rare = candidates <= RARE_CANDIDATES;
  }
  if (rare) {
    each("SELECT f.rowid, f.mtime, f.drive_id, f.path, f.name FROM files_search s JOIN files f ON f.rowid = s.rowid "
         "WHERE files_search MATCH ? AND f.present = 1",
         {grams}, [&](sqlite3_stmt* st) {
           if (!(like(st, 3) || like(st, 4)) || !known_drive(st, 2)) return;
           best.emplace_back(sqlite3_column_type(st, 1) == SQLITE_NULL ? -HUGE_VAL : sqlite3_column_double(st, 1),
                             sqlite3_column_int64(st, 0));
         });
    std::sort(best.begin(), best.end(), std::greater<>());
    if (best.size() > static_cast<std::size_t>(limit)) best.resize(static_cast<std::size_t>(limit));
  } else {
    // Newest first: the first `limit` matches are the answer.
    try {
      each("SELECT rowid, mtime, drive_id, path, name FROM files INDEXED BY files_mtime WHERE present = 1 "
           "ORDER BY mtime DESC, rowid DESC",
           {}, [&](sqlite3_stmt* st) {
             if (!(like(st, 3) || like(st, 4)) || !known_drive(st, 2)) return;
             best.emplace_back(sqlite3_column_type(st, 1) == SQLITE_NULL ? -HUGE_VAL : sqlite3_column_double(st, 1),
                               sqlite3_column_int64(st, 0));
             if (best.size() >= static_cast<std::size_t>(limit)) throw StopScan{};
           });
    } catch (const StopScan&) {
    }
  }
  return search_rows(best);
}

std::vector<Row> DB::search_scan(const std::string& text, int limit) {
  // The pattern is bound, never spliced in; "%" and "_" typed by the user act
  // as LIKE wildcards on purpose.
  //
  // The newest matches are picked here from (mtime, rowid) pairs in one pass:
  // SQLite's ORDER BY ... LIMIT over a million matches costs several times the
  // scan. Candidates collect in a buffer that is cut back to the newest
  // `limit` whenever it fills, so most rows are turned away by one comparison.
  // Only the rows kept are then read in full, with their copies count.
  using Match = std::pair<double, std::int64_t>;  // mtime (null lowest), rowid
  const auto newer = [](const Match& a, const Match& b) { return a > b; };
  const bool bounded = limit >= 0;
  const auto keep = static_cast<std::size_t>(std::max(limit, 0));
  const std::size_t cap = std::max<std::size_t>(4 * keep, 1024);
  std::vector<Match> best;
  std::optional<Match> oldest_kept;  // as of the last cut
  const auto cut = [&] {
    if (best.size() <= keep) return;
    std::nth_element(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(keep) - 1, best.end(), newer);
    best.resize(keep);
    oldest_kept = best.back();
  };

  std::lock_guard g(lock_);
  if (bounded && keep == 0) return {};
  // Only files whose drive row exists; drives are few, so they are checked
  // here, and only for rows that would be kept.
  std::vector<std::string> drives;
  for (auto& r : q("SELECT id FROM drives ORDER BY id")) drives.push_back(r["id"].get<std::string>());
  each("SELECT f.rowid, f.mtime, f.drive_id FROM files f WHERE f.present = 1 AND (f.name LIKE ?1 OR f.path LIKE ?1)",
       {"%" + text + "%"}, [&](sqlite3_stmt* st) {
         const Match m{sqlite3_column_type(st, 1) == SQLITE_NULL ? -HUGE_VAL : sqlite3_column_double(st, 1),
                       sqlite3_column_int64(st, 0)};
         if (oldest_kept && !newer(m, *oldest_kept)) return;
         const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
         if (id == nullptr ||
             !std::binary_search(drives.begin(), drives.end(),
                                 std::string_view(id, static_cast<std::size_t>(sqlite3_column_bytes(st, 2)))))
           return;
         best.push_back(m);
         if (bounded && best.size() >= cap) cut();
       });
  if (bounded) cut();
  std::sort(best.begin(), best.end(), newer);
  return search_rows(best);
}

std::vector<Row> DB::search_rows(const std::vector<std::pair<double, std::int64_t>>& matches) {
  std::vector<Row> out;
  out.reserve(matches.size());
  for (const auto& m : matches) {
    auto row = one("SELECT f.name, f.path, f.size, f.mtime, f.drive_id, "
                   "COALESCE(NULLIF(d.label, ''), d.volume_name) AS drive_label, d.kind AS drive_kind, d.mounted, "
                   "d.location, "
                   "(SELECT COUNT(DISTINCT c.drive_id) FROM files c WHERE c.name = f.name AND c.size = f.size "
                   "AND c.present = 1) AS copies "
                   "FROM files f JOIN drives d ON d.id = f.drive_id WHERE f.rowid = ?",
                   {m.second});
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace orvid::db

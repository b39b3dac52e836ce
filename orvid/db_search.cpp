// Search over the whole catalogue: present files whose name or path is LIKE
// %text%, newest first. A trigram index of every path (an FTS5 table kept in
// step with `files` by triggers, so the same write that changes a file
// changes the index, whichever version of the agent makes it) finds the few
// files of a rare text; an index on the modification time and path lets a
// common text stop after the newest matches. Every candidate is checked with
// LIKE itself, so the answer is exactly that of the plain query. A file's name
// is the end of its path, so the path alone decides which files are looked at.
//
// Texts without three characters in a row (two letters, "a_b") still narrow
// through the index: every trigram that could hold them is looked up in the
// index's sorted vocabulary, and a path must hold one of them. Paths of fewer
// than five characters may escape that; a small index finds those.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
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

using Match = std::pair<double, std::int64_t>;  // mtime (null lowest), rowid

double time_of(sqlite3_stmt* st, int col) {
  return sqlite3_column_type(st, col) == SQLITE_NULL ? -HUGE_VAL : sqlite3_column_double(st, col);
}

// One character of the typed text: a literal (UTF-8), or "_" (any one).
struct Slot {
  std::string ch;  // empty for "_"
  bool any() const { return ch.empty(); }
};
using Run = std::vector<Slot>;  // the text between two "%"

std::size_t utf8_length(unsigned char lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

std::vector<Run> runs_of(const std::string& text) {
  std::vector<Run> runs(1);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
    if (text[i] == '%') {
      runs.emplace_back();
    } else {
      runs.back().push_back({text[i] == '_' ? std::string() : text.substr(i, n)});
    }
    i += n;
  }
  return runs;
}

// The first term of the index's vocabulary at or after the given bytes.
using Seek = std::function<std::optional<std::string>(const std::string&)>;

// Characters the vocabulary's trigrams go on with after `prefix` (a few
// ASCII bytes, or nothing for the characters that start a trigram). The
// vocabulary is sorted, so each character costs one seek.
std::vector<std::string> next_chars(const std::string& prefix, const Seek& seek) {
  std::vector<std::string> out;
  std::string from = prefix;
  while (auto term = seek(from)) {
    if (term->size() <= prefix.size() || term->compare(0, prefix.size(), prefix) != 0) break;
    const auto at = prefix.size();
    out.push_back(term->substr(at, utf8_length(static_cast<unsigned char>((*term)[at]))));
    from = prefix + out.back() + "\xff";  // past every trigram that goes on with it
  }
  return out;
}

// The trigrams that fit three slots of which exactly one is "_", as index
// phrases (the index folds their case itself). Nothing when the slots do not
// fit that shape, or when the "_" follows a literal that is not ASCII: the
// vocabulary holds its folded form, which only the tokenizer knows.
std::optional<std::vector<std::string>> fitting_trigrams(const std::array<Slot, 3>& slots, const Seek& seek,
                                                         const std::function<const std::vector<std::string>&()>& leading) {
  const auto holes = std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.any(); });
  if (holes != 1) return std::nullopt;
  std::vector<std::string> terms;
  if (slots[0].any()) {
    for (const auto& ch : leading()) terms.push_back(ch + slots[1].ch + slots[2].ch);
    return terms;
  }
  std::string before;
  for (std::size_t i = 0; !slots[i].any(); ++i) {
    const auto c = static_cast<unsigned char>(slots[i].ch[0]);
    if (slots[i].ch.size() != 1 || c >= 0x80) return std::nullopt;
    before += static_cast<char>(std::tolower(c));
  }
  const std::string after = slots[2].any() ? "" : slots[2].ch;
  for (const auto& ch : next_chars(before, seek)) terms.push_back(before + ch + after);
  return terms;
}

// Trigrams that a path matching the text must hold: one of each group (paths
// of fewer than five characters may hold none and are found apart). No
// groups: the index cannot narrow the search.
std::vector<std::vector<std::string>> trigram_groups(const std::string& text, const Seek& seek) {
  const auto runs = runs_of(text);
  std::vector<std::vector<std::string>> exact, loose;
  for (const auto& run : runs)
    for (std::size_t i = 0; i < run.size();) {
      // Each stretch of literals, covered by trigrams side by side and its
      // last one: as narrow as all its trigrams, at a fraction of the cost.
      std::size_t end = i;
      while (end < run.size() && !run[end].any()) ++end;
      auto add = [&](std::size_t at) { exact.push_back({run[at].ch + run[at + 1].ch + run[at + 2].ch}); };
      std::size_t at = i;
      for (; at + 3 <= end; at += 3) add(at);
      if (end - i >= 3 && at != end) add(end - 3);
      i = end + 1;
    }
  // Three characters in a row are enough; the vocabulary is looked at only without them.
  if (!exact.empty()) return exact;
  std::optional<std::vector<std::string>> lead;
  const auto leading = [&]() -> const std::vector<std::string>& {
    if (!lead) lead = next_chars("", seek);
    return *lead;
  };
  for (const auto& run : runs) {
    for (std::size_t i = 0; i + 3 <= run.size(); ++i)
      if (auto g = fitting_trigrams({run[i], run[i + 1], run[i + 2]}, seek, leading)) loose.push_back(std::move(*g));
    if (run.size() == 2 && !run[0].any() && !run[1].any()) {
      // Two characters: after some character, or at the start of a path, where
      // the character after them starts the next trigram unless the path is
      // shorter than five.
      std::vector<std::string> group;
      for (const auto& ch : leading()) {
        group.push_back(ch + run[0].ch + run[1].ch);
        group.push_back(run[0].ch + run[1].ch + ch);
      }
      loose.push_back(std::move(group));
    }
  }
  return loose;
}

// The FTS5 query: every group, each as any one of its trigrams.
std::string match_query(const std::vector<std::vector<std::string>>& groups) {
  std::string query;
  for (const auto& group : groups) {
    std::string any;
    for (const auto& gram : group) {
      std::string quoted = "\"";
      for (char ch : gram) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      any += (any.empty() ? "" : " OR ") + quoted + "\"";
    }
    query += (query.empty() ? "(" : " AND (") + any + ")";
  }
  return query;
}

// The rule itself for a row read as (rowid, mtime, drive_id, path, name):
// present is checked by the query, name or path LIKE here, and the drive row
// must exist (drives are few; their ids are held sorted).
struct RowTest {
  std::string pattern;
  std::vector<std::string> drives;

  bool like(sqlite3_stmt* st, int col) const {
    const auto* v = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
    return v && sqlite3_strlike(pattern.c_str(), v, 0) == 0;
  }

  std::optional<Match> operator()(sqlite3_stmt* st) const {
    if (!(like(st, 3) || like(st, 4))) return std::nullopt;
    const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    if (!id || !std::binary_search(drives.begin(), drives.end(),
                                   std::string_view(id, static_cast<std::size_t>(sqlite3_column_bytes(st, 2)))))
      return std::nullopt;
    return Match{time_of(st, 1), sqlite3_column_int64(st, 0)};
  }
};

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
  // Newest first with the path at hand, so a common text is checked without
  // reading the files themselves. It serves everything the time alone did.
  exec("CREATE INDEX IF NOT EXISTS files_mtime_path ON files (mtime, path)");
  exec("DROP INDEX IF EXISTS files_mtime");
  // Paths too short to be sure of their trigrams; a plain index, so every
  // writer keeps it.
  exec("CREATE INDEX IF NOT EXISTS files_short_paths ON files (path) WHERE length(path) < 5");
  // The index's vocabulary, for this connection only (older versions never see it).
  exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.files_search_terms USING fts5vocab(main, files_search, instance)");
  commit();
  search_index_ = true;
}

namespace {

// Rowids of every file the index cannot rule out for the text, or nothing
// when the index cannot narrow it or finds too many.
std::optional<std::vector<std::int64_t>> search_candidates(DB& db, const std::string& text) {
  const Seek seek = [&](const std::string& from) {
    std::optional<std::string> term;
    db.each("SELECT term FROM temp.files_search_terms WHERE term >= ? LIMIT 1", {from}, [&](sqlite3_stmt* st) {
      term.emplace(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    });
    return term;
  };
  const auto groups = trigram_groups(text, seek);
  if (groups.empty()) return std::nullopt;
  std::vector<std::int64_t> ids;
  const bool none = std::any_of(groups.begin(), groups.end(), [](const auto& g) { return g.empty(); });
  if (!none)
    db.each("SELECT rowid FROM files_search WHERE files_search MATCH ? LIMIT ?",
            {match_query(groups), RARE_CANDIDATES + 1}, [&](sqlite3_stmt* st) { ids.push_back(sqlite3_column_int64(st, 0)); });
  if (ids.size() > RARE_CANDIDATES) return std::nullopt;
  db.each("SELECT rowid FROM files WHERE length(path) < 5", {},
          [&](sqlite3_stmt* st) { ids.push_back(sqlite3_column_int64(st, 0)); });
  return ids;
}

// Checks one file by its rowid; a match joins `best`.
void check_file(DB& db, std::int64_t id, const RowTest& test, std::vector<Match>& best) {
  db.each("SELECT rowid, mtime, drive_id, path, name FROM files WHERE rowid = ? AND present = 1", {id},
          [&](sqlite3_stmt* st) {
            if (auto m = test(st)) best.push_back(*m);
          });
}

void keep_newest(std::vector<Match>& best, int limit) {
  std::sort(best.begin(), best.end(), std::greater<>());
  if (best.size() > static_cast<std::size_t>(limit)) best.resize(static_cast<std::size_t>(limit));
}

// The newest `limit` matches among the candidates, read in one statement.
std::vector<Match> newest_of(DB& db, const std::vector<std::int64_t>& ids, const RowTest& test, int limit) {
  std::string list = "[";
  for (const auto id : ids) list += (list.size() > 1 ? "," : "") + std::to_string(id);
  list += "]";
  std::vector<Match> best;
  db.each("SELECT f.rowid, f.mtime, f.drive_id, f.path, f.name FROM json_each(?) j JOIN files f ON f.rowid = j.value "
          "WHERE f.present = 1",
          {list}, [&](sqlite3_stmt* st) {
            if (auto m = test(st)) best.push_back(*m);
          });
  keep_newest(best, limit);
  return best;
}

// Walks the files newest first, reading time and path from their index
// alone; only paths that match are looked up. The index orders files of equal
// time by path, not by row, so every match of the last time kept is gathered
// before the latest rows win.
std::vector<Match> newest_walk(DB& db, const RowTest& test, int limit) {
  const auto want = static_cast<std::size_t>(limit);
  std::vector<Match> best;
  try {
    db.each("SELECT rowid, mtime, path FROM files INDEXED BY files_mtime_path ORDER BY mtime DESC, path DESC", {},
            [&](sqlite3_stmt* st) {
              if (best.size() >= want && time_of(st, 1) < best[want - 1].first) throw StopScan{};
              if (test.like(st, 2)) check_file(db, sqlite3_column_int64(st, 0), test, best);
            });
  } catch (const StopScan&) {
  }
  keep_newest(best, limit);
  return best;
}

}  // namespace

std::vector<Row> DB::search(const std::string& text, int limit) {
  std::unique_lock g(lock_);
  const ReadTogether snapshot(*this);
  if (!search_index_ || limit < 0) return search_scan(text, limit);
  if (limit == 0) return {};
  RowTest test{"%" + text + "%", {}};
  for (auto& r : q("SELECT id FROM drives ORDER BY id")) test.drives.push_back(r["id"].get<std::string>());
  const auto ids = search_candidates(*this, text);
  return search_rows(ids ? newest_of(*this, *ids, test, limit) : newest_walk(*this, test, limit));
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
  const ReadTogether snapshot(*this);
  if (bounded && keep == 0) return {};
  // Only files whose drive row exists; drives are few, so they are checked
  // here, and only for rows that would be kept.
  std::vector<std::string> drives;
  for (auto& r : q("SELECT id FROM drives ORDER BY id")) drives.push_back(r["id"].get<std::string>());
  each("SELECT f.rowid, f.mtime, f.drive_id FROM files f WHERE f.present = 1 AND (f.name LIKE ?1 OR f.path LIKE ?1)",
       {"%" + text + "%"}, [&](sqlite3_stmt* st) {
         const Match m{time_of(st, 1), sqlite3_column_int64(st, 0)};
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

#include "orvid/db.h"
#include "orvid/plat_json.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "orvid/plat.h"

namespace orvid::db {

namespace {

// The file format that installations already hold. Applied at every open; each
// object is created only when missing. `files.folder` and its index come from
// upgrade(), never from here.
constexpr const char* SCHEMA = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS drives (
  id TEXT PRIMARY KEY,
  volume_uuid TEXT,
  volume_name TEXT,
  label TEXT,
  kind TEXT DEFAULT 'external',
  location TEXT,
  notes TEXT,
  filesystem TEXT,
  total_bytes INTEGER,
  free_bytes INTEGER,
  file_count INTEGER DEFAULT 0,
  used_bytes INTEGER DEFAULT 0,
  mounted INTEGER DEFAULT 0,
  mount_point TEXT,
  first_seen TEXT,
  last_seen TEXT,
  last_indexed TEXT
);
CREATE TABLE IF NOT EXISTS files (
  drive_id TEXT NOT NULL,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  ext TEXT,
  size INTEGER NOT NULL DEFAULT 0,
  mtime REAL,
  present INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT,
  PRIMARY KEY (drive_id, path)
);
CREATE INDEX IF NOT EXISTS files_name ON files (name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS files_name_size ON files (name, size);
CREATE TABLE IF NOT EXISTS copy_jobs (
  id TEXT PRIMARY KEY,
  mode TEXT,
  title TEXT,
  operator TEXT,
  source_path TEXT,
  source_drive TEXT,
  dest_paths TEXT,
  dest_drives TEXT,
  total_files INTEGER DEFAULT 0,
  done_files INTEGER DEFAULT 0,
  total_bytes INTEGER DEFAULT 0,
  done_bytes INTEGER DEFAULT 0,
  speed_bps INTEGER DEFAULT 0,
  current_file TEXT,
  status TEXT,
  verified INTEGER DEFAULT 0,
  error TEXT,
  started_at TEXT,
  finished_at TEXT,
  updated_at TEXT
);
CREATE INDEX IF NOT EXISTS jobs_started ON copy_jobs (started_at DESC);
CREATE TABLE IF NOT EXISTS copy_items (
  job_id TEXT,
  src TEXT,
  dest TEXT,
  size INTEGER,
  checksum TEXT,
  status TEXT,
  error TEXT
);
CREATE INDEX IF NOT EXISTS items_job ON copy_items (job_id);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT,
  drive_id TEXT,
  kind TEXT,
  message TEXT,
  bytes INTEGER,
  count INTEGER
);
CREATE TABLE IF NOT EXISTS cloud_dirty (
  drive_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  PRIMARY KEY (drive_id, folder)
);
CREATE TABLE IF NOT EXISTS cloud_folders (
  drive_id TEXT NOT NULL,
  folder TEXT NOT NULL,
  parts INTEGER NOT NULL,
  PRIMARY KEY (drive_id, folder)
);
CREATE TABLE IF NOT EXISTS deletions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT,
  drive_id TEXT,
  folder TEXT,
  name TEXT,
  item TEXT DEFAULT 'file',
  files INTEGER DEFAULT 1,
  bytes INTEGER DEFAULT 0,
  how TEXT,
  trash_path TEXT,
  moved_to TEXT,
  machine_name TEXT,
  emptied_at TEXT,
  restored_at TEXT
);
CREATE INDEX IF NOT EXISTS deletions_at ON deletions (at DESC);
CREATE TABLE IF NOT EXISTS thumb_upload (
  key TEXT PRIMARY KEY,
  tries INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tbl TEXT NOT NULL,
  key TEXT,
  payload TEXT NOT NULL,
  UNIQUE (tbl, key)
);
)sql";

std::string format_utc(std::time_t t) {
  // The calendar arithmetic of <chrono> rather than gmtime: Windows' gmtime
  // refuses times before 1970, which file times can be.
  using namespace std::chrono;
  const sys_seconds at{seconds{static_cast<long long>(t)}};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{at - day};
  const int y = static_cast<int>(ymd.year());
  if (!ymd.ok() || y < 0 || y > 9999) throw std::invalid_argument("time out of range");
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d+00:00", y, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

// First keyword of a statement, upper-cased (leading blanks and comments skipped).
std::string first_word(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      auto nl = sql.find('\n', i);
      i = nl == std::string_view::npos ? sql.size() : nl + 1;
    } else if (sql.substr(i, 2) == "/*") {
      auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i])));
    ++i;
  }
  return word;
}

// Statements that manage transactions themselves, or that SQLite refuses to
// run inside one, never open the implicit transaction.
bool opens_transaction(std::string_view sql) {
  static constexpr std::string_view SKIP[] = {"BEGIN",  "COMMIT", "END",    "ROLLBACK", "SAVEPOINT",
                                              "RELEASE", "PRAGMA", "VACUUM", "ATTACH",   "DETACH"};
  const auto word = first_word(sql);
  return std::find(std::begin(SKIP), std::end(SKIP), word) == std::end(SKIP);
}

json column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    case SQLITE_BLOB: {
      // Nothing stores blobs; hand them back as text rather than fail the read.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
      return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
    }
    default:
      return nullptr;
  }
}


json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json opt(const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); }

// SQL function used by upgrade() so old rows get exactly the folder put_file derives.
void sql_folder_of(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
    return;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto folder = folder_of(std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text(ctx, folder.data(), static_cast<int>(folder.size()), SQLITE_TRANSIENT);
}

}  // namespace

const std::vector<std::string> DEL_COLS = {"at",   "drive_id",   "folder",   "name",         "item",
                                           "files", "bytes",     "how",      "trash_path",   "moved_to",
                                           "machine_name", "emptied_at", "restored_at"};

std::string now_iso() { return format_utc(std::time(nullptr)); }

std::string ts_iso(double seconds_since_epoch) {
  // Beyond about 30 million years the conversion to time_t is undefined.
  if (!std::isfinite(seconds_since_epoch) || std::fabs(seconds_since_epoch) > 1e15)
    throw std::invalid_argument("not a time: " + std::to_string(seconds_since_epoch));
  return format_utc(static_cast<std::time_t>(std::floor(seconds_since_epoch)));
}

std::optional<std::string> ts_iso(std::optional<double> seconds_since_epoch) {
  if (!seconds_since_epoch) return std::nullopt;
  return ts_iso(*seconds_since_epoch);
}

PathParts path_parts(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(""), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string folder_of(std::string_view path) { return std::string(path_parts(path).folder); }

// ---------------------------------------------------------------------------
// Page cache sizes (negative: KiB)

namespace {
constexpr const char* NORMAL_CACHE = "PRAGMA cache_size = -32768";
constexpr const char* BULK_CACHE = "PRAGMA cache_size = -262144";
// Reads of a catalogue larger than the page cache come straight from the
// file's mapped pages, without a read call and a copy per page. SQLite caps
// it at its built-in maximum and falls back to reads where mapping fails.
constexpr const char* MAP_SIZE = "PRAGMA mmap_size = 2147483648";
constexpr const char* PAGE_SIZE = "PRAGMA page_size = 16384";
}  // namespace

DB::BulkWrites::BulkWrites(DB& db) : db_(db) {
  std::lock_guard g(db_.lock_);
  if (db_.bulk_writers_++ == 0) sqlite3_exec(db_.conn_, BULK_CACHE, nullptr, nullptr, nullptr);
}

DB::BulkWrites::~BulkWrites() {
  std::lock_guard g(db_.lock_);
  if (--db_.bulk_writers_ == 0) {
    // Shrinking frees the pages beyond the limit; hand the memory back too.
    sqlite3_exec(db_.conn_, NORMAL_CACHE, nullptr, nullptr, nullptr);
    plat::release_free_memory();
  }
}

DB::ReadTogether::ReadTogether(DB& db) : db_(db), guard_(db.lock_) {
  // Inside a transaction already open, the reads share it anyway.
  if (!sqlite3_get_autocommit(db_.conn_)) return;
  if (sqlite3_exec(db_.conn_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) db_.fail();
  began_ = true;
}

DB::ReadTogether::~ReadTogether() {
  if (began_ && !sqlite3_get_autocommit(db_.conn_)) sqlite3_exec(db_.conn_, "COMMIT", nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Statement cache

// A cached statement in use; giving it back resets it and clears its bindings
// so the next user starts clean and no bound text outlives its owner.
class DB::Lease {
 public:
  static constexpr std::size_t MAX_CACHED = 256;

  Lease(DB& db, std::string_view sql) : db_(db) {
    auto it = db_.statements_.find(std::string(sql));
    if (it == db_.statements_.end() && db_.statements_.size() < MAX_CACHED) {
      Cached c;
      c.st = db_.prepare(sql);
      it = db_.statements_.emplace(std::string(sql), c).first;
    }
    if (it != db_.statements_.end() && !it->second.busy) {
      cached_ = &it->second;
      cached_->busy = true;
      st_ = cached_->st;
    } else {
      // Either the same text is already running further up this thread's
      // stack (a query inside each()), or callers build texts on the fly and
      // the cache is full: use a private statement.
      st_ = db_.prepare(sql);
    }
  }
  ~Lease() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    if (cached_) {
      cached_->busy = false;
    } else {
      sqlite3_finalize(st_);
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  sqlite3_stmt* get() const { return st_; }

 private:
  DB& db_;
  Cached* cached_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// ---------------------------------------------------------------------------

DB::DB(const std::string& path) {
  std::lock_guard g(lock_);
  const int rc = sqlite3_open_v2(path.c_str(), &conn_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = conn_ ? sqlite3_errmsg(conn_) : sqlite3_errstr(rc);
    sqlite3_close_v2(conn_);
    conn_ = nullptr;
    throw Error("cannot open database " + path + ": " + msg);
  }
  try {
    sqlite3_busy_timeout(conn_, 30000);
    sqlite3_extended_result_codes(conn_, 1);
    // Indexing writes tens of thousands of rows between commits; a 32 MB page
    // cache keeps them from spilling to the log and being read back.
    if (sqlite3_exec(conn_, NORMAL_CACHE, nullptr, nullptr, nullptr) != SQLITE_OK)
      fail();
    if (sqlite3_exec(conn_, MAP_SIZE, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    if (sqlite3_create_function_v2(conn_, "orvid_folder", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   sql_folder_of, nullptr, nullptr, nullptr) != SQLITE_OK)
      fail();
    // A new file gets 16 KB pages: writing a drive's rows and their indexes
    // then touches a quarter as many pages. (A file that exists keeps the
    // size it has; SQLite reads any.)
    if (sqlite3_exec(conn_, PAGE_SIZE, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    commit();
    char* err = nullptr;
    if (sqlite3_exec(conn_, SCHEMA, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(conn_);
      sqlite3_free(err);
      throw Error(msg);
    }
    commit();
  } catch (...) {
    sqlite3_close_v2(conn_);
    conn_ = nullptr;
    throw;
  }
}

DB::~DB() {
  std::lock_guard g(lock_);
  // Pending writes of any thread would otherwise be rolled back by the close.
  if (conn_ && !sqlite3_get_autocommit(conn_)) sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr);
  for (auto& [sql, c] : statements_) sqlite3_finalize(c.st);
  statements_.clear();
  sqlite3_close_v2(conn_);
}

void DB::fail() { throw Error(sqlite3_errmsg(conn_)); }

sqlite3_stmt* DB::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(conn_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                                    &tail);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(conn_);
    sqlite3_finalize(st);
    throw Error(msg);
  }
  if (st == nullptr) throw Error("empty statement");
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(st);
    throw Error("one statement at a time");
  }
  return st;
}

void DB::bind(sqlite3_stmt* st, const Args& args) {
  const int want = sqlite3_bind_parameter_count(st);
  if (static_cast<std::size_t>(want) != args.size())
    throw Error("statement takes " + std::to_string(want) + " arguments, " + std::to_string(args.size()) +
                " given");
  for (int i = 0; i < want; ++i) bind_value(st, i + 1, args[static_cast<std::size_t>(i)]);
}

void DB::bind_value(sqlite3_stmt* st, int at, const json& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case json::value_t::null:
      rc = sqlite3_bind_null(st, at);
      break;
    case json::value_t::boolean:
      rc = sqlite3_bind_int(st, at, v.get<bool>() ? 1 : 0);
      break;
    case json::value_t::number_integer:
      rc = sqlite3_bind_int64(st, at, v.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throw Error("integer argument too large");
      rc = sqlite3_bind_int64(st, at, static_cast<std::int64_t>(u));
      break;
    }
    case json::value_t::number_float:
      rc = sqlite3_bind_double(st, at, v.get<double>());
      break;
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // The arguments outlive the statement's use; bindings are cleared after it.
      rc = sqlite3_bind_text64(st, at, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    }
    case json::value_t::array:
    case json::value_t::object: {
      // Lists and maps are stored as their JSON text.
      const auto text = plat::json_text(v);
      rc = sqlite3_bind_text64(st, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    default:
      throw Error("argument " + std::to_string(at) + " has a type the database cannot store");
  }
  if (rc != SQLITE_OK) fail();
}

void DB::begin_if_needed(sqlite3_stmt* st) {
  if (!sqlite3_get_autocommit(conn_) || sqlite3_stmt_readonly(st)) return;
  if (!opens_transaction(sqlite3_sql(st))) return;
  if (sqlite3_exec(conn_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) fail();
}

ExecResult DB::step_exec(sqlite3_stmt* st) {
  begin_if_needed(st);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) fail();
  return {sqlite3_changes64(conn_), sqlite3_last_insert_rowid(conn_)};
}

std::vector<Row> DB::q(std::string_view sql, const Args& args) {
  std::lock_guard g(lock_);
  Lease l(*this, sql);
  bind(l.get(), args);
  begin_if_needed(l.get());
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(l.get())) == SQLITE_ROW) rows.push_back(read_row(l.get()));
  if (rc != SQLITE_DONE) fail();
  return rows;
}

std::optional<Row> DB::one(std::string_view sql, const Args& args) {
  std::lock_guard g(lock_);
  Lease l(*this, sql);
  bind(l.get(), args);
  begin_if_needed(l.get());
  const int rc = sqlite3_step(l.get());
  if (rc == SQLITE_ROW) {
    Row row = read_row(l.get());
    // A data-changing statement must still run to its end.
    if (!sqlite3_stmt_readonly(l.get())) {
      int more;
      while ((more = sqlite3_step(l.get())) == SQLITE_ROW) {
      }
      if (more != SQLITE_DONE) fail();
    }
    return row;
  }
  if (rc != SQLITE_DONE) fail();
  return std::nullopt;
}

ExecResult DB::exec(std::string_view sql, const Args& args) {
  return exec_bound(sql, [&](sqlite3_stmt* st) { bind(st, args); });
}

ExecResult DB::exec_bound(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind_all) {
  std::lock_guard g(lock_);
  Lease l(*this, sql);
  bind_all(l.get());
  return step_exec(l.get());
}

ExecResult DB::x(std::string_view sql, const Args& args) {
  std::lock_guard g(lock_);
  const auto r = exec(sql, args);
  commit();
  return r;
}

void DB::commit() {
  std::lock_guard g(lock_);
  if (sqlite3_get_autocommit(conn_)) return;
  if (sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail();
}

void DB::each(std::string_view sql, const Args& args, const std::function<void(sqlite3_stmt*)>& row) {
  std::lock_guard g(lock_);
  Lease l(*this, sql);
  bind(l.get(), args);
  begin_if_needed(l.get());
  int rc;
  while ((rc = sqlite3_step(l.get())) == SQLITE_ROW) row(l.get());
  if (rc != SQLITE_DONE) fail();
}

std::int64_t DB::total_changes() {
  std::lock_guard g(lock_);
  return sqlite3_total_changes64(conn_);
}

namespace {
constexpr int FOLDER_INDEX_COLUMNS = 6;
}  // namespace

void DB::upgrade() {
  std::lock_guard g(lock_);
  bool has_folder = false;
  for (const auto& c : q("PRAGMA table_info(files)"))
    if (c.value("name", "") == "folder") has_folder = true;
  if (!has_folder) {
    exec("ALTER TABLE files ADD COLUMN folder TEXT");
    exec("UPDATE files SET folder = orvid_folder(path)");
  }
  // The folder index also holds what a folder's listing shows, so a folder is
  // read from the index alone. Every query on (drive_id, folder) still uses
  // it, and a file from before it gained those columns gets it rebuilt once.
  const auto folder_columns = one("SELECT COUNT(*) AS n FROM pragma_index_info('files_folder')");
  if (folder_columns && (*folder_columns)["n"].get<int>() != FOLDER_INDEX_COLUMNS)
    exec("DROP INDEX IF EXISTS files_folder");
  exec("CREATE INDEX IF NOT EXISTS files_folder ON files (drive_id, folder, present, name, size, mtime)");
  exec("DELETE FROM outbox WHERE tbl IN ('files', 'files_del')");
  commit();
  ensure_search_index();
}

// ---------------------------------------------------------------------------
// Outbox, drives and the feed

void DB::enqueue(const std::string& tbl, const std::string& key, const json& payload, bool do_commit) {
  std::lock_guard g(lock_);
  // REPLACE deletes the waiting row, so the new one gets a fresh, higher id
  // and goes to the back of the queue.
  exec("INSERT OR REPLACE INTO outbox (tbl, key, payload) VALUES (?, ?, ?)", {tbl, key, plat::json_text(payload)});
  if (do_commit) commit();
}

void DB::upsert_drive(const Volume& d) {
  {
    std::lock_guard g(lock_);
    const Args values = {opt(d.volume_uuid), d.volume_name, d.kind,         d.filesystem, opt(d.total_bytes),
                         opt(d.free_bytes),  d.mounted,     d.mount_point, opt(d.last_seen)};
    Args args = values;
    args.emplace_back(d.id);
    if (one("SELECT 1 FROM drives WHERE id = ?", {d.id})) {
      exec("UPDATE drives SET volume_uuid = ?, volume_name = ?, kind = ?, filesystem = ?, total_bytes = ?, "
           "free_bytes = ?, mounted = ?, mount_point = ?, last_seen = ? WHERE id = ?",
           args);
    } else {
      args.emplace_back(now_iso());
      exec("INSERT INTO drives (volume_uuid, volume_name, kind, filesystem, total_bytes, free_bytes, mounted, "
           "mount_point, last_seen, id, first_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           args);
    }
    commit();
  }
  push_drive(d.id);
}

void DB::push_drive(const std::string& drive_id, const std::optional<std::string>& machine_id) {
  std::lock_guard g(lock_);
  const auto row = one(
      "SELECT id, volume_uuid, volume_name, kind, filesystem, total_bytes, free_bytes, file_count, used_bytes, "
      "last_seen, last_indexed, mounted FROM drives WHERE id = ?",
      {drive_id});
  if (!row || (*row)["kind"] == "card") return;
  json payload = *row;
  const auto& m = (*row)["mounted"];
  const bool mounted = m.is_number() && m.get<double>() != 0;
  payload["mounted"] = mounted;
  payload["mounted_on"] = mounted ? opt(machine_id) : json(nullptr);
  enqueue("drives", drive_id, payload);
}

void DB::refresh_drive_totals(const std::string& drive_id) {
  std::lock_guard g(lock_);
  // Both totals from one pass over the drive's rows.
  exec("UPDATE drives SET (file_count, used_bytes) = "
       "(SELECT COUNT(*), IFNULL(SUM(size), 0) FROM files WHERE drive_id = ?1 AND present = 1) WHERE id = ?1",
       {drive_id});
  commit();
}

void DB::set_drive_totals(const std::string& drive_id, std::int64_t files, std::int64_t bytes) {
  x("UPDATE drives SET file_count = ?, used_bytes = ? WHERE id = ?", {files, bytes, drive_id});
}

std::int64_t DB::event(const std::string& kind, const std::string& message, const std::optional<std::string>& drive_id,
                       std::optional<std::int64_t> bytes, std::optional<std::int64_t> count,
                       const std::optional<std::string>& machine_name) {
  std::lock_guard g(lock_);
  const auto at = now_iso();
  const auto id = exec("INSERT INTO events (at, drive_id, kind, message, bytes, count) VALUES (?, ?, ?, ?, ?, ?)",
                       {at, opt(drive_id), kind, message, opt(bytes), opt(count)})
                      .last_id;
  commit();
  enqueue("events", "e" + std::to_string(id),
          json{{"at", at},
               {"drive_id", opt(drive_id)},
               {"kind", kind},
               {"message", message},
               {"bytes", opt(bytes)},
               {"count", opt(count)},
               {"machine_name", opt(machine_name)}});
  return id;
}

Row read_row(sqlite3_stmt* st) {
  Row row = json::object();
  const int n = sqlite3_column_count(st);
  for (int i = 0; i < n; ++i) row[sqlite3_column_name(st, i)] = column_value(st, i);
  return row;
}

}  // namespace orvid::db

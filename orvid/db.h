#pragma once
// The local catalogue: one SQLite connection shared by every thread, guarded by
// one re-entrant lock, and the record operations built on it.
//
// Transaction rule (other modules rely on it): a data-changing statement run
// while no transaction is open opens one; it stays open across statements and
// threads until somebody commits. Reads never open one. A failing statement
// does not undo the pending ones before it. PRAGMA, VACUUM, ATTACH/DETACH and
// the transaction statements themselves never open one.
//
// Call upgrade() right after constructing a DB (the agent does so first at every
// start-up; tests and other modules too): the files.folder column and its index
// exist only after it, and put_file/remove_file/copies_in_folder need them.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "orvid/errors.h"
#include "orvid/records.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvid::db {

using Row = json;              // an object: column name -> value
// Bound in order; text, integers, reals, null, bools as 1/0, lists and maps as
// their JSON text. The count must match the statement's parameters.
using Args = std::vector<json>;

// Any SQLite failure; the message is SQLite's own.
struct Error : KindedError {
  using KindedError::KindedError;
  const char* kind() const noexcept override { return "database"; }
};

// The current row of a stepped statement as an object: column name -> value
// (integers, reals, text, null; a blob as text).
Row read_row(sqlite3_stmt* st);

// "YYYY-MM-DDTHH:MM:SS+00:00" in UTC, fractions dropped.
std::string now_iso();
std::string ts_iso(double seconds_since_epoch);
std::optional<std::string> ts_iso(std::optional<double> seconds_since_epoch);

// A drive-relative path's folder (everything before the last "/", "" when
// there is none) and name, as parts of the path.
struct PathParts {
  std::string_view folder, name;
};
PathParts path_parts(std::string_view path);
// The folder of a drive-relative path: everything before the last "/".
std::string folder_of(std::string_view path);
// The text after the name's last dot, lower-cased; "" when there is no dot
// (the files.ext column).
std::string ext_of(std::string_view name);

struct ExecResult {
  std::int64_t changes = 0;
  std::int64_t last_id = 0;
};

// Column order of a deletion record.
extern const std::vector<std::string> DEL_COLS;

// A known file of a drive, as the indexer compares it.
struct KnownFile {
  std::int64_t size = 0;
  double mtime = 0;
  bool present = false;
};

// Every catalogued file of one drive, compact enough for a million rows: the
// paths share one buffer and are looked up by binary search.
class KnownFiles {
 public:
  struct Entry {
    std::size_t offset;
    std::size_t length;
    KnownFile file;
  };

  // Rows must come in strictly increasing path order (byte order).
  void add(std::string_view path, const KnownFile& file);
  // The file at `path`, or nullptr.
  KnownFile* find(std::string_view path);
  const KnownFile* find(std::string_view path) const;
  KnownFile& at(std::string_view path);  // throws std::out_of_range
  const KnownFile& at(std::string_view path) const;
  std::string_view path(const Entry& e) const { return {paths_.data() + e.offset, e.length}; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t rows, std::size_t path_bytes);
  // In path order.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::string paths_;
  std::vector<Entry> entries_;
};

class DB {
 public:
  // Opens (creating if needed) the file, applies the schema and commits.
  // Throws Error when the file can't be opened or the schema applied.
  explicit DB(const std::string& path);
  // Commits writes still pending, so closing never drops them.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The re-entrant lock around every statement. Hold it yourself to make
  // several statements one unit (then `commit` once before releasing).
  std::recursive_mutex& lock() { return lock_; }

  // While one lives, the page cache is large enough for a first index of a
  // big drive to keep its uncommitted pages in memory; afterwards the cache
  // shrinks back so an idle agent stays small. May nest and overlap.
  class BulkWrites {
   public:
    explicit BulkWrites(DB& db);
    ~BulkWrites();
    BulkWrites(const BulkWrites&) = delete;
    BulkWrites& operator=(const BulkWrites&) = delete;

   private:
    DB& db_;
  };

  // While one lives, the statements run under it share one read transaction
  // instead of taking the file's locks one statement at a time (many small
  // reads in a row: a search, a cloud batch). Holds `lock`; whatever is written
  // under it is committed when it ends.
  class ReadTogether {
   public:
    explicit ReadTogether(DB& db);
    ~ReadTogether();
    ReadTogether(const ReadTogether&) = delete;
    ReadTogether& operator=(const ReadTogether&) = delete;

   private:
    DB& db_;
    std::lock_guard<std::recursive_mutex> guard_;
    bool began_ = false;
  };

  // Rows this connection has inserted, changed or deleted since it opened,
  // whichever thread wrote them: when it has not moved, nothing was written.
  std::int64_t total_changes();

  // One-time changes from older files (adds files.folder and its index,
  // drops retired outbox kinds). Run first at every start-up.
  void upgrade();

  std::vector<Row> q(std::string_view sql, const Args& args = {});
  std::optional<Row> one(std::string_view sql, const Args& args = {});
  // Runs the statement, then commits.
  ExecResult x(std::string_view sql, const Args& args = {});
  // Runs the statement without committing (for units done under `lock`).
  ExecResult exec(std::string_view sql, const Args& args = {});
  // Commits the open transaction; nothing happens when none is open.
  void commit();
  // Calls `row` for each result row without building the whole list
  // (large reads). The lock is held throughout; `row` may run other
  // statements on this DB.
  void each(std::string_view sql, const Args& args, const std::function<void(sqlite3_stmt*)>& row);

  // --- outbox, drives and the feed ---
  void enqueue(const std::string& tbl, const std::string& key, const json& payload, bool commit = true);
  void upsert_drive(const Volume& d);
  void push_drive(const std::string& drive_id, const std::optional<std::string>& machine_id = std::nullopt);
  void refresh_drive_totals(const std::string& drive_id);
  // The totals refresh_drive_totals would find, counted by a caller that has
  // read every row anyway (hold `lock` from the read to this call).
  void set_drive_totals(const std::string& drive_id, std::int64_t files, std::int64_t bytes);
  // Returns the new event's row number.
  std::int64_t event(const std::string& kind, const std::string& message,
                     const std::optional<std::string>& drive_id = std::nullopt,
                     std::optional<std::int64_t> bytes = std::nullopt,
                     std::optional<std::int64_t> count = std::nullopt,
                     const std::optional<std::string>& machine_name = std::nullopt);

  // --- files, jobs and deletions ---
  void put_file(const std::string& drive_id, const std::string& path, std::int64_t size, double mtime,
                bool commit = true);
  // A file of a drive as put_files stores it: drive-relative path, size, time.
  struct FileRow {
    std::string path;
    std::int64_t size = 0;
    double mtime = 0;
  };
  // put_file for many files of one drive, one statement into `files` for all
  // of them: the search index is written once per call, not once per file.
  void put_files(const std::string& drive_id, const std::vector<FileRow>& rows, bool commit = true);
  // Inserts rows of `cols` values each, given one row after another, into
  // `into` ("table (col, ...)"), many rows a statement; `tail` follows each
  // statement's values (an ON CONFLICT clause). Not committed.
  void insert_many(std::string_view into, std::size_t cols, const Args& values, std::string_view tail = "");
  bool remove_file(const std::string& drive_id, const std::string& path, bool commit = true);
  // The present rows among `paths` (drive-relative) of one drive, keyed by
  // path, a few statements for all of them; paths without one are left out.
  std::unordered_map<std::string, KnownFile> present_files(const std::string& drive_id,
                                                           const std::vector<std::string>& paths);
  std::int64_t add_deletion(const json& rec);
  void push_deletion(std::int64_t rid);
  std::vector<Row> deletions(int limit = 300);
  std::map<std::string, std::int64_t> copies_in_folder(const std::string& drive_id, const std::string& folder);
  // The present files (name, size) of one folder of a drive ("" the root),
  // read through files_folder.
  void each_in_folder(const std::string& drive_id, const std::string& folder,
                      const std::function<void(std::string_view name, std::int64_t size)>& file);
  // Every drive with rows in `files`, in id order.
  std::vector<std::string> drives_with_files();
  // Present files whose name or path is LIKE %text% (wildcards as typed),
  // newest first (ties: latest row first), at most `limit`.
  std::vector<Row> search(const std::string& text, int limit = 300);
  // Makes the search index (trigram table and its triggers, the index of
  // time and path, the index of very short paths, this connection's view of
  // the trigram vocabulary) when any part is missing, filling it from
  // `files`. Run by upgrade().
  void ensure_search_index();
  void save_job(const JobRecord& job, const std::optional<std::string>& machine_id = std::nullopt,
                const std::optional<std::string>& machine_name = std::nullopt, bool commit = true);
  // Newest first; dest lists decoded, verified as 1 or 0.
  std::vector<Row> jobs(int limit = 100);

  // Every catalogued file of a drive (present or not), read in one pass.
  KnownFiles known_files(const std::string& drive_id);

 private:
  sqlite3_stmt* prepare(std::string_view sql);
  void bind(sqlite3_stmt* st, const Args& args);
  void bind_value(sqlite3_stmt* st, int at, const json& v);
  // exec() with the arguments bound by `bind_all` straight from the caller's data.
  ExecResult exec_bound(std::string_view sql, const std::function<void(sqlite3_stmt*)>& bind_all);
  // Binds the values of row `row` to the parameters from `first` on.
  using RowBinder = std::function<void(sqlite3_stmt*, int first, std::size_t row)>;
  // insert_many() for `rows` rows whose values `bind_row` binds.
  void insert_rows(std::string_view into, std::size_t cols, std::size_t rows, const RowBinder& bind_row,
                   std::string_view tail);
  ExecResult step_exec(sqlite3_stmt* st);
  // Throws Error with SQLite's own message for the last failure.
  [[noreturn]] void fail();
  void begin_if_needed(sqlite3_stmt* st);
  // search() without the index: one pass over every file.
  std::vector<Row> search_scan(const std::string& text, int limit);
  // The answer rows, with copy counts, of (mtime, rowid) matches in their order.
  std::vector<Row> search_rows(const std::vector<std::pair<double, std::int64_t>>& matches);

  // A prepared statement kept for reuse, keyed by its SQL text; `busy` while a
  // caller on this thread is still stepping it.
  struct Cached {
    sqlite3_stmt* st = nullptr;
    bool busy = false;
  };
  class Lease;

  std::recursive_mutex lock_;
  int bulk_writers_ = 0;  // guarded by lock_
  bool search_index_ = false;  // guarded by lock_: ensure_search_index() ran
  sqlite3* conn_ = nullptr;
  std::unordered_map<std::string, Cached> statements_;
};

}  // namespace orvid::db

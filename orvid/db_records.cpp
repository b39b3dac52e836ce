// File, job and deletion records of the catalogue.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "orvid/db.h"
#include "orvid/plat_json.h"

namespace orvid::db {

namespace {

std::string_view column_view(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string_view();
}

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A stored list column: JSON array text; null, empty or unreadable text is an empty list.
json decode_list(const json& v) {
  if (v.is_array()) return v;
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return json::array();
  auto parsed = plat::parse_json(v.get_ref<const std::string&>());
  return parsed.is_array() ? parsed : json::array();
}

}  // namespace

std::string ext_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

void DB::put_file(const std::string& drive_id, const std::string& path, std::int64_t size, double mtime,
                  bool do_commit) {
  put_files(drive_id, {{path, size, mtime}}, do_commit);
}

namespace {

// "(?, ?), (?, ?)" for `rows` rows of `cols` values.
std::string value_rows(std::size_t rows, std::size_t cols) {
  std::string one = "(";
  for (std::size_t c = 0; c < cols; ++c) one += c == 0 ? "?" : ", ?";
  one += ")";
  std::string all;
  for (std::size_t r = 0; r < rows; ++r) all += (r == 0 ? "" : ", ") + one;
  return all;
}

// Rows per statement, largest first: a few statement texts serve every
// count, so the statement cache keeps them all, and a large batch costs a
// handful of statements.
constexpr std::size_t ROWS_PER_STATEMENT[] = {1024, 256, 64, 16, 4, 1};

}  // namespace

void DB::insert_many(std::string_view into, std::size_t cols, const Args& values, std::string_view tail) {
  if (cols == 0 || values.size() % cols != 0) throw Error("insert_many: values do not fill whole rows");
  insert_rows(into, cols, values.size() / cols,
              [&](sqlite3_stmt* st, int first, std::size_t row) {
                for (std::size_t c = 0; c < cols; ++c)
                  bind_value(st, first + static_cast<int>(c), values[row * cols + c]);
              },
              tail);
}

void DB::insert_rows(std::string_view into, std::size_t cols, std::size_t rows, const RowBinder& bind_row,
                     std::string_view tail) {
  if (cols == 0) throw Error("insert_rows: no columns");
  std::lock_guard g(lock_);
  const auto max_values = static_cast<std::size_t>(sqlite3_limit(conn_, SQLITE_LIMIT_VARIABLE_NUMBER, -1));
  for (std::size_t done = 0; done < rows;) {
    const std::size_t n = *std::find_if(std::begin(ROWS_PER_STATEMENT), std::end(ROWS_PER_STATEMENT),
                                        [&](std::size_t k) { return k <= rows - done && k * cols <= max_values; });
    exec_bound(std::string("INSERT INTO ").append(into).append(" VALUES ").append(value_rows(n, cols)).append(tail),
               [&](sqlite3_stmt* st) {
                 for (std::size_t r = 0; r < n; ++r) bind_row(st, static_cast<int>(r * cols + 1), done + r);
               });
    done += n;
  }
}

void DB::put_files(const std::string& drive_id, const std::vector<FileRow>& rows, bool do_commit) {
  // The rows gather in a table of this connection first and reach `files` in
  // one statement: the search index writes its pending changes out as a new
  // piece at the end of every statement that touches it, and many small
  // pieces cost far more to write and merge than one large one.
  const std::string at = now_iso();
  std::lock_guard g(lock_);
  exec("CREATE TEMP TABLE IF NOT EXISTS files_put (path TEXT, name TEXT, ext TEXT, size INTEGER, mtime REAL, "
       "folder TEXT)");
  exec("DELETE FROM temp.files_put");  // whatever a failed call left
  // In path order the rows land side by side in the path and folder indexes
  // instead of all over them. (Stable: of one path given twice, the last wins.)
  std::vector<const FileRow*> sorted;
  sorted.reserve(rows.size());
  for (const auto& r : rows) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(), [](const FileRow* a, const FileRow* b) { return a->path < b->path; });
  // A file's name and folder are bound as the parts of its path they are.
  std::vector<PathParts> parts;
  std::vector<std::string> exts;
  parts.reserve(sorted.size());
  exts.reserve(sorted.size());
  std::set<std::string_view> folders;
  for (const FileRow* row : sorted) {
    const PathParts& p = parts.emplace_back(path_parts(row->path));
    exts.push_back(ext_of(p.name));
    folders.insert(p.folder);
  }
  const auto text = [this](sqlite3_stmt* st, int at, std::string_view v) {
    if (sqlite3_bind_text64(st, at, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) fail();
  };
  insert_rows("temp.files_put (path, name, ext, size, mtime, folder)", 6, sorted.size(),
              [&](sqlite3_stmt* st, int first, std::size_t i) {
                const PathParts& p = parts[i];
                text(st, first, sorted[i]->path);
                text(st, first + 1, p.name);
                text(st, first + 2, exts[i]);
                if (sqlite3_bind_int64(st, first + 3, sorted[i]->size) != SQLITE_OK ||
                    sqlite3_bind_double(st, first + 4, sorted[i]->mtime) != SQLITE_OK)
                  fail();
                text(st, first + 5, p.folder);
              },
              "");
  // name and ext stay as first written when the row exists. ("WHERE true"
  // tells SQLite the ON CONFLICT belongs to the INSERT.)
  exec("INSERT INTO files (drive_id, path, name, ext, size, mtime, present, updated_at, folder) "
       "SELECT ?1, path, name, ext, size, mtime, 1, ?2, folder FROM temp.files_put WHERE true ORDER BY rowid "
       "ON CONFLICT (drive_id, path) DO UPDATE SET size = excluded.size, mtime = excluded.mtime, "
       "present = 1, updated_at = excluded.updated_at, folder = excluded.folder",
       {drive_id, at});
  exec("DELETE FROM temp.files_put");
  for (const auto f : folders)
    exec("INSERT OR IGNORE INTO cloud_dirty (drive_id, folder) VALUES (?, ?)", {drive_id, std::string(f)});
  if (do_commit) commit();
}

std::unordered_map<std::string, KnownFile> DB::present_files(const std::string& drive_id,
                                                             const std::vector<std::string>& paths) {
  // One statement text for every look-up: the last group repeats its last
  // path to fill the list.
  constexpr std::size_t PER_STATEMENT = 256;
  static const std::string sql =
      "SELECT path, size, mtime FROM files WHERE drive_id = ? AND present = 1 AND path IN " + value_rows(1, PER_STATEMENT);
  std::unordered_map<std::string, KnownFile> out;
  std::lock_guard g(lock_);
  for (std::size_t done = 0; done < paths.size(); done += PER_STATEMENT) {
    Args args{drive_id};
    for (std::size_t i = 0; i < PER_STATEMENT; ++i) args.push_back(paths[std::min(done + i, paths.size() - 1)]);
    each(sql, args, [&](sqlite3_stmt* st) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      KnownFile& k = out[std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0)))];
      k.size = sqlite3_column_int64(st, 1);
      k.mtime = sqlite3_column_double(st, 2);
      k.present = true;
    });
  }
  return out;
}

bool DB::remove_file(const std::string& drive_id, const std::string& path, bool do_commit) {
  std::lock_guard g(lock_);
  const auto row =
      one("SELECT IFNULL(folder, '') AS folder FROM files WHERE drive_id = ? AND path = ? AND present = 1",
          {drive_id, path});
  if (!row) return false;
  exec("UPDATE files SET present = 0, updated_at = ? WHERE drive_id = ? AND path = ?", {now_iso(), drive_id, path});
  exec("INSERT OR IGNORE INTO cloud_dirty (drive_id, folder) VALUES (?, ?)", {drive_id, (*row)["folder"]});
  if (do_commit) commit();
  return true;
}

std::int64_t DB::add_deletion(const json& rec) {
  if (!rec.is_object()) throw Error("a deletion record must be a map");
  json values = {{"at", now_iso()}, {"item", "file"}, {"files", 1}, {"bytes", 0}};
  for (const auto& [k, v] : rec.items()) values[k] = v;
  Args args;
  std::string cols, marks;
  for (const auto& c : DEL_COLS) {
    args.push_back(values.contains(c) ? values[c] : json(nullptr));
    cols += (cols.empty() ? "" : ", ") + c;
    marks += marks.empty() ? "?" : ", ?";
  }
  std::int64_t id = 0;
  {
    std::lock_guard g(lock_);
    id = exec("INSERT INTO deletions (" + cols + ") VALUES (" + marks + ")", args).last_id;
    commit();
    push_deletion(id);
  }
  return id;
}

void DB::push_deletion(std::int64_t rid) {
  std::string cols;
  for (const auto& c : DEL_COLS) cols += (cols.empty() ? "" : ", ") + c;
  std::lock_guard g(lock_);
  auto row = one("SELECT " + cols + " FROM deletions WHERE id = ?", {rid});
  if (!row) return;
  (*row)["local_id"] = rid;
  enqueue("deletions", "x" + std::to_string(rid), *row);
}

std::vector<Row> DB::deletions(int limit) {
  return q("SELECT x.*, COALESCE(NULLIF(d.label, ''), d.volume_name) AS drive_label "
           "FROM deletions x LEFT JOIN drives d ON d.id = x.drive_id ORDER BY x.id DESC LIMIT ?",
           {limit});
}

std::map<std::string, std::int64_t> DB::copies_in_folder(const std::string& drive_id, const std::string& folder) {
  // The folder is read on each drive and matched by name against this
  // drive's; looking every file up by name and size across the whole
  // catalogue would also visit the common names (IMG_0001.JPG) of every
  // other folder.
  struct Held {
    std::int64_t size;
    std::int64_t copies = 0;
  };
  std::map<std::string, Held, std::less<>> mine;
  std::lock_guard g(lock_);
  each_in_folder(drive_id, folder,
                 [&](std::string_view name, std::int64_t size) { mine.emplace(std::string(name), Held{size}); });
  if (!mine.empty()) {
    for (const auto& d : drives_with_files())
      each_in_folder(d, folder, [&](std::string_view name, std::int64_t size) {
        const auto it = mine.find(name);
        if (it != mine.end() && it->second.size == size) ++it->second.copies;
      });
  }
  std::map<std::string, std::int64_t> out;
  for (auto& [name, h] : mine) out.emplace_hint(out.end(), name, h.copies);
  return out;
}

void DB::each_in_folder(const std::string& drive_id, const std::string& folder,
                        const std::function<void(std::string_view name, std::int64_t size)>& file) {
  // Only root rows can carry a null folder.
  const std::string_view sql = folder.empty() ? "SELECT name, size FROM files WHERE drive_id = ?1 "
                                                "AND (folder = ?2 OR folder IS NULL) AND present = 1"
                                              : "SELECT name, size FROM files WHERE drive_id = ?1 AND folder = ?2 "
                                                "AND present = 1";
  each(sql, {drive_id, folder}, [&](sqlite3_stmt* st) { file(column_view(st, 0), sqlite3_column_int64(st, 1)); });
}

std::vector<std::string> DB::drives_with_files() {
  std::vector<std::string> ids;
  std::lock_guard g(lock_);
  // One index step a drive, not a walk over every row.
  for (auto d = one("SELECT MIN(drive_id) AS id FROM files"); d && !(*d)["id"].is_null();
       d = one("SELECT MIN(drive_id) AS id FROM files WHERE drive_id > ?", {(*d)["id"]}))
    ids.push_back((*d)["id"].get<std::string>());
  return ids;
}

void DB::save_job(const JobRecord& job, const std::optional<std::string>& machine_id,
                  const std::optional<std::string>& machine_name, bool do_commit) {
  JobRecord rec = job;
  rec.updated_at = now_iso();
  json payload = rec;  // 20 fields, lists as lists, verified as true/false
  Args args;
  std::string marks;
  for (const auto& f : JOB_FIELDS) {
    const json& v = payload[f];
    if (f == "dest_paths" || f == "dest_drives") {
      args.emplace_back(plat::json_text(v));
    } else if (f == "verified") {
      args.emplace_back(v.get<bool>() ? 1 : 0);
    } else {
      args.push_back(v);
    }
    marks += marks.empty() ? "?" : ", ?";
  }
  payload["machine_id"] = opt(machine_id);
  payload["machine_name"] = opt(machine_name);
  std::string cols;
  for (const auto& f : JOB_FIELDS) cols += (cols.empty() ? "" : ", ") + f;
  std::lock_guard g(lock_);
  exec("INSERT OR REPLACE INTO copy_jobs (" + cols + ") VALUES (" + marks + ")", args);
  enqueue("copy_jobs", rec.id, payload, false);
  if (do_commit) commit();
}

std::vector<Row> DB::jobs(int limit) {
  auto rows = q("SELECT * FROM copy_jobs ORDER BY started_at DESC LIMIT ?", {limit});
  for (auto& r : rows) {
    r["dest_paths"] = decode_list(r["dest_paths"]);
    r["dest_drives"] = decode_list(r["dest_drives"]);
  }
  return rows;
}

KnownFiles DB::known_files(const std::string& drive_id) {
  KnownFiles out;
  std::lock_guard g(lock_);
  if (auto n = one("SELECT COUNT(*) AS n, COALESCE(SUM(LENGTH(CAST(path AS BLOB))), 0) AS bytes "
                   "FROM files WHERE drive_id = ?",
                   {drive_id}))
    out.reserve(static_cast<std::size_t>((*n)["n"].get<std::int64_t>()),
                static_cast<std::size_t>((*n)["bytes"].get<std::int64_t>()));
  // The primary key's index gives the rows in path order at no cost.
  each("SELECT path, size, mtime, present FROM files WHERE drive_id = ? ORDER BY path", {drive_id},
       [&](sqlite3_stmt* st) {
         const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
         KnownFile k;
         k.size = sqlite3_column_int64(st, 1);
         k.mtime = sqlite3_column_double(st, 2);
         k.present = sqlite3_column_int(st, 3) != 0;
         out.add(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0))), k);
       });
  return out;
}

void KnownFiles::reserve(std::size_t rows, std::size_t path_bytes) {
  entries_.reserve(rows);
  paths_.reserve(path_bytes);
}

void KnownFiles::add(std::string_view path, const KnownFile& file) {
  if (!entries_.empty() && !(this->path(entries_.back()) < path))
    throw std::logic_error("known files must be added in increasing path order");
  entries_.push_back(Entry{paths_.size(), path.size(), file});
  paths_.append(path);
}

const KnownFile* KnownFiles::find(std::string_view wanted) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), wanted,
                             [this](const Entry& e, std::string_view w) { return path(e) < w; });
  if (it == entries_.end() || path(*it) != wanted) return nullptr;
  return &it->file;
}

KnownFile* KnownFiles::find(std::string_view wanted) {
  return const_cast<KnownFile*>(std::as_const(*this).find(wanted));
}

const KnownFile& KnownFiles::at(std::string_view wanted) const {
  if (const KnownFile* f = find(wanted)) return *f;
  throw std::out_of_range("no known file " + std::string(wanted));
}

KnownFile& KnownFiles::at(std::string_view wanted) { return const_cast<KnownFile&>(std::as_const(*this).at(wanted)); }

}  // namespace orvid::db

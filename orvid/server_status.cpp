// The status answer the panel polls, and the panel's own routes.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "orvid/agent.h"
#include "orvid/config.h"
#include "orvid/copier.h"
#include "orvid/db.h"
#include "orvid/plat.h"
#include "orvid/server_parts.h"

namespace orvid::server {

namespace {

// Answers the panel's status poll and registers the routes for its page, files, status and
// reindex. The status handler holds one StatusReader, whose read-only SQLite connection serves the
// drive and pending queries; if it could not be opened, the same SQL runs through the agent's own
// database. While the agent is starting, status() returns a reduced answer without any query.
// Afterwards it copies the drive maps, lays the catalogue rows over the mounted volumes, sorts
// them, and adds jobs and sync state.
const char* platform_word() {
  if (plat::IS_WIN()) return "windows";
  if (plat::IS_MAC()) return "mac";
  return "other";
}

// A setting that is missing or of another type comes out as [], so the panel can loop over it
// without checking.
json list_setting(const config::Settings& cfg, const std::string& key) {
  json v = cfg.get(key);
  return v.is_array() ? v : json::array();
}

json port_value(const Agent& agent) {
  const auto port = agent.port();
  return port ? json(*port) : json(nullptr);
}

// Both counts come from one statement, so they describe the same moment of the database.
const char* const PENDING_SQL =
    "SELECT (SELECT COUNT(*) FROM outbox) + (SELECT COUNT(*) FROM cloud_dirty) AS n";

// Only the number of placeholders varies: a count of 3 ends in "IN (?,?,?)". The ids themselves
// are bound later and never become part of the SQL text.
std::string rows_sql(size_t count) {
  std::string sql = "SELECT id, label, location, file_count, used_bytes, last_indexed FROM drives WHERE id IN (";
  for (size_t i = 0; i < count; ++i) sql += i ? ",?" : "?";
  return sql + ")";
}

std::map<std::string, json> rows_by_id(std::vector<json> rows) {
  std::map<std::string, json> out;
  for (auto& row : rows) {
    // The id is copied out before the erase, as it becomes the map key and would otherwise be lost
    // with the row's field.
    std::string id = row["id"].get<std::string>();
    row.erase("id");
    out.emplace(std::move(id), std::move(row));
  }
  return out;
}

}  // namespace

// Does not throw: an empty path (SQLite's answer for a database without a file) or a failed open
// returns before conn_ is set, and callers then take the fallback through the agent's database.
StatusReader::StatusReader(const std::string& path) {
  if (path.empty()) return;
  sqlite3* conn = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so every use of it has to be
  // serialized by mutex_, as query() does.
  if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails, and it must still be closed.
    sqlite3_close(conn);
    return;
  }
  // A WAL reader is only kept waiting for an instant (while the log is being
  // reset); SQLite's own back-off would sleep 10 ms and more at a time.
  sqlite3_busy_handler(
      conn,
      [](void*, int tries) -> int {
        // 4000 tries of 500 microseconds make at least 2 seconds of waiting; returning 0 then lets
        // the statement fail as busy.
        if (tries >= 4000) return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        return 1;
      },
      nullptr);
  conn_ = conn;
}

StatusReader::~StatusReader() { sqlite3_close(conn_); }

// Binds the arguments as text in order and returns every row, or throws db::Error. The lock is
// held to the end, so the error text read from the connection belongs to this statement and not to
// another thread's.
std::vector<json> StatusReader::query(const std::string& sql, const std::vector<std::string>& args) {
  std::lock_guard guard(mutex_);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    const std::string err = sqlite3_errmsg(conn_);
    sqlite3_finalize(st);
    throw db::Error(err);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers its parameters from 1, hence i + 1.
    sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), static_cast<int>(args[i].size()), SQLITE_TRANSIENT);
  }
  std::vector<json> rows;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) rows.push_back(db::read_row(st));
  // The message is copied before finalize because SQLite owns the buffer and may overwrite it. An
  // error midway discards the rows already read.
  const std::string err = rc == SQLITE_DONE ? "" : sqlite3_errmsg(conn_);
  sqlite3_finalize(st);
  if (!err.empty()) throw db::Error(err);
  return rows;
}

namespace {

// Records in the outbox plus folders waiting for the cloud.
std::int64_t pending_count(db::DB& db, StatusReader* reader) {
  if (reader && reader->ok()) {
    auto rows = reader->query(PENDING_SQL, {});
    return rows.empty() ? 0 : rows.front()["n"].get<std::int64_t>();
  }
  auto row = db.one(PENDING_SQL);
  return row ? (*row)["n"].get<std::int64_t>() : 0;
}

// The drive rows of the mounted drives, read in one statement.
std::map<std::string, json> drive_rows(db::DB& db, StatusReader* reader, const std::vector<Volume>& volumes) {
  if (volumes.empty()) return {};
  const std::string sql = rows_sql(volumes.size());
  if (reader && reader->ok()) {
    std::vector<std::string> ids;
    for (const auto& v : volumes) ids.push_back(v.id);
    return rows_by_id(reader->query(sql, ids));
  }
  db::Args args;
  for (const auto& v : volumes) args.emplace_back(v.id);
  return rows_by_id(db.q(sql, args));
}

// The label the list is sorted by: the user's, else the volume's name. A drive
// whose catalogue row is not written yet (it is just arriving) has no label key.
std::string sort_label(const json& entry) {
  // An empty or non-text label is passed over: label "" with volume_name "A001" sorts as "A001".
  for (const char* key : {"label", "volume_name"}) {
    auto it = entry.find(key);
    if (it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return "";
}

}  // namespace

json status(Agent& agent, StatusReader* reader) {
  auto& cfg = agent.settings();
  json out = json::object();
  out["version"] = config::APP_VERSION;
  out["machine"] = agent.machine_name();

  // This early answer leaves out the drive maps, engine, watcher and database, and reports 0
  // pending instead of counting.
  if (agent.starting()) {
    out["operator"] = agent.operator_name();
    out["sync"] = {{"enabled", agent.sync().enabled()}, {"status", "starting"}, {"pending", 0},
                   {"last_ok", nullptr},                {"last_error", nullptr}};
    out["volumes"] = json::array();
    out["internal"] = agent.internal();
    out["active"] = json::array();
    out["card_types"] = list_setting(cfg, "card_types");
    out["starting"] = true;
    out["port"] = port_value(agent);
    return out;
  }

  // One consistent copy of every map; no guard is held past this line.
  const orvid::agent::DriveMaps maps = agent.drive_maps();
  const Volume internal = agent.internal();
  const std::vector<std::string> line = agent.index_queue();
  const auto rows = drive_rows(agent.db(), reader, maps.volumes);

  json volumes = json::array();
  for (const Volume& v : maps.volumes) {
    json entry = v;
    // Catalogue columns replace fields of the same name in the volume's entry. Without a row the
    // entry keeps only what the volume itself supplies.
    if (auto row = rows.find(v.id); row != rows.end()) {
      for (const auto& [key, value] : row->second.items()) entry[key] = value;
    }
    auto idx = maps.indexing.find(v.id);
    entry["indexing"] = idx != maps.indexing.end() ? json(idx->second) : json(nullptr);
    auto problem = maps.problems.find(v.id);
    entry["problem"] = problem != maps.problems.end() ? json(problem->second) : json(nullptr);
    auto stage = maps.stage.find(v.id);
    entry["stage"] = stage != maps.stage.end() ? json(stage->second) : json(nullptr);
    entry["queued"] = maps.queued.count(v.id) > 0;
    // Where the drive waits in the index queue (1 = next), for the panel.
    auto place = std::find(line.begin(), line.end(), v.id);
    // The queue is copied separately from the maps, so a drive marked queued may no longer be in
    // it; its place is then null. With a queue of A, B, drive B gets 1 + 1 = 2.
    entry["queue_place"] = entry["queued"].get<bool>() && place != line.end()
                               ? json(std::distance(line.begin(), place) + 1)
                               : json(nullptr);
    volumes.push_back(std::move(entry));
  }
  std::stable_sort(volumes.begin(), volumes.end(), [](const json& a, const json& b) {
    const bool card_a = a.value("kind", "") == "card", card_b = b.value("kind", "") == "card";
    // Cards come before all other drives; labels decide only within the same group, and the stable
    // sort keeps equal labels in their incoming order.
    if (card_a != card_b) return card_a;
    return sort_label(a) < sort_label(b);  // byte order of UTF-8 is code-point order
  });

  json internal_entry = internal;
  auto idx = maps.indexing.find(internal.id);
  internal_entry["indexing"] = idx != maps.indexing.end() ? json(idx->second) : json(nullptr);
  internal_entry["paths"] = list_setting(cfg, "internal_paths");

  json active = json::array();
  for (const JobRecord& job : agent.engine().active()) active.push_back(job);
  // Copies made by other applications, after the agent's own.
  for (const JobRecord& job : agent.watcher().detected_copies()) active.push_back(job);

  auto internal_problem = maps.problems.find(internal.id);

  out["machine_id"] = agent.machine_id();
  out["operator"] = agent.operator_name();
  // Taken as one copy, so the status, times and error below come from the same state.
  const SyncState sync = agent.sync().state();
  out["sync"] = {{"enabled", agent.sync().enabled()},
                 {"status", sync.status},
                 {"pending", pending_count(agent.db(), reader)},
                 {"last_ok", sync.last_ok ? json(*sync.last_ok) : json(nullptr)},
                 {"last_error", sync.last_error ? json(*sync.last_error) : json(nullptr)},
                 {"stuck", sync.stuck}};
  out["volumes"] = std::move(volumes);
  out["internal"] = std::move(internal_entry);
  out["active"] = std::move(active);
  out["card_types"] = list_setting(cfg, "card_types");
  out["starting"] = false;
  out["app_path"] = allow_path();
  out["port"] = port_value(agent);
  out["platform"] = platform_word();
  out["internal_problem"] =
      internal_problem != maps.problems.end() ? json(internal_problem->second) : json(nullptr);
  return out;
}

// The handlers keep a reference to the agent, which must outlive the routes, but their own copy of
// ui_dir.
void add_panel_routes(RouteTable& routes, Agent& agent, const std::string& ui_dir) {
  routes.get("/", [ui_dir](const Call&) { return page(ui_dir); });

  routes.get("/ui/{name*}", [ui_dir](const Call& c) { return ui_file(ui_dir, c.param("name")); });

  // The status reads through a connection of its own: with the catalogue in
  // WAL mode it never waits behind an index pass holding the shared one.
  auto reader = std::make_shared<StatusReader>(
      agent.db().one("SELECT file FROM pragma_database_list WHERE name = 'main'").value_or(json::object()).value("file", ""));
  routes.get("/api/status", [&agent, reader](const Call&) { return Reply::of(status(agent, reader.get())); });

  routes.post(
      "/api/reindex",
      [&agent](const Call& c) {
        // Stays empty when the body is not an object, or drive_id is absent or null. Any other
        // non-text value, such as 5, is refused rather than treated as absent.
        std::optional<std::string> id;
        if (c.body.is_object() && c.body.contains("drive_id")) {
          const json& v = c.body["drive_id"];
          if (v.is_string()) {
            id = v.get<std::string>();
          } else if (!v.is_null()) {
            throw Refusal("drive_id must be text.");
          }
        }
        agent.reindex(id);
        return Reply::of({{"ok", true}});
      },
      Body::optional);
}

}  // namespace orvid::server

// The status answer the panel polls, and the panel's own routes.
#include <algorithm>

#include "orvid/agent.h"
#include "orvid/config.h"
#include "orvid/copier.h"
#include "orvid/plat.h"
#include "orvid/server_parts.h"

namespace orvid::server {

namespace {

const char* platform_word() {
  if (plat::IS_WIN()) return "windows";
  if (plat::IS_MAC()) return "mac";
  return "other";
}

json list_setting(const config::Settings& cfg, const std::string& key) {
  json v = cfg.get(key);
  return v.is_array() ? v : json::array();
}

json port_value(const Agent& agent) {
  const auto port = agent.port();
  return port ? json(*port) : json(nullptr);
}

// Folders waiting for the cloud plus records in the outbox.
std::int64_t pending_count(db::DB& db) {
  auto row = db.one("SELECT (SELECT COUNT(*) FROM outbox) + (SELECT COUNT(*) FROM cloud_dirty) AS n");
  return row ? (*row)["n"].get<std::int64_t>() : 0;
}

// The drive rows of the mounted drives, read in one statement.
std::map<std::string, json> drive_rows(db::DB& db, const std::vector<Volume>& volumes) {
  std::map<std::string, json> rows;
  if (volumes.empty()) return rows;
  std::string sql =
      "SELECT id, label, location, file_count, used_bytes, last_indexed FROM drives WHERE id IN (";
  db::Args args;
  for (size_t i = 0; i < volumes.size(); ++i) {
    sql += i ? ",?" : "?";
    args.emplace_back(volumes[i].id);
  }
  sql += ")";
  for (auto& row : db.q(sql, args)) {
    std::string id = row["id"].get<std::string>();
    row.erase("id");
    rows.emplace(std::move(id), std::move(row));
  }
  return rows;
}

json sort_label(const json& entry) {
  const json& label = entry["label"];
  if (label.is_string() && !label.get<std::string>().empty()) return label;
  return entry["volume_name"];
}

}  // namespace

json status(Agent& agent) {
  auto& cfg = agent.settings();
  json out = json::object();
  out["version"] = config::APP_VERSION;
  out["machine"] = agent.machine_name();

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
  const auto rows = drive_rows(agent.db(), maps.volumes);

  json volumes = json::array();
  for (const Volume& v : maps.volumes) {
    json entry = v;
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
    entry["queue_place"] = entry["queued"].get<bool>() && place != line.end()
                               ? json(std::distance(line.begin(), place) + 1)
                               : json(nullptr);
    volumes.push_back(std::move(entry));
  }
  std::stable_sort(volumes.begin(), volumes.end(), [](const json& a, const json& b) {
    const bool card_a = a["kind"] == "card", card_b = b["kind"] == "card";
    if (card_a != card_b) return card_a;
    const json la = sort_label(a), lb = sort_label(b);
    const std::string sa = la.is_string() ? la.get<std::string>() : "";
    const std::string sb = lb.is_string() ? lb.get<std::string>() : "";
    return sa < sb;  // byte order of UTF-8 is code-point order
  });

  json internal_entry = internal;
  auto idx = maps.indexing.find(internal.id);
  internal_entry["indexing"] = idx != maps.indexing.end() ? json(idx->second) : json(nullptr);
  internal_entry["paths"] = list_setting(cfg, "internal_paths");

  json active = json::array();
  for (const JobRecord& job : agent.engine().active()) active.push_back(job);

  auto internal_problem = maps.problems.find(internal.id);

  out["machine_id"] = agent.machine_id();
  out["operator"] = agent.operator_name();
  out["sync"] = {{"enabled", agent.sync().enabled()},
                 {"status", agent.sync().status()},
                 {"pending", pending_count(agent.db())},
                 {"last_ok", nullptr},
                 {"last_error", nullptr},
                 {"stuck", 0}};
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

void add_panel_routes(RouteTable& routes, Agent& agent, const std::string& ui_dir) {
  routes.get("/", [ui_dir](const Call&) { return page(ui_dir); });

  routes.get("/ui/{name*}", [ui_dir](const Call& c) { return ui_file(ui_dir, c.param("name")); });

  routes.get("/api/status", [&agent](const Call&) { return Reply::of(status(agent)); });

  routes.post(
      "/api/reindex",
      [&agent](const Call& c) {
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

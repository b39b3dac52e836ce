// The catalogue routes of the control panel: the drives with their removal,
// restore and labels, a drive's folders and its contents folder by folder
// with how many other drives hold the same things, search, the activity feed
// and the clean-up of duplicate drive entries. Reads go to the database
// directly; changes go through the agent.
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <unordered_map>

#include "orvid/agent.h"
#include "orvid/agent_housekeeping.h"
#include "orvid/server_parts.h"

namespace orvid::server {

namespace {

inline constexpr const char* TYPE_NAME_EXACTLY = "Type the drive's name exactly to confirm.";
inline constexpr const char* TYPE_NAME = "Type the drive's name to confirm.";
inline constexpr const char* CLOUD_TOO_OLD =
    "The cloud needs updating: run cloudflare/setup.sh once more on the main Mac.";
// Browse never answers more entries than this, however large the folder.
constexpr std::size_t BROWSE_MAX = 20000;

std::string_view column_text(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i))) : std::string_view();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Characters, not bytes, of UTF-8 text.
std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A text field of the body: nullopt when absent or null, refused when not text.
std::optional<std::string> optional_text(const json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  if (!body[key].is_string()) throw Refusal(std::string(key) + " must be text.");
  return body[key].get<std::string>();
}

// The end of the range of paths starting with `prefix` (which ends in "/").
std::string prefix_end(const std::string& prefix) {
  std::string end = prefix;
  end.back() = static_cast<char>(end.back() + 1);
  return end;
}

struct Totals {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  double newest = 0;
  void add(std::int64_t size, double mtime) {
    ++files;
    bytes += size;
    newest = std::max(newest, mtime);
  }
};

// Present files of one drive below `prefix` ("" for all), in path order.
void each_file(db::DB& db, const std::string& drive_id, const std::string& prefix,
               const std::function<void(std::string_view path, std::int64_t size, double mtime)>& f) {
  auto row = [&](sqlite3_stmt* st) {
    f(column_text(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_type(st, 2) == SQLITE_NULL ? 0 : sqlite3_column_double(st, 2));
  };
  if (prefix.empty()) {
    db.each("SELECT path, size, mtime FROM files WHERE drive_id = ? AND present = 1 ORDER BY path", {drive_id}, row);
  } else {
    db.each("SELECT path, size, mtime FROM files WHERE drive_id = ? AND path >= ? AND path < ? AND present = 1 "
            "ORDER BY path",
            {drive_id, prefix, prefix_end(prefix)}, row);
  }
}

// --- folders ---

// The first `depth` levels of a folder.
std::string_view cut_to_depth(std::string_view folder, int depth) {
  std::size_t end = 0;
  for (int level = 0; level < depth; ++level) {
    const auto slash = folder.find('/', level == 0 ? 0 : end + 1);
    if (slash == std::string_view::npos) return folder;
    end = slash;
  }
  return folder.substr(0, end);
}

json folders(db::DB& db, const std::string& drive_id, int depth) {
  std::map<std::string, Totals, std::less<>> groups;  // byte order is code-point order
  auto add = [&](std::string_view folder, std::int64_t files, std::int64_t bytes, double newest) {
    const std::string_view group = cut_to_depth(folder, depth);
    auto it = groups.find(group);
    if (it == groups.end()) it = groups.emplace(std::string(group), Totals{}).first;
    it->second.files += files;
    it->second.bytes += bytes;
    it->second.newest = std::max(it->second.newest, newest);
  };
  // A row per folder, not per file: the database sums each folder as it walks
  // files_folder.
  db.each("SELECT folder, COUNT(*), SUM(size), MAX(IFNULL(mtime, 0)) FROM files "
          "WHERE drive_id = ? AND folder > '' AND present = 1 GROUP BY folder",
          {drive_id}, [&](sqlite3_stmt* st) {
            add(column_text(st, 0), sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2),
                sqlite3_column_double(st, 3));
          });
  // Rows whose folder column says "root" (or is missing) but whose path has a
  // "/" are grouped by their path.
  db.each("SELECT path, size, mtime FROM files WHERE drive_id = ? AND (folder IS NULL OR folder = '') "
          "AND present = 1 AND instr(path, '/') > 0",
          {drive_id}, [&](sqlite3_stmt* st) {
            add(db::folder_of(column_text(st, 0)), 1, sqlite3_column_int64(st, 1),
                sqlite3_column_type(st, 2) == SQLITE_NULL ? 0 : sqlite3_column_double(st, 2));
          });
  json out = json::array();
  for (const auto& [folder, t] : groups)
    out.push_back({{"folder", folder}, {"files", t.files}, {"bytes", t.bytes}, {"newest", t.newest}});
  return out;
}

// --- browse ---

struct Entry {
  std::string name;
  bool is_folder = false;
  Totals totals;
  std::string order;  // the lower-cased name, made once rather than at every comparison
  std::int64_t copies = 1;  // file entries: drives holding the same folder, name and size
};

// The folder and file entries directly below `prefix`, folders first, each by
// lower-cased name, at most BROWSE_MAX.
std::vector<Entry> entries_below(db::DB& db, const std::string& drive_id, const std::string& prefix) {
  // In path order the rows of one entry come together: a file is one path,
  // and every path below a folder starts with its name and a "/".
  std::vector<Entry> entries;
  each_file(db, drive_id, prefix, [&](std::string_view path, std::int64_t size, double mtime) {
    const std::string_view rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    const bool is_folder = slash != std::string_view::npos;
    const std::string_view name = rest.substr(0, slash);
    if (entries.empty() || entries.back().is_folder != is_folder || entries.back().name != name)
      entries.push_back(Entry{std::string(name), is_folder, {}, ascii_lower(name)});
    entries.back().totals.add(size, mtime);
  });
  // Only the first BROWSE_MAX are answered: they are picked out first and
  // only they are sorted. Equal lower-cased names keep their path order.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto before = [&](std::size_t a, std::size_t b) {
    if (entries[a].is_folder != entries[b].is_folder) return entries[a].is_folder;
    if (const int c = entries[a].order.compare(entries[b].order)) return c < 0;
    return a < b;
  };
  const std::size_t keep = std::min(entries.size(), BROWSE_MAX);
  const auto cut = order.begin() + static_cast<std::ptrdiff_t>(keep);
  if (keep < order.size()) std::nth_element(order.begin(), cut, order.end(), before);
  std::sort(order.begin(), cut, before);
  std::vector<Entry> kept;
  kept.reserve(keep);
  for (auto it = order.begin(); it != cut; ++it) kept.push_back(std::move(entries[*it]));
  return kept;
}

// The copies of the file entries answered: every other drive's present files
// of the same folder are looked up by name among them. This drive's own rows
// were read already, and a file entry is one present file, so it counts once.
void count_file_copies(db::DB& db, const std::string& drive_id, const std::string& folder,
                       std::vector<Entry>& entries) {
  std::unordered_map<std::string_view, Entry*> by_name;
  for (auto& e : entries)
    if (!e.is_folder) by_name.emplace(e.name, &e);
  if (by_name.empty()) return;
  for (const auto& d : db.drives_with_files()) {
    if (d == drive_id) continue;
    db.each_in_folder(d, folder, [&](std::string_view name, std::int64_t size) {
      const auto it = by_name.find(name);
      if (it != by_name.end() && it->second->totals.bytes == size) ++it->second->copies;
    });
  }
}

// Per other drive and per first path segment below `prefix`: what it holds in
// sub-folders there.
std::map<std::string, std::map<std::string, Totals>> other_drives_below(db::DB& db, const std::string& drive_id,
                                                                        const std::string& prefix) {
  std::map<std::string, std::map<std::string, Totals>> out;  // drive -> segment -> totals
  std::vector<std::string> others;
  for (const auto& r : db.q("SELECT id FROM drives WHERE id != ? ORDER BY id", {drive_id})) others.push_back(r["id"].get<std::string>());
  for (const auto& other : others) {
    std::string last;
    Totals* current = nullptr;
    each_file(db, other, prefix, [&](std::string_view path, std::int64_t size, double mtime) {
      const std::string_view rest = path.substr(prefix.size());
      const auto slash = rest.find('/');
      if (slash == std::string_view::npos) return;
      const std::string_view name = rest.substr(0, slash);
      if (!current || name != last) {
        last.assign(name);
        current = &out[other][last];
      }
      current->add(size, mtime);
    });
  }
  return out;
}

json browse(db::DB& db, const std::string& drive_id, std::string prefix) {
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::vector<Entry> entries = entries_below(db, drive_id, prefix);
  const bool any_folder = !entries.empty() && entries.front().is_folder;
  count_file_copies(db, drive_id, prefix.empty() ? "" : prefix.substr(0, prefix.size() - 1), entries);
  const auto others = any_folder ? other_drives_below(db, drive_id, prefix)
                                 : std::map<std::string, std::map<std::string, Totals>>{};
  json out = json::array();
  for (const auto& e : entries) {
    json item = {{"name", e.name},         {"is_folder", e.is_folder}, {"files", e.totals.files},
                 {"bytes", e.totals.bytes}, {"newest", e.totals.newest}};
    if (!e.is_folder) {
      item["copies"] = e.copies;
      out.push_back(std::move(item));
      continue;
    }
    json full = json::array();
    int partial = 0;
    for (const auto& [other, segments] : others) {
      const auto it = segments.find(e.name);
      if (it == segments.end()) continue;
      if (it->second.files >= e.totals.files && it->second.bytes >= e.totals.bytes) {
        full.push_back(other);
      } else {
        ++partial;
      }
    }
    item["copies"] = 1 + static_cast<int>(full.size());
    item["partial"] = partial;
    item["copy_drives"] = std::move(full);
    out.push_back(std::move(item));
  }
  return out;
}

// --- removal and the duplicate clean-up ---

Reply remove(Agent& agent, const std::string& id, const json& body) {
  std::string confirm;
  if (body.contains("confirm") && !body["confirm"].is_null())
    confirm = body["confirm"].is_string() ? body["confirm"].get<std::string>() : body["confirm"].dump();
  bool skip = true;
  if (body.contains("skip") && !body["skip"].is_null()) {
    if (!body["skip"].is_boolean()) throw Refusal("skip must be true or false.");
    skip = body["skip"].get<bool>();
  }
  const std::string typed = ascii_lower(trimmed(confirm));
  if (auto row = agent.db().one("SELECT label, volume_name FROM drives WHERE id = ?", {id})) {
    bool accepted = false;
    for (const char* key : {"label", "volume_name"}) {
      const json& v = (*row)[key];
      if (v.is_string() && !v.get<std::string>().empty() && ascii_lower(trimmed(v.get<std::string>())) == typed)
        accepted = true;
    }
    if (!accepted) throw Refusal(TYPE_NAME_EXACTLY);
  } else if (typed.empty()) {
    throw Refusal(TYPE_NAME);
  }
  json answer = {{"ok", true}};
  if (auto result = agent.remove_drive(id, skip, "removed by user", confirm))
    for (const auto& [k, v] : result->items()) answer[k] = v;
  return Reply::of(answer);
}

Reply dedupe(Agent& agent) {
  const int local = agent._remove_duplicate_drives();
  std::int64_t cloud = 0;
  auto& link = agent.cloud_link();
  if (link.enabled()) {
    try {
      const json answer = link.request("POST", "/api/agent/dedupe", json::object());
      if (answer.is_object() && answer.contains("removed") && answer["removed"].is_number())
        cloud = answer["removed"].get<std::int64_t>();
    } catch (const std::exception& e) {
      const std::string text = e.what();
      throw Refusal(text.find("404") != std::string::npos ? CLOUD_TOO_OLD : text, 502);
    }
  }
  return Reply::of({{"ok", true}, {"removed", std::max<std::int64_t>(local, cloud)}, {"local", local}, {"cloud", cloud}});
}

json rows(std::vector<db::Row> list) {
  json out = json::array();
  for (auto& r : list) out.push_back(std::move(r));
  return out;
}

}  // namespace

void add_catalogue_routes(RouteTable& routes, Agent& agent) {
  routes.get("/api/drives", [&agent](const Call&) {
    // Mounted drives first, then by label (else volume name) in the database's text order.
    return Reply::of(rows(agent.db().q("SELECT * FROM drives WHERE kind IS NOT 'card' "
                                       "ORDER BY mounted DESC, COALESCE(label, volume_name)")));
  });

  routes.post("/api/drive/{drive_id}/remove",
              [&agent](const Call& c) { return remove(agent, c.param("drive_id"), c.object()); });

  routes.post(
      "/api/drive/{drive_id}/restore",
      [&agent](const Call& c) { return Reply::of({{"ok", agent.restore_drive(c.param("drive_id"))}}); },
      Body::optional);

  routes.post("/api/drive/{drive_id}", [&agent](const Call& c) {
    const json body = c.object();
    agent.set_drive_info(c.param("drive_id"), optional_text(body, "label"), optional_text(body, "location"),
                         optional_text(body, "notes"));
    return Reply::of({{"ok", true}});
  });

  routes.get("/api/drive/{drive_id}/folders", [&agent](const Call& c) {
    return Reply::of(folders(agent.db(), c.param("drive_id"), whole_number(c.arg("depth"), 3, "depth")));
  });

  routes.get("/api/drive/{drive_id}/browse", [&agent](const Call& c) {
    return Reply::of(browse(agent.db(), c.param("drive_id"), c.arg("prefix").value_or("")));
  });

  routes.post("/api/dedupe", [&agent](const Call&) { return dedupe(agent); }, Body::optional);

  routes.get("/api/search", [&agent](const Call& c) {
    const std::string q = trimmed(c.arg("q").value_or(""));
    if (characters(q) < 2) return Reply::of(json::array());
    return Reply::of(rows(agent.db().search(q)));
  });

  routes.get("/api/events", [&agent](const Call& c) {
    const int limit = whole_number(c.arg("limit"), 200, "limit");
    return Reply::of(rows(agent.db().q("SELECT * FROM events ORDER BY id DESC LIMIT ?", {limit})));
  });
}

}  // namespace orvid::server

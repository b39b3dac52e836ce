// The copy and offload routes of the control panel, and the copy log. They
// are thin: every rule about what may be copied where lives in the copy
// engine; these turn the panel's drive ids into mount points and check that
// the drives are present. The engine's refusals are UserErrors and reach the
// panel as they stand; its failures (database, disk) are 500s.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "orvid/agent.h"
#include "orvid/copier.h"
#include "orvid/plat.h"
#include "orvid/server.h"
#include "orvid/server_parts.h"

namespace orvid::server {

namespace {

namespace fs = std::filesystem;

// A list of texts from the body; absent or null is empty.
std::vector<std::string> texts(const json& body, const char* key) {
  std::vector<std::string> out;
  // The order matters: on a const json, [] with an absent key is undefined, so contains has to be
  // asked first.
  if (!body.contains(key) || body[key].is_null()) return out;
  const json& v = body[key];
  if (!v.is_array()) throw Refusal(std::string(key) + " must be a list.");
  for (const auto& x : v) {
    if (!x.is_string()) throw Refusal(std::string(key) + " must be a list of text.");
    out.push_back(x.get<std::string>());
  }
  return out;
}

// A text field of the body; "" when absent or null.
std::string text(const json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return "";
  if (!body[key].is_string()) throw Refusal(std::string(key) + " must be text.");
  return body[key].get<std::string>();
}

std::optional<Volume> mounted(Agent& agent, const std::string& id) {
  for (auto& v : agent.volumes())
    if (v.id == id) return v;
  return std::nullopt;
}

// Links followed; an error reads as "not there".
bool exists_follow(const std::string& path) {
  std::error_code ec;
  return fs::exists(plat::fs_path(path), ec);
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(plat::fs_path(path), ec);
}

std::string lower(std::string s) {
  // The unsigned char matters: tolower is undefined for the negative values that non-ASCII bytes
  // can have as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

json browse_roots(Agent& agent) {
  json dirs = json::array();
  for (const auto& v : agent.volumes()) {
    std::string name = v.label && !v.label->empty() ? *v.label : v.volume_name;
    dirs.push_back({{"name", name}, {"path", v.mount_point}, {"kind", v.kind}});
  }
  const char* home = std::getenv(plat::IS_WIN() ? "USERPROFILE" : "HOME");
  if (home && *home) {
    for (const char* word : {"Desktop", "Documents", "Downloads", "Movies", "Videos", "Pictures"}) {
      std::string p = plat::join(plat::norm(home), word);
      if (is_folder(p)) dirs.push_back({{"name", word}, {"path", p}, {"kind", "internal"}});
    }
  }
  // The empty path stands for this top level: /api/browse with no path leads back here, and a null
  // parent says there is nothing above.
  return {{"path", ""}, {"parent", nullptr}, {"dirs", dirs}, {"files", 0}};
}

json browse_folder(const std::string& requested) {
  const std::string path = plat::norm(requested);
  if (!is_folder(path)) throw Refusal("Not a folder");
  struct Entry {
    std::string name;
    bool folder;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(plat::fs_path(path), ec);
  if (ec) {
    throw Refusal(plat::IS_WIN() ? "Windows blocked access to this folder."
                                 : "macOS blocked access to this folder (give Plenvik Full Disk Access).");
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // A read error midway ends the listing quietly with the entries gathered so far; a failure to
    // open the folder is refused above.
    if (ec) break;
    std::string name = plat::path_text(it->path().filename());
    if (name.empty() || name[0] == '.' || name[0] == '$' || name == "System Volume Information") continue;
    std::error_code e2;
    // Links are not followed, so a link to a folder counts as a file and is not offered for
    // browsing; the same goes for an entry whose type can't be read.
    bool folder = it->symlink_status(e2).type() == fs::file_type::directory;
    entries.push_back({name, !e2 && folder});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Case is ignored first and then breaks ties, so "DCIM" comes before "dcim" and the order
    // doesn't depend on how the disk returned them.
    auto la = lower(a.name), lb = lower(b.name);
    return la != lb ? la < lb : a.name < b.name;
  });
  json dirs = json::array();
  int files = 0;
  for (const auto& e : entries) {
    if (e.folder) {
      dirs.push_back({{"name", e.name}, {"path", plat::join(path, e.name)}});
    } else {
      ++files;
    }
  }
  // Resolves "." and ".." in the text alone, so the parent of /Volumes/A/../B comes out as
  // /Volumes and not as /Volumes/A/.. unresolved.
  std::string normal = plat::norm(plat::path_text(plat::fs_path(path).lexically_normal()));
  // With a trailing slash, parent_path would only drop the slash and give the same folder back.
  normal = plat::strip_trailing_slashes(normal);
  std::string above = plat::norm(plat::path_text(plat::fs_path(normal).parent_path()));
  json parent = nullptr;
  // parent_path of a root is the root itself, so equal paths mean the top has been reached and
  // parent stays null.
  if (plat::strip_trailing_slashes(above) != plat::strip_trailing_slashes(path) && !above.empty()) parent = above;
  return {{"path", path}, {"parent", parent}, {"dirs", dirs}, {"files", files}};
}

// The entries of a job's sources that were not copied, and why: the first
// NOT_COPIED_SHOWN of them and their count.
constexpr int NOT_COPIED_SHOWN = 50;
void add_not_copied(Agent& agent, json& job) {
  const json id = job.value("id", "");
  // Counted apart from the list because that one stops at NOT_COPIED_SHOWN: with 120 such entries
  // the panel gets 50 paths and a count of 120.
  const auto n = agent.db().one("SELECT COUNT(*) AS n FROM copy_items WHERE job_id = ? AND status = 'not copied'", {id});
  const std::int64_t count = n ? (*n)["n"].get<std::int64_t>() : 0;
  json list = json::array();
  if (count > 0) {
    for (auto& r : agent.db().q("SELECT src, error FROM copy_items WHERE job_id = ? AND status = 'not copied' "
                                "ORDER BY rowid LIMIT ?",
                                {id, NOT_COPIED_SHOWN}))
      list.push_back({{"path", r["src"]}, {"why", r["error"]}});
  }
  job["not_copied"] = std::move(list);
  job["not_copied_count"] = count;
}

// Undoes the " + " joining of source_path: in "/A + /B" the separator is found at 2, giving "/A",
// and the search goes on from 5, giving "/B". Text without a separator comes back whole, so the
// result is never empty.
std::vector<std::string> split_sources(const std::string& joined) {
  std::vector<std::string> out;
  const std::string sep = " + ";
  std::size_t from = 0;
  for (;;) {
    auto at = joined.find(sep, from);
    if (at == std::string::npos) {
      out.push_back(joined.substr(from));
      return out;
    }
    out.push_back(joined.substr(from, at - from));
    from = at + sep.size();
  }
}

}  // namespace

// The handlers hold `agent` by reference, so it has to outlive the table.
void add_copy_routes(RouteTable& routes, Agent& agent) {
  routes.post("/api/copy", [&agent](const Call& call) {
    json body = call.object();
    auto sources = texts(body, "sources");
    auto dests = texts(body, "dests");
    std::optional<std::string> title;
    if (body.contains("title") && body["title"].is_string()) title = body["title"].get<std::string>();
    auto id = agent.engine().start(sources, dests, title, "copy", false);
    return Reply::of({{"id", id}});
  });

  routes.get("/api/offload/preview", [&agent](const Call& call) {
    std::vector<std::string> mounts;
    auto range = call.query.equal_range("dest");
    for (auto it = range.first; it != range.second; ++it) {
      copier::refuse_control_chars(it->second, "A backup drive");
      // A drive that isn't connected is left out of the preview, while the offload itself refuses
      // it.
      if (auto v = mounted(agent, it->second)) mounts.push_back(v->mount_point);
    }
    std::string date = call.arg("date").value_or(""), couple = call.arg("couple").value_or(""),
                type = call.arg("type").value_or("");
    if (mounts.empty() || date.empty() || couple.empty() || type.empty()) return Reply::of(json::object());
    auto& eng = agent.engine();
    // One number is fetched for all drives together, so a card gets the same folder name on each:
    // with n = 3 every path ends in "Card 3".
    int n = eng.next_card_number(mounts, date, couple, type);
    json paths = json::array();
    for (const auto& m : mounts)
      paths.push_back(plat::join(eng.offload_target(m, date, couple, type), "Card " + std::to_string(n)));
    return Reply::of({{"card", n}, {"paths", paths}});
  });

  routes.post("/api/offload", [&agent](const Call& call) {
    json body = call.object();
    std::string card_id = text(body, "card");
    auto dest_ids = texts(body, "dests");
    copier::refuse_control_chars(card_id, "The card");
    for (const auto& id : dest_ids) copier::refuse_control_chars(id, "A backup drive");
    auto card = card_id.empty() ? std::nullopt : mounted(agent, card_id);
    if (!card) throw Refusal("Card not found — is it still inserted?");
    std::vector<std::string> mounts;
    for (const auto& id : dest_ids) {
      auto v = mounted(agent, id);
      if (!v) throw Refusal("A backup drive is not connected.");
      // Throwing inside the loop means nothing has started yet: start_offload runs only when every
      // drive has passed.
      if (id == card_id) throw Refusal("The card can't be its own backup.");
      mounts.push_back(v->mount_point);
    }
    if (mounts.empty()) throw Refusal("Choose at least one backup drive (two is the studio rule).");
    auto date = text(body, "date"), couple = text(body, "couple"), type = text(body, "type");
    auto id = agent.engine().start_offload(card->mount_point, mounts, date, couple, type);
    return Reply::of({{"id", id}});
  });

  routes.post(
      "/api/retry/{job_id}",
      [&agent](const Call& call) {
        const std::string& job_id = call.param("job_id");
        std::optional<JobRecord> job;
        // Only the jobs returned by jobs(1000) are searched, so one beyond them is refused just
        // like an unknown id.
        for (const auto& row : agent.db().jobs(1000)) {
          if (row.value("id", "") == job_id) {
            job = row.get<JobRecord>();
            break;
          }
        }
        if (!job || job->mode == "detected") throw Refusal("This copy can't be retried.");
        auto sources = split_sources(job->source_path.value_or(""));
        // Collects everything that is absent before refusing, so the user can connect it all at
        // once.
        std::vector<std::string> missing;
        for (const auto& s : sources)
          if (!exists_follow(s)) missing.push_back(s);
        // Looks at the parent because the destination folder itself may not exist yet. The slash
        // goes first, or the parent of a path ending in one could be the folder itself.
        for (const auto& d : job->dest_paths)
          if (!is_folder(plat::parent_of(plat::strip_trailing_slashes(d)))) missing.push_back(d);
        if (!missing.empty()) {
          std::string list;
          for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
          throw Refusal("Connect the card/drives first: " + list);
        }
        // Passes the old mode on; the last argument is true just for card_offload, where a plain
        // copy passes false. A retry of a retry gets " (retry)" twice.
        auto id = agent.engine().start(sources, job->dest_paths, job->title.value_or("") + " (retry)", job->mode,
                                       job->mode == "card_offload");
        return Reply::of({{"id", id}});
      },
      Body::optional);

  routes.post(
      "/api/cancel/{job_id}",
      [&agent](const Call& call) { return Reply::of({{"ok", agent.engine().cancel(call.param("job_id"))}}); },
      Body::optional);

  routes.get("/api/browse", [&agent](const Call& call) {
    auto path = call.arg("path").value_or("");
    // Checked before the path reaches the system, whose calls would end it at the first NUL and so
    // name another folder.
    copier::refuse_nul(path, "The folder");
    return Reply::of(path.empty() ? browse_roots(agent) : browse_folder(path));
  });

  routes.post("/api/reveal", [](const Call& call) {
    json body = call.object();
    // Anything but text counts as an empty path and ends in the refusal below, as does a system
    // that is neither macOS nor Windows.
    std::string path = body.contains("path") && body["path"].is_string() ? body["path"].get<std::string>() : "";
    if ((plat::IS_MAC() || plat::IS_WIN()) && !path.empty() && exists_follow(path)) {
      plat::reveal(path);
      return Reply::of({{"ok", true}});
    }
    throw Refusal("File isn't on a drive connected to this " + plat::computer_word() + ".");
  });

  // The copy log: recent jobs and each job's files.
  routes.get("/api/jobs", [&agent](const Call& call) {
    int limit = whole_number(call.arg("limit"), 200, "limit");
    json out = json::array();
    for (auto& row : agent.db().jobs(limit)) {
      // Has to come before the move, which leaves row without its contents. It costs one query per
      // job, and a second when something wasn't copied.
      add_not_copied(agent, row);
      out.push_back(std::move(row));
    }
    return Reply::of(out);
  });

  routes.get("/api/job/{job_id}/items", [&agent](const Call& call) {
    json out = json::array();
    // An unknown id gives an empty list, not an error.
    for (auto& row : agent.db().q("SELECT * FROM copy_items WHERE job_id = ? ORDER BY rowid", {call.param("job_id")}))
      out.push_back(std::move(row));
    return Reply::of(out);
  });
}

}  // namespace orvid::server

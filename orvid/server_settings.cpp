// The settings the panel may change, the update check, and the few desktop
// actions the panel asks for (the data folder, the Full Disk Access list).
#include <algorithm>
#include <cctype>
#include <memory>

#include "orvid/agent.h"
#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/server_parts.h"
#include "orvid/updates.h"

namespace orvid::server {

namespace {

// The keys the panel may change; any other key of a settings body is ignored.
const std::vector<std::string> PANEL_KEYS = {"cloud_url",      "card_types",     "thumbs_upload",
                                             "verify_copies",  "ignore_volumes", "internal_paths",
                                             "thumbs_enabled", "offload_root_folder"};

// A value the agent could not work with is refused rather than saved: it
// would otherwise stay in the settings file and break every later start.
const char* const BAD_CARD_TYPES =
    "Card types must be a list of names (such as CV, CP, TV, TP), each usable as a folder name.";
const char* const BAD_OFFLOAD_ROOT =
    "The offload folder must be a folder name on the backup drive, without \"..\".";
const char* const NO_UPDATE = "There's no update to download right now.";

// System Settings' Full Disk Access list (Privacy & Security).
const char* const FULL_DISK_ACCESS = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

bool folder_name(const json& v) {
  if (!v.is_string()) return false;
  const std::string name = v.get<std::string>();
  return !trimmed(name).empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// True when one "/" or "\" separated piece of the path is "..".
bool climbs_out(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

void check_settings(const json& kept) {
  if (auto it = kept.find("card_types"); it != kept.end()) {
    if (!it->is_array() || !std::all_of(it->begin(), it->end(), folder_name)) throw Refusal(BAD_CARD_TYPES);
  }
  if (auto it = kept.find("offload_root_folder"); it != kept.end()) {
    if (!it->is_string() || climbs_out(it->get<std::string>()) ||
        it->get<std::string>().find('\0') != std::string::npos)
      throw Refusal(BAD_OFFLOAD_ROOT);
  }
  if (auto it = kept.find("cloud_url"); it != kept.end()) {
    if (!it->is_string() || !is_service_address(it->get<std::string>(), true)) throw Refusal(BAD_SERVICE_ADDRESS);
  }
}

// The path as the system writes it: backslashes on Windows.
std::string system_form(std::string path) {
  if (plat::IS_WIN()) std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

void add_update_routes(RouteTable& routes, Agent& agent) {
  // One cache for the panel: a read at most every six hours.
  auto updates = std::make_shared<updates::UpdateCheck>(updates::https_fetch(), agent.clock());
  routes.get("/api/update",
             [updates](const Call& c) { return Reply::of(updates->check(c.arg("force").value_or("") == "1")); });
  routes.post(
      "/api/update/open",
      [updates](const Call&) {
        const json found = updates->check();
        if (!found["url"].is_string()) throw Refusal(NO_UPDATE);
        updates::UpdateCheck::open_download(found["url"].get<std::string>());
        return Reply::of({{"ok", true}, {"version", found["latest"]}});
      },
      Body::optional);
}

}  // namespace

bool is_service_address(const std::string& url, bool empty_ok) {
  if (url.empty()) return empty_ok;
  std::string lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t scheme = lower.rfind("https://", 0) == 0 ? 8 : lower.rfind("http://", 0) == 0 ? 7 : 0;
  if (scheme == 0 || url.size() == scheme) return false;
  const char host = url[scheme];
  return host != '/' && host != '?' && host != '#' &&
         std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

void add_settings_routes(RouteTable& routes, Agent& agent) {
  routes.get("/api/settings", [&agent](const Call&) {
    json out = agent.settings().snapshot();
    out.erase("cloud_token");  // the token never leaves the agent through the panel
    return Reply::of(out);
  });

  routes.post("/api/settings", [&agent](const Call& c) {
    const json body = c.object();
    json kept = json::object();
    for (const auto& key : PANEL_KEYS) {
      if (auto it = body.find(key); it != body.end()) kept[key] = *it;
    }
    if (kept.contains("cloud_url") && kept["cloud_url"].is_string())
      kept["cloud_url"] = trimmed(kept["cloud_url"].get<std::string>());
    check_settings(kept);
    // Also with nothing kept: the settings are saved again and the sync loop woken.
    agent.update_config(kept);
    return Reply::of({{"ok", true}});
  });

  routes.post(
      "/api/open-data-folder",
      [&agent](const Call&) {
        try {
          plat::open_folder(agent.data_dir());
        } catch (const std::exception& e) {
          log::error("could not open the data folder", e.what());
        }
        return Reply::of({{"ok", true}, {"path", system_form(agent.data_dir())}});
      },
      Body::optional);

  routes.post(
      "/api/open-privacy",
      [](const Call&) {
        const std::string app = allow_path();
        if (plat::IS_MAC()) {
          // Both start without waiting; the answer names what to add either way.
          try {
            plat::open_url(FULL_DISK_ACCESS);
            plat::reveal(app);
          } catch (const std::exception& e) {
            log::error("could not open the Full Disk Access list", e.what());
          }
        }
        return Reply::of({{"ok", true}, {"path", app}});
      },
      Body::optional);

  add_update_routes(routes, agent);
}

}  // namespace orvid::server

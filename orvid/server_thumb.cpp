// Thumbnails for the control panel: one picture by file name and size (made
// now from the drive when it is here, else fetched from the cloud), and the
// newest media of a drive for the main screen's strip.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "orvid/agent.h"
#include "orvid/plat.h"
#include "orvid/server.h"
#include "orvid/thumbs.h"

namespace orvid::server {

namespace {

namespace fs = std::filesystem;

constexpr const char* NO_PREVIEW_KIND = "No preview for this kind of file";
constexpr const char* NO_PREVIEW_YET = "No preview yet";
// The panel waits this long for a thumbnail made on demand.
constexpr std::chrono::seconds MAKE_TIMEOUT{12};
constexpr const char* CACHE_A_DAY = "max-age=86400";

std::int64_t whole(const std::optional<std::string>& value, std::int64_t fallback, const char* name) {
  if (!value || value->empty()) return fallback;
  std::int64_t n = 0;
  const auto& s = *value;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n < 0)
    throw Refusal(std::string(name) + " must be a whole number.");
  return n;
}

// A drive-relative path that cannot climb out of its drive.
bool stays_inside(const std::string& rel) {
  std::stringstream parts(rel);
  for (std::string seg; std::getline(parts, seg, '/');) {
    if (seg == "..") return false;
  }
  return !rel.empty();
}

std::optional<Volume> drive_for(Agent& agent, const std::string& id) {
  if (id.empty()) return std::nullopt;
  if (const Volume own = agent.internal(); own.id == id) return own;
  return agent.volume(id);
}

// Stores thumbnail bytes from the cloud whole, then moves them into place.
void store(const std::string& file, const std::string& bytes) {
  fs::create_directories(plat::fs_path(file).parent_path());
  const std::string part =
      file + "." + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + part);
  }
  fs::rename(part, file);
}

std::string read_whole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

Reply thumb(Agent& agent, const Call& call) {
  const std::string name = call.arg("n").value_or("");
  if (name.empty() || !thumbs::is_media(name)) throw Refusal(NO_PREVIEW_KIND, 404);
  const std::int64_t size = whole(call.arg("s"), 0, "s");
  const std::string key = thumbs::key_for(name, size);
  const std::string file = agent.thumb_path(key);
  if (file.empty()) throw Refusal(NO_PREVIEW_YET, 404);
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    const std::string rel = call.arg("p").value_or("");
    if (auto drive = drive_for(agent, call.arg("d").value_or("")); drive && stays_inside(rel)) {
      agent.thumbnails().make(plat::join(drive->mount_point, rel), name, size, MAKE_TIMEOUT);
    }
    if (!fs::exists(file, ec)) {
      if (auto bytes = agent.sync().fetch_thumb(key)) store(file, *bytes);
    }
  }
  if (!fs::exists(file, ec)) throw Refusal(NO_PREVIEW_YET, 404);
  Reply r;
  r.content_type = "image/jpeg";
  r.body = read_whole(file);
  r.headers.emplace_back("Cache-Control", CACHE_A_DAY);
  return r;
}

// The drive's newest media files, for the strip on the main screen.
Reply recent_media(Agent& agent, const Call& call) {
  const std::int64_t limit = std::min<std::int64_t>(whole(call.arg("limit"), 12, "limit"), 200);
  json out = json::array();
  for (const auto& f : thumbs::newest_media(agent.db(), call.param("drive_id"), limit)) {
    out.push_back({{"path", f.path},
                   {"name", f.name},
                   {"size", f.size},
                   {"mtime", f.mtime ? json(*f.mtime) : json(nullptr)},
                   {"key", thumbs::key_for(f.name, f.size)}});
  }
  return Reply::of(out);
}

}  // namespace

void add_thumb_routes(RouteTable& routes, Agent& agent) {
  routes.get("/api/thumb", [&agent](const Call& call) { return thumb(agent, call); });
  routes.get("/api/drive/{drive_id}/media", [&agent](const Call& call) { return recent_media(agent, call); });
}

}  // namespace orvid::server

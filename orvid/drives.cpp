#include "orvid/drives.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <system_error>

#include "orvid/crypto.h"
#include "orvid/db.h"
#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/proc.h"

namespace orvid::drives {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto DISKUTIL_LIMIT = 15s;
constexpr auto HDIUTIL_LIMIT = 10s;
// A marker is a few dozen bytes; anything this large is not one of ours and
// is not read into memory on every poll.
constexpr std::uintmax_t MARKER_MAX_BYTES = 64 * 1024;

// The setting as stored, else its default.
json setting(const config::SettingsMap& cfg, const char* key) {
  if (auto it = cfg.find(key); it != cfg.end() && !it->is_null()) return *it;
  const auto& d = config::DEFAULTS();
  if (auto it = d.find(key); it != d.end()) return *it;
  return nullptr;
}

std::set<std::string> text_set(const json& list) {
  std::set<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list)
    if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string strip_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> info_text(const json& info, const char* key) {
  if (auto it = info.find(key); it != info.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::optional<std::int64_t> info_int(const json& info, const char* key) {
  if (auto it = info.find(key); it != info.end() && it->is_number()) {
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return it->get<std::int64_t>();
  }
  return std::nullopt;
}

bool info_true(const json& info, const char* key) {
  auto it = info.find(key);
  return it != info.end() && it->is_boolean() && it->get<bool>();
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

json plist_value(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  if (name == "dict") {
    json obj = json::object();
    std::string key;
    bool have_key = false;
    for (const auto& child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      if (std::string_view(child.name()) == "key") {
        key = child.text().get();
        have_key = true;
      } else if (have_key) {
        obj[key] = plist_value(child);
        have_key = false;
      }
    }
    return obj;
  }
  if (name == "array") {
    json arr = json::array();
    for (const auto& child : node.children())
      if (child.type() == pugi::node_element) arr.push_back(plist_value(child));
    return arr;
  }
  if (name == "true") return true;
  if (name == "false") return false;
  if (name == "integer") {
    const std::string t = node.text().get();
    std::int64_t v = 0;
    const char* b = t.data();
    while (b < t.data() + t.size() && std::isspace(static_cast<unsigned char>(*b))) ++b;
    auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
    if (ec == std::errc()) return v;
    std::uint64_t u = 0;  // sizes beyond 2^63 do not occur, but don't throw on them
    if (std::from_chars(b, t.data() + t.size(), u).ec == std::errc()) return u;
    throw std::runtime_error("bad integer in property list: " + t);
  }
  if (name == "real") return std::strtod(node.text().get(), nullptr);
  if (name == "string" || name == "date" || name == "data") return std::string(node.text().get());
  throw std::runtime_error("unknown property list element: " + std::string(name));
}

}  // namespace

std::int64_t card_max_from(const char* env_value) {
  if (!env_value) return DEFAULT_CARD_MAX;
  const std::string_view t(env_value);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || v < 0) {
    log::info("ORVID_CARD_MAX is not a whole number of bytes, using the default: " + std::string(t));
    return DEFAULT_CARD_MAX;
  }
  return v;
}

std::int64_t CARD_MAX_BYTES() {
  static const std::int64_t value = card_max_from(std::getenv("ORVID_CARD_MAX"));
  return value;
}

// ---------------------------------------------------------------- plists

json parse_plist(std::string_view xml) {
  pugi::xml_document doc;
  const auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res) throw std::runtime_error(std::string("not a property list: ") + res.description());
  const auto root = doc.child("plist");
  if (!root) throw std::runtime_error("not a property list: no plist element");
  for (const auto& child : root.children())
    if (child.type() == pugi::node_element) return plist_value(child);
  throw std::runtime_error("not a property list: empty");
}

json _diskutil(const std::string& mount) {
  if (!plat::IS_MAC()) return json::object();
  try {
    const auto r = proc::run({"diskutil", "info", "-plist", mount}, DISKUTIL_LIMIT);
    if (!r.ok() || r.out.empty()) return json::object();
    json info = parse_plist(r.out);
    return info.is_object() ? info : json::object();
  } catch (const proc::NotStarted&) {
    return json::object();  // no diskutil: the volume is listed from what the file system tells
  } catch (const std::exception& e) {
    log::error("diskutil", e.what());
    return json::object();
  }
}

// ---------------------------------------------------------------- disk images

DiskImageCache::DiskImageCache(Clock clock) : clock_(std::move(clock)) {}

std::set<std::string> DiskImageCache::mounts() {
  if (!plat::IS_MAC()) return {};
  const auto now = clock_();
  {
    std::lock_guard g(mutex_);
    if (at_ && now - *at_ < MAX_AGE) return mounts_;
  }
  std::set<std::string> found = disk_image_mounts();
  std::lock_guard g(mutex_);
  at_ = now;
  mounts_ = found;
  return found;
}

std::set<std::string> disk_image_mounts() {
  if (!plat::IS_MAC()) return {};
  std::set<std::string> out;
  try {
    const auto r = proc::run({"hdiutil", "info", "-plist"}, HDIUTIL_LIMIT);
    if (!r.ok()) return {};
    const json info = parse_plist(r.out);
    const auto images = info.find("images");
    if (images == info.end() || !images->is_array()) return {};
    for (const auto& image : *images) {
      if (!image.is_object()) continue;
      const auto ents = image.find("system-entities");
      if (ents == image.end() || !ents->is_array()) continue;
      for (const auto& ent : *ents) {
        if (!ent.is_object()) continue;
        const auto mp = info_text(ent, "mount-point");
        if (mp && !mp->empty()) out.insert(plat::real(*mp));
      }
    }
  } catch (const std::exception& e) {
    log::error("hdiutil", e.what());
    return {};
  }
  return out;
}

std::set<std::string> disk_image_mounts(DiskImageCache& cache) { return cache.mounts(); }

bool is_disk_image(const std::string& mount, const json& info, DiskImageCache& cache) {
  if (cache.mounts().contains(plat::real(mount))) return true;
  const auto bus = info.is_object() ? info_text(info, "BusProtocol") : std::nullopt;
  return bus && lower(*bus) == "disk image";
}

bool is_disk_image(const std::string& mount, const json& info) {
  DiskImageCache fresh;
  return is_disk_image(mount, info, fresh);
}

// ---------------------------------------------------------------- identity

std::string stable_id(std::string_view name, std::optional<std::int64_t> total) {
  // nearbyint rounds halves to the even neighbour in the default rounding mode.
  const double gb = std::nearbyint(static_cast<double>(total.value_or(0)) / 1e9);
  const std::string text = std::string(name) + "|" + std::to_string(static_cast<long long>(gb));
  return "n" + crypto::sha1_hex(text).substr(0, 17);
}

bool looks_like_card(const std::string& mount, std::optional<std::int64_t> total, std::int64_t card_max) {
  const fs::path m = plat::fs_path(mount);
  const bool layout = is_folder(m / "DCIM") || is_folder(m / "PRIVATE" / "M4ROOT") || is_folder(m / "PRIVATE" / "AVCHD");
  return layout && total.value_or(0) <= card_max;
}

std::string marker_text(const json& data) {
  std::string text = data.dump(1, ' ', true, json::error_handler_t::replace);
  if (!plat::IS_WIN()) return text;
  // Strings are escaped, so every line break here is between lines.
  std::string crlf;
  crlf.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

std::optional<json> _read_marker(const std::string& mount) {
  const fs::path p = plat::fs_path(mount) / MARKER;
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec || size > MARKER_MAX_BYTES) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  json j = json::parse(s.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

bool _write_marker(const std::string& mount, const json& data) {
  const std::string path = plat::join(plat::norm(mount), MARKER);
  if (!native::create_new_file(path, marker_text(data))) return false;
  plat::hide_file(path);
  return true;
}

// ---------------------------------------------------------------- volumes

std::vector<Volume> mounted_volumes(const config::SettingsMap& cfg, db::DB* db, std::vector<std::string>* skipped,
                                    Probe* probe) {
  std::optional<Probe> own;
  if (!probe) probe = &own.emplace();

  const json root_setting = setting(cfg, "volumes_root");
  const std::string root = strip_trailing_slash(plat::norm(root_setting.is_string() ? root_setting.get<std::string>() : "/Volumes"));
  const std::set<std::string> ignored = text_set(setting(cfg, "ignore_volumes"));
  std::set<std::string> removed;
  if (const json r = setting(cfg, "removed_drives"); r.is_array())
    for (const auto& e : r)
      if (e.is_object())
        if (auto id = info_text(e, "id")) removed.insert(*id);

  std::vector<Volume> out;
  std::error_code ec;
  if (root.empty() || !fs::is_directory(root, ec)) return out;

  std::vector<std::string> names;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    if (ignored.contains(name) || name.starts_with(".") || name.starts_with("Backups of ")) continue;
    const std::string mount = root + "/" + name;
    std::error_code tec;
    const auto st = fs::symlink_status(mount, tec);
    if (tec || fs::is_symlink(st) || !fs::is_directory(st)) continue;

    const std::set<std::string> images = probe->images.mounts();
    if (images.contains(plat::real(mount))) {
      if (skipped) skipped->push_back(mount);
      continue;
    }
    const json info = _diskutil(mount);
    if (is_disk_image(mount, info, probe->images)) {
      if (skipped) skipped->push_back(mount);
      continue;
    }

    Volume v;
    const native::Sizes sizes = probe->fs_sizes(mount);
    std::optional<std::int64_t> total = sizes.total, free = sizes.free;
    if (!total) total = info_int(info, "TotalSize") ? info_int(info, "TotalSize") : info_int(info, "Size");
    if (!free) free = info_int(info, "APFSContainerFree") ? info_int(info, "APFSContainerFree") : info_int(info, "FreeSpace");

    std::optional<std::string> uuid = info_text(info, "VolumeUUID");
    if (!uuid) uuid = info_text(info, "DiskUUID");
    const bool internal = info_true(info, "Internal") && !info_true(info, "RemovableMedia") && !info_true(info, "Ejectable");
    std::string filesystem = info_text(info, "FilesystemName").value_or(info_text(info, "FilesystemType").value_or(""));
    const auto wv = info.find("WritableVolume");
    const bool writable = native::can_write(mount) && !(wv != info.end() && wv->is_boolean() && !wv->get<bool>());

    const std::optional<json> marker = _read_marker(mount);
    std::string id;
    std::string kind;
    if (!marker && looks_like_card(mount, total, probe->card_max)) {
      kind = "card";
      id = "card-" + (uuid ? *uuid : name);
    } else {
      kind = internal ? "internal" : "external";
      if (marker) {
        if (auto mid = info_text(*marker, "id"); mid && !mid->empty()) id = *mid;
      }
      if (id.empty() && db && uuid) {
        if (auto row = db->one("SELECT id FROM drives WHERE volume_uuid = ? LIMIT 1", {*uuid}))
          if (auto rid = info_text(*row, "id")) id = *rid;
      }
      if (id.empty() && uuid) id = "drv-" + lower(*uuid).substr(0, 18);
      if (id.empty()) id = "drv-" + stable_id(name, total);
      if (!marker && writable) {
        json m = json::object();
        m["id"] = id;
        m["created_name"] = name;
        m["note"] = MARKER_NOTE;
        _write_marker(mount, m);  // a refusal is retried at the next poll
      }
    }
    if (removed.contains(id)) continue;

    v.id = id;
    v.volume_uuid = uuid;
    v.volume_name = name;
    v.kind = kind;
    v.filesystem = std::move(filesystem);
    v.total_bytes = total;
    v.free_bytes = free;
    v.mounted = 1;
    v.mount_point = mount;
    v.writable = writable;
    out.push_back(std::move(v));
  }
  return out;
}

std::set<std::string> ignored_volume_names(const config::SettingsMap& cfg) {
  return text_set(setting(cfg, "ignore_volumes"));
}

std::set<std::string> removed_drive_ids(const config::SettingsMap& cfg) {
  std::set<std::string> removed;
  if (const json r = setting(cfg, "removed_drives"); r.is_array())
    for (const auto& e : r)
      if (e.is_object())
        if (auto id = info_text(e, "id")) removed.insert(*id);
  return removed;
}

std::optional<std::string> known_drive_id(db::DB& db, const std::string& volume_uuid) {
  if (auto row = db.one("SELECT id FROM drives WHERE volume_uuid = ? LIMIT 1", {volume_uuid}))
    return info_text(*row, "id");
  return std::nullopt;
}

json new_marker(const std::string& id, const std::string& volume_name) {
  json m = json::object();
  m["id"] = id;
  m["created_name"] = volume_name;
  m["note"] = MARKER_NOTE;
  return m;
}

Volume internal_drive(const config::SettingsMap& /*cfg*/, const std::string& machine_id,
                      const std::string& machine_name) {
  std::string root = "/";
  if (plat::IS_WIN()) {
    const char* sd = std::getenv("SystemDrive");
    root = strip_trailing_slash(plat::norm(std::string(sd && *sd ? sd : "C:"))) + "/";
  }
  const native::Sizes sizes = native::fs_sizes(root);
  Volume v;
  v.id = "int-" + lower(machine_id).substr(0, 18);
  v.volume_uuid = std::nullopt;
  v.volume_name = machine_name + " (internal)";
  v.kind = "internal";
  v.filesystem = plat::IS_MAC() ? "APFS" : plat::IS_WIN() ? "NTFS" : "";
  v.total_bytes = sizes.total;
  v.free_bytes = sizes.free;
  v.mounted = 1;
  v.mount_point = root;
  v.writable = true;
  return v;
}

Volume drive_for_path(std::string_view path, const std::vector<Volume>& volumes, const Volume& internal) {
  const std::string p = plat::real(path);
  const Volume* best = nullptr;
  std::size_t best_len = 0;
  for (const Volume& v : volumes) {
    const std::string m = strip_trailing_slash(v.mount_point);
    const bool holds = p == m || (p.size() > m.size() && p.starts_with(m) && p[m.size()] == '/');
    if (holds && (!best || m.size() > best_len)) {
      best = &v;
      best_len = m.size();
    }
  }
  return best ? *best : internal;
}

std::string rel_path(std::string_view path, const Volume& drive) {
  const std::string p = plat::real(path);
  const std::string m = strip_trailing_slash(plat::norm(drive.mount_point));
  std::string_view rest(p);
  if (!m.empty()) {
    // A path of another drive must not be cut at a look-alike prefix
    // ("/Volumes/AB" is not on "/Volumes/A").
    if (!(p == m || (p.starts_with(m) && p.size() > m.size() && p[m.size()] == '/')))
      throw std::invalid_argument(p + " is not on the drive " + drive.volume_name);
    rest.remove_prefix(m.size());
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

}  // namespace orvid::drives

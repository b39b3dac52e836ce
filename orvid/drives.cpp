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

DiskImageCache::DiskImageCache(plat::Clock& clock) : clock_(clock) {}

std::set<std::string> DiskImageCache::mounts() {
  if (!plat::IS_MAC()) return {};
  const auto now = clock_.steady();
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
        const auto mp = opt_text(ent, "mount-point");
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
  const auto bus = opt_text(info, "BusProtocol");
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

namespace {

// The settings one listing follows, read once per poll.
struct ListRules {
  std::string root;               // the volumes root, slash form, without trailing "/"
  std::set<std::string> ignored;  // ignore_volumes
  std::set<std::string> removed;  // ids of removed_drives
};

ListRules list_rules(const config::SettingsMap& cfg) {
  ListRules r;
  const json root = setting(cfg, "volumes_root");
  r.root = plat::strip_trailing_slashes(plat::norm(root.is_string() ? root.get<std::string>() : "/Volumes"));
  if (r.root == "/") r.root.clear();  // every folder of the system would count as a drive
  r.ignored = ignored_volume_names(cfg);
  r.removed = removed_drive_ids(cfg);
  return r;
}

bool listed_name(const std::string& name, const ListRules& rules) {
  return !rules.ignored.contains(name) && !name.starts_with(".") && !name.starts_with("Backups of ");
}

// One mounted folder before it is known what it is.
struct MountedFolder {
  std::string name;          // the volume's name: the last part of its mount point
  std::string mount;         // its mount point, slash form
  std::string filesystem;    // as the mount table tells it; "" when unknown
  bool disk_image = false;   // known to be a disk image already
};

// The folders under the volumes root; links and files are not volumes.
std::vector<MountedFolder> root_entries(const std::string& root) {
  std::vector<MountedFolder> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string mount = root + "/" + name;
    std::error_code tec;
    const auto st = fs::symlink_status(mount, tec);
    if (tec || fs::is_symlink(st) || !fs::is_directory(st)) continue;
    out.push_back({name, mount, "", false});
  }
  return out;
}

// The drives of the mount table; a loop device is a mounted disk image.
std::vector<MountedFolder> table_entries(const std::string& table) {
  std::vector<MountedFolder> out;
  for (const MountEntry& e : plugged_drives(parse_mountinfo(table)))
    out.push_back({plat::base_name(e.mount_point), e.mount_point, e.fs_type, is_loop_device(e)});
  return out;
}

// The entries of the volumes root, in name order. Where that folder does not
// exist on Linux (the default "/Volumes" never does), the drives of the mount
// table instead; on macOS nothing.
std::vector<MountedFolder> mounted_folders(const ListRules& rules, const Probe& probe) {
  std::vector<MountedFolder> out;
  std::error_code ec;
  if (!rules.root.empty() && fs::is_directory(rules.root, ec)) {
    out = root_entries(rules.root);
  } else if (plat::current_os() == plat::Os::other) {
    out = table_entries(probe.mount_table());
  }
  std::sort(out.begin(), out.end(), [](const MountedFolder& a, const MountedFolder& b) { return a.name < b.name; });
  return out;
}

// A disk image known without asking diskutil: a loop device, or one hdiutil lists.
bool known_image(const MountedFolder& m, Probe& probe) {
  return m.disk_image || probe.images.mounts().contains(plat::real(m.mount));
}

// What the system tells of a mounted folder: the file system first, then
// diskutil's answer (macOS; empty elsewhere).
struct Facts {
  std::optional<std::int64_t> total;
  std::optional<std::int64_t> free;
  std::optional<std::string> uuid;
  bool internal = false;
  std::string filesystem;
  bool writable = false;
};

std::optional<std::int64_t> first_int(const json& info, const char* key, const char* fallback) {
  auto v = info_int(info, key);
  return v ? v : info_int(info, fallback);
}

Facts facts_of(const MountedFolder& m, const json& info, const Probe& probe) {
  Facts f;
  const native::Sizes sizes = probe.fs_sizes(m.mount);
  f.total = sizes.total ? sizes.total : first_int(info, "TotalSize", "Size");
  f.free = sizes.free ? sizes.free : first_int(info, "APFSContainerFree", "FreeSpace");
  f.uuid = opt_text(info, "VolumeUUID");
  if (!f.uuid) f.uuid = opt_text(info, "DiskUUID");
  f.internal = info_true(info, "Internal") && !info_true(info, "RemovableMedia") && !info_true(info, "Ejectable");
  f.filesystem = opt_text(info, "FilesystemName").value_or(opt_text(info, "FilesystemType").value_or(m.filesystem));
  const auto wv = info.find("WritableVolume");
  f.writable = native::can_write(m.mount) && !(wv != info.end() && wv->is_boolean() && !wv->get<bool>());
  return f;
}

// The id a drive already has: its marker's, else the catalogue's for its UUID.
std::string known_id(const std::optional<json>& marker, const Facts& f, db::DB* db) {
  if (marker)
    if (auto id = opt_text(*marker, "id"); id && !id->empty()) return *id;
  if (!db || !f.uuid) return "";
  return known_drive_id(*db, *f.uuid).value_or("");
}

struct Identity {
  std::string kind;
  std::string id;
};

// A card (by its layout and size, unless it carries a marker) is named after
// its UUID or name and never written to. A drive keeps the id it has, else
// gets one from its UUID or from its name and size, written to a new marker
// when the volume is writable (a refusal is retried at the next poll).
Identity identify(const MountedFolder& m, const Facts& f, db::DB* db, const Probe& probe) {
  const std::optional<json> marker = _read_marker(m.mount);
  if (!marker && looks_like_card(m.mount, f.total, probe.card_max))
    return {"card", "card-" + (f.uuid ? *f.uuid : m.name)};
  std::string id = known_id(marker, f, db);
  if (id.empty()) id = "drv-" + (f.uuid ? lower(*f.uuid).substr(0, 18) : stable_id(m.name, f.total));
  if (!marker && f.writable) _write_marker(m.mount, new_marker(id, m.name));
  return {f.internal ? "internal" : "external", id};
}

Volume volume_of(const MountedFolder& m, Facts f, Identity who) {
  Volume v;
  v.id = std::move(who.id);
  v.volume_uuid = std::move(f.uuid);
  v.volume_name = m.name;
  v.kind = std::move(who.kind);
  v.filesystem = std::move(f.filesystem);
  v.total_bytes = f.total;
  v.free_bytes = f.free;
  v.mounted = 1;
  v.mount_point = m.mount;
  v.writable = f.writable;
  return v;
}

}  // namespace

std::vector<Volume> mounted_volumes(const config::SettingsMap& cfg, db::DB* db, std::vector<std::string>* skipped,
                                    Probe* probe) {
  std::optional<Probe> own;
  if (!probe) probe = &own.emplace();
  const ListRules rules = list_rules(cfg);
  std::vector<Volume> out;
  for (const MountedFolder& m : mounted_folders(rules, *probe)) {
    if (!listed_name(m.name, rules)) continue;
    // Disk images are never drives; their mount points go to `skipped`.
    const bool image = known_image(m, *probe);
    const json info = image ? json::object() : _diskutil(m.mount);
    if (image || is_disk_image(m.mount, info, probe->images)) {
      if (skipped) skipped->push_back(m.mount);
      continue;
    }
    const Facts facts = facts_of(m, info, *probe);
    Identity who = identify(m, facts, db, *probe);
    if (rules.removed.contains(who.id)) continue;
    out.push_back(volume_of(m, facts, std::move(who)));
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
      if (auto id = opt_text(e, "id")) removed.insert(*id);
  return removed;
}

std::optional<std::string> known_drive_id(db::DB& db, const std::string& volume_uuid) {
  if (auto row = db.one("SELECT id FROM drives WHERE volume_uuid = ? LIMIT 1", {volume_uuid}))
    return opt_text(*row, "id");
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
    root = plat::strip_trailing_slashes(plat::norm(std::string(sd && *sd ? sd : "C:")));
    if (!root.ends_with('/')) root += '/';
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
    const std::string m = plat::strip_trailing_slashes(v.mount_point);
    if (plat::within(p, m) && (!best || m.size() > best_len)) {
      best = &v;
      best_len = m.size();
    }
  }
  return best ? *best : internal;
}

std::string rel_path(std::string_view path, const Volume& drive) {
  const std::string p = plat::real(path);
  const std::string m = plat::strip_trailing_slashes(plat::norm(drive.mount_point));
  std::string_view rest(p);
  if (!m.empty()) {
    // A path of another drive must not be cut at a look-alike prefix
    // ("/Volumes/AB" is not on "/Volumes/A").
    if (!plat::within(p, m)) throw std::invalid_argument(p + " is not on the drive " + drive.volume_name);
    rest.remove_prefix(m.size());
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

}  // namespace orvid::drives

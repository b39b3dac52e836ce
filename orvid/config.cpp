/*
 * Works out where the agent keeps its data, which cloud address it starts with and how this
 * computer and its user are named, and reads and writes the JSON settings. The defaults are built
 * in code around the shipped address; loading lays the stored file over them and merges the ignore
 * lists, while saving replaces the file as a whole. Settings then holds a map in memory, and its
 * changes go back to disk through the same save. The shipped address, data folder and default map
 * are fixed at first use, so later changes to the environment don't reach them.
 */
#include "orvid/config.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "orvid/crypto.h"
#include "orvid/plat_native.h"
#include "orvid/proc.h"

namespace orvid::config {
namespace fs = std::filesystem;

namespace {

// Unset and empty both come back as ""; env_set is what tells them apart. The null check matters
// because a std::string must not be built from a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  // All-blank text returns here, before npos could enter the length sum below. For " ab\n", b is 1
  // and e is 2, so two characters are kept.
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

// An empty variable falls through to the next source just like a missing one, so the result is
// never empty.
std::string home_dir() {
  if (std::string h = env("HOME"); !h.empty()) return h;
  if (std::string h = env("USERPROFILE"); !h.empty()) return plat::norm(h);
  if (std::string h = plat::native::user_db_home(); !h.empty()) return h;
  return ".";
}

// A non-empty ORVID_CLOUD wins and the file is then not read, even if the value trims to nothing.
// Otherwise the whole file, trimmed, is the address; it isn't read line by line.
std::string _service_url(const std::string& package_dir) {
  if (env_set("ORVID_CLOUD") && !env("ORVID_CLOUD").empty())
    return plat::strip_trailing_slashes(trim(env("ORVID_CLOUD")));
  std::ifstream in(plat::fs_path(package_dir) / "service.txt", std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  const std::string value = trim(text.str());
  // Text that begins with '#' counts as a placeholder, giving no address.
  if (value.empty() || value.front() == '#') return "";
  return plat::strip_trailing_slashes(value);
}

std::string _service_url() { return _service_url(plat::resource_dir() + "/orvid"); }

const std::string& CLOUD_URL() {
  static const std::string url = _service_url();
  return url;
}

// System, environment and home come in as arguments, so the rule for one system can be worked out
// on another. The callback must return "" for a missing variable. On macOS the environment isn't
// consulted at all; elsewhere ORVID_HOME comes first. With home "/home/u" and nothing set, the
// default case gives "/home/u/.orvid".
std::string data_dir_for(plat::Os os, const std::function<std::string(const char*)>& getenv,
                         const std::string& home) {
  switch (os) {
    case plat::Os::mac:
      return plat::join(home, {"Library", "Application Support", "Fenlark"});
    case plat::Os::windows: {
      if (std::string h = getenv("ORVID_HOME"); !h.empty()) return h;
      std::string base = getenv("LOCALAPPDATA");
      if (base.empty()) base = plat::join(home, {"AppData", "Local"});
      return plat::join(base, "Plenvik");
    }
    default:
      // An empty ORVID_HOME counts as unset, as on Windows: a data folder
      // in the working directory would be a surprise.
      if (std::string h = getenv("ORVID_HOME"); !h.empty()) return h;
      return plat::join(home, ".orvid");
  }
}

const std::string& APP_DIR() {
  static const std::string dir =
      data_dir_for(plat::current_os(), [](const char* n) { return env(n); }, home_dir());
  return dir;
}

std::string config_path(const std::string& dir) { return plat::join(dir, "config.json"); }
std::string db_path(const std::string& dir) { return plat::join(dir, "orvid.sqlite"); }
std::string log_path(const std::string& dir) { return plat::join(dir, "orvid.log"); }

const SettingsMap& DEFAULTS() {
  static const SettingsMap defaults = defaults_for(CLOUD_URL());
  return defaults;
}

// The map keeps insertion order, which becomes the order in the file. Since load starts from this
// map, a key added here also reaches users whose stored file lacks it.
SettingsMap defaults_for(const std::string& shipped_url) {
    SettingsMap d = SettingsMap::object();
    d["cloud_url"] = shipped_url;
    d["cloud_token"] = "";
    d["cloud_email"] = "";
    d["cloud_team"] = "";
    d["volumes_root"] = "/Volumes";
    d["internal_paths"] = SettingsMap::array();
    d["removed_drives"] = SettingsMap::array();
    d["ignore_volumes"] = {"Macintosh HD", "Preboot", "Recovery", "VM", "Update",
                           "com.apple.TimeMachine.localsnapshots", "Time Machine", "SYSTEM",
                           "System Reserved", "WinRE", "RECOVERY"};
    d["ignore_names"] = {".DS_Store", ".Spotlight-V100", ".fseventsd", ".Trashes", ".TemporaryItems",
                         ".DocumentRevisions-V100", ".orvid.json", "$RECYCLE.BIN",
                         "System Volume Information", ".apdisk", "Thumbs.db", "desktop.ini", "ehthumbs.db"};
    d["ignore_prefixes"] = {"._"};
    d["ignore_dirs"] = {"CacheClip", "Render Files", "Transcoded Media", "Analysis Files", "Peaks Data",
                        "Thumbnail Media", "Proxy Generator Data", ".gallery", "OptimizedMedia", "Media Cache",
                        "Media Cache Files", "Adobe Premiere Pro Audio Previews",
                        "Adobe Premiere Pro Video Previews", "Auto-Save", ".Spotlight-V100", ".fseventsd"};
    d["ignore_dir_suffixes"] = {".lrdata", ".fcpcache"};
    d["thumbs_enabled"] = true;
    d["thumbs_upload"] = true;
    d["thumbs_per_scan"] = 1500;
    d["verify_copies"] = true;
    d["copy_chunk_mb"] = 8;
    d["card_types"] = {"CV", "CP", "TV", "TP"};
    d["offload_root_folder"] = "Weddings";
    d["offload_destinations"] = SettingsMap::array();
    d["port"] = 8770;
    d["reindex_hours"] = 24;
    return d;
}

namespace {

// Default entries first, then the stored ones; repeats after the first dropped.
SettingsMap merged_list(const SettingsMap& defaults, const SettingsMap& stored) {
  // Defaults [a, b] with stored [b, c] give [a, b, c]. A default entry deleted from the file
  // therefore returns at the next load.
  SettingsMap out = SettingsMap::array();
  auto add = [&out](const SettingsMap& v) {
    for (const auto& existing : out)
      if (existing == v) return;
    out.push_back(v);
  };
  for (const auto& v : defaults) add(v);
  // A stored value that isn't a list counts as one entry; null, which load passes for an absent
  // key, and "" add nothing.
  if (stored.is_array())
    for (const auto& v : stored) add(v);
  else if (!stored.is_null() && !(stored.is_string() && stored.get_ref<const std::string&>().empty()))
    add(stored);
  return out;
}

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

SettingsMap load(const std::string& dir) { return load(dir, CLOUD_URL()); }

SettingsMap load(const std::string& dir, const std::string& shipped_url) {
  // This form throws when the folder can't be created, so load fails here instead of returning
  // defaults.
  fs::create_directories(plat::fs_path(dir));
  const SettingsMap defaults = defaults_for(shipped_url);
  SettingsMap cfg = defaults;
  const std::string path = config_path(dir);
  std::error_code ec;
  if (!fs::exists(plat::fs_path(path), ec)) {
    save(cfg, dir);
    return cfg;
  }
  SettingsMap stored;
  {
    std::ifstream in(plat::fs_path(path), std::ios::binary);
    // With exceptions off, broken text gives a discarded value, and a file that can't be opened
    // leaves null. Neither is an object, so one check below covers both.
    if (in) stored = SettingsMap::parse(in, nullptr, /*allow_exceptions=*/false);
  }
  if (!stored.is_object()) return cfg;  // unreadable or not a settings object: defaults stand
  // Stored values replace defaults key by key, and keys without a default are kept, so the next
  // save writes them back.
  for (const auto& [key, value] : stored.items()) cfg[key] = value;

  const SettingsMap& url = cfg["cloud_url"];
  // Trailing slashes are dropped so that the old address matches with or without one. A value that
  // isn't text becomes "" and doesn't match.
  const std::string stored_url = url.is_string() ? plat::strip_trailing_slashes(url.get<std::string>()) : "";
  if (stored_url == LEGACY_CLOUD_URL && !shipped_url.empty()) cfg["cloud_url"] = shipped_url;

  // The loop above replaced these lists with the stored ones; here they are rebuilt from both.
  // Each key named must exist in defaults_for, because indexing a const map with a missing key is
  // undefined.
  for (const char* key : {"ignore_names", "ignore_prefixes", "ignore_dirs", "ignore_dir_suffixes", "ignore_volumes"})
    cfg[key] = merged_list(defaults[key], stored.contains(key) ? stored[key] : SettingsMap());
  return cfg;
}

std::string to_file_text(const SettingsMap& cfg) {
  // Invalid UTF-8 is written as the replacement character; the strict handler would throw and stop
  // the whole save.
  return cfg.dump(2, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

void save(const SettingsMap& cfg, const std::string& dir) {
  const std::string text = to_file_text(cfg);
  // Every save to a folder uses the same temporary name, so two threads writing at once would mix
  // their text.
  std::lock_guard guard(save_mutex());
  std::error_code ec;
  fs::create_directories(plat::fs_path(dir), ec);
  if (ec) throw std::runtime_error("cannot create " + dir + ": " + ec.message());
  const std::string final_path = config_path(dir);
  const std::string tmp_path = plat::join(dir, "config.tmp");
  {
    std::ofstream out(plat::fs_path(tmp_path), std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + tmp_path);
    out << text;
    // Flushing first brings buffered write errors, such as a full disk, to the check below while
    // config.json is still the old one. The scope then closes the file before it is renamed.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + tmp_path);
  }
  // Done before the rename, so the file already has its narrow mode when it takes its final name;
  // the map includes the cloud token.
  fs::permissions(plat::fs_path(tmp_path), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) throw std::runtime_error("cannot set permissions of " + tmp_path + ": " + ec.message());
  fs::rename(plat::fs_path(tmp_path), plat::fs_path(final_path), ec);
  if (ec) throw std::runtime_error("cannot replace " + final_path + ": " + ec.message());
}

std::string host_name() { return plat::native::host_name(); }

// Hashes the 16 namespace bytes followed by the name, then uses the first 16 of the 20 digest
// bytes. The same name gives the same id each time.
std::string uuid5_dns(const std::string& name) {
  static const unsigned char ns[16] = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  std::string input(reinterpret_cast<const char*>(ns), sizeof ns);
  input += name;
  crypto::Sha1Digest digest = crypto::sha1(input);
  // Puts version 5 in the high half of the byte, so 0xa7 becomes 0x57; the next line sets the top
  // two bits to binary 10, so 0xff becomes 0xbf.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminator.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
                digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
  return out;
}

namespace {

// Only a program that couldn't be started gives nullopt. One that ran and failed still returns a
// result, so callers also check ok().
std::optional<proc::Result> try_run(const std::vector<std::string>& argv) {
  try {
    return proc::run(argv, std::chrono::seconds(5));
  } catch (const proc::NotStarted&) {
    return std::nullopt;
  }
}

}  // namespace

// Asks the system for its own identifier first. The fallback is derived from the host name, so it
// changes when the computer is renamed.
std::string machine_id() {
  if (plat::IS_MAC()) {
    if (auto r = try_run({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}); r && r->ok()) {
      std::istringstream lines(r->out);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("IOPlatformUUID") == std::string::npos) continue;
        // Takes the text between the last two quotes: a line ending in = "AB-12" gives AB-12. The
        // test for position 0 keeps last - 1 from wrapping around.
        const size_t last = line.rfind('"');
        const size_t before = last == std::string::npos || last == 0 ? std::string::npos : line.rfind('"', last - 1);
        if (before != std::string::npos) return line.substr(before + 1, last - before - 1);
        break;
      }
    }
  }
  if (plat::IS_WIN()) {
    if (auto guid = plat::native::machine_guid()) return *guid;
  }
  return uuid5_dns(host_name());
}

std::string machine_name() {
  if (plat::IS_MAC()) {
    if (auto r = try_run({"scutil", "--get", "ComputerName"}); r && r->ok()) {
      // The trim removes the newline that ends the command's output; a blank name falls back to
      // the host name.
      if (std::string name = trim(r->out); !name.empty()) return name;
    }
  }
  return host_name();
}

std::string operator_name() {
  for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"})
    if (std::string v = env(name); !v.empty()) return v;
  if (std::string name = plat::native::user_db_login(); !name.empty()) return name;
  return "unknown";
}

// --- Settings ---

Settings::Settings(SettingsMap initial, std::string dir) : map_(std::move(initial)), dir_(std::move(dir)) {}

SettingsMap Settings::snapshot() const {
  std::shared_lock g(mutex_);
  return map_;
}

nlohmann::json Settings::get(const std::string& key) const {
  std::shared_lock g(mutex_);
  auto it = map_.find(key);
  return it == map_.end() ? nlohmann::json() : nlohmann::json(*it);
}

std::string Settings::text(const std::string& key) const {
  std::shared_lock g(mutex_);
  auto it = map_.find(key);
  return it != map_.end() && it->is_string() ? it->get<std::string>() : "";
}

long long Settings::integer(const std::string& key, long long fallback) const {
  std::shared_lock g(mutex_);
  auto it = map_.find(key);
  if (it == map_.end() || !it->is_number()) return fallback;
  // Fractions are cut toward zero, so 8.9 gives 8. Numbers stored as text don't get this far and
  // yield the fallback.
  return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

// Non-boolean values are judged by content: 0, "" and empty lists are false, while any other text
// is true, even "false". Null counts as absent.
bool Settings::flag(const std::string& key, bool fallback) const {
  std::shared_lock g(mutex_);
  auto it = map_.find(key);
  if (it == map_.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return !it->empty();
}

std::vector<std::string> Settings::strings(const std::string& key) const {
  std::shared_lock g(mutex_);
  std::vector<std::string> out;
  auto it = map_.find(key);
  if (it == map_.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// `change` runs with the map locked exclusively, so it must work on its argument and not call back
// into this object. If it throws, nothing is saved; if the save throws, the new values stay in
// memory.
void Settings::update(const std::function<void(SettingsMap&)>& change) {
  // Writers take turns from change to save, so the file never ends up holding
  // an older state than the map; readers only wait for the change itself.
  std::lock_guard turn(write_turn_);
  SettingsMap copy;
  {
    std::unique_lock g(mutex_);
    change(map_);
    copy = map_;
  }
  config::save(copy, dir_);
}

void Settings::set(const std::string& key, nlohmann::json value) {
  update([&](SettingsMap& m) { m[key] = SettingsMap(value); });
}

void Settings::save() const {
  // Taken before the snapshot, so no update can save a newer map between the copy and this write.
  std::lock_guard turn(write_turn_);
  config::save(snapshot(), dir_);
}

}  // namespace orvid::config

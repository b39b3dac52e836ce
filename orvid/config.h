#pragma once
// Version, data folder and its files, the shipped cloud address, the settings
// map and the computer's identity.
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "orvid/plat.h"

namespace orvid::config {

using SettingsMap = nlohmann::ordered_json;

inline constexpr const char* APP_VERSION = "3.5.0";
// The fixed service address of versions before the shipped "service.txt";
// `load` moves settings still holding it to the shipped address.
inline constexpr const char* LEGACY_CLOUD_URL = "https://orvid-cloud.workers.dev";

// The shipped cloud service address, computed once at first use ("" when none).
const std::string& CLOUD_URL();
// Computes the shipped address from ORVID_CLOUD or the "service.txt" file in `package_dir`.
std::string _service_url(const std::string& package_dir);
std::string _service_url();

// The data folder per system: computed once at first use from the environment.
const std::string& APP_DIR();
// The rule behind APP_DIR, for a given system, environment and home folder.
std::string data_dir_for(plat::Os os, const std::function<std::string(const char*)>& getenv,
                         const std::string& home);

// File names inside a data folder.
std::string config_path(const std::string& dir);  // config.json
std::string db_path(const std::string& dir);      // orvid.sqlite
std::string log_path(const std::string& dir);     // orvid.log

// The defaults, in file order.
const SettingsMap& DEFAULTS();
// The defaults for a given shipped service address.
SettingsMap defaults_for(const std::string& shipped_url);

// Reads the settings of data folder `dir` (created when missing); writes the
// defaults at once on a first run. A broken file gives the defaults and is
// left untouched.
SettingsMap load(const std::string& dir);
// The same with the shipped service address given (tests).
SettingsMap load(const std::string& dir, const std::string& shipped_url);
// Writes the whole map to "config.json" in `dir` through a temporary file and
// one rename; mode 0600. Saves from different threads never interleave.
// Throws std::runtime_error when the folder or file can't be written.
void save(const SettingsMap& cfg, const std::string& dir);
// The exact file text for a map (two-space indent, ASCII escapes, no final newline).
std::string to_file_text(const SettingsMap& cfg);

// The user's home folder: HOME, else USERPROFILE, else the user database, else ".".
std::string home_dir();

std::string machine_id();
std::string machine_name();
std::string operator_name();  // `operator` is a C++ keyword
std::string host_name();
// Name-based UUID (version 5, SHA-1) of `name` in the DNS namespace.
std::string uuid5_dns(const std::string& name);

// The settings map shared by every subsystem. One guard: readers get a
// consistent copy, writers change keys and save the whole map.
class Settings {
 public:
  Settings(SettingsMap initial, std::string dir);

  SettingsMap snapshot() const;
  nlohmann::json get(const std::string& key) const;  // null when absent
  std::string text(const std::string& key) const;    // "" when absent or not text
  long long integer(const std::string& key, long long fallback) const;
  bool flag(const std::string& key, bool fallback) const;
  std::vector<std::string> strings(const std::string& key) const;  // text entries only

  // Changes keys under the guard, then saves a consistent copy of the whole map.
  void update(const std::function<void(SettingsMap&)>& change);
  void set(const std::string& key, nlohmann::json value);
  // Saves the map as it is now.
  void save() const;

  const std::string& dir() const { return dir_; }

 private:
  mutable std::shared_mutex mutex_;
  mutable std::mutex write_turn_;
  SettingsMap map_;
  std::string dir_;
};

}  // namespace orvid::config

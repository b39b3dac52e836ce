#pragma once
// The records that travel between subsystems, with their JSON forms (the
// database columns, the panel's JSON and the cloud payloads share field names).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvid {

using json = nlohmann::ordered_json;

// The text at `key` of a JSON object: nullopt when the key is missing or holds
// anything but text (null included).
inline std::optional<std::string> opt_text(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One drive as seen now.
struct Volume {
  std::string id;
  std::optional<std::string> volume_uuid;
  std::string volume_name;
  std::string kind = "external";  // "internal", "external" or "card"
  std::string filesystem;
  std::optional<std::int64_t> total_bytes;
  std::optional<std::int64_t> free_bytes;
  int mounted = 1;
  std::string mount_point;
  bool writable = false;
  // Added by the agent from the drives row.
  std::optional<std::string> label;
  std::optional<std::string> location;
  // Set when the volume is recorded.
  std::optional<std::string> last_seen;

  bool operator==(const Volume&) const = default;
};
void to_json(json& j, const Volume& v);
void from_json(const json& j, Volume& v);

// One copy job, card offload or detected copy: the 20 columns of copy_jobs.
struct JobRecord {
  std::string id;
  std::string mode = "copy";
  std::optional<std::string> title;
  std::optional<std::string> operator_name;  // field "operator"
  std::optional<std::string> source_path;
  std::optional<std::string> source_drive;
  std::vector<std::string> dest_paths;
  std::vector<std::string> dest_drives;
  std::int64_t total_files = 0;
  std::int64_t done_files = 0;
  std::int64_t total_bytes = 0;
  std::int64_t done_bytes = 0;
  std::int64_t speed_bps = 0;
  std::optional<std::string> current_file;
  std::string status = "queued";
  bool verified = false;
  std::optional<std::string> error;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> updated_at;

  bool operator==(const JobRecord&) const = default;
};
// Field names in column order.
extern const std::vector<std::string> JOB_FIELDS;
// JSON with the 20 fields in order; lists as lists, verified as true/false.
void to_json(json& j, const JobRecord& r);
// Accepts both forms: lists or JSON array text, verified as bool or 0/1.
void from_json(const json& j, JobRecord& r);

// A drive's indexing problem, shown in the panel.
struct Problem {
  std::string kind;  // "partial", "blocked" or "error"
  std::string message;
  bool operator==(const Problem&) const = default;
};
void to_json(json& j, const Problem& p);
void from_json(const json& j, Problem& p);

// One thing that vanished from a drive.
struct GoneItem {
  std::string drive_id;
  std::string path;      // drive-relative
  std::int64_t size = 0;
  bool is_folder = false;
  std::int64_t files = 1;
  std::string how;       // "trash", "permanent", "moved" or "missing"
  std::optional<std::string> trash_path;
  std::optional<std::string> moved_to;
  bool operator==(const GoneItem&) const = default;
};
void to_json(json& j, const GoneItem& g);

}  // namespace orvid

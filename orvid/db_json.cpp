// JSON forms of the shared records (records.h). Built with the db module,
// the lowest module that uses them.
#include "orvid/records.h"
#include "orvid/plat_json.h"

#include <stdexcept>

namespace orvid {

namespace {

// An unset optional becomes an explicit null, so the key is still present in the written object.
template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// A missing key and a null both give nullopt. A value of another type, such as text, is not
// treated as absent: get throws on it, so bad input stops the conversion instead of turning into a
// default.
std::optional<std::int64_t> opt_int(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::int64_t>();
}

// The fallback replaces only a missing or null value; a stored 0 is a value and stays 0.
std::int64_t int_or(const json& j, const char* key, std::int64_t fallback) {
  return opt_int(j, key).value_or(fallback);
}

std::string text_or(const json& j, const char* key, const std::string& fallback) {
  return opt_text(j, key).value_or(fallback);
}

// true/false as stored (1/0) or as sent (true/false).
bool flag_or(const json& j, const char* key, bool fallback) {
  // Numbers are compared with zero as reals, so 1, -1 and 0.5 all read as true and only 0 as
  // false. Text such as "1" matches neither branch and throws.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  throw std::invalid_argument(std::string(key) + " must be true or false");
}

// A list of text as a list, or as its stored JSON text; null or "" is empty.
std::vector<std::string> text_list(const json& j, const char* key) {
  // Both forms give the same result: the array ["a","b"] and a string holding the text ["a","b"]
  // each return two entries. An element that is not text makes the final get throw.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s.empty()) return {};
    const auto parsed = plat::parse_json(s);
    // The stored text must itself parse to an array. Text reading null or {} is rejected here,
    // although a real null above counts as an empty list.
    if (!parsed.is_array()) throw std::invalid_argument(std::string(key) + " must be a list");
    return parsed.get<std::vector<std::string>>();
  }
  if (!it->is_array()) throw std::invalid_argument(std::string(key) + " must be a list");
  return it->get<std::vector<std::string>>();
}

}  // namespace

void to_json(json& j, const Volume& v) {
  j = json{{"id", v.id},
           {"volume_uuid", opt(v.volume_uuid)},
           {"volume_name", v.volume_name},
           {"kind", v.kind},
           {"filesystem", v.filesystem},
           {"total_bytes", opt(v.total_bytes)},
           {"free_bytes", opt(v.free_bytes)},
           {"mounted", v.mounted},
           {"mount_point", v.mount_point},
           {"writable", v.writable}};
  // Unlike the opt() fields above, these three keys are left out entirely when unset, so a reader
  // must not expect them in every object.
  if (v.label) j["label"] = *v.label;
  if (v.location) j["location"] = *v.location;
  if (v.last_seen) j["last_seen"] = *v.last_seen;
}

void from_json(const json& j, Volume& v) {
  // The reset must come first: it clears whatever the caller's object held, and the fallbacks
  // below that read v.kind, v.mounted and v.writable then see the type's own defaults, not old
  // values.
  v = Volume{};
  v.id = text_or(j, "id", "");
  v.volume_uuid = opt_text(j, "volume_uuid");
  v.volume_name = text_or(j, "volume_name", "");
  v.kind = text_or(j, "kind", v.kind);
  v.filesystem = text_or(j, "filesystem", "");
  v.total_bytes = opt_int(j, "total_bytes");
  v.free_bytes = opt_int(j, "free_bytes");
  // Any nonzero number or true is stored as exactly 1, so an incoming 5 becomes 1.
  v.mounted = flag_or(j, "mounted", v.mounted != 0) ? 1 : 0;
  v.mount_point = text_or(j, "mount_point", "");
  v.writable = flag_or(j, "writable", v.writable);
  v.label = opt_text(j, "label");
  v.location = opt_text(j, "location");
  v.last_seen = opt_text(j, "last_seen");
}

// These are the same twenty names, in the same order, that to_json writes for a JobRecord. A field
// added to the record has to be added here and in both conversions below.
const std::vector<std::string> JOB_FIELDS = {
    "id",          "mode",       "title",       "operator",   "source_path", "source_drive", "dest_paths",
    "dest_drives", "total_files", "done_files", "total_bytes", "done_bytes", "speed_bps",    "current_file",
    "status",      "verified",   "error",       "started_at", "finished_at", "updated_at"};

void to_json(json& j, const JobRecord& r) {
  j = json{{"id", r.id},
           {"mode", r.mode},
           {"title", opt(r.title)},
           {"operator", opt(r.operator_name)},
           {"source_path", opt(r.source_path)},
           {"source_drive", opt(r.source_drive)},
           {"dest_paths", r.dest_paths},
           {"dest_drives", r.dest_drives},
           {"total_files", r.total_files},
           {"done_files", r.done_files},
           {"total_bytes", r.total_bytes},
           {"done_bytes", r.done_bytes},
           {"speed_bps", r.speed_bps},
           {"current_file", opt(r.current_file)},
           {"status", r.status},
           {"verified", r.verified},
           {"error", opt(r.error)},
           {"started_at", opt(r.started_at)},
           {"finished_at", opt(r.finished_at)},
           {"updated_at", opt(r.updated_at)}};
}

// Fields are filled in place, so a throw partway, for example on a malformed dest_paths, leaves r
// reset and only partly filled.
void from_json(const json& j, JobRecord& r) {
  r = JobRecord{};
  r.id = text_or(j, "id", "");
  r.mode = text_or(j, "mode", r.mode);
  r.title = opt_text(j, "title");
  r.operator_name = opt_text(j, "operator");
  r.source_path = opt_text(j, "source_path");
  r.source_drive = opt_text(j, "source_drive");
  // text_list lets one conversion serve both database rows, where lists are kept as JSON text, and
  // objects made by to_json, which carry real arrays.
  r.dest_paths = text_list(j, "dest_paths");
  r.dest_drives = text_list(j, "dest_drives");
  r.total_files = int_or(j, "total_files", 0);
  r.done_files = int_or(j, "done_files", 0);
  r.total_bytes = int_or(j, "total_bytes", 0);
  r.done_bytes = int_or(j, "done_bytes", 0);
  r.speed_bps = int_or(j, "speed_bps", 0);
  r.current_file = opt_text(j, "current_file");
  r.status = text_or(j, "status", r.status);
  // A missing or null value reads as not verified.
  r.verified = flag_or(j, "verified", false);
  r.error = opt_text(j, "error");
  r.started_at = opt_text(j, "started_at");
  r.finished_at = opt_text(j, "finished_at");
  r.updated_at = opt_text(j, "updated_at");
}

void to_json(json& j, const Problem& p) { j = json{{"kind", p.kind}, {"message", p.message}}; }

void from_json(const json& j, Problem& p) {
  p.kind = text_or(j, "kind", "");
  p.message = text_or(j, "message", "");
}

void to_json(json& j, const GoneItem& g) {
  j = json{{"drive_id", g.drive_id},   {"path", g.path}, {"size", g.size},
           {"is_folder", g.is_folder}, {"files", g.files}, {"how", g.how},
           {"trash_path", opt(g.trash_path)}, {"moved_to", opt(g.moved_to)}};
}

}  // namespace orvid

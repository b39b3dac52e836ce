// Removing, restoring and labelling a drive: only database rows, settings and
// cloud records change; nothing on the drive itself is touched.
#include <string>

#include "orvid/agent.h"
#include "orvid/errors.h"
#include "orvid/log.h"
#include "orvid/plat.h"

namespace orvid::agent {

namespace {

// An empty string counts as not given, so the panel can clear a field by sending "".
std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  return s && !s->empty() ? s : std::nullopt;
}

// Nullopt becomes JSON null, which is stored as SQL NULL and sent to the cloud as null.
json or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// 1234567 -> "1,234,567".
std::string with_commas(std::int64_t n) {
  // Commas go in from the right, so an insertion never shifts the positions still to come:
  // "1234567" has 7 digits, i = 4 gives "1234,567" and i = 1 gives "1,234,567". The index is
  // signed because numbers under three digits start below zero and must skip the loop.
  std::string digits = std::to_string(n < 0 ? -n : n);
  for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
  return n < 0 ? "-" + digits : digits;
}

// The removed-drive entries other than `id` (entries that are not maps go too).
json removed_without(const json& list, const std::string& id) {
  // A missing or malformed list yields an empty array, so callers can append to the result without
  // checking.
  json out = json::array();
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (e.is_object() && !(e.contains("id") && e["id"] == id)) out.push_back(e);
  return out;
}

// Takes a drive id out of `removing` when the removal ends, however it ends.
class Removing {
 public:
  // Uses the member `id_`, because the parameter `id` has already been moved from.
  Removing(Agent& agent, std::string id) : agent_(agent), id_(std::move(id)) { agent_.set_removing(id_, true); }
  ~Removing() { agent_.set_removing(id_, false); }
  Removing(const Removing&) = delete;
  Removing& operator=(const Removing&) = delete;

 private:
  Agent& agent_;
  std::string id_;
};

// Deletes the drive's rows in one transaction; the number of files it had.
std::int64_t forget_rows(db::DB& db, const std::string& id) {
  // The count and the deletes share one lock, so the number returned is the number of file rows
  // deleted.
  std::lock_guard g(db.lock());
  const auto n = db.one("SELECT COUNT(*) AS n FROM files WHERE drive_id = ?", {id});
  for (const char* table : {"files", "cloud_dirty", "cloud_folders", "deletions"})
    db.exec(std::string("DELETE FROM ") + table + " WHERE drive_id = ?", {id});
  db.exec("DELETE FROM drives WHERE id = ?", {id});
  db.exec("DELETE FROM outbox WHERE tbl IN ('drives', 'drive_info') AND key = ?", {id});
  // The id is searched with its JSON quotes, so removing "drv-1" does not also match a payload
  // about "drv-12".
  db.exec("DELETE FROM outbox WHERE tbl = 'folders_del' AND instr(payload, ?) > 0", {"\"" + id + "\""});
  db.commit();
  return n ? (*n)["n"].get<std::int64_t>() : 0;
}

}  // namespace

std::optional<json> Agent::remove_drive(const std::string& id, bool remember, const std::string& reason,
                                        const std::optional<std::string>& given_name) {
  if (id == internal_.id)
    throw UserError("This " + plat::computer_word() + "'s own disk can't be removed. Change its folders in Settings instead.");
  // A drive without a row goes on only when the caller supplies a name; otherwise the call ends
  // before anything is marked or changed. With a row, the given name is ignored: a non-empty label
  // wins, then the volume name, then an empty string.
  const auto row = db_->one("SELECT label, volume_name FROM drives WHERE id = ?", {id});
  if (!row && !given_name) return std::nullopt;
  std::string name;
  if (row) {
    const json& label = (*row)["label"];
    const json& volume = (*row)["volume_name"];
    name = label.is_string() && !label.get<std::string>().empty() ? label.get<std::string>()
           : volume.is_string()                                   ? volume.get<std::string>()
                                                                  : "";
  } else {
    name = *given_name;
  }

  // The mark must be set before the wait below, since it is what makes a running pass drop out.
  // The wait is at most 100 steps of 100 ms, about 10 seconds, after which the removal goes on
  // regardless.
  Removing mark(*this, id);
  // The index worker sees the removal through its stop flag and drops the pass.
  for (int i = 0; i < REMOVE_WAIT_STEPS && indexing().count(id); ++i) clock_->wait(REMOVE_WAIT_STEP);
  watcher_->unwatch(id);
  forget_drive(id);
  if (remember) {
    // Any earlier entry of this id is dropped before the new one is added, so the list holds one
    // entry per drive with the latest time. Without `remember` the list is left as it was.
    cfg_->update([&](config::SettingsMap& m) {
      json list = removed_without(m.contains("removed_drives") ? json(m["removed_drives"]) : json(), id);
      list.push_back({{"id", id}, {"name", name}, {"removed_at", db::now_iso()}});
      m["removed_drives"] = config::SettingsMap(list);
    });
  }
  const std::int64_t files = forget_rows(*db_, id);
  db_->enqueue("drives_del", id, json{{"id", id}, {"forget", true}});
  db_->event("drive_removed",
             "'" + name + "' removed from Plenvik (" + reason + "). " + with_commas(files) +
                 " files forgotten; nothing on the drive was changed.",
             id, std::nullopt, files, machine_name_);
  log::info("removed drive " + id + " (" + name + "): " + reason);
  return json{{"id", id}, {"name", name}, {"files", files}};
}

// Returns true whether or not the id was on the list.
bool Agent::restore_drive(const std::string& id) {
  cfg_->update([&](config::SettingsMap& m) {
    m["removed_drives"] = config::SettingsMap(removed_without(m.contains("removed_drives") ? json(m["removed_drives"]) : json(), id));
  });
  return true;
}

void Agent::set_drive_info(const std::string& id, const std::optional<std::string>& label,
                           const std::optional<std::string>& location, const std::optional<std::string>& notes) {
  // All three fields are overwritten together, so a caller changing one must pass the current
  // values of the others or they become null.
  const auto l = non_empty(label), p = non_empty(location), n = non_empty(notes);
  const auto changed = db_->x("UPDATE drives SET label = ?, location = ?, notes = ? WHERE id = ?",
                              {or_null(l), or_null(p), or_null(n), id});
  // Nothing is sent for an id that has no row. The mounted volume is still updated below, though
  // without the notes, which it does not carry.
  if (changed.changes > 0)
    db_->enqueue("drive_info", id, json{{"id", id}, {"label", or_null(l)}, {"location", or_null(p)}, {"notes", or_null(n)}});
  set_volume_info(id, l, p);
}

}  // namespace orvid::agent

// Deletion tracking: what vanished, where it went, and the feed lines.
#include <algorithm>
#include <map>
#include <tuple>

#include "orvid/db.h"
#include "orvid/plat.h"
#include "orvid/watcher.h"
#include "orvid/watcher_impl.h"

namespace orvid::watcher {

using detail::label_of;
using detail::last_component;

namespace {

// "file", "folder", or "files" (several files of one folder folded into one).
std::string item_of(const GoneItem& g) {
  // The folder test comes first, so a folder holding one file or many is still a "folder" and
  // keeps its own name.
  if (g.is_folder) return "folder";
  return g.files > 1 ? "files" : "file";
}

// One deletion record before it is written.
struct Record {
  Volume drive;
  std::string folder, name, item;
  // For a folder or a "files" record these are totals over everything inside it.
  std::int64_t files = 1, bytes = 0;
  Fate fate;
};

// A freedesktop Trash keeps its items under "files/" and bookkeeping beside
// them ("info/*.trashinfo", "directorysizes"); only the items count as gone.
bool is_trash_item(const std::string& path) {
  std::string_view p(path);
  std::size_t rest = std::string_view::npos;
  // "/.Trash-1000/files/a.txt" leaves "files/a.txt" and counts;
  // "/.Trash-1000/info/a.txt.trashinfo" leaves "info/..." and does not.
  if (auto at = p.find("/.local/share/Trash/"); at != std::string_view::npos) {
    rest = at + std::string_view("/.local/share/Trash/").size();
  } else if (auto dash = p.find("/.Trash-"); dash != std::string_view::npos) {
    auto slash = p.find('/', dash + 1);
    // With nothing after the trash folder's own name the remainder is empty, so the folder itself
    // is not an item.
    rest = slash == std::string_view::npos ? p.size() : slash + 1;
  } else {
    // A path with neither marker is in some other kind of trash, which has no such bookkeeping
    // layout to filter out.
    return true;
  }
  return p.substr(std::min(rest, p.size())).starts_with("files/");
}

// n is the file total of a whole summary, while first is just its earliest record. The folder name
// is added only when that record is the sole one with its how; otherwise the total would be
// credited to one folder.
std::string what_of(const Record& first, std::int64_t n, bool only_record_of_its_how) {
  if (n == 1 && first.item == "file") return first.name;
  std::string what = std::to_string(n) + " files";
  if (first.item == "folder" && only_record_of_its_how) what += " (folder " + first.name + ")";
  return what;
}

std::string message_for(const std::string& how, const std::string& what, const std::string& label,
                        const std::optional<std::string>& moved_to) {
  if (how == "trash") return what + " moved to " + BIN() + " on " + label;
  if (how == "moved") return what + " moved from " + label + " to " + moved_to.value_or("");
  if (how == "missing") return what + " no longer on " + label + " (found missing when it was scanned)";
  // Any other how ends up here, including the "permanent" that a flush passes as its default.
  return what + " deleted for good from " + label;
}

// Single-file records of one drive, how, folder and destination form a
// group; a group of more than GROUP_OVER becomes one "files" record. Groups
// keep the order of their first record.
std::vector<Record> fold_groups(std::vector<Record> recs) {
  using Key = std::tuple<std::string, std::string, std::string, std::optional<std::string>>;
  std::vector<std::vector<Record>> groups;
  // Maps a key to an index into groups, which stays valid while groups grows.
  std::map<Key, std::size_t> group_of;
  for (auto& r : recs) {
    // Folders and ready-made "files" records get a group of their own that is never entered in
    // group_of, so no later record can join it and it keeps its place in the order.
    if (r.item != "file") {
      groups.push_back({std::move(r)});
      continue;
    }
    Key key{r.drive.id, r.fate.how, r.folder, r.fate.moved_to};
    // groups.size() is the index the new group will have, so the push right after must happen
    // exactly when the key was fresh.
    auto [it, fresh] = group_of.try_emplace(key, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(std::move(r));
  }
  std::vector<Record> final;
  for (auto& group : groups) {
    if (group.front().item != "file" || group.size() <= GROUP_OVER) {
      for (auto& r : group) final.push_back(std::move(r));
      continue;
    }
    // Drive, folder, how and destination are equal across the group because they form the key, so
    // the first record can supply them.
    Record one = group.front();
    one.item = "files";
    one.files = static_cast<std::int64_t>(group.size());
    one.name = std::to_string(one.files) + " files";
    one.bytes = 0;
    for (const auto& r : group) one.bytes += r.bytes;
    // Each file had its own place in the trash, and one record can't name them all.
    one.fate.trash_path = std::nullopt;
    final.push_back(std::move(one));
  }
  return final;
}

json opt(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

std::string BIN(bool capital) {
  if (plat::IS_WIN()) return capital ? "The Recycle Bin" : "the Recycle Bin";
  return capital ? "The Trash" : "the Trash";
}

// --- what the event handler reports ---

void DriveWatcher::trashed(const Volume& drive, const std::string& src, const std::string& dst) {
  std::lock_guard g(lock_);
  // Kept until classify() looks up the same drive and absolute path; a second report for that path
  // replaces the first destination.
  trash_hint_[{drive.id, src}] = dst;
}

void DriveWatcher::emptied(const Volume& drive, const std::string& trash_path) {
  if (!is_trash_item(trash_path)) return;
  std::lock_guard g(lock_);
  for (auto& [id, paths] : emptied_) {
    if (id != drive.id) continue;
    paths.push_back(trash_path);
    return;
  }
  emptied_.emplace_back(drive.id, std::vector<std::string>{trash_path});
}

// Marks the newest trash record not yet restored, matched by its trash path or, failing that, by
// the name it was put back under. The feed event is written even if no record matches.
void DriveWatcher::restored(const Volume& drive, const std::string& src, const std::string& dst) {
  const std::string name = last_component(dst);
  if (auto row = db_.one(
          "SELECT id FROM deletions WHERE drive_id = ? AND how = 'trash' AND restored_at IS NULL "
          "AND (trash_path = ? OR name = ?) ORDER BY id DESC LIMIT 1",
          {drive.id, src, name})) {
    const std::int64_t rid = (*row)["id"].get<std::int64_t>();
    db_.x("UPDATE deletions SET restored_at = ? WHERE id = ?", {db::now_iso(), rid});
    db_.push_deletion(rid);
  }
  db_.event("restored", name + " was put back from " + BIN() + " on " + label_of(drive_now(drive.id)), drive.id,
            std::nullopt, std::nullopt, host_.machine_name());
}

void DriveWatcher::_report_emptied() {
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;
  {
    std::lock_guard g(lock_);
    // Swapping takes the whole list at once, so the database work below runs without lock_ and new
    // reports collect in an empty list.
    lists.swap(emptied_);
  }
  for (const auto& [id, paths] : lists) {
    // One timestamp serves the drive's whole list, because the SELECT further down uses it to find
    // the stamped rows again.
    const std::string at = db::now_iso();
    {
      std::lock_guard g(db_.lock());
      for (const auto& path : paths)
        db_.exec(
            "UPDATE deletions SET emptied_at = ? WHERE drive_id = ? AND how = 'trash' AND emptied_at IS NULL "
            "AND restored_at IS NULL AND trash_path = ?",
            {at, id, path});
      db_.commit();
    }
    for (const auto& row : db_.q("SELECT id FROM deletions WHERE drive_id = ? AND emptied_at = ? ORDER BY id", {id, at}))
      db_.push_deletion(row["id"].get<std::int64_t>());

    // The name shown is the label if it is not empty, else the volume name, else the bare drive
    // id.
    std::string name = id;
    if (auto row = db_.one("SELECT label, volume_name FROM drives WHERE id = ?", {id})) {
      if ((*row)["label"].is_string() && !(*row)["label"].get<std::string>().empty())
        name = (*row)["label"].get<std::string>();
      else if ((*row)["volume_name"].is_string())
        name = (*row)["volume_name"].get<std::string>();
    }
    // Counts the reported paths, not the rows updated, so items that have no deletion record are
    // included.
    const std::size_t k = paths.size();
    db_.event("trash_emptied",
              BIN(true) + " was emptied on " + name + " (" + std::to_string(k) + " item" + (k == 1 ? "" : "s") +
                  " gone for good)",
              id, std::nullopt, static_cast<std::int64_t>(k), host_.machine_name());
  }
}

// --- where a vanished item went ---

std::optional<std::string> DriveWatcher::_moved_to(const std::string& drive_id, const std::string& name,
                                                   std::int64_t size) {
  std::lock_guard g(lock_);
  auto it = arrivals_.find({name, size});
  // A match is a file of the same name and size that newly arrived on a different drive; an
  // arrival on the same drive is not a move between drives.
  if (it == arrivals_.end() || it->second.drive_id == drive_id) return std::nullopt;
  if (clock_.steady() - it->second.at >= MOVE_WINDOW) return std::nullopt;
  return it->second.label;
}

// The evidence is tried from strongest to weakest: a reported move to the trash, a search of the
// drive's trash by name, a recent arrival elsewhere, and last the caller's default.
Fate DriveWatcher::classify(const Volume& drive, const std::string& abs_path, const std::string& rel,
                            const std::string& item, std::int64_t size, const std::string& default_how) {
  const std::string name = last_component(rel);
  {
    std::lock_guard g(lock_);
    if (auto it = trash_hint_.find({drive.id, abs_path}); it != trash_hint_.end()) {
      Fate f{"trash", it->second, std::nullopt};
      // A hint is used once, so a later file at the same path is not taken for trashed because of
      // it. lock_ is released before _moved_to(), which takes it itself.
      trash_hint_.erase(it);
      return f;
    }
  }
  if (auto found = find_in_trash(drive.mount_point, name)) return {"trash", *found, std::nullopt};
  // Arrivals are keyed by one file's name and size, so a folder with its summed size is not looked
  // up.
  if (item == "file")
    if (auto label = _moved_to(drive.id, name, size)) return {"moved", std::nullopt, *label};
  return {default_how, std::nullopt, std::nullopt};
}

// Turns vanished items into deletion rows and feed lines: classify each, fold large groups, write
// one row per remaining record, then one event per drive, how and destination.
void DriveWatcher::record_gone(const std::vector<GoneItem>& items, const std::string& default_how) {
  std::map<std::string, Volume> drives;
  std::vector<Record> recs;
  for (const GoneItem& g : items) {
    auto d = drives.find(g.drive_id);
    // Each drive is read once per call, however many items it lost.
    if (d == drives.end()) d = drives.emplace(g.drive_id, drive_now(g.drive_id)).first;
    Record r;
    r.drive = d->second;
    r.item = item_of(g);
    r.files = g.files;
    r.bytes = g.size;
    const std::string rel = detail::without_trailing_slash(g.path);
    if (r.item == "files") {
      // For a "files" item the path is already the folder that held them, so no parent is taken.
      r.folder = rel;
      r.name = std::to_string(g.files) + " files";
    } else {
      r.folder = plat::parent_of(rel);
      r.name = plat::base_name(rel);
    }
    r.fate = classify(r.drive, detail::absolute(r.drive, rel), rel, r.item, g.size, default_how);
    recs.push_back(std::move(r));
  }

  // Must outlive summaries and stay unchanged, since each summary points at its first record in
  // here.
  const std::vector<Record> final = fold_groups(std::move(recs));

  struct Summary {
    Volume drive;
    std::string how;
    std::optional<std::string> moved_to;
    std::int64_t files = 0, bytes = 0;
    const Record* first = nullptr;
  };
  std::vector<Summary> summaries;
  // Counts records per how across all drives, after folding; what_of() names a folder only when
  // this is 1.
  std::map<std::string, int> per_how;
  for (const Record& r : final) {
    db_.add_deletion(json{{"drive_id", r.drive.id}, {"folder", r.folder}, {"name", r.name}, {"item", r.item},
                          {"files", r.files}, {"bytes", r.bytes}, {"how", r.fate.how},
                          {"trash_path", opt(r.fate.trash_path)}, {"moved_to", opt(r.fate.moved_to)},
                          {"machine_name", host_.machine_name()}});
    ++per_how[r.fate.how];
    auto s = std::find_if(summaries.begin(), summaries.end(), [&](const Summary& x) {
      return x.drive.id == r.drive.id && x.how == r.fate.how && x.moved_to == r.fate.moved_to;
    });
    // Two trashed photos and then a trashed folder of 40 files on one drive give one summary of 42
    // files, reported as "42 files".
    if (s == summaries.end()) s = summaries.insert(summaries.end(), Summary{r.drive, r.fate.how, r.fate.moved_to, 0, 0, &r});
    s->files += r.files;
    s->bytes += r.bytes;
  }
  for (const Summary& s : summaries) {
    const std::string what = what_of(*s.first, s.files, per_how[s.how] == 1);
    // Everything but trash shares the "files_removed" kind, moves included; the message tells them
    // apart.
    db_.event(s.how == "trash" ? "files_trashed" : "files_removed",
              message_for(s.how, what, label_of(s.drive), s.moved_to), s.drive.id, s.bytes, s.files,
              host_.machine_name());
  }
}

}  // namespace orvid::watcher

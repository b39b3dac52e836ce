#include "orvid/indexer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>

#include "orvid/db.h"
#include "orvid/drives.h"
#include "orvid/plat.h"

namespace orvid::indexer {

namespace fs = std::filesystem;

namespace {

constexpr auto COMMIT_EVERY = std::chrono::seconds(2);

std::vector<std::string> text_list(const config::SettingsMap& cfg, const char* key) {
  const json* list = nullptr;
  if (auto it = cfg.find(key); it != cfg.end() && it->is_array()) {
    list = &*it;
  } else {
    const auto& d = config::DEFAULTS();
    if (auto dit = d.find(key); dit != d.end() && dit->is_array()) list = &*dit;
  }
  std::vector<std::string> out;
  if (list)
    for (const auto& v : *list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string strip_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The drive-relative form of an absolute path below `mount` ("" for a drive
// mounted at "/").
std::string_view relative_view(std::string_view path, std::string_view mount) {
  if (!mount.empty() && path.starts_with(mount)) path.remove_prefix(mount.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

std::string relative(std::string_view path, std::string_view mount) { return std::string(relative_view(path, mount)); }

bool under(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

// ---------------------------------------------------------------- skip rules

SkipRules SkipRules::from(const config::SettingsMap& cfg) {
  return {text_list(cfg, "ignore_names"), text_list(cfg, "ignore_prefixes"), text_list(cfg, "ignore_dirs"),
          text_list(cfg, "ignore_dir_suffixes")};
}

bool should_skip(std::string_view name, const SkipRules& rules) {
  for (const auto& n : rules.names)
    if (name == n) return true;
  for (const auto& p : rules.prefixes)
    if (name.starts_with(p)) return true;
  return false;
}

bool skip_dir(std::string_view name, const SkipRules& rules) {
  if (should_skip(name, rules)) return true;
  for (const auto& d : rules.dirs)
    if (name == d) return true;
  for (const auto& s : rules.dir_suffixes)
    if (name.ends_with(s)) return true;
  return false;
}

bool in_skipped_dir(std::string_view rel_path, const SkipRules& rules) {
  std::size_t start = 0;
  for (std::size_t slash; (slash = rel_path.find('/', start)) != std::string_view::npos; start = slash + 1)
    if (skip_dir(rel_path.substr(start, slash - start), rules)) return true;
  return false;
}

bool should_skip(std::string_view name, const config::SettingsMap& cfg) { return should_skip(name, SkipRules::from(cfg)); }
bool skip_dir(std::string_view name, const config::SettingsMap& cfg) { return skip_dir(name, SkipRules::from(cfg)); }
bool in_skipped_dir(std::string_view rel_path, const config::SettingsMap& cfg) {
  return in_skipped_dir(rel_path, SkipRules::from(cfg));
}

// ---------------------------------------------------------------- walk

struct Walk::State {
  SkipRules rules;
  bool skip_cache_dirs = true;
  std::vector<std::string>* blocked = nullptr;
  std::vector<std::string> stack;  // folders still to list
  native::DirList list;
  bool listing = false;
  std::string prefix;  // the folder being listed, with a trailing "/"
  std::int64_t device_errors = 0;
};

Walk::Walk(std::string root, const config::SettingsMap& cfg, bool skip_cache_dirs, std::vector<std::string>* blocked)
    : Walk(std::move(root), SkipRules::from(cfg), skip_cache_dirs, blocked) {}

Walk::Walk(std::string root, SkipRules rules, bool skip_cache_dirs, std::vector<std::string>* blocked)
    : s_(std::make_unique<State>()) {
  s_->rules = std::move(rules);
  s_->skip_cache_dirs = skip_cache_dirs;
  s_->blocked = blocked;
  s_->stack.push_back(plat::norm(root));
}

Walk::~Walk() = default;
Walk::Walk(Walk&&) noexcept = default;
Walk& Walk::operator=(Walk&&) noexcept = default;

std::int64_t Walk::device_errors() const { return s_->device_errors; }

std::optional<WalkItem> Walk::next() {
  State& s = *s_;
  for (;;) {
    if (!s.listing) {
      if (s.stack.empty()) return std::nullopt;
      std::string folder = std::move(s.stack.back());
      s.stack.pop_back();
      const native::ListError err = s.list.open(folder);
      if (err == native::ListError::permission) {
        if (s.blocked) s.blocked->push_back(folder);
        continue;
      }
      if (err == native::ListError::device) ++s.device_errors;
      if (err != native::ListError::none) continue;  // vanished or not a folder: go on
      s.listing = true;
      s.prefix = std::move(folder);
      if (s.prefix.empty() || s.prefix.back() != '/') s.prefix += '/';
    }

    std::string_view name;
    native::EntryType type;
    if (!s.list.next(name, type)) {
      if (s.list.end_error() == native::ListError::device) ++s.device_errors;
      s.list.close();
      s.listing = false;
      continue;
    }
    if (should_skip(name, s.rules)) continue;
    std::int64_t size = 0;
    double mtime = 0;
    if (type == native::EntryType::unknown || type == native::EntryType::file) {
      if (!s.list.stat(name, type, size, mtime)) continue;  // vanished or unreadable: this entry only
    }
    if (type == native::EntryType::dir) {
      if (s.skip_cache_dirs && skip_dir(name, s.rules)) continue;
      std::string sub;
      sub.reserve(s.prefix.size() + name.size());
      sub.append(s.prefix).append(name);
      s.stack.push_back(std::move(sub));
    } else if (type == native::EntryType::file) {
      WalkItem item;
      item.path.reserve(s.prefix.size() + name.size());
      item.path.append(s.prefix).append(name);
      item.size = size;
      item.mtime = mtime;
      return item;
    }
    // links, junctions, devices, sockets: never followed, never recorded
  }
}

// ---------------------------------------------------------------- index

Partial::Partial(IndexResult r, std::int64_t blocked)
    : std::runtime_error(std::to_string(blocked) + " folder(s) could not be read"), result(r), n_blocked(blocked) {}

IndexResult index_drive(db::DB& db, const Volume& drive, const config::SettingsMap& cfg,
                        const std::optional<std::vector<std::string>>& roots, const Progress& progress,
                        const StopFlag& stop, const OnRemoved& on_removed) {
  const std::string mount_point = plat::norm(drive.mount_point);
  std::string mount = mount_point;
  while (!mount.empty() && mount.back() == '/') mount.pop_back();

  std::vector<std::string> wanted;
  if (roots) {
    for (const auto& r : *roots) wanted.push_back(strip_trailing_slash(plat::norm(r)));
  } else {
    wanted.push_back(mount_point.empty() ? "/" : mount_point);
  }
  // A root inside an earlier one would be walked twice.
  std::vector<std::string> unique_roots;
  for (const auto& r : wanted) {
    const std::string rel = relative(r, mount);
    bool covered = false;
    for (const auto& u : unique_roots) {
      const std::string urel = relative(u, mount);
      if (urel.empty() || rel == urel || under(rel, urel)) covered = true;
    }
    if (!covered) unique_roots.push_back(r);
  }

  const SkipRules rules = SkipRules::from(cfg);
  // Every row of the drive. A present row not met by the walk is gone; once
  // met, its `present` is cleared (each path is met at most once: links are
  // not followed and nested roots were dropped above). Absent rows count as
  // unknown, so a file that came back is written again. The rows are read on
  // a helper thread while the walk starts: the walk waits on the file
  // system, the read on the database. Files met before the rows are in
  // are held back; the future is always waited for before returning.
  db::DB::BulkWrites bulk(db);
  auto known_rows = std::async(std::launch::async, [&db, id = drive.id] { return db.known_files(id); });
  db::KnownFiles known;
  bool have_known = false;
  std::vector<WalkItem> held;

  // What tells a drive that went away from folders that were deleted: the
  // mount point must still be the same folder, with the same marker, after
  // the walk, and no folder may have failed with a device error. (A marker
  // that appears meanwhile is the volume poll's late first write.)
  const std::string mount_dir = mount_point.empty() ? "/" : mount_point;
  const std::optional<std::string> identity = native::folder_identity(mount_dir);
  auto marker_id = [&]() -> std::optional<std::string> {
    if (auto m = drives::_read_marker(mount_dir))
      if (auto it = m->find("id"); it != m->end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  const std::optional<std::string> marker_before = marker_id();

  IndexResult res;
  std::vector<std::string> blocked;
  std::vector<std::string> walked;
  std::int64_t device_errors = 0;
  auto last_commit = std::chrono::steady_clock::now();
  std::string rel;  // reused: one allocation for the whole walk

  auto compare = [&](const WalkItem& item) {
    rel.assign(relative_view(item.path, mount));
    ++res.total;
    db::KnownFile* found = known.find(rel);
    bool write = true;
    if (found && found->present) {
      db::KnownFile& k = *found;
      k.present = false;
      write = k.size != item.size || std::fabs(k.mtime - item.mtime) > 1.0;
    }
    if (write) {
      db.put_file(drive.id, rel, item.size, item.mtime, false);
      ++res.changed;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_commit > COMMIT_EVERY) {
      db.commit();
      last_commit = now;
      if (progress) progress(res.total);
    }
  };
  auto take_known = [&] {
    known = known_rows.get();
    have_known = true;
    for (const WalkItem& h : held) compare(h);
    held = {};
  };

  for (const std::string& root : unique_roots) {
    std::error_code ec;
    if (!fs::is_directory(plat::fs_path(root), ec)) continue;
    {
      native::DirList probe;
      const native::ListError err = probe.open(root);
      if (err == native::ListError::permission) throw AccessBlocked(root);
      if (err == native::ListError::gone) continue;
      if (err != native::ListError::none) throw std::runtime_error("cannot read " + root);
    }
    walked.push_back(root);
    Walk walk(root, rules, true, &blocked);
    for (std::optional<WalkItem> item; (item = walk.next());) {
      if (stop && stop()) {
        if (!have_known) take_known();
        db.commit();
        return {res.changed, 0, res.total};
      }
      if (!have_known) {
        if (known_rows.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          held.push_back(std::move(*item));
          continue;
        }
        take_known();
      }
      compare(*item);
    }
    device_errors += walk.device_errors();
  }
  if (!have_known) take_known();

  if (!walked.empty() &&
      (device_errors > 0 || native::folder_identity(mount_dir) != identity ||
       (marker_before && marker_id() != marker_before))) {
    db.commit();
    throw DriveGone(drive.volume_name + " went away while it was being read; no file was marked missing");
  }

  std::vector<std::string> walked_rel;
  for (const auto& r : walked) walked_rel.push_back(relative(r, mount));
  std::vector<std::string> blocked_rel;
  bool root_blocked = false;
  for (const auto& b : blocked) {
    std::string folder = relative(b, mount);
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    folder += '/';
    if (folder == "/") root_blocked = true;
    blocked_rel.push_back(std::move(folder));
  }

  if (!root_blocked && !walked_rel.empty()) {
    // Known rows are in path order, so vanished files are reported in that order.
    for (const db::KnownFiles::Entry& e : known.entries()) {
      if (!e.file.present) continue;
      const std::string p(known.path(e));
      const std::int64_t size = e.file.size;
      if (std::any_of(blocked_rel.begin(), blocked_rel.end(), [&](const std::string& b) { return p.starts_with(b); }))
        continue;
      const bool in_root = std::any_of(walked_rel.begin(), walked_rel.end(),
                                       [&](const std::string& r) { return r.empty() || p == r || under(p, r); });
      if (!in_root) continue;
      if (db.remove_file(drive.id, p, false)) {
        ++res.removed;
        if (on_removed) on_removed(p, size);
      }
    }
  }
  db.commit();

  if (!blocked.empty()) {
    if (res.total == 0) throw AccessBlocked(blocked.front());
    throw Partial(res, static_cast<std::int64_t>(blocked.size()));
  }
  return res;
}

}  // namespace orvid::indexer

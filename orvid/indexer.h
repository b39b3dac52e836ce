#pragma once
// Walks drives and brings their catalogue rows up to date. Also the rules for
// which names and folders are never catalogued, for the whole system.
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvid/config.h"
#include "orvid/plat_clock.h"
#include "orvid/records.h"

namespace orvid::db {
class DB;
}

namespace orvid::indexer {

// The skip settings, read once from a settings snapshot.
struct SkipRules {
  std::vector<std::string> names;         // ignore_names
  std::vector<std::string> prefixes;      // ignore_prefixes
  std::vector<std::string> dirs;          // ignore_dirs
  std::vector<std::string> dir_suffixes;  // ignore_dir_suffixes
  static SkipRules from(const config::SettingsMap& cfg);
};

// A name never recorded: in ignore_names or starting with an ignore_prefix.
bool should_skip(std::string_view name, const SkipRules& rules);
bool should_skip(std::string_view name, const config::SettingsMap& cfg);
// A folder whose contents are never catalogued.
bool skip_dir(std::string_view name, const SkipRules& rules);
bool skip_dir(std::string_view name, const config::SettingsMap& cfg);
// True when a folder component of the drive-relative path passes skip_dir.
bool in_skipped_dir(std::string_view rel_path, const SkipRules& rules);
bool in_skipped_dir(std::string_view rel_path, const config::SettingsMap& cfg);
// A copy job's unfinished file: ".<name>.job-<12 hex digits>.dbpart". Never
// catalogued and never watched, whatever the settings say.
bool is_copy_temporary(std::string_view name);

// Folder listing, the part of a walk that differs per system.
namespace native {
enum class ListError { none, permission, gone, device, too_long, other };
enum class EntryType { unknown, file, dir, link, other };

// One open folder listing. Not shared between threads.
class DirList {
 public:
  DirList();
  ~DirList();
  DirList(const DirList&) = delete;
  DirList& operator=(const DirList&) = delete;

  // Starts listing `path` (closing any earlier listing); paths longer than
  // the system's path limit are opened a piece at a time.
  ListError open(const std::string& path);
  void close();
  // The next entry ("." and ".." left out) with the type the listing tells
  // (unknown when it tells none); false at the end. `name` stays valid until
  // the next call.
  bool next(std::string_view& name, EntryType& type);
  // How the listing ended: none, or the error that cut it short.
  ListError end_error() const { return end_error_; }
  // The entry's own type, size and modification time (links not followed).
  bool stat(std::string_view name, EntryType& type, std::int64_t& size, double& mtime);

 private:
  struct Native;  // the system's listing (per-system backend)
  std::unique_ptr<Native> native_;
  ListError end_error_ = ListError::none;
};

// Something that tells whether the folder at `path` is still the same one
// (device and file number); null when it can't be read.
std::optional<std::string> folder_identity(const std::string& path);

// What one look at a path (links not followed) tells.
struct EntryInfo {
  EntryType type = EntryType::unknown;
  std::int64_t size = 0;
  double mtime = 0;  // seconds since the epoch, with fraction
};
// The entry at `path` itself, read with one system call; null when it is
// gone or can't be read.
std::optional<EntryInfo> entry_info(const std::string& path);
}  // namespace native

// One regular file met by a walk.
struct WalkItem {
  std::string path;  // absolute, slash form
  std::int64_t size = 0;
  double mtime = 0;  // seconds since the epoch, with fraction
};

// An entry a walk met but did not list as a file, and why.
struct PassedOver {
  enum class Why { unreadable, too_deep, link, special };
  std::string path;  // absolute, slash form
  Why why;
};
// "unreadable", "too deep", "link", "special file".
const char* why_text(PassedOver::Why why);

// A depth-first walk producing one file at a time; it holds only the folders
// still to list. Symbolic links are never followed. Not shared between threads.
//
//   for (const WalkItem& item : Walk(root, cfg)) ...
class Walk {
 public:
  // `skip_cache_dirs` false enters cache and render folders too (copies must be
  // complete). Folders refused for lack of permission are appended to `blocked`.
  Walk(std::string root, const config::SettingsMap& cfg, bool skip_cache_dirs = true,
       std::vector<std::string>* blocked = nullptr);
  Walk(std::string root, SkipRules rules, bool skip_cache_dirs = true, std::vector<std::string>* blocked = nullptr);
  ~Walk();
  Walk(Walk&&) noexcept;
  Walk& operator=(Walk&&) noexcept;

  // The next file, or nothing when the walk is over.
  std::optional<WalkItem> next();
  // From now on, every entry not listed (links, special files, folders that
  // can't be opened) is appended to `out`, except names the skip rules leave
  // out on purpose. Copies use it so nothing is left out unsaid.
  void note_passed_over(std::vector<PassedOver>* out);

  // Folders that failed to list with a device error (I/O error, no device):
  // a sign that the drive went away rather than a folder being deleted.
  std::int64_t device_errors() const;

  class iterator {
   public:
    using value_type = WalkItem;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(Walk* w) : walk_(w) { ++*this; }
    const WalkItem& operator*() const { return *item_; }
    const WalkItem* operator->() const { return &*item_; }
    iterator& operator++() {
      item_ = walk_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !item_; }

   private:
    Walk* walk_ = nullptr;
    std::optional<WalkItem> item_;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The counts of one index.
struct IndexResult {
  std::int64_t changed = 0;  // files written because new or changed
  std::int64_t removed = 0;  // files newly marked absent
  std::int64_t total = 0;    // files walked
  bool operator==(const IndexResult&) const = default;
};

// The system refuses to let the agent read a folder; what() is its absolute path.
struct AccessBlocked : std::runtime_error {
  using std::runtime_error::runtime_error;
  const char* folder() const { return what(); }
};

// The index finished, but some folders could not be read. Its writes are committed.
struct Partial : std::runtime_error {
  Partial(IndexResult r, std::int64_t blocked);
  IndexResult result;
  std::int64_t n_blocked;
};

// The drive went away (unplugged, mount point gone or replaced) while it was
// walked: the writes so far are committed, nothing is marked absent.
struct DriveGone : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Progress = std::function<void(std::int64_t total)>;
using StopFlag = std::function<bool()>;
using OnRemoved = std::function<void(const std::string& rel_path, std::int64_t size)>;

// Brings the drive's rows up to date: new and changed files written, vanished
// ones marked absent and reported to `on_removed`. `roots` limits the index to
// some folders (absolute paths); by default the whole drive. `stop` is asked
// once per file. The writes are committed, and `progress` told the count,
// every COMMIT_EVERY (2 s) on `clock`. Throws AccessBlocked, Partial,
// DriveGone or database errors.
IndexResult index_drive(db::DB& db, const Volume& drive, const config::SettingsMap& cfg,
                        const std::optional<std::vector<std::string>>& roots = std::nullopt,
                        const Progress& progress = nullptr, const StopFlag& stop = nullptr,
                        const OnRemoved& on_removed = nullptr, plat::Clock& clock = plat::system_clock());

}  // namespace orvid::indexer

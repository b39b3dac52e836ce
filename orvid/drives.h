#pragma once
// Which volumes are mounted, what each one is (the computer's own disk, a
// backup drive, a camera card, a disk image) and its permanent id, kept in a
// small hidden marker file on the drive itself.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvid/config.h"
#include "orvid/plat_clock.h"
#include "orvid/records.h"

namespace orvid::db {
class DB;
}

namespace orvid::drives {

// The identity marker at the root of every writable backup drive.
inline constexpr const char* MARKER = ".orvid.json";
inline constexpr const char* MARKER_NOTE = "Plenvik drive id. Do not delete.";

// The largest total size a camera card can have when ORVID_CARD_MAX is unset.
inline constexpr std::int64_t DEFAULT_CARD_MAX = 1'100'000'000'000;
// The value of ORVID_CARD_MAX (a whole number of bytes), else the default:
// how the limit is parsed from the environment's text (null when unset).
std::int64_t card_max_from(const char* env_value);
// The limit for this process, read from the environment once at first use.
std::int64_t CARD_MAX_BYTES();

// The opened disk images, looked up with `hdiutil` at most every 3 seconds.
// Used by one thread at a time (the volume poll); guarded all the same.
class DiskImageCache {
 public:
  static constexpr std::chrono::seconds MAX_AGE{3};

  explicit DiskImageCache(plat::Clock& clock = plat::system_clock());

  // Resolved mount points of the disk images attached now (empty on systems
  // other than macOS, and after any failure - which is cached as well).
  std::set<std::string> mounts();

 private:
  plat::Clock& clock_;
  std::mutex mutex_;
  std::optional<plat::Clock::steady_time> at_;
  std::set<std::string> mounts_;
};

// The few file-system calls that differ per system.
namespace native {
struct Sizes {
  std::optional<std::int64_t> total;
  std::optional<std::int64_t> free;  // space free for the user
};
// The file system's sizes at `path`; both null when the system can't tell.
Sizes fs_sizes(const std::string& path);
// Whether this process may write in the folder.
bool can_write(const std::string& folder);
// Creates `path` only when nothing of that name exists and writes `bytes`;
// a file that could not be written whole is removed again. True when written.
bool create_new_file(const std::string& path, std::string_view bytes);
// The system's mount table as /proc/self/mountinfo writes it; "" on systems
// that mount volumes elsewhere (macOS: under /Volumes; Windows: drive letters).
std::string mount_table();
}  // namespace native

// What `mounted_volumes` keeps between polls, and what tests may replace.
struct Probe {
  explicit Probe(plat::Clock& clock = plat::system_clock()) : images(clock) {}
  std::int64_t card_max = CARD_MAX_BYTES();
  DiskImageCache images;
  std::function<native::Sizes(const std::string&)> fs_sizes = &native::fs_sizes;
  std::function<std::string()> mount_table = &native::mount_table;
};

// One line of the mount table: which file system is mounted where.
struct MountEntry {
  std::string device;       // "major:minor"
  std::string root;         // the folder of that file system shown there ("/" unless a bind mount)
  std::string mount_point;  // with the table's escapes undone
  std::string fs_type;      // "vfat", "exfat", "ext4", "tmpfs"...
  std::string source;       // "/dev/sdb1", "tmpfs"...
};
// The lines of /proc/self/mountinfo text; malformed lines are left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// The drives a user plugged in, as desktop Linux mounts them: block devices
// mounted below /media, /run/media or /mnt, each device once and whole (no
// bind mounts), no pseudo or network file systems.
std::vector<MountEntry> plugged_drives(const std::vector<MountEntry>& table);
// A mounted disk image (a loop device).
bool is_loop_device(const MountEntry& e);

// One `Volume` per mounted volume worth cataloguing, in name order. `db`, when
// given, maps a known volume UUID to its drive id; the mount point of every
// disk image met is appended to `skipped`. `probe` carries the disk-image cache
// across polls (a fresh one per call when null). Writes a marker to new
// writable backup drives. Database errors pass to the caller.
//
// The volumes are the folders under the setting `volumes_root`. On Linux,
// when that folder does not exist (the default "/Volumes" never does), they
// are the drives of the mount table instead.
std::vector<Volume> mounted_volumes(const config::SettingsMap& cfg, db::DB* db = nullptr,
                                    std::vector<std::string>* skipped = nullptr, Probe* probe = nullptr);

// Where the mounted volumes come from: one source per kind of system, held by
// the agent's volume poll, which alone calls it. The contract is that of
// `mounted_volumes`.
class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  virtual std::vector<Volume> volumes(const config::SettingsMap& cfg, db::DB* db,
                                      std::vector<std::string>* skipped) = 0;
};

// macOS and Linux: mounted folders (`mounted_volumes`), with the disk-image
// cache kept between polls.
class FolderVolumes final : public VolumeSource {
 public:
  explicit FolderVolumes(plat::Clock& clock = plat::system_clock()) : probe(clock) {}
  std::vector<Volume> volumes(const config::SettingsMap& cfg, db::DB* db,
                              std::vector<std::string>* skipped) override {
    return mounted_volumes(cfg, db, skipped, &probe);
  }
  Probe probe;
};

// The computer's own disk.
Volume internal_drive(const config::SettingsMap& cfg, const std::string& machine_id,
                      const std::string& machine_name);

// The volume of `volumes` on which the absolute `path` lies (the deepest mount
// point wins), or `internal` when none holds it. Keeps no state.
Volume drive_for_path(std::string_view path, const std::vector<Volume>& volumes, const Volume& internal);

// The drive-relative path of an absolute path (resolved, mount point cut off,
// no leading "/").
std::string rel_path(std::string_view path, const Volume& drive);

// "n" and 17 hex digits derived from the name and the size in whole gigabytes.
std::string stable_id(std::string_view name, std::optional<std::int64_t> total);

// A DCIM folder (or PRIVATE/M4ROOT, PRIVATE/AVCHD) at the root and a total of
// at most `card_max` bytes.
bool looks_like_card(const std::string& mount, std::optional<std::int64_t> total,
                     std::int64_t card_max = CARD_MAX_BYTES());

// Uncached look-up of the opened disk images (see DiskImageCache).
std::set<std::string> disk_image_mounts();
std::set<std::string> disk_image_mounts(DiskImageCache& cache);
// A disk image: its resolved mount point is attached as an image, or `info`
// says its bus is "Disk Image".
bool is_disk_image(const std::string& mount, const json& info, DiskImageCache& cache);
bool is_disk_image(const std::string& mount, const json& info);

// `diskutil info -plist <mount>` as a map; empty on other systems and on any failure.
json _diskutil(const std::string& mount);
// A property list's XML as JSON (dict -> object, array -> array, integer,
// real, true/false, string/date/data -> text). Throws std::runtime_error when
// the text is not a property list.
json parse_plist(std::string_view xml);

// Settings and look-ups shared by every system's volume listing.
// The `ignore_volumes` names (the defaults when the key is absent).
std::set<std::string> ignored_volume_names(const config::SettingsMap& cfg);
// The ids in `removed_drives` (entries that are not maps are ignored).
std::set<std::string> removed_drive_ids(const config::SettingsMap& cfg);
// The id of the first catalogued drive with this volume UUID, if any.
std::optional<std::string> known_drive_id(db::DB& db, const std::string& volume_uuid);
// The marker a new backup drive gets.
json new_marker(const std::string& id, const std::string& volume_name);

// The marker object at the drive's root, or null when missing, unreadable,
// invalid or not an object.
std::optional<json> _read_marker(const std::string& mount);
// Creates the marker only when no file of that name exists, then hides it.
// True when written; every failure is silent.
bool _write_marker(const std::string& mount, const json& data);
// The marker's exact file text (one-space indent, ASCII escapes, the system's
// line break, no final line break).
std::string marker_text(const json& data);

}  // namespace orvid::drives

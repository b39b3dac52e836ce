#pragma once
// Windows drives: which drive letters are worth cataloguing, what each one is
// (name, serial, file system, read-only, how it is connected), and their
// `Volume` records, with the same identity rules and marker file as the
// volumes of the other systems (drives.h).
//
// Every system call sits behind `Api`: the real one on Windows, one that sees
// no drive letters elsewhere, and fakes in the tests. Called from the volume
// poll only (and `machine_guid` once at start).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvid/config.h"
#include "orvid/drives.h"
#include "orvid/records.h"

namespace orvid::db {
class DB;
}

namespace orvid::winvol {

// GetDriveTypeW answers kept; network drives, CD drives (mounted .iso files
// too) and RAM disks are left out.
inline constexpr unsigned TYPE_REMOVABLE = 2;
inline constexpr unsigned TYPE_FIXED = 3;
// The volume flag of a read-only volume.
inline constexpr std::uint32_t READ_ONLY_VOLUME_FLAG = 0x80000;
// SetErrorMode: no "insert a disk" dialog for an empty card reader.
inline constexpr unsigned FAIL_CRITICAL_ERRORS = 1;

// STORAGE_BUS_TYPE values: mounted disk files (never catalogued), and the
// buses of drives that are external.
inline const std::set<int> VIRTUAL_BUSES = {14, 15};
inline const std::set<int> EXTERNAL_BUSES = {4, 7, 12, 13};

// The device query (STORAGE_QUERY_IOCTL, StorageDeviceProperty,
// PropertyStandardQuery) and the answer's fields read.
inline constexpr std::uint32_t STORAGE_QUERY_IOCTL = 0x2D1400;
inline constexpr std::size_t QUERY_ANSWER_BYTES = 1024;
inline constexpr std::size_t ANSWER_MIN_BYTES = 32;
inline constexpr std::size_t REMOVABLE_MEDIA_AT = 10;
inline constexpr std::size_t BUS_TYPE_AT = 28;

// One drive letter kept by `list_drives`.
struct DriveLetter {
  std::string letter;  // upper case
  std::string root;    // "E:/"
  std::string name;    // volume name, "" when it has none
  std::string serial;  // 8 upper-case hex digits
  std::string fs;
  bool read_only = false;
  std::optional<int> bus;  // STORAGE_BUS_TYPE, null when the device did not answer
  bool removable = false;
  bool is_virtual = false;  // bus in VIRTUAL_BUSES
  bool operator==(const DriveLetter&) const = default;
};

// What GetVolumeInformationW tells, as the system gives it.
struct RawVolume {
  std::string name;
  std::uint32_t serial = 0;
  std::string fs;
  std::uint32_t flags = 0;
};

// The system calls behind this module. Roots are "<letter>:/".
class Api {
 public:
  virtual ~Api() = default;
  // SetErrorMode: sets the mode, returns the previous one.
  virtual unsigned set_error_mode(unsigned mode) = 0;
  // GetLogicalDrives: bit 0 is A. Throws std::runtime_error when it fails.
  virtual std::uint32_t logical_drives() = 0;
  virtual unsigned drive_type(const std::string& root) = 0;
  // GetVolumeInformationW; null when it fails (no file system, empty reader).
  virtual std::optional<RawVolume> volume_information(const std::string& root) = 0;
  // The answer of STORAGE_QUERY_IOCTL sent to "\\.\<letter>:" with
  // a 1,024-byte buffer; null when the device can't be opened or refuses.
  virtual std::optional<std::string> storage_query(const std::string& letter) = 0;
  // The file system's total and user-free bytes at the root.
  virtual drives::native::Sizes sizes(const std::string& root) = 0;
  virtual bool can_write(const std::string& root) = 0;
  // The drive's own content: its marker, the card layout, a new marker.
  virtual std::optional<json> read_marker(const std::string& root) = 0;
  virtual bool write_marker(const std::string& root, const json& data) = 0;
  virtual bool looks_like_card(const std::string& root, std::optional<std::int64_t> total) = 0;
};

// The system's own calls (on systems other than Windows: no drive letters).
Api& system_api();

// The drive letters worth cataloguing, in letter order. Throws when the
// system call behind GetLogicalDrives fails; the error mode is restored.
std::vector<DriveLetter> list_drives(Api& api);
std::vector<DriveLetter> list_drives();

// (bus type, removable) from the device query; both null when it did not answer.
struct BusInfo {
  std::optional<int> bus;
  std::optional<bool> removable;
};
BusInfo bus_info(Api& api, const std::string& letter);

// (name, serial as 8 upper-case hex digits, file system, flags); all null and
// 0 when the system can't tell.
struct VolumeInfo {
  std::optional<std::string> name;
  std::optional<std::string> serial;
  std::optional<std::string> fs;
  std::uint32_t flags = 0;
};
VolumeInfo volume_info(Api& api, const std::string& root);

// The Windows drive's letter: the first character of SystemDrive, else "C".
std::string system_letter();
// The letters of the drives that exist now.
std::vector<std::string> letters(Api& api);

// "WIN-<serial>-<whole gigabytes>"; null without a serial.
std::optional<std::string> windows_volume_uuid(const std::string& serial, std::optional<std::int64_t> total);

// One `Volume` per drive letter worth cataloguing, as `mounted_volumes`
// makes them on the other systems: `db`, when given, maps a known volume UUID
// to its drive id; the root of every virtual disk met goes to `skipped`.
// Writes a marker to new writable backup drives. A failing listing gives an
// empty list (logged); database errors pass to the caller.
std::vector<Volume> _windows_volumes(const config::SettingsMap& cfg, db::DB* db = nullptr,
                                     std::vector<std::string>* skipped = nullptr);
std::vector<Volume> _windows_volumes(Api& api, const config::SettingsMap& cfg, db::DB* db = nullptr,
                                     std::vector<std::string>* skipped = nullptr);

// Windows' source of mounted volumes: the drive letters, listed afresh at each poll.
class DriveLetterVolumes final : public drives::VolumeSource {
 public:
  std::vector<Volume> volumes(const config::SettingsMap& cfg, db::DB* db,
                              std::vector<std::string>* skipped) override {
    return _windows_volumes(cfg, db, skipped);
  }
};

// The registry's machine GUID. Throws std::runtime_error when it can't be read.
std::string machine_guid();

}  // namespace orvid::winvol

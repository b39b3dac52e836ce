/*
 * Turns the drive letters that exist now into volume records with stable ids. The listing keeps
 * removable and fixed drives that have a file system, leaving out the system drive; the second
 * stage drops virtual, ignored, unreadable and removed ones and gives the rest an id and, where
 * possible, a marker. Drive queries go through the Api passed in, so both stages run against any
 * implementation of it. Nothing is cached here between calls.
 */
#include "orvid/winvol.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "orvid/crypto.h"
#include "orvid/db.h"
#include "orvid/log.h"
#include "orvid/plat_native.h"

namespace orvid::winvol {

namespace {

// Puts the previous error mode back however the listing ends.
class ErrorModeScope {
 public:
  explicit ErrorModeScope(Api& api) : api_(api), previous_(api.set_error_mode(FAIL_CRITICAL_ERRORS)) {}
  ~ErrorModeScope() { api_.set_error_mode(previous_); }
  // A copy would restore the error mode a second time.
  ErrorModeScope(const ErrorModeScope&) = delete;
  ErrorModeScope& operator=(const ErrorModeScope&) = delete;

 private:
  Api& api_;
  unsigned previous_;
};

// Bytes 07 00 00 00 give 7. The unsigned char cast keeps bytes from 0x80 up from being
// sign-extended into the higher bits. The caller must make sure that four bytes exist at the
// offset.
std::uint32_t little_endian_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return v;
}

// Either sign is enough: a drive that Windows calls fixed is external on bus 7, and one whose bus
// is unknown is judged by its removable flag alone.
std::string drive_kind(const DriveLetter& d) {
  const bool external = (d.bus && EXTERNAL_BUSES.contains(*d.bus)) || d.removable;
  return external ? "external" : "internal";
}

// The id of a drive that is not a card: its marker's, the catalogue's for its
// UUID, one derived from the UUID, or one derived from name and size.
std::string drive_id(const std::optional<json>& marker, db::DB* db, const std::optional<std::string>& uuid,
                     const std::string& name, std::optional<std::int64_t> total) {
  // The marker comes first, so a drive keeps its id even when its serial or size changes. A marker
  // whose id is absent, empty or not a string falls through to the next source.
  if (marker) {
    if (auto it = marker->find("id"); it != marker->end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  }
  if (db && uuid)
    if (auto known = drives::known_drive_id(*db, *uuid)) return *known;
  if (uuid) return "drv-" + crypto::sha1_hex(*uuid).substr(0, 18);
  return "drv-" + drives::stable_id(name, total);
}

}  // namespace

std::string system_letter() {
  // Upper case is needed because the result is compared with the letters built from the drive
  // mask: "c:" gives "C".
  const char* sd = std::getenv("SystemDrive");
  if (!sd || !*sd) return "C";
  return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(sd[0]))));
}

std::vector<std::string> letters(Api& api) {
  const std::uint32_t mask = api.logical_drives();
  std::vector<std::string> out;
  // Bit 0 is A, so a mask of 0x14 gives C and E.
  for (int i = 0; i < 26; ++i)
    if (mask & (1u << i)) out.emplace_back(1, static_cast<char>('A' + i));
  return out;
}

VolumeInfo volume_info(Api& api, const std::string& root) {
  const auto raw = api.volume_information(root);
  if (!raw) return {};
  // Eight digits and the NUL; a short serial is padded with zeros, 0x1A2B becoming "00001A2B".
  char serial[9];
  std::snprintf(serial, sizeof serial, "%08X", static_cast<unsigned>(raw->serial));
  return {raw->name, std::string(serial), raw->fs, raw->flags};
}

BusInfo bus_info(Api& api, const std::string& letter) {
  const auto answer = api.storage_query(letter);
  // The minimum of 32 bytes covers the furthest field read, four bytes at offset 28.
  if (!answer || answer->size() < ANSWER_MIN_BYTES) return {};
  return {static_cast<int>(little_endian_u32(*answer, BUS_TYPE_AT)), (*answer)[REMOVABLE_MEDIA_AT] != 0};
}

std::vector<DriveLetter> list_drives(Api& api) {
  // Must be set before the first volume is queried and stay alive through the loop.
  const ErrorModeScope quiet(api);
  const std::string system = system_letter();
  std::vector<DriveLetter> out;
  for (const std::string& letter : letters(api)) {
    const std::string root = letter + ":/";
    const unsigned type = api.drive_type(root);
    // The Windows drive is the internal drive, described elsewhere.
    if (letter == system || (type != TYPE_REMOVABLE && type != TYPE_FIXED)) continue;
    const VolumeInfo v = volume_info(api, root);
    if (!v.serial) continue;  // no file system: an empty card reader
    const BusInfo b = bus_info(api, letter);
    DriveLetter d;
    d.letter = letter;
    d.root = root;
    d.name = v.name.value_or("");
    d.serial = *v.serial;
    d.fs = v.fs.value_or("");
    d.read_only = (v.flags & READ_ONLY_VOLUME_FLAG) != 0;
    d.bus = b.bus;
    d.removable = b.removable.value_or(false) || type == TYPE_REMOVABLE;
    d.is_virtual = b.bus && VIRTUAL_BUSES.contains(*b.bus);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<DriveLetter> list_drives() { return list_drives(system_api()); }

// The size is part of the id: 500,107,862,016 bytes end it in "-500", and an unknown total in
// "-0".
std::optional<std::string> windows_volume_uuid(const std::string& serial, std::optional<std::int64_t> total) {
  if (serial.empty()) return std::nullopt;
  // Halves go to the even neighbour, as for the name-and-size ids.
  const double gb = std::nearbyint(static_cast<double>(total.value_or(0)) / 1e9);
  return "WIN-" + serial + "-" + std::to_string(static_cast<long long>(gb));
}

std::vector<Volume> _windows_volumes(const config::SettingsMap& cfg, db::DB* db, std::vector<std::string>* skipped) {
  return _windows_volumes(system_api(), cfg, db, skipped);
}

std::vector<Volume> _windows_volumes(Api& api, const config::SettingsMap& cfg, db::DB* db,
                                     std::vector<std::string>* skipped) {
  const std::set<std::string> ignored = drives::ignored_volume_names(cfg);
  const std::set<std::string> removed = drives::removed_drive_ids(cfg);
  std::vector<DriveLetter> letters;
  // Only the listing is guarded; exceptions from the per-drive calls below reach the caller.
  try {
    letters = list_drives(api);
  } catch (const std::exception& e) {
    log::error("drive letters", e.what());
    return {};
  }
  std::vector<Volume> out;
  for (const DriveLetter& d : letters) {
    const std::string mount = d.root;
    // The substitute name is also what the ignore list is matched against and what a new marker
    // records.
    const std::string name = d.name.empty() ? "Local Disk (" + d.letter + ":)" : d.name;
    // Comes before the ignore test, so a virtual disk is reported as skipped even when its name is
    // ignored.
    if (d.is_virtual) {
      if (skipped) skipped->push_back(mount);
      continue;
    }
    if (ignored.contains(name)) continue;
    const drives::native::Sizes sizes = api.sizes(mount);
    // Has to precede the UUID, which would otherwise be built with a size of 0 and not match the
    // drive's usual one.
    if (!sizes.total || !sizes.free) continue;  // unreadable now: next poll
    const std::optional<std::string> uuid = windows_volume_uuid(d.serial, sizes.total);
    const bool writable = !d.read_only && api.can_write(mount);
    const std::optional<json> marker = api.read_marker(mount);

    Volume v;
    // A marker outranks the card layout: a marked drive is never taken for a card, even with
    // camera folders on it.
    if (!marker && api.looks_like_card(mount, sizes.total)) {
      v.kind = "card";  // nothing is ever written to a card
      v.id = "card-" + (uuid ? *uuid : name);
    } else {
      v.kind = drive_kind(d);
      v.id = drive_id(marker, db, uuid, name, sizes.total);
      if (!marker && writable) api.write_marker(mount, drives::new_marker(v.id, name));  // retried next poll
    }
    // The id is known only now, so a removed drive may already have been given its marker above.
    if (removed.contains(v.id)) continue;
    v.volume_uuid = uuid;
    v.volume_name = name;
    v.filesystem = d.fs;
    v.total_bytes = sizes.total;
    v.free_bytes = sizes.free;
    v.mounted = 1;
    v.mount_point = mount;
    v.writable = writable;
    out.push_back(std::move(v));
  }
  return out;
}

std::string machine_guid() {
  if (auto guid = plat::native::machine_guid()) return *guid;
  throw std::runtime_error("the machine GUID can't be read from the registry");
}

}  // namespace orvid::winvol

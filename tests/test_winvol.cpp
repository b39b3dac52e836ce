// Drive-letter enumeration against a fake of the Windows calls: each fake
// letter's files live in a folder of its own, so markers and card folders are
// real files.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "orvid/db.h"
#include "orvid/winvol.h"
#include "tests/testlib.h"

namespace orvid::winvol {
namespace {

using orvid::testing::EnvVar;
using orvid::testing::TempDir;
namespace fs = std::filesystem;

// Decimal, not 2^30: the volume ids below contain the size in these units, so 2000 * GB shows up
// as 2000.
constexpr std::int64_t GB = 1'000'000'000;

// One fake drive letter.
struct FakeDrive {
  unsigned type = TYPE_FIXED;
  std::optional<RawVolume> volume;      // null: no file system (empty reader)
  std::optional<std::string> answer;    // device query answer; null: refused
  drives::native::Sizes sizes;          // null: unreadable
  bool writable = true;
};

// A device answer of `size` bytes with the bus type and removable byte set.
std::string device_answer(int bus, bool removable, std::size_t size = 64) {
  std::string a(size, '\0');
  a[REMOVABLE_MEDIA_AT] = removable ? 1 : 0;
  // Lowest byte first, so 0x0102 is stored as 02 01 00 00. The bound on size lets a test ask for
  // an answer that ends inside the bus type; the removable byte must still fit.
  for (int i = 0; i < 4 && BUS_TYPE_AT + i < size; ++i) a[BUS_TYPE_AT + i] = static_cast<char>((bus >> (8 * i)) & 0xff);
  return a;
}

// Answers for the drives a test has added and records the error modes it is given. Marker and card
// checks run the real drives functions on the letter's folder. It holds a reference to the
// TempDir, which must outlive it.
class FakeApi final : public Api {
 public:
  explicit FakeApi(const TempDir& t) : t_(t) {}

  // Adding a letter again replaces its drive but keeps the files in its folder. The returned
  // reference stays good while other letters are added, since map nodes don't move, so a test can
  // change one field after the call.
  FakeDrive& add(char letter, FakeDrive d) {
    fs::create_directories(folder(std::string(1, letter) + ":/"));
    return drives_[letter] = std::move(d);
  }
  // Only the first character counts, so "E" and "E:/" lead to the same folder.
  fs::path folder(const std::string& root) const { return t_ / std::string(1, root.at(0)); }

  unsigned set_error_mode(unsigned mode) override {
    modes.push_back(mode);
    // Hands back the mode that was in force, as the Windows call does; the code under test needs
    // it to restore the process's setting.
    return std::exchange(mode_, mode);
  }
  std::uint32_t logical_drives() override {
    if (fail_listing) throw std::runtime_error("GetLogicalDrives failed");
    std::uint32_t mask = 0;
    // Bit 0 stands for A, so D alone gives 1 << 3 = 8. Letters must be capitals for the shift to
    // be in range.
    for (const auto& [letter, d] : drives_) mask |= 1u << (letter - 'A');
    return mask;
  }
  unsigned drive_type(const std::string& root) override { return drive(root).type; }
  std::optional<RawVolume> volume_information(const std::string& root) override { return drive(root).volume; }
  std::optional<std::string> storage_query(const std::string& letter) override { return drive(letter).answer; }
  drives::native::Sizes sizes(const std::string& root) override { return drive(root).sizes; }
  bool can_write(const std::string& root) override { return drive(root).writable; }
  std::optional<json> read_marker(const std::string& root) override {
    return drives::_read_marker(folder(root).string());
  }
  bool write_marker(const std::string& root, const json& data) override {
    return drives::_write_marker(folder(root).string(), data);
  }
  bool looks_like_card(const std::string& root, std::optional<std::int64_t> total) override {
    return drives::looks_like_card(folder(root).string(), total);
  }

  unsigned mode_ = 0x8000;  // what the process had before
  std::vector<unsigned> modes;
  bool fail_listing = false;

 private:
  // at() throws for a letter that was never added, so asking about a drive outside the mask shows
  // up as a test failure and not as a default drive.
  FakeDrive& drive(const std::string& root) { return drives_.at(root.at(0)); }
  const TempDir& t_;
  std::map<char, FakeDrive> drives_;
};

// A healthy, writable drive with half its space free: 2000 GB in total gives 1000 GB free. Tests
// spoil single fields of the result to make the odd cases.
FakeDrive fixed(std::string name, std::uint32_t serial, std::int64_t total, int bus, bool removable = false) {
  FakeDrive d;
  d.volume = RawVolume{std::move(name), serial, "NTFS", 0};
  d.answer = device_answer(bus, removable);
  d.sizes = {total, total / 2};
  return d;
}

// Members are built in this order: the folder has to exist before the fake that refers to it.
// SystemDrive is pinned to C: so that the results don't depend on the machine running the test.
class WinVol : public ::testing::Test {
 protected:
  TempDir t;
  FakeApi api{t};
  EnvVar system_drive{"SystemDrive", "C:"};
  config::SettingsMap cfg = config::defaults_for("");

  std::vector<Volume> volumes(db::DB* db = nullptr, std::vector<std::string>* skipped = nullptr) {
    return _windows_volumes(api, cfg, db, skipped);
  }
  bool has_marker(char letter) const { return fs::exists(t / std::string(1, letter) / drives::MARKER); }
};

TEST_F(WinVol, ListsOnlyLocalDriveLettersWithAFileSystem) {
  api.add('C', fixed("Windows", 0x11111111, 500 * GB, 11));  // the system drive: described elsewhere
  api.add('D', fixed("Data", 0x22222222, 2000 * GB, 11));    // second SATA disk
  api.add('E', fixed("", 0x1A2B, 1000 * GB, 7, true));       // USB disk without a name
  FakeDrive reader = fixed("", 0, 0, 12);
  reader.type = TYPE_REMOVABLE;
  reader.volume.reset();
  api.add('F', reader);                                      // empty SD reader
  FakeDrive cd = fixed("ISO", 0x33333333, GB, 14);
  // The type alone must shut this one out: it has a file system and a device answer just like the
  // drives that are kept. The same goes for the network drive.
  cd.type = 5;
  api.add('G', cd);                                          // mounted .iso
  FakeDrive net = fixed("Share", 0x44444444, GB, 0);
  net.type = 4;
  api.add('N', net);                                         // network drive
  // list_drives keeps a virtual disk and merely flags it; leaving it out is done later, by
  // _windows_volumes.
  FakeDrive vhd = fixed("Disk image", 0x55555555, 10 * GB, 15);
  api.add('V', vhd);                                         // mounted .vhdx
  FakeDrive refused = fixed("Odd", 0x66666666, 10 * GB, 0);
  refused.type = TYPE_REMOVABLE;
  refused.answer.reset();
  refused.volume->flags = READ_ONLY_VOLUME_FLAG;
  api.add('W', refused);                                     // device query refused, read-only

  const auto got = list_drives(api);
  std::vector<std::string> letters;
  for (const auto& d : got) letters.push_back(d.letter);
  EXPECT_EQ(letters, (std::vector<std::string>{"D", "E", "V", "W"}));

  // The serial is padded to eight hex digits, 0x1A2B becoming 00001A2B, and the missing name stays
  // empty at this level. The "Local Disk" label is made up only for volumes.
  const DriveLetter want_e{"E", "E:/", "", "00001A2B", "NTFS", false, 7, true, false};
  EXPECT_EQ(got.at(1), want_e);
  EXPECT_EQ(got.at(0).bus, 11);
  EXPECT_FALSE(got.at(0).removable);
  EXPECT_TRUE(got.at(2).is_virtual);
  EXPECT_EQ(got.at(3).bus, std::nullopt);
  EXPECT_TRUE(got.at(3).removable) << "a removable drive type counts when the device does not answer";
  EXPECT_TRUE(got.at(3).read_only);

  // No dialog while asking, and the process's own mode afterwards.
  EXPECT_EQ(api.modes, (std::vector<unsigned>{FAIL_CRITICAL_ERRORS, 0x8000u}));
}

TEST_F(WinVol, DeviceAnswers) {
  api.add('E', fixed("X", 1, GB, 0));
  const struct {
    std::optional<std::string> answer;
    std::optional<int> bus;
    std::optional<bool> removable;
  } cases[] = {
      {device_answer(7, true), 7, true},
      {device_answer(17, false, 32), 17, false},   // exactly long enough
      {device_answer(7, true, 31), std::nullopt, std::nullopt},  // one byte short
      {device_answer(0x0102, false), 0x0102, false},  // little-endian, all four bytes
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case replaces the drive from the one before. When the answer is too short for the bus
    // type, the removable flag is dropped as well, although its byte is present.
    api.add('E', fixed("X", 1, GB, 0)).answer = c.answer;
    const BusInfo b = bus_info(api, "E");
    EXPECT_EQ(b.bus, c.bus);
    EXPECT_EQ(b.removable, c.removable);
  }
}

TEST_F(WinVol, VolumeInfoFormatsTheSerial) {
  api.add('E', fixed("Card", 0x0A0B0C0D, GB, 12));
  const VolumeInfo v = volume_info(api, "E:/");
  EXPECT_EQ(v.serial, "0A0B0C0D");
  EXPECT_EQ(v.name, "Card");
  EXPECT_EQ(v.fs, "NTFS");

  // Without a file system the serial is unset, which differs from a volume whose serial is 0: that
  // one is written out as eight zeros.
  api.add('F', fixed("", 0, 0, 0)).volume.reset();
  const VolumeInfo none = volume_info(api, "F:/");
  EXPECT_EQ(none.serial, std::nullopt);
  EXPECT_EQ(none.name, std::nullopt);
  EXPECT_EQ(none.flags, 0u);
}

TEST_F(WinVol, SystemLetter) {
  const struct {
    std::optional<std::string> env;
    const char* letter;
  } cases[] = {{"d:", "D"}, {"E:", "E"}, {std::nullopt, "C"}};
  // A lower-case letter is raised to a capital, the colon is cut off, and C stands in when the
  // variable has no value.
  for (const auto& c : cases) {
    EnvVar sd("SystemDrive", c.env);
    EXPECT_EQ(system_letter(), c.letter);
  }
}

TEST_F(WinVol, VolumesOfTheLettersKept) {
  api.add('C', fixed("Windows", 0x11111111, 500 * GB, 17));
  api.add('D', fixed("Data", 0x1A2B3C4D, 2000 * GB, 11));
  api.add('E', fixed("", 0x5E6F7A8B, 500 * GB, 7, true));
  api.add('G', fixed("ISO", 0x33333333, GB, 14)).type = 5;
  api.add('V', fixed("Disk image", 0x55555555, 10 * GB, 14));
  std::vector<std::string> skipped;
  const auto vols = volumes(nullptr, &skipped);

  ASSERT_EQ(vols.size(), 2u);
  EXPECT_EQ(vols[0].kind, "internal");
  // Built from the serial and the size in whole GB: 0x1A2B3C4D and 2000 * GB. The drive id is a
  // hash of this text, so a change to its form would give known drives new ids.
  EXPECT_EQ(vols[0].volume_uuid, "WIN-1A2B3C4D-2000");
  EXPECT_EQ(vols[0].id, "drv-ae3aa4abbc5fdb7e13");  // first 18 hex digits of SHA-1 of that UUID
  EXPECT_EQ(vols[0].mount_point, "D:/");
  EXPECT_EQ(vols[0].total_bytes, 2000 * GB);
  EXPECT_EQ(vols[0].free_bytes, 1000 * GB);
  EXPECT_EQ(vols[1].volume_name, "Local Disk (E:)");
  EXPECT_EQ(vols[1].kind, "external");
  EXPECT_EQ(vols[1].mount_point, "E:/");
  EXPECT_EQ(vols[1].id, "drv-9e9e21658f2e89e20a");
  EXPECT_EQ(vols[1].filesystem, "NTFS");
  EXPECT_TRUE(vols[1].writable);
  // The virtual disk is reported, the CD drive is not.
  EXPECT_EQ(skipped, (std::vector<std::string>{"V:/"}));

  // Both new drives got a marker with their id and name.
  const auto marker = drives::_read_marker((t / "E").string());
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->at("id"), "drv-9e9e21658f2e89e20a");
  EXPECT_EQ(marker->at("created_name"), "Local Disk (E:)");
  EXPECT_TRUE(has_marker('D'));
}

TEST_F(WinVol, CardsReadOnlyAndUnreadableDrives) {
  api.add('E', fixed("EOS_DIGITAL", 0x0A0B0C0D, 64 * GB, 12, true));
  // A camera folder is what makes this drive a card; the second card below has a different one,
  // PRIVATE/M4ROOT.
  fs::create_directories(t / "E" / "DCIM");
  FakeDrive locked = fixed("Locked", 0x0C0C0C0C, 500 * GB, 7, true);
  locked.volume->flags = READ_ONLY_VOLUME_FLAG;
  api.add('F', locked);
  FakeDrive gone = fixed("Going", 0x0D0D0D0D, 500 * GB, 7, true);
  // A drive whose sizes can't be read is left out altogether, hence three volumes from four
  // letters.
  gone.sizes = {};
  api.add('G', gone);
  FakeDrive no_serial_card = fixed("", 0, 32 * GB, 12, true);
  api.add('H', no_serial_card);
  fs::create_directories(t / "H" / "PRIVATE" / "M4ROOT");

  const auto vols = volumes();
  ASSERT_EQ(vols.size(), 3u);
  EXPECT_EQ(vols[0].kind, "card");
  // A card gets no marker, so its id must come out the same each time from serial and size alone:
  // 0A0B0C0D and 64.
  EXPECT_EQ(vols[0].id, "card-WIN-0A0B0C0D-64");
  EXPECT_FALSE(has_marker('E')) << "nothing is written to a card";
  EXPECT_EQ(vols[1].volume_name, "Locked");
  EXPECT_FALSE(vols[1].writable);
  EXPECT_FALSE(has_marker('F'));
  EXPECT_EQ(vols[2].id, "card-WIN-00000000-32");
}

TEST_F(WinVol, IdsFromMarkerCatalogueAndSettings) {
  db::DB db((t / "orvid.sqlite").string());
  db.upgrade();
  Volume known;
  known.id = "drv-catalogued";
  // Matches the serial and size of drive D below. The earlier test gets a hashed id for the same
  // UUID, so finding drv-catalogued shows that the catalogue goes before the hash.
  known.volume_uuid = "WIN-1A2B3C4D-2000";
  known.volume_name = "Data";
  known.mount_point = "D:/";
  db.upsert_drive(known);
  api.add('D', fixed("Data", 0x1A2B3C4D, 2000 * GB, 11));
  api.add('E', fixed("Marked", 0x22222222, 500 * GB, 7));
  orvid::testing::write_file(t / "E" / drives::MARKER, R"({"id": "drv-from-marker"})");
  api.add('F', fixed("Old", 0x33333333, 500 * GB, 7));
  api.add('R', fixed("Recovery tools", 0x44444444, 1 * GB, 11));
  cfg["ignore_volumes"].push_back("Recovery tools");
  // Neither entry concerns a drive here: one names another id, the other is no map and must be
  // passed over without an error.
  cfg["removed_drives"] = {{{"id", "drv-someone-else"}}, "not a map"};

  auto vols = volumes(&db);
  std::vector<std::string> ids;
  for (const auto& v : vols) ids.push_back(v.id);
  // One source each: D from the catalogue, E from its marker, F, known to neither, from the hash.
  // R is ignored by name and, as checked below, gets no marker either.
  EXPECT_EQ(ids, (std::vector<std::string>{"drv-catalogued", "drv-from-marker", "drv-5e542cc7acb03f9683"}));
  EXPECT_EQ(drives::_read_marker((t / "D").string())->at("id"), "drv-catalogued");
  EXPECT_FALSE(has_marker('R'));

  // A removed drive is left out, though its missing marker is written first.
  const std::string old_id = ids.back();
  cfg["removed_drives"] = {{{"id", old_id}}};
  // The first call already wrote this marker; unless it is deleted, the last check would pass
  // without the second call writing anything.
  fs::remove(t / "F" / drives::MARKER);
  vols = volumes(&db);
  EXPECT_EQ(vols.size(), 2u);
  EXPECT_TRUE(has_marker('F'));
}

TEST_F(WinVol, AFailingListingGivesNoVolumes) {
  api.add('D', fixed("Data", 0x1A2B3C4D, 2000 * GB, 11));
  api.fail_listing = true;
  // Drive D is present, so the empty result comes from the exception, which ends inside
  // _windows_volumes and does not reach its caller.
  EXPECT_TRUE(volumes().empty());
  EXPECT_EQ(api.modes.back(), 0x8000u) << "the error mode is restored after a failure";
}

}  // namespace
}  // namespace orvid::winvol

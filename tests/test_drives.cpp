/*
 * Checks how volumes found on the computer become catalogue drives: which ones are listed, what id
 * and kind each gets, and when a marker is written on the drive. Most volume tests build folders
 * under a temporary root and pass them to mounted_volumes through a Probe, whose mount table, size
 * look-up, card limit and clock can be replaced. VolumesRoot uses plain folders; MacVolumes adds a
 * macOS switch and fake diskutil and hdiutil scripts on top of it. A listing may write markers, so
 * later steps of a test read what earlier listings left on disk. The tests at the end cover the
 * computer's own disk and the mapping of paths to drives.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "orvid/config.h"
#include "orvid/db.h"
#include "orvid/drives.h"
#include "orvid/plat.h"
#include "tests/testlib.h"

namespace {

namespace fs = std::filesystem;
using namespace orvid;
using namespace orvid::drives;
using orvid::testing::FakeTools;
using orvid::testing::TempDir;
using orvid::testing::write_file;

// Decimal, not 1024-based. The ids depend on it: 499'600'000'000 bytes is 499.6 GB and rounds to
// 500.
constexpr std::int64_t GB = 1'000'000'000;

using orvid::testing::as_nobody;

// Starts from a copy of the defaults and changes the root alone, so the default ignore list stays
// in force and a test can edit its copy without touching another test.
config::SettingsMap settings_for(const fs::path& root) {
  config::SettingsMap cfg = config::DEFAULTS();
  cfg["volumes_root"] = root.string();
  return cfg;
}

std::string slurp(const fs::path& p) { return orvid::testing::read_file(p); }

// ---------------------------------------------------------------- ids

TEST(StableId, MatchesPublishedSha1OfNameAndRoundedGigabytes) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> total;
    const char* want;  // "n" + 17 hex digits of SHA-1("<name>|<gb>"), worked out with Python's hashlib
  };
  // The hash input is the name and the rounded size, so different byte counts may share an id. For
  // "X", both 400'000'000 bytes and no size at all give the text "X|0".
  const Case cases[] = {
      {"Untitled", 500 * GB, "n23ef321b169740091"},
      {"Untitled", 499'600'000'000, "n23ef321b169740091"},  // rounds up to 500
      {"X", 2'500'000'000, "n43f6d5dfa0444b17a"},          // a half goes to the even 2
      {"X", 3'500'000'000, "n667f4f3297e2a453f"},          // and 3.5 to the even 4
      {"X", std::nullopt, "n73350ba81972c2d64"},           // no size reads as 0
      {"X", 400'000'000, "n73350ba81972c2d64"},
      {"Caf\xc3\xa9", 1 * GB, "na0215fbc1b97cd516"},       // UTF-8 bytes of the name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.total ? std::to_string(*c.total) : "null"));
    EXPECT_EQ(stable_id(c.name, c.total), c.want);
  }
}

// Text counts when it is digits from start to end. "12abc" and " 7" would pass a lenient number
// parser, which is why they are here; "0" is a real limit of zero bytes and must not be taken for
// a missing value.
TEST(CardMax, ReadsWholeBytesElseDefault) {
  EXPECT_EQ(card_max_from(nullptr), DEFAULT_CARD_MAX);
  EXPECT_EQ(card_max_from("3000000000000"), 3'000'000'000'000);
  EXPECT_EQ(card_max_from("0"), 0);
  for (const char* bad : {"", "1.5e12", "12abc", "-5", " 7"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(card_max_from(bad), DEFAULT_CARD_MAX);
  }
}

// Both conditions must hold, but an unknown size does not rule a card out. The limit itself still
// passes and one byte more fails. PRIVATE alone is not enough; it needs M4ROOT or AVCHD inside.
TEST(LooksLikeCard, NeedsCameraFolderAndSmallSize) {
  struct Case {
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::optional<std::int64_t> total;
    bool card;
  };
  const Case cases[] = {
      {{"DCIM"}, {}, 128 * GB, true},
      {{"PRIVATE/M4ROOT"}, {}, 128 * GB, true},
      {{"PRIVATE/AVCHD"}, {}, 64 * GB, true},
      {{"DCIM"}, {}, std::nullopt, true},
      {{"DCIM"}, {}, 2000 * GB, false},  // a backup drive holding a DCIM copy
      {{"DCIM"}, {}, DEFAULT_CARD_MAX, true},
      {{"DCIM"}, {}, DEFAULT_CARD_MAX + 1, false},
      {{"PRIVATE"}, {}, 64 * GB, false},
      {{"Weddings"}, {}, 64 * GB, false},
      {{}, {"DCIM"}, 64 * GB, false},  // a file named DCIM is no camera folder
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // A new folder for each case, otherwise the DCIM of an earlier case would turn the later
    // negative ones into cards.
    TempDir t;
    for (const auto& d : cases[i].dirs) fs::create_directories(t / d);
    for (const auto& f : cases[i].files) write_file(t / f, "x");
    EXPECT_EQ(looks_like_card(t.str(), cases[i].total, DEFAULT_CARD_MAX), cases[i].card);
  }
  // A path that does not exist answers false instead of throwing. The size of 1 byte is within the
  // limit, so the folder check decides.
  EXPECT_FALSE(looks_like_card("/no/such/volume", 1, DEFAULT_CARD_MAX));
}

// ---------------------------------------------------------------- marker

TEST(Marker, ExactTextWithAsciiEscapesAndSystemLineBreak) {
  // The keys are expected in the order they are set here, not sorted: id, created_name, note.
  json m = json::object();
  m["id"] = "drv-5e3f1b7a-92c4-3d0e";
  m["created_name"] = "Caf\xc3\xa9 \xf0\x9f\x93\xb7";
  m["note"] = MARKER_NOTE;
  const std::string lf =
      "{\n \"id\": \"drv-5e3f1b7a-92c4-3d0e\",\n \"created_name\": \"Caf\\u00e9 \\ud83d\\udcf7\",\n"
      " \"note\": \"Plenvik drive id. Do not delete.\"\n}";
  {
    // The platform switch lasts until the end of its block, so the two halves do not affect each
    // other.
    plat::ScopedOs mac(plat::Os::mac);
    EXPECT_EQ(marker_text(m), lf);
  }
  {
    plat::ScopedOs win(plat::Os::windows);
    std::string crlf;
    // Derived from the other text, so the two forms can differ in their line breaks and nothing
    // else.
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(marker_text(m), crlf);
  }
}

TEST(Marker, CreatedOnceAndNeverReplaced) {
  TempDir t;
  ASSERT_TRUE(_write_marker(t.str(), {{"id", "drv-a"}, {"created_name", "A"}, {"note", MARKER_NOTE}}));
  const std::string first = slurp(t / MARKER);
  EXPECT_EQ(_read_marker(t.str())->at("id"), "drv-a");
  // False here means that nothing was written because a marker exists, even though the new one
  // names another id.
  EXPECT_FALSE(_write_marker(t.str(), {{"id", "drv-b"}}));
  EXPECT_EQ(slurp(t / MARKER), first);

  // A broken marker is no marker, but is not overwritten either.
  TempDir u;
  write_file(u / MARKER, "{not json");
  EXPECT_FALSE(_read_marker(u.str()));
  // Reading gave no marker, yet writing is refused: the write depends on whether the file is
  // there, not on whether it can be understood.
  EXPECT_FALSE(_write_marker(u.str(), {{"id", "drv-c"}}));
  EXPECT_EQ(slurp(u / MARKER), "{not json");
}

// An empty object counts as a marker, so a caller can't rely on "id" being in it. Valid JSON of
// another type, such as a list or a string, is treated like broken text.
TEST(Marker, ReadCountsOnlyJsonObjects) {
  struct Case {
    std::optional<std::string> text;
    bool present;
  };
  const Case cases[] = {{std::nullopt, false}, {"", false},          {"[1,2]", false},
                        {"\"drv-x\"", false},  {"{\"id\": 5", false}, {"{}", true},
                        {"{\"id\": \"drv-x\"}", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<missing>"));
    TempDir t;
    if (c.text) write_file(t / MARKER, *c.text);
    EXPECT_EQ(_read_marker(t.str()).has_value(), c.present);
  }
}

TEST(Marker, RefusedWriteFailsQuietly) {
  // The drive's root belongs to root and is not writable for the agent's user.
  TempDir t;
  // Other users need to read and enter the parent folder; without that the write would already
  // fail on the way, and the test would say nothing about Drive itself.
  fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const fs::path drive = t / "Drive";
  fs::create_directories(drive);
  // The write runs under another user and its outcome comes back as a number: 0 means
  // _write_marker returned false rather than throwing.
  const int rc = as_nobody([&] { return _write_marker(drive.string(), {{"id", "drv-a"}}) ? 1 : 0; });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(fs::exists(drive / MARKER));
  // A mount point that is not a folder at all.
  write_file(t / "plainfile", "x");
  EXPECT_FALSE(_write_marker((t / "plainfile").string(), {{"id", "drv-a"}}));
}

// ---------------------------------------------------------------- volumes (plain folders)

struct VolumesRoot : ::testing::Test {
  // The order of the members matters: root is built from t, and probe from clock.
  TempDir t;
  fs::path root = t / "Volumes";
  plat::FakeClock clock;
  Probe probe{clock};
  std::int64_t fs_total = 0;

  void SetUp() override {
    // Without this, a drive plugged into the machine running the tests could turn up in the
    // results of tests whose root is missing.
    probe.mount_table = [] { return std::string(); };  // no drive of this machine
    fs::create_directories(root);
    // The folders under root lie on the machine's real file system, so its size is measured here.
    // The expected ids are computed from it, and the card limit is set relative to it.
    fs_total = native::fs_sizes(root.string()).total.value_or(0);
    ASSERT_GT(fs_total, 0);
  }
  // Each call is a new poll with the fixture's probe, so a change to the probe or to the folders
  // between two calls shows in the second.
  std::vector<Volume> list(const config::SettingsMap& cfg, std::vector<std::string>* skipped = nullptr,
                           db::DB* db = nullptr) {
    return mounted_volumes(cfg, db, skipped, &probe);
  }
};

TEST_F(VolumesRoot, ListsFoldersInNameOrderAndSkipsTheRest) {
  for (const char* d : {"Zeta", "alpha", "Beta", ".hidden", "Backups of Studio", "Macintosh HD", "Extra"})
    fs::create_directories(root / d);
  fs::create_directories(t / "elsewhere");
  fs::create_directory_symlink(t / "elsewhere", root / "Link");
  write_file(root / "notes.txt", "x");
  auto cfg = settings_for(root);
  // Added to the default list, not put in its place.
  cfg["ignore_volumes"].push_back("Extra");

  std::vector<std::string> names;
  for (const auto& v : list(cfg)) {
    names.push_back(v.volume_name);
    EXPECT_EQ(v.mount_point, plat::norm((root / v.volume_name).string()));
    EXPECT_EQ(v.mounted, 1);
    EXPECT_EQ(v.kind, "external");
    EXPECT_EQ(v.total_bytes, fs_total);
    EXPECT_TRUE(v.free_bytes.has_value());
    EXPECT_TRUE(v.writable);
    EXPECT_EQ(v.filesystem, "");
  }
  // The order is by character code, so capitals come first: "Beta", "Zeta", then "alpha". The
  // hidden folder, the link, the plain file and the ignored names are gone.
  EXPECT_EQ(names, (std::vector<std::string>{"Beta", "Zeta", "alpha"}));
}

// A missing root is not an error. On Linux the mount table would be read instead, and the
// fixture's table is empty.
TEST_F(VolumesRoot, MissingRootGivesNothing) {
  EXPECT_TRUE(list(settings_for(t / "nope")).empty());
}

TEST_F(VolumesRoot, NewDriveGetsStableIdAndMarker) {
  fs::create_directories(root / "Untitled");
  const auto vols = list(settings_for(root));
  ASSERT_EQ(vols.size(), 1u);
  // Without a UUID the id is computed from the name and the size, which is also what the marker
  // must then hold.
  const std::string want = "drv-" + stable_id("Untitled", fs_total);
  EXPECT_EQ(vols[0].id, want);
  EXPECT_FALSE(vols[0].volume_uuid);
  const json m = json::parse(slurp(root / "Untitled" / MARKER));
  // Compared as text so that the order of the keys counts too.
  EXPECT_EQ(m.dump(), json({{"id", want}, {"created_name", "Untitled"}, {"note", MARKER_NOTE}}).dump());
  // Renamed later: the marker keeps the id.
  fs::rename(root / "Untitled", root / "Wedding 2024");
  // The new name would hash to another id, so this equality can come from the marker alone.
  EXPECT_EQ(list(settings_for(root)).at(0).id, want);
}

TEST_F(VolumesRoot, CardsFollowTheSizeLimitAndGetNoMarker) {
  fs::create_directories(root / "EOS_DIGITAL" / "DCIM" / "100CANON");
  // Exactly at the limit, which still counts as fitting.
  probe.card_max = fs_total;  // the card fits
  auto vols = list(settings_for(root));
  ASSERT_EQ(vols.size(), 1u);
  EXPECT_EQ(vols[0].kind, "card");
  EXPECT_EQ(vols[0].id, "card-EOS_DIGITAL");  // no UUID on this system: the name
  EXPECT_FALSE(fs::exists(root / "EOS_DIGITAL" / MARKER));

  probe.card_max = fs_total - 1;  // now too big for a card: a backup drive with a DCIM copy
  vols = list(settings_for(root));
  EXPECT_EQ(vols.at(0).kind, "external");
  // The "n" after "drv-" is the first letter of stable_id's result and shows that the id was
  // computed from name and size.
  EXPECT_TRUE(vols[0].id.starts_with("drv-n"));
  EXPECT_TRUE(fs::exists(root / "EOS_DIGITAL" / MARKER));

  // Once marked, it stays that drive even when it would pass as a card.
  probe.card_max = fs_total;
  const std::string id = vols[0].id;
  // The same folder and the same limit gave a card at the start of the test; the marker written in
  // between is what makes the difference.
  vols = list(settings_for(root));
  EXPECT_EQ(vols.at(0).kind, "external");
  EXPECT_EQ(vols[0].id, id);
}

TEST_F(VolumesRoot, RemovedDriveIsLeftOutButStillMarked) {
  fs::create_directories(root / "Old");
  fs::create_directories(root / "Keep");
  write_file(root / "Keep" / MARKER, R"({"id": "drv-keep"})");
  auto cfg = settings_for(root);
  const std::string old_id = "drv-" + stable_id("Old", fs_total);
  // One entry is plain text and one is an object with an id. The object alone removes a drive, so
  // "drv-keep" stays listed although its id appears in the list.
  cfg["removed_drives"] = json::array({"drv-keep", json{{"id", old_id}, {"name", "Old"}}});
  const auto vols = list(cfg);
  ASSERT_EQ(vols.size(), 1u);
  EXPECT_EQ(vols[0].id, "drv-keep");  // a text entry names no drive
  EXPECT_TRUE(fs::exists(root / "Old" / MARKER));
}

TEST_F(VolumesRoot, MarkerWithoutIdOrUnreadableIsKept) {
  fs::create_directories(root / "A");
  write_file(root / "A" / MARKER, "{}");
  // A folder here can be neither read as a marker nor replaced by one, so both steps fail and the
  // id falls back to name and size.
  fs::create_directories(root / "B" / MARKER);  // a folder in the marker's place
  const auto vols = list(settings_for(root));
  ASSERT_EQ(vols.size(), 2u);
  EXPECT_EQ(vols[0].id, "drv-" + stable_id("A", fs_total));
  EXPECT_EQ(vols[1].id, "drv-" + stable_id("B", fs_total));
  EXPECT_EQ(slurp(root / "A" / MARKER), "{}");
  EXPECT_TRUE(fs::is_directory(root / "B" / MARKER));
}

TEST_F(VolumesRoot, ReadOnlyDriveIsListedWithoutMarker) {
  fs::create_directories(root / "Archive");
  for (const auto& p : {t.path(), root, root / "Archive"})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const auto cfg = settings_for(root);
  const std::string want = "drv-" + stable_id("Archive", fs_total);
  // The child reports: 1 = listed read-only with the computed id.
  const int rc = as_nobody([&] {
    // The child makes its own Probe and copies the card limit. Its three checks are folded into
    // one number, since that is what it hands back.
    Probe p;
    p.card_max = probe.card_max;
    const auto vols = mounted_volumes(cfg, nullptr, nullptr, &p);
    return vols.size() == 1 && !vols[0].writable && vols[0].id == want ? 1 : 0;
  });
  EXPECT_EQ(rc, 1);
  EXPECT_FALSE(fs::exists(root / "Archive" / MARKER));
}

// ---------------------------------------------------------------- the Linux mount table

// Lines as /proc/self/mountinfo writes them.
constexpr const char* MOUNTINFO =
    "22 28 0:21 / /proc rw,nosuid - proc proc rw\n"
    "28 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
    "30 28 0:26 / /run rw - tmpfs tmpfs rw,size=1000k\n"
    "410 30 8:17 / /run/media/anna/EOS_DIGITAL rw,nosuid shared:240 - vfat /dev/sdb1 rw,fmask=0022\n"
    "411 28 8:33 / /media/anna/Wedding\\040Backup\\0402 rw,nosuid shared:241 - exfat /dev/sdc1 rw\n"
    "412 28 8:33 /Weddings /mnt/weddings rw - exfat /dev/sdc1 rw\n"
    "413 28 8:49 / /mnt/second rw - ext4 /dev/sdd1 rw\n"
    "414 28 8:49 / /mnt/again rw - ext4 /dev/sdd1 rw\n"
    "415 28 7:3 / /media/anna/Installer ro - iso9660 /dev/loop3 ro\n"
    "416 28 0:50 / /mnt/nas rw - cifs //nas/share rw\n"
    "417 28 0:51 / /media/anna/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
    "418 28 0:52 / /mnt rw - tmpfs tmpfs rw\n"
    "not a mount line\n";

// Twelve of the thirteen lines are kept, in their order. An escape is a backslash and exactly
// three octal digits: in "Backup\0402" the code \040 is a space and the 2 is part of the name,
// giving "Backup 2".
TEST(MountTable, ParsesLinesAndUndoesEscapes) {
  const auto table = parse_mountinfo(MOUNTINFO);
  ASSERT_EQ(table.size(), 12u);  // the last line is not one
  // The fields before the lone dash vary in number ("shared:241" is there on this line and absent
  // on others), so the type and the source must be found from the dash, not by counting from the
  // start.
  const MountEntry& backup = table[4];
  EXPECT_EQ(backup.mount_point, "/media/anna/Wedding Backup 2");
  EXPECT_EQ(backup.device, "8:33");
  EXPECT_EQ(backup.root, "/");
  EXPECT_EQ(backup.fs_type, "exfat");
  EXPECT_EQ(backup.source, "/dev/sdc1");
  EXPECT_EQ(table[5].root, "/Weddings");  // a bind mount shows a folder of that drive
  // \134 is a backslash and \011 a tab. An undone backslash must not start a new escape together
  // with the text after it.
  EXPECT_EQ(parse_mountinfo("1 2 3:4 / /a\\134b\\011c rw - ext4 /dev/x rw\n").at(0).mount_point, "/a\\b\tc");
  EXPECT_EQ(parse_mountinfo("1 2 3:4 / /a\\09x rw - ext4 /dev/x rw").at(0).mount_point, "/a\\09x");  // not octal
}

TEST(MountTable, PluggedDrivesAreBlockDevicesUnderTheMountFolders) {
  std::vector<std::string> mounts;
  for (const auto& e : plugged_drives(parse_mountinfo(MOUNTINFO))) mounts.push_back(e.mount_point);
  // Left out: the system's own disks, pseudo and network file systems, a
  // bind mount and the second mount of one device.
  EXPECT_EQ(mounts, (std::vector<std::string>{"/run/media/anna/EOS_DIGITAL", "/media/anna/Wedding Backup 2",
                                              "/mnt/second", "/media/anna/Installer"}));
  // Loop devices pass this filter. It is mounted_volumes that sorts them out later and reports
  // them as skipped.
  EXPECT_TRUE(is_loop_device(plugged_drives(parse_mountinfo(MOUNTINFO)).back()));
}

TEST_F(VolumesRoot, WithoutTheRootLinuxListsTheMountTable) {
  probe.mount_table = [] { return std::string(MOUNTINFO); };
  // The mount points in the table don't exist here, so a real size look-up could not give the 64
  // GB that the ids below are computed from.
  probe.fs_sizes = [](const std::string&) { return native::Sizes{64 * GB, 10 * GB}; };
  const auto cfg = settings_for(t / "Volumes-not-here");
  {
    plat::ScopedOs mac(plat::Os::mac);  // macOS mounts every volume under its root
    std::vector<std::string> skipped;
    EXPECT_TRUE(list(cfg, &skipped).empty());
    EXPECT_TRUE(skipped.empty());
  }
  // Holds to the end of the test. The same settings and table that gave nothing as macOS now give
  // drives, so the fallback depends on the platform as well as on the missing root.
  plat::ScopedOs linux_(plat::Os::other);
  std::vector<std::string> skipped;
  const auto vols = list(cfg, &skipped);
  std::vector<std::string> rows;
  for (const auto& v : vols) {
    // EOS_DIGITAL comes out as external: neither its name nor vfat makes a card, and no camera
    // folder can be found at a path that is not there.
    rows.push_back(v.volume_name + "|" + v.mount_point + "|" + v.filesystem + "|" + v.kind);
    EXPECT_EQ(v.id, "drv-" + stable_id(v.volume_name, 64 * GB));
    EXPECT_EQ(v.total_bytes, 64 * GB);
    EXPECT_FALSE(v.writable);  // these mount points are not on this machine
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"EOS_DIGITAL|/run/media/anna/EOS_DIGITAL|vfat|external",
                                            "Wedding Backup 2|/media/anna/Wedding Backup 2|exfat|external",
                                            "second|/mnt/second|ext4|external"}));
  // The loop device is a disk image, reported like a macOS one.
  EXPECT_EQ(skipped, std::vector<std::string>{"/media/anna/Installer"});
}

// ---------------------------------------------------------------- volumes on macOS (fake tools)

struct MacVolumes : VolumesRoot {
  // As a member, the switch covers SetUp and the whole test body. A ScopedOs inside a test
  // overrides it for its own scope.
  plat::ScopedOs mac{plat::Os::mac};
  FakeTools tools;
  fs::path runs = t / "hdiutil-runs";

  void SetUp() override {
    // Must come first: it creates root and measures fs_total, and the base version does not run by
    // itself once SetUp is overridden.
    VolumesRoot::SetUp();
    // The fake script takes its last argument as the mount path and cuts everything up to the last
    // slash, so ".../Volumes/WEDDINGS 07" selects the case 'WEDDINGS 07'. A folder's name thus
    // decides which answer it gets.
    const std::string dir = ORVID_FAKE_TOOLS_DIR;
    // diskutil answers per volume name; unknown names fail like a device that vanished.
    tools.add("diskutil",
              "for a; do last=\"$a\"; done\n"
              "case \"${last##*/}\" in\n"
              "  'WEDDINGS 07') cat '" + dir + "/diskutil_usb_exfat.plist' ;;\n"
              "  Projects) cat '" + dir + "/diskutil_internal_apfs.plist' ;;\n"
              "  EOS_DIGITAL|Big) cat '" + dir + "/diskutil_sd_card.plist' ;;\n"
              "  Installer) cat '" + dir + "/diskutil_dmg.plist' ;;\n"
              "  *) echo 'Could not find disk' >&2; exit 1 ;;\n"
              "esac");
    set_hdiutil(root / "Mounted dmg");
  }
  // Puts the given mount path into the canned answer and adds a line to the runs file at each
  // start. Calling it again replaces the script but keeps the count. The sed pattern is split by
  // "|" because the path contains slashes.
  void set_hdiutil(const fs::path& mount) {
    tools.add("hdiutil", "echo run >> '" + runs.string() + "'\nsed 's|@MOUNT@|" + mount.string() + "|' '" +
                             std::string(ORVID_FAKE_TOOLS_DIR) + "/hdiutil_info.plist'");
  }
  int hdiutil_runs() {
    // The script creates the file at its first run, so no file means no runs.
    if (!fs::exists(runs)) return 0;
    std::ifstream in(runs);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  }
};

TEST_F(MacVolumes, ParsesDiskutilProperties) {
  // at(): a key diskutil's answer lacks fails the test instead of reading past a const object.
  const json info = _diskutil((root / "WEDDINGS 07").string());
  EXPECT_EQ(info.at("VolumeUUID"), "5E3F1B7A-92C4-3D0E-8A61-4B2C9D7E0F13");
  // Larger than 32 bits can hold, so the number must be kept as a 64-bit integer.
  EXPECT_EQ(info.at("TotalSize"), 2000263643136);
  EXPECT_EQ(info.at("Internal"), false);
  EXPECT_EQ(info.at("SMARTDeviceSpecificKeysMayVaryNotGuaranteed").at("AVAILABLE_SPARE"), 100);
  EXPECT_EQ(info.at("BooterDeviceIdentifier"), "");
  // The tool's failure becomes an empty object, not an exception, so callers can look up keys and
  // find none.
  EXPECT_EQ(_diskutil((root / "Unknown").string()), json::object());
  plat::ScopedOs other(plat::Os::other);
  // The fake tool would still answer for this volume; the empty result comes from the platform
  // switch.
  EXPECT_EQ(_diskutil((root / "WEDDINGS 07").string()), json::object());
}

// The parser throws where _diskutil returns an empty object. A malformed integer is an error too
// and is not read as 0.
TEST(Plist, RejectsWhatIsNotAPropertyList) {
  EXPECT_THROW(parse_plist("<html></html>"), std::runtime_error);
  EXPECT_THROW(parse_plist("<plist><dict><key>a</key><integer>x</integer></dict></plist>"), std::runtime_error);
  EXPECT_THROW(parse_plist("not xml"), std::runtime_error);
  EXPECT_EQ(parse_plist("<plist><array><real>1.5</real><true/></array></plist>"), json::parse("[1.5, true]"));
}

TEST_F(MacVolumes, DecidesKindIdAndSizesFromDiskutil) {
  for (const char* d : {"WEDDINGS 07", "Projects", "EOS_DIGITAL/DCIM", "Big/DCIM", "Mystery"})
    fs::create_directories(root / d);
  // Sizes from the file system win; here the system can't tell, so diskutil's count.
  probe.fs_sizes = [](const std::string& m) -> native::Sizes {
    // Big gets the same diskutil answer as EOS_DIGITAL, so the size given here is the one thing
    // that sets the two apart.
    if (m.ends_with("/Big")) return {3000 * GB, 1 * GB};
    return {};
  };
  std::vector<std::string> skipped;
  const auto vols = list(settings_for(root), &skipped);
  ASSERT_EQ(vols.size(), 5u);
  std::map<std::string, Volume> by;
  for (const auto& v : vols) by[v.volume_name] = v;

  const Volume& usb = by["WEDDINGS 07"];
  EXPECT_EQ(usb.kind, "external");
  // The drive id is the first 18 characters of the UUID in lower case, that is its first three
  // groups.
  EXPECT_EQ(usb.id, "drv-5e3f1b7a-92c4-3d0e");
  EXPECT_EQ(usb.volume_uuid, "5E3F1B7A-92C4-3D0E-8A61-4B2C9D7E0F13");
  EXPECT_EQ(usb.filesystem, "ExFAT");
  EXPECT_EQ(usb.total_bytes, 2000263643136);
  EXPECT_EQ(usb.free_bytes, 1534230528000);  // no APFSContainerFree: FreeSpace
  EXPECT_TRUE(usb.writable);
  EXPECT_EQ(_read_marker((root / "WEDDINGS 07").string())->at("id"), "drv-5e3f1b7a-92c4-3d0e");

  const Volume& apfs = by["Projects"];
  EXPECT_EQ(apfs.kind, "internal");
  EXPECT_EQ(apfs.id, "drv-d4e5f607-1829-4a3b");  // no VolumeUUID: DiskUUID
  EXPECT_EQ(apfs.free_bytes, 612874231808);     // APFSContainerFree first
  EXPECT_EQ(apfs.filesystem, "APFS");

  const Volume& card = by["EOS_DIGITAL"];
  EXPECT_EQ(card.kind, "card");  // Internal, but removable: a card reader slot
  // Unlike a drive id, a card id keeps the whole UUID and its capitals.
  EXPECT_EQ(card.id, "card-4C1D9E62-0B7A-3F58-A2E4-6D90C3B17F25");
  EXPECT_EQ(card.total_bytes, 127865454592);
  EXPECT_FALSE(fs::exists(root / "EOS_DIGITAL" / MARKER));

  // Same diskutil answer, but the file system says 3 TB: not a card.
  EXPECT_EQ(by["Big"].kind, "external");
  EXPECT_EQ(by["Big"].total_bytes, 3000 * GB);
  EXPECT_EQ(by["Big"].free_bytes, 1 * GB);

  // diskutil failed: still listed, from what the file system and permissions say.
  const Volume& mystery = by["Mystery"];
  EXPECT_EQ(mystery.kind, "external");
  EXPECT_FALSE(mystery.volume_uuid);
  EXPECT_EQ(mystery.filesystem, "");
  EXPECT_FALSE(mystery.total_bytes);
  EXPECT_FALSE(mystery.free_bytes);
  EXPECT_TRUE(mystery.writable);
  // Neither source knows the size, so the id is computed as if it were 0 GB.
  EXPECT_EQ(mystery.id, "drv-" + stable_id("Mystery", std::nullopt));
  EXPECT_TRUE(skipped.empty());
}

TEST_F(MacVolumes, DiskImagesAreSkippedAndReported) {
  fs::create_directories(root / "Mounted dmg");  // known to hdiutil
  fs::create_directories(root / "Installer");    // only its bus says so
  fs::create_directories(root / "WEDDINGS 07");
  std::vector<std::string> skipped;
  const auto vols = list(settings_for(root), &skipped);
  ASSERT_EQ(vols.size(), 1u);
  EXPECT_EQ(vols[0].volume_name, "WEDDINGS 07");
  EXPECT_EQ(skipped, (std::vector<std::string>{(root / "Installer").string(), (root / "Mounted dmg").string()}));
  EXPECT_FALSE(fs::exists(root / "Installer" / MARKER));
  EXPECT_FALSE(fs::exists(root / "Mounted dmg" / MARKER));
  // Three volumes were examined, so without the cache there could be a run for each.
  EXPECT_EQ(hdiutil_runs(), 1);  // one look-up serves the whole poll
}

TEST_F(MacVolumes, DiskImageListIsCachedForThreeSeconds) {
  // The set holds resolved paths, so the expected one has to be resolved as well; the temporary
  // folder may itself be reached through a link.
  const std::string img = plat::real((root / "Mounted dmg").string());
  EXPECT_EQ(probe.images.mounts(), std::set<std::string>{img});
  // The answer is changed while the cached one is still valid: at 2999 ms the old path must come
  // back, and at 3000 ms the tool runs again.
  clock.advance(std::chrono::milliseconds(2999));
  set_hdiutil(root / "Other");
  EXPECT_EQ(probe.images.mounts(), std::set<std::string>{img});
  EXPECT_EQ(hdiutil_runs(), 1);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(probe.images.mounts(), std::set<std::string>{plat::real((root / "Other").string())});
  EXPECT_EQ(hdiutil_runs(), 2);

  // A failure is an empty set, cached as well.
  tools.add("hdiutil", "echo run >> '" + runs.string() + "'\nexit 1");
  clock.advance(std::chrono::seconds(3));
  EXPECT_TRUE(probe.images.mounts().empty());
  // The second call must not start the tool again, otherwise a failing hdiutil would be run at
  // every look-up.
  EXPECT_TRUE(probe.images.mounts().empty());
  EXPECT_EQ(hdiutil_runs(), 3);

  plat::ScopedOs other(plat::Os::other);
  clock.advance(std::chrono::seconds(3));
  EXPECT_TRUE(probe.images.mounts().empty());
  // The cached answer has expired, yet the count stays at 3: off macOS the tool is not started.
  EXPECT_EQ(hdiutil_runs(), 3);
}

TEST_F(MacVolumes, KnownUuidTakesCatalogueIdUnlessMarked) {
  db::DB db((t / "orvid.sqlite").string());
  db.upgrade();
  Volume known;
  known.id = "drv-catalogued";
  known.volume_uuid = "5E3F1B7A-92C4-3D0E-8A61-4B2C9D7E0F13";
  known.volume_name = "WEDDINGS 07";
  known.mount_point = "/Volumes/WEDDINGS 07";
  db.upsert_drive(known);
  fs::create_directories(root / "WEDDINGS 07");
  auto vols = list(settings_for(root), nullptr, &db);
  ASSERT_EQ(vols.size(), 1u);
  // The UUID alone would give "drv-5e3f1b7a-92c4-3d0e". The catalogue row with the same UUID comes
  // first, and its id is also what gets written to the drive.
  EXPECT_EQ(vols[0].id, "drv-catalogued");
  EXPECT_EQ(_read_marker((root / "WEDDINGS 07").string())->at("id"), "drv-catalogued");

  // A marker naming another id wins over the catalogue row.
  fs::remove(root / "WEDDINGS 07" / MARKER);
  write_file(root / "WEDDINGS 07" / MARKER, R"({"id": "drv-from-marker"})");
  vols = list(settings_for(root), nullptr, &db);
  // The UUID still matches the catalogue row, so the order of choice is marker, then catalogue,
  // then computed id.
  EXPECT_EQ(vols.at(0).id, "drv-from-marker");
}

TEST_F(MacVolumes, ReadOnlyVolumeGetsNoMarker) {
  fs::create_directories(root / "Installer");
  // The same answer without the disk-image bus: a read-only HFS volume.
  tools.add("diskutil", "sed 's|Disk Image|USB|' '" + std::string(ORVID_FAKE_TOOLS_DIR) + "/diskutil_dmg.plist'");
  const auto vols = list(settings_for(root));
  ASSERT_EQ(vols.size(), 1u);
  // The folder itself was just created by this user, so the refusal comes from diskutil's answer
  // and not from the folder's permissions.
  EXPECT_FALSE(vols[0].writable);
  EXPECT_EQ(vols[0].id, "drv-9a8b7c6d-5e4f-3a2b");
  EXPECT_FALSE(fs::exists(root / "Installer" / MARKER));
}

// ---------------------------------------------------------------- internal disk and paths

TEST(InternalDrive, DescribesTheComputersOwnDisk) {
  const config::SettingsMap cfg = config::DEFAULTS();
  {
    plat::ScopedOs mac(plat::Os::mac);
    // The id is shortened like a drive id: 18 characters in lower case. The file system's name
    // follows from the platform switch, while the sizes are read from the real disk.
    const Volume v = internal_drive(cfg, "ABCDEF01-2345-6789-ABCD-EF0123456789", "Studio Mac");
    EXPECT_EQ(v.id, "int-abcdef01-2345-6789");
    EXPECT_EQ(v.volume_name, "Studio Mac (internal)");
    EXPECT_EQ(v.kind, "internal");
    EXPECT_EQ(v.filesystem, "APFS");
    EXPECT_EQ(v.mount_point, "/");
    EXPECT_FALSE(v.volume_uuid);
    EXPECT_TRUE(v.writable);
    EXPECT_GT(v.total_bytes.value_or(0), 0);
    EXPECT_TRUE(v.free_bytes.has_value());
  }
  {
    plat::ScopedOs win(plat::Os::windows);
    orvid::testing::EnvVar sd("SystemDrive", "D:");
    const Volume v = internal_drive(cfg, "short", "PC");
    EXPECT_EQ(v.mount_point, "D:/");
    EXPECT_EQ(v.filesystem, "NTFS");
    // A machine id shorter than 18 characters is used whole.
    EXPECT_EQ(v.id, "int-short");
  }
  {
    plat::ScopedOs other(plat::Os::other);
    EXPECT_EQ(internal_drive(cfg, "x", "y").filesystem, "");
  }
}

TEST(DriveForPath, DeepestMountPointWins) {
  Volume a, ab, ab2, internal;
  a.id = "A";
  a.mount_point = "/Volumes/A";
  ab.id = "AB";
  ab.mount_point = "/Volumes/A/B/";
  ab2.id = "AB2";
  // AB and AB2 name the same folder, with and without a closing slash, so they tie in depth and
  // the order in vols decides.
  ab2.mount_point = "/Volumes/A/B";
  internal.id = "int";
  internal.mount_point = "/";
  // The internal disk is not in the list; it is passed separately and returned when no mount point
  // contains the path.
  const std::vector<Volume> vols{a, ab, ab2};
  struct Case {
    const char* path;
    const char* id;
  };
  const Case cases[] = {{"/Volumes/A/B/x.jpg", "AB"},  // longest, first of equals
                        {"/Volumes/A/x.jpg", "A"},
                        {"/Volumes/A", "A"},
                        {"/Volumes/A/B", "AB"},
                        {"/Volumes/AB/x.jpg", "int"},  // a look-alike prefix is another folder
                        {"/Users/me/x.jpg", "int"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(drive_for_path(c.path, vols, internal).id, c.id);
  }
}

TEST(DriveForPath, FollowsLinksToTheRealDrive) {
  TempDir t;
  fs::create_directories(t / "Volumes" / "A" / "Shoot");
  fs::create_directory_symlink(t / "Volumes" / "A" / "Shoot", t / "shortcut");
  Volume a, internal;
  a.id = "A";
  // Drives are compared by resolved paths, so the mount point must be resolved too in case the
  // temporary folder lies behind a link.
  a.mount_point = plat::real((t / "Volumes" / "A").string());
  internal.id = "int";
  internal.mount_point = "/";
  // x.jpg does not exist. The link in the existing part of the path must be followed all the same.
  const std::string via_link = (t / "shortcut" / "x.jpg").string();
  EXPECT_EQ(drive_for_path(via_link, {a}, internal).id, "A");
  EXPECT_EQ(rel_path(via_link, a), "Shoot/x.jpg");
}

TEST(RelPath, CutsTheMountPoint) {
  Volume a, internal, win;
  a.mount_point = "/Volumes/A";
  internal.mount_point = "/";
  EXPECT_EQ(rel_path("/Volumes/A/DCIM/x.jpg", a), "DCIM/x.jpg");
  // The mount point itself is a valid path on the drive and gives an empty text, not an error.
  EXPECT_EQ(rel_path("/Volumes/A", a), "");
  EXPECT_EQ(rel_path("/Users/me/x.jpg", internal), "Users/me/x.jpg");
  // A closing slash on the mount point must not change the result or cost the path its first
  // letter.
  a.mount_point = "/Volumes/A/";
  EXPECT_EQ(rel_path("/Volumes/A/DCIM/x.jpg", a), "DCIM/x.jpg");
  // A path on another drive has no path on this one.
  EXPECT_THROW(rel_path("/Volumes/AB/x.jpg", a), std::invalid_argument);
  EXPECT_THROW(rel_path("/Users/me/x.jpg", a), std::invalid_argument);
}

}  // namespace

/*
 * Checks the copier from its small helpers up to whole copy jobs, using real files in temporary
 * folders. A job test builds an Env, which bundles a database, settings, a fake host and an
 * engine, lays out sources and destinations, runs a job, then compares the job's row, its item
 * rows, the events and the files on disk. Jobs run on a thread of their own, so tests that must
 * look inside one install hooks before starting it and pass signals through promises. After start,
 * a test has to call wait_idle or destroy the engine before it reads the outcome. The last groups
 * check that refused requests leave no job row behind and that card offloads get the right folders
 * and numbers.
 */
#include "orvid/copier.h"

#include <gtest/gtest.h>
#include <pthread.h>
#ifdef __linux__
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "tests/test_copier_fixture.h"

#ifdef ORVID_HAVE_XXHASH
#include <xxhash.h>
#endif

namespace orvid::copier {
namespace {

// ---------------------------------------------------------------- helpers

TEST(CopierHelpers, HumanSizes) {
  // Units are decimal and chosen before rounding: 999'999 is still below 1'000'000, so it prints
  // as 1000 KB and not as 1.0 MB, while 1'499 rounds down to 1 KB.
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {{0, "0 KB"},           {999'999, "1000 KB"},           {1'000'000, "1.0 MB"},
               {1'500'000'000, "1.5 GB"}, {2'000'000'000'000, "2.0 TB"}, {1'499, "1 KB"}};
  for (const auto& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

// A run of characters that can't be used becomes one dash, so x//\\::y gives x-y, and runs of
// blanks become one space. Dots at the end are dropped, and a name with nothing left, such as
// "...", falls back to Untitled.
TEST(CopierHelpers, SafeName) {
  struct Case {
    std::string in, want;
  } cases[] = {{"a/b", "a-b"},
               {"a: b?", "a- b-"},
               {"...", "Untitled"},
               {"a\tb", "a b"},
               {"  Anna  &  Ben  ", "Anna & Ben"},
               {"A/B.", "A-B"},
               {"x//\\\\::y", "x-y"},
               {"", "Untitled"},
               {std::string(130, 'z'), std::string(120, 'z')},
               // 121 two-byte letters: cut after 120 letters, never inside one.
               {[] {
                  // In UTF-8 this is 242 bytes and the expected result is 240. A limit counted in
                  // bytes would stop after 60 letters, so the pair shows that letters are counted.
                  std::string s;
                  for (int i = 0; i < 121; ++i) s += "é";
                  return s;
                }(),
                [] {
                  std::string s;
                  for (int i = 0; i < 120; ++i) s += "é";
                  return s;
                }()}};
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.in), c.want) << c.in;
}

// The month has to be 01 to 12, but the day isn't held against the calendar: 2025-06-31 still
// gives the June folder. Wrong shapes, such as a one-digit month or a letter in the year, are
// refused with the same message as a month out of range.
TEST(CopierHelpers, MonthFolder) {
  EXPECT_EQ(month_folder("2025-06-14"), "2025-06 June");
  EXPECT_EQ(month_folder("2026-01-01"), "2026-01 January");
  EXPECT_EQ(month_folder("2025-12-31"), "2025-12 December");
  EXPECT_EQ(month_folder("2025-06-31"), "2025-06 June");
  for (const char* bad : {"2025-13-01", "2025-00-10", "20x5-06-01", "2025-6", ""}) {
    // Written as try and catch because the wording matters as well as the type: the text is shown
    // to the user. ADD_FAILURE is reached when nothing was thrown.
    try {
      month_folder(bad);
      ADD_FAILURE() << bad;
    } catch (const UserError& e) {
      EXPECT_STREQ(e.what(), "Wedding date must be YYYY-MM-DD") << bad;
    }
  }
}

// The number goes before the last extension, so archive.tar.gz becomes archive.tar (2).gz. A dot
// at the very start doesn't begin an extension, which is why .hidden gets its number at the end.
TEST(CopierHelpers, FreeNameNumbersStemAndExtension) {
  TempDir t;
  struct Case {
    std::string name, second;
  } cases[] = {{"photo.jpg", "photo (2).jpg"},
               {"archive.tar.gz", "archive.tar (2).gz"},
               {"README", "README (2)"},
               {".hidden", ".hidden (2)"}};
  for (const auto& c : cases) {
    auto p = (t / c.name).string();
    // With nothing at the path the name comes back unchanged. The call just picks a name and
    // doesn't reserve it, so the file has to be written before the next call gives "(2)".
    EXPECT_EQ(free_name(p), p);
    write_file(p, "x");
    EXPECT_EQ(free_name(p), (t / c.second).string());
  }
  // A dangling link counts as something; the next number is used.
  auto p = (t / "photo.jpg").string();
  // The link's target doesn't exist, so a check that follows links would report the name as free.
  // The link itself has to be looked at.
  fs::create_symlink(t / "nowhere", t / "photo (2).jpg");
  EXPECT_EQ(free_name(p), (t / "photo (3).jpg").string());
}

// A file counts as the same when it is a regular file, its size is equal and its time is less than
// two seconds away. The bytes are not compared here; that is left to verification.
TEST(CopierHelpers, SameFileAndExistingCopy) {
  TempDir t;
  const double when = 1'700'000'000.0;
  // The time is set after the body, because writing the file would move its modification time to
  // now.
  auto put = [&](const std::string& name, const std::string& body, double mt) {
    write_file(t / name, body);
    set_mtime(t / name, mt);
  };
  put("a.jpg", "1234", when);
  // The limit of two seconds is exclusive: 1.9 seconds apart still matches, exactly 2.0 doesn't.
  EXPECT_TRUE(same_file((t / "a.jpg").string(), 4, when + 1.9));
  EXPECT_FALSE(same_file((t / "a.jpg").string(), 4, when + 2.0));
  EXPECT_FALSE(same_file((t / "a.jpg").string(), 5, when));
  EXPECT_FALSE(same_file((t / "missing.jpg").string(), 4, when));
  // A directory has to be turned down whatever its size and time are, otherwise a folder with the
  // file's name could pass for a finished copy.
  fs::create_directory(t / "dir.jpg");
  EXPECT_FALSE(same_file((t / "dir.jpg").string(), 0, when));

  // plain and (2) differ, (3) identical: (3) is reused.
  put("b.jpg", "other", when);
  put("b (2).jpg", "other", when);
  put("b (3).jpg", "1234", when);
  // "other" is 5 bytes and the wanted size is 4, so the plain name and (2) are ruled out by size.
  // The search goes on for as long as the numbered names are taken.
  EXPECT_EQ(existing_copy((t / "b.jpg").string(), 4, when), (t / "b (3).jpg").string());
  // plain differs, (2) missing, (3) identical: the gap ends the search.
  put("c.jpg", "other", when);
  put("c (3).jpg", "1234", when);
  EXPECT_EQ(existing_copy((t / "c.jpg").string(), 4, when), std::nullopt);
  // plain missing, (2) identical: (2) is reused.
  put("d (2).jpg", "1234", when);
  // A missing plain name doesn't end the search, unlike a gap among the numbered names: (2) is
  // still tried and matches.
  EXPECT_EQ(existing_copy((t / "d.jpg").string(), 4, when), (t / "d (2).jpg").string());
}

// This is the last step of a copy, from the temporary name to the final one. If the final name is
// taken it must throw file_exists, name the target in the message and leave both files as they
// were, so that the caller can pick another name.
TEST(CopierHelpers, LinkOrRenameNeverReplaces) {
  TempDir t;
  write_file(t / ".a.tmp", "new");
  write_file(t / "a", "old");
  try {
    _link_or_rename((t / ".a.tmp").string(), (t / "a").string());
    ADD_FAILURE() << "replaced an existing file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_exists);
    EXPECT_NE(std::string(e.what()).find((t / "a").string()), std::string::npos);
  }
  EXPECT_EQ(read_file(t / "a"), "old");
  EXPECT_EQ(read_file(t / ".a.tmp"), "new");

  _link_or_rename((t / ".a.tmp").string(), (t / "b").string());
  EXPECT_EQ(read_file(t / "b"), "new");
  // After success the temporary name has to be gone too; a hard link alone would leave the file
  // under both names.
  EXPECT_FALSE(fs::exists(t / ".a.tmp"));
}

// Here a taken name is reported by returning false, not by throwing, and the file under that name
// keeps its content.
TEST(CopierHelpers, RenameFallbackNeverReplaces) {
  TempDir t;
  write_file(t / "tmp", "new");
  write_file(t / "taken", "old");
  EXPECT_FALSE(sys::rename_noreplace((t / "tmp").string(), (t / "taken").string()));
  EXPECT_EQ(read_file(t / "taken"), "old");
  EXPECT_TRUE(sys::rename_noreplace((t / "tmp").string(), (t / "free").string()));
  EXPECT_EQ(read_file(t / "free"), "new");
}

TEST(CopierChecksum, Blake2bMatchesReferenceVectors) {
  // RFC 7693 appendix A: BLAKE2b-512("abc").
  Blake2b b(64);
  // The constructor's argument is the digest length in bytes, so 64 gives the 128 hex digits
  // compared below.
  b.update("abc", 3);
  auto d = b.digest();
  std::string h;
  for (auto x : d) {
    char buf[3];
    // Two hex digits and the closing zero fill the three bytes of buf exactly. The padding in %02x
    // keeps the leading zero of bytes below 16.
    std::snprintf(buf, sizeof buf, "%02x", x);
    h += buf;
  }
  EXPECT_EQ(h,
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // The 16-byte form as Python's hashlib.blake2b(digest_size=16) gives it,
  // fed in pieces across block boundaries.
  Blake2b s(16);
  s.update("a", 1);
  s.update("bc", 2);
  auto d16 = s.digest();
  ASSERT_EQ(d16.size(), 16u);
  std::string h16;
  for (auto x : d16) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", x);
    h16 += buf;
  }
  EXPECT_EQ(h16, "cf4ab791c62b8d2b2109c90275287816");

  std::string big(300, 'q');
  Blake2b whole(16), parts(16);
  whole.update(big.data(), big.size());
  // BLAKE2b works on blocks of 128 bytes. Pieces of 7 don't divide 128 or 256, so pieces straddle
  // both boundaries; 42 full pieces make 294 bytes and the min cuts the last one to 6.
  for (std::size_t i = 0; i < big.size(); i += 7) parts.update(big.data() + i, std::min<std::size_t>(7, big.size() - i));
  EXPECT_EQ(whole.digest(), parts.digest());
}

// The digest must not depend on the read size. The extra 17 bytes make the file no multiple of
// either buffer, so both runs end with a short read.
TEST(CopierChecksum, HashFileIsCanonicalHex) {
  TempDir t;
  auto data = random_bytes(3 * 1024 * 1024 + 17);
  write_file(t / "f", data);
  auto a = hash_file((t / "f").string(), 1024 * 1024);
  auto b = hash_file((t / "f").string(), 4096);
  EXPECT_EQ(a, b);
  // 16 bytes of digest written as lower-case hex. Checksums are stored and compared as text, so
  // the form has to be the same each time.
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
#ifdef ORVID_HAVE_XXHASH
  // With xxHash built in, the result has to equal the library's own 128-bit hash, high half first.
  // Swapping the halves would still give 32 hex digits, and the checks above wouldn't notice.
  XXH128_hash_t h = XXH3_128bits(data.data(), data.size());
  char want[33];
  std::snprintf(want, sizeof want, "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                static_cast<unsigned long long>(h.low64));
  EXPECT_EQ(a, want);
#endif
}

// ---------------------------------------------------------------- copy jobs

TEST(CopyJobRun, CopiesFolderToEveryDestinationAndRecordsIt) {
  // The source mixes the cases a job treats differently: ordinary files, an empty one, a .DS_Store
  // that is skipped without being reported, and a link that is skipped and reported. That leaves 4
  // files, or 8 item rows over two destinations, plus one "not copied" row for the link.
  Env env;
  FakeThumbs thumbs;
  env.host.thumbq = &thumbs;
  auto src = env.dir("card/Shoot");
  write_file(fs::path(src) / "DCIM/IMG_0001.CR3", random_bytes(300'000, 1));
  write_file(fs::path(src) / "DCIM/IMG_0002.CR3", random_bytes(20'000'000, 2));
  write_file(fs::path(src) / "empty.txt", "");
  write_file(fs::path(src) / ".DS_Store", "junk");
  write_file(fs::path(src) / "CacheClip/x.bin", "cache copied too");
  fs::create_symlink(fs::path(src) / "DCIM", fs::path(src) / "link");
  // The half second shows that the fraction of the time is carried over and not just whole
  // seconds. It is set after the write, which would otherwise change it.
  set_mtime(fs::path(src) / "DCIM/IMG_0001.CR3", 1'600'000'000.5);
  auto d1 = env.dir("drive1/Backup");
  auto d2 = env.dir("drive2/Backup");
  // The volumes are the parents of the destination folders, so catalogue paths start with Backup/.
  // The first one has a label, Shelf A, and the second has none and appears in the message by its
  // folder name, drive2.
  env.host.add_volume("drv-one", env.dir("drive1"), "external", "Shelf A");
  env.host.add_volume("drv-two", env.dir("drive2"), "external");

  auto row = env.run({src}, {d1, d2});
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(row["verified"], 1);
  // A job can be done and verified and still carry text in error: here it is a note about what was
  // left out, not a failure. Read status to learn how the job ended.
  EXPECT_EQ(row["error"], "1 item(s) were not copied (1 link).");
  EXPECT_EQ(row["total_files"], 4);
  EXPECT_EQ(row["done_files"], 4);
  EXPECT_EQ(row["done_bytes"], row["total_bytes"]);
  EXPECT_EQ(row["title"], "Copy Shoot");
  EXPECT_EQ(row["operator"], "anna");
  // The drive ids are stored as JSON text in the order of the destinations, so this compares a
  // string and not an array.
  EXPECT_EQ(row["dest_drives"], "[\"drv-one\",\"drv-two\"]");

  for (const auto& d : {d1, d2}) {
    for (const char* rel : {"DCIM/IMG_0001.CR3", "DCIM/IMG_0002.CR3", "empty.txt", "CacheClip/x.bin"})
      EXPECT_EQ(read_file(fs::path(d) / "Shoot" / rel), read_file(fs::path(src) / rel)) << d << rel;
    EXPECT_FALSE(fs::exists(fs::path(d) / "Shoot/.DS_Store"));
    EXPECT_FALSE(fs::exists(fs::path(d) / "Shoot/link"));
    EXPECT_NEAR(mtime_of(fs::path(d) / "Shoot/DCIM/IMG_0001.CR3"), 1'600'000'000.5, 0.01);
    // dbparts lists the temporary files below a folder; a finished job leaves none.
    EXPECT_TRUE(dbparts(d).empty());
  }

  auto items = env.db.q("SELECT * FROM copy_items WHERE job_id = ? AND status = 'not copied'", {row["id"]});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["src"], src + "/link");
  EXPECT_EQ(items[0]["error"], "link");
  items = env.db.q("SELECT * FROM copy_items WHERE job_id = ? AND status != 'not copied'", {row["id"]});
  ASSERT_EQ(items.size(), 8u);
  for (const auto& it : items) {
    EXPECT_EQ(it["status"], "verified");
    EXPECT_EQ(it["checksum"], hash_file(it["src"].get<std::string>(), 1 << 20));
    EXPECT_TRUE(it["error"].is_null());
  }
  auto files = env.db.q("SELECT drive_id, path FROM files WHERE present = 1 ORDER BY drive_id, path");
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(files[0]["drive_id"], "drv-one");
  // Paths sort by byte value here, so CacheClip comes before DCIM and empty.txt. The path is
  // relative to the drive, not to the chosen destination folder.
  EXPECT_EQ(files[0]["path"], "Backup/Shoot/CacheClip/x.bin");

  auto done = env.events("job_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["message"], "✔ Copy Shoot: 4 files, " + human(row["total_bytes"].get<std::int64_t>()) +
                                    " → Shelf A, drive2 (verified), 1 not copied");
  // An event has room for one drive, and with two destinations it is the first one's.
  EXPECT_EQ(done[0]["drive_id"], "drv-one");
  EXPECT_EQ(env.events("job_failed").size(), 0u);

  // The fake host notes a "+" when the job asks for a destination to be ignored and a "-" when
  // that ends. Both folders are added before either is taken off, and a missing "-" would leave a
  // folder ignored after the job.
  EXPECT_EQ(env.host.ignores, (std::vector<std::string>{"+" + d1, "+" + d2, "-" + d1, "-" + d2}));
  // Four entries for eight copies: a file is queued once, not once for each destination.
  EXPECT_EQ(thumbs.queued.size(), 4u);
  EXPECT_TRUE(env.eng->active().empty());
}

TEST(CopyJobRun, ContentsOnlyCopiesWhatIsInsideAndSingleFilesByName) {
  Env env;
  auto src = env.dir("card");
  write_file(fs::path(src) / "DCIM/a.jpg", "a");
  write_file(env.tmp / "single.jpg", "s");
  auto d = env.dir("out");
  // The last argument asks for the contents only, so the file lands in out/DCIM and not in
  // out/card/DCIM.
  auto row = env.run({src}, {d}, true);
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(read_file(fs::path(d) / "DCIM/a.jpg"), "a");
  row = env.run({(env.tmp / "single.jpg").string()}, {d});
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(read_file(fs::path(d) / "single.jpg"), "s");
}

TEST(CopyJobRun, DifferentFileIsKeptAndCopyGetsNumberedName) {
  Env env;
  auto src = env.dir("src/Shoot");
  write_file(fs::path(src) / "IMG_0001.CR3", "new content");
  auto d = env.dir("dest");
  // The file already there is 16 bytes and the new one 11, so the size alone tells them apart,
  // whatever their times.
  write_file(fs::path(d) / "Shoot/IMG_0001.CR3", "older, different");

  auto row = env.run({src}, {d});
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(row["error"],
            "1 file(s) with the same name but different content were already there. Nothing was replaced: the new "
            "copies were saved as \"… (2)\", e.g. IMG_0001 (2).CR3");
  EXPECT_EQ(read_file(fs::path(d) / "Shoot/IMG_0001.CR3"), "older, different");
  EXPECT_EQ(read_file(fs::path(d) / "Shoot/IMG_0001 (2).CR3"), "new content");
  auto items = env.items(row["id"]);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["dest"], d + "/Shoot/IMG_0001 (2).CR3");

  // Run again: the numbered copy is recognised, nothing new is written.
  auto again = env.run({src}, {d});
  // Recognising the earlier copy goes by size and modification time, which is why copies have to
  // keep the source's time. Unlike the first run, this one leaves error null, since no new
  // numbered copy was made.
  EXPECT_EQ(again["status"], "done");
  EXPECT_TRUE(again["error"].is_null());
  EXPECT_FALSE(fs::exists(fs::path(d) / "Shoot/IMG_0001 (3).CR3"));
  EXPECT_EQ(env.items(again["id"])[0]["dest"], d + "/Shoot/IMG_0001 (2).CR3");
}

TEST(CopyJobRun, SameNameFromTwoSourcesGetsTwoNames) {
  Env env;
  write_file(env.tmp / "s1/x.jpg", "from the first card");
  write_file(env.tmp / "s2/x.jpg", "from the second");
  write_file(env.tmp / "s3/x.jpg", "from the first card");
  set_mtime(env.tmp / "s1/x.jpg", 1'650'000'000);
  set_mtime(env.tmp / "s3/x.jpg", 1'650'000'000);
  auto d = env.dir("out");
  auto row = env.run({(env.tmp / "s1/x.jpg").string(), (env.tmp / "s2/x.jpg").string(),
                      (env.tmp / "s3/x.jpg").string()},
                     {d});
  EXPECT_EQ(row["status"], "done") << row["error"];
  EXPECT_EQ(read_file(fs::path(d) / "x.jpg"), "from the first card");
  EXPECT_EQ(read_file(fs::path(d) / "x (2).jpg"), "from the second");
  EXPECT_FALSE(fs::exists(fs::path(d) / "x (3).jpg"));  // the third is the first one again
  // Ordering by rowid gives the rows in the order they were added, so items[2] belongs to the
  // third source.
  auto items = env.db.q("SELECT src, dest FROM copy_items WHERE job_id = ? ORDER BY rowid", {row["id"]});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2]["dest"], d + "/x.jpg");
}

// The job's own new folders are not looked at before each copy; what it has
// named there, and whatever another program puts there meanwhile, still count.
TEST(CopyJobRun, NamesInAFolderTheJobMadeAreStillChecked) {
  struct Case {
    const char* second;   // content of the second source's file
    double second_time;   // its modification time
    bool numbered;        // a second copy is made as "a (2).jpg"
  };
  // Against the first file of 19 bytes, the second case differs in size (13 bytes) and the third
  // in time: 10 seconds is beyond the two that are allowed.
  const Case cases[] = {
      {"from the first card", 1'650'000'000, false},  // the same file again: already there
      {"another file!", 1'650'000'000, true},         // same name, other content
      {"from the first card", 1'650'000'010, true},   // same bytes, another time
  };
  for (const auto& c : cases) {
    Env env;
    write_file(env.tmp / "s1/P/a.jpg", "from the first card");
    write_file(env.tmp / "s2/P/a.jpg", c.second);
    set_mtime(env.tmp / "s1/P/a.jpg", 1'650'000'000);
    set_mtime(env.tmp / "s2/P/a.jpg", c.second_time);
    auto d = env.dir("out");
    // Both sources are folders named P, so they merge into one out/P that this job creates itself.
    // The second a.jpg therefore meets a name given out moments before by the same job.
    auto row = env.run({(env.tmp / "s1/P").string(), (env.tmp / "s2/P").string()}, {d});
    EXPECT_EQ(row["status"], "done") << row["error"];
    EXPECT_EQ(read_file(fs::path(d) / "P/a.jpg"), "from the first card");
    EXPECT_EQ(fs::exists(fs::path(d) / "P/a (2).jpg"), c.numbered) << c.second;
    const auto items = env.db.q("SELECT dest, checksum FROM copy_items WHERE job_id = ? ORDER BY rowid", {row["id"]});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1]["dest"], d + (c.numbered ? "/P/a (2).jpg" : "/P/a.jpg")) << c.second;
    EXPECT_EQ(items[1]["checksum"].is_null(), !c.numbered) << c.second;  // null: found already there
    // A file found already in place still counts as done, so the count reaches 2 in all three
    // cases.
    EXPECT_EQ(row["done_files"], 2);
  }
}

// The hook puts a file under the final name while the copy is still being written to its temporary
// one. The check made beforehand can't have seen it, so the last step has to refuse to replace it,
// and the job then takes the next free number.
TEST(CopyJobRun, FileAppearingInTheJobsNewFolderIsNeverReplaced) {
  Env env;
  write_file(env.tmp / "src/Shoot/a.jpg", "our copy");
  auto d = env.dir("out");
  const auto intruder = fs::path(d) / "Shoot/a.jpg";
  env.eng->set_test_hooks({.after_chunk = [&](const std::string&, std::int64_t) {
    if (!fs::exists(intruder)) write_file(intruder, "put there by another program");
  }});
  auto row = env.run({(env.tmp / "src/Shoot").string()}, {d});
  EXPECT_EQ(row["status"], "done") << row["error"];
  EXPECT_EQ(row["verified"], 1);
  EXPECT_EQ(read_file(intruder), "put there by another program");
  EXPECT_EQ(read_file(fs::path(d) / "Shoot/a (2).jpg"), "our copy");
  const auto items = env.items(row["id"]);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["dest"], d + "/Shoot/a (2).jpg");
  EXPECT_TRUE(dbparts(d).empty());
}

TEST(CopyJobRun, FileAlreadyOnOneDestinationIsCopiedToTheOtherOnly) {
  Env env;
  auto src = env.dir("src");
  write_file(fs::path(src) / "f.jpg", "payload");
  set_mtime(fs::path(src) / "f.jpg", 1'650'000'000);
  auto d1 = env.dir("d1");
  auto d2 = env.dir("d2");
  write_file(fs::path(d1) / "f.jpg", "payload");
  // 1.5 seconds is inside the two-second allowance, so this file is taken as the same one.
  set_mtime(fs::path(d1) / "f.jpg", 1'650'000'001.5);
  // The bytes would be equal even if the file had been written anew, so comparing content proves
  // nothing here; the file's identity does.
  const auto id_before = orvid::testing::file_identity(fs::path(d1) / "f.jpg");

  auto row = env.run({(fs::path(src) / "f.jpg").string()}, {d1, d2});
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(orvid::testing::file_identity(fs::path(d1) / "f.jpg"), id_before) << "the file there was not replaced";
  EXPECT_EQ(read_file(fs::path(d2) / "f.jpg"), "payload");
  auto items = env.items(row["id"]);
  ASSERT_EQ(items.size(), 2u);
  for (const auto& it : items) {
    EXPECT_EQ(it["status"], "verified");
    EXPECT_FALSE(it["checksum"].is_null());
  }
  // "payload" is 7 bytes, and bytes are counted once per source file, not once per destination.
  EXPECT_EQ(row["done_bytes"], 7);
}

// Size and time match, so the job takes the file as already there and copies nothing. Reading it
// again is what uncovers the other bytes; the job then fails, and the file on the destination is
// left as it is.
TEST(CopyJobRun, FileAlreadyEverywhereIsReadAgainForVerification) {
  Env env;
  auto src = env.dir("src");
  write_file(fs::path(src) / "f.jpg", "payload");
  set_mtime(fs::path(src) / "f.jpg", 1'650'000'000);
  auto d = env.dir("d");
  write_file(fs::path(d) / "f.jpg", "PAYLOAD");  // same size and time, other bytes
  set_mtime(fs::path(d) / "f.jpg", 1'650'000'000);

  auto row = env.run({(fs::path(src) / "f.jpg").string()}, {d});
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["error"], "VERIFY FAILED: " + d + "/f.jpg does not match the source.");
  auto items = env.items(row["id"]);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["status"], "already there");
  EXPECT_TRUE(items[0]["checksum"].is_null());
  EXPECT_EQ(read_file(fs::path(d) / "f.jpg"), "PAYLOAD");
}

TEST(CopyJobRun, CorruptedCopyFailsVerificationAndKeepsItsName) {
  Env env;
  auto src = env.dir("src");
  write_file(fs::path(src) / "a.jpg", random_bytes(50'000));
  auto d1 = env.dir("d1");
  auto d2 = env.dir("d2");
  env.eng->set_test_hooks({.before_verify = [&](const std::string&) {
    // Opening for both reading and writing keeps the existing content, where writing alone would
    // truncate the file. The size stays 50'000, so the change at offset 1000 can be found by
    // checksum only.
    std::fstream f(fs::path(d2) / "a.jpg", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('\x5a');
  }});
  auto row = env.run({(fs::path(src) / "a.jpg").generic_string()}, {d1, d2});
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["verified"], 0);
  EXPECT_EQ(row["error"], "VERIFY FAILED: " + d2 + "/a.jpg does not match the source.");
  // The bad copy is left in place under its final name. The job's row and its event name the path,
  // so the user can look at it.
  EXPECT_TRUE(fs::exists(fs::path(d2) / "a.jpg"));
  auto failed = env.events("job_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], "✖ FAILED: Copy a.jpg — VERIFY FAILED: " + d2 + "/a.jpg does not match the source.");
  EXPECT_TRUE(failed[0]["drive_id"].is_null());
  EXPECT_EQ(env.events("job_done").size(), 0u);
  // The rows of the copy stay (committed by the final block).
  EXPECT_EQ(env.items(row["id"]).size(), 2u);
}

// Each setup gets a fresh Env, creates its files there and returns the sources and destinations.
// These problems come to light after the job has been accepted, so they end as a failed row with
// one job_failed event and not as an exception from start.
TEST(CopyJobRun, FailuresEndTheJobWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<std::pair<std::vector<std::string>, std::vector<std::string>>(Env&)> setup;
    std::string want_error_start;
  };
  std::vector<Case> cases = {
      {"empty source",
       [](Env& e) {
         return std::pair{std::vector{e.dir("empty")}, std::vector{e.dir("out")}};
       },
       "Nothing to copy — the source is empty."},
      {"destination listed twice",
       [](Env& e) {
         write_file(e.tmp / "s/a.jpg", "a");
         // Both destinations are the same folder, so the second copy finds its final name taken by
         // the first.
         return std::pair{std::vector{(e.tmp / "s/a.jpg").string()}, std::vector{e.dir("out"), e.dir("out")}};
       },
       (std::string) "File exists"},
      {"destination is a file",
       [](Env& e) {
         write_file(e.tmp / "s/a.jpg", "a");
         write_file(e.tmp / "plainfile", "x");
         // The destination lies below a plain file, so its folder can't be created.
         return std::pair{std::vector{(e.tmp / "s/a.jpg").string()},
                          std::vector{(e.tmp / "plainfile/sub").string()}};
       },
       ""},
  };
  for (auto& c : cases) {
    Env env;
    auto [s, d] = c.setup(env);
    auto row = env.run(s, d);
    EXPECT_EQ(row["status"], "failed") << c.name;
    std::string err = row["error"].is_string() ? row["error"].get<std::string>() : "";
    EXPECT_FALSE(err.empty()) << c.name;
    // The text may stand anywhere in the message. An empty one means that any message will do, for
    // errors whose wording comes from the system.
    if (!c.want_error_start.empty()) {
      EXPECT_NE(err.find(c.want_error_start), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_EQ(env.events("job_failed").size(), 1u) << c.name;
    EXPECT_EQ(env.events("job_done").size(), 0u) << c.name;
    EXPECT_TRUE(dbparts(env.tmp.path()).empty()) << c.name;
    EXPECT_TRUE(env.eng->active().empty()) << c.name;
  }
}

TEST(CopyJobRun, VerificationCanBeTurnedOff) {
  Env env;
  // With this off, the item rows stay at "copied" and the job's verified stays 0, although its
  // status is still done.
  env.cfg.set("verify_copies", false);
  write_file(env.tmp / "s/a.jpg", "a");
  auto row = env.run({(env.tmp / "s/a.jpg").string()}, {env.dir("out")});
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(row["verified"], 0);
  auto done = env.events("job_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0]["message"].get<std::string>().ends_with("(verified)"));
  EXPECT_EQ(env.items(row["id"])[0]["status"], "copied");
}

TEST(CopyJobRun, CancelDuringAFileRemovesOnlyItsTemporaries) {
  Env env;
  // With chunks of 1 MiB the 5 MiB file takes several rounds, which gives the hook a point in the
  // middle of the file to cancel from.
  env.cfg.set("copy_chunk_mb", 1);
  auto src = env.dir("src/S");
  write_file(fs::path(src) / "a_small.jpg", "first");
  write_file(fs::path(src) / "b_big.mov", random_bytes(5 * 1024 * 1024));
  auto d1 = env.dir("d1");
  auto d2 = env.dir("d2");
  std::promise<std::vector<std::string>> seen;
  bool once = false;
  env.eng->set_test_hooks({.after_chunk = [&](const std::string& id, std::int64_t done) {
    // a_small.jpg has 5 bytes, so 2 MiB can't be reached before the big file is being written.
    // once also protects the promise, since setting its value a second time would throw.
    if (once || done < 2 * 1024 * 1024) return;
    once = true;
    // The list is taken before cancel is called, while the temporary files still exist; afterwards
    // the job removes them.
    seen.set_value(dbparts(env.tmp.path()));
    EXPECT_TRUE(env.eng->cancel(id));
  }});
  auto id = env.eng->start({src}, {d1, d2});
  auto parts_during = seen.get_future().get();
  env.eng->wait_idle();
  auto row = env.job(id);
  // The big file was being written to both destinations.
  EXPECT_EQ(std::count_if(parts_during.begin(), parts_during.end(),
                          [](const std::string& p) { return p.find(".b_big.mov.job-") != std::string::npos; }),
            2);
  EXPECT_EQ(row["status"], "cancelled");
  EXPECT_EQ(row["error"], "Cancelled by user");
  EXPECT_FALSE(row["finished_at"].is_null());
  EXPECT_TRUE(dbparts(env.tmp.path()).empty());
  for (const auto& d : {d1, d2}) {
    EXPECT_FALSE(fs::exists(fs::path(d) / "S/b_big.mov"));
    // The file finished before the cancel keeps its final name.
    EXPECT_EQ(read_file(fs::path(d) / "S/a_small.jpg"), "first");
  }
  // ...and its copy and catalogue rows.
  EXPECT_EQ(env.db.q("SELECT dest FROM copy_items WHERE job_id = ? AND dest LIKE '%/S/a_small.jpg'", {id}).size(), 2u);
  EXPECT_EQ(env.db.q("SELECT path FROM files WHERE present = 1 AND path LIKE '%/S/a_small.jpg'").size(), 2u);
  auto failed = env.events("job_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], "✖ Cancelled: Copy S");
  // There is nothing left to stop: cancel returns false for a job that has ended, just as it does
  // for an id that was never used.
  EXPECT_FALSE(env.eng->cancel(id));
  EXPECT_FALSE(env.eng->cancel("job-000000000000"));
}

// The hook parks the copy thread after its first chunk, so the live record stands still while it
// is read. reached tells the test that the thread is parked, and release lets it go on.
TEST(CopyJobRun, ActiveGivesTheLiveRecordWhileRunning) {
  Env env;
  env.cfg.set("copy_chunk_mb", 1);
  write_file(env.tmp / "s/big.mov", random_bytes(3 * 1024 * 1024));
  std::promise<void> reached;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool once = false;
  std::string thread_name;
  env.eng->set_test_hooks({.after_chunk = [&](const std::string&, std::int64_t) {
    if (once) return;
    once = true;
    thread_name = orvid::testing::this_thread_name();
    reached.set_value();
    released.wait();
  }});
  auto id = env.eng->start({(env.tmp / "s/big.mov").string()}, {env.dir("out")}, "My copy");
  reached.get_future().wait();
  auto act = env.eng->active();
  ASSERT_EQ(act.size(), 1u);
  EXPECT_EQ(act[0].id, id);
  EXPECT_EQ(act[0].status, "copying");
  EXPECT_EQ(act[0].title, "My copy");
  EXPECT_EQ(act[0].current_file, "big.mov");
  // One chunk of 1 MiB out of 3 is done. The record already shows it when the hook runs.
  EXPECT_EQ(act[0].done_bytes, 1024 * 1024);
  EXPECT_EQ(thread_name.substr(0, 15), id.substr(0, 15));  // Linux keeps 15 characters
  // This has to come before wait_idle, which would otherwise wait for a thread that is itself
  // waiting.
  release.set_value();
  env.eng->wait_idle();
  EXPECT_TRUE(env.eng->active().empty());
  EXPECT_EQ(env.job(id)["status"], "done");
}

TEST(CopyJobRun, SavesProgressAtMostOnceASecondOnTheHostsClock) {
  Env env;
  env.cfg.set("copy_chunk_mb", 1);
  write_file(env.tmp / "s/big.mov", random_bytes(4 * 1024 * 1024));
  std::vector<std::int64_t> stored;  // done_bytes in the job's row after each chunk
  env.eng->set_test_hooks({.after_chunk = [&](const std::string& id, std::int64_t done) {
    // Reads the row from the database and not the live record, so it shows what was last saved and
    // not how far the copy has come.
    stored.push_back(env.job(id)["done_bytes"].get<std::int64_t>());
    // The clock moves once, after the first of four chunks, by just over a second. The second
    // chunk's save is therefore due and stores 2 MiB; chunks three and four see no more time pass
    // and leave the row alone.
    if (done == 1024 * 1024) env.host.fake_clock.advance(std::chrono::milliseconds(1001));
  }});
  auto row = env.run({(env.tmp / "s/big.mov").string()}, {env.dir("out")});
  EXPECT_EQ(row["status"], "done");
  // Saved with the start; the first chunk is within the second, the clock
  // then moves on, the second chunk is saved, the rest fall within its second.
  EXPECT_EQ(stored, (std::vector<std::int64_t>{0, 2 << 20, 2 << 20, 2 << 20}));
}

TEST(CopyJobRun, DestroyingTheEngineStopsRunningJobs) {
  Env env;
  env.cfg.set("copy_chunk_mb", 1);
  write_file(env.tmp / "s/big.mov", random_bytes(4 * 1024 * 1024));
  std::promise<void> reached;
  bool once = false;
  env.eng->set_test_hooks({.after_chunk = [&](const std::string&, std::int64_t) {
    if (once) return;
    once = true;
    reached.set_value();
    // Gives the test's own thread time to destroy the engine while chunks are still to come;
    // without the pause the copy might finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }});
  auto id = env.eng->start({(env.tmp / "s/big.mov").string()}, {env.dir("out")});
  reached.get_future().wait();
  env.eng.reset();  // must return: the job is cancelled and its thread joined
  // The database belongs to the Env and not to the engine, so the row can still be read after the
  // reset.
  EXPECT_EQ(env.job(id)["status"], "cancelled");
  EXPECT_TRUE(dbparts(env.tmp.path()).empty());
}

// The hold that lets browser tests watch a copy run: copies wait while the
// named file exists, go on when it goes, and a held copy can still be stopped.
TEST(CopyJobRun, HoldFileKeepsCopiesWaitingUntilRemovedOrCancelled) {
  TempDir hold_dir;
  const auto hold = hold_dir / "hold";
  write_file(hold, "");
  // The variable is set before the engine is created and before any job starts, so the hold
  // applies from the first chunk.
  orvid::testing::EnvVar var(HOLD_ENV, hold.string());
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "released" : "engine destroyed");
    // The first round removes the file to release its copy, so the second has to put it back.
    write_file(hold, "");
    Env env;
    env.host.use_system_clock = true;
    env.cfg.set("copy_chunk_mb", 1);
    write_file(env.tmp / "s/big.mov", random_bytes(3 * 1024 * 1024));
    auto id = env.eng->start({(env.tmp / "s/big.mov").string()}, {env.dir("out")});
    // The copy stops after one chunk of 1 MiB. The list may still be empty when first polled,
    // hence the check before act[0].
    ASSERT_TRUE(orvid::testing::eventually([&] {
      auto act = env.eng->active();
      return !act.empty() && act[0].done_bytes == 1024 * 1024;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // long enough to pass the hold if it leaked
    ASSERT_EQ(env.eng->active().at(0).done_bytes, 1024 * 1024);
    if (release) {
      fs::remove(hold);
      env.eng->wait_idle();
      EXPECT_EQ(env.job(id)["status"], "done");
    } else {
      env.eng.reset();  // must return: cancelling ends the hold
      EXPECT_EQ(env.job(id)["status"], "cancelled");
    }
  }
}

#ifdef __linux__
// A destination file system that fills up mid-copy: two folders on one small
// file system each pass the free-space check, the second write runs out.
TEST(CopyJobRun, DiskFullFailsCleanly) {
  Env env;
  auto mnt = env.dir("small");
  // Mounting needs rights that a normal user lacks, so the test is skipped where it is refused.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount tmpfs here";
  // Declared after env and so destroyed before it: the small file system is detached before Env
  // clears its temporary folder, also when a check ends the test early.
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  env.cfg.set("copy_chunk_mb", 1);
  // 700 KiB fits into the 1 MiB file system once, but two copies need 1400 KiB. Each destination
  // passes the check by itself, and the space runs out while writing.
  write_file(env.tmp / "s/a.mov", random_bytes(700 * 1024));
  auto row = env.run({(env.tmp / "s/a.mov").string()}, {mnt + "/one", mnt + "/two"});
  EXPECT_EQ(row["status"], "failed");
  EXPECT_NE(row["error"].get<std::string>().find("No space left on device"), std::string::npos) << row["error"];
  EXPECT_TRUE(dbparts(mnt).empty());
  EXPECT_FALSE(fs::exists(mnt + "/one/a.mov"));
  EXPECT_FALSE(fs::exists(mnt + "/two/a.mov"));

  // Too big for the free space: refused before anything is written.
  write_file(env.tmp / "s2/b.mov", random_bytes(2 * 1024 * 1024));
  row = env.run({(env.tmp / "s2/b.mov").string()}, {mnt + "/three"});
  EXPECT_EQ(row["status"], "failed");
  // 2 MiB is about 0.002 GB, so both figures round to 0.0 in the message.
  EXPECT_EQ(row["error"], "Not enough space on " + mnt + "/three: needs 0.0 GB, has 0.0 GB free.");
  // The destination folder is made before the free space is checked, so after the refusal it
  // exists but is empty.
  EXPECT_TRUE(fs::is_directory(mnt + "/three"));
  EXPECT_TRUE(fs::is_empty(mnt + "/three"));
}

// A process killed mid-copy leaves only temporary files: never a partial file
// under a final name.
TEST(CopyJobRun, KilledProcessLeavesNoPartialFinalFile) {
  TempDir t;
  write_file(t / "s/done.jpg", "small one");
  write_file(t / "s/z_big.mov", random_bytes(6 * 1024 * 1024));
  fs::create_directories(t / "out");
  // Carries one byte from the child to the parent, to say that the copy has got far enough to be
  // killed.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    {
      // The child opens its own database and engine after the fork. Threads and open SQLite
      // connections must not be carried across a fork, so the parent creates neither in this test.
      db::DB db((t / "child.sqlite").string());
      db.upgrade();
      config::Settings cfg(config::DEFAULTS(), (t / "data").string());
      cfg.set("copy_chunk_mb", 1);
      FakeHost host;
      CopyEngine eng(db, cfg, host);
      eng.set_test_hooks({.after_chunk = [&](const std::string&, std::int64_t done) {
        // Stops at least 3 MiB into a job of a little over 6, when done.jpg is complete and
        // z_big.mov is half written.
        if (done >= 3 * 1024 * 1024) {
          char c = 'k';
          (void)!::write(pipefd[1], &c, 1);
          // Keeps the thread here until the kill, so that no cleanup code of the engine can run.
          for (;;) ::pause();
        }
      }});
      eng.start({(t / "s/done.jpg").string(), (t / "s/z_big.mov").string()}, {(t / "out").string()});
      eng.wait_idle();
    }
    ::_exit(3);
  }
  ::close(pipefd[1]);
  char c = 0;
  // Waits until the child is in the middle of the copy. The parent has closed its own writing end,
  // so if the child exits early this reads 0 bytes and fails instead of hanging.
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pipefd[0]);
  // Death by signal shows that the child was still copying; had the job run to its end, the child
  // would have exited with 3.
  EXPECT_TRUE(WIFSIGNALED(status));
  // Whatever has a final name is complete; the rest are temporaries.
  for (auto& e : fs::recursive_directory_iterator(t / "out")) {
    auto name = e.path().filename().string();
    if (name.ends_with(".dbpart")) continue;
    // The sources lie directly in s and are copied by name, so a file's name is enough to find
    // what it should equal.
    EXPECT_EQ(read_file(e.path()), read_file(t / "s" / name)) << name;
  }
  EXPECT_FALSE(fs::exists(t / "out/z_big.mov"));
  auto parts = dbparts(t / "out");
  ASSERT_GE(parts.size(), 1u);
  std::sort(parts.begin(), parts.end());
  // In sorted order a temporary for done.jpg would come before one for z_big.mov, so the last
  // entry is the big file's.
  EXPECT_TRUE(fs::path(parts.back()).filename().string().starts_with(".z_big.mov.job-"));
}
#endif  // tmpfs mounts and fork are Linux's

// ---------------------------------------------------------------- refusals

TEST(CopyEngineStart, RefusalsInOrder) {
  // start checks a request before it creates anything, and throws a UserError with status 400
  // instead of returning an id. The loop uses one engine for all cases, so the checks after it
  // show that none of them left a job row or a folder on the card.
  Env env;
  auto folder = env.dir("drive/Shoot");
  auto inner = env.dir("drive/Shoot/inner");
  auto card = env.dir("card");
  env.host.add_volume("card-1", card, "card");
  write_file(fs::path(folder) / "a.jpg", "a");
  // A link whose target is missing counts as a missing source, although the link itself exists.
  fs::create_symlink(env.tmp / "gone", env.tmp / "dangling");
  // Copying Shoot into its own parent folder would land on Shoot itself, so that destination is
  // refused, as is a.jpg into the folder it lies in. The slash at the end of one source must not
  // hide that inner is inside it.
  struct Case {
    std::vector<std::string> src, dst;
    std::string message;
  } cases[] = {
      {{}, {env.dir("out")}, "Choose a source and at least one destination."},
      {{folder}, {}, "Choose a source and at least one destination."},
      {{(env.tmp / "missing").string()}, {env.dir("out")}, "Source not found: " + (env.tmp / "missing").string()},
      {{(env.tmp / "dangling").string()}, {env.dir("out")}, "Source not found: " + (env.tmp / "dangling").string()},
      {{folder}, {folder}, "Destination can't be inside the source."},
      {{folder + "/"}, {inner}, "Destination can't be inside the source."},
      {{folder}, {env.dir("drive")}, "That destination is where the source already is — choose another folder."},
      {{folder + "/a.jpg"}, {folder}, "That destination is where the source already is — choose another folder."},
      {{folder}, {env.dir("out"), card + "/DCIM"}, "Plenvik never writes to a camera card. Choose a backup drive."},
      // The first failing check wins: a missing source before a card destination.
      {{(env.tmp / "missing").string()}, {card}, "Source not found: " + (env.tmp / "missing").string()},
  };
  for (const auto& c : cases) {
    try {
      env.eng->start(c.src, c.dst);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const UserError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.status, 400);
    }
  }
  env.eng->wait_idle();
  EXPECT_TRUE(env.db.q("SELECT id FROM copy_jobs").empty());
  EXPECT_FALSE(fs::exists(card + "/DCIM"));
  // A sibling whose name merely starts with the source's is not inside it.
  auto id = env.eng->start({folder}, {env.dir("drive/Shoot2")});
  env.eng->wait_idle();
  EXPECT_EQ(env.job(id)["status"], "done");
}

TEST(CopyEngineStart, QueuedRecordAndDefaultTitle) {
  Env env;
  auto card = env.dir("Volumes/CARD");
  write_file(fs::path(card) / "DCIM/a.jpg", "a");
  // An empty hook has to be accepted: the copy goes on without calling it.
  env.eng->set_test_hooks({.after_chunk = nullptr});
  auto id = env.eng->start({card + "/"}, {env.dir("out")});
  // "job-" and 12 hex digits make 16 characters.
  EXPECT_EQ(id.size(), 16u);
  EXPECT_TRUE(id.starts_with("job-"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  env.eng->wait_idle();
  auto row = env.job(id);
  // The source was given with a slash at its end; the title still takes the last folder's name and
  // not the empty piece after the slash.
  EXPECT_EQ(row["title"], "Copy CARD");
  EXPECT_EQ(row["source_path"], plat::real(card));
}

// ---------------------------------------------------------------- offload

struct OffloadEnv : Env {
  std::string card, a, b;
  // Sets up one camera card and two backup drives as volumes, and gives the card a photo and a
  // small side file. The kind "card" is what makes the engine refuse it as a destination.
  OffloadEnv() {
    card = dir("Volumes/EOS_DIGITAL");
    a = dir("Volumes/Backup A");
    b = dir("Volumes/Backup B");
    host.add_volume("card-1", card, "card");
    host.add_volume("drv-a", a, "external");
    host.add_volume("drv-b", b, "external");
    write_file(fs::path(card) / "DCIM/100CANON/IMG_0001.CR3", random_bytes(10'000, 7));
    write_file(fs::path(card) / "MISC/info.dat", "x");
  }
};

TEST(CopyEngineOffload, CopiesCardContentsIntoTheLayoutOnEveryDrive) {
  OffloadEnv env;
  // The blanks and the slash in the couple's name are deliberate. The title drops the outer blanks
  // but otherwise keeps what was typed, A/B., while the folder uses the safe form, A-B.
  auto id = env.eng->start_offload(env.card, {env.a, env.b}, "2025-06-14", " A/B. ", "CV");
  env.eng->wait_idle();
  auto row = env.job(id);
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(row["mode"], "card_offload");
  EXPECT_EQ(row["title"], "A/B. · CV Card 1");
  for (const auto& m : {env.a, env.b}) {
    auto base = fs::path(m) / "Weddings/2025-06 June/A-B/CV/Card 1";
    EXPECT_EQ(read_file(base / "DCIM/100CANON/IMG_0001.CR3"),
              read_file(fs::path(env.card) / "DCIM/100CANON/IMG_0001.CR3"));
    EXPECT_EQ(read_file(base / "MISC/info.dat"), "x");
  }
  EXPECT_EQ(env.eng->next_card_number({env.a, env.b}, "2025-06-14", "A/B.", "CV"), 2);
  // Numbers run separately for each card type: CV already has Card 1, and CP starts at 1.
  EXPECT_EQ(env.eng->next_card_number({env.a}, "2025-06-14", "A/B.", "CP"), 1);
}

TEST(CopyEngineOffload, CardNumbersFollowFoldersAndRunningJobs) {
  OffloadEnv env;
  // With an empty setting the folder name falls back to Weddings, as the path below shows.
  env.cfg.set("offload_root_folder", "");
  auto target = env.eng->offload_target(env.a, "2025-06-14", "Anna & Ben", "CV");
  EXPECT_EQ(target, plat::real(env.a) + "/Weddings/2025-06 June/Anna & Ben/CV");
  fs::create_directories(fs::path(target) / "Card 1");
  fs::create_directories(fs::path(target) / "Card 03");
  write_file(fs::path(target) / "Card x", "not a card folder");
  write_file(fs::path(target) / "Card 9 old", "not a card folder");
  // The next number is one above the highest found on any of the drives asked about. Card 1 and
  // Card 03 on drive A give 4; the gap at 2 is not filled, and drive B having no such folder
  // changes nothing. The next check swaps the drives and expects the same.
  EXPECT_EQ(env.eng->next_card_number({env.a, env.b}, "2025-06-14", "Anna & Ben", "CV"), 4);
  EXPECT_EQ(env.eng->next_card_number({env.b, env.a}, "2025-06-14", "Anna & Ben", "CV"), 4);

  // A running offload holds its number even before its folder exists.
  env.cfg.set("copy_chunk_mb", 1);
  write_file(fs::path(env.card) / "DCIM/big.mov", random_bytes(3 * 1024 * 1024));
  std::promise<void> reached, release;
  auto released = release.get_future().share();
  std::atomic<bool> once{false};
  env.eng->set_test_hooks({.after_chunk = [&](const std::string&, std::int64_t) {
    // exchange sets the flag and returns the old value in one step, so exactly one call goes on to
    // set the promise and wait.
    if (once.exchange(true)) return;
    reached.set_value();
    released.wait();
  }});
  auto id = env.eng->start_offload(env.card, {env.b, env.a}, "2025-06-20", "Cleo", "TV");
  reached.get_future().wait();
  // The parked job is Card 1 for both of its drives, so asking about either one alone already
  // gives 2.
  EXPECT_EQ(env.eng->next_card_number({env.a}, "2025-06-20", "Cleo", "TV"), 2);
  EXPECT_EQ(env.eng->next_card_number({env.b}, "2025-06-20", "Cleo", "TV"), 2);
  release.set_value();
  env.eng->wait_idle();
  EXPECT_EQ(env.job(id)["status"], "done");
}

// Picking a number and reserving it has to be one step. If two starts could both look before
// either had reserved, they would get the same number and copy into the same folder.
TEST(CopyEngineOffload, SimultaneousOffloadsGetDifferentCardNumbers) {
  OffloadEnv env;
  constexpr int N = 6;
  std::vector<std::future<std::string>> starts;
  for (int i = 0; i < N; ++i)
    starts.push_back(std::async(std::launch::async, [&] {
      return env.eng->start_offload(env.card, {env.a, env.b}, "2025-07-01", "Dee", "CP");
    }));
  std::set<std::string> titles;
  std::vector<std::string> ids;
  // get waits for the start to return and passes on any exception it threw, so a refused offload
  // fails the test here.
  for (auto& f : starts) ids.push_back(f.get());
  env.eng->wait_idle();
  // The title ends in the card number and the six requests are otherwise equal, so six different
  // titles mean six different numbers.
  for (const auto& id : ids) titles.insert(env.job(id)["title"].get<std::string>());
  EXPECT_EQ(titles.size(), static_cast<std::size_t>(N));
  // The numbers also have to be 1 to 6 with no gap, each with its folder on drive A.
  for (int n = 1; n <= N; ++n)
    EXPECT_TRUE(fs::exists(fs::path(env.a) / ("Weddings/2025-07 July/Dee/CP/Card " + std::to_string(n)))) << n;
}

// An offload has its own checks for card type, date, couple and drives on top of those a plain
// copy makes. The couple's name counts as missing when it is just blanks, and one card among the
// destinations is enough to refuse the whole request.
TEST(CopyEngineOffload, Refusals) {
  OffloadEnv env;
  auto other_card = env.dir("Volumes/SD2");
  env.host.add_volume("card-2", other_card, "card");
  struct Case {
    std::string card;
    std::vector<std::string> dests;
    std::string date, couple, type, message;
  } cases[] = {
      {env.card, {env.a}, "2025-06-14", "Anna", "XX", "Unknown card type XX"},
      {env.card, {env.a}, "2025-6-1", "Anna", "CV", "Wedding date must be YYYY-MM-DD"},
      {env.card, {env.a}, "", "Anna", "CV", "Wedding date must be YYYY-MM-DD"},
      {env.card, {env.a}, "2025-13-01", "Anna", "CV", "Wedding date must be YYYY-MM-DD"},
      {env.card, {env.a}, "2025-00-01", "Anna", "CV", "Wedding date must be YYYY-MM-DD"},
      {env.card, {env.a}, "2025-06-14", "   ", "CV", "Enter the couple name"},
      {env.card, {}, "2025-06-14", "Anna", "CV", "Choose the backup drives"},
      {env.card, {env.a, other_card}, "2025-06-14", "Anna", "CV",
       "Plenvik never writes to a camera card. Choose a backup drive."},
      // A card into itself is caught by the earlier inside-the-source check.
      {env.card, {env.card}, "2025-06-14", "Anna", "CV", "Destination can't be inside the source."},
  };
  for (const auto& c : cases) {
    try {
      env.eng->start_offload(c.card, c.dests, c.date, c.couple, c.type);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const UserError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.status, 400);
    }
  }
  // The refusals come before any folder is made, so neither the backup drive nor the other card
  // has gained one.
  EXPECT_FALSE(fs::exists(fs::path(env.a) / "Weddings"));
  EXPECT_FALSE(fs::exists(fs::path(other_card) / "Weddings"));
  EXPECT_TRUE(env.db.q("SELECT id FROM copy_jobs").empty());
  // The type becomes a folder in the path, so it has to be one of the known types here as well;
  // "../.." would lead out of the couple's folder.
  EXPECT_THROW(env.eng->offload_target(env.a, "2025-06-14", "Anna", "../.."), UserError);
}

}  // namespace
}  // namespace orvid::copier

// Copies of the folders real cards and projects hold: sources that change
// while they are read, entries that can't be copied, long names and deep
// trees, permissions, and the order in which small files get their names.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>

#include "orvid/indexer.h"
#include "tests/test_copier_fixture.h"

namespace orvid::copier {
namespace {

using orvid::testing::NoReadOverride;

// Signed 64-bit like the byte counts the hooks receive, so a test such as `done < 2 * MB` compares
// values of the same type.
constexpr std::int64_t MB = 1024 * 1024;

// Rows the job recorded as left out, with the reason in `error`. The order by src lets tests
// compare against a fixed list, whatever order the engine met the entries in.
std::vector<db::Row> not_copied(Env& env, const std::string& id) {
  return env.db.q("SELECT src, error FROM copy_items WHERE job_id = ? AND status = 'not copied' ORDER BY src", {id});
}

// ---------------------------------------------------------------- the source changes

TEST(CopySourceChanges, ChangedSourceFailsAndIsNeverPublished) {
  // One way of changing the source. `during_copy` picks the hook that makes the change and also
  // the expected outcome for the final name, so the two must agree.
  struct Case {
    const char* name;
    bool during_copy;  // else between the copy and its verification
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"truncated", true, [](const fs::path& p) { fs::resize_file(p, 1 * MB); }},
      {"appended", true, [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more bytes"; }},
      {"overwritten in place", true,
       [](const fs::path& p) {
         // Opening with both in and out keeps the existing bytes; out alone would empty the file
         // and turn this case into another truncation.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // The offset lies in the third 1 MB chunk, past the first one the hook waits for. The
         // size stays at 3 MB, so a check of the size alone would miss this change.
         f.seekp(2 * MB + 10);
         f << "changed";
       }},
      {"overwritten before verify", false,
       [](const fs::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // Byte 10 is in the first chunk, which has long been copied when verification begins.
         // Again the size is unchanged.
         f.seekp(10);
         f << "changed";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    // With 1 MB chunks the 3 MB source takes several steps, so the first after_chunk call comes
    // while part of the file is still to be read.
    env.cfg.set("copy_chunk_mb", 1);
    const fs::path src = fs::path(env.dir("card")) / "A001.MOV";
    write_file(src, random_bytes(3 * MB, 5));
    // A time far in the past makes the later write move the modification time by years, even on
    // file systems with coarse time stamps.
    set_mtime(src, 1'600'000'000);
    const auto dst = env.dir("drive/Backup");
    // The hook can be called once per chunk and from the job's thread. The exchange lets just the
    // first call through; otherwise the append case would grow the file again after later chunks.
    std::atomic<bool> changed{false};
    auto change_once = [&] {
      if (!changed.exchange(true)) c.change(src);
    };
    if (c.during_copy)
      env.eng->set_test_hooks({.after_chunk = [&](const std::string&, std::int64_t) { change_once(); }});
    else
      env.eng->set_test_hooks({.before_verify = [&](const std::string&) { change_once(); }});

    auto row = env.run({src.string()}, {dst});
    // Shows that the hook really ran, so a failure for some other reason can't pass as a detected
    // change.
    EXPECT_TRUE(changed);
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["verified"], 0);
    EXPECT_EQ(row["error"], "The source changed while it was being copied: " + src.generic_string());
    // A change during the copy must leave nothing under the final name. In the last case the copy
    // already has its name when verification starts, and the file is expected to stay there
    // although the job fails.
    EXPECT_EQ(fs::exists(fs::path(dst) / "A001.MOV"), !c.during_copy);
    EXPECT_TRUE(dbparts(dst).empty());
    ASSERT_EQ(env.events("job_failed").size(), 1u);
    EXPECT_EQ(env.events("job_done").size(), 0u);
  }
}

// ---------------------------------------------------------------- nothing left out unsaid

#ifndef _WIN32  // links, named pipes and unreadable modes are made with POSIX calls
TEST(CopyPassedOver, EntriesNotCopiedAreListedWithTheirReason) {
  Env env;
  const auto src = env.dir("project/Shoot");
  write_file(fs::path(src) / "a.jpg", "picture");
  write_file(fs::path(src) / "locked/b.jpg", "hidden");
  write_file(fs::path(src) / "secret.xmp", "sidecar");
  // The target is relative to the link's own folder and does exist, so the entry is passed over
  // for being a link and not for being broken.
  fs::create_symlink("a.jpg", fs::path(src) / "alias.jpg");
  // Opening a pipe for reading waits until someone opens it for writing. Nobody does here, so an
  // engine that tried to read it like a file would hang.
  ASSERT_EQ(::mkfifo((fs::path(src) / "pipe").c_str(), 0644), 0);
  ::chmod((fs::path(src) / "locked").c_str(), 0);
  ::chmod((fs::path(src) / "secret.xmp").c_str(), 0);
  const auto dst = env.dir("drive/Backup");

  db::Row row;
  {
    // Mode 0 doesn't stop root from reading. Without this scope a run as root would copy
    // locked/b.jpg and secret.xmp, and the counts below would be wrong.
    NoReadOverride as_a_user;  // the job's thread inherits it
    row = env.run({src}, {dst});
  }
  ::chmod((fs::path(src) / "locked").c_str(), 0755);
  EXPECT_EQ(row["status"], "done");
  EXPECT_EQ(read_file(fs::path(dst) / "Shoot/a.jpg"), "picture");
  EXPECT_FALSE(fs::exists(fs::path(dst) / "Shoot/secret.xmp"));
  EXPECT_EQ(row["done_files"], 1);
  // The total is the sum of the kinds: 1 link + 1 pipe + 2 unreadable = 4. The locked folder
  // counts as one item, because the engine can't see b.jpg inside it.
  EXPECT_EQ(row["error"], "4 item(s) were not copied (1 link, 1 special file, 2 unreadable).");
  const auto rows = not_copied(env, row["id"]);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : rows) got.emplace_back(r["src"], r["error"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{src + "/alias.jpg", "link"},
                                                                    {src + "/locked", "unreadable"},
                                                                    {src + "/pipe", "special file"},
                                                                    {src + "/secret.xmp", "unreadable"}}));
  const auto done = env.events("job_done");
  ASSERT_EQ(done.size(), 1u);
  // Entries passed over don't fail a plain copy, so the closing event has to mention them or the
  // user would take the copy for complete.
  EXPECT_TRUE(done[0]["message"].get<std::string>().ends_with("(verified), 4 not copied")) << done[0]["message"];
}

// The same kind of unreadable folder that a plain copy merely lists must fail an offload, since a
// card may be wiped once its backup is reported as done.
TEST(CopyPassedOver, UnreadableFolderOnACardFailsTheOffload) {
  Env env;
  const auto card = env.dir("card");
  write_file(fs::path(card) / "DCIM/100CANON/IMG_0001.CR3", "raw");
  write_file(fs::path(card) / "DCIM/101CANON/IMG_0002.CR3", "raw too");
  ::chmod((fs::path(card) / "DCIM/101CANON").c_str(), 0);
  env.host.add_volume("card-1", card, "card");
  env.host.add_volume("drv-a", env.dir("drive"), "external");

  std::string id;
  {
    NoReadOverride as_a_user;
    // The arguments become folders on the drive: 2025-06-14 gives "2025-06 June", followed by
    // "Ann", "CV" and "Card 1", as the path checked at the end shows.
    id = env.eng->start_offload(card, {env.tmp.str() + "/drive"}, "2025-06-14", "Ann", "CV");
    // Waiting inside the scope keeps the restriction in force until the job has finished reading,
    // and makes sure the permissions are put back only afterwards.
    env.eng->wait_idle();
  }
  ::chmod((fs::path(card) / "DCIM/101CANON").c_str(), 0755);
  const auto row = env.job(id);
  EXPECT_EQ(row["status"], "failed");
  EXPECT_EQ(row["verified"], 0);
  EXPECT_EQ(row["error"], "1 item(s) on the card could not be read, so the card is not fully backed up: " + card +
                              "/DCIM/101CANON");
  const auto rows = not_copied(env, id);
  // One row for the folder itself; IMG_0002.CR3 gets none because its folder could not be listed.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["error"], "unreadable");
  // What could be read is still backed up.
  EXPECT_EQ(read_file(env.tmp / "drive/Weddings/2025-06 June/Ann/CV/Card 1/DCIM/100CANON/IMG_0001.CR3"), "raw");
  EXPECT_EQ(env.events("job_done").size(), 0u);
}

#endif

#ifdef _WIN32
// Windows: the "\\?\" form of an absolute path takes it past MAX_PATH.
fs::path long_form(const fs::path& p) { return fs::path(L"\\\\?\\" + fs::absolute(p).make_preferred().wstring()); }

// A chain of folders below `root` whose whole path passes the system's limit;
// returns the deepest folder's relative path.
std::string deep_tree(const fs::path& root, int levels) {
  // 200 letters plus the level number stay below the usual limit of 255 for a single name, so only
  // the length of the whole path is put to the test.
  const std::string name(200, 'd');
  std::string rel;
  for (int i = 0; i < levels; ++i) {
    rel += (rel.empty() ? "" : "/") + name + std::to_string(i);
    // Makes a single level, so the parent has to exist from the round before. The long form is
    // needed in each call because the path soon passes the limit.
    EXPECT_TRUE(fs::create_directory(long_form(root / rel)));
  }
  std::ofstream(long_form(root / rel / "deep.txt"), std::ios::binary) << "bottom";
  return rel;
}

// The text of the file at root/rel.
std::string read_deep(const fs::path& root, const std::string& rel) {
  std::ifstream in(long_form(root / rel), std::ios::binary);
  if (!in) return "<no file>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}
#else
// A chain of folders below `root` whose whole path passes the system's limit,
// made one folder at a time; returns the deepest folder's relative path.
std::string deep_tree(const fs::path& root, int levels) {
  const std::string name(200, 'd');
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::string rel;
  for (int i = 0; i < levels; ++i) {
    const std::string n = name + std::to_string(i);
    // The name is resolved from the open folder `dir`, so the system sees about 200 bytes per call
    // and its limit on whole paths doesn't apply.
    EXPECT_EQ(::mkdirat(dir, n.c_str(), 0755), 0);
    // The child is opened before its parent is closed, as it can be reached only through the
    // parent. Just one descriptor is carried from level to level.
    const int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(dir);
    dir = sub;
    rel += (rel.empty() ? "" : "/") + n;
  }
  const int f = ::openat(dir, "deep.txt", O_WRONLY | O_CREAT, 0644);
  EXPECT_EQ(::write(f, "bottom", 6), 6);
  ::close(f);
  ::close(dir);
  return rel;
}

// The text of the file at root/rel, opened one folder at a time.
std::string read_deep(const fs::path& root, const std::string& rel) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  std::size_t from = 0;
  // Takes one folder name per round: for "x/y/deep.txt" it opens x, then y, and leaves `from` at
  // "deep.txt". A failed open makes `dir` negative, which ends the loop before it is used again.
  for (std::size_t slash; dir >= 0 && (slash = rel.find('/', from)) != std::string::npos; from = slash + 1) {
    const int sub = ::openat(dir, rel.substr(from, slash - from).c_str(), O_RDONLY | O_DIRECTORY);
    ::close(dir);
    dir = sub;
  }
  if (dir < 0) return "<no folder>";
  const int f = ::openat(dir, rel.substr(from).c_str(), O_RDONLY);
  ::close(dir);
  if (f < 0) return "<no file>";
  // Enough for the short text deep_tree writes; content beyond 64 bytes would be cut off.
  char buf[64];
  const auto n = ::read(f, buf, sizeof buf);
  ::close(f);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

#endif

TEST(CopyPassedOver, PathsPastTheSystemLimitAreCopied) {
  Env env;
  const auto card = env.dir("card");
  write_file(fs::path(card) / "top.jpg", "top");
#ifdef _WIN32
  // Past MAX_PATH; Wine can't go past Linux's own limit below.
  const std::string rel = deep_tree(card, 3);
  ASSERT_GT(rel.size(), 260u);
#else
  const std::string rel = deep_tree(card, 24);  // about 4,900 bytes below the card
  // Levels 0 to 9 have 201 bytes and 10 to 23 have 202, which with 23 slashes makes 4,861. The
  // check stops the test if the tree no longer passes 4,096, since it would then prove nothing.
  ASSERT_GT(rel.size(), 4096u);
#endif
  const auto dst = env.dir("drive/Backup");

  // The last argument asks for the card's contents, so top.jpg and the chain land directly in the
  // destination without a "card" folder above them.
  const auto row = env.run({card}, {dst}, true);
  EXPECT_EQ(row["status"], "done");
  // The two files are top.jpg and deep.txt; the 3 or 24 folders aren't counted.
  EXPECT_EQ(row["total_files"], 2);
  EXPECT_EQ(row["verified"], 1);
  EXPECT_TRUE(row["error"].is_null()) << row["error"];
  EXPECT_EQ(read_deep(dst, rel + "/deep.txt"), "bottom");
  EXPECT_TRUE(not_copied(env, row["id"]).empty());
}

// ---------------------------------------------------------------- long names

// A UTF-8 name as a path (on Windows a plain string is read in the ANSI code page).
fs::path utf8(const std::string& name) { return fs::path(std::u8string(name.begin(), name.end())); }

TEST(CopyNames, NamesNearTheLimitGetShortTemporaries) {
  Env env;
  env.cfg.set("copy_chunk_mb", 1);
  const auto src = env.dir("card/DCIM");
  std::vector<std::string> names;
  for (std::size_t len : {231u, 240u, 255u}) names.push_back(std::string(len - 4, 'n') + ".MOV");
  // 250 letters and "b.MOV" also make 255 bytes. Temporaries made by simply cutting the name could
  // be the same for both files, and one would then overwrite the other.
  names.push_back(std::string(250, 'n') + "b.MOV");  // begins like the 255-byte one
  // 254 bytes ending in a two-byte letter the cut must not split.
  names.push_back(std::string(226, 'n') + "éééééééééééé.MOV");
  for (std::size_t i = 0; i < names.size(); ++i) write_file(fs::path(src) / utf8(names[i]), random_bytes(1500, i));
  const auto d1 = env.dir("drive1"), d2 = env.dir("drive2");
  std::vector<std::string> temporaries;
  // Names are collected while the temporaries exist, since they are gone when the run returns.
  // Looking in the first drive is enough to see the shortened form.
  env.eng->set_test_hooks({.after_chunk = [&](const std::string&, std::int64_t) {
    for (const auto& p : dbparts(d1)) temporaries.push_back(fs::path(p).filename().string());
  }});

  const auto row = env.run({src}, {d1, d2});
  EXPECT_EQ(row["status"], "done") << row["error"];
  EXPECT_EQ(row["verified"], 1);
  for (const auto& d : {d1, d2})
    for (std::size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(read_file(fs::path(d) / "DCIM" / utf8(names[i])), random_bytes(1500, i)) << names[i].size();
  // With no names gathered, the loop below would pass without checking anything.
  ASSERT_FALSE(temporaries.empty());
  for (const auto& t : temporaries) {
    EXPECT_LE(t.size(), 255u);
    // The indexer must recognise the shortened names too, or it would list half-written copies as
    // files.
    EXPECT_TRUE(indexer::is_copy_temporary(t)) << t;
  }
}

// ---------------------------------------------------------------- permissions

#ifndef _WIN32  // Windows has no permission bits to keep
TEST(CopyPermissions, CopiesKeepTheSourcesBitsFromCreation) {
  // A fixed mask makes the expected bits independent of the shell that starts the tests. It
  // belongs to the whole process, so the old one is put back at the end.
  const mode_t old_mask = ::umask(022);
  for (mode_t mode : {0600, 0640, 0644, 0755, 0666}) {
    SCOPED_TRACE(mode);
    Env env;
    env.cfg.set("copy_chunk_mb", 1);
    const fs::path src = fs::path(env.dir("card")) / "clip.MOV";
    write_file(src, random_bytes(2 * MB, 3));
    ::chmod(src.c_str(), mode);
    const auto dst = env.dir("drive");
    std::vector<mode_t> while_copying;
    env.eng->set_test_hooks({.after_chunk = [&](const std::string&, std::int64_t) {
      for (const auto& p : dbparts(dst)) {
        // Zeroed first, so that a failed stat records mode 0 and shows up as a mismatch below.
        struct stat st {};
        ::stat(p.c_str(), &st);
        while_copying.push_back(st.st_mode & 0777);
      }
    }});
    EXPECT_EQ(env.run({src.string()}, {dst})["status"], "done");
    struct stat st {};
    ASSERT_EQ(::stat((fs::path(dst) / "clip.MOV").c_str(), &st), 0);
    // The mask takes away write access for group and others: 0666 becomes 0644, while 0640 and
    // 0755 stay as they are.
    const mode_t want = mode & ~022;
    EXPECT_EQ(st.st_mode & 0777, want);
    ASSERT_FALSE(while_copying.empty());
    // The temporary must already have the final bits. Setting them after the copy would leave a
    // 0600 source readable by others while a large file is being written.
    for (mode_t m : while_copying) EXPECT_EQ(m, want);
  }
  ::umask(old_mask);
}
#endif

// ---------------------------------------------------------------- batches

TEST(CopyBatches, FinishedSmallFileGetsItsNameBeforeABigOneStarts) {
  Env env;
  env.cfg.set("copy_chunk_mb", 1);
  const auto card = env.dir("card");
  const fs::path small = fs::path(card) / "a.xmp", big = fs::path(card) / "b.MOV";
  write_file(small, std::string(1000, 'x'));
  write_file(big, random_bytes(80 * MB, 9));  // more than one batch holds
  const auto dst = env.dir("drive");
  std::atomic<bool> looked{false};
  bool small_named = false, no_small_temporary = false;
  // A start value the engine can't report, so a look that never happened isn't mistaken for a
  // count of zero.
  std::int64_t done_files = -1;
  env.eng->set_test_hooks({.after_chunk = [&](const std::string&, std::int64_t done) {
    // The 1,000-byte file can't reach 2 MB, so the look happens while the big one is under way.
    // The size is tested first: otherwise an early call would set `looked` and use up the single
    // look.
    if (done < 2 * MB || looked.exchange(true)) return;
    small_named = fs::exists(fs::path(dst) / "a.xmp");
    no_small_temporary = dbparts(dst).size() == 1;  // the big file's own
    // Read from the live job, not the saved row: the small file must count as done while the big
    // one is still being copied.
    done_files = env.eng->active().at(0).done_files;
  }});

  const auto row = env.run({small.string(), big.string()}, {dst});
  EXPECT_EQ(row["status"], "done");
  ASSERT_TRUE(looked);
  EXPECT_TRUE(small_named);
  EXPECT_TRUE(no_small_temporary);
  EXPECT_EQ(done_files, 1);
}

}  // namespace
}  // namespace orvid::copier

namespace orvid::copier {
namespace {

// ---------------------------------------------------------------- names that are not UTF-8

#ifndef _WIN32  // Windows names are UTF-16: no bytes outside UTF-8 to keep
TEST(CopyNames, NamesThatAreNotUtf8AreCopiedAndReported) {
  Env env;
  const auto card = env.dir("card");
  // The bytes 0xff and 0xfe don't occur in UTF-8, and 0xe9 followed by a dot is an unfinished
  // sequence, so both the folder and the file name are invalid as text.
  const std::string odd = "DCIM/101_\xff\xfe";
  write_file(fs::path(card) / odd / "IMG_\xe9.CR3", "raw");
  const auto dst = env.dir("drive");
  env.cfg.set("copy_chunk_mb", 1);

  const auto row = env.run({card + "/DCIM"}, {dst});
  EXPECT_EQ(row["status"], "done") << row["error"];
  EXPECT_EQ(row["verified"], 1);
  EXPECT_EQ(read_file(fs::path(dst) / odd / "IMG_\xe9.CR3"), "raw");
  const auto items = env.items(row["id"]);
  ASSERT_EQ(items.size(), 1u);
  // The stored path must hold the same bytes as the name on disk; with replacement characters in
  // it the copy could not be found again.
  EXPECT_EQ(items[0]["dest"], dst + "/" + odd + "/IMG_\xe9.CR3");
  EXPECT_EQ(env.events("job_done").size(), 1u);
}
#endif

}  // namespace
}  // namespace orvid::copier

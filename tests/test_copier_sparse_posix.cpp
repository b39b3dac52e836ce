// Sparse sources: holes stay holes in the copies, the copies hold the same
// bytes, and the job's speed counts only the bytes read and written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/test_copier_fixture.h"

namespace orvid::copier {
namespace {

constexpr std::int64_t KB = 1024, MB = 1024 * KB;

struct Stretch {
  std::int64_t at;
  std::int64_t len;
};

// A file of `size` bytes holding random data only in `data`; the rest is
// left as holes. Stretches lie on 4 KiB blocks, the unit of holes.
void write_sparse(const fs::path& p, std::int64_t size, const std::vector<Stretch>& data) {
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  unsigned seed = 1;
  for (const auto& s : data) {
    const auto bytes = random_bytes(static_cast<std::size_t>(s.len), seed++);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), s.at), s.len);
  }
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

std::int64_t allocated(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_blocks) * 512 : -1;
}

TEST(CopySparse, HolesStayHolesAndSpeedCountsDataOnly) {
  struct Case {
    const char* name;
    std::int64_t size;
    std::vector<Stretch> data;
  };
  const Case cases[] = {
      {"hole_in_the_middle.mov", 4 * MB, {{0, 16 * KB}, {3 * MB, 8 * KB}, {4 * MB - 4 * KB, 4 * KB}}},
      {"starts_with_a_hole.mov", 4 * MB, {{2 * MB + 4 * KB, 8 * KB}, {4 * MB - 4 * KB, 4 * KB}}},
      {"ends_with_a_hole.mov", 4 * MB, {{0, 12 * KB}}},
      {"all_hole.mov", 3 * MB, {}},
      {"no_hole.mov", 64 * KB, {{0, 64 * KB}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.cfg.set("copy_chunk_mb", 1);  // holes and data longer than one chunk
    const fs::path src = env.tmp / "s" / c.name;
    write_sparse(src, c.size, c.data);
    std::int64_t data_bytes = 0;
    for (const auto& s : c.data) data_bytes += s.len;
    if (data_bytes < c.size && allocated(src) >= c.size) GTEST_SKIP() << "this file system keeps no holes";

    // The live record after the last chunk of the copy pass (the fake clock
    // stands still, so the speed is the bytes it counts per 1 ms).
    JobRecord last;
    env.eng->set_test_hooks({.after_chunk = [&](const std::string&, std::int64_t) { last = env.eng->active().at(0); }});
    const auto row = env.run({src.string()}, {env.dir("d1"), env.dir("d2")});
    EXPECT_EQ(row["status"], "done") << row["error"];
    EXPECT_EQ(row["verified"], 1);
    EXPECT_EQ(last.done_bytes, c.size);
    EXPECT_EQ(last.speed_bps, data_bytes * 1000);

    const std::string want = hash_file(src.string(), MB);
    for (const char* d : {"d1", "d2"}) {
      const fs::path copy = env.tmp / d / c.name;
      EXPECT_EQ(fs::file_size(copy), static_cast<std::uintmax_t>(c.size)) << d;
      EXPECT_EQ(read_file(copy), read_file(src)) << d;
      EXPECT_LE(allocated(copy), allocated(src) + 64 * KB) << d;
    }
    for (const auto& item : env.items(row["id"])) EXPECT_EQ(item["checksum"], want);
  }
}

}  // namespace
}  // namespace orvid::copier

/*
 * Checks that logging appends to a file that already has content and that lines written by four
 * threads at once stay whole. The test seeds the file, logs, then reads it back line by line
 * against one pattern.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "orvid/log.h"
#include "tests/testlib.h"

namespace orvid::log {
namespace {

TEST(Log, AppendsStampedLinesFromManyThreads) {
  orvid::testing::TempDir tmp;
  const auto path = tmp / "orvid.log";
  orvid::testing::write_file(path, "earlier line\n");
  set_file(path.string());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) info("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  // All threads are joined before the log target is cleared, so no info call can miss the file.
  for (auto& th : threads) th.join();
  error("volume scan error", "disk went away");
  set_file("");

  const std::string text = orvid::testing::read_file(path);
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "earlier line");  // appended, never truncated
  const std::regex stamped(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (thread \d line \d+|volume scan error: disk went away))");
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    ++count;
  }
  // 4 threads of 50 lines plus one error line; the seed line was read before the loop.
  EXPECT_EQ(count, 201);
}

}  // namespace
}  // namespace orvid::log

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "orvid/proc.h"
#include "tests/testlib.h"

namespace orvid::proc {
namespace {

using namespace std::chrono_literals;
using orvid::testing::FakeTools;

TEST(Run, CapturesOutputAndExitCode) {
  FakeTools tools;
  tools.add("greet", "echo \"hello $1\"; echo oops >&2; exit 3");
  const Result r = run({"greet", "a b; rm -rf /"}, 5s);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(r.ok());
  // Arguments reach the tool as one word each, never through a shell.
  EXPECT_EQ(r.out, "hello a b; rm -rf /\n");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(Run, LargeOutputDoesNotDeadlock) {
  FakeTools tools;
  tools.add("big", "head -c 3000000 /dev/zero; head -c 200000 /dev/zero >&2");
  const Result r = run({"big"}, 10s);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 200000u);
}

TEST(Run, TimeLimitKillsTheToolAndItsChildren) {
  FakeTools tools;
  orvid::testing::TempDir tmp;
  const auto marker = tmp / "survived";
  // The child would write the marker after the limit if it were not killed.
  tools.add("slow", "echo started; (sleep 1; touch '" + marker.string() + "') & sleep 30");
  const auto t0 = std::chrono::steady_clock::now();
  const Result r = run({"slow"}, 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Run, MissingToolIsNotStarted) {
  EXPECT_THROW(run({"no-such-tool-here"}, 1s), NotStarted);
  EXPECT_THROW(run({}, 1s), NotStarted);
  EXPECT_THROW(spawn({"no-such-tool-here"}), NotStarted);
}

TEST(Which, FindsFakesFirstOnPath) {
  FakeTools tools;
  tools.add("diskutil", "exit 0");
  EXPECT_EQ(which("diskutil"), (tools.dir() / "diskutil").string());
  EXPECT_EQ(which("definitely-not-installed"), std::nullopt);
}

TEST(Spawn, ReturnsWithoutWaitingForTheTool) {
  FakeTools tools;
  orvid::testing::TempDir tmp;
  const auto go = tmp / "go", ran = tmp / "ran", gave_up = tmp / "gave-up";
  // The tool finishes only once the test says go, which it does after spawn
  // returned; a spawn that waited would return only when the tool gave up.
  tools.add("later", "for i in $(seq 3000); do [ -e '" + go.string() + "' ] && { touch '" + ran.string() +
                         "'; exit 0; }; sleep 0.01; done; touch '" + gave_up.string() + "'");
  spawn({"later"});
  EXPECT_FALSE(std::filesystem::exists(gave_up));
  orvid::testing::write_file(go, "");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::filesystem::exists(ran) && !std::filesystem::exists(gave_up) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(std::filesystem::exists(ran));
}

}  // namespace
}  // namespace orvid::proc

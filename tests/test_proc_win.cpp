// The Windows tool runner against a real program (tests/proc_helper_win.cpp).
#include <gtest/gtest.h>

#include <fstream>

#include "orvid/proc.h"
#include "tests/testlib.h"

namespace orvid::proc {
namespace {

using namespace std::chrono_literals;

const std::string HELPER = ORVID_PROC_HELPER;

TEST(RunWin, ArgumentsArriveUnchanged) {
  // Windows passes a program one command line, which the program splits again, so these values
  // strain the quoting: an empty argument, embedded quotes, and backslashes before a quote or at
  // the end.
  const std::vector<std::string> args = {"plain", "two words", "", "quote\"inside", "trail\\", "both \\\" mixed\\\\",
                                         "a b; & | > del x", "Zoë 写真"};
  std::vector<std::string> argv = {HELPER, "args"};
  argv.insert(argv.end(), args.begin(), args.end());
  const Result r = run(argv, 20s);
  ASSERT_TRUE(r.ok()) << r.err;
  std::string want;
  // The brackets make an empty argument visible as "[]" and show stray spaces at either end.
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r.out, want);
}

TEST(RunWin, ExitCodeAndLargeOutputOnBothStreams) {
  const Result code = run({HELPER, "exit", "3"}, 20s);
  EXPECT_EQ(code.exit_code, 3);
  EXPECT_FALSE(code.ok());

  // Both streams carry more than a pipe usually buffers, so reading one to its end before the
  // other could hang.
  const Result big = run({HELPER, "big", "3000000", "700000"}, 30s);
  EXPECT_TRUE(big.ok());
  EXPECT_EQ(big.out.size(), 3000000u);
  EXPECT_EQ(big.err.size(), 700000u);
}

TEST(RunWin, TimeLimitEndsTheToolAndItsChildren) {
  orvid::testing::TempDir tmp;
  const std::string pid_file = (tmp / "child.pid").string();
  const Result r = run({HELPER, "tree", pid_file}, 5s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "started\n");
  // Stays 0 if the child's number was never written, which the assertion below catches before any
  // process is looked up.
  long pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(orvid::testing::process_ended(pid, 20s)) << "the tool's child still runs";
}

TEST(RunWin, OnlyProgramsAreFound) {
  orvid::testing::TempDir tmp;
  orvid::testing::write_file(tmp / "tool.cmd", "@echo hi\n");
  // The folder holds just a script, which needs a command interpreter to run, so the lookup must
  // pass it over.
  orvid::testing::EnvVar path("PATH", tmp.str());
  EXPECT_EQ(which("tool"), std::nullopt);
  EXPECT_THROW(run({"tool"}, 5s), NotStarted);
  EXPECT_THROW(run({"no-such-tool-here"}, 5s), NotStarted);
  EXPECT_TRUE(which(HELPER).has_value());
}

}  // namespace
}  // namespace orvid::proc

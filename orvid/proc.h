#pragma once
// The one way the agent runs external tools (diskutil, hdiutil, ioreg, scutil,
// qlmanage, sips, launchctl, open, xdg-open, ...): arguments as a list, never a
// shell string; the tool is looked up on PATH, so tests can put fakes first.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvid::proc {

struct Result {
  int exit_code = -1;   // -1 when it did not exit normally
  bool timed_out = false;
  std::string out;      // standard output, as text
  std::string err;      // standard error, as text
  bool ok() const { return !timed_out && exit_code == 0; }
};

// Thrown when the tool can't be started at all (not found on PATH, not
// executable). A tool that starts and fails is reported through Result.
struct NotStarted : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs the tool and waits for it, at most `limit`; past that it is killed
// (with everything it started) and the result says timed_out.
Result run(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Starts the tool without waiting for it; its output is discarded.
void spawn(const std::vector<std::string>& argv);

// Where `name` would be found on PATH, if anywhere. On Windows only programs
// (.exe, .com) are found: batch files would hand the arguments to cmd.exe,
// which parses them again.
std::optional<std::string> which(const std::string& name);

// The Windows command line that gives a program exactly these arguments
// (the quoting rules of CommandLineToArgvW and the C runtime).
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace orvid::proc

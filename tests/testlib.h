#pragma once
// Shared helpers for the tests: temporary folders, environment overrides and
// fake external tools placed first on PATH.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace orvid::testing {

namespace fs = std::filesystem;

// A fresh folder removed (with its contents) when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  // Slash form on every system, as the agent writes paths.
  std::string str() const { return path_.generic_string(); }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// Sets (or with nullopt unsets) an environment variable while it lives.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A folder of fake tools put first on PATH while it lives. `add` writes an
// executable shell script named `name` with the given body.
class FakeTools {
 public:
  FakeTools();
  void add(const std::string& name, const std::string& script_body);
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<EnvVar> path_;
};

// Sets a file's modification time, in seconds since the epoch.
void set_mtime(const fs::path& path, double seconds);

// Writes `content` to `path`, creating parent folders.
void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

// Runs `body` in a child process that dropped root for the unprivileged
// "nobody" account, so permission checks apply as on a studio computer.
// Returns the body's value (-1 when the child crashed). POSIX only: Windows
// has no such switch, and the tests using it are left out there.
int as_nobody(const std::function<int()>& body);

// The name the system holds for the calling thread ("" when it has none).
std::string this_thread_name();

// Holds a listening socket on 127.0.0.1:port, as another program would.
// Throws when the port is not free.
class BusyPort {
 public:
  explicit BusyPort(int port);
  ~BusyPort();
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;

 private:
  std::intptr_t fd_ = -1;
};

// Something that tells whether a path still names the same file (device and
// file number); "" when it can't be read.
std::string file_identity(const fs::path& p);

// This process's id.
long process_id();

// Waits until the process with this id has ended; false when it still runs
// after `limit`.
bool process_ended(long pid, std::chrono::milliseconds limit);

// Path of a sample file in the shared test data (beside the checkout, or
// where ORVID_TESTDATA points).
fs::path testdata(const std::string& rel);

// Polls `done` (every 10 ms) until it holds or `limit` passes; true when it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
// The names of this process's threads, as the system shows them.
std::multiset<std::string> thread_names();
// Takes away root's right to read any file or folder, on this thread and the
// threads it starts while it lives (capabilities are per thread), so
// permission checks apply as for a normal user. Does nothing for a normal user.
class NoReadOverride {
 public:
  NoReadOverride();
  ~NoReadOverride();
  NoReadOverride(const NoReadOverride&) = delete;
  NoReadOverride& operator=(const NoReadOverride&) = delete;

 private:
  std::uint32_t header_[2]{};
  std::uint32_t saved_[6]{};  // two capability data blocks
  bool active_ = false;
};

// A loopback TCP port that is free right now.
int free_port();

}  // namespace orvid::testing

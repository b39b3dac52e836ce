#include "tests/testlib.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <stdexcept>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace orvid::testing {

namespace {

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // An empty value removes the variable here; both the C runtime's copy and
  // the process environment (which started tools inherit) change.
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
#endif
}

}  // namespace

TempDir::TempDir() {
#ifdef _WIN32
  std::random_device rd;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path p = fs::temp_directory_path() / ("orvid-test-" + std::to_string(rd()));
    if (fs::create_directory(p)) path_ = p;
  }
  if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
#else
  std::string tmpl = (fs::temp_directory_path() / "orvid-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave folders without permissions; give them back first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

EnvVar::EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  set_env(name_, value);
}

EnvVar::~EnvVar() { set_env(name_, old_); }

FakeTools::FakeTools() {
  const char* old = std::getenv("PATH");
#ifdef _WIN32
  path_.emplace("PATH", dir_.str() + ";" + (old ? old : ""));
#else
  path_.emplace("PATH", dir_.str() + ":" + (old ? old : "/usr/bin:/bin"));
#endif
}

void FakeTools::add(const std::string& name, const std::string& script_body) {
  const fs::path p = dir_.path() / name;
  write_file(p, "#!/bin/sh\n" + script_body + "\n");
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path testdata(const std::string& rel) { return fs::path(ORVID_TESTDATA) / rel; }

}  // namespace orvid::testing

namespace orvid::testing {

bool process_ended(long pid, std::chrono::milliseconds limit) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;  // no such process any more
  const bool ended = WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
#else
  const auto until = std::chrono::steady_clock::now() + limit;
  while (::kill(static_cast<pid_t>(pid), 0) == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
#endif
}

}  // namespace orvid::testing

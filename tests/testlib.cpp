#include "tests/testlib.h"

#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace orvid::testing {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "orvid-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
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
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

EnvVar::~EnvVar() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

FakeTools::FakeTools() {
  const char* old = std::getenv("PATH");
  path_.emplace("PATH", dir_.str() + ":" + (old ? old : "/usr/bin:/bin"));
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

fs::path testdata(const std::string& rel) {
  // A checkout whose shared folder is not beside it may say where it is.
  if (const char* dir = std::getenv("ORVID_TESTDATA"); dir && *dir) return fs::path(dir) / rel;
  // Beside the checkout as a rule; a worktree kept deeper finds it further up.
  static const fs::path root = [] {
    const fs::path beside(ORVID_TESTDATA);
    if (fs::exists(beside)) return beside;
    for (fs::path up = beside.parent_path().parent_path().lexically_normal(); up.has_relative_path();
         up = up.parent_path()) {
      if (fs::exists(up / "shared" / "testdata")) return up / "shared" / "testdata";
    }
    return beside;
  }();
  return root / rel;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // A thread that ended since the listing has no name to read.
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.insert(name);
  }
  return names;
}

int free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) throw std::runtime_error("no socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(s);
  if (!ok) throw std::runtime_error("no free port");
  return ntohs(a.sin_port);
}

NoReadOverride::NoReadOverride() {
  static_assert(sizeof(header_) == sizeof(__user_cap_header_struct));
  static_assert(sizeof(saved_) == 2 * sizeof(__user_cap_data_struct));
  if (geteuid() != 0) return;
  auto* header = reinterpret_cast<__user_cap_header_struct*>(header_);
  auto* saved = reinterpret_cast<__user_cap_data_struct*>(saved_);
  header->version = _LINUX_CAPABILITY_VERSION_3;
  header->pid = 0;
  if (syscall(SYS_capget, header, saved) != 0) throw std::runtime_error("capget failed");
  __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
  lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  if (syscall(SYS_capset, header, lowered) != 0) throw std::runtime_error("capset failed");
  active_ = true;
}

NoReadOverride::~NoReadOverride() {
  if (active_)
    syscall(SYS_capset, reinterpret_cast<__user_cap_header_struct*>(header_),
            reinterpret_cast<__user_cap_data_struct*>(saved_));
}

}  // namespace orvid::testing

/*
 * Implements the helpers that tests use to set up and inspect real system state: folders,
 * variables, files, sockets, processes and threads. The classes change something in their
 * constructor and undo it in their destructor, so the scope of the object is the length of the
 * change. FakeTools is built from the other two, a TempDir for the scripts and an EnvVar for PATH.
 * Environment variables and the working of ports are shared by the whole process, so overlapping
 * overrides of one variable must end in reverse order. Most failures to set something up throw,
 * which stops a test before it checks the wrong state.
 */
#include "tests/testlib.h"

#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace orvid::testing {

namespace {

#ifdef _WIN32
// Winsock is started once per process before the first socket.
void start_sockets() {
  // A function's static is initialised once, even when several threads arrive together, so later
  // calls cost nothing. The result is not reported here: a failed start shows up in the socket
  // calls that follow.
  static const bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  (void)started;
}
#endif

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
  // create_directory returns false when the name already exists, so a clash just draws another
  // number. Only a folder made here is taken, since the destructor deletes it with its contents.
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path p = fs::temp_directory_path() / ("orvid-test-" + std::to_string(rd()));
    if (fs::create_directory(p)) path_ = p;
  }
  if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
#else
  std::string tmpl = (fs::temp_directory_path() / "orvid-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
  // writable buffer, and `tmpl` holds the real path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

TempDir::~TempDir() {
  // The calls below report through `ec` instead of throwing, because an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  // Tests may leave folders without permissions; give them back first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Rights are added before the iterator moves on, which is when it enters this folder. Links
    // are left out because changing permissions follows them and would alter a folder elsewhere.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The walk visits what is inside `path_` but not `path_` itself, and removing entries needs
  // write permission on the folder that holds them.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// The old value is read before the new one is set. When the variable did not exist `old_` stays
// empty, and the destructor then removes it again instead of leaving it blank.
EnvVar::EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  set_env(name_, value);
}

EnvVar::~EnvVar() { set_env(name_, old_); }

FakeTools::FakeTools() {
  // The old PATH stays behind the new folder, so tools that are not faked are still found. `path_`
  // is declared after `dir_` and therefore destroyed first: PATH is restored before the folder
  // goes away.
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
  // This replaces the mode rather than adding to it, giving 0744: the owner may run the script,
  // others may only read it.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

void write_file(const fs::path& path, const std::string& content) {
  // A bare file name has an empty parent path and needs no folder.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

void set_mtime(const fs::path& path, double seconds) {
#ifdef _WIN32
  // The C library's call there keeps whole seconds only.
  const auto ticks = static_cast<ULONGLONG>(std::llround((seconds + 11644473600.0) * 1e7));  // since 1601
  const FILETIME t{static_cast<DWORD>(ticks & 0xffffffffu), static_cast<DWORD>(ticks >> 32)};
  // The backup flag lets this open folders as well as files.
  HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // The null argument leaves the creation time alone; access and write time both get the new
  // value.
  const bool ok = h != INVALID_HANDLE_VALUE && SetFileTime(h, nullptr, &t, &t);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot set the time of " + path.string());
#else
  using namespace std::chrono;
  // The cast keeps the fraction as far as the system clock's tick allows. The file clock may count
  // from another epoch, hence the conversion on the next line.
  const auto since_epoch = duration_cast<system_clock::duration>(duration<double>(seconds));
  fs::last_write_time(path, file_clock::from_sys(system_clock::time_point(since_epoch)));
#endif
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
    // Were the path /w/a/b/shared/testdata, this would try shared/testdata under /w/a/b, /w/a and
    // /w, and stop at the root. If nothing is found `beside` is returned, so a later error names
    // the usual place. The search runs once per process, while the variable above is read on each
    // call.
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
  // The condition is tested before the clock, so it gets at least one try even with a zero limit.
  // A slow `done` is not interrupted and can overrun the limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A multiset, because threads may share a name and tests can then count them. It reads /proc, so
// it needs Linux.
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
#ifdef _WIN32
  start_sockets();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("no socket");
  int len = sizeof(sockaddr_in);
#else
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) throw std::runtime_error("no socket");
  socklen_t len = sizeof(sockaddr_in);
#endif
  // The port stays 0, which asks the system to pick one; getsockname then reads the choice back
  // into `a`.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
  // Checked after the close, so the socket is released on the failing path too.
  if (!ok) throw std::runtime_error("no free port");
  return ntohs(a.sin_port);
}

#ifdef __linux__
NoReadOverride::NoReadOverride() {
  // The class keeps plain integers so that its header needs no kernel header. These checks tie the
  // sizes together: 8 bytes for the header and two blocks of 12 for the data.
  static_assert(sizeof(header_) == sizeof(__user_cap_header_struct));
  static_assert(sizeof(saved_) == 2 * sizeof(__user_cap_data_struct));
  if (geteuid() != 0) return;
  auto* header = reinterpret_cast<__user_cap_header_struct*>(header_);
  auto* saved = reinterpret_cast<__user_cap_data_struct*>(saved_);
  header->version = _LINUX_CAPABILITY_VERSION_3;
  header->pid = 0;
  if (syscall(SYS_capget, header, saved) != 0) throw std::runtime_error("capget failed");
  __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
  // Only the effective set is lowered. The permitted set keeps both bits, and that is what allows
  // the destructor to raise them again.
  lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  if (syscall(SYS_capset, header, lowered) != 0) throw std::runtime_error("capset failed");
  active_ = true;
}

// Pid 0 in the header means the calling thread, so the object must be destroyed on the thread that
// made it.
NoReadOverride::~NoReadOverride() {
  if (active_)
    syscall(SYS_capset, reinterpret_cast<__user_cap_header_struct*>(header_),
            reinterpret_cast<__user_cap_data_struct*>(saved_));
}
#else
NoReadOverride::NoReadOverride() = default;
NoReadOverride::~NoReadOverride() = default;
#endif


}  // namespace orvid::testing

namespace orvid::testing {

int as_nobody(const std::function<int()>& body) {
#ifdef _WIN32
  (void)body;
  throw std::runtime_error("no unprivileged account to switch to on Windows");
#else
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since after setuid the process no longer has the right to change it.
    // Exit code 99 means the switch failed and 98 that `body` threw, so `body` should return other
    // values. An exit status holds eight bits: 256 would arrive as 0.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    int rc = 98;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

BusyPort::BusyPort(int port) {
#ifdef _WIN32
  start_sockets();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // An integer wide enough for a Windows socket handle and a POSIX descriptor alike, which keeps
  // the socket headers out of testlib.h.
  fd_ = static_cast<std::intptr_t>(s);
#else
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Like any server: a port whose last connections linger in TIME_WAIT is free.
  // (On Windows the same option would let the port be shared, so it stays off.)
  int yes = 1;
  ::setsockopt(static_cast<int>(fd_), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening lets clients connect although nothing here accepts them; they wait in the queue.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0)
    throw std::runtime_error("port " + std::to_string(port) + " not free for the test");
}

BusyPort::~BusyPort() {
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(fd_));
#else
  ::close(static_cast<int>(fd_));
#endif
}

// Hard links to one file give the same text, and symbolic links are followed. Rewriting a file in
// place keeps its identity, while renaming another file over it changes it.
std::string file_identity(const fs::path& p) {
#ifdef _WIN32
  HANDLE h = CreateFileW(p.wstring().c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "";
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return "";
  return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":" +
         std::to_string(info.nFileIndexLow);
#else
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
#endif
}

long process_id() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

bool process_ended(long pid, std::chrono::milliseconds limit) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;  // no such process any more
  const bool ended = WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
#else
  const auto until = std::chrono::steady_clock::now() + limit;
  // Signal 0 delivers nothing and only tests whether the process exists. A child that has exited
  // still exists until its parent waits for it, so a caller's own child must be reaped for this to
  // finish.
  while (::kill(static_cast<pid_t>(pid), 0) == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
#endif
}

std::string this_thread_name() {
#ifdef _WIN32
  // Looked up at run time, as the agent does: newer than the import libraries.
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get_description = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR w = nullptr;
  if (!get_description || FAILED(get_description(GetCurrentThread(), &w)) || !w) return "";
  // With length -1 the count includes the closing zero: "abc" gives n = 4 and a string of 3. The
  // second call writes that zero onto the string's own terminator.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string name(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, name.data(), n, nullptr, nullptr);
  LocalFree(w);
  return name;
#else
  // Linux names have at most 15 characters plus the closing zero, so they fit. The buffer starts
  // zeroed, which makes a failed call return "".
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
#endif
}

}  // namespace orvid::testing

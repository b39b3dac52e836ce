// Tool runner for Windows: CreateProcessW with a command line quoted by the
// Windows rules, each run in a job object so a time-out ends the tool and
// everything it started, both output streams drained by their own threads.
#include <windows.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "orvid/proc.h"
#include "orvid/win_text.h"

namespace orvid::proc {
namespace {

// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

std::string last_error_text(DWORD err) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? win::narrow(std::wstring(buf, n)) : "error " + std::to_string(err);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text;
}

bool is_program(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool has_program_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_of("/\\", dot) != std::string::npos) return false;
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".exe" || ext == ".com";
}

// The device every stream goes to that nobody reads; inheritable.
Handle null_device(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

struct Pipe {
  Handle read, write;  // `write` is the child's end
};

Pipe make_pipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 1 << 16)) throw NotStarted("pipe: " + last_error_text(GetLastError()));
  return {Handle(r), Handle(w)};
}

// Handles are made inheritable only inside this lock and closed before it is
// left, so a tool started on another thread never holds our pipe ends open.
std::mutex& start_lock() {
  static std::mutex m;
  return m;
}

struct Started {
  Handle process;
  Handle thread;
};

// Starts argv[0], found on PATH, suspended, with the given standard handles
// (which this call makes inheritable just for the start).
Started start(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err) {
  if (argv.empty()) throw NotStarted("no command");
  const auto path = which(argv[0]);
  if (!path) throw NotStarted(argv[0] + ": not found");
  const std::wstring app = win::wide(*path);
  std::wstring line = win::wide_text(windows_command_line(argv));

  HANDLE inherit[3] = {in, out, err};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  const bool have_list = InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                         UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                                   out == err ? 2 * sizeof(HANDLE) : sizeof inherit, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = have_list ? attrs : nullptr;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (have_list) flags |= EXTENDED_STARTUPINFO_PRESENT;

  BOOL ok = FALSE;
  DWORD error = 0;
  {
    std::lock_guard guard(start_lock());
    for (HANDLE h : inherit) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &si.StartupInfo, &pi);
    error = GetLastError();
    for (HANDLE h : inherit) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  if (have_list) DeleteProcThreadAttributeList(attrs);
  if (!ok) throw NotStarted(argv[0] + ": " + last_error_text(error));
  return {Handle(pi.hProcess), Handle(pi.hThread)};
}

// Reads one stream to its end on a thread of its own, so a tool that fills
// one pipe while we wait on the other never blocks.
class Drain {
 public:
  Drain(HANDLE h, std::string& sink) : thread_([this, h, &sink] { loop(h, sink); }) {}
  ~Drain() { thread_.join(); }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // True when the stream ended before the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock g(mutex_);
    return cv_.wait_until(g, deadline, [this] { return done_; });
  }

 private:
  void loop(HANDLE h, std::string& sink) {
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) sink.append(buf, got);
    std::lock_guard g(mutex_);
    done_ = true;
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

DWORD millis_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
}

}  // namespace

std::optional<std::string> which(const std::string& name) {
  const bool has_dir = name.find_first_of("/\\") != std::string::npos || (name.size() > 1 && name[1] == ':');
  std::vector<std::string> names;
  if (has_program_extension(name)) names.push_back(name);
  else names = {name + ".exe", name + ".com"};
  auto find_in = [&](const std::string& dir) -> std::optional<std::string> {
    for (const auto& n : names) {
      const std::string candidate = dir.empty() ? n : dir + "\\" + n;
      if (is_program(win::wide(candidate))) return candidate;
    }
    return std::nullopt;
  };
  if (has_dir) return find_in("");
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "";
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(';', begin);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(begin, end - begin);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    if (!dir.empty())
      if (auto found = find_in(dir)) return found;
    begin = end + 1;
  }
  return std::nullopt;
}

Result run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Pipe out = make_pipe(), err = make_pipe();
  Handle in = null_device(GENERIC_READ);
  // Every process the tool starts joins its job, so a time-out ends them all.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) throw NotStarted("job object: " + last_error_text(GetLastError()));
  Started child = start(argv, in.get(), out.write.get(), err.write.get());
  if (!AssignProcessToJobObject(job.get(), child.process.get())) {
    TerminateProcess(child.process.get(), 1);
    throw NotStarted(argv[0] + ": job object: " + last_error_text(GetLastError()));
  }
  ResumeThread(child.thread.get());
  out.write.reset();
  err.write.reset();

  Result result;
  {
    Drain drain_out(out.read.get(), result.out);
    Drain drain_err(err.read.get(), result.err);
    const bool exited = WaitForSingleObject(child.process.get(), millis_until(deadline)) == WAIT_OBJECT_0;
    // Something the tool left running may still hold its output open: it
    // gets the rest of the tool's time, as the tool itself did.
    const bool drained = exited && drain_out.wait_until(deadline) && drain_err.wait_until(deadline);
    if (!drained) {
      result.timed_out = true;
      TerminateJobObject(job.get(), 1);
    }
  }  // the drains end once every writer is gone
  DWORD code = 0;
  if (!result.timed_out && GetExitCodeProcess(child.process.get(), &code)) result.exit_code = static_cast<int>(code);
  return result;
}

void spawn(const std::vector<std::string>& argv) {
  Handle in = null_device(GENERIC_READ);
  Handle out = null_device(GENERIC_WRITE);
  Started child = start(argv, in.get(), out.get(), out.get());
  ResumeThread(child.thread.get());
}

}  // namespace orvid::proc

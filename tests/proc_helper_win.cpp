// A small program the Windows tool-runner tests start: it shows what it was
// given, writes large outputs, and leaves a child running.
//   args A B ...      prints each argument as [A] on a line of its own
//   big OUT ERR       writes OUT bytes to stdout and ERR to stderr, interleaved
//   exit N            ends with exit code N
//   tree FILE         starts "late FILE", waits until FILE holds its process
//                     id, prints "started" and sleeps for a minute
//   late FILE         writes its process id to FILE, then sleeps for a minute
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>  // CommandLineToArgvW

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "orvid/proc.h"

namespace {

void write_bytes(FILE* f, long long n) {
  static const std::string chunk(4096, 'x');
  while (n > 0) {
    const auto k = static_cast<std::size_t>(std::min<long long>(n, static_cast<long long>(chunk.size())));
    std::fwrite(chunk.data(), 1, k, f);
    n -= static_cast<long long>(k);
  }
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "args") {
    // The wide command line, so the test sees exactly what Windows passed.
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 2; i < n; ++i) {
      const int len = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
      std::string s(static_cast<std::size_t>(len > 0 ? len - 1 : 0), '\0');
      WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, s.data(), len, nullptr, nullptr);
      std::printf("[%s]\n", s.c_str());
    }
    LocalFree(wargv);
    return 0;
  }
  if (mode == "big" && argc == 4) {
    const long long out = std::atoll(argv[2]), err = std::atoll(argv[3]);
    for (long long done_out = 0, done_err = 0; done_out < out || done_err < err;) {
      const long long a = std::min(out - done_out, 65536LL), b = std::min(err - done_err, 16384LL);
      write_bytes(stdout, a);
      write_bytes(stderr, b);
      done_out += a;
      done_err += b;
    }
    return 0;
  }
  if (mode == "exit" && argc == 3) return std::atoi(argv[2]);
  if (mode == "tree" && argc == 3) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    orvid::proc::spawn({self, "late", argv[2]});
    for (;;) {
      std::ifstream in(argv[2]);
      long pid = 0;
      if (in >> pid && pid > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("started\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  if (mode == "late" && argc == 3) {
    {
      std::ofstream out(std::string(argv[2]) + ".tmp");
      out << GetCurrentProcessId();
    }
    std::rename((std::string(argv[2]) + ".tmp").c_str(), argv[2]);
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}

/*
 * Stamps each message and appends it as one line to the chosen file, or to stderr while the path
 * is empty. error() only builds its text and passes it to info(), which does the writing. The path
 * is shared by the whole process, and one mutex guards both changing it and writing, so lines from
 * several threads do not mix.
 */
#include "orvid/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace orvid::log {
namespace {

struct Sink {
  std::mutex mutex;
  std::string path;
};

Sink& sink() {
  // Built on first use, so logging works even during static initialisation elsewhere.
  static Sink s;
  return s;
}

}  // namespace

std::string stamp_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  // The remainder is the part within the second: 1700000000123 gives 123.
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &secs);
#else
  localtime_r(&secs, &local);
#endif
  char buf[40];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  // Continues where strftime stopped, padding to three digits: 7 becomes ",007".
  std::snprintf(buf + n, sizeof buf - n, ",%03d", static_cast<int>(millis));
  return buf;
}

void set_file(const std::string& path) {
  auto& s = sink();
  std::lock_guard g(s.mutex);
  s.path = path;
}

void info(std::string_view message) {
  std::string line = stamp_now();
  line += ' ';
  line += message;
  line += '\n';
  auto& s = sink();
  std::lock_guard g(s.mutex);
  if (s.path.empty()) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  // The path is UTF-8 text; as char8_t it stays so on Windows too.
  const std::filesystem::path path(std::u8string_view(reinterpret_cast<const char8_t*>(s.path.data()), s.path.size()));
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void error(std::string_view prefix, std::string_view what) {
  std::string m(prefix);
  m += ": ";
  m += what;
  info(m);
}

}  // namespace orvid::log

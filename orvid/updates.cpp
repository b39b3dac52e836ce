/*
 * Reads a published version document, compares its version with the running one and reports
 * whether an update with a usable link exists. UpdateCheck::check calls the given fetch function
 * when the cached document is too old or the caller forces it, then builds its answer from a copy,
 * outside the lock. The link is picked by platform and counts only if it lies on SITE, a test
 * open_download repeats before opening the browser.
 */
#include "orvid/updates.h"

#include <cctype>
#include <cstdlib>

#include "orvid/config.h"
#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/plat_clock.h"
#include "orvid/proc.h"

namespace orvid::updates {

namespace {

std::string text_of(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// SITE ends in a slash, so a longer host name that merely begins the same way does not match.
bool on_site(const std::string& link) { return !link.empty() && link.rfind(SITE, 0) == 0; }

// The first `max` characters (not bytes) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t max) {
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // Tested only at a character's first byte, so the cut never splits one: with max 2, the bytes
    // 61 C3 B1 62 give 61 C3 B1.
    if (chars == max) break;
    ++chars;
  }
  return text.substr(0, i);
}

}  // namespace

std::string UPDATE_URL() {
  const char* env = std::getenv("PLENVIK_UPDATE_URL");
  return env && *env ? env : DEFAULT_UPDATE_URL;
}

std::array<long long, 3> _vtuple(std::string_view version) {
  std::size_t b = 0, e = version.size();
  while (b < e && std::isspace(static_cast<unsigned char>(version[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(version[e - 1]))) --e;
  while (b < e && (version[b] == 'v' || version[b] == 'V')) ++b;
  std::array<long long, 3> out{0, 0, 0};
  std::size_t piece = 0;
  for (std::size_t i = b; i <= e && piece < out.size(); ++i) {
    if (i == e || version[i] == '.') {
      ++piece;
      continue;
    }
    // Other characters are passed over, and digits stop being added once a number reaches 10^12,
    // so long input cannot overflow.
    if (std::isdigit(static_cast<unsigned char>(version[i])) && out[piece] < 1'000'000'000'000LL)
      out[piece] = out[piece] * 10 + (version[i] - '0');
  }
  return out;
}

// The arrays compare number by number, so 3.10 beats 3.9, while 3.6 equals 3.6.0 and is not newer.
bool newer(std::string_view latest, std::string_view current) { return _vtuple(latest) > _vtuple(current); }
bool newer(std::string_view latest) { return newer(latest, config::APP_VERSION); }

bool _is_apple_silicon() {
  if (!plat::IS_MAC()) return false;
#if defined(__APPLE__) && defined(__aarch64__)
  return true;
#else
  try {
    const proc::Result r = proc::run({"sysctl", "-n", "hw.optional.arm64"}, std::chrono::seconds(3));
    std::string out = r.out;
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.front()))) out.erase(0, 1);
    return r.ok() && out == "1";
  } catch (...) {
    return false;
  }
#endif
}

std::optional<std::string> _download_for(const json& document) {
  if (!document.is_object()) return std::nullopt;
  std::string link;
  if (plat::IS_MAC()) {
    if (_is_apple_silicon()) {
      link = text_of(document, "mac_arm");
    } else {
      link = text_of(document, "mac_intel");
      if (link.empty()) link = text_of(document, "mac_arm");
    }
  } else if (plat::IS_WIN()) {
    link = text_of(document, "windows");
  }
  if (link.empty()) return std::nullopt;
  return link;
}

UpdateCheck::UpdateCheck(Fetch fetch, plat::Clock& clock) : fetch_(std::move(fetch)), clock_(clock) {}

json UpdateCheck::check(bool force) {
  json info;
  {
    const double now = clock_.now();
    std::lock_guard g(mutex_);
    const double max_age = std::chrono::duration<double>(ok_ ? CHECK_EVERY : RETRY_AFTER).count();
    // The time was taken before waiting for the lock, so a caller held up by another's read sees
    // an age near or below zero and, unless forced, reuses that result.
    if (force || !(now - at_ < max_age)) {
      try {
        json doc = json::parse(fetch_());
        if (!doc.is_object() || text_of(doc, "version").empty())
          throw std::runtime_error("the version document has no version");
        // Replaced only after parsing and the version test, so a failed read keeps the last good
        // document.
        info_ = std::move(doc);
        ok_ = true;
      } catch (const std::exception& e) {
        ok_ = false;
        log::error("update check failed", e.what());
      }
      // Set after a failure too, so an unreachable server is tried again after RETRY_AFTER and not
      // on every call.
      at_ = now;
    }
    info = info_.is_object() ? info_ : json::object();
  }

  const std::string latest = text_of(info, "version");
  std::optional<std::string> link = latest.empty() ? std::nullopt : _download_for(info);
  const bool link_ok = link && on_site(*link);
  json result;
  result["current"] = config::APP_VERSION;
  result["latest"] = info.contains("version") ? info["version"] : json(nullptr);
  result["available"] = !latest.empty() && newer(latest) && link_ok;
  result["url"] = link_ok ? json(*link) : json(nullptr);
  result["notes"] = first_chars(text_of(info, "notes"), NOTES_MAX);
  return result;
}

bool UpdateCheck::open_download(const std::string& url) {
  if (!on_site(url)) return false;
  plat::open_url(url);
  return true;
}

}  // namespace orvid::updates

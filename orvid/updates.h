#pragma once
// Whether a newer version of Plenvik is published, and opening its download
// page in the user's browser. The agent never downloads or installs anything
// itself: the user does, by hand, from the product website.
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orvid/records.h"

namespace orvid::plat {
class Clock;
}

namespace orvid::updates {

// The product website; download links must begin with it.
inline constexpr const char* SITE = "https://www.plenvik.com/";
// Where the version document is published when PLENVIK_UPDATE_URL is unset.
inline constexpr const char* DEFAULT_UPDATE_URL = "https://www.plenvik.com/version.json";
inline constexpr std::chrono::seconds CHECK_EVERY{21600};
inline constexpr std::chrono::seconds RETRY_AFTER{1800};
inline constexpr std::chrono::seconds FETCH_TIMEOUT{8};
inline constexpr std::size_t NOTES_MAX = 400;

// PLENVIK_UPDATE_URL when set (and not empty), else DEFAULT_UPDATE_URL.
std::string UPDATE_URL();

// Three whole numbers from a version text ("v3.6" -> 3, 6, 0; "3.6.0-rc2" -> 3, 6, 2).
std::array<long long, 3> _vtuple(std::string_view version);
// Whether `latest` is a newer version than `current` (this program's by default).
bool newer(std::string_view latest, std::string_view current);
bool newer(std::string_view latest);

// Running on a Mac with Apple Silicon, natively or translated.
bool _is_apple_silicon();
// The download link of `document` for this computer, if it has one.
std::optional<std::string> _download_for(const json& document);

// Reads the version document: its body, parsed as JSON by the caller. Throws
// on any failure (network, HTTP status, time-out).
using Fetch = std::function<std::string()>;

// The real reader: an HTTPS GET of `url` (UPDATE_URL at each read when
// unset) with the cloud client's TLS settings, or the CA bundle `ca_file`
// when given, cut off after `timeout`. Error statuses throw.
Fetch https_fetch(std::optional<std::string> url = std::nullopt, std::optional<std::string> ca_file = std::nullopt,
                  std::chrono::milliseconds timeout = FETCH_TIMEOUT);

class UpdateCheck {
 public:
  // `fetch` reads UPDATE_URL; `clock` tells the time (both outlive this).
  UpdateCheck(Fetch fetch, plat::Clock& clock);

  // {current, latest, available, url, notes}. Reads the document when the last
  // read is stale (6 h after a good one, 30 min after a failed one) or when
  // forced; never fails. One read at a time: a second caller waits for the
  // first and uses its result. Any thread.
  json check(bool force = false);

  // Hands the link to the system's browser; false (nothing opened) when it is
  // empty or not on SITE. Throws when the browser can't be started.
  static bool open_download(const std::string& url);

 private:
  Fetch fetch_;
  plat::Clock& clock_;
  std::mutex mutex_;  // guards the cache below, and the read itself
  double at_ = 0;     // time of the last read attempt
  bool ok_ = false;   // whether that attempt succeeded
  json info_;         // the last document read successfully; null before
};

}  // namespace orvid::updates

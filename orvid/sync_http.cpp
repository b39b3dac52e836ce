// HTTPS to the cloud through libcurl: a small pool of easy handles, so
// connections, TLS sessions and the loaded CA store are reused between
// requests; one TLS setting for every request.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "orvid/plat.h"
#include "orvid/sync.h"

namespace orvid::sync {

namespace {

// Handles kept for reuse, not a limit on parallel requests: with six sends at once, six handles
// exist and the last two given back are freed.
constexpr std::size_t POOL_MAX = 4;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  int first = -1;
  while (i <= host.size()) {
    std::size_t j = i;
    while (j < host.size() && std::isdigit(static_cast<unsigned char>(host[j]))) ++j;
    // Three digits at most keeps stoi within range; an empty part, as after a trailing dot, is
    // refused here too.
    if (j == i || j - i > 3) return false;
    const int value = std::stoi(std::string(host.substr(i, j - i)));
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (j == host.size()) break;
    if (host[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

// The host of an absolute URL: after "scheme://", without user info and port.
std::string host_of(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return "";
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 host holds colons of its own, so it is taken from between the brackets before the port
  // is cut: "[::1]:8080" gives "::1".
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Returning the full byte count tells curl the data was taken; any other count would abort the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The time-out counts from the last byte that moved either way, as a socket
// time-out does: a slow upload of a large batch is not cut off, a silent
// server is. (curl's own low-speed check averages over several seconds.)
struct Stall {
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  curl_off_t moved = 0;
  bool hit = false;
};

// curl calls this during a transfer, and a non-zero result aborts it. With a 30 s limit, a byte at
// 29 s restarts the count, so the abort comes after 59 s at the earliest.
int watch_stall(void* p, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* s = static_cast<Stall*>(p);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != s->moved) {
    s->moved = dlnow + ulnow;
    s->last = now;
    return 0;
  }
  s->hit = now - s->last > s->limit;
  return s->hit ? 1 : 0;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  return h == "localhost" || h == "::1" || is_ipv4_loopback(h);
}

void check_address(std::string_view url) {
  const std::string scheme = lower(url.substr(0, url.find("://")));
  if (url.find("://") == std::string_view::npos || (scheme != "https" && scheme != "http"))
    throw UserError(BAD_ADDRESS);
  if (scheme == "http" && !is_loopback_host(host_of(url))) throw UserError(PLAIN_HTTP_REFUSED);
}

const TlsSettings& SSL_CTX() {
  // Built on the first call and kept for the life of the process, so a bundle replaced later is
  // not noticed until a restart.
  static const TlsSettings settings = tls_settings_for(plat::join(plat::resource_dir(), "cacert.pem"));
  return settings;
}

// A handle belongs to one request between take and give, because a curl easy handle must not be
// used by two threads at once.
struct Transport::Pool {
  std::mutex mutex;  // guards idle
  std::vector<CURL*> idle;

  CURL* take() {
    {
      std::lock_guard g(mutex);
      if (!idle.empty()) {
        // The handle returned last goes out first, as its connection is the likeliest to be still
        // open.
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (!h) throw NetworkError("could not start an HTTP request", false);
    return h;
  }
  void give(CURL* h) {
    std::lock_guard g(mutex);
    if (idle.size() < POOL_MAX) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

Transport::Transport(TlsSettings tls, std::chrono::milliseconds timeout)
    : tls_(std::move(tls)), timeout_(timeout), pool_(std::make_unique<Pool>()) {
  global_init();
}

// Defined here because unique_ptr needs the complete Pool type to destroy it.
Transport::~Transport() = default;

HttpAnswer Transport::send(const HttpRequest& r) {
  check_address(r.url);
  CURL* h = pool_->take();
  // Reset keeps the handle's connections and caches, drops the old options.
  curl_easy_reset(h);
  struct curl_slist* headers = nullptr;
  for (const auto& line : r.headers) headers = curl_slist_append(headers, line.c_str());
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip before a body
  HttpAnswer answer;
  // curl writes its message into this local array, so the handle has to forget it before going
  // back to the pool.
  char error[CURL_ERROR_SIZE] = "";
  Stall stall{timeout_};
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // the token never follows a redirect
  // This changes only the method word; whether a body is sent is decided by the options below.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  if (r.method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (r.body) {
    // curl does not copy the body, so r.body must stay unchanged until curl_easy_perform returns.
    // The explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
  } else if (r.method == "POST") {
    // A POST without a body still gets an explicit length of 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // Keeps curl from using signals for time-outs, which is required when several threads make
  // requests.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Without this curl would not call watch_stall.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watch_stall);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stall);
  // A limit of zero sets no cap on the total time; the stall check still applies.
  if (r.limit.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.limit.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes curl check that the certificate names the host.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // With no bundle chosen, curl's default trust store applies.
  if (!tls_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, tls_.ca_file.c_str());
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  // The list and the error buffer end with this call while the handle lives on, so both pointers
  // are cleared before the handle is returned.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  pool_->give(h);
  if (rc != CURLE_OK) {
    // Whole seconds, at least 1: a time-out of 500 ms is reported as 1, and 30500 ms as 30.
    const auto secs = std::max<long long>(1, static_cast<long long>(timeout_.count() / 1000));
    // The stall is tested first because curl would only report that a callback aborted the
    // transfer.
    const std::string text = stall.hit ? "nothing came for " + std::to_string(secs) + " seconds (timed out)"
                             : error[0] ? error
                                        : curl_easy_strerror(rc);
    // The flag is true just for a host name that could not be resolved. HTTP error statuses do not
    // throw here; they reach the caller in answer.status.
    throw NetworkError(text, rc == CURLE_COULDNT_RESOLVE_HOST);
  }
  return answer;
}

}  // namespace orvid::sync

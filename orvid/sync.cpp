// The client object: derived values, the two request primitives, the status
// fields, and the sync loop.
#include "orvid/sync.h"

#include <cmath>
#include <cstdio>

#include "orvid/log.h"
#include "orvid/plat.h"

namespace orvid::sync {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the cloud sync loop and the requests it shares with the panel. Each turn() pushes one
// batch; if that goes through, after_push() sends thumbnails, refreshes labels and marks the state
// online, otherwise the failure becomes a status and a wait. refused() halves scale_ when the
// cloud finds a batch too heavy and at last switches to one item at a time; good turns grow it
// back. loop() then sleeps for the returned Pause, which a wake or stop cuts short. Status fields
// are shared with other threads and go through with_state(); scale_ and single_ belong to the
// loop.
constexpr milliseconds SHORT_WAIT{500};
constexpr seconds LOCAL_ONLY_WAIT{10};
constexpr seconds LABEL_EVERY{120};
// Halving from 1.0 gives 0.5, 0.25, 0.125, 0.0625 and then this floor. It must stay at or below
// SINGLE_BELOW, or one-item mode could not be reached.
constexpr double MIN_SCALE = 0.04;
constexpr double SINGLE_BELOW = 0.05;   // one-item mode at or below this scale
// The gap between the two limits stops the mode from flipping back and forth: from 0.04, growing
// by 1.2 a turn, it takes 12 good turns to pass 0.3.
constexpr double SINGLE_LEAVE = 0.3;    // and left at or above this one
// Must be lower case, since they are searched for in a lower-cased body.
constexpr const char* HEAVY_WORDS[] = {"1101", "1102", "exceeded", "limit", "too much", "cpu", "memory"};

// Text of nothing but white space gives "", so a blank setting counts as unset.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The cloud refused a batch for being too heavy for one request.
bool heavy(int status, const std::string& body) {
  // Both tests must hold: one of these statuses and one of the words. A 500 with some other text
  // is handled as an ordinary error.
  if (status != 500 && status != 503 && status != 413) return false;
  const std::string low = lower(body);
  for (const char* word : HEAVY_WORDS)
    if (low.find(word) != std::string::npos) return true;
  return false;
}

std::string two_decimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

milliseconds ms(std::chrono::steady_clock::duration d) { return std::chrono::duration_cast<milliseconds>(d); }

}  // namespace

std::string failure_text(const std::exception& e) {
  if (dynamic_cast<const UserError*>(&e)) return e.what();
  return error_kind(e) + ": " + e.what();
}

// The base class is built first, so body_text() reads the parameter before it is moved into the
// member. The message holds a shortened body, the member the whole one.
HttpError::HttpError(int status, std::string body)
    : KindedError("HTTP " + std::to_string(status) + ": " + body_text(body)), status(status), body(std::move(body)) {}

CloudSync::CloudSync(db::DB& db, config::Settings& cfg, AgentHost& host, Options options)
    : db_(db), cfg_(cfg), host_(host), transport_(options.tls ? *options.tls : SSL_CTX(), options.timeout) {
  // Batches read each kind's oldest rows; without this index every batch
  // sorts a whole kind (tens of thousands of feed lines after a week away).
  // Older versions opening the file ignore it.
  try {
    db_.x("CREATE INDEX IF NOT EXISTS outbox_queue ON outbox (tbl, id)");
  } catch (const std::exception& e) {
    // A failure here is only logged: the index affects speed, not results.
    log::error("outbox index", e.what());
  }
}

CloudSync::~CloudSync() {
  // stop_ ends the loop's waits, but a turn already running finishes first, so the join may last
  // as long as a request. The thread must be gone before the members it uses are destroyed.
  stop_.set();
  std::lock_guard g(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

// --- derived values ---

std::string CloudSync::base() const {
  // A URL, not a path: "/" alone is no address at all.
  std::string b = trim(cfg_.text("cloud_url"));
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

std::string CloudSync::token() const { return trim(cfg_.text("cloud_token")); }

// Both are needed; without either one turn() stays local only and sends nothing.
bool CloudSync::enabled() const { return !base().empty() && !token().empty(); }

// --- requests ---

HttpAnswer CloudSync::send(const std::string& method, const std::string& path, std::vector<std::string> headers,
                           std::optional<std::string_view> body) {
  headers.push_back(std::string("user-agent: Fenlark/") + config::APP_VERSION);
  // base() is read again for each request, so a changed address applies from the next one.
  HttpAnswer answer = transport_.send(HttpRequest{method, base() + path, std::move(headers), body});
  // Anything outside 200 to 299 throws, including a redirect answer that reaches this point.
  if (answer.status < 200 || answer.status > 299) throw HttpError(static_cast<int>(answer.status), answer.body);
  return answer;
}

json CloudSync::_req(const std::string& method, const std::string& path, const std::optional<json>& body,
                     const std::optional<std::string>& token) {
  if (base().empty()) throw UserError(NO_CLOUD_ADDRESS);
  // Declared out here because only a view of it is passed on; it must live until _send_json
  // returns.
  std::optional<std::string> text;
  if (body) text = _deep_text(*body).dump(-1, ' ', true);
  return _send_json(method, path, text, token);
}

json CloudSync::_send_json(const std::string& method, const std::string& path, std::optional<std::string_view> text,
                           const std::optional<std::string>& token) {
  std::vector<std::string> headers = {"content-type: application/json"};
  // No token given means the stored one; an empty token means no authorization header, for
  // requests made before signing in. `this->` is needed because the parameter hides the method.
  const std::string use = token ? *token : this->token();
  if (!use.empty()) headers.push_back("authorization: Bearer " + use);
  const HttpAnswer answer = send(method, path, std::move(headers), text);
  if (answer.body.empty()) return nullptr;
  // With exceptions turned off, a bad body comes back as a discarded value, so callers get a
  // ProtocolError that quotes the answer.
  json parsed = json::parse(answer.body, nullptr, false);
  if (parsed.is_discarded()) throw ProtocolError("the cloud's answer is not JSON: " + body_text(answer.body));
  return parsed;
}

std::string CloudSync::_bytes(const std::string& method, const std::string& path,
                              const std::optional<std::string>& data, const std::string& content_type) {
  std::vector<std::string> headers = {"authorization: Bearer " + token()};
  if (data) headers.push_back("content-type: " + content_type);
  return send(method, path, std::move(headers), data).body;
}

json CloudSync::machine_record() const {
  // Machine id and name pass through _text because they may hold bytes that are not valid UTF-8,
  // which can't be written as JSON.
  return json{{"id", _text(host_.machine_id())}, {"name", _text(host_.machine_name())}, {"app_version", config::APP_VERSION}};
}

// --- status fields ---

void CloudSync::set_status(const std::string& status, const std::optional<std::string>& last_error) {
  // Both fields change under one lock, so a reader can't see a new status beside an old error.
  // last_ok keeps the time of the last good turn.
  with_state([&](State& s) {
    s.status = status;
    s.last_error = last_error;
  });
}

std::string CloudSync::status() const {
  return with_state([](const State& s) { return s.status; });
}

SyncState CloudSync::state() const {
  // The fields are copied under the lock; the 0 is a placeholder filled from the atomic below.
  SyncState out = with_state([](const State& s) { return SyncState{s.status, s.last_ok, s.last_error, 0}; });
  out.stuck = stuck_.load();
  return out;
}

std::optional<std::string> CloudSync::last_error() const {
  return with_state([](const State& s) { return s.last_error; });
}

json CloudSync::team() const {
  return with_state([](const State& s) { return s.team; });
}

// --- the loop ---

void CloudSync::start() {
  std::lock_guard g(thread_mutex_);
  // A second start does nothing. That also holds after stop(), since a finished thread stays
  // joinable until the destructor joins it.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    plat::name_this_thread("cloud-sync");
    loop();
  });
}

void CloudSync::loop() {
  plat::Clock& clock = host_.clock();
  while (!stop_.is_set()) {
    Pause p;
    try {
      p = turn();
    } catch (const std::exception& e) {
      log::error("cloud sync", e.what());
      // turn() handles request failures itself; this catches what escapes it, such as a failing
      // pending() count. p is still empty then, and without a wait the loop would spin.
      p.end = INTERVAL;
    }
    if (p.first.count() > 0) clock.wait(p.first, {&stop_, &wake_});
    if (p.end.count() > 0) clock.wait(p.end, {&stop_, &wake_});
    // Cleared only after both waits, so one wake cuts both short. A wake that comes during a turn
    // stays set and brings the next turn at once.
    wake_.clear();
  }
}

Pause CloudSync::turn() {
  if (!enabled()) {
    with_state([](State& s) { s.status = STATUS_LOCAL_ONLY; });
    return Pause{LOCAL_ONLY_WAIT, milliseconds(0)};
  }
  // Lives outside the try so that a failure in after_push() doesn't lose the fact that more is
  // waiting.
  bool more = false;
  Pause p;
  try {
    more = push_once();
    after_push(more);
  } catch (const HttpError& e) {
    p = refused(e);
  } catch (const NetworkError& e) {
    set_status(STATUS_OFFLINE, failure_text(e));
    // The end-of-turn wait is added to this one: offline with nothing copying means 20 + 5 = 25
    // seconds before the next try.
    p.first = seconds(20);
  } catch (const std::exception& e) {
    // Not the network: something here (the database, a refused address).
    const std::string text = failure_text(e);
    set_status(STATUS_ERROR, text);
    log::info("sync error " + text);
    p.first = seconds(30);
  }
  p = end_of_turn(more, p);
  // What was sent is committed before anything but the short wait of a drain.
  if (!more || p.end != SHORT_WAIT) {
    try {
      commit_pushes();
    } catch (const std::exception& e) {
      log::error("cloud sync", e.what());
    }
  }
  return p;
}

// Steps 4 to 6 of a turn whose push went through.
void CloudSync::after_push(bool& more) {
  plat::Clock& clock = host_.clock();
  if (!busy() && !more) {
    try {
      // Thumbnails go only when no copy runs and the push left nothing over. Errors stay in here,
      // so a failed picture doesn't turn a good push into an error status.
      more = push_thumbs(12) > 0;
    } catch (const std::exception& e) {
      log::error("thumbnail upload skipped", e.what());
    }
  }
  const auto now = clock.steady();
  if (!last_label_pull_ || now - *last_label_pull_ > LABEL_EVERY) {
    // Set before the pull, so a failing refresh also waits its 120 seconds instead of being tried
    // every turn.
    last_label_pull_ = now;
    try {
      pull_labels();
    } catch (const std::exception& e) {
      log::error("label refresh skipped", e.what());
    }
  }
  const std::string at = db::ts_iso(clock.now());
  with_state([&](State& s) {
    s.status = STATUS_ONLINE;
    s.last_ok = at;
    s.last_error.reset();
  });
  // Grows more slowly than it shrinks: one halving from 1.0 takes four good turns to undo (0.6,
  // 0.72, 0.864, 1.0).
  scale_ = std::min(1.0, scale_ * 1.2);
  if (single_ && scale_ >= SINGLE_LEAVE) single_ = false;
}

Pause CloudSync::refused(const HttpError& e) {
  const std::string body = body_text(e.body);
  const std::string status = std::to_string(e.status);
  Pause p;
  // Must be tested before the general heavy case, which would otherwise catch it and leave the
  // scale at its floor for good.
  if (heavy(e.status, body) && scale_ <= SINGLE_BELOW && !single_) {
    single_ = true;
    set_status(STATUS_ONLINE, std::nullopt);
    log::info("cloud still refusing small uploads; sending one item at a time");
    p.first = seconds(2);
  } else if (heavy(e.status, body)) {
    // In one-item mode the scale stands still on a refusal. The status remains online because the
    // loop adapts by itself.
    if (!single_) scale_ = std::max(MIN_SCALE, scale_ / 2);
    set_status(STATUS_ONLINE, std::nullopt);
    log::info("cloud said the upload was too big (" + status + "); sending smaller batches (x" +
              two_decimals(scale_) + ")");
    p.first = seconds(3);
  } else if (e.status == 401) {
    set_status(STATUS_SIGN_IN_AGAIN, SIGN_IN_AGAIN_MESSAGE);
    p.first = seconds(60);
  } else {
    std::string text = "HTTP " + status + ": " + body;
    if (body.find("1101") != std::string::npos || body.find("1102") != std::string::npos) text += FREE_PLAN_NOTE;
    set_status(STATUS_ERROR, text);
    log::info("sync error " + text);
    p.first = seconds(30);
  }
  return p;
}

Pause CloudSync::end_of_turn(bool more, Pause p) {
  const bool copying = busy();
  // pending() is asked only when the push reported more. A running copy keeps the short wait even
  // with an empty queue, so its progress goes out quickly.
  p.end = (more && pending() > 0) || copying ? SHORT_WAIT : ms(INTERVAL);
  return p;
}

}  // namespace orvid::sync

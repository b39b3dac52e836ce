#pragma once
// The agent's one connection to the studio's cloud service: account requests,
// batched pushes of the outbox and of changed folders within the service's
// per-request limits, thumbnail uploads, label and listing pulls, and the sync
// loop on its own thread ("cloud-sync").
//
// Threads and guards:
// - The loop and everything it calls (push_once, push_thumbs, pull_labels)
//   run on the "cloud-sync" thread, or on a test's thread calling turn().
//   scale_, single_, partial_, tries_, live_turn_, thumbs_off_until_,
//   pushes_not_committed_ and last_label_pull_ belong to that thread and have
//   no guard.
// - The panel's request threads call the account operations, _req, _bytes,
//   fetch_thumb and state(); the index worker calls pull_drive_files; the
//   agent's threads call request() and mark_everything_dirty(). None of them
//   holds a lock across a request: each request is independent.
// - state_mutex_ guards status, last_ok, last_error and team; last push time
//   and stuck are atomics. No guard is held while calling the database, the
//   settings or the network.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "orvid/config.h"
#include "orvid/db.h"
#include "orvid/errors.h"
#include "orvid/host.h"
#include "orvid/parts.h"
#include "orvid/plat_clock.h"

namespace orvid::sync {

// --- limits of the cloud service ---
inline constexpr int CHUNK_FILES = 500;             // file names per listing part
inline constexpr std::int64_t MAX_BYTES = 300'000;  // about this much per push
inline constexpr int MAX_STATEMENTS = 30;           // one is the machine record's
inline constexpr std::chrono::seconds HEARTBEAT{300};
inline constexpr std::chrono::seconds INTERVAL{5};

// --- sync status texts ---
inline constexpr const char* STATUS_OFF = "off";
inline constexpr const char* STATUS_ONLINE = "online";
inline constexpr const char* STATUS_SIGNED_OUT = "signed out";
inline constexpr const char* STATUS_LOCAL_ONLY = "local only (no cloud set up)";
inline constexpr const char* STATUS_SIGN_IN_AGAIN = "sign in again";
inline constexpr const char* STATUS_ERROR = "error";
inline constexpr const char* STATUS_OFFLINE = "offline — will retry";

// --- messages the user sees ---
inline constexpr const char* NO_CLOUD_ADDRESS =
    "No Plenvik address yet. Enter the service address in Settings (or deploy the service with "
    "cloudflare/setup.sh).";
// The token must never cross the network in the clear.
inline constexpr const char* PLAIN_HTTP_REFUSED =
    "The Plenvik service address must start with https:// (plain http:// is only allowed for a service "
    "running on this computer: 127.0.0.1, localhost or ::1).";
inline constexpr const char* BAD_ADDRESS = "The Plenvik service address must start with https://.";
inline constexpr const char* NOT_SIGNED_IN = "Sign in to Plenvik first (Settings → account).";
inline constexpr const char* CONNECTED = "Connected. Uploading now.";
inline constexpr const char* SIGN_IN_AGAIN_MESSAGE =
    "This computer needs to sign in to Plenvik again (Settings → Account).";
inline constexpr const char* FREE_PLAN_NOTE =
    " — the cloud ran out of its free-plan time for one request. Plenvik keeps retrying with smaller "
    "pieces; nothing is lost.";

// The cloud answered with an error status; carries the status and the whole
// answer body so callers can read both.
struct HttpError : KindedError {
  HttpError(int status, std::string body);
  const char* kind() const noexcept override { return "cloud"; }
  int status;
  std::string body;
};

// No answer at all: no connection, host not found, time-out, TLS failure.
struct NetworkError : KindedError {
  NetworkError(const std::string& what, bool host_not_found)
      : KindedError(what), host_not_found(host_not_found) {}
  const char* kind() const noexcept override { return "network"; }
  bool host_not_found;
};

// An answer that is not what the protocol promises (not JSON, no token).
struct ProtocolError : KindedError {
  using KindedError::KindedError;
  const char* kind() const noexcept override { return "cloud"; }
};

// A failure as the panel shows it: "kind: text"; a refusal by its message alone.
std::string failure_text(const std::exception& e);

// --- TLS and transport ---

// The TLS client settings of every cloud request and of the update check.
struct TlsSettings {
  std::string ca_file;  // a PEM bundle; "" means the system's trust store
};
// The bundle shipped in the resource folder when it loads, else the system's
// store. Computed once.
const TlsSettings& SSL_CTX();
// The same rule for a given bundle path (Windows: always its own store).
TlsSettings tls_settings_for(const std::string& bundle_path);

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "name: value"
  std::optional<std::string_view> body;  // the caller keeps it alive until send returns
  // A limit on the whole request besides the transport's stall time-out; 0: none.
  std::chrono::milliseconds limit{0};
};
struct HttpAnswer {
  long status = 0;
  std::string body;
};

// Sends one request (reusing pooled connections). Throws UserError for an
// address the agent refuses to send to (checked before anything is sent) and
// NetworkError when no answer arrives. Error statuses are answers.
class Transport {
 public:
  Transport(TlsSettings tls, std::chrono::milliseconds timeout);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  HttpAnswer send(const HttpRequest& request);

 private:
  struct Pool;
  TlsSettings tls_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Pool> pool_;
};

// Refuses (UserError) an address that is not https://, except plain http:// to
// this computer.
void check_address(std::string_view url);
bool is_loopback_host(std::string_view host);

// --- text made safe to send ---

// UTF-8 with every invalid sequence replaced by U+FFFD; an encoded lone
// surrogate (which stands for no byte of a name) becomes "?".
std::string _text(std::string_view s);
// _text on every text inside lists and map values (keys stay).
json _deep_text(const json& value);
// _text, then TAB, LF and CR become spaces (names inside listings).
std::string _clean(std::string_view s);
// _clean appended to `out`; answers the characters (code points) appended.
std::size_t append_clean(std::string& out, std::string_view s);
// JSON text of `value` in ASCII (every other character as a \u escape), as
// dump() writes it; strings must be valid UTF-8 (made so by _text).
void ascii_json(const json& value, std::string& out);
// The inside of a JSON string of `s` (valid UTF-8), as ascii_json writes it.
void ascii_escape(std::string_view s, std::string& out);
// append_clean, then escaped as ascii_escape does; answers the characters
// the clean text has. `scratch` is room for names that need cleaning.
std::size_t append_clean_escaped(std::string& out, std::string_view s, std::string& scratch);
// JSON text whose \\u escapes may hold lone surrogates (older versions wrote
// names that way): one that stood for a byte becomes U+FFFD, any other "?".
std::string fix_surrogate_escapes(std::string_view json_text);
// An answer body for a message: undecodable bytes dropped, at most `limit` characters.
std::string body_text(std::string_view raw, std::size_t limit = 300);
// Characters (code points) of valid UTF-8 text.
std::size_t char_length(std::string_view s);
// The first `limit` characters of valid UTF-8 text.
std::string cut_chars(std::string_view s, std::size_t limit);
// "a=b&c=d" with space as "+" and everything outside A-Z a-z 0-9 _.-~ as %XX.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// --- batching ---

// Rows of one push key per cloud statement.
int per_stmt(std::string_view push_key);
// The push key an outbox kind travels under ("copy_jobs" -> "jobs"); an
// unknown kind goes under its own name.
std::string push_key_of(std::string_view outbox_kind);

// What one push may carry: statements and bytes left, rows taken per key.
class Budget {
 public:
  explicit Budget(double scale);
  // Takes n rows of `key` costing `size` bytes; false (and nothing changed)
  // when they don't fit.
  bool take(const std::string& key, int n, std::int64_t size);
  void force(const std::string& key, int n, std::int64_t size);
  int statements_left() const { return statements_; }
  std::int64_t bytes_left() const { return bytes_; }

 private:
  int cost(const std::string& key, int n) const;
  int statements_;
  std::int64_t bytes_;
  std::map<std::string, int> counts_;
};

// One folder taken into a batch.
struct FolderTaken {
  std::string drive_id;
  std::string folder;
  int parts = 0;         // the folder's part count now
  bool complete = false;  // this batch finishes it
  int next = 0;          // next part to send when not complete
  int cloud_parts = 0;   // the part count the cloud held before
  int start = 0;         // first part sent in this batch
  std::size_t text_from = 0, text_to = 0;  // where its parts are in the batch's folders text
  std::size_t listing_hash = 0;  // of every part as read, for a folder that goes in pieces
};

struct Batch {
  json body;                         // the push body but its folders list
  // The folders list's rows, as ASCII JSON text joined by ",". A listing is
  // up to a push's worth of text: written once, where it is read.
  std::string folders_text;
  bool has_folders = false;          // the body has a folders list, maybe empty
  std::vector<std::int64_t> outbox;  // outbox ids taken
  std::vector<FolderTaken> folders;
  std::int64_t changes = 0;          // the database's change count when it was read
  bool has_data() const;
  // The push text: the body in ASCII JSON with the folders list last.
  void write_text(std::string& out) const;
  // The push text parsed (to look into a batch).
  json whole_body() const;
};

// One refused item in one-item mode: kind ("outbox" or "folder"), a, b, info,
// payload, as the set-aside table stores them.
struct Item {
  std::string kind, a, b, info, payload;
};

struct SingleBatch {
  Batch batch;
  std::optional<Item> item;
};

// The loop's waits after a turn: `first` after a failure, then the
// end-of-turn wait; a wake cuts both short.
struct Pause {
  std::chrono::milliseconds first{0};
  std::chrono::milliseconds end{0};
};

struct Options {
  // The TLS settings; SSL_CTX() when unset.
  std::optional<TlsSettings> tls;
  // How long a request may go without a byte moving.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

class CloudSync final : public CloudPart {
 public:
  CloudSync(db::DB& db, config::Settings& cfg, AgentHost& host, Options options = {});
  // Stops the loop and joins its thread.
  ~CloudSync() override;
  CloudSync(const CloudSync&) = delete;
  CloudSync& operator=(const CloudSync&) = delete;

  // --- derived values, read afresh on every use ---
  std::string base() const;
  std::string token() const;
  bool enabled() const override;

  // --- requests ---
  // JSON request to base + path; null for an empty answer. No token given:
  // the stored one; an empty token: none.
  json _req(const std::string& method, const std::string& path, const std::optional<json>& body = std::nullopt,
            const std::optional<std::string>& token = std::nullopt);
  // Raw bytes to and from base + path, always with the stored token.
  std::string _bytes(const std::string& method, const std::string& path,
                     const std::optional<std::string>& data = std::nullopt,
                     const std::string& content_type = "image/jpeg");
  json request(const std::string& method, const std::string& path, const std::optional<json>& body) override {
    return _req(method, path, body);
  }

  // --- account ---
  json sign_in(const std::string& email, const std::string& password);
  json sign_up(const std::string& studio, const std::string& name, const std::string& email,
               const std::string& password);
  json join_studio(const std::string& code, const std::string& name, const std::string& email,
                   const std::string& password);
  json forgot_password(const std::string& email);
  void sign_out();
  json account();
  std::pair<bool, std::string> test();
  json _remember(const json& answer);

  // --- batching ---
  std::int64_t pending();
  void mark_everything_dirty() override;
  bool busy() const;
  Batch build_payload(bool with_folders);
  SingleBatch _single_payload();
  bool push_once();
  void _set_aside(const Item& item, const std::string& reason);
  void retry_stuck() override;
  std::vector<json> _folder_rows(const std::string& drive_id, const std::string& folder);

  // --- loop, thumbnails and pulls ---
  void start() override;
  void loop();
  // One turn of the loop without its waits; answers the waits it asks for.
  Pause turn();
  int push_thumbs(int count = 12);
  std::optional<std::string> fetch_thumb(const std::string& key) override;
  void pull_labels();
  void pull_drive_files(const std::string& drive_id, const std::function<void(const json& page)>& on_page) override;

  void wake() override { wake_.set(); }
  void stop() override { stop_.set(); }
  std::string status() const override;
  SyncState state() const override;
  std::optional<std::string> last_error() const;
  json team() const;
  double last_push_time() const { return last_beat_.load(); }
  int stuck() const { return stuck_.load(); }
  double scale() const { return scale_; }
  bool single() const { return single_; }
  void set_scale(double scale) { scale_ = scale; }
  void set_single(bool on) { single_ = on; }
  plat::Event& wake_event() { return wake_; }

 private:
  struct State {
    std::string status = STATUS_OFF;
    std::optional<std::string> last_ok;
    std::optional<std::string> last_error;
    json team = json::object();
  };
  template <typename F>
  auto with_state(F&& f) const {
    std::lock_guard g(state_mutex_);
    return f(state_);
  }
  template <typename F>
  auto with_state(F&& f) {
    std::lock_guard g(state_mutex_);
    return f(state_);
  }
  void set_status(const std::string& status, const std::optional<std::string>& last_error);

  // _req's sending half: `text` is the body already made safe.
  json _send_json(const std::string& method, const std::string& path, std::optional<std::string_view> text,
                  const std::optional<std::string>& token = std::nullopt);
  HttpAnswer send(const std::string& method, const std::string& path, std::vector<std::string> headers,
                  std::optional<std::string_view> body);
  json machine_record() const;

  // Batching steps.
  struct Dirty {
    std::int64_t rowid = 0;
    std::string drive_id, folder;
    int cloud_parts = 0;
  };
  std::vector<Dirty> dirty_folders(std::int64_t after, int limit);
  // A listing row as ASCII JSON text, with its cost in the batch budget.
  struct FolderPart {
    std::string text;
    std::int64_t cost = 0;
  };
  std::vector<FolderPart> folder_parts(const std::string& drive_id, const std::string& folder);
  void take_folders(Batch& b, Budget& budget, json& lists);
  void take_outbox(Batch& b, Budget& budget, json& lists);
  bool take_folder(Batch& b, Budget& budget, json& lists, const Dirty& d);
  void take_pieces(Batch& b, Budget& budget, json& lists, const Dirty& d, std::vector<FolderPart>& parts, int start);
  static std::size_t listing_hash(const std::vector<FolderPart>& parts);
  int sent_earlier(const std::string& drive_id, const std::string& folder) const;
  int partial_start(const std::string& drive_id, const std::string& folder, const std::vector<FolderPart>& parts) const;
  bool sent_as_it_is(const Batch& b, const FolderTaken& f);
  void record_success(const Batch& b);
  void commit_pushes();
  bool count_failure(const Item& item, const HttpError& e);
  void _push(const Batch& b);

  // Loop steps.
  void after_push(bool& more);
  Pause refused(const HttpError& e);
  Pause end_of_turn(bool more, Pause p);

  db::DB& db_;
  config::Settings& cfg_;
  AgentHost& host_;
  Transport transport_;

  plat::Event stop_;
  plat::Event wake_;

  mutable std::mutex state_mutex_;
  State state_;
  std::atomic<double> last_beat_{0};
  std::atomic<int> stuck_{0};
  // Set by mark_everything_dirty (any thread): the loop forgets partial_.
  std::atomic<bool> forget_partial_{false};

  // The loop's own (see the top of this file).
  double scale_ = 1.0;
  bool single_ = false;
  struct Partial {
    int next = 0;                  // the next part to send
    std::size_t listing_hash = 0;  // of the folder when its first part was read
  };
  std::map<std::pair<std::string, std::string>, Partial> partial_;
  std::map<std::tuple<std::string, std::string, std::string>, int> tries_;
  std::string push_text_;  // the last push's body; its room is kept for the next
  static constexpr int PUSHES_PER_COMMIT = 16;
  int pushes_not_committed_ = 0;
  bool live_turn_ = true;
  double thumbs_off_until_ = 0;
  std::optional<plat::Clock::steady_time> last_label_pull_;

  std::mutex thread_mutex_;
  std::thread thread_;
};

}  // namespace orvid::sync

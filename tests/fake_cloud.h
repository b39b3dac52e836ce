/*
 * Runs an in-process HTTPS server whose handlers pass through serve, which records the request and
 * then either plays a scripted reply or lets answer handle it by route. Handlers run on the
 * server's threads while the test calls the public methods, so the shared maps and queues are
 * guarded by one mutex and the getters hand out copies. That mutex is not recursive: play may lock
 * it to wait, so it has to be called with the lock released. Scripts and hooks should be set
 * before the request they are meant for is sent.
 */
#pragma once
// A studio cloud service for the cloud client's tests and benchmarks: an HTTPS
// server on 127.0.0.1 in this process, with a certificate made for it (the
// client trusts it through its CA-bundle path). It records every request,
// keeps what pushes store (an upsert per record identity, so a repeated batch
// leaves the same state) and answers from a script when one is given.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvid::testing {

using cloud_json = nlohmann::ordered_json;

// A certificate authority and a server certificate it signed, for 127.0.0.1
// and localhost; the authority's PEM goes to the client as its CA bundle.
class TestCertificates {
 public:
  TestCertificates() {
    ca_key_ = EVP_EC_gen("P-256");
    key_ = EVP_EC_gen("P-256");
    if (!ca_key_ || !key_) throw std::runtime_error("key generation failed");
    // The authority has to exist before the server certificate, which takes its issuer name and
    // signature from it. A null issuer makes this one self-signed.
    ca_ = make("Plenvik test CA", ca_key_, nullptr, ca_key_, "critical,CA:TRUE", nullptr);
    cert_ = make("localhost", key_, ca_, ca_key_, "critical,CA:FALSE", "DNS:localhost,IP:127.0.0.1");
  }
  ~TestCertificates() {
    X509_free(cert_);
    X509_free(ca_);
    EVP_PKEY_free(key_);
    EVP_PKEY_free(ca_key_);
  }
  // The raw OpenSSL pointers are owned here, and a copy would free them twice.
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  // The pointers stay owned by this object; callers must not free them.
  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  void write_ca(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    PEM_write_X509(f, ca_);
    std::fclose(f);
  }

 private:
  static X509* make(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* constraints,
                    const char* alt_names) {
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    // Shared by all certificates made in the process, so two from the same issuer do not carry the
    // same serial number.
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Valid from one hour before creation until 30 days after it: 3600 * 24 * 30 = 2,592,000
    // seconds.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 30);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // `name` points into the certificate, so the CN set above is already part of it. Setting the
    // issuer earlier would give the self-signed authority an empty issuer name.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    add_ext(x, &ctx, NID_basic_constraints, constraints);
    if (alt_names) add_ext(x, &ctx, NID_subject_alt_name, alt_names);
    if (!issuer) add_ext(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The signature covers everything set above, so any change to the certificate has to come
    // before this.
    if (!X509_sign(x, issuer_key, EVP_sha256())) throw std::runtime_error("signing failed");
    return x;
  }
  static void add_ext(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext) throw std::runtime_error("bad certificate extension");
    // X509_add_ext stores a copy, which is why the extension is freed here. The position -1
    // appends it.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }

  EVP_PKEY* ca_key_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  X509* ca_ = nullptr;
  X509* cert_ = nullptr;
};

class FakeCloud {
 public:
  // What the script makes the cloud do with one request.
  struct Reply {
    // `answer` sends status and body, the one mode that uses them. `drop` breaks off the response
    // without the normal handling, `store_then_drop` does the normal handling first, and `stall`
    // waits for release_stalls or the destructor and then drops.
    enum Mode { answer, drop, store_then_drop, stall };
    int status = 200;
    std::string body;
    Mode mode = answer;
  };
  struct Request {
    std::string method, path, target;  // target: path and query as sent
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // A request without a body gives a null value instead of a parse error.
    cloud_json json_body() const { return body.empty() ? cloud_json() : cloud_json::parse(body); }
  };
  // Folder listings the cloud holds: (drive id, path, part) -> row.
  using FolderKey = std::tuple<std::string, std::string, std::int64_t>;

  static constexpr const char* TOKEN = "tok-1";

  explicit FakeCloud(const std::string& ca_path) {
    // The server writes TLS records to connections the client dropped.
    std::signal(SIGPIPE, SIG_IGN);
    certs_.write_ca(ca_path);
    server_ = std::make_unique<httplib::SSLServer>(certs_.cert(), certs_.key());
    if (!server_->is_valid()) throw std::runtime_error("the test cloud's TLS setup failed");
    routes();
    server_->set_tcp_nodelay(true);  // no delayed-ACK stall between headers and body
    // The studio's cloud keeps a connection for many requests, not httplib's 5.
    server_->set_keep_alive_max_count(1000);
    // Binding happens before the thread starts, so url() and port() are valid once the constructor
    // returns. The thread comes last, so a throw above leaves none running.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test cloud could not bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~FakeCloud() {
    {
      // The flag changes under the lock so that a stalled handler cannot miss it between testing
      // its condition and going to sleep. Stalled handlers must be woken before the join, which
      // would otherwise wait for them without end.
      std::lock_guard g(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    thread_.join();
  }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // The next requests to "METHOD /path" get these replies, in order.
  void script(const std::string& route, Reply reply, int times = 1) {
    std::lock_guard g(m_);
    // Replies queue up behind those already scripted for the route. The key is method and path
    // without the query, such as "POST /api/agent/push".
    for (int i = 0; i < times; ++i) scripts_[route].push_back(reply);
  }
  // Asked for every push before it is stored; a reply replaces the storing.
  void on_push(std::function<std::optional<Reply>(const cloud_json& body)> hook) {
    std::lock_guard g(m_);
    push_hook_ = std::move(hook);
  }
  // Lets stalled requests go (they then drop their connection).
  void release_stalls() {
    {
      std::lock_guard g(m_);
      // The flag is not reset, so a stall scripted after this call drops its connection at once.
      stalls_released_ = true;
    }
    cv_.notify_all();
  }

  std::vector<Request> requests() const {
    std::lock_guard g(m_);
    return requests_;
  }
  std::vector<Request> requests_to(const std::string& method, const std::string& path) const {
    std::vector<Request> out;
    // requests() takes the lock and returns a copy; locking here as well would deadlock.
    for (auto& r : requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  void clear_requests() {
    std::lock_guard g(m_);
    requests_.clear();
  }

  // --- the stored state ---
  std::map<std::string, std::map<std::string, cloud_json>> records() const {
    std::lock_guard g(m_);
    return records_;
  }
  // How often each record identity arrived, per push key.
  std::map<std::string, std::map<std::string, int>> arrivals() const {
    std::lock_guard g(m_);
    return arrivals_;
  }
  std::map<FolderKey, cloud_json> folders() const {
    std::lock_guard g(m_);
    return folders_;
  }
  std::map<FolderKey, int> folder_arrivals() const {
    std::lock_guard g(m_);
    return folder_arrivals_;
  }
  void set_folders(std::map<FolderKey, cloud_json> rows) {
    // Replaces the whole set of rows but leaves the counts in folder_arrivals_ as they are.
    std::lock_guard g(m_);
    folders_ = std::move(rows);
  }
  std::map<std::string, std::string> thumbs() const {
    std::lock_guard g(m_);
    return thumbs_;
  }
  void set_labels(cloud_json labels) {
    std::lock_guard g(m_);
    labels_ = std::move(labels);
  }
  // Accounts that may sign in: email -> (password, studio id).
  void add_account(const std::string& email, const std::string& password, const std::string& team) {
    std::lock_guard g(m_);
    accounts_[email] = {password, team};
  }
  // Counts attempts, including those that a script or hook answered without storing anything.
  std::size_t pushes() const { return requests_to("POST", "/api/agent/push").size(); }

  // The identity a record is stored under (the cloud's upsert key).
  static std::string identity(const std::string& key, const cloud_json& rec) {
    // Local ids are joined with the machine name, so 42 on machine "m1" is stored as "m1/42",
    // apart from the same id on another machine.
    if (key == "deletions") return rec.value("machine_name", "") + "/" + rec["local_id"].dump();
    // The ordered JSON type keeps keys as they arrived, so the same fields in another order count
    // as a different event.
    if (key == "events") return rec.dump();  // an event is its content
    return rec.contains("id") ? rec["id"].dump() : rec.dump();
  }

 private:
  void routes() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    // The catch-all patterns bring unknown paths into serve too, so they are recorded before
    // answer gives its 404.
    server_->Get(".*", handle);
    server_->Post(".*", handle);
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    Request r{req.method, req.path, req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      std::string low = k;
      for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Header names that repeat share one entry, and the last value stays.
      r.headers[low] = v;
    }
    std::optional<Reply> scripted;
    {
      std::lock_guard g(m_);
      requests_.push_back(r);
      auto& queue = scripts_[req.method + " " + req.path];
      if (!queue.empty()) {
        scripted = queue.front();
        queue.pop_front();
      }
    }
    // Returning here skips the sign-in check and the storing. With store_then_drop the request is
    // handled first and only the response is lost, as when a connection fails after the server has
    // committed.
    if (scripted && scripted->mode != Reply::store_then_drop) return play(*scripted, res);
    answer(req, r, res);
    if (scripted) return play(*scripted, res);
  }

  void play(const Reply& reply, httplib::Response& res) {
    if (reply.mode == Reply::stall) {
      std::unique_lock g(m_);
      // Waiting releases the mutex, so other requests and the test's own calls go on during a
      // stall.
      cv_.wait(g, [&] { return stopping_ || stalls_released_; });
    }
    if (reply.mode != Reply::answer) {
      // Promise a body, send part of it, then close the connection.
      res.status = 200;
      res.body.clear();
      res.headers.clear();
      // The header promises 1000 bytes, but 5 are sent and returning false ends the connection, so
      // the client sees a success status followed by a broken body. Clearing the response first
      // removes what answer may have put there.
      res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("{\"ok\"", 5);
        return false;
      });
      return;
    }
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  }

  bool signed_in(const httplib::Request& req) {
    // Every account gets the same token at login, so this check does not tell one account from
    // another.
    return req.get_header_value("Authorization") == std::string("Bearer ") + TOKEN;
  }

  void answer(const httplib::Request& req, const Request& r, httplib::Response& res) {
    const std::string route = req.method + " " + req.path;
    if (route == "POST /api/agent/login") return login(r, res);
    if (route == "POST /api/signup" || route == "POST /api/join") return json_answer(res, {{"ok", true}});
    if (route == "POST /api/password/forgot") return json_answer(res, {{"sent", true}});
    // The routes above work without a token; all others, unknown paths included, give 401 until
    // the client has signed in.
    if (!signed_in(req)) return json_answer(res, {{"error", "Sign in again."}}, 401);
    if (route == "GET /api/agent/ping") return json_answer(res, {{"ok", true}, {"team", {{"id", "team-1"}}}});
    if (route == "POST /api/agent/push") return push(r, res);
    if (route == "POST /api/agent/thumb") {
      std::lock_guard g(m_);
      thumbs_[req.get_param_value("k")] = req.body;
      return json_answer(res, {{"ok", true}});
    }
    if (route == "GET /api/agent/thumb") return thumb(req.get_param_value("k"), res);
    if (route == "GET /api/agent/labels") {
      std::lock_guard g(m_);
      return json_answer(res, labels_);
    }
    if (route == "GET /api/agent/seed") return seed(req.get_param_value("d"), req.get_param_value("after"), res);
    if (route == "POST /api/agent/dedupe") return json_answer(res, {{"removed", 0}});
    json_answer(res, {{"error", "Not found"}}, 404);
  }

  static void json_answer(httplib::Response& res, const cloud_json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  void login(const Request& r, httplib::Response& res) {
    const cloud_json body = r.json_body();
    std::lock_guard g(m_);
    auto it = accounts_.find(body.value("email", ""));
    if (it == accounts_.end() || it->second.first != body.value("password", ""))
      return json_answer(res, {{"error", "Wrong email or password."}}, 401);
    json_answer(res, {{"token", TOKEN},
                      {"user", {{"email", it->first}}},
                      {"team", {{"id", it->second.second}, {"name", "Studio " + it->second.second}}}});
  }

  void push(const Request& r, httplib::Response& res) {
    const cloud_json body = r.json_body();
    std::function<std::optional<Reply>(const cloud_json&)> hook;
    {
      std::lock_guard g(m_);
      // The hook is copied and then called without the lock, so it may use this object's public
      // methods. It runs on a server thread, so state it shares with the test needs its own guard.
      hook = push_hook_;
    }
    if (hook) {
      if (auto reply = hook(body)) return play(*reply, res);
    }
    std::lock_guard g(m_);
    for (const auto& [key, list] : body.items()) {
      // These keys are not lists of records to upsert; the folder keys are handled below.
      if (key == "machine" || key == "folders" || key == "folders_del") continue;
      for (const auto& rec : list) {
        const std::string id = identity(key, rec);
        records_[key][id] = rec;
        // A record sent twice leaves one entry in records_ but a count of 2 here, which lets a
        // test see repeated batches.
        ++arrivals_[key][id];
      }
    }
    // Removal runs before the new rows are stored. With parts 0, 1 and 2 held, a from_part of 1
    // removes 1 and 2, and a part 1 in the same push is then stored; the other order would delete
    // it again.
    for (const auto& del : body.value("folders_del", cloud_json::array())) {
      const std::string drive = del["drive_id"], path = del["path"];
      const std::int64_t from = del["from_part"];
      std::erase_if(folders_, [&](const auto& kv) {
        return std::get<0>(kv.first) == drive && std::get<1>(kv.first) == path && std::get<2>(kv.first) >= from;
      });
    }
    for (const auto& row : body.value("folders", cloud_json::array())) {
      const FolderKey key{row["drive_id"], row["path"], row["part"]};
      folders_[key] = row;
      ++folder_arrivals_[key];
    }
    json_answer(res, {{"ok", true}});
  }

  void thumb(const std::string& key, httplib::Response& res) {
    std::lock_guard g(m_);
    auto it = thumbs_.find(key);
    if (it == thumbs_.end()) return json_answer(res, {{"error", "Not found"}}, 404);
    res.set_content(it->second, "image/jpeg");
  }

  void seed(const std::string& drive, const std::string& after, httplib::Response& res) {
    std::string after_path;
    std::int64_t after_part = -1;
    // The cursor is path, separator, part: path "a/b" with part 2 continues after that row. The
    // last separator is used, so the path may contain one itself. Without a separator after_part
    // stays -1 and the listing starts at the beginning.
    if (auto mark = after.rfind('\x01'); mark != std::string::npos) {
      after_path = after.substr(0, mark);
      after_part = std::stoll(after.substr(mark + 1));
    }
    cloud_json page = cloud_json::array();
    std::lock_guard g(m_);
    for (const auto& [key, row] : folders_) {
      if (std::get<0>(key) != drive) continue;
      // The map is sorted by drive, path and part, so skipping everything up to the cursor gives
      // pages without gaps or repeats while the rows stay unchanged.
      if (after_part >= 0 && std::make_pair(std::get<1>(key), std::get<2>(key)) <= std::make_pair(after_path, after_part))
        continue;
      page.push_back({{"path", row["path"]}, {"part", row["part"]}, {"listing", row["listing"]}});
      // A page holds at most 100 rows; an empty array means that nothing follows the cursor.
      if (page.size() == 100) break;
    }
    json_answer(res, page);
  }

  // Declared before the server, so it is destroyed after it and the certificate and key outlive
  // their user.
  TestCertificates certs_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex m_;  // guards everything below
  std::condition_variable cv_;
  bool stopping_ = false;
  bool stalls_released_ = false;
  std::vector<Request> requests_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::function<std::optional<Reply>(const cloud_json&)> push_hook_;
  std::map<std::string, std::map<std::string, cloud_json>> records_;
  std::map<std::string, std::map<std::string, int>> arrivals_;
  std::map<FolderKey, cloud_json> folders_;
  std::map<FolderKey, int> folder_arrivals_;
  std::map<std::string, std::string> thumbs_;
  // Starts as an array, so the labels route answers an empty list until set_labels is called.
  cloud_json labels_ = cloud_json::array();
  std::map<std::string, std::pair<std::string, std::string>> accounts_;
};

}  // namespace orvid::testing

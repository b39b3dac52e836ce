// The control-panel application: the route table, the checks every request
// passes, and the one place where refusals become HTTP answers.
#include "orvid/server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <regex>
#include <thread>

#include "orvid/agent.h"
#include "orvid/log.h"
#include "orvid/server_parts.h"

namespace orvid::server {

// --- Call and Reply ---

std::optional<std::string> Call::arg(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

json Call::object() const {
  if (body.is_null()) return json::object();
  if (!body.is_object()) throw Refusal("The request body must be a JSON object.");
  return body;
}

Reply Reply::of(const json& value, int status) {
  Reply r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

// --- RouteTable ---

void RouteTable::get(std::string pattern, Handler handler) {
  add({"GET", std::move(pattern), Body::none, std::move(handler)});
}

void RouteTable::post(std::string pattern, Handler handler, Body body) {
  add({"POST", std::move(pattern), body, std::move(handler)});
}

void RouteTable::add(Route route) { routes_.push_back(std::move(route)); }

namespace {

// "{word}" matches one segment, "{word*}" several; everything else literally.
struct CompiledPattern {
  std::string regex;
  std::vector<std::string> names;
};

CompiledPattern compile(const std::string& pattern) {
  CompiledPattern c;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '{') {
      const size_t end = pattern.find('}', i);
      if (end == std::string::npos) throw std::invalid_argument("unclosed { in route " + pattern);
      std::string name = pattern.substr(i + 1, end - i - 1);
      const bool many = !name.empty() && name.back() == '*';
      if (many) name.pop_back();
      c.names.push_back(name);
      c.regex += many ? "(.+)" : "([^/]+)";
      i = end + 1;
      continue;
    }
    if (std::strchr(R"(\^$.|?*+()[]{})", pattern[i])) c.regex += '\\';
    c.regex += pattern[i++];
  }
  return c;
}

Reply error_reply(const std::string& message, int status) {
  return Reply::of(json{{"error", message}}, status);
}

// The one place where a failure becomes an answer: a refusal the user caused
// is its 4xx with its message; anything else is a 500 that says what kind of
// thing failed, and a log line.
Reply failure_reply(const std::string& method, const std::string& path, std::exception_ptr failure) {
  std::string kind = "internal", what = "unknown failure";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const UserError& refusal) {
    return error_reply(refusal.what(), refusal.status);
  } catch (const std::exception& e) {
    kind = error_kind(e);
    what = e.what();
  } catch (...) {
  }
  log::error("request " + method + " " + path + " failed", kind + ": " + what);
  return Reply::of(json{{"error", what}, {"kind", kind}}, 500);
}

void write(const Reply& reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  res.set_content(reply.body, reply.content_type);
}

// Runs one route: the body rule first, then the handler; every failure ends
// here as the error form.
Reply run_route(const Route& route, const std::vector<std::string>& names, const httplib::Request& req) {
  Call call;
  for (size_t i = 0; i < names.size() && i + 1 < req.matches.size(); ++i) {
    call.params[names[i]] = req.matches[i + 1].str();
  }
  for (const auto& [k, v] : req.params) call.query.emplace(k, v);
  if (route.body != Body::none) {
    const bool blank = std::all_of(req.body.begin(), req.body.end(),
                                   [](unsigned char ch) { return std::isspace(ch); });
    if (!blank) {
      call.body = json::parse(req.body, nullptr, false);
      if (call.body.is_discarded()) {
        if (route.body == Body::json) return error_reply(BAD_JSON, 400);
        call.body = nullptr;
      }
    }
  }
  try {
    return route.handler(call);
  } catch (...) {
    return failure_reply(route.method, req.path, std::current_exception());
  }
}

// One thread per connection, so a slow request (a browse of a sleepy drive, a
// cloud call) never holds up the status polls. Finished threads are joined at
// the next connection and all of them at shutdown.
class ThreadPerTask final : public httplib::TaskQueue {
 public:
  ~ThreadPerTask() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard guard(mutex_);
    reap();
    const std::uint64_t id = next_++;
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        log::error("web request", e.what());
      } catch (...) {
        log::error("web request", "unknown failure");
      }
      std::lock_guard done(mutex_);
      finished_.push_back(id);
      cv_.notify_all();
    }));
  }

  void shutdown() override {
    std::unique_lock guard(mutex_);
    cv_.wait(guard, [this] { return finished_.size() == running_.size(); });
    reap();
  }

 private:
  // Joins the threads that have finished; called with mutex_ held (a finished
  // thread no longer needs it).
  void reap() {
    for (std::uint64_t id : finished_) {
      auto it = running_.find(id);
      if (it == running_.end()) continue;
      it->second.join();
      running_.erase(it);
    }
    finished_.clear();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::thread> running_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_ = 0;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// --- the sender checks ---

std::optional<Refusal> check_sender(const std::string& host, const std::optional<std::string>& origin,
                                    const std::optional<std::string>& fetch_site, int port) {
  const std::string p = std::to_string(port);
  const std::string h = lower(host);
  // A foreign Host is how a rebound DNS name reaches a loopback server.
  if (h != "127.0.0.1:" + p && h != "localhost:" + p) return Refusal(WRONG_HOST, 421);
  if (origin) {
    const std::string o = lower(*origin);
    if (o != "http://127.0.0.1:" + p && o != "http://localhost:" + p) return Refusal(FOREIGN_SENDER, 403);
  }
  if (fetch_site && *fetch_site != "same-origin" && *fetch_site != "none") {
    return Refusal(FOREIGN_SENDER, 403);
  }
  return std::nullopt;
}

// --- App ---

App::App(Agent& agent, std::string ui_dir) : App(agent, std::move(ui_dir), {}) {}

App::App(Agent& agent, std::string ui_dir, const std::function<void(RouteTable&)>& more)
    : agent_(agent), ui_dir_(std::move(ui_dir)), http_(std::make_unique<httplib::Server>()) {
  add_panel_routes(routes_, agent_, ui_dir_);
  add_copy_routes(routes_, agent_);
  if (more) more(routes_);
  install();
}

App::~App() { stop(); }

void App::install() {
  auto& http = *http_;
  http.new_task_queue = [] { return new ThreadPerTask(); };
  // Short keep-alive, so a stop does not wait long for idle connections.
  http.set_keep_alive_timeout(2);
  // Headers and body go out as separate writes; without this, Nagle's rule
  // and the client's delayed ACK add up to 40 ms to an answer.
  http.set_tcp_nodelay(true);
  http.set_default_headers({
      {"Content-Security-Policy", "frame-ancestors 'self'"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
  });

  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> origin, site;
    if (req.has_header("Origin")) origin = req.get_header_value("Origin");
    if (req.has_header("Sec-Fetch-Site")) site = req.get_header_value("Sec-Fetch-Site");
    if (auto refusal = check_sender(req.get_header_value("Host"), origin, site, port_.load())) {
      write(error_reply(refusal->what(), refusal->status), res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    write(failure_reply(req.method, req.path, ep), res);
  });

  for (const Route& route : routes_.routes()) {
    CompiledPattern c = compile(route.pattern);
    auto handler = [&route, names = c.names](const httplib::Request& req, httplib::Response& res) {
      write(run_route(route, names, req), res);
    };
    if (route.method == "GET") {
      http.Get(c.regex, handler);
    } else if (route.method == "POST") {
      http.Post(c.regex, handler);
    } else {
      throw std::invalid_argument("unsupported method in route " + route.pattern);
    }
  }
}

bool App::bind(int port) {
  if (port == 0) {
    port = http_->bind_to_any_port("127.0.0.1");
    if (port <= 0) return false;
  } else if (!http_->bind_to_port("127.0.0.1", port)) {
    return false;
  }
  port_.store(port);
  return true;
}

bool App::serve() {
  serving_.store(true);
  if (stopping_.load()) return true;
  const bool ok = http_->listen_after_bind();
  serving_.store(false);
  return ok || stopping_.load();
}

void App::stop() {
  stopping_.store(true);
  if (!serving_.load()) return;
  // serve() may be between its check and the listen loop: give it a moment.
  for (int i = 0; i < 1000 && serving_.load() && !http_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_->stop();
}

std::unique_ptr<App> create_app(Agent& agent) { return std::make_unique<App>(agent, UI_DIR()); }

}  // namespace orvid::server

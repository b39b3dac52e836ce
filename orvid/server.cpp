// The control-panel application: the route table, the checks every request
// passes, and the one place where refusals become HTTP answers.
#include "orvid/server.h"
#include "orvid/plat_json.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <regex>
#include <thread>

#include "orvid/agent.h"
#include "orvid/log.h"
#include "orvid/server_conn.h"
#include "orvid/server_parts.h"

namespace orvid::server {

// --- Call and Reply ---

std::optional<std::string> Call::arg(const std::string& name) const {
  // The map keeps repeated names, and find() promises no particular one of them, so a route that
  // cares about repeats must read `query` or `raw_query` itself.
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// The body is null when the request had none or only whitespace, and also when a Body::optional
// route got text that doesn't parse. All of these give the handler {}; an array or a bare value
// such as 5 is refused.
json Call::object() const {
  if (body.is_null()) return json::object();
  if (!body.is_object()) throw Refusal("The request body must be a JSON object.");
  return body;
}

int whole_number(const std::optional<std::string>& value, int fallback, const char* name) {
  if (!value) return fallback;
  int n = 0;
  const auto& s = *value;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it can't use, so "12x" parses as 12 and only the end
  // check refuses it. "-1" parses and fails n < 0, "99999999999" sets ec where int has 32 bits,
  // and "+5" fails because no plus sign is accepted. An absent value gets the fallback, but a
  // present, empty one is refused.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n < 0)
    throw Refusal(std::string(name) + " must be a whole number.");
  return n;
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1));
}

Reply Reply::of(const json& value, int status) {
  Reply r;
  r.status = status;
  r.body = plat::json_text(value);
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

// Turns "/api/drive/{drive_id}/browse" into "/api/drive/([^/]+)/browse" with names {"drive_id"}.
// Names are stored in the order of their capture groups, which run_route relies on to pair them
// up.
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
    // Without the backslash a "." in a pattern would match any character. An opening brace never
    // gets here, so a pattern can't contain a literal one.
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
  // Rethrowing lets one catch chain sort every kind of failure. A null pointer, or something
  // thrown that isn't a std::exception, keeps the "internal" and "unknown failure" defaults.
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
  // matches[0] is the whole path, so group i + 1 belongs to name i: for "/api/drive/d1/browse",
  // matches[1] is "d1" and becomes params["drive_id"].
  for (size_t i = 0; i < names.size() && i + 1 < req.matches.size(); ++i) {
    call.params[names[i]] = req.matches[i + 1].str();
  }
  for (const auto& [k, v] : req.params) call.query.emplace(k, v);
  // The multimap sorts by name and so loses the order across names; cloud_view builds its own
  // request from this undecoded text instead.
  if (const auto q = req.target.find('?'); q != std::string::npos) call.raw_query = req.target.substr(q + 1);
  if (route.body != Body::none) {
    const bool blank = std::all_of(req.body.begin(), req.body.end(),
                                   [](unsigned char ch) { return std::isspace(ch); });
    if (!blank) {
      call.body = plat::parse_json(req.body);
      if (call.body.is_discarded()) {
        if (route.body == Body::json) return error_reply(BAD_JSON, 400);
        // A discarded value is neither null nor an object, so object() would refuse it; resetting
        // it to null makes it count as no body.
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

// httplib's accept loop hands each new connection to the gate on the spot;
// the gate gives it a thread once its request has arrived.
class Inline final : public httplib::TaskQueue {
 public:
  explicit Inline(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}
  // Runs on the accept loop's own thread, so whatever fn does holds up the next connection; it
  // must only hand the socket over.
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { on_shutdown_(); }

 private:
  std::function<void()> on_shutdown_;
};

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the
  // unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// --- the sender checks ---

std::optional<Refusal> check_sender(const std::string& host, const std::optional<std::string>& origin,
                                    const std::optional<std::string>& fetch_site, int port) {
  const std::string p = std::to_string(port);
  // The port is part of the comparison: with port 8080, "LOCALHOST:8080" passes, while "localhost"
  // alone or "localhost:3000" gets 421.
  const std::string h = lower(host);
  // A foreign Host is how a rebound DNS name reaches a loopback server.
  if (h != "127.0.0.1:" + p && h != "localhost:" + p) return Refusal(WRONG_HOST, 421);
  // A missing Origin passes, since browsers leave it out of many plain GETs. The literal "null"
  // that a sandboxed page sends matches neither address and is refused.
  if (origin) {
    const std::string o = lower(*origin);
    if (o != "http://127.0.0.1:" + p && o != "http://localhost:" + p) return Refusal(FOREIGN_SENDER, 403);
  }
  // "none" is a navigation the user started, such as a typed address. "same-site" is refused
  // because a page on another localhost port also counts as that.
  if (fetch_site && *fetch_site != "same-origin" && *fetch_site != "none") {
    return Refusal(FOREIGN_SENDER, 403);
  }
  return std::nullopt;
}

// --- the HTTP server ---

// httplib's server with its connections taken by the gate. `serve_stream` runs
// one request of a connection; the gate decides when and on which thread.
class PanelHttp final : public httplib::Server {
 public:
  explicit PanelHttp(GateLimits limits)
      : gate_(std::make_unique<ConnectionGate>(limits, [this](httplib::Stream& s) { return serve_stream(s); })) {
    // httplib owns and deletes the queue made here, and calls its shutdown() when the accept loop
    // ends, which is how stopping the server also shuts the gate.
    new_task_queue = [this] { return new Inline([this] { gate_->shutdown(); }); };
    set_socket_options(net::listen_options);
  }
  // The gate's threads call serve_stream on this object, so they have to end before any part of it
  // is destroyed. The accept loop's end may already have shut the gate, so shutdown() must bear a
  // second call.
  ~PanelHttp() override { gate_->shutdown(); }

  const ConnectionGate& gate() const { return *gate_; }
  // Needs the listening socket, so call it only after a successful bind.
  void widen_backlog() { net::widen_backlog(svr_sock_); }

 private:
  bool serve_stream(httplib::Stream& strm) {
    bool closed = false;
    const bool ok = process_request(strm, false, closed, nullptr);
    // True means the connection can carry another request; false means it failed or is to be
    // closed.
    return ok && !closed;
  }
  // Called by the accept loop for each connection; the gate owns it from here.
  bool process_and_close_socket(socket_t sock) override {
    gate_->admit(sock);
    return true;
  }

  std::unique_ptr<ConnectionGate> gate_;
};

std::optional<Refusal> check_sender(const std::vector<std::string>& hosts, const std::vector<std::string>& origins,
                                    const std::vector<std::string>& fetch_sites, int port) {
  auto clean = [](const std::vector<std::string>& values) {
    return std::none_of(values.begin(), values.end(), [](const std::string& v) {
      return std::any_of(v.begin(), v.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    });
  };
  // Exactly one Host is required: with two, checking the first would say nothing about the second.
  // The other two headers may be absent but not repeated, and a control character in any of the
  // three is refused.
  if (hosts.size() != 1 || !clean(hosts)) return Refusal(WRONG_HOST, 421);
  if (origins.size() > 1 || fetch_sites.size() > 1 || !clean(origins) || !clean(fetch_sites))
    return Refusal(FOREIGN_SENDER, 403);
  auto first = [](const std::vector<std::string>& v) {
    return v.empty() ? std::nullopt : std::optional<std::string>(v.front());
  };
  return check_sender(hosts.front(), first(origins), first(fetch_sites), port);
}

// --- App ---

App::App(Agent& agent, std::string ui_dir) : App(agent, std::move(ui_dir), {}) {}

// The table must be complete before install(), which reads it once; a route added later would
// never be served. http_ is declared last and so destroyed first, while the routes its handlers
// refer to still exist.
App::App(Agent& agent, std::string ui_dir, const std::function<void(RouteTable&)>& more, GateLimits limits)
    : agent_(agent), ui_dir_(std::move(ui_dir)), http_(std::make_unique<PanelHttp>(limits)) {
  add_panel_routes(routes_, agent_, ui_dir_);
  add_copy_routes(routes_, agent_);
  add_thumb_routes(routes_, agent_);
  add_deletion_routes(routes_, agent_);
  add_catalogue_routes(routes_, agent_);
  add_settings_routes(routes_, agent_);
  add_account_routes(routes_, agent_);
  if (more) more(routes_);
  install();
}

App::~App() { stop(); }

void App::install() {
  auto& http = *http_;
  http.set_default_headers({
      {"Content-Security-Policy", "frame-ancestors 'self'"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
  });

  // Runs before route matching, so a refused request reaches no handler. The port is loaded per
  // request because bind() sets it after this handler is installed.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    auto all = [&](const char* name) {
      std::vector<std::string> values;
      auto [from, to] = req.headers.equal_range(name);
      for (auto it = from; it != to; ++it) values.push_back(it->second);
      return values;
    };
    if (auto refusal = check_sender(all("Host"), all("Origin"), all("Sec-Fetch-Site"), port_.load())) {
      write(error_reply(refusal->what(), refusal->status), res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Catches what is thrown outside run_route's try block, such as while the body is being parsed.
  http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    write(failure_reply(req.method, req.path, ep), res);
  });

  // httplib takes the first pattern that matches, in the order added, so where two overlap the
  // narrower one must come first in the table.
  for (const Route& route : routes_.routes()) {
    CompiledPattern c = compile(route.pattern);
    // The handler keeps a reference into the table's vector, so the table must not grow or change
    // after this.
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
  http_->widen_backlog();
  // Stored only on success, so port() stays 0 after a failed bind. It must be set before serving,
  // as the sender check compares every Host with it.
  port_.store(port);
  return true;
}

bool App::serve() {
  // serving_ is set before stopping_ is read, and stop() does the reverse, so whichever comes
  // second sees the other and a stop request can't slip between them.
  serving_.store(true);
  if (stopping_.load()) return true;
  const bool ok = http_->listen_after_bind();
  serving_.store(false);
  // A listen loop that ends with an error during a stop still counts as having served.
  return ok || stopping_.load();
}

void App::stop() {
  // Nothing resets this flag, so a serve() that starts after stop() returns true at once without
  // listening.
  stopping_.store(true);
  if (!serving_.load()) return;
  // serve() may be between its check and the listen loop: give it a moment.
  for (int i = 0; i < 1000 && serving_.load() && !http_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_->stop();
}

std::size_t App::threads() const { return http_->gate().threads(); }

// The App and its route handlers keep references to the agent, so the agent must outlive the
// returned App.
std::unique_ptr<App> create_app(Agent& agent) { return std::make_unique<App>(agent, UI_DIR()); }

}  // namespace orvid::server

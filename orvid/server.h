#pragma once
// The control panel's local HTTP interface: one route table bound to the agent,
// the panel's own files, the status answer, and the loopback server.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvid/errors.h"
#include "orvid/records.h"

namespace httplib {
class Server;
}
struct sqlite3;

namespace orvid::agent {
class Agent;
}
namespace orvid {
using agent::Agent;
}

namespace orvid::server {

// A refusal shown by the panel as it stands: answered as {"error": message}
// with `status` (400 unless the route names another).
using Refusal = UserError;

// What a route sees of one request.
struct Call {
  std::map<std::string, std::string> params;  // the pattern's {words}, decoded
  std::multimap<std::string, std::string> query;
  json body;  // the parsed JSON body; null when there is none
  std::string raw_query;  // the query as sent, without "?": its order and repeats kept

  // A query parameter's text, nullopt when absent.
  std::optional<std::string> arg(const std::string& name) const;
  // A path word of the pattern (throws std::out_of_range for an unknown name).
  const std::string& param(const std::string& name) const { return params.at(name); }
  // The body as an object: null counts as {}; anything else is refused.
  json object() const;
};

// What a route answers.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static Reply of(const json& value, int status = 200);
};

// How a route treats the request body.
enum class Body {
  none,      // not read (GET routes)
  json,      // JSON when present; anything else refused with 400 before the route runs
  optional,  // JSON when it parses; anything else counts as no body
};

using Handler = std::function<Reply(const Call&)>;

// One route: its method, pattern, body rule and handler together. In a pattern
// "{word}" stands for one path segment; "{word*}" may span several.
struct Route {
  std::string method;
  std::string pattern;
  Body body = Body::none;
  Handler handler;
};

class RouteTable {
 public:
  void get(std::string pattern, Handler handler);
  void post(std::string pattern, Handler handler, Body body = Body::json);
  void add(Route route);
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

// The copy and offload routes (defined in server_copy.cpp).
void add_copy_routes(RouteTable& routes, Agent& agent);
// The thumbnail routes (defined in server_thumb.cpp).
void add_thumb_routes(RouteTable& routes, Agent& agent);
// The catalogue routes (server_catalogue.cpp).
void add_catalogue_routes(RouteTable& routes, Agent& agent);

// The Windows wording of the panel's texts, applied in order, whole words only.
extern const std::vector<std::pair<std::string, std::string>> WIN_WORDS;
// The text with WIN_WORDS applied on Windows; unchanged elsewhere.
std::string localize(std::string_view text);
// The application path to add to the macOS Full Disk Access list.
std::string allow_path();
// The same rule for a given executable path, environment value and home folder.
std::string allow_path_for(const std::string& exe, const std::string& launcher_env,
                           const std::string& home);

// The folder holding the panel's files.
std::string UI_DIR();

// A read-only connection to the catalogue for the status answer, so a long
// write elsewhere never holds it up. Not ok() when the file can't be opened.
class StatusReader {
 public:
  explicit StatusReader(const std::string& db_file);
  ~StatusReader();
  StatusReader(const StatusReader&) = delete;
  StatusReader& operator=(const StatusReader&) = delete;
  bool ok() const { return conn_ != nullptr; }
  // Rows as objects; text arguments bound in order.
  std::vector<json> query(const std::string& sql, const std::vector<std::string>& args);

 private:
  std::mutex mutex_;
  sqlite3* conn_ = nullptr;
};

// The answer of GET /api/status; without a reader it reads through the agent's database.
json status(Agent& agent, StatusReader* reader = nullptr);

// How many connections the panel serves, and how long a request may take to
// arrive. A connection gets a thread only once its whole request is there.
struct GateLimits {
  std::chrono::milliseconds head_deadline{5000};  // a whole request head (and small body) must arrive in this
  std::size_t max_waiting = 512;                  // connections waiting for their request; past that the
                                                  // longest-waiting one is dropped with a 503
  std::size_t max_busy = 32;                      // requests served at once; more wait their turn
  std::size_t head_max = 16 * 1024;               // a longer head gets 431
  std::size_t body_wait = 64 * 1024;              // bodies up to this size are awaited before a thread is given
};

class PanelHttp;

// The control-panel application: the route table bound to one agent, served on
// the loopback address.
class App {
 public:
  App(Agent& agent, std::string ui_dir);
  // With `more` routes added after the panel's own, and other limits (tests use it).
  App(Agent& agent, std::string ui_dir, const std::function<void(RouteTable&)>& more, GateLimits limits = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Binds 127.0.0.1:port (0: any free port); false when the port can't be had.
  bool bind(int port);
  // Serves until stop(); returns false when it could not serve at all.
  bool serve();
  // Ends serve() and waits for the request threads. Safe from any thread.
  void stop();
  // The bound port, 0 before bind.
  int port() const { return port_.load(); }
  const RouteTable& routes() const { return routes_; }
  // Threads serving the panel now (the gate's and the requests'), for tests.
  std::size_t threads() const;

 private:
  void install();

  Agent& agent_;
  std::string ui_dir_;
  RouteTable routes_;
  std::atomic<int> port_{0};
  std::atomic<bool> serving_{false};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<PanelHttp> http_;
};

std::unique_ptr<App> create_app(Agent& agent);

// Finds the first of ten ports from the configured one that binds, sets the
// agent's port, writes "port.txt" and serves until app.stop(). Throws the last
// bind error when all ten fail.
void run_server(Agent& agent, App& app);

// The console's stop request: Ctrl-C or a polite kill (SIGINT, SIGTERM; Ctrl-C
// or closing the console on Windows). Build it before starting any thread, so
// every thread leaves these signals to `wait`.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Returns once a stop has been asked for.
  void wait();
};

}  // namespace orvid::server

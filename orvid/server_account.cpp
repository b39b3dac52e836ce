// Signing in to the studio's cloud (or creating or joining a studio, asking
// for a new password, signing out), the connection test, and the studio-wide
// views read from the cloud. Passwords only pass through to the cloud client;
// neither they nor the token appear in an answer or a log line.
#include <algorithm>
#include <cctype>
#include <set>

#include "orvid/agent.h"
#include "orvid/server_parts.h"
#include "orvid/sync.h"

namespace orvid::server {

namespace {

const char* const UNKNOWN = "Unknown";
const char* const CLOUD_NOT_SET_UP = "Cloud not set up";
const char* const CLOUD_NEEDS_UPDATE =
    "The cloud needs updating: run cloudflare/setup.sh once more on the main Mac.";
const char* const CLOUD_TOO_BUSY =
    "The cloud was too busy for that request (free plan limit). Try again in a moment.";
const char* const CANT_REACH = "Can't reach Plenvik — check the internet connection.";

const std::set<std::string> CLOUD_VIEWS = {"live", "search", "folder", "deletions"};

sync::CloudSync& client(Agent& agent) {
  sync::CloudSync* c = agent.cloud_sync();
  if (!c) throw std::runtime_error("the cloud client is not running");
  return *c;
}

// A text field of the account body: absent counts as "".
std::string field(const json& body, const char* key, bool trim = true) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  if (!it->is_string()) throw Refusal(std::string(key) + " must be text.");
  return trim ? trimmed(it->get<std::string>()) : it->get<std::string>();
}

bool starts_with_nocase(const std::string& s, const char* prefix) {
  const std::string p = prefix;
  return s.size() >= p.size() && std::equal(p.begin(), p.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// A service address typed into the account form is stored before anything
// else happens, with "https://" in front when typed without a scheme.
void store_address(Agent& agent, std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty() || url == agent.settings().text("cloud_url")) return;
  if (!starts_with_nocase(url, "http://") && !starts_with_nocase(url, "https://")) {
    if (url.find("://") != std::string::npos) throw Refusal(BAD_SERVICE_ADDRESS);
    url = "https://" + url;
  }
  if (!is_service_address(url, false)) throw Refusal(BAD_SERVICE_ADDRESS);
  agent.update_config(json{{"cloud_url", url}});
}

// The cloud's own "error" text of a refusal, else "HTTP <status>".
std::string refusal_text(const sync::HttpError& e) {
  const json body = json::parse(e.body, nullptr, false);
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "HTTP " + std::to_string(e.status);
}

// Runs one account action; the cloud's refusals become 400, every other
// failure 502.
template <typename F>
Reply account_call(F&& action) {
  try {
    return action();
  } catch (const sync::HttpError& e) {
    return Reply::of({{"error", refusal_text(e)}}, 400);
  } catch (const std::exception& e) {
    std::string text = sync::failure_text(e);
    const auto* net = dynamic_cast<const sync::NetworkError*>(&e);
    if ((net && net->host_not_found) || text.find("Name or service not known") != std::string::npos ||
        text.find("nodename nor servname") != std::string::npos)
      text = CANT_REACH;
    return Reply::of({{"error", text}}, 502);
  }
}

Reply account_action(Agent& agent, const std::string& what, const json& body) {
  if (what == "signout") {
    client(agent).sign_out();
    return Reply::of({{"ok", true}});
  }
  const std::string email = field(body, "email");
  const std::string password = field(body, "password", false);
  sync::CloudSync& cloud = client(agent);
  if (what == "forgot") return account_call([&] { return Reply::of(cloud.forgot_password(email)); });
  if (what == "signin") {
    return account_call([&] { return Reply::of({{"ok", true}, {"team", cloud.sign_in(email, password)}}); });
  }
  const std::string name = field(body, "name");
  if (what == "signup") {
    const std::string studio = field(body, "studio");
    return account_call(
        [&] { return Reply::of({{"ok", true}, {"team", cloud.sign_up(studio, name, email, password)}}); });
  }
  if (what == "join") {
    const std::string code = field(body, "code");
    return account_call(
        [&] { return Reply::of({{"ok", true}, {"team", cloud.join_studio(code, name, email, password)}}); });
  }
  throw Refusal(UNKNOWN, 404);
}

// The query as received, each key and value decoded ("+" is a space).
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& raw) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start < raw.size()) {
    const std::size_t end = std::min(raw.find('&', start), raw.size());
    const std::string_view piece(raw.data() + start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      pairs.emplace_back(decode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? "" : decode(piece.substr(eq + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

Reply cloud_view(Agent& agent, const Call& c) {
  const std::string& what = c.param("what");
  if (!CLOUD_VIEWS.count(what)) throw Refusal(UNKNOWN, 404);
  if (!agent.sync().enabled()) throw Refusal(CLOUD_NOT_SET_UP, 409);
  std::string path = "/api/agent/" + what;
  if (auto pairs = query_pairs(c.raw_query); !pairs.empty()) path += "?" + sync::form_encode(pairs);
  try {
    return Reply::of(agent.sync().request("GET", path, std::nullopt));
  } catch (const std::exception& e) {
    const std::string text = e.what();
    if (text.find("404") != std::string::npos) return Reply::of({{"error", CLOUD_NEEDS_UPDATE}}, 502);
    if (text.find("500") != std::string::npos) return Reply::of({{"error", CLOUD_TOO_BUSY}}, 502);
    return Reply::of({{"error", sync::failure_text(e)}}, 502);
  }
}

}  // namespace

void add_account_routes(RouteTable& routes, Agent& agent) {
  routes.get("/api/account", [&agent](const Call&) { return Reply::of(client(agent).account()); });

  routes.post(
      "/api/account/{what}",
      [&agent](const Call& c) {
        const json body = c.object();
        // Stored first, whatever the action: the address is wanted even when the action fails.
        store_address(agent, field(body, "url"));
        return account_action(agent, c.param("what"), body);
      },
      Body::json);

  routes.post(
      "/api/cloud/test",
      [&agent](const Call&) {
        const auto [ok, message] = client(agent).test();
        agent.sync().wake();  // the sync loop starts a turn at once
        return Reply::of({{"ok", ok}, {"message", message}});
      },
      Body::optional);

  routes.get("/api/cloud/{what}", [&agent](const Call& c) { return cloud_view(agent, c); });
}

}  // namespace orvid::server

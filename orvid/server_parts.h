#pragma once
// Pieces of the control-panel server shared between its source files and its
// tests; not for other modules.
#include <optional>
#include <string>
#include <vector>

#include "orvid/server.h"

namespace orvid::server {

inline constexpr const char* BAD_JSON = "The request body is not valid JSON.";
inline constexpr const char* WRONG_HOST = "Plenvik answers only at 127.0.0.1 or localhost on its own port.";
inline constexpr const char* FOREIGN_SENDER = "Plenvik only takes requests from its own control panel.";
inline constexpr const char* NOT_FOUND = "Not found";

// The refusal for a request whose Host, Origin or Sec-Fetch-Site show it did
// not come from the panel served on `port`; nullopt when it may go on.
std::optional<Refusal> check_sender(const std::string& host, const std::optional<std::string>& origin,
                                    const std::optional<std::string>& fetch_site, int port);
// The same for every value the request carries of each header: a request
// with more than one Host or Origin, or a control character in one, is
// refused, since no browser sends that.
std::optional<Refusal> check_sender(const std::vector<std::string>& hosts, const std::vector<std::string>& origins,
                                    const std::vector<std::string>& fetch_sites, int port);

// A query value that must be a whole number (0 or more): `fallback` when
// absent; anything else is refused with "<name> must be a whole number.".
int whole_number(const std::optional<std::string>& value, int fallback, const char* name);

// The text without white space at either end.
std::string trimmed(std::string_view s);

inline constexpr const char* BAD_SERVICE_ADDRESS =
    "The service address must be a web address starting with https:// or http://.";
// An http:// or https:// address with a host; "" only when `empty_ok`.
bool is_service_address(const std::string& url, bool empty_ok);

// The settings, update and system routes (server_settings.cpp).
void add_settings_routes(RouteTable& routes, Agent& agent);
// The account and studio-wide cloud routes (server_account.cpp).
void add_account_routes(RouteTable& routes, Agent& agent);

// GET /api/deletions.
void add_deletion_routes(RouteTable& routes, Agent& agent);

// GET /, GET /ui/{name*}, GET /api/status and POST /api/reindex.
void add_panel_routes(RouteTable& routes, Agent& agent, const std::string& ui_dir);

// The page of "/": index.html with versioned script addresses, localized.
Reply page(const std::string& ui_dir);
// One file under the panel's folder; Refusal 404 for a missing file or a name
// leading outside the folder.
Reply ui_file(const std::string& ui_dir, const std::string& name);

// Whole seconds of the file's modification time since the epoch.
long long mtime_seconds(const std::string& path);

// Sockets and signals, one implementation per system.
// Binds and closes a socket on 127.0.0.1:port; the error text when it can't.
std::optional<std::string> probe_port(int port);

}  // namespace orvid::server

// The deletion records: what vanished from the drives, newest first.
#include "orvid/agent.h"
#include "orvid/server_parts.h"

namespace orvid::server {

void add_deletion_routes(RouteTable& routes, Agent& agent) {
  routes.get("/api/deletions", [&agent](const Call& call) {
    const int limit = whole_number(call.arg("limit"), 300, "limit");
    json out = json::array();
    for (auto& row : agent.db().deletions(limit)) out.push_back(std::move(row));
    return Reply::of(out);
  });
}

}  // namespace orvid::server

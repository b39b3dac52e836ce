// The copy and offload routes of the control panel live here.
#include "orvid/server.h"

namespace orvid::server {

void add_copy_routes(RouteTable& /*routes*/, Agent& /*agent*/) {}

}  // namespace orvid::server

// Serving the panel: the ten-port search and "port.txt".
#include <fstream>

#include "orvid/agent.h"
#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/server_parts.h"

namespace orvid::server {

void run_server(Agent& agent, App& app) {
  const long long wanted = agent.settings().integer("port", 8770);
  std::string last_error = "no port to try";
  for (long long p = wanted; p < wanted + 10; ++p) {
    if (p < 1 || p > 65535) {
      last_error = "port " + std::to_string(p) + " is out of range";
      continue;
    }
    const int port = static_cast<int>(p);
    if (auto err = probe_port(port)) {
      last_error = *err;
      continue;
    }
    if (!app.bind(port)) {
      last_error = "cannot serve on 127.0.0.1:" + std::to_string(port);
      continue;
    }
    agent.set_port(port);
    {
      // For other programs on the computer; a failure to write changes nothing here.
      std::ofstream out(plat::fs_path(plat::join(agent.data_dir(), "port.txt")), std::ios::binary | std::ios::trunc);
      out << port;
    }
    if (!app.serve()) throw std::runtime_error("the panel server stopped serving on port " + std::to_string(port));
    return;
  }
  throw std::runtime_error(last_error);
}

}  // namespace orvid::server

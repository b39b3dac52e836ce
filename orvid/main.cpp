// The console entry: builds the agent, serves the panel and runs the start-up
// sequence on their own threads, prints the panel's address and waits for
// Ctrl-C or a polite kill.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "orvid/agent.h"
#include "orvid/log.h"
#include "orvid/plat.h"
#include "orvid/server.h"

int main(int argc, char** argv) {
  using namespace orvid;
  // Before any thread starts, so the stop signals reach only the wait below.
  server::StopSignals stop_signals;

  bool no_menubar = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-menubar") no_menubar = true;
  }
  // This build has no menu-bar toolkit, so the flag changes nothing yet.
  (void)no_menubar;

  try {
    Agent agent;
    auto app = server::create_app(agent);

    std::thread web([&] {
      plat::name_this_thread("web");
      try {
        server::run_server(agent, *app);
      } catch (const std::exception& e) {
        std::cerr << "Plenvik: the control panel could not start: " << e.what() << std::endl;
        log::error("web", e.what());
      }
    });
    std::thread startup([&] {
      plat::name_this_thread("startup");
      try {
        agent.start();
      } catch (const std::exception& e) {
        std::cerr << "Plenvik: start-up failed: " << e.what() << std::endl;
        log::error("startup", e.what());
      }
    });

    for (int i = 0; i < 50 && !agent.port(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long long port = agent.port() ? *agent.port() : agent.settings().integer("port", 8770);
    std::cout << "Plenvik running — open http://127.0.0.1:" << port << std::endl;

    stop_signals.wait();

    agent.shutdown();
    app->stop();
    web.join();
    startup.join();
  } catch (const std::exception& e) {
    std::cerr << "Plenvik could not start: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

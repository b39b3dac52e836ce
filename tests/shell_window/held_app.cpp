// The desktop shell for the window test: the same start as plenvik-app, with
// every copy held after its first chunk while the file "hold" exists in the
// data folder, so the test can quit while a copy runs.
#include <chrono>
#include <filesystem>
#include <thread>

#include "orvid_mac/shell.h"

int main(int argc, char** argv) {
  using namespace orvid::shell;
  ShellOptions options = parse_args(argc, argv);
  options.on_agent = [](orvid::Agent& agent) {
    const std::filesystem::path hold = std::filesystem::path(agent.data_dir()) / "hold";
    agent.engine().set_test_hooks({.after_chunk = [&agent, hold](const std::string&, std::int64_t) {
      while (std::filesystem::exists(hold) && !agent.stopping())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }});
  };
  Shell shell(std::move(options));
  auto desktop = make_desktop(shell);
  return shell.run(*desktop);
}

// The desktop shell's entry: the panel in its own window, the agent behind it.
#include "orvid_mac/shell.h"

int main(int argc, char** argv) {
  using namespace orvid::shell;
  Shell shell(parse_args(argc, argv));
  auto desktop = make_desktop(shell);
  return shell.run(*desktop);
}

#include <windows.h>

#include <string>

#include "orvid/agent_thread.h"

namespace orvid::agent {

void name_this_thread(const char* name) {
  const std::string narrow(name);
  std::wstring wide(narrow.begin(), narrow.end());  // thread names are plain ASCII
  SetThreadDescription(GetCurrentThread(), wide.c_str());
}

}  // namespace orvid::agent

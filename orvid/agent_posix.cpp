#include <pthread.h>

#include <string>

#include "orvid/agent_thread.h"

namespace orvid::agent {

void name_this_thread(const char* name) {
  // Linux allows 15 characters plus the terminator.
  const std::string shortened = std::string(name).substr(0, 15);
#ifdef __APPLE__
  pthread_setname_np(shortened.c_str());
#else
  pthread_setname_np(pthread_self(), shortened.c_str());
#endif
}

}  // namespace orvid::agent

#pragma once
// Names the calling thread as debuggers and process tools show it.

namespace orvid::agent {

void name_this_thread(const char* name);

}  // namespace orvid::agent

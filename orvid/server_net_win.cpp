// Port probing and the console's stop request on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "orvid/server_parts.h"

namespace orvid::server {

std::optional<std::string> probe_port(int port) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return std::string("WSAStartup failed");
  std::optional<std::string> error;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = "socket: error " + std::to_string(WSAGetLastError());
  } else {
    // On Windows, address reuse would let the bind succeed on a port another
    // program is serving; exclusive use makes the probe fail there instead.
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error = "127.0.0.1:" + std::to_string(port) + ": error " + std::to_string(WSAGetLastError());
    }
    ::closesocket(s);
  }
  WSACleanup();
  return error;
}

namespace {
// Set by the console handler; `done` when the console entry has shut down.
HANDLE stop_event() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}
HANDLE done_event() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}
// Runs on a thread the system starts for the event.
BOOL WINAPI on_console(DWORD type) {
  SetEvent(stop_event());
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this returns (and after about
    // 5 s in any case): give the agent's shutdown that time.
    WaitForSingleObject(done_event(), 4500);
  }
  return TRUE;
}
}  // namespace

StopSignals::StopSignals() { SetConsoleCtrlHandler(on_console, TRUE); }

StopSignals::~StopSignals() {
  SetEvent(done_event());
  SetConsoleCtrlHandler(on_console, FALSE);
}

void StopSignals::wait() { WaitForSingleObject(stop_event(), INFINITE); }

}  // namespace orvid::server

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
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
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
HANDLE stop_event() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}
BOOL WINAPI on_console(DWORD) {
  SetEvent(stop_event());
  return TRUE;
}
}  // namespace

StopSignals::StopSignals() { SetConsoleCtrlHandler(on_console, TRUE); }

StopSignals::~StopSignals() { SetConsoleCtrlHandler(on_console, FALSE); }

void StopSignals::wait() { WaitForSingleObject(stop_event(), INFINITE); }

}  // namespace orvid::server

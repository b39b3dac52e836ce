// Sockets, port probing and the console's stop request on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <stdexcept>

#include "orvid/server_conn.h"
#include "orvid/server_parts.h"

namespace orvid::server {

namespace net {

namespace {
void not_inherited(Socket s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }
}  // namespace

void listen_options(Socket s) {
  not_inherited(s);
  // Nobody else may bind the panel's port while it is ours.
  BOOL yes = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

void widen_backlog(Socket) {
  // Windows keeps the first backlog of a listening socket; nothing to do.
}

void connection_options(Socket s) {
  not_inherited(s);
  BOOL yes = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

long receive(Socket s, char* buf, std::size_t n) {
  return ::recv(s, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
}

long send(Socket s, const char* buf, std::size_t n) {
  return ::send(s, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
}

bool wait(Socket s, bool for_write, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{s, static_cast<SHORT>(for_write ? POLLWRNORM : POLLRDNORM), 0};
  return ::WSAPoll(&p, 1, static_cast<INT>(timeout.count())) > 0;
}

void close(Socket s) {
  ::shutdown(s, SD_BOTH);
  ::closesocket(s);
}

void address(Socket s, bool local, std::string& ip, int& port) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if ((local ? ::getsockname(s, sa, &len) : ::getpeername(s, sa, &len)) != 0) return;
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  ip = host;
}

void wait_readable(std::vector<Watch>& items, Socket waker, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(items.size() + 1);
  fds.push_back(WSAPOLLFD{waker, POLLRDNORM, 0});
  for (const Watch& w : items) fds.push_back(WSAPOLLFD{w.socket, POLLRDNORM, 0});
  const int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(timeout.count()));
  for (std::size_t i = 0; i < items.size(); ++i) items[i].readable = r > 0 && fds[i + 1].revents != 0;
}

// WSAPoll watches sockets only, so the waker is a loopback UDP socket that
// sends itself a byte.
Waker::Waker() {
  read_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (read_ == INVALID_SOCKET) throw std::runtime_error("the panel's wake socket could not be made");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  ::bind(read_, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(read_, reinterpret_cast<sockaddr*>(&addr), &len);
  write_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ::connect(write_, reinterpret_cast<sockaddr*>(&addr), len);
  u_long nonblocking = 1;
  ::ioctlsocket(read_, FIONBIO, &nonblocking);
  not_inherited(read_);
  not_inherited(write_);
}

Waker::~Waker() {
  ::closesocket(read_);
  ::closesocket(write_);
}

void Waker::poke() {
  const char one = 1;
  ::send(write_, &one, 1, 0);
}

void Waker::drain() {
  char buf[256];
  while (::recv(read_, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace net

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

// Sockets, port probing and the console's stop signals on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "orvid/server_conn.h"
#include "orvid/server_parts.h"

namespace orvid::server {

namespace net {

namespace {
void close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;  // a closed peer is an error, not a SIGPIPE
#else
constexpr int SEND_FLAGS = 0;
#endif
}  // namespace

void listen_options(Socket s) {
  close_on_exec(s);
  // Lets a restarted agent bind its port while the last run's connections
  // sit in TIME_WAIT. Never SO_REUSEPORT: that lets another program share it.
  int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void widen_backlog(Socket s) { ::listen(s, SOMAXCONN); }

void connection_options(Socket s) {
  close_on_exec(s);
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  // Headers and body go out as separate writes; without this, Nagle's rule
  // and the client's delayed ACK add up to 40 ms to an answer.
  int yes = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

long receive(Socket s, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::recv(s, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

long send(Socket s, const char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::send(s, buf, n, SEND_FLAGS);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

bool wait(Socket s, bool for_write, std::chrono::milliseconds timeout) {
  pollfd p{s, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

void close(Socket s) {
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
}

void address(Socket s, bool local, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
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
  std::vector<pollfd> fds;
  fds.reserve(items.size() + 1);
  fds.push_back(pollfd{waker, POLLIN, 0});
  for (const Watch& w : items) fds.push_back(pollfd{w.socket, POLLIN, 0});
  int r;
  do {
    r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  for (std::size_t i = 0; i < items.size(); ++i) items[i].readable = r > 0 && fds[i + 1].revents != 0;
}

Waker::Waker() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  for (int fd : fds) {
    close_on_exec(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  read_ = fds[0];
  write_ = fds[1];
}

Waker::~Waker() {
  ::close(read_);
  ::close(write_);
}

void Waker::poke() {
  const char one = 1;
  (void)!::write(write_, &one, 1);  // a full pipe already wakes the reader
}

void Waker::drain() {
  char buf[256];
  while (::read(read_, buf, sizeof buf) > 0) {
  }
}

}  // namespace net

std::optional<std::string> probe_port(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> error;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = "127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
  }
  ::close(fd);
  return error;
}

namespace {
sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

StopSignals::StopSignals() {
  // Blocked here and inherited by every later thread, so only wait() sees them.
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::~StopSignals() = default;

void StopSignals::wait() {
  const sigset_t set = stop_set();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace orvid::server

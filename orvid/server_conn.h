#pragma once
// How the panel server takes connections. A connection gets a thread only
// once its whole request has arrived: until then one gate thread watches it,
// with a deadline, so slow or idle clients cost a socket, never a thread, and
// never hold up the status polls. Internal to the server module.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvid/server.h"

namespace orvid::server {

using Socket = ::socket_t;  // httplib names the system's socket type globally

// The few socket calls that differ per system (server_net_posix.cpp,
// server_net_win.cpp).
namespace net {
// The listening socket: address reuse only for the TIME_WAIT a restart
// leaves (never port sharing); exclusive use on Windows; not inherited.
void listen_options(Socket s);
// Lets more connections wait to be accepted than the library's five (a page
// opens several at once). The socket is already listening.
void widen_backlog(Socket s);
// An accepted socket: not inherited by tools the agent starts, no Nagle delay.
void connection_options(Socket s);
// Blocking receive and send: >0 bytes moved, 0 the peer closed (receive), <0 an error.
long receive(Socket s, char* buf, std::size_t n);
long send(Socket s, const char* buf, std::size_t n);
// Waits until the socket can be read (or written), at most `timeout`.
bool wait(Socket s, bool for_write, std::chrono::milliseconds timeout);
void close(Socket s);
// The address of the far (or near) end.
void address(Socket s, bool local, std::string& ip, int& port);

struct Watch {
  Socket socket;
  bool readable = false;
};
// Waits at most `timeout` until one of `items` is readable (or hung up) or
// the waker is poked; marks the readable ones.
void wait_readable(std::vector<Watch>& items, Socket waker, std::chrono::milliseconds timeout);

// Something the gate's wait also watches, so a new connection wakes it.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  Socket socket() const { return read_; }
  void poke();
  void drain();

 private:
  Socket read_;
  Socket write_;
};
}  // namespace net

// What a waiting request looks like so far.
enum class HeadState { incomplete, complete, too_large };

// Whether `seen` (bytes at the start of a connection) holds a whole request
// head and, when it announces a body of at most `body_wait` bytes, that body.
HeadState request_state(std::string_view seen, std::size_t head_max, std::size_t body_wait);

// The gate and the threads that serve ready requests. `serve` handles one
// request on the stream and says whether the connection stays open.
class ConnectionGate {
 public:
  using Serve = std::function<bool(httplib::Stream& stream)>;

  ConnectionGate(GateLimits limits, Serve serve);
  // Closes every connection still waiting and joins every thread.
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // A new connection (from the accept loop); the gate owns it from now on.
  void admit(Socket s);
  // Stops taking connections, closes the waiting ones and joins every thread.
  void shutdown();

  // For tests and benchmarks.
  std::size_t waiting() const;
  std::size_t busy() const;
  std::size_t threads() const;

 private:
  struct Pending {
    Socket socket;
    std::string seen;  // bytes of the request read so far
    std::chrono::steady_clock::time_point deadline;
  };

  void wait_for_request(Socket s, std::string seen);
  void gate_loop();
  void take_readable(const std::vector<net::Watch>& watches);
  void drop_late();
  void dispatch(Pending p);
  void worker();
  void serve_one(Pending p);
  void reap();

  GateLimits limits_;
  Serve serve_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable cv_;
  bool stopping_ = false;
  std::list<Pending> waiting_;
  std::deque<Pending> ready_;
  std::size_t busy_ = 0;
  std::size_t idle_workers_ = 0;
  std::list<std::thread> workers_;
  std::vector<std::thread::id> finished_;

  net::Waker waker_;
  std::thread gate_;
};

}  // namespace orvid::server

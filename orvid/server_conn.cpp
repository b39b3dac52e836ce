/*
 * Carries each connection round a loop: it sits in waiting_ while the gate thread collects its
 * bytes in seen, moves to ready_ once request_state calls it complete, and is served by a worker
 * through a BufferedStream. A connection that serve_ wants kept goes back with whatever bytes were
 * read past its request. A Pending is in one list or held by one thread, and whoever holds it must
 * close the socket or pass it on. mutex_ guards the lists and counters but is released for
 * receiving and serving. Once stopping_ is set, connections are closed, not queued.
 */
#include "orvid/server_conn.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>

namespace orvid::server {

namespace {

using steady = std::chrono::steady_clock;

constexpr std::chrono::seconds IO_TIMEOUT{5};
constexpr std::chrono::seconds WORKER_IDLE{10};
constexpr std::string_view TOO_BUSY =
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view TOO_SLOW = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view TOO_LARGE =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Says no and hangs up; the answer is a courtesy, so a failure to send is fine.
void refuse(Socket s, std::string_view answer) {
  net::send(s, answer.data(), answer.size());
  net::close(s);
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// The body length a head announces: nothing for none (or a chunked body,
// which is not awaited here), else the number.
std::optional<std::size_t> announced_body(std::string_view head) {
  std::optional<std::size_t> length;
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    const std::size_t next = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    // Wins over a Content-Length, even one already read into `length` from an earlier line.
    if (starts_with_nocase(line, "transfer-encoding:")) return std::nullopt;
    if (starts_with_nocase(line, "content-length:")) {
      std::size_t n = 0;
      bool digits = false;
      // Skips ahead to the first digit and stops at the first character after the number: " 42\r"
      // runs through 4 to 42.
      for (char c : line.substr(15)) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
          if (n > (SIZE_MAX - 9) / 10) return std::nullopt;  // absurd: let the server refuse it
          n = n * 10 + static_cast<std::size_t>(c - '0');
          digits = true;
        } else if (digits) {
          break;
        }
      }
      length = n;
    }
    at = next;
  }
  return length;
}

// Reads through the bytes the gate already took from the socket, then from
// the socket itself; what is left over after a request stays for the next.
class BufferedStream final : public httplib::Stream {
 public:
  BufferedStream(Socket s, std::string seen) : socket_(s), buf_(std::move(seen)) {}

  // Buffered bytes count too: the gate has already taken them off the socket, so waiting there
  // could time out with a whole request in hand.
  bool is_readable() const override { return pos_ < buf_.size() || net::wait(socket_, false, IO_TIMEOUT); }
  bool is_writable() const override { return net::wait(socket_, true, IO_TIMEOUT); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (pos_ >= buf_.size()) {
      if (!net::wait(socket_, false, IO_TIMEOUT)) return -1;
      char chunk[4096];
      const long n = net::receive(socket_, chunk, sizeof chunk);
      if (n <= 0) return n < 0 ? -1 : 0;
      buf_.assign(chunk, static_cast<std::size_t>(n));
      pos_ = 0;
    }
    const std::size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!net::wait(socket_, true, IO_TIMEOUT)) return -1;
    return net::send(socket_, ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { net::address(socket_, false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { net::address(socket_, true, ip, port); }
  Socket socket() const override { return socket_; }

  std::string leftover() const { return buf_.substr(std::min(pos_, buf_.size())); }

 private:
  Socket socket_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace

HeadState request_state(std::string_view seen, std::size_t head_max, std::size_t body_wait) {
  std::size_t end = seen.find("\r\n\r\n");
  std::size_t head_len = end == std::string_view::npos ? 0 : end + 4;
  // Two bare newlines end a head as well, and the earlier ending counts, so a blank line inside
  // the body can't stretch the head.
  if (const std::size_t bare = seen.find("\n\n"); bare != std::string_view::npos && (!head_len || bare + 2 < head_len))
    head_len = bare + 2;
  if (!head_len) return seen.size() >= head_max ? HeadState::too_large : HeadState::incomplete;
  if (head_len > head_max) return HeadState::too_large;
  const std::optional<std::size_t> body = announced_body(seen.substr(0, head_len));
  if (!body || *body > body_wait) return HeadState::complete;  // a big body is read by the request's thread
  // A head of 120 bytes announcing 30 is complete at 150; bytes beyond that belong to the next
  // request and don't matter here.
  return seen.size() - head_len >= *body ? HeadState::complete : HeadState::incomplete;
}

// --- ConnectionGate ---

ConnectionGate::ConnectionGate(GateLimits limits, Serve serve)
    : limits_(limits), serve_(std::move(serve)), gate_([this] { gate_loop(); }) {}

ConnectionGate::~ConnectionGate() { shutdown(); }

void ConnectionGate::admit(Socket s) {
  net::connection_options(s);
  wait_for_request(s, std::string());
}

void ConnectionGate::wait_for_request(Socket s, std::string seen) {
  // Bytes left from the last request may already hold the next one whole. They are off the socket,
  // so no readable event would announce it, and it must be dispatched here.
  if (request_state(seen, limits_.head_max, limits_.body_wait) == HeadState::complete) {
    dispatch(Pending{s, std::move(seen), steady::now()});
    return;
  }
  std::optional<Pending> evicted;
  bool stopped = false;
  {
    std::lock_guard g(mutex_);
    stopped = stopping_;
    if (!stopped) {
      // A full waiting room makes room by dropping whoever has waited longest:
      // a crowd of idle or slow clients can then never keep a real request out.
      if (waiting_.size() >= limits_.max_waiting && !waiting_.empty()) {
        evicted = std::move(waiting_.front());
        waiting_.pop_front();
      }
      waiting_.push_back(Pending{s, std::move(seen), steady::now() + limits_.head_deadline});
    }
  }
  if (stopped) {
    net::close(s);
    return;
  }
  // The gate may be in a wait built from the older list; without the poke it could miss this
  // socket for up to a second.
  waker_.poke();
  if (evicted) refuse(evicted->socket, TOO_BUSY);
}

void ConnectionGate::gate_loop() {
  std::vector<net::Watch> watches;
  for (;;) {
    auto next = steady::now() + std::chrono::seconds(1);
    {
      std::lock_guard g(mutex_);
      if (stopping_) return;
      watches.clear();
      for (const Pending& p : waiting_) {
        watches.push_back(net::Watch{p.socket, false});
        next = std::min(next, p.deadline);
      }
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - steady::now());
    net::wait_readable(watches, waker_.socket(), std::max(wait, std::chrono::milliseconds(0)));
    waker_.drain();
    take_readable(watches);
    drop_late();
  }
}

void ConnectionGate::take_readable(const std::vector<net::Watch>& watches) {
  const std::size_t limit = limits_.head_max + limits_.body_wait;
  for (const net::Watch& w : watches) {
    if (!w.readable) continue;
    std::list<Pending> one;
    {
      std::lock_guard g(mutex_);
      auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Pending& p) { return p.socket == w.socket; });
      if (it == waiting_.end()) continue;  // closed by a shutdown meanwhile
      // Moves the node out under the lock; from here this thread alone holds the connection, and
      // no eviction or shutdown can close it during the receive.
      one.splice(one.begin(), waiting_, it);
    }
    Pending& p = one.front();
    char chunk[4096];
    // Asks for at most one byte past the limit and never for 0, whose result would look like a
    // hang-up: with limit 20000 and 19500 seen it asks for 501.
    const long n = net::receive(p.socket, chunk, std::min(sizeof chunk, limit - std::min(limit, p.seen.size()) + 1));
    if (n <= 0) {
      net::close(p.socket);  // the client hung up, or the connection broke
      continue;
    }
    p.seen.append(chunk, static_cast<std::size_t>(n));
    switch (request_state(p.seen, limits_.head_max, limits_.body_wait)) {
      case HeadState::complete:
        dispatch(std::move(p));
        break;
      case HeadState::too_large:
        refuse(p.socket, TOO_LARGE);
        break;
      case HeadState::incomplete:
        if (p.seen.size() > limit) {
          refuse(p.socket, TOO_LARGE);
          break;
        }
        std::lock_guard g(mutex_);
        // A shutdown that ran while the connection was out of the list didn't see it, so it must
        // be closed here.
        if (stopping_) {
          net::close(p.socket);
        } else {
          // Goes to the back but keeps its first deadline, so trickling bytes buys no extra time.
          waiting_.splice(waiting_.end(), one);
        }
        break;
    }
  }
}

void ConnectionGate::drop_late() {
  std::list<Pending> late;
  {
    const auto now = steady::now();
    std::lock_guard g(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      // Fetched first, because splice carries `it` over into `late`.
      auto next = std::next(it);
      if (it->deadline <= now) late.splice(late.end(), waiting_, it);
      it = next;
    }
  }
  for (const Pending& p : late) {
    if (p.seen.empty())
      net::close(p.socket);  // an idle connection kept open after an answer: just hang up
    else
      refuse(p.socket, TOO_SLOW);
  }
}

void ConnectionGate::dispatch(Pending p) {
  {
    std::lock_guard g(mutex_);
    if (!stopping_) {
      // Joins ended workers first so they don't count against max_busy.
      reap();
      ready_.push_back(std::move(p));
      // Compares with the queue length, not with zero, since a notified worker counts as idle
      // until it wakes: 2 idle and 3 ready call for another thread. At max_busy the request stays
      // queued until a worker is free.
      if (ready_.size() > idle_workers_ && workers_.size() < limits_.max_busy) {
        workers_.emplace_back([this] { worker(); });
      } else {
        cv_.notify_one();
      }
      return;
    }
  }
  net::close(p.socket);
}

void ConnectionGate::worker() {
  std::unique_lock g(mutex_);
  for (;;) {
    ++idle_workers_;
    const bool got = cv_.wait_for(g, WORKER_IDLE, [&] { return stopping_ || !ready_.empty(); });
    --idle_workers_;
    if (stopping_ || !got) break;
    Pending p = std::move(ready_.front());
    ready_.pop_front();
    ++busy_;
    // Must be released: serve_one can reach wait_for_request and dispatch, which take the same
    // lock.
    g.unlock();
    serve_one(std::move(p));
    g.lock();
    --busy_;
  }
  // Joined by the next dispatch or by shutdown; nothing after this needs the lock.
  finished_.push_back(std::this_thread::get_id());
}

void ConnectionGate::serve_one(Pending p) {
  BufferedStream stream(p.socket, std::move(p.seen));
  bool keep = false;
  try {
    keep = serve_(stream);
  } catch (...) {
    keep = false;  // the server answers its own failures; this is a broken connection
  }
  if (keep)
    wait_for_request(p.socket, stream.leftover());
  else
    net::close(p.socket);
}

void ConnectionGate::reap() {
  for (const auto& id : finished_) {
    auto it = std::find_if(workers_.begin(), workers_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it == workers_.end()) continue;
    // The caller holds mutex_. The id was pushed as the worker's last act under that lock, so only
    // the thread's exit is left to wait for.
    it->join();
    workers_.erase(it);
  }
  finished_.clear();
}

void ConnectionGate::shutdown() {
  std::list<Pending> waiting;
  std::deque<Pending> ready;
  std::list<std::thread> workers;
  {
    std::lock_guard g(mutex_);
    if (stopping_ && !gate_.joinable()) return;
    stopping_ = true;
    waiting.swap(waiting_);
    ready.swap(ready_);
  }
  cv_.notify_all();
  waker_.poke();
  if (gate_.joinable() && gate_.get_id() != std::this_thread::get_id()) gate_.join();
  // Closed after the gate has ended, because it may have been polling these very sockets.
  for (const Pending& p : waiting) net::close(p.socket);
  for (const Pending& p : ready) net::close(p.socket);
  {
    std::lock_guard g(mutex_);
    // No worker can be added now, as dispatch checks stopping_ under the same lock. The joins
    // below run without it, since workers need it to leave their loop.
    workers.swap(workers_);
    finished_.clear();
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
}

std::size_t ConnectionGate::waiting() const {
  std::lock_guard g(mutex_);
  return waiting_.size();
}

std::size_t ConnectionGate::busy() const {
  std::lock_guard g(mutex_);
  return busy_;
}

std::size_t ConnectionGate::threads() const {
  std::lock_guard g(mutex_);
  return workers_.size() + 1;
}

}  // namespace orvid::server

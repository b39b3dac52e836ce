#pragma once
// The one clock of the agent. Every rule that counts time (a 45-second quiet
// period, a 2-second commit, a 6-hour cache) asks a Clock, and every loop
// waits through one, so tests drive a FakeClock instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace orvid::plat {

namespace detail {
// One thread blocked in Clock::wait; poked when something it waits on changes.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool poked = false;
  void poke();
};
}  // namespace detail

// A flag that cuts waits short: a loop's stop or wake. Any thread.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void clear();
  bool is_set() const;

 private:
  friend class Clock;
  // Registers `w` and answers whether the event is set, in one step, so a
  // set() between the check and the wait is never missed.
  bool attach(detail::Waiter* w);
  void detach(detail::Waiter* w);

  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<detail::Waiter*> waiters_;
};

class Clock {
 public:
  using steady_time = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Wall time in seconds since the epoch, with fraction.
  virtual double now() const = 0;
  // A time that only moves forward, for intervals.
  virtual steady_time steady() const = 0;

  // Waits `d`, or less when one of `events` is set meanwhile (or already is).
  // True when an event cut the wait short.
  bool wait(std::chrono::steady_clock::duration d, std::initializer_list<Event*> events = {});

 protected:
  // Blocks until `w` is poked or `deadline` passes, whichever comes first.
  virtual void block(detail::Waiter& w, steady_time deadline) = 0;
};

// The computer's clock. Stateless; one object serves the whole process.
Clock& system_clock();

// A clock that moves only when told. Waits on it block until advance() takes
// its time past their deadline or one of their events is set.
class FakeClock final : public Clock {
 public:
  // Starts at 2026-01-01T00:00:00Z unless told otherwise.
  explicit FakeClock(double start = 1767225600.0);

  double now() const override;
  steady_time steady() const override;

  // Moves time forward and wakes the waits whose deadline has passed.
  void advance(std::chrono::steady_clock::duration d);
  // Sets the wall time only (a clock change); steady time does not move.
  void set_wall(double seconds);

  // Threads blocked in a wait on this clock right now.
  std::size_t waiting() const;
  // Blocks (in real time, at most `limit`) until at least `n` threads wait on
  // this clock; true when they do. Lets a test know a loop has gone idle.
  bool await_waiting(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 protected:
  void block(detail::Waiter& w, steady_time deadline) override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  double wall_;
  std::chrono::steady_clock::duration elapsed_{0};
  std::vector<detail::Waiter*> waiters_;
};

}  // namespace orvid::plat

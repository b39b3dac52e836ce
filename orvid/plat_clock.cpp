/*
 * Lets threads sleep until a deadline or an event, on real or simulated time. A wait registers one
 * stack-held waiter with each of its events, then alternates between blocking and rechecking
 * events and deadline. A poke only prompts that recheck; the events and the clock decide the
 * result. Setting an event or advancing the fake clock pokes the registered waiters under the
 * owner's lock, so a waiter can't vanish while it is being poked.
 */
#include "orvid/plat_clock.h"

#include <algorithm>

namespace orvid::plat {

void detail::Waiter::poke() {
  {
    std::lock_guard g(mutex);
    poked = true;
  }
  cv.notify_all();
}

// --- Event ---

void Event::set() {
  // Poked under the guard: a waiter detaches under it before it goes away.
  std::lock_guard g(mutex_);
  set_ = true;
  for (auto* w : waiters_) w->poke();
}

void Event::clear() {
  std::lock_guard g(mutex_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard g(mutex_);
  return set_;
}

bool Event::attach(detail::Waiter* w) {
  std::lock_guard g(mutex_);
  waiters_.push_back(w);
  return set_;
}

void Event::detach(detail::Waiter* w) {
  std::lock_guard g(mutex_);
  std::erase(waiters_, w);
}

// --- Clock ---

bool Clock::wait(std::chrono::steady_clock::duration d, std::initializer_list<Event*> events) {
  detail::Waiter w;
  bool already = false;
  // attach() comes first in the expression so that an event already set doesn't short-circuit the
  // registration of the rest.
  for (Event* e : events) already = e->attach(&w) || already;
  if (!already) {
    const steady_time deadline = steady() + d;
    for (;;) {
      block(w, deadline);
      {
        std::lock_guard g(w.mutex);
        // Cleared before the events and time are checked: a later set() pokes again, and an
        // earlier one is seen by the check.
        w.poked = false;
      }
      if (std::any_of(events.begin(), events.end(), [](Event* e) { return e->is_set(); })) {
        already = true;
        break;
      }
      if (steady() >= deadline) break;
    }
  }
  for (Event* e : events) e->detach(&w);
  return already;
}

namespace {

class SystemClock final : public Clock {
 public:
  double now() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  steady_time steady() const override { return std::chrono::steady_clock::now(); }

 protected:
  void block(detail::Waiter& w, steady_time deadline) override {
    std::unique_lock g(w.mutex);
    w.cv.wait_until(g, deadline, [&] { return w.poked; });
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// --- FakeClock ---

FakeClock::FakeClock(double start) : wall_(start) {}

double FakeClock::now() const {
  std::lock_guard g(mutex_);
  return wall_;
}

Clock::steady_time FakeClock::steady() const {
  std::lock_guard g(mutex_);
  return steady_time{} + elapsed_;
}

void FakeClock::advance(std::chrono::steady_clock::duration d) {
  std::lock_guard g(mutex_);
  elapsed_ += d;
  wall_ += std::chrono::duration<double>(d).count();
  // Pokes every blocked wait, due or not; each rechecks its own deadline. After advance(30 s) a
  // 45-second wait blocks again, and a further 15 s ends it.
  for (auto* w : waiters_) w->poke();
}

void FakeClock::set_wall(double seconds) {
  std::lock_guard g(mutex_);
  wall_ = seconds;
}

std::size_t FakeClock::waiting() const {
  std::lock_guard g(mutex_);
  return waiters_.size();
}

bool FakeClock::await_waiting(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock g(mutex_);
  return changed_.wait_for(g, limit, [&] { return waiters_.size() >= n; });
}

void FakeClock::block(detail::Waiter& w, steady_time deadline) {
  {
    std::lock_guard g(mutex_);
    // Checked under the same lock as the registration, so an advance() just before it can't be
    // missed.
    if (steady_time{} + elapsed_ >= deadline) return;
    waiters_.push_back(&w);
  }
  changed_.notify_all();
  {
    std::unique_lock g(w.mutex);
    w.cv.wait(g, [&] { return w.poked; });
  }
  std::lock_guard g(mutex_);
  std::erase(waiters_, &w);
}

}  // namespace orvid::plat

/*
 * Checks the clocks, events and worker pool that other code waits on. Waits on the fake clock run
 * in a second thread while the test moves time by hand, and the result tells a deadline (false)
 * from an event (true). The tests order their threads with handshakes, so they don't depend on how
 * fast a thread starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "orvid/plat_clock.h"
#include "orvid/plat_pool.h"

namespace orvid::plat {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, WaitEndsOnlyWhenTimeReachesItsDeadline) {
  FakeClock clock;
  const double start = clock.now();
  auto waited = std::async(std::launch::async, [&] { return clock.wait(5s); });
  // Time may move only once the waiter has fixed its deadline. If the 4 s step came first, the
  // wait would end at 9 s, not 5 s.
  ASSERT_TRUE(clock.await_waiting(1));
  clock.advance(4s);
  ASSERT_TRUE(clock.await_waiting(1));  // woke, saw 4 s of 5, went back to waiting
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_FALSE(waited.get());
  EXPECT_DOUBLE_EQ(clock.now() - start, 5.0);
  EXPECT_EQ(clock.waiting(), 0u);
}

TEST(FakeClock, EventCutsTheWaitShortAndASetEventIsNeverMissed) {
  FakeClock clock;
  Event stop, wake;
  // Nobody advances this clock, so only an event can end the wait.
  auto waited = std::async(std::launch::async, [&] { return clock.wait(1h, {&stop, &wake}); });
  ASSERT_TRUE(clock.await_waiting(1));
  wake.set();
  EXPECT_TRUE(waited.get());
  // Already set: no wait at all, on either clock.
  EXPECT_TRUE(clock.wait(1h, {&wake}));
  EXPECT_TRUE(system_clock().wait(1h, {&wake}));
  wake.clear();
  EXPECT_FALSE(wake.is_set());
}

TEST(SystemClock, WaitsForRealAndAnEventFromAnotherThreadEndsIt) {
  const auto t0 = system_clock().steady();
  EXPECT_FALSE(system_clock().wait(20ms));
  EXPECT_GE(system_clock().steady() - t0, 20ms);

  Event stop;
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    stop.set();
  });
  EXPECT_TRUE(system_clock().wait(1h, {&stop}));
  setter.join();
}

TEST(WorkerPool, RunsJobsSurvivesAFailingOneAndJoinsOnStop) {
  WorkerPool pool(2, "test");
  EXPECT_EQ(pool.size(), 2u);
  std::atomic<int> done{0};
  std::promise<void> all;
  ASSERT_TRUE(pool.post([] { throw std::runtime_error("bad file"); }));
  for (int i = 0; i < 10; ++i)
    pool.post([&] {
      // The atomic increment hands out each value once, so a single job sees 10; setting the
      // promise twice would throw.
      if (++done == 10) all.set_value();
    });
  ASSERT_EQ(all.get_future().wait_for(20s), std::future_status::ready);
  pool.stop();
  EXPECT_FALSE(pool.post([] {}));
  EXPECT_EQ(done.load(), 10);
}

TEST(WorkerPool, StopDropsWaitingJobsButFinishesTheRunningOne) {
  WorkerPool pool(1, "test");
  std::promise<void> started, release;
  auto released = release.get_future().share();
  std::atomic<bool> first_done{false}, second_ran{false};
  pool.post([&] {
    started.set_value();
    released.wait();
    first_done = true;
  });
  pool.post([&] { second_ran = true; });
  started.get_future().wait();
  // The first job has reported that it is running, so it has left the queue and the backlog counts
  // just the second.
  ASSERT_EQ(pool.backlog(), 1u);
  std::thread stopper([&] { pool.stop(); });
  while (pool.backlog() != 0) std::this_thread::yield();  // stop has dropped the waiting job
  // Released only after the queue is empty; otherwise the worker could finish and take the second
  // job before stop dropped it.
  release.set_value();
  stopper.join();
  EXPECT_TRUE(first_done.load());
  EXPECT_FALSE(second_ran.load());
}

}  // namespace
}  // namespace orvid::plat

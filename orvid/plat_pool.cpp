/*
 * Runs posted jobs on a fixed set of threads that share one locked queue. Posting wakes one
 * thread, which takes the oldest job and runs it outside the lock; stopping empties the queue,
 * wakes all threads and joins them.
 */
#include "orvid/plat_pool.h"

#include <algorithm>
#include <exception>

#include "orvid/log.h"
#include "orvid/plat.h"

namespace orvid::plat {

std::size_t WorkerPool::default_size() {
  const unsigned cores = std::thread::hardware_concurrency();
  // An unknown core count (0) gives 1 thread, 2 cores give 2, and 16 give 4.
  return std::clamp<std::size_t>(cores == 0 ? 1 : cores, 1, 4);
}

WorkerPool::WorkerPool(std::size_t threads, std::string name) : name_(std::move(name)) {
  const std::size_t n = threads == 0 ? default_size() : threads;
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { run(i); });
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard g(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
  return true;
}

std::size_t WorkerPool::backlog() const {
  std::lock_guard g(mutex_);
  return jobs_.size();
}

void WorkerPool::stop() {
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  // A joined thread is no longer joinable, so a second stop(), such as the destructor's, passes
  // over it.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void WorkerPool::run(std::size_t index) {
  name_this_thread(name_ + "-" + std::to_string(index + 1));
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock g(mutex_);
      cv_.wait(g, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      // The lock is released by now, so a job may post further jobs itself.
      job();
    } catch (const std::exception& e) {
      log::error(name_ + " job", e.what());
    } catch (...) {
      log::error(name_ + " job", "unknown failure");
    }
  }
}

}  // namespace orvid::plat

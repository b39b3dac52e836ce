#pragma once
// The agent's one pool of worker threads for CPU-heavy background work
// (decoding pictures, reading RAW previews). Modules hand it jobs instead of
// starting threads of their own, so the thread count stays bounded by the
// computer's cores and every thread is stopped and joined with the pool.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvid::plat {

class WorkerPool {
 public:
  // `threads` 0 means one per core, at least one and at most four.
  explicit WorkerPool(std::size_t threads = 0, std::string name = "worker");
  // Drops the jobs not yet started, waits for the running ones, joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; it runs on one of the pool's threads, in the order posted.
  // A job that throws is logged ("<name> job: <what>") and the pool goes on.
  // False (and the job dropped) once the pool is stopping. Any thread.
  bool post(std::function<void()> job);

  // Stops taking jobs, drops the waiting ones and joins the threads. A job
  // that is running is finished first. Idempotent; not from a pool thread.
  void stop();

  std::size_t size() const { return threads_.size(); }
  // Jobs waiting for a thread.
  std::size_t backlog() const;

  static std::size_t default_size();

 private:
  void run(std::size_t index);

  std::string name_;
  mutable std::mutex mutex_;  // guards jobs_ and stopping_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvid::plat

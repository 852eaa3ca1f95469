// A fixed pool of threads for blocking work (printing, listing printers,
// measuring), so that no I/O thread waits on it, and serial queues over it that
// run their jobs one at a time in the order posted.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace zenu::net {

class SerialQueue;

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  // Runs what is queued, then joins the threads. Must not run on a worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs fn on some worker; an exception escaping fn is logged and swallowed.
  void Post(std::function<void()> fn);
  // A queue whose jobs run one at a time, in order, on the pool's workers.
  std::shared_ptr<SerialQueue> MakeSerial();
  // Waits for queued work to finish and joins the workers; idempotent.
  void Join();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class SerialQueue {
 public:
  virtual ~SerialQueue() = default;
  virtual void Post(std::function<void()> fn) = 0;
};

}  // namespace zenu::net

/*
 * Implements WorkerPool over a Boost.Asio thread pool: Post hands each job straight to the pool,
 * while MakeSerial returns queues that post through a strand of that same pool. Every job is
 * wrapped in RunGuarded under the name "worker".
 */
#include "base/net/worker_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/task_group.h"

namespace zenu::net {

namespace asio = boost::asio;

struct WorkerPool::Impl {
  // A count of 0 becomes one thread, so posted work still runs.
  explicit Impl(size_t n) : pool(n == 0 ? 1 : n) {}
  asio::thread_pool pool;
};

namespace {

void runGuarded(const std::function<void()>& fn) { RunGuarded("worker", fn); }

// Each Serial has its own strand: jobs of one queue never overlap, but jobs of different queues
// may run in parallel.
class Serial final : public SerialQueue {
 public:
  explicit Serial(asio::thread_pool& pool) : strand_(asio::make_strand(pool.get_executor())) {}
  void Post(std::function<void()> fn) override {
    asio::post(strand_, [fn = std::move(fn)] { runGuarded(fn); });
  }

 private:
  asio::strand<asio::thread_pool::executor_type> strand_;
};

}  // namespace

WorkerPool::WorkerPool(size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

// Joining first lets queued jobs finish before the pool itself is destroyed.
WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Post(std::function<void()> fn) {
  asio::post(impl_->pool, [fn = std::move(fn)] { runGuarded(fn); });
}

std::shared_ptr<SerialQueue> WorkerPool::MakeSerial() { return std::make_shared<Serial>(impl_->pool); }

void WorkerPool::Join() { impl_->pool.join(); }

}  // namespace zenu::net

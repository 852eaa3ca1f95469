/*
 * Runs a batch of n tasks on the caller and a worker set that only grows. Run publishes the task,
 * n and pending_ under mu_ and bumps gen_, and the workers wake on the new generation. runMu_
 * keeps batches from overlapping.
 */
#include "dorix/row_pool.h"

namespace dorix {

RowPool::~RowPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

int RowPool::Threads() const {
  std::lock_guard lk(mu_);
  return int(threads_.size());
}

void RowPool::Run(int n, void (*fn)(void*, int), void* ctx) {
  if (n <= 0) return;
  std::lock_guard run(runMu_);
  if (n > 1) {
    std::lock_guard lk(mu_);
    while (int(threads_.size()) < n - 1) {
      const int k = int(threads_.size());
      threads_.emplace_back([this, k] { loop(k); });
    }
    fn_ = fn;
    ctx_ = ctx;
    n_ = n;
    pending_ = n - 1;
    err_ = nullptr;
    gen_++;
  }
  if (n > 1) work_.notify_all();
  std::exception_ptr mine;
  try {
    fn(ctx, 0);
  } catch (...) {
    mine = std::current_exception();
  }
  if (n > 1) {
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return pending_ == 0; });
    // An exception from task 0 on the caller takes precedence over one a worker stored.
    if (!mine) mine = err_;
    err_ = nullptr;
  }
  if (mine) std::rethrow_exception(mine);
}

void RowPool::loop(int k) {
  std::uint64_t seen = 0;
  std::unique_lock lk(mu_);
  for (;;) {
    work_.wait(lk, [&] { return stop_ || gen_ != seen; });
    if (stop_) return;
    seen = gen_;
    // A worker whose index is past this batch's n only records the generation. It is not counted
    // in pending_.
    if (k + 1 >= n_) continue;
    void (*fn)(void*, int) = fn_;
    void* ctx = ctx_;
    lk.unlock();
    std::exception_ptr e;
    try {
      fn(ctx, k + 1);
    } catch (...) {
      e = std::current_exception();
    }
    lk.lock();
    // Only the first worker exception is kept; later ones are dropped.
    if (e && !err_) err_ = e;
    if (--pending_ == 0) done_.notify_one();
  }
}

}  // namespace dorix

// A fixed pool of threads for the row bands of one image. Threads are started
// the first time an image needs them and then reused for every image; the pool
// owns and joins them. Dispatch allocates nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace dorix {

class RowPool {
 public:
  RowPool() = default;
  ~RowPool();
  RowPool(const RowPool&) = delete;
  RowPool& operator=(const RowPool&) = delete;

  // Runs fn(ctx, i) for every i in [0, n) and returns when all have finished:
  // i = 0 on the calling thread, the others on the pool's threads. An exception
  // from any of them is rethrown here, after all have finished.
  void Run(int n, void (*fn)(void* ctx, int i), void* ctx);

  // Runs f(i) the same way; f is borrowed for the call.
  template <class F>
  void Run(int n, F& f) {
    Run(n, [](void* c, int i) { (*static_cast<F*>(c))(i); }, &f);
  }

  // Threads started so far.
  int Threads() const;

 private:
  void loop(int k);

  std::mutex runMu_;  // one Run at a time
  mutable std::mutex mu_;
  std::condition_variable work_, done_;
  std::uint64_t gen_ = 0;
  bool stop_ = false;
  int n_ = 0;
  int pending_ = 0;
  void (*fn_)(void*, int) = nullptr;
  void* ctx_ = nullptr;
  std::exception_ptr err_;
  std::vector<std::thread> threads_;  // thread k runs task k + 1
};

}  // namespace dorix

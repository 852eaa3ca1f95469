/*
 * Checks that Run executes each task exactly once, grows the pool to the largest n - 1 it has seen
 * and reuses those threads, and that a throwing task reaches the caller only after the others
 * finish. It also checks that band splits rows into contiguous ranges.
 */
#include "dorix/row_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "dorix/pipeline.h"

namespace dorix {
namespace {

TEST(RowPool, RunsEveryTaskOnceAndReusesThreads) {
  RowPool pool;
  for (int round = 0; round < 50; round++) {
    // Alternating 8 and 3 tasks leaves five threads idle in the 3-task rounds. The count stays at
    // 7 because threads are never removed and never added beyond n - 1.
    const int n = round % 2 == 0 ? 8 : 3;
    std::vector<std::atomic<int>> ran(static_cast<std::size_t>(n));
    auto f = [&](int i) { ran[std::size_t(i)]++; };
    pool.Run(n, f);
    for (int i = 0; i < n; i++) ASSERT_EQ(ran[std::size_t(i)].load(), 1) << round << ": task " << i;
  }
  EXPECT_EQ(pool.Threads(), 7);  // the caller runs task 0
  int ran = 0;
  auto one = [&](int) { ran++; };
  // With n = 1 the task runs on the caller alone.
  pool.Run(1, one);
  EXPECT_EQ(ran, 1);
}

TEST(RowPool, ExceptionReachesCallerAfterAllFinish) {
  RowPool pool;
  std::atomic<int> finished{0};
  auto f = [&](int i) {
    if (i == 2) throw std::runtime_error("band 2");
    finished++;
  };
  EXPECT_THROW(pool.Run(4, f), std::runtime_error);
  // The other three tasks, including task 0 on the caller, finish before the exception is
  // rethrown.
  EXPECT_EQ(finished.load(), 3);
  // The pool still works afterwards.
  finished = 0;
  auto g = [&](int) { finished++; };
  pool.Run(4, g);
  EXPECT_EQ(finished.load(), 4);
}

TEST(RowPool, Bands) {
  // Four tasks over the 320 mode's 240 rows.
  const std::pair<int, int> want[] = {{0, 60}, {60, 120}, {120, 180}, {180, 240}};
  for (int i = 0; i < 4; i++) EXPECT_EQ(band(240, 4, i), want[i]);
  // Uneven: every row once.
  int next = 0;
  // 480 rows over 7 tasks: each band must start where the previous one ended, and the last must
  // end at 480.
  for (int i = 0; i < 7; i++) {
    const auto [from, to] = band(480, 7, i);
    EXPECT_EQ(from, next);
    next = to;
  }
  EXPECT_EQ(next, 480);
}

}  // namespace
}  // namespace dorix

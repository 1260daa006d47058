// Arrays shared between threads, as the module shares them: reads of one
// chain from several threads at once, each through a read context handed
// between threads (its buffer pool and decoded-block cache move with it),
// and handles of a shared chain made and released on several threads. Under
// ThreadSanitizer (`make tsan`) a data race here is a report; every build
// checks the values and that every object of the chain is freed.
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "array.h"
#include "ops/binary/arith_storage.h"
#include "ops/shape_ops/roll.h"
#include "read_context.h"
#include "region_read.h"
#include "storage/compact_testing.h"

namespace voq::testing {
namespace {

constexpr int kThreads = 4;

// f64 values equal to their row-major element number plus `offset`.
ArrayRef numbered_compact(std::span<const uint64_t> shape, std::span<const uint32_t> block,
                          double offset) {
  std::vector<double> values(product(shape));
  for (size_t i = 0; i < values.size(); ++i) values[i] = double(i) + offset;
  return new_array(make_compact(std::as_bytes(std::span(values)), canonical_dtype(ScalarKind::F64),
                                shape, block));
}

ArrayRef arith(ArithOp op, ArrayRef a, ArrayRef b) {
  return new_arith_array(op, std::move(a), std::move(b), ScalarKind::F64).value();
}

// Rows [row_begin, row_end) of a 2-d f64 array, row-major.
std::vector<double> read_rows(const ArrayRef& array, uint64_t row_begin, uint64_t row_end,
                              ReadContext& ctx) {
  const uint64_t cols = array.shape()[1];
  std::vector<double> got((row_end - row_begin) * cols);
  const Range region[] = {{row_begin, row_end}, {0, cols}};
  const int64_t strides[] = {int64_t(cols * sizeof(double)), sizeof(double)};
  StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(got)), strides);
  const Status status = read_array_region(array, region, ctx, out);
  EXPECT_TRUE(status.has_value()) << status.error().message();
  return got;
}

// Idle read contexts that threads borrow for one read and give back, as the
// module's arrays keep theirs: a context's pooled buffers and cached blocks
// are made on one thread and reused or freed on another.
class ContextShelf {
 public:
  std::unique_ptr<ReadContext> take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::make_unique<ReadContext>();
    std::unique_ptr<ReadContext> context = std::move(idle_.back());
    idle_.pop_back();
    return context;
  }
  void give_back(std::unique_ptr<ReadContext> context) {
    context->end_read();
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(context));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<ReadContext>> idle_;
};

// `(a - b) * (a + b) + roll(a)` reads `a` along three paths, so each read
// keeps a's decoded blocks in its context's cache while the other threads
// read the same blocks into theirs. Every read, whole or a band of rows,
// agrees with one read made before the threads start.
TEST(ConcurrentReads, ThreadsReadingOneChainAgree) {
  const uint64_t shape[] = {24, 640};
  const uint32_t block[] = {8, 64};
  const ArrayRef a = numbered_compact(shape, block, 0.5);
  const ArrayRef b = numbered_compact(shape, block, -3.0);
  const ArrayRef rolled = new_array(Roll::create(a, 5, 1).value());
  const ArrayRef chain = arith(
      ArithOp::Add,
      arith(ArithOp::Multiply, arith(ArithOp::Subtract, a, b), arith(ArithOp::Add, a, b)), rolled);
  ReadContext first;
  const std::vector<double> expected = read_rows(chain, 0, shape[0], first);
  ASSERT_EQ(expected[641], 3.5 * (2 * 641 - 2.5) + (640 + 636 + 0.5));

  ContextShelf shelf;
  std::latch start(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (uint64_t round = 0; round < 12; ++round) {
        // Bands of rows that start inside blocks, then the whole array.
        const uint64_t begin = (round * 5 + uint64_t(t) * 3) % shape[0];
        const uint64_t end = round % 4 == 3 ? shape[0] : std::min(shape[0], begin + 7);
        std::unique_ptr<ReadContext> ctx = shelf.take();
        const std::vector<double> got = read_rows(chain, begin, end, *ctx);
        shelf.give_back(std::move(ctx));
        const std::vector<double> want(expected.begin() + int64_t(begin * shape[1]),
                                       expected.begin() + int64_t(end * shape[1]));
        if (got != want) {
          failures[t] = "rows " + std::to_string(begin) + ".." + std::to_string(end);
          return;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Threads extend one shared chain with nodes of their own, read them, and
// then drop every handle at the same moment, the shared chain's root
// included; the last release of a node may fall to any of them. Once all are
// done, every node is gone: the leaf is held by its own handle alone.
TEST(ConcurrentReads, HandlesOfOneChainReleasedFromSeveralThreads) {
  const uint64_t shape[] = {4, 96};
  const uint32_t block[] = {2, 32};
  const ArrayRef leaf = numbered_compact(shape, block, 0.0);
  std::vector<ArrayRef> shared = {arith(ArithOp::Add, leaf, leaf)};  // shared[k]: leaf * (k + 2)
  for (int k = 1; k < 300; ++k) shared.push_back(arith(ArithOp::Add, shared.back(), leaf));
  std::latch built(kThreads + 1);
  std::vector<double> sums(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<ArrayRef> own(shared.begin(), shared.end());
      ArrayRef mine = own[size_t(t) * 70];
      for (int k = 0; k < 50; ++k) mine = arith(ArithOp::Add, mine, own[size_t(k * 6 + t)]);
      ReadContext ctx;
      sums[t] = read_rows(mine, 1, 2, ctx)[3];
      built.arrive_and_wait();
      // `own` and `mine` go here, while the other threads drop theirs.
    });
  }
  built.arrive_and_wait();
  shared.clear();
  for (std::thread& thread : threads) thread.join();
  // Element 99 of the leaf, times the multiples each thread summed.
  for (int t = 0; t < kThreads; ++t) {
    double multiple = t * 70 + 2;
    for (int k = 0; k < 50; ++k) multiple += k * 6 + t + 2;
    EXPECT_EQ(sums[t], 99.0 * multiple) << "thread " << t;
  }
  EXPECT_EQ(leaf.use_count(), 1);
}

}  // namespace
}  // namespace voq::testing

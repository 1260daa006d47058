#include "array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "compaction.h"
#include "ops/reduction/reduction_storage.h"
#include "ops/shape_ops/concatenate.h"
#include "ops/shape_ops/stack.h"
#include "read_context.h"
#include "region_read.h"
#include "test_storage.h"
#include "util/stack_bounds.h"
#include "util/thread_stack_testing.h"

namespace voq {
namespace {

using testing::leaf_params;
using testing::MemoryStorage;
using testing::ReadLog;

const Dtype& f32() {
  return canonical_dtype(ScalarKind::F32);
}

// A float32 array of `shape` holding 0, 1, 2, ... with the given flags.
MemoryStorage f32_storage(std::vector<uint64_t> shape, uint8_t flags = 0) {
  uint64_t n = 1;
  for (uint64_t extent : shape) n *= extent;
  std::vector<std::byte> data(n * 4);
  for (uint64_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(i);
    std::memcpy(data.data() + i * 4, &v, 4);
  }
  StorageParams params = leaf_params(shape, f32(), flags);
  return MemoryStorage(std::move(shape), f32(), std::move(data), std::move(params));
}

ArrayRef f32_array(std::vector<uint64_t> shape, uint8_t flags = 0) {
  return new_array(f32_storage(std::move(shape), flags));
}

std::vector<float> read_all(const Storage& storage) {
  ReadContext ctx;
  const Region region = full_region(storage.shape());
  uint64_t n = 1;
  for (uint64_t extent : storage.shape()) n *= extent;
  std::vector<float> values(n);
  StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(region.size());
  int64_t stride = 4;
  for (size_t d = region.size(); d-- > 0;) {
    strides[d] = stride;
    stride *= static_cast<int64_t>(region[d].len());
  }
  StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(values)), strides);
  Result<StridedBuf> view = storage.read(region, ctx, &out);
  EXPECT_TRUE(view.has_value());
  if (view.has_value()) {
    EXPECT_EQ(view->data().data(), out.data().data());
  }
  return values;
}

TEST(ArrayMeta, IsComputedOnceAndAnsweredByEveryHandle) {
  MemoryStorage storage = f32_storage({2, 3}, STORAGE_FLAG_IN_MEMORY);
  const SharedParamsRef shared = storage.params().shared;
  auto log = std::make_shared<ReadLog>();
  storage.log = log;
  ArrayRef array = new_array(std::move(storage));
  EXPECT_EQ(log->shape_calls, 1);
  EXPECT_EQ(log->dtype_calls, 1);
  EXPECT_EQ(log->params_calls, 1);

  Result<IntoType<ScalarKind::F32>> typed = typed_downcast<ScalarKind::F32>(array);
  ASSERT_TRUE(typed.has_value());
  for (const Storage* handle :
       {static_cast<const Storage*>(&array), static_cast<const Storage*>(&*typed)}) {
    EXPECT_EQ(Dims::from(handle->shape()), (Dims{2, 3}));
    EXPECT_EQ(handle->dtype(), f32());
    EXPECT_EQ(handle->params().shared, shared);
    EXPECT_EQ(handle->params().flags, STORAGE_FLAG_IN_MEMORY);
    EXPECT_EQ(handle->params().hint, array.meta().params.hint);
  }
  EXPECT_EQ(log->shape_calls + log->dtype_calls + log->params_calls, 3);

  ArrayRef scalar = f32_array({});
  EXPECT_EQ(scalar.meta().shape.size(), 0u);
  EXPECT_TRUE(scalar.shape().empty());
  EXPECT_EQ(read_all(scalar), std::vector<float>{0.0f});
}

TEST(ArrayMeta, StructFieldsAreCopiedIntoTheMeta) {
  Result<Dtype> record =
      make_struct_dtype({DtypeField{"a", 0, canonical_dtype(ScalarKind::I32)}}, {}, 4, 4);
  ASSERT_TRUE(record.has_value());
  std::vector<uint64_t> shape = {3};
  MemoryStorage storage(shape, *record, std::vector<std::byte>(12), leaf_params(shape, *record, 0));
  ArrayRef array = new_array(std::move(storage));
  const Storage& inner = array.as_storage();
  EXPECT_EQ(array.meta().dtype, inner.dtype());
  EXPECT_NE(array.meta().dtype.fields().data(), inner.dtype().fields().data());
}

TEST(NewArray, MoreThanEightDimensionsStopsAndDestroysTheStorage) {
  ArrayRef input = f32_array({1});
  for (size_t ndim : {8, 9}) {
    const std::vector<uint64_t> shape(ndim, 1);
    MemoryStorage storage(shape, f32(), std::vector<std::byte>(4),
                          leaf_params(std::vector<uint64_t>(8, 1), f32(), 0));
    storage.inputs.push_back(input);
    std::weak_ptr<int> alive = storage.alive;
    if (ndim == 8) {
      ArrayRef array = new_array(std::move(storage));
      EXPECT_EQ(array.meta().shape.size(), 8u);
      EXPECT_EQ(input.use_count(), 2);
      continue;
    }
    try {
      new_array(std::move(storage));
      ADD_FAILURE() << "9 dimensions were wrapped";
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), "Too many dimensions: 9 (max=8)");
    }
    EXPECT_TRUE(alive.expired());
    EXPECT_EQ(input.use_count(), 1);
  }
}

TEST(ArrayHandles, DescribeChainsThroughIntoTypeAndAny) {
  ArrayRef leaf = f32_array({4});
  Result<IntoType<ScalarKind::F32>> typed = typed_downcast<ScalarKind::F32>(leaf);
  ASSERT_TRUE(typed.has_value());

  StorageDescription top = typed->describe();
  EXPECT_EQ(top.name, "IntoType");
  ASSERT_EQ(top.inputs.size(), 1u);
  EXPECT_EQ(top.inputs[0], &typed->array());
  StorageDescription any = top.inputs[0]->describe();
  EXPECT_EQ(any.name, "Any");
  ASSERT_EQ(any.inputs.size(), 1u);
  EXPECT_EQ(any.inputs[0], &leaf.as_storage());
  EXPECT_EQ(any.inputs[0], &leaf.as_storage());  // the same storage on every call
  StorageDescription bottom = any.inputs[0]->describe();
  EXPECT_EQ(bottom.name, "Memory");
  EXPECT_TRUE(bottom.inputs.empty());

  // An op-like storage lists its three inputs, each an "Any" handle.
  MemoryStorage op = f32_storage({4});
  for (int i = 0; i < 3; ++i) op.inputs.push_back(leaf);
  ArrayRef where = new_array(std::move(op));
  StorageDescription described = where.as_storage().describe();
  ASSERT_EQ(described.inputs.size(), 3u);
  for (const Storage* input : described.inputs) EXPECT_EQ(input->describe().name, "Any");
}

TEST(TypedDowncast, KeepsTheHandleOrReleasesItWithAnError) {
  ArrayRef array = f32_array({2});
  {
    Result<IntoType<ScalarKind::F32>> typed = typed_downcast<ScalarKind::F32>(array);
    ASSERT_TRUE(typed.has_value());
    EXPECT_TRUE(typed->array().same_object(array));
    EXPECT_EQ(array.use_count(), 2);
  }
  ArrayRef handed = array;
  Result<IntoType<ScalarKind::I32>> wrong = typed_downcast<ScalarKind::I32>(std::move(handed));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::UnsupportedDtype);
  EXPECT_EQ(wrong.error().message(), "expected dtype i32 but got f32");
  EXPECT_EQ(array.use_count(), 1);

  // A record never converts, not even to a scalar of its size; nor does a
  // scalar with a sub-array shape.
  Result<Dtype> record =
      make_struct_dtype({DtypeField{"a", 0, canonical_dtype(ScalarKind::I32)}}, {}, 4, 4);
  ASSERT_TRUE(record.has_value());
  Dtype shaped = f32();
  const uint16_t one[] = {1};
  ASSERT_TRUE(dtype_set_shape(shaped, one).has_value());
  for (const Dtype& dtype : {*record, shaped}) {
    std::vector<uint64_t> shape = {2};
    ArrayRef odd = new_array(
        MemoryStorage(shape, dtype, std::vector<std::byte>(8), leaf_params(shape, dtype, 0)));
    EXPECT_FALSE(typed_downcast<ScalarKind::I32>(odd).has_value());
    EXPECT_FALSE(typed_downcast<ScalarKind::F32>(odd).has_value());
    EXPECT_FALSE(typed_downcast<ScalarKind::U32>(odd).has_value());
  }

  // The typed dtype is the kind's own descriptor.
  const Dtype& c64 = canonical_dtype(ScalarKind::ComplexF32);
  std::vector<uint64_t> shape = {1};
  Result<IntoType<ScalarKind::ComplexF32>> complex = typed_downcast<ScalarKind::ComplexF32>(
      new_array(MemoryStorage(shape, c64, std::vector<std::byte>(8), leaf_params(shape, c64, 0))));
  ASSERT_TRUE(complex.has_value());
  EXPECT_EQ(complex->dtype().scalar(), ScalarKind::ComplexF32);
  EXPECT_EQ(complex->dtype().itemsize(), 8);
  EXPECT_EQ(complex->dtype().alignment(), 4);
}

TEST(ArrayHandles, ForwardFlagsReadsAndErrors) {
  for (uint8_t flags : {uint8_t{0}, STORAGE_FLAG_COMPRESSED, STORAGE_FLAG_IN_MEMORY}) {
    ArrayRef array = f32_array({2, 2}, flags);
    Result<IntoType<ScalarKind::F32>> typed = typed_downcast<ScalarKind::F32>(array);
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(array.params().flags, flags);
    EXPECT_EQ(typed->params().flags, flags);
    EXPECT_EQ(read_all(*typed), (std::vector<float>{0, 1, 2, 3}));
    EXPECT_FALSE(typed->encoded_blocks().has_value());
  }

  // An error of the storage passes through both handles unchanged.
  ArrayRef array = f32_array({2, 2});
  Result<IntoType<ScalarKind::F32>> typed = typed_downcast<ScalarKind::F32>(array);
  ASSERT_TRUE(typed.has_value());
  ReadContext ctx;
  const Range one[] = {{0, 1}};
  for (const Storage* handle :
       {static_cast<const Storage*>(&array), static_cast<const Storage*>(&*typed)}) {
    Result<StridedBuf> view = handle->read(one, ctx, nullptr);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().kind(), ErrorKind::InvalidIndex);
    EXPECT_EQ(view.error().message(), "Index has different number of dimensions 1 than shape 2");
  }
}

TEST(ArrayHandles, ForwardTheBlocksAndDescriptionOfACompact) {
  const std::vector<uint64_t> shape = {6};
  const Dtype& u16 = canonical_dtype(ScalarKind::U16);
  ArrayRef source = new_array(
      MemoryStorage(shape, u16, testing::counting_bytes(6, 2), leaf_params(shape, u16, 0)));
  ArrayParams params;
  ReadContext ctx;
  Result<Compact> compact = compact_storage_from_array(source, params, ctx);
  ASSERT_TRUE(compact.has_value());
  ArrayRef array = new_array(*std::move(compact));
  Result<IntoType<ScalarKind::U16>> typed = typed_downcast<ScalarKind::U16>(array);
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->params().flags, STORAGE_FLAG_COMPRESSED);
  std::optional<EncodedBlocks> blocks = typed->encoded_blocks();
  ASSERT_TRUE(blocks.has_value());
  EXPECT_EQ(blocks->data.data(), array.encoded_blocks()->data.data());
  const Storage* any = typed->describe().inputs.at(0);
  EXPECT_EQ(any->describe().inputs.at(0)->describe().name, "Compact");
}

TEST(ArrayHandles, ChainsSharingAnInputKeepItAlive) {
  MemoryStorage leaf_storage = f32_storage({3});
  std::weak_ptr<int> leaf_alive = leaf_storage.alive;
  std::optional<ArrayRef> leaf = new_array(std::move(leaf_storage));
  auto chain_over = [](const ArrayRef& input) {
    MemoryStorage op = f32_storage({3});
    op.inputs.push_back(input);
    return new_array(std::move(op));
  };
  std::optional<ArrayRef> first = chain_over(*leaf);
  std::optional<ArrayRef> second = chain_over(*leaf);
  leaf.reset();

  first.reset();
  EXPECT_FALSE(leaf_alive.expired());
  const Storage* shared = second->as_storage().describe().inputs.at(0);
  EXPECT_EQ(read_all(*shared), (std::vector<float>{0, 1, 2}));
  second.reset();
  EXPECT_TRUE(leaf_alive.expired());
}

TEST(ArrayHandles, ReleasingALongChainDoesNotRecurse) {
  constexpr int LENGTH = 100000;
  const std::vector<uint64_t> shape = {1};
  const StorageParams params = leaf_params(shape, f32(), 0);
  MemoryStorage first(shape, f32(), std::vector<std::byte>(4), params);
  std::weak_ptr<int> first_alive = first.alive;
  std::optional<ArrayRef> root = new_array(std::move(first));
  for (int i = 1; i < LENGTH; ++i) {
    if (i % 2 == 0) {
      MemoryStorage node(shape, f32(), {}, params);
      node.inputs.push_back(*std::move(root));
      root = new_array(std::move(node));
    } else {
      // A typed handle as the storage of an array, as an unchanged view is.
      Result<IntoType<ScalarKind::F32>> typed = typed_downcast<ScalarKind::F32>(*std::move(root));
      root = new_array(*std::move(typed));
    }
  }
  EXPECT_FALSE(first_alive.expired());
  root.reset();
  EXPECT_TRUE(first_alive.expired());
}

// Every node holds the previous one and a handle of one shared leaf: the
// queue of releases must pass over the shared handles (not the last) and
// still free the leaf when the final node goes.
TEST(ArrayHandles, ReleasingALongChainOverASharedLeafFreesEveryNode) {
  constexpr int LENGTH = 50000;
  MemoryStorage leaf_storage = f32_storage({1});
  std::weak_ptr<int> leaf_alive = leaf_storage.alive;
  std::optional<ArrayRef> leaf = new_array(std::move(leaf_storage));
  MemoryStorage first = f32_storage({1});
  std::weak_ptr<int> first_alive = first.alive;
  first.inputs.push_back(*leaf);
  std::optional<ArrayRef> root = new_array(std::move(first));
  for (int i = 1; i < LENGTH; ++i) {
    MemoryStorage node = f32_storage({1});
    node.inputs.push_back(*std::move(root));
    node.inputs.push_back(*leaf);
    root = new_array(std::move(node));
  }
  leaf.reset();
  EXPECT_FALSE(leaf_alive.expired());
  root.reset();
  EXPECT_TRUE(first_alive.expired());
  EXPECT_TRUE(leaf_alive.expired());
}

// A chain too deep for the stack of the thread that reads it is refused with
// the one error, never a fault, whatever the chain's shape: typed handles
// (as op storages hold their inputs), and a reduction over a stack of one
// input twice, whose levels each take several kilobytes and reach their
// input along two paths. A chain that fits reads.
#if defined(__SANITIZE_THREAD__)
constexpr bool THREAD_SANITIZER = true;
#elif defined(__has_feature)
constexpr bool THREAD_SANITIZER = __has_feature(thread_sanitizer);
#else
constexpr bool THREAD_SANITIZER = false;
#endif

TEST(ArrayHandles, AChainTooDeepForTheThreadsStackIsAReadError) {
  struct Family {
    const char* name;
    std::function<ArrayRef(ArrayRef)> step;
    std::function<float(float)> value;
  };
  const uint64_t first_dim[] = {0};
  const std::vector<Family> families = {
      {"typed handles",
       [](ArrayRef x) {
         return new_array(typed_downcast<ScalarKind::F32>(std::move(x)).value());
       },
       [](float v) { return v; }},
      {"sum of a stack of the input twice",
       [&](ArrayRef x) {
         ArrayRef pair = new_array(Stack::create(ArrSequence({x, x}), 0).value());
         return new_reduction_array(ReductionKind::Sum, std::move(pair), first_dim).value();
       },
       [](float v) { return v + v; }},
  };
  constexpr size_t KiB = 1024;
  for (const Family& family : families) {
    for (const int depth : {10, 3000, 50000}) {
      ArrayRef root = f32_array({2});
      std::vector<float> want = {0, 1};
      for (int i = 0; i < depth; ++i) {
        root = family.step(std::move(root));
        for (float& v : want) v = family.value(v);
      }
      for (const size_t stack : {size_t{0}, 256 * KiB, 1024 * KiB}) {  // 0: the main thread
        // Ten levels fit any stack but the smallest (and, under
        // ThreadSanitizer, whose runtime takes much of a thread's stack,
        // any but the main thread's); fifty thousand fit no thread of a
        // known size; anything else may read or be refused.
        const bool reads =
            depth == 10 && (stack == 0 || (stack == 1024 * KiB && !THREAD_SANITIZER));
        const bool refused = depth == 50000 && stack != 0;
        const std::string trace = std::string(family.name) + ", depth " +
                                  std::to_string(depth) + ", stack of " +
                                  std::to_string(stack / KiB) + " KiB";
        testing::run_with_stack(stack, [&] {
          ReadContext ctx;
          const Range all[] = {{0, 2}};
          std::vector<float> got(2);
          const int64_t strides[] = {sizeof(float)};
          StridedBuf out =
              StridedBuf::writable_borrow(std::as_writable_bytes(std::span(got)), strides);
          Result<StridedBuf> view = root.read(all, ctx, &out);
          if (view.has_value()) {
            EXPECT_FALSE(refused) << trace;
            EXPECT_EQ(got, want) << trace;
          } else {
            EXPECT_FALSE(reads) << trace;
            EXPECT_EQ(view.error().kind(), ErrorKind::InvalidArgument) << trace;
            EXPECT_NE(view.error().message().find("the chain of arrays is too deep to read"),
                      std::string::npos)
                << trace;
          }
        });
      }
    }
  }
}

// An interrupt check whose work must not run deep in a read (a Python
// signal handler) does it only near where the read began: a deep poll that
// asks to unwind sends the read back to its outermost handle read, which
// does the work there and reads again (or stops with its error); work a deep
// poll lets wait is done at the next poll near the top.
TEST(ArrayHandles, AnInterruptChecksWorkRunsOnlyNearTheTopOfADeepRead) {
  using Deep = DeferringInterruptCheck::Deep;
  static constexpr size_t DEPTH = 1000;
  struct Log {
    int deep = 0;
    int top = 0;
    int owed = 0;
    size_t least_left_at_top = SIZE_MAX;
    size_t least_left_deep = SIZE_MAX;
  };
  class ScriptedCheck final : public DeferringInterruptCheck {
   public:
    ScriptedCheck(std::vector<Deep> answers, bool work_fails, Log& log)
        : answers_(std::move(answers)), work_fails_(work_fails), log_(log) {}
    Status at_top(bool owed) override {
      ++log_.top;
      log_.least_left_at_top = std::min(log_.least_left_at_top, stack_bytes_left());
      if (!owed) return {};
      ++log_.owed;
      if (work_fails_) return fail(ErrorKind::Interrupted, "stopped by the work");
      return {};
    }
    // The answers start half way down the first read.
    Deep deep() override {
      log_.least_left_deep = std::min(log_.least_left_deep, stack_bytes_left());
      const size_t at = static_cast<size_t>(log_.deep++);
      if (at < DEPTH / 2) return Deep::Nothing;
      return at - DEPTH / 2 < answers_.size() ? answers_[at - DEPTH / 2] : Deep::Nothing;
    }

   private:
    std::vector<Deep> answers_;
    bool work_fails_;
    Log& log_;
  };
  struct Case {
    const char* name;
    std::vector<Deep> deep_answers;  // then Nothing
    bool work_fails;
    int reads;  // of the whole array, one after the other
    bool succeeds;
    int owed;  // times the waiting work was done
  };
  const std::vector<Case> cases = {
      {"unwinds once", {Deep::Unwind}, false, 1, true, 1},
      {"unwinds three times", {Deep::Unwind, Deep::Unwind, Deep::Unwind}, false, 1, true, 3},
      {"unwinds to work that fails", {Deep::Unwind}, true, 1, false, 1},
      {"lets work wait for the next read's top", {Deep::Later, Deep::Later}, false, 2, true, 1},
  };
  ArrayRef root = f32_array({2});
  for (size_t i = 0; i < DEPTH; ++i) {
    root = new_array(typed_downcast<ScalarKind::F32>(std::move(root)).value());
  }
  constexpr size_t KiB = 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    ReadContext ctx;
    ctx.set_interrupt_check(std::make_unique<ScriptedCheck>(c.deep_answers, c.work_fails, log));
    ctx.set_interrupt_interval(std::chrono::nanoseconds(0));  // every poll checks
    const Range all[] = {{0, 2}};
    const int64_t strides[] = {sizeof(float)};
    const size_t left_where_read_began = stack_bytes_left();
    for (int read = 0; read < c.reads; ++read) {
      std::vector<float> got(2);
      StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(got)), strides);
      Result<StridedBuf> view = root.read(all, ctx, &out);
      ASSERT_EQ(view.has_value(), c.succeeds);
      if (view.has_value()) {
        EXPECT_EQ(got, (std::vector<float>{0, 1}));
      } else {
        EXPECT_EQ(view.error().message(), "stopped by the work");
      }
    }
    EXPECT_EQ(log.owed, c.owed);
    EXPECT_GT(log.top, 0);
    // The work ran within a few frames of the read's top, and the read went
    // deeper than that. The bytes that the levels above the first deep
    // answer take are the compiler's choice (about 190 KiB at clang -O1 with
    // AddressSanitizer, 270 KiB with g++ -O3), so one bound tells the two
    // apart, not a guess at frame sizes.
    constexpr size_t NEAR_THE_TOP = 64 * KiB;
    EXPECT_LT(log.least_left_deep + NEAR_THE_TOP, left_where_read_began);
    EXPECT_GT(log.least_left_at_top + NEAR_THE_TOP, left_where_read_began);
  }
}

TEST(ArrayHandles, AThreadLocalHandleIsReleasedAtThreadExit) {
  std::weak_ptr<int> leaf_alive;
  std::thread thread([&leaf_alive] {
    // Constructed before this thread's first release, so destroyed after the
    // release machinery of the thread.
    thread_local std::optional<ArrayRef> keep;
    MemoryStorage leaf = f32_storage({1});
    leaf_alive = leaf.alive;
    MemoryStorage op = f32_storage({1});
    op.inputs.push_back(new_array(std::move(leaf)));
    keep = new_array(std::move(op));
  });
  thread.join();
  EXPECT_TRUE(leaf_alive.expired());
}

// What a read needs of the graph under an array is found by one walk, on
// the first read from whichever thread: later reads call no storage's
// `describe`, however many parts the graph has.
TEST(ArrayGraph, IsWalkedOnceForAllReads) {
  auto log = std::make_shared<ReadLog>();
  std::vector<ArrayRef> parts;
  for (int k = 0; k < 200; ++k) {
    MemoryStorage storage = f32_storage({4}, STORAGE_FLAG_IN_MEMORY);
    storage.log = log;
    parts.push_back(new_array(std::move(storage)));
  }
  parts.push_back(parts[7]);  // read along two paths
  const ArrayRef all = new_array(Concatenate::create(ArrSequence(parts), 0).value());

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] { EXPECT_EQ(all.object().leaves_read_more_than_once().size(), 1u); });
  }
  for (std::thread& thread : threads) thread.join();
  // One `describe` per node: each of the 200 leaves once.
  const int walked = log->describe_calls;
  EXPECT_EQ(walked, 200);

  ReadContext ctx;
  for (uint64_t at : {uint64_t{5}, uint64_t{4 * 200 + 2}, uint64_t{799}}) {
    float value = -1.0f;
    const int64_t strides[] = {4};
    StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(&value, 1)),
                                                 strides);
    const Range region[] = {{at, at + 1}};
    ASSERT_TRUE(read_array_region(all, region, ctx, out).has_value());
    EXPECT_EQ(value, float(at % 4)) << at;
    EXPECT_TRUE(ctx.reads_more_than_once(&parts[7].as_storage()));
    EXPECT_FALSE(ctx.reads_more_than_once(&parts[8].as_storage()));
    ctx.end_read();
  }
  EXPECT_EQ(log->describe_calls, walked);
}

// The leaves read along more than one path, against a count of the paths
// from the root, over seeded random graphs: trees, diamonds, inputs shared
// at every depth, small graphs and graphs past the size where the walk
// stops scanning its node list and hashes.
TEST(ArrayGraph, FindsTheLeavesReadAlongSeveralPaths) {
  std::mt19937 rng(32);
  for (int trial = 0; trial < 60; ++trial) {
    const size_t node_count = trial < 30 ? 3 + trial % 12 : 30 + 7 * (trial % 10);
    const size_t leaf_count = 1 + node_count / 3;
    std::vector<ArrayRef> nodes;
    std::vector<std::vector<size_t>> inputs(node_count);
    for (size_t i = 0; i < node_count; ++i) {
      MemoryStorage storage = f32_storage({1});
      if (i >= leaf_count) {
        // One to three inputs among the earlier nodes; trees half the time
        // as far as the picks allow.
        const size_t arity = 1 + rng() % 3;
        for (size_t k = 0; k < arity; ++k) {
          const size_t from = trial % 2 == 0 ? i - 1 - rng() % std::min<size_t>(i, 4) : rng() % i;
          inputs[i].push_back(from);
          storage.inputs.push_back(nodes[from]);
        }
      }
      nodes.push_back(new_array(std::move(storage)));
    }
    // Paths from the root (the last node) to each node, parents first.
    std::vector<uint64_t> paths(node_count, 0);
    paths.back() = 1;
    for (size_t i = node_count; i-- > 0;) {
      for (size_t from : inputs[i]) paths[from] += paths[i];
    }
    std::vector<const Storage*> expected;
    for (size_t i = 0; i < leaf_count; ++i) {
      if (paths[i] > 1) expected.push_back(&nodes[i].as_storage());
    }
    std::sort(expected.begin(), expected.end());
    const std::span<const Storage* const> found =
        nodes.back().object().leaves_read_more_than_once();
    EXPECT_EQ(std::vector<const Storage*>(found.begin(), found.end()), expected) << trial;
  }
}

// Whether a graph's leaves read memory that meets a byte range, against a
// test of every leaf.
TEST(ArrayGraph, FindsTheLeavesWhoseMemoryMeetsARange) {
  static std::byte memory[1000];
  const std::pair<size_t, size_t> ranges[] = {{100, 200}, {150, 160}, {300, 400}, {50, 60},
                                              {500, 501}};
  std::vector<ArrayRef> parts;
  for (const auto& [begin, end] : ranges) {
    MemoryStorage storage = f32_storage({2});
    storage.memory = std::span<const std::byte>(memory + begin, end - begin);
    parts.push_back(new_array(std::move(storage)));
  }
  parts.push_back(f32_array({2}));  // no memory of a caller's
  const ArrayRef all = new_array(Concatenate::create(ArrSequence(parts), 0).value());
  for (size_t begin = 0; begin < 600; begin += 7) {
    for (size_t size : {size_t{1}, size_t{9}, size_t{45}, size_t{230}}) {
      bool meets = false;
      for (const auto& [first, end] : ranges) meets |= first < begin + size && begin < end;
      EXPECT_EQ(all.object().reads_memory_in(memory + begin, size), meets) << begin << " " << size;
    }
  }
}

}  // namespace
}  // namespace voq

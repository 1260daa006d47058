/*
 * Builds small operation nodes over in-memory, plain, scalar and flipped arrays, reads regions of
 * them through a `ReadContext`, and checks values, refusals and what becomes of pooled buffers.
 * The helpers make a leaf array and wrap it in a one-input or two-input node, and the tests then
 * call the node's read with or without a caller buffer. Three records show what a read did: the
 * operand's `ReadLog`, the shared `kernel_log()`, and the allocation events together with the
 * pool's counts. The kernel log outlives a test, so a test that checks it clears it first.
 */
#include "ops/elementwise/op_storage.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "ops/elementwise/elementwise_testing.h"
#include "ops/elementwise/staging.h"
#include "ops/shape_ops/flip.h"
#include "storage/plain.h"
#include "storage/scalar.h"
#include "test_storage.h"
#include "util/aligned_alloc.h"

namespace voq {
namespace {

using testing::kAddKernels;
using testing::kAffineKernels;
using testing::kernel_log;
using testing::KernelCall;
using testing::u32;
using testing::ReadLog;

const Dtype& u64() {
  return testing::u64_dtype();
}

// Takes u32 and gives u64, computing 3 * x + 1 (the value the first test expects). The output item
// is twice as wide as the input item, so a mix-up of the two sizes shows up in strides and buffer
// checks.
const ElementwiseOp kAffine{"Affine", &canonical_dtype(ScalarKind::U64), &kAffineKernels};
const ElementwiseOp kAdd{"Add", &canonical_dtype(ScalarKind::U32), &kAddKernels};
// Its kernels throw `InternalError` when run, which lets a test leave a read while operand and
// output buffers are both held.
constexpr KernelSet kStopKernels = testing::logged_unary_set<uint32_t, uint32_t, testing::StopOp>();
const ElementwiseOp kStop{"Stop", &canonical_dtype(ScalarKind::U32), &kStopKernels};

std::vector<std::byte> u32_bytes(uint64_t n, uint32_t start = 1) {
  std::vector<std::byte> bytes(n * 4);
  for (uint64_t i = 0; i < n; ++i) {
    // Element i holds start + i, so with the default start a value is its row-major index plus one
    // and a misplaced element is visible.
    const uint32_t v = start + static_cast<uint32_t>(i);
    std::memcpy(bytes.data() + i * 4, &v, 4);
  }
  return bytes;
}

// A row-major in-memory array whose reads return pooled buffers and are
// logged.
ArrayRef memory_array(std::vector<uint64_t> shape, const Dtype& dtype,
                      std::shared_ptr<ReadLog> log = std::make_shared<ReadLog>()) {
  uint64_t n = 1;
  for (uint64_t e : shape) n *= e;
  // The fill is counted in 4-byte words whatever the dtype: four f64 elements take 4 * 8 / 4 = 8
  // words. Only u32 arrays therefore hold 1, 2, 3 and so on as element values.
  testing::MemoryStorage storage(shape, dtype, u32_bytes(n * dtype.itemsize() / 4),
                                 testing::leaf_params(shape, dtype, 0));
  storage.log = std::move(log);
  return new_array(std::move(storage));
}

// A Plain array over `bytes` (kept alive by the caller), row-major.
ArrayRef plain_array(const std::vector<std::byte>& bytes, std::vector<uint64_t> shape,
                     const Dtype& dtype) {
  std::vector<uint64_t> strides(shape.size());
  uint64_t stride = dtype.itemsize();
  // Walks from the last dimension, whose stride is one item, to the first: shape {3, 5} of u32
  // gives strides {20, 4}. The test comes before the decrement, so the unsigned index stops
  // cleanly at 0 and an empty shape runs no step.
  for (size_t d = shape.size(); d-- > 0;) {
    strides[d] = stride;
    stride *= shape[d];
  }
  Result<Plain> plain =
      Plain::create(ExternalRef(), bytes.data(), shape, strides, dtype, {});
  VOQ_ASSERT(plain.has_value(), "test plain");
  return new_array(*std::move(plain));
}

ArrayRef unary(ArrayRef input, const ElementwiseOp& op = kAffine) {
  Result<ArrayRef> node = new_unary_op_array(std::move(input), ScalarKind::U32, op);
  VOQ_ASSERT(node.has_value(), "test node");
  return *std::move(node);
}

// `a` is always the left operand, even with `swapped`; the flag changes only the order in which
// the node describes its operands and whose params it takes.
ArrayRef binary(ArrayRef a, ArrayRef b, bool swapped = false) {
  auto left = typed_downcast<ScalarKind::U32>(std::move(a));
  auto right = typed_downcast<ScalarKind::U32>(std::move(b));
  VOQ_ASSERT(left.has_value() && right.has_value(), "test operands");
  // Taken before `left` is moved into the node below.
  LayoutHint hint = params_from_input(left->array());
  return new_array(BinaryOpStorage<ScalarKind::U32, ScalarKind::U32>(
      *std::move(left), *std::move(right), std::move(hint), kAdd, swapped));
}

TEST(ElementwiseRead, ComputesOverEveryKindOfOperand) {
  const std::vector<uint64_t> shape = {3, 5};
  const std::vector<std::byte> bytes = u32_bytes(15);
  auto scalar = Scalar<ScalarKind::U32>::create(7, shape, {});
  const uint64_t flip_dims[] = {1};
  auto flipped = Flip::create(plain_array(bytes, shape, u32()), flip_dims);
  ASSERT_TRUE(scalar.has_value() && flipped.has_value());
  struct Case {
    const char* what;
    ArrayRef input;
    std::function<uint32_t(uint64_t, uint64_t)> value;
  };
  const Case cases[] = {
      {"memory", memory_array(shape, u32()), [](uint64_t r, uint64_t c) { return r * 5 + c + 1; }},
      {"plain", plain_array(bytes, shape, u32()),
       [](uint64_t r, uint64_t c) { return r * 5 + c + 1; }},
      {"scalar", new_array(*std::move(scalar)), [](uint64_t, uint64_t) { return 7; }},
      {"flip view", new_array(*std::move(flipped)),
       [](uint64_t r, uint64_t c) { return r * 5 + (4 - c) + 1; }},
  };
  // Rows 1 and 2 of three, so a read that ignored the region's start would give row 0's values.
  const Region region = {{1, 3}, {0, 5}};
  for (const Case& c : cases) {
    const ArrayRef node = unary(c.input);
    for (bool caller : {false, true}) {
      std::vector<uint64_t> memory(10, 0);
      // Element (r, c) lies at 8r + 16c bytes; the last, (1, 4), starts at 72 and ends at 80,
      // exactly the ten u64 of `memory`.
      const int64_t strides[] = {8, 16};  // column-major caller buffer
      StridedBuf out =
          StridedBuf::writable_borrow(std::as_writable_bytes(std::span(memory)), strides);
      ReadContext ctx;
      Result<StridedBuf> read = node.read(region, ctx, caller ? &out : nullptr);
      ASSERT_TRUE(read.has_value()) << read.error().message();
      if (caller) {
        EXPECT_EQ(read->data().data(), out.data().data());
      }
      // Operand buffers are back by the time the read returns. What stays out is the result's own
      // buffer, and there is none when the result lies in the caller's memory.
      EXPECT_EQ(ctx.pool().outstanding(), caller ? 0u : 1u) << c.what;
      for (uint64_t r = 0; r < 2; ++r) {
        for (uint64_t col = 0; col < 5; ++col) {
          const uint64_t index[] = {r, col};
          // Result row 0 is input row 1. Its first element is 6 in the plain array, giving 19, and
          // 10 in the flipped one, giving 31.
          EXPECT_EQ(testing::item_at<uint64_t>(*read, index), uint64_t{c.value(r + 1, col)} * 3 + 1)
              << c.what;
        }
      }
    }
  }
}

TEST(ElementwiseRead, OperandOfAnotherDtypeIsRefusedBeforeItIsRead) {
  auto log = std::make_shared<ReadLog>();
  const ArrayRef f64_array = memory_array({4}, canonical_dtype(ScalarKind::F64), log);
  const Region region = {{0, 4}};
  ReadContext ctx;
  AllocRecorder allocs;
  Result<OperandView> view =
      read_operand_as(f64_array, canonical_dtype(ScalarKind::F32), region, ctx);
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().kind(), ErrorKind::UnsupportedDtype);
  EXPECT_EQ(view.error().message(), "expected dtype f32 but got f64");
  // The dtypes are compared before the operand's read is called, so nothing is logged or
  // allocated.
  EXPECT_TRUE(log->regions.empty());
  EXPECT_EQ(allocs.alloc_count(), 0u);

  // A sub-array dtype is shown in its full form.
  Dtype wide = u32();
  // Three u32 per element: the scalar type matches the expected one, and the sub-array shape alone
  // must cause the refusal.
  const uint16_t sub[] = {3};
  ASSERT_TRUE(dtype_set_shape(wide, sub).has_value());
  const ArrayRef wide_array = memory_array({4}, wide);
  view = read_operand_as(wide_array, u32(), region, ctx);
  ASSERT_FALSE(view.has_value());
  EXPECT_TRUE(view.error().message().starts_with("expected dtype u32 but got Dtype {"))
      << view.error().message();
}

TEST(ElementwiseRead, UnusableCallerBufferIsRefusedBeforeAnythingIsRead) {
  auto log = std::make_shared<ReadLog>();
  const ArrayRef node = unary(memory_array({2, 3}, u32(), log));
  const Region region = {{0, 2}, {0, 3}};
  std::vector<std::byte> memory(48);
  const int64_t one_stride[] = {8};
  // The u64 output needs 24 + 16 + 8 = 48 bytes here, just what `memory` has, so the read-only
  // case can fail only for being read-only.
  const int64_t two_strides[] = {24, 8};
  // The last element would start at 32 + 16 = 48 and end at 56, past the 48 bytes. A null message
  // below means that only the error kind is checked.
  const int64_t short_strides[] = {32, 8};
  struct Case {
    StridedBuf out;
    const char* message;
  };
  Case cases[] = {
      {StridedBuf::writable_borrow(memory, one_stride),
       "out buffer has 1 strides but array has 2 dimensions"},
      {StridedBuf::read_only_view(memory, two_strides),
       "out buffer must be a writable destination, not a read-only view"},
      {StridedBuf::writable_borrow(memory, short_strides), nullptr},
  };
  for (Case& c : cases) {
    ReadContext ctx;
    Result<StridedBuf> read = node.read(region, ctx, &c.out);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), ErrorKind::InvalidArgument);
    if (c.message != nullptr) {
      EXPECT_EQ(read.error().message(), c.message);
    }
    EXPECT_EQ(ctx.pool().outstanding(), 0u);
  }
  EXPECT_TRUE(log->regions.empty());
}

TEST(ElementwiseRead, FailuresGiveEveryPooledBufferBack) {
  const Region region = {{0, 300}};
  // The second operand's read fails: the first operand's buffer is back.
  {
    auto failing = std::make_shared<ReadLog>();
    failing->fail_at = 0;
    const ArrayRef node = binary(memory_array({300}, u32()), memory_array({300}, u32(), failing));
    ReadContext ctx;
    AllocRecorder allocs;
    Result<StridedBuf> read = node.read(region, ctx, nullptr);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), ErrorKind::Io);
    EXPECT_EQ(read.error().message(), "test read 0 failed");
    EXPECT_EQ(ctx.pool().outstanding(), 0u);
    // The one allocation is operand 0's buffer: the failure comes before the output is allocated.
    ASSERT_EQ(allocs.alloc_count(), 1u);
    EXPECT_EQ(ctx.pool().small_list().size(), 1u);
  }
  // A kernel stops the call: operand and output buffers are back.
  {
    const ArrayRef node = unary(memory_array({300}, u32()), kStop);
    ReadContext ctx;
    // The exception unwinds through the read, so the buffers return by their destructors and not
    // by the explicit release at its end.
    EXPECT_THROW((void)node.read(region, ctx, nullptr), InternalError);
    EXPECT_EQ(ctx.pool().outstanding(), 0u);
    EXPECT_EQ(ctx.pool().small_list().size(), 2u);
  }
}

TEST(ElementwiseRead, OperandBuffersGoBackInOperandOrder) {
  const ArrayRef node = binary(memory_array({300}, u32()), memory_array({300}, u32()));
  const Region region = {{0, 300}};
  ReadContext ctx;
  AllocRecorder allocs;
  Result<StridedBuf> read = node.read(region, ctx, nullptr);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(allocs.alloc_count(), 3u);  // operand 0, operand 1, output
  EXPECT_EQ(ctx.pool().outstanding(), 1u);
  const FreeList& free = ctx.pool().small_list();
  ASSERT_EQ(free.size(), 2u);
  // The list keeps the order of return, so operand 0's buffer, released first, comes first. The
  // output is still held by `read` and is not in the list.
  EXPECT_EQ(free[0].ptr, allocs.events()[0].ptr);
  EXPECT_EQ(free[1].ptr, allocs.events()[1].ptr);
  for (uint32_t i = 0; i < 300; ++i) {
    const uint64_t index[] = {i};
    ASSERT_EQ(testing::item_at<uint32_t>(*read, index), 2 * (i + 1));
  }
}

TEST(ElementwiseRead, WarmContextAllocatesNothingWhateverThePieceCount) {
  // 20000 elements: three pieces; a broadcast second operand: staging.
  const std::vector<std::byte> bytes = u32_bytes(20000);
  auto scalar = Scalar<ScalarKind::U32>::create(5, std::vector<uint64_t>{20000}, {});
  ASSERT_TRUE(scalar.has_value());
  const ArrayRef node =
      binary(plain_array(bytes, {20000}, u32()), new_array(*std::move(scalar)));
  const Region region = {{0, 20000}};
  ReadContext ctx;
  {
    // This scope ends the first read's result and so puts its output buffer back in the pool;
    // without that the second read would have to allocate another.
    AllocRecorder allocs;
    kernel_log().clear();
    Result<StridedBuf> read = node.read(region, ctx, nullptr);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(allocs.alloc_count(), 2u);  // output and staging, once each
    EXPECT_EQ(kernel_log(), testing::pieces("cc", 20000, staged_chunk(4)));
  }
  AllocRecorder allocs;
  Result<StridedBuf> again = node.read(region, ctx, nullptr);
  ASSERT_TRUE(again.has_value());
  // Output and staging both come from the pool now.
  EXPECT_EQ(allocs.alloc_count(), 0u);
}

TEST(ElementwiseRead, EmptyRegionReadsOperandsAndRunsNoKernel) {
  auto log = std::make_shared<ReadLog>();
  const ArrayRef node = unary(memory_array({4, 3}, u32(), log));
  // Rows 2 to 2: no elements, though the operand is still asked once for the empty region.
  const Region region = {{2, 2}, {0, 3}};
  ReadContext ctx;
  kernel_log().clear();
  Result<StridedBuf> read = node.read(region, ctx, nullptr);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(log->regions.size(), 1u);
  EXPECT_TRUE(kernel_log().empty());
}

TEST(ElementwiseRead, NonReadOperationsForwardToTheInputs) {
  const ArrayRef a = memory_array({2, 3}, u32());
  const ArrayRef b = memory_array({2, 3}, u32());
  const ArrayRef node = unary(a);
  EXPECT_EQ(node.as_storage().shape().size(), 2u);
  // Addresses are compared, not values: the node hands out the dtype its operation points at, and
  // below it passes on the input's shared params without copying them.
  EXPECT_EQ(&node.as_storage().dtype(), &u64());
  EXPECT_EQ(node.as_storage().params().hint, params_from_input(a));
  EXPECT_EQ(&node.as_storage().params().shared, &a.meta().params.shared);
  EXPECT_EQ(node.as_storage().params().flags, 0);
  EXPECT_FALSE(node.encoded_blocks().has_value());
  const StorageDescription described = node.as_storage().describe();
  EXPECT_EQ(described.name, "Affine");
  ASSERT_EQ(described.inputs.size(), 1u);
  // The described input is the typed wrapper the node holds, not the array inside it. These
  // pointers lead into the node, which must outlive the description.
  EXPECT_EQ(described.inputs[0]->describe().name, "IntoType");

  // A node built with swapped operands lists and inherits them in the
  // caller's order.
  const ArrayRef swapped = binary(b, a, /*swapped=*/true);
  const StorageDescription pair = swapped.as_storage().describe();
  ASSERT_EQ(pair.inputs.size(), 2u);
  // The cast holds because both operands of this node are stored as `IntoType` of U32. `a` was
  // passed second, yet must be listed first.
  const auto* first = static_cast<const IntoType<ScalarKind::U32>*>(pair.inputs[0]);
  EXPECT_TRUE(first->array().same_object(a));
  EXPECT_EQ(&swapped.as_storage().params().shared, &a.meta().params.shared);
}

}  // namespace
}  // namespace voq

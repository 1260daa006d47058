/*
 * Checks the binary nodes from construction to read: the shape errors, the metadata a node takes
 * from its inputs, the values it computes, and what a stopped integer division leaves behind.
 * plain_of builds input arrays that own their data, and read_all evaluates a node into a vector.
 * Several tests also count array handles and pooled buffers, so that one kept too long shows up as
 * a failure.
 */
#include "ops/binary/arith_storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "ops/binary/op2.h"
#include "panic.h"
#include "read_context.h"
#include "storage/plain.h"
#include "storage/scalar.h"

namespace voq {
namespace {

// A 1-d Plain array over a copy of `values`, kept alive by the array.
template <class T>
ArrayRef plain_of(const std::vector<T>& values, std::vector<uint64_t> shape = {}) {
  // Without a shape the array is one-dimensional over all the values. With one, its product must
  // match values.size(), as the data pointer below carries no length of its own.
  if (shape.empty()) shape = {values.size()};
  auto bytes = std::make_unique<std::vector<T>>(values);
  std::vector<uint64_t> strides(shape.size());
  uint64_t stride = sizeof(T);
  // Row-major byte strides, built from the last dimension back: floats of shape [2, 3] get 4 for d
  // = 1, then 4 * 3 = 12 for d = 0. The test comes before the decrement, so the unsigned index
  // ends at 0 without wrapping.
  for (size_t d = shape.size(); d-- > 0;) {
    strides[d] = stride;
    stride *= shape[d];
  }
  // Taken before release() empties the unique_ptr. The vector stays where it is on the heap, so
  // the pointer holds for as long as the owner does.
  const auto* data = reinterpret_cast<const std::byte*>(bytes->data());
  // The array owns the copy and frees it on release.
  ExternalRef owner(bytes.release(), [](void* held) {
    std::unique_ptr<std::vector<T>>(static_cast<std::vector<T>*>(held));
  });
  Result<Plain> plain = Plain::create(std::move(owner), data, shape, strides,
                                      canonical_dtype(scalar_kind_of<T>), {});
  VOQ_ASSERT(plain.has_value(), "test plain");
  return new_array(*std::move(plain));
}

template <class T>
std::vector<T> read_all(const ArrayRef& array, ReadContext& ctx) {
  // Works for one-dimensional arrays, as the region and the stride cover a single axis. T must be
  // the array's element type, since it sets both the stride and the size of the buffer.
  const uint64_t n = array.meta().shape[0];
  std::vector<T> values(n);
  const int64_t strides[] = {sizeof(T)};
  // The read writes into `values` through this borrowed view, so the returned buffer is checked
  // for success and the vector is what goes back.
  StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(values)), strides);
  const Range region[] = {{0, n}};
  Result<StridedBuf> read = array.read(region, ctx, &out);
  VOQ_ASSERT(read.has_value(), "test read");
  return values;
}

TEST(Op2, ShapeMismatchNamesTheCallersOperandsInOrder) {
  // Both arrays hold six elements, so the mismatch is in the shape and not in the element count.
  const ArrayRef a = plain_of<float>({1, 2, 3, 4, 5, 6}, {2, 3});
  const ArrayRef b = plain_of<float>({1, 2, 3, 4, 5, 6}, {3, 2});
  const ElementwiseOp op{"Add", &canonical_dtype(ScalarKind::F32),
                         arith_kernel_set(ArithOp::Add, ScalarKind::F32)};
  // `a` and `b` are passed as copies of the handles, so the test keeps one of each and can count
  // them at the end.
  Result<ArrayRef> plain = new_binary_op_array(a, b, ScalarKind::F32, ScalarKind::F32, op);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(plain.error().message(), "Op2 shape mismatch between `a` [2, 3] and `b` [3, 2]");
  // Swapped: the second argument is the caller's `a`.
  Result<ArrayRef> swapped = new_binary_op_array(b, a, ScalarKind::F32, ScalarKind::F32, op, true);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().message(), "Op2 shape mismatch between `a` [2, 3] and `b` [3, 2]");
  // No broadcasting here: [3] and [1, 3] differ.
  Result<ArrayRef> unbroadcast = new_arith_array(ArithOp::Add, plain_of<float>({1, 2, 3}),
                                                 plain_of<float>({1, 2, 3}, {1, 3}),
                                                 ScalarKind::F32);
  ASSERT_FALSE(unbroadcast.has_value());
  EXPECT_EQ(unbroadcast.error().message(), "Op2 shape mismatch between `a` [3] and `b` [1, 3]");
  // Both handles went back.
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(b.use_count(), 1);
}

TEST(Op2, NodeTakesShapeParamsFromTheLeftAndMergesTheHint) {
  const ArrayRef base = plain_of<float>({1, 2, 3, 4});
  const ArrayRef exponent = plain_of<int32_t>({2, -1, 0, 3});
  Result<ArrayRef> pow = new_pow_array(base, exponent, ScalarKind::F32, ScalarKind::I32);
  ASSERT_TRUE(pow.has_value()) << pow.error().message();
  const ArrayMeta& meta = pow->meta();
  EXPECT_EQ(meta.dtype, canonical_dtype(ScalarKind::F32));
  EXPECT_EQ(meta.shape, base.meta().shape);
  EXPECT_EQ(meta.params.shared, base.meta().params.shared);
  // Two in-memory leaves of weight 1 each, plus the node's own.
  EXPECT_FLOAT_EQ(meta.params.hint.total_weight, 3.0f);
  const StorageDescription description = pow->as_storage().describe();
  EXPECT_EQ(description.name, "Pow");
  ASSERT_EQ(description.inputs.size(), 2u);
  EXPECT_EQ(description.inputs[0]->dtype(), canonical_dtype(ScalarKind::F32));
  EXPECT_EQ(description.inputs[1]->dtype(), canonical_dtype(ScalarKind::I32));
  ReadContext ctx;
  // 1^2 = 1, 2^-1 = 0.5, 3^0 = 1 and 4^3 = 64.
  EXPECT_EQ(read_all<float>(*pow, ctx), (std::vector<float>{1, 0.5f, 1, 64}));
  // Dropping the node releases both inputs once.
  pow = fail(ErrorKind::InvalidArgument, "gone");
  // With the node gone, the test's own handle is the one left on each input.
  EXPECT_EQ(base.use_count(), 1);
  EXPECT_EQ(exponent.use_count(), 1);
}

TEST(ArithStorage, NodesComputeTheirOperationOverBroadcastOperands) {
  const uint64_t shape[] = {4};
  // The value 100 stands for all four elements, so the node reads a broadcast operand beside a
  // contiguous one.
  auto seven = Scalar<ScalarKind::U8>::create(100, shape, {});
  ASSERT_TRUE(seven.has_value());
  const ArrayRef hundred = new_array(*std::move(seven));
  const ArrayRef values = plain_of<uint8_t>({200, 0, 3, 156});
  struct Case {
    ArithOp op;
    std::vector<uint8_t> want;
    const char* name;
  };
  // u8 results wrap modulo 256: 200 + 100 = 300 gives 44, 200 * 100 = 20000 gives 32, and 156 *
  // 100 = 15600 gives 240. Division truncates, so 3 / 100 gives 0.
  const Case cases[] = {
      {ArithOp::Add, {44, 100, 103, 0}, "Add"},
      {ArithOp::Subtract, {100, 156, 159, 56}, "Sub"},  // values - 100, wrapping
      {ArithOp::Multiply, {32, 0, 44, 240}, "Mul"},
      {ArithOp::Divide, {2, 0, 0, 1}, "Div"},
  };
  ReadContext ctx;
  for (const Case& c : cases) {
    Result<ArrayRef> node = new_arith_array(c.op, values, hundred, ScalarKind::U8);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->as_storage().describe().name, c.name);
    EXPECT_EQ(read_all<uint8_t>(*node, ctx), c.want) << c.name;
    // The context is shared by the cases, so a buffer left out by one read would still be counted
    // after the next.
    EXPECT_EQ(ctx.pool().outstanding(), 0u);
  }
}

TEST(ArithStorage, IntegerDivisionStopLeavesEarlierGroupsAndNoPooledBuffer) {
  // 300 i8 quotients with zero divisors at 200 and 270: the contiguous kernel
  // goes in blocks of 128 elements, so only the first block is stored.
  std::vector<int8_t> dividends(300, 10);
  std::vector<int8_t> divisors(300, 5);
  divisors[200] = 0;
  divisors[270] = 0;
  Result<ArrayRef> node = new_arith_array(ArithOp::Divide, plain_of(dividends), plain_of(divisors),
                                          ScalarKind::I8);
  ASSERT_TRUE(node.has_value());
  // Filled with -1, which no quotient here equals (10 / 5 = 2), so elements that were not stored
  // can be told apart.
  std::vector<int8_t> out(300, -1);
  const int64_t strides[] = {1};
  StridedBuf buffer = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(out)), strides);
  const Range region[] = {{0, 300}};
  ReadContext ctx;
  // A zero divisor stops the read by an exception and not through the Result, so a read that
  // returns has failed the test.
  try {
    (void)node->read(region, ctx, &buffer);
    FAIL() << "the read went through";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "attempt to divide by zero");
  }
  // The zero at 200 lies in the second block, elements 128 to 255, so the valid quotients from 128
  // to 199 are not stored either.
  for (size_t i = 0; i < 300; ++i) EXPECT_EQ(out[i], i < 128 ? 2 : -1) << i;
  EXPECT_EQ(ctx.pool().outstanding(), 0u);

  // A region that avoids the zero divisors reads normally.
  const Range first[] = {{0, 200}};
  // The region ends at element 199, just before the first zero divisor. It also shows that the
  // node and the context still work after the exception.
  Result<StridedBuf> read = node->read(first, ctx, nullptr);
  ASSERT_TRUE(read.has_value());

  // -2^63 / -1 would be 2^63, one more than an i64 can hold, so it stops the read with a message
  // of its own.
  Result<ArrayRef> overflow =
      new_arith_array(ArithOp::Divide, plain_of<int64_t>({std::numeric_limits<int64_t>::min()}),
                      plain_of<int64_t>({-1}), ScalarKind::I64);
  ASSERT_TRUE(overflow.has_value());
  const Range one[] = {{0, 1}};
  ReadContext fresh;
  try {
    (void)overflow->read(one, fresh, nullptr);
    FAIL() << "the read went through";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "attempt to divide with overflow");
  }
  EXPECT_EQ(fresh.pool().outstanding(), 0u);
}

}  // namespace
}  // namespace voq

/*
 * Checks comparison nodes end to end on small f32 arrays. plain_2x3 builds the inputs, a node
 * constructor combines them, and read_bools evaluates the node into six bytes that are compared
 * with hand-written results. Alongside the values, the tests inspect what a node reports about
 * itself, such as its name, inputs and params, and the error text for unequal shapes.
 */
#include "ops/comparison/compare_storage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "ops/binary/op2.h"
#include "read_context.h"
#include "storage/plain.h"

namespace voq {
namespace {

// A 2 x 3 f32 Plain array over `values` with `params`, kept alive by the array.
ArrayRef plain_2x3(const std::vector<float>& values, ArrayParams params = {}) {
  auto bytes = std::make_unique<std::vector<float>>(values);
  // Taken before release() empties the unique_ptr; the vector stays at the same heap address, so
  // the pointer remains valid until the deleter runs.
  const auto* data = reinterpret_cast<const std::byte*>(bytes->data());
  ExternalRef owner(bytes.release(), [](void* held) {
    std::unique_ptr<std::vector<float>>(static_cast<std::vector<float>*>(held));
  });
  const uint64_t shape[] = {2, 3};
  const uint64_t strides[] = {12, 4};
  Result<Plain> plain = Plain::create(std::move(owner), data, shape, strides,
                                      canonical_dtype(ScalarKind::F32), std::move(params));
  VOQ_ASSERT(plain.has_value(), "test plain");
  return new_array(*std::move(plain));
}

std::vector<uint8_t> read_bools(const ArrayRef& array) {
  ReadContext ctx;
  // 0xEE is neither 0 nor 1, so an element the read leaves unwritten fails the comparison.
  std::vector<uint8_t> values(6, 0xEE);
  const int64_t strides[] = {3, 1};
  StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(values)), strides);
  const Range region[] = {{0, 2}, {0, 3}};
  VOQ_ASSERT(array.read(region, ctx, &out).has_value(), "test read");
  return values;
}

const ArrayRef& described_input(const ArrayRef& node, size_t i) {
  const Storage* input = node.as_storage().describe().inputs.at(i);
  return dynamic_cast<const IntoType<ScalarKind::F32>&>(*input).array();
}

// Every comparison reports the caller's (a, b): describe order, read size
// and codec settings of a, and the hint merged as a then b, also where the
// operands are stored reversed.
TEST(ComparisonNodes, ReportTheCallersOrderAndComputeBySwapping) {
  const float nan = std::nanf("");
  ArrayParams small_reads;
  small_reads.read_size = ReadSize{64, 128};
  // With b below, the pairs are (1, 2), two with a NaN, (-0, 0), (5, 5) and (-1, -2). A NaN pair
  // gives 0 for every operator except NotEqual, and the zeros count as equal despite their signs.
  // Only a carries small_reads, which lets the params check tell a from b in a reversed node.
  const ArrayRef a = plain_2x3({1, nan, 3, -0.0f, 5, -1}, small_reads);
  const ArrayRef b = plain_2x3({2, 2, nan, 0.0f, 5, -2});
  const LayoutHint hint = *op2_merged_hint(a, b);
  struct Case {
    Comparison op;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {Comparison::Less, {1, 0, 0, 0, 0, 0}},    {Comparison::LessEqual, {1, 0, 0, 1, 1, 0}},
      {Comparison::Greater, {0, 0, 0, 0, 0, 1}}, {Comparison::GreaterEqual, {0, 0, 0, 1, 1, 1}},
      {Comparison::Equal, {0, 0, 0, 1, 1, 0}},   {Comparison::NotEqual, {1, 1, 1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    const ArrayRef node = *new_comparison_array(c.op, a, b, ScalarKind::F32);
    const std::string_view name = comparison_node_name(c.op);
    EXPECT_EQ(node.as_storage().describe().name, name);
    EXPECT_TRUE(described_input(node, 0).same_object(a)) << name;
    EXPECT_TRUE(described_input(node, 1).same_object(b)) << name;
    EXPECT_EQ(node.meta().params.shared, a.meta().params.shared) << name;
    EXPECT_EQ(node.meta().params.hint, hint) << name;
    EXPECT_TRUE(node.meta().dtype == canonical_dtype(ScalarKind::Bool));
    EXPECT_EQ(read_bools(node), c.want) << name;
  }
  // The reversed nodes store (b, a) but name the caller's a first.
  const ArrayRef wide =
      new_array(*Plain::create(ExternalRef(), nullptr, std::vector<uint64_t>{3, 2},
                               std::vector<uint64_t>{0, 0}, canonical_dtype(ScalarKind::F32), {}));
  // wide can hold a null data pointer because the shapes are refused at construction, before any
  // read.
  Result<ArrayRef> mismatch = new_comparison_array(Comparison::Greater, a, wide, ScalarKind::F32);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "Op2 shape mismatch between `a` [2, 3] and `b` [3, 2]");
}

TEST(ComparisonNodes, ApproxEqHandsItsTolerancesToTheKernels) {
  const ArrayRef a = plain_2x3({1, 2, 3, 1, 1, 1});
  const ArrayRef b = plain_2x3({1, 2.01f, 4, 1.5f, 1.25f, 2});
  // With 0.02 as the second tolerance, the gap of about 0.01 between 2 and 2.01 passes and a gap
  // of 0.25 does not.
  const ArrayRef near = *new_approx_eq_array<float>(a, b, {0.0f, 0.02f});
  EXPECT_EQ(near.as_storage().describe().name, "ApproxEq");
  EXPECT_TRUE(near.meta().dtype == canonical_dtype(ScalarKind::Bool));
  EXPECT_EQ(read_bools(near), (std::vector<uint8_t>{1, 1, 0, 0, 0, 0}));
  // The operands are exchanged, so b comes first. The last pair, 2 and 1, differs by 1, exactly
  // 0.5 * 2, and passes; scaled by a's 1 the limit would be 0.5 and the result 0.
  const ArrayRef relative = *new_approx_eq_array<float>(b, a, {0.5f, 0.0f});
  EXPECT_EQ(read_bools(relative), (std::vector<uint8_t>{1, 1, 1, 1, 1, 1}));
}

}  // namespace
}  // namespace voq

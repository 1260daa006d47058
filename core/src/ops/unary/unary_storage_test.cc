/*
 * Checks the nodes from outside, by their describe chain, dtype, values and layout weight. Each
 * test wraps a local vector in a Plain array with plain_of, builds a node over it, then walks it
 * with describe_chain or evaluates it with read_all. Because the arrays point into those vectors,
 * a vector has to outlive each read of a node built on it.
 */
#include "ops/unary/unary_storage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "read_context.h"
#include "storage/plain.h"
#include "storage/scalar.h"

namespace voq {
namespace {

// A row-major Plain array of `values` (kept alive by the caller).
template <class T>
ArrayRef plain_of(const std::vector<T>& values) {
  const uint64_t shape[] = {values.size()};
  // Strides count bytes, not elements.
  const uint64_t strides[] = {sizeof(T)};
  Result<Plain> plain =
      Plain::create(ExternalRef(), reinterpret_cast<const std::byte*>(values.data()), shape,
                    strides, canonical_dtype(scalar_kind_of<T>), {});
  EXPECT_TRUE(plain.has_value());
  return new_array(*std::move(plain));
}

// Evaluates a one-dimensional array whole and copies it out. T must match the array's dtype, since
// the bytes are copied as they are.
template <class T>
std::vector<T> read_all(const ArrayRef& array) {
  const Region region = {{0, array.meta().shape[0]}};
  ReadContext ctx;
  Result<StridedBuf> buf = array.read(region, ctx, nullptr);
  EXPECT_TRUE(buf.has_value()) << buf.error().message();
  std::vector<T> values(array.meta().shape[0]);
  for (size_t i = 0; i < values.size(); ++i) {
    // Steps by the stride that the buffer reports, so the result need not be packed; memcpy also
    // avoids any need for alignment.
    std::memcpy(&values[i], buf->data().data() + i * buf->strides()[0], sizeof(T));
  }
  return values;
}

// The describe names from the node down, one child at a time.
std::string describe_chain(const Storage& storage) {
  std::string names;
  const Storage* at = &storage;
  while (at != nullptr) {
    const StorageDescription d = at->describe();
    names += std::string(d.name) + " ";
    // The walk ends at a leaf or at a node with several inputs. Each name is followed by a space,
    // hence the trailing space in the expected strings.
    at = d.inputs.size() == 1 ? d.inputs[0] : nullptr;
  }
  return names;
}

TEST(UnaryStorage, NodesHaveTheirNamesAndOutputDtypes) {
  // The first value is a 3-4-5 triangle, so its absolute value is exactly 5.
  const std::vector<c64> complex = {{3, -4}, {1.5f, -2.5f}};
  const ArrayRef input = plain_of(complex);
  struct Case {
    UnaryOp op;
    const char* chain;
    ScalarKind out;
  };
  // Abs, Real and Imag go from complex to its float part, while Neg and Square stay complex.
  for (const Case& c :
       {Case{UnaryOp::Abs, "Abs IntoType Any Plain ", ScalarKind::F32},
        Case{UnaryOp::Real, "Real IntoType Any Plain ", ScalarKind::F32},
        Case{UnaryOp::Imag, "Imaginary IntoType Any Plain ", ScalarKind::F32},
        Case{UnaryOp::Neg, "Neg IntoType Any Plain ", ScalarKind::ComplexF32},
        Case{UnaryOp::Square, "Square IntoType Any Plain ", ScalarKind::ComplexF32}}) {
    Result<ArrayRef> node = unary_array(c.op, input);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(describe_chain(node->as_storage()), c.chain);
    EXPECT_EQ(node->meta().dtype, canonical_dtype(c.out));
  }
  EXPECT_EQ(read_all<float>(*unary_array(UnaryOp::Abs, input)),
            (std::vector<float>{5.0f, ::hypotf(1.5f, -2.5f)}));
  EXPECT_EQ(read_all<float>(*unary_array(UnaryOp::Imag, input)),
            (std::vector<float>{-4.0f, -2.5f}));
  // Bit counts are u32 whatever the input width.
  const std::vector<int8_t> bytes = {-1, 0, 1};
  Result<ArrayRef> ones = unary_array(UnaryOp::CountOnes, plain_of(bytes));
  ASSERT_TRUE(ones.has_value());
  // As an int8, -1 has all 8 bits set; a count taken after widening to 32 bits would give 32.
  EXPECT_EQ(read_all<uint32_t>(*ones), (std::vector<uint32_t>{8, 0, 1}));
}

TEST(UnaryStorage, RefusesKindsWithoutKernels) {
  const std::vector<uint8_t> values = {1};
  // sign_family_set gives no Abs kernels for unsigned kinds, so the lookup finds an empty entry.
  Result<ArrayRef> node = unary_array(UnaryOp::Abs, plain_of(values));
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().kind(), ErrorKind::UnsupportedDtype);
  const std::vector<double> floats = {1};
  EXPECT_FALSE(unary_array(UnaryOp::Not, plain_of(floats)).has_value());
  // log_base_array has its own kernel lookup, so its refusal is checked separately.
  EXPECT_FALSE(log_base_array(plain_of(values), 1.0).has_value());
}

TEST(UnaryStorage, LogWithABaseDescribesAsMapOverOp1OverLn) {
  const std::vector<float> values = {1.0f, 8.0f, 0.5f};
  const ArrayRef input = plain_of(values);
  const double factor = 1.0 / std::log(2.0);
  Result<ArrayRef> node = log_base_array(input, factor);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(describe_chain(node->as_storage()), "Map Op1 Ln IntoType Any Plain ");
  const std::vector<float> got = read_all<float>(*node);
  EXPECT_EQ(got[0], 0.0f);
  // Compared exactly: the factor has to be narrowed to float before it multiplies the float
  // logarithm, as a product formed in double could round differently.
  EXPECT_EQ(got[1], static_cast<float>(factor) * ::logf(8.0f));
  EXPECT_EQ(got[2], static_cast<float>(factor) * ::logf(0.5f));
  // The factor is narrowed once: f16 through f32.
  const std::vector<f16> halves = {f16::from_float(2.0f)};
  Result<ArrayRef> half = log_base_array(plain_of(halves), factor);
  ASSERT_TRUE(half.has_value());
  // The cast has to name the exact node type that log_base_array builds for f16, since static_cast
  // does not check it.
  const auto& map =
      static_cast<const ArrayObjectOf<MapStorage<ScalarKind::F16, f16>>&>(half->object());
  // The factor is about 1.442695. Between 1 and 2 an f16 moves in steps of 1/1024, and 1.442695 *
  // 1024 is about 1477.3, so it is stored as 1477/1024 = 1.4423828125.
  EXPECT_EQ(map.storage().op1().op_params().bits, f16::from_float(1.4423828125f).bits);
  // The stored factor times ln 2 is about 0.99978, which is nearer to 1 than to the next f16 below
  // it, 1 - 1/2048.
  EXPECT_EQ(read_all<f16>(*half)[0].bits, f16::from_float(1.0f).bits);
}

// Every node adds one unit of weight to its input's hint; log with a base is a
// map over a natural-log node, so it weighs two units more than its input.
TEST(UnaryStorage, LogWithABaseWeighsOneUnitMoreThanTheNaturalLog) {
  const std::vector<double> values = {1.0, 8.0};
  const ArrayRef input = plain_of(values);
  const float input_weight = input.meta().params.hint.total_weight;
  Result<ArrayRef> ln = unary_array(UnaryOp::Ln, input);
  Result<ArrayRef> log2 = log_base_array(input, 1.0 / std::log(2.0));
  ASSERT_TRUE(ln.has_value() && log2.has_value());
  EXPECT_EQ(ln->meta().params.hint.total_weight, input_weight + 1.0f);
  EXPECT_EQ(log2->meta().params.hint.total_weight, input_weight + 2.0f);
  // The natural-log node inside the map keeps the weight of a plain `ln`.
  const Storage& op1 = *log2->as_storage().describe().inputs[0];
  // The first input of Map is its Op1, whose own first input is the Ln node. These pointers refer
  // to parts of the node, so log2 must stay alive while they are used.
  EXPECT_EQ(op1.describe().inputs[0]->params().hint.total_weight, input_weight + 1.0f);
}

// Covers the three bound shapes: both, lower only and upper only. With both, -3 rises to 0 and 10
// drops to 7; with one bound the other end passes through unchanged.
TEST(UnaryStorage, ClampDescribesAsMapOverOp1AndCarriesItsBounds) {
  const std::vector<int32_t> values = {-3, 0, 5, 10};
  const ArrayRef input = plain_of(values);
  const int32_t lo = 0;
  const int32_t hi = 7;
  Result<ArrayRef> both = clamp_array(input, &lo, &hi);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(describe_chain(both->as_storage()), "Map Op1 IntoType Any Plain ");
  EXPECT_EQ(read_all<int32_t>(*both), (std::vector<int32_t>{0, 0, 5, 7}));
  EXPECT_EQ(read_all<int32_t>(*clamp_array(input, &lo, nullptr)),
            (std::vector<int32_t>{0, 0, 5, 10}));
  EXPECT_EQ(read_all<int32_t>(*clamp_array(input, nullptr, &hi)),
            (std::vector<int32_t>{-3, 0, 5, 7}));
  const std::vector<c64> complex = {{1, 1}};
  const c64 bound{0, 0};
  // Complex kinds have no clamp kernels, so the call fails before the bound is read.
  EXPECT_FALSE(clamp_array(plain_of(complex), &bound, nullptr).has_value());
}

}  // namespace
}  // namespace voq

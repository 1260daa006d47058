/*
 * Checks one mixed list of operands against the exact strings expected, in operand order.
 */
#include "operand_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voq {
namespace {

TEST(OperandDtypeNames, NamesArraysByDtypeAndScalarsByClassAndWidth) {
  // A copy, because setting the shape changes the dtype: two F32 elements of 4 bytes give the
  // itemsize 8 expected below.
  Dtype sub = canonical_dtype(ScalarKind::F32);
  const uint16_t two[] = {2};
  ASSERT_TRUE(dtype_set_shape(sub, two).has_value());
  const OperandTypeInfo operands[] = {
      {nullptr, NumberClass::Float, WIDTH_UNKNOWN},
      {nullptr, NumberClass::Float, 1},
      {nullptr, NumberClass::Float, 0},
      {nullptr, NumberClass::Complex, 2},
      {nullptr, NumberClass::Complex, WIDTH_UNKNOWN},
      {nullptr, NumberClass::Signed, WIDTH_UNKNOWN},
      {nullptr, NumberClass::Unsigned, 3},
      {nullptr, NumberClass::Bool, 2},
      {&canonical_dtype(ScalarKind::U8)},
      {&sub},
  };
  // Starts with an entry so that the comparison also shows that names are appended and earlier
  // contents survive.
  std::vector<std::string> names = {"already here"};
  operand_dtype_names(operands, names);
  const std::vector<std::string> expected = {
      "already here",
      "float",
      "f16",
      "float<?>",
      "Complex<f32>",
      "Complex",
      "int",
      "u64",
      "bool",
      "u8",
      "Dtype { scalar: F32, shape: [2], itemsize: 8, alignment: 4 }"};
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace voq

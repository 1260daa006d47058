// The lazy comparison nodes (`Less`, `LessEqual`, `Greater`, `GreaterEqual`,
// `Equal`, `NotEqual`) and the closeness node `ApproxEq` of `isclose`: two
// inputs of one dtype, a bool output of their shape.
#pragma once

#include <cstdint>
#include <string_view>

#include "array.h"
#include "error.h"
#include "ops/comparison/compare_ops.h"
#include "scalar_type.h"

namespace voq {

enum class Comparison : uint8_t { Less, LessEqual, Greater, GreaterEqual, Equal, NotEqual };

// "Less", "LessEqual", "Greater", "GreaterEqual", "Equal", "NotEqual".
std::string_view comparison_node_name(Comparison op);

// The node of `op` over `a` and `b` (the caller's order), both of `kind` and
// one shape (the dtype mismatch or Op2 shape error otherwise, both handles
// released). `Greater` and `GreaterEqual` store (b, a) and run the less and
// less_equal kernels; they describe their inputs and take their params in
// the caller's order. An ordering of a complex kind is internal.
Result<ArrayRef> new_comparison_array(Comparison op, ArrayRef a, ArrayRef b, ScalarKind kind);

// The `ApproxEq` node over `a` and `b` of the element type T (f16, f32, f64,
// c64, c128), holding `tolerances` unchanged for its kernels.
template <class T>
Result<ArrayRef> new_approx_eq_array(ArrayRef a, ArrayRef b,
                                     const compare::ApproxEqTolerances<T>& tolerances);

#define VOQ_APPROX_EQ_TYPES(X) X(f16) X(float) X(double) X(c64) X(c128)
#define VOQ_APPROX_EQ_EXTERN(T)                                               \
  extern template Result<ArrayRef> new_approx_eq_array<T>(ArrayRef, ArrayRef, \
                                                          const compare::ApproxEqTolerances<T>&);
VOQ_APPROX_EQ_TYPES(VOQ_APPROX_EQ_EXTERN)
#undef VOQ_APPROX_EQ_EXTERN

}  // namespace voq

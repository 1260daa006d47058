// The lazy comparison nodes (`Less`, `LessEqual`, `Greater`, `GreaterEqual`,
// `Equal`, `NotEqual`) and the closeness node `ApproxEq` of `isclose`: two
// inputs of one shape, a bool output of that shape.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "array.h"
#include "error.h"
#include "ops/comparison/compare_ops.h"
#include "scalar_type.h"

namespace voq {

enum class Comparison : uint8_t { Less, LessEqual, Greater, GreaterEqual, Equal, NotEqual };

// "Less", "LessEqual", "Greater", "GreaterEqual", "Equal", "NotEqual".
std::string_view comparison_node_name(Comparison op);

// The node of `op` over `a` of `left` and `b` of `right` (the caller's
// order), of one shape (the dtype mismatch or Op2 shape error otherwise, both
// handles released). The kinds are one, or i64 and u64 in either order,
// which compare exactly. `Greater` and `GreaterEqual` store (b, a) and run
// the less and less_equal kernels; they describe their inputs and take their
// params in the caller's order. An ordering of a complex kind, or any other
// pair of kinds, is internal.
Result<ArrayRef> new_comparison_array(Comparison op, ArrayRef a, ArrayRef b, ScalarKind left,
                                      ScalarKind right);
inline Result<ArrayRef> new_comparison_array(Comparison op, ArrayRef a, ArrayRef b,
                                             ScalarKind kind) {
  return new_comparison_array(op, std::move(a), std::move(b), kind, kind);
}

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

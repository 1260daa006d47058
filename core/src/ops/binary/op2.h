// The record every two-input node is built from: both typed inputs, checked
// to have one shape, and the layout hint merged from the two. The builders
// below turn a record into an elementwise node.
#pragma once

#include <utility>

#include "array.h"
#include "error.h"
#include "ops/elementwise/op_storage.h"
#include "scalar_type.h"
#include "storage/layout_hint.h"

namespace voq {

template <ScalarKind A, ScalarKind B>
struct Op2 {
  IntoType<A> lhs;
  IntoType<B> rhs;
  LayoutHint hint;
};

// The layout hint of a node over `left` and `right` (the caller's order),
// or the InvalidArgument error "Op2 shape mismatch between `a` {} and `b` {}"
// when their shapes differ. Nothing is broadcast here.
Result<LayoutHint> op2_merged_hint(const ArrayRef& left, const ArrayRef& right);

// `a` as `lhs` and `b` as `rhs`. With `swapped` the caller passed its
// operands in reverse order, so `b` is the caller's `a` in the message and
// in the merge. On failure both handles are released.
template <ScalarKind A, ScalarKind B>
Result<Op2<A, B>> op2_new_with_swap(IntoType<A> a, IntoType<B> b, bool swapped) {
  const ArrayRef& first = swapped ? b.array() : a.array();
  const ArrayRef& second = swapped ? a.array() : b.array();
  VOQ_TRY(LayoutHint hint, op2_merged_hint(first, second));
  return Op2<A, B>{std::move(a), std::move(b), std::move(hint)};
}

template <ScalarKind A, ScalarKind B>
Result<Op2<A, B>> op2_new(IntoType<A> a, IntoType<B> b) {
  return op2_new_with_swap(std::move(a), std::move(b), false);
}

// A two-input node of `op` over `a` (kind `ka`) and `b` (kind `kb`), stored in
// that order; `swapped` as for `op2_new_with_swap`. A handle whose dtype is
// not its kind's gives the dtype mismatch error, a shape mismatch the Op2
// error; both handles are released on failure. The kind pairs are those of
// `VOQ_BINARY_OP_MIXED_PAIRS` and every equal pair; any other is internal.
Result<ArrayRef> new_binary_op_array(ArrayRef a, ArrayRef b, ScalarKind ka, ScalarKind kb,
                                     const ElementwiseOp& op, bool swapped = false);

// The two-input nodes whose operands differ in kind: powers with their
// exponent type, rotations with their u32 amount, and the comparisons of i64
// with u64.
#define VOQ_BINARY_OP_MIXED_PAIRS(X) \
  X(I64, U64)                        \
  X(U64, I64)                        \
  X(I8, U8)                          \
  X(I16, U16)                        \
  X(I32, U32)                        \
  X(I64, U32)                        \
  X(U64, U32)                        \
  X(F32, I32)                        \
  X(F64, I32)                        \
  X(I8, U32)                         \
  X(U8, U32)                         \
  X(I16, U32)                        \
  X(U16, U32)

#define VOQ_BINARY_OP_STORAGE_EXTERN_SAME(KIND, NAME, TYPE, CLS, WIDTH) \
  extern template class BinaryOpStorage<ScalarKind::KIND, ScalarKind::KIND>;
VOQ_SCALAR_TYPES(VOQ_BINARY_OP_STORAGE_EXTERN_SAME)
#undef VOQ_BINARY_OP_STORAGE_EXTERN_SAME
#define VOQ_BINARY_OP_STORAGE_EXTERN_MIXED(A, B) \
  extern template class BinaryOpStorage<ScalarKind::A, ScalarKind::B>;
VOQ_BINARY_OP_MIXED_PAIRS(VOQ_BINARY_OP_STORAGE_EXTERN_MIXED)
#undef VOQ_BINARY_OP_STORAGE_EXTERN_MIXED

}  // namespace voq

/*
 * Turns two untyped handles and their run-time kinds into a typed two-input node.
 * `new_binary_op_array` selects the template instance for the kind pair, `build_binary` downcasts
 * the handles and forms the record, and `op2_merged_hint` supplies the shape check and the merged
 * layout hint. The explicit instantiations at the end answer the extern template declarations in
 * op2.h, so a pair added to the mixed list gets both.
 */
#include "ops/binary/op2.h"

#include <array>

#include "panic.h"

namespace voq {

Result<LayoutHint> op2_merged_hint(const ArrayRef& left, const ArrayRef& right) {
  const ArrayMeta& l = left.meta();
  const ArrayMeta& r = right.meta();
  if (!(l.shape == r.shape)) {
    return fail(ErrorKind::InvalidArgument, "Op2 shape mismatch between `a` {} and `b` {}", l.shape,
                r.shape);
  }
  // Left stays at index 0 in both arrays, so the weights and the block layouts are merged in the
  // same operand order.
  const std::array<OperandWeights, 2> weights{OperandWeights::of(l.params.hint),
                                              OperandWeights::of(r.params.hint)};
  const MergedWeights merged = merge_operand_weights(weights);
  const std::array<OperandBlockLayout, 2> blocks{OperandBlockLayout::of(l.params.hint),
                                                 OperandBlockLayout::of(r.params.hint)};
  const MergedBlockLayout layout = merge_operand_params(blocks);
  return make_layout_hint(layout.block_shape.span(), layout.fixed_dims, merged.dim_weights.span(),
                          merged.dim_order.span(), merged.total_weight);
}

namespace {

template <ScalarKind A, ScalarKind B>
Result<ArrayRef> build_binary(ArrayRef a, ArrayRef b, const ElementwiseOp& op, bool swapped) {
  // A failure releases both handles: what is not moved into a downcast goes
  // with the parameters.
  VOQ_TRY(IntoType<A> left, typed_downcast<A>(std::move(a)));
  VOQ_TRY(IntoType<B> right, typed_downcast<B>(std::move(b)));
  using Record = Op2<A, B>;
  // `swapped` reverses the operands only for the shape message and the merge; in the record, left
  // stays `lhs` and right stays `rhs`.
  VOQ_TRY(Record record, op2_new_with_swap(std::move(left), std::move(right), swapped));
  return new_array(BinaryOpStorage<A, B>(std::move(record.lhs), std::move(record.rhs),
                                         std::move(record.hint), op, swapped));
}

}  // namespace

Result<ArrayRef> new_binary_op_array(ArrayRef a, ArrayRef b, ScalarKind ka, ScalarKind kb,
                                     const ElementwiseOp& op, bool swapped) {
  // The visit turns the run-time kind into the constant K that the template needs.
  if (ka == kb) {
    return visit_scalar_kind(ka, [&]<class T>(std::type_identity<T>) {
      constexpr ScalarKind K = scalar_kind_of<T>;
      return build_binary<K, K>(std::move(a), std::move(b), op, swapped);
    });
  }
#define VOQ_BUILD_MIXED(A, B)                                                          \
  if (ka == ScalarKind::A && kb == ScalarKind::B) {                                    \
    return build_binary<ScalarKind::A, ScalarKind::B>(std::move(a), std::move(b), op, \
                                                      swapped);                        \
  }
  // Each pair expands to an if that returns, and order counts: (I32, U32) is listed, while (U32,
  // I32) matches nothing and reaches the panic.
  VOQ_BINARY_OP_MIXED_PAIRS(VOQ_BUILD_MIXED)
#undef VOQ_BUILD_MIXED
  panic("assertion failed: a two-input node exists for the operand kinds");
}

#define VOQ_BINARY_OP_STORAGE_DEFINE_SAME(KIND, NAME, TYPE, CLS, WIDTH) \
  template class BinaryOpStorage<ScalarKind::KIND, ScalarKind::KIND>;
VOQ_SCALAR_TYPES(VOQ_BINARY_OP_STORAGE_DEFINE_SAME)
#undef VOQ_BINARY_OP_STORAGE_DEFINE_SAME
#define VOQ_BINARY_OP_STORAGE_DEFINE_MIXED(A, B) \
  template class BinaryOpStorage<ScalarKind::A, ScalarKind::B>;
VOQ_BINARY_OP_MIXED_PAIRS(VOQ_BINARY_OP_STORAGE_DEFINE_MIXED)
#undef VOQ_BINARY_OP_STORAGE_DEFINE_MIXED

}  // namespace voq

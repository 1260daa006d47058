/*
 * Turns a comparison of two arrays into a lazy node with a bool dtype. Six operators run on four
 * kernels: new_comparison_array picks the kernel, decides whether the operands are stored in
 * reverse, and passes both on to new_binary_op_array with that flag. The ApproxEq path instead
 * downcasts both inputs to one kind, lets op2_new combine them, and stores the tolerances in the
 * node.
 */
#include "ops/comparison/compare_storage.h"

#include <utility>

#include "ops/binary/op2.h"
#include "ops/comparison/compare_kernels.h"
#include "panic.h"

namespace voq {

std::string_view comparison_node_name(Comparison op) {
  switch (op) {
    case Comparison::Less:
      return "Less";
    case Comparison::LessEqual:
      return "LessEqual";
    case Comparison::Greater:
      return "Greater";
    case Comparison::GreaterEqual:
      return "GreaterEqual";
    case Comparison::Equal:
      return "Equal";
    case Comparison::NotEqual:
      return "NotEqual";
  }
  // Reached when op holds a value outside the six enumerators, for instance after a cast from an
  // integer.
  panic("invalid Comparison");
}

Result<ArrayRef> new_comparison_array(Comparison op, ArrayRef a, ArrayRef b, ScalarKind left,
                                      ScalarKind right) {
  // a > b is b < a and a >= b is b <= a, NaN included: the reversed nodes
  // run the less kernels over their operands stored in reverse.
  CompareOp computed = CompareOp::Less;
  bool swapped = false;
  switch (op) {
    case Comparison::Less:
      break;
    case Comparison::LessEqual:
      computed = CompareOp::LessEqual;
      break;
    case Comparison::Greater:
      swapped = true;
      break;
    case Comparison::GreaterEqual:
      computed = CompareOp::LessEqual;
      swapped = true;
      break;
    case Comparison::Equal:
      computed = CompareOp::Equal;
      break;
    case Comparison::NotEqual:
      computed = CompareOp::NotEqual;
      break;
  }
  // The kinds must move with the operands, since the kernel is looked up in stored order. Greater
  // over i64 a and u64 b becomes Less over (u64, i64).
  if (swapped) std::swap(left, right);
  const KernelSet* kernels = compare_kernel_set(computed, left, right);
  VOQ_ASSERT(kernels != nullptr, "assertion failed: a comparison node exists for the dtype");
  // The name follows op rather than computed, so a Greater node reports Greater while running
  // Less.
  const ElementwiseOp node{comparison_node_name(op), &canonical_dtype(ScalarKind::Bool), kernels};
  if (swapped) return new_binary_op_array(std::move(b), std::move(a), left, right, node, true);
  return new_binary_op_array(std::move(a), std::move(b), left, right, node, false);
}

template <class T>
Result<ArrayRef> new_approx_eq_array(ArrayRef a, ArrayRef b,
                                     const compare::ApproxEqTolerances<T>& tolerances) {
  constexpr ScalarKind K = scalar_kind_of<T>;
  VOQ_TRY(IntoType<K> left, typed_downcast<K>(std::move(a)));
  VOQ_TRY(IntoType<K> right, typed_downcast<K>(std::move(b)));
  VOQ_TRY(auto record, op2_new(std::move(left), std::move(right)));
  const ElementwiseOp node{"ApproxEq", &canonical_dtype(ScalarKind::Bool), isclose_kernel_set(K)};
  using Node = BinaryOpStorage<K, K, compare::ApproxEqTolerances<T>>;
  return new_array(Node(std::move(record.lhs), std::move(record.rhs), std::move(record.hint), node,
                        false, tolerances));
}

#define VOQ_APPROX_EQ_DEFINE(T)                                        \
  template Result<ArrayRef> new_approx_eq_array<T>(ArrayRef, ArrayRef, \
                                                   const compare::ApproxEqTolerances<T>&);
// The template body is visible here alone, so a T absent from this list compiles in a caller but
// fails to link.
VOQ_APPROX_EQ_TYPES(VOQ_APPROX_EQ_DEFINE)
#undef VOQ_APPROX_EQ_DEFINE

}  // namespace voq

#include "ops/comparison/compare_kernels.h"

#include <type_traits>

#include "ops/comparison/compare_ops.h"

namespace voq {
namespace {

using compare::kernel_element_t;

template <class T, class Op>
inline constexpr KernelSet compare_set = binary_kernel_set<T, T, bool, Op>();

// Equality does not depend on signedness: the unsigned kinds use the
// kernels of the signed kind of their width.
ScalarKind equality_twin(ScalarKind kind) {
  const ScalarKindInfo& info = scalar_kind_info(kind);
  if (info.number_class != NumberClass::Unsigned) return kind;
  return *scalar_kind_for(NumberClass::Signed, info.width_code);
}

template <class Op>
const KernelSet* ordering_set(ScalarKind kind) {
  return visit_scalar_kind(kind, [](auto tag) -> const KernelSet* {
    using T = kernel_element_t<typename decltype(tag)::type>;
    if constexpr (compare::is_complex_v<T>) {
      return nullptr;
    } else {
      return &compare_set<T, Op>;
    }
  });
}

template <class Op>
const KernelSet* equality_set(ScalarKind kind) {
  return visit_scalar_kind(equality_twin(kind), [](auto tag) -> const KernelSet* {
    return &compare_set<kernel_element_t<typename decltype(tag)::type>, Op>;
  });
}

}  // namespace

const KernelSet* compare_kernel_set(CompareOp op, ScalarKind kind) {
  switch (op) {
    case CompareOp::Less:
      return ordering_set<compare::LessOp>(kind);
    case CompareOp::LessEqual:
      return ordering_set<compare::LessEqualOp>(kind);
    case CompareOp::Equal:
      return equality_set<compare::EqualOp>(kind);
    case CompareOp::NotEqual:
      return equality_set<compare::NotEqualOp>(kind);
  }
  return nullptr;
}

const KernelSet* isclose_kernel_set(ScalarKind kind) {
  return visit_scalar_kind(kind, [](auto tag) -> const KernelSet* {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, f16> || std::is_floating_point_v<T> ||
                  compare::is_complex_v<T>) {
      return &compare_set<T, compare::IsCloseOp<T>>;
    } else {
      return nullptr;
    }
  });
}

}  // namespace voq

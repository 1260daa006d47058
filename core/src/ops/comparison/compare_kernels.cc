#include "ops/comparison/compare_kernels.h"

#include <type_traits>

#include "ops/comparison/compare_ops.h"

namespace voq {
namespace {

using compare::kernel_element_t;

#if defined(__x86_64__)
#define VOQ_COMPARE_AVX2 1
// A contiguous-input variant compiled for AVX2: the generic row inlined
// (flatten) into a function that may use 256-bit registers.
template <class T, class Op, bool OutContiguous>
__attribute__((target("avx2"), flatten)) void avx2_row(const KernelContext* ctx, std::byte* out,
                                                       uint64_t out_span, int64_t out_stride,
                                                       uint64_t count) {
  binary_row<T, T, bool, Op, true, OutContiguous>(ctx, out, out_span, out_stride, count);
}
#endif

template <class T, class Op>
struct CompareSets {
  static constexpr KernelSet baseline = binary_kernel_set<T, T, bool, Op>();
#ifdef VOQ_COMPARE_AVX2
  static constexpr KernelSet avx2 = {baseline.ss, baseline.sc, &avx2_row<T, Op, true>,
                                     &avx2_row<T, Op, false>};
#else
  static constexpr KernelSet avx2 = baseline;
#endif
};

template <class T, class Op>
const KernelSet* compare_set(KernelIsa isa) {
  return isa == KernelIsa::Avx2 ? &CompareSets<T, Op>::avx2 : &CompareSets<T, Op>::baseline;
}

// Equality does not depend on signedness: the unsigned kinds use the
// kernels of the signed kind of their width.
ScalarKind equality_twin(ScalarKind kind) {
  const ScalarKindInfo& info = scalar_kind_info(kind);
  if (info.number_class != NumberClass::Unsigned) return kind;
  return *scalar_kind_for(NumberClass::Signed, info.width_code);
}

template <class Op>
const KernelSet* ordering_set(KernelIsa isa, ScalarKind kind) {
  return visit_scalar_kind(kind, [isa](auto tag) -> const KernelSet* {
    using T = kernel_element_t<typename decltype(tag)::type>;
    if constexpr (compare::is_complex_v<T>) {
      return nullptr;
    } else {
      return compare_set<T, Op>(isa);
    }
  });
}

template <class Op>
const KernelSet* equality_set(KernelIsa isa, ScalarKind kind) {
  return visit_scalar_kind(equality_twin(kind), [isa](auto tag) -> const KernelSet* {
    return compare_set<kernel_element_t<typename decltype(tag)::type>, Op>(isa);
  });
}

KernelIsa best_isa() {
  static const KernelIsa best =
      kernel_isa_supported(KernelIsa::Avx2) ? KernelIsa::Avx2 : KernelIsa::Baseline;
  return best;
}

}  // namespace

bool kernel_isa_supported(KernelIsa isa) {
#ifdef VOQ_COMPARE_AVX2
  return isa == KernelIsa::Baseline || preferred_kernel_isa() == KernelIsa::Avx2;
#else
  return isa == KernelIsa::Baseline;
#endif
}

const KernelSet* compare_kernel_set_on(KernelIsa isa, CompareOp op, ScalarKind kind) {
  switch (op) {
    case CompareOp::Less:
      return ordering_set<compare::LessOp>(isa, kind);
    case CompareOp::LessEqual:
      return ordering_set<compare::LessEqualOp>(isa, kind);
    case CompareOp::Equal:
      return equality_set<compare::EqualOp>(isa, kind);
    case CompareOp::NotEqual:
      return equality_set<compare::NotEqualOp>(isa, kind);
  }
  return nullptr;
}

const KernelSet* compare_kernel_set(CompareOp op, ScalarKind kind) {
  return compare_kernel_set_on(best_isa(), op, kind);
}

const KernelSet* isclose_kernel_set_on(KernelIsa isa, ScalarKind kind) {
  return visit_scalar_kind(kind, [isa](auto tag) -> const KernelSet* {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, f16> || std::is_floating_point_v<T> ||
                  compare::is_complex_v<T>) {
      return compare_set<T, compare::IsCloseOp<T>>(isa);
    } else {
      return nullptr;
    }
  });
}

const KernelSet* isclose_kernel_set(ScalarKind kind) {
  return isclose_kernel_set_on(best_isa(), kind);
}

}  // namespace voq

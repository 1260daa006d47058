// Negation, absolute value, sign and the complex parts.
#include <type_traits>

#include "ops/unary/unary_kernels.h"

namespace voq {
namespace {

using namespace unary;

// A namespace-scope constant for each type and operation, so the address that sign_family_set
// returns stays valid for the whole run.
template <class T, class Op>
inline constexpr KernelSet same_type = unary_kernel_set<T, T, Op>();

// Defined for the two complex kinds only: to_part with another T does not compile, so each use
// sits behind is_complex.
template <class T>
struct ComplexPart;
template <>
struct ComplexPart<c64> {
  using type = float;
};
template <>
struct ComplexPart<c128> {
  using type = double;
};
template <class T, class Op>
inline constexpr KernelSet to_part = unary_kernel_set<T, typename ComplexPart<T>::type, Op>();

// The switch picks the operation at run time, while if constexpr drops the kernels T cannot have.
// Null means that this family has nothing for the pair.
template <class T>
const KernelSet* sign_family_set(UnaryOp op, KernelIsa isa) {
  constexpr bool is_bool = std::is_same_v<T, bool>;
  constexpr bool is_complex = std::is_same_v<T, c64> || std::is_same_v<T, c128>;
  // Also true for bool, which the standard traits count as an unsigned integer.
  constexpr bool is_unsigned = std::is_integral_v<T> && std::is_unsigned_v<T>;
  switch (op) {
    case UnaryOp::Neg:
      if constexpr (!is_bool && !is_unsigned) return &same_type<T, NegOp>;
      return nullptr;
    case UnaryOp::Abs:
      if constexpr (is_complex) return &to_part<T, AbsOp>;
      // The f16 rule is a few 16-bit lane operations: the AVX2 build takes
      // twice the lanes a step where the processor has it.
      if constexpr (std::is_same_v<T, f16>) return unary_kernels_for<T, T, AbsOp>(isa);
      if constexpr (!is_bool && !is_unsigned && !is_complex) return &same_type<T, AbsOp>;
      return nullptr;
    case UnaryOp::Sign:
      // Unsigned kinds are accepted here, unlike in Neg and Abs.
      if constexpr (!is_bool && !is_complex) return &same_type<T, SignOp>;
      return nullptr;
    case UnaryOp::Real:
      if constexpr (is_complex) return &to_part<T, RealOp>;
      return nullptr;
    case UnaryOp::Imag:
      if constexpr (is_complex) return &to_part<T, ImagOp>;
      return nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

namespace unary_detail {

// Turns the run-time kind into the type T that sign_family_set needs.
const KernelSet* sign_kernel_set(UnaryOp op, ScalarKind kind, KernelIsa isa) {
  return visit_scalar_kind(kind, [op, isa]<class T>(std::type_identity<T>) -> const KernelSet* {
    return sign_family_set<T>(op, isa);
  });
}

}  // namespace unary_detail
}  // namespace voq

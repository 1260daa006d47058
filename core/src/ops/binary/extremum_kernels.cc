#include "ops/binary/extremum_kernels.h"

#include <type_traits>

#include "ops/binary/bitwise_kernels.h"
#include "ops/binary/extremum_ops.h"

namespace voq {
namespace {

using extremum::Which;

// The float row: the whole groups (four elements; 128 bytes per operand
// when everything is contiguous) through MainOp, the elements after them
// through TailOp, each part by the generic row of its variant. Always
// inlined, so that the AVX2 compile of the contiguous variant gets its own
// loops.
template <class T, class MainOp, class TailOp, bool InContiguous, bool OutContiguous>
[[gnu::always_inline]] inline void grouped_float_row(const KernelContext* ctx, std::byte* out,
                                                     uint64_t out_span, int64_t out_stride,
                                                     uint64_t count) {
  constexpr uint64_t group = InContiguous && OutContiguous ? 128 / sizeof(T) : 4;
  const uint64_t whole = count - count % group;
  binary_row<T, T, T, MainOp, InContiguous, OutContiguous>(ctx, out, out_span, out_stride, whole);
  if (whole == count) return;
  KernelContext tail = *ctx;
  const auto offset = static_cast<int64_t>(whole);
  for (RunCursor& input : tail.inputs) {
    input.ptr += offset * (InContiguous ? int64_t{sizeof(T)} : input.stride);
  }
  std::byte* tail_out = out + offset * (OutContiguous ? int64_t{sizeof(T)} : out_stride);
  binary_row<T, T, T, TailOp, InContiguous, OutContiguous>(&tail, tail_out, out_span, out_stride,
                                                           count - whole);
}

template <class T, Which W>
inline constexpr KernelSet float_set = {
    &grouped_float_row<T, extremum::FloatIeeeOp<W>, extremum::FloatSelectOp<W>, false, false>,
    &grouped_float_row<T, extremum::FloatIeeeOp<W>, extremum::FloatSelectOp<W>, false, true>,
    &grouped_float_row<T, extremum::FloatIeeeOp<W>, extremum::FloatSelectOp<W>, true, true>,
    &grouped_float_row<T, extremum::FloatIeeeOp<W>, extremum::FloatSelectOp<W>, true, false>};

template <class T, Which W>
inline constexpr KernelSet integer_set = binary_kernel_set<T, T, T, extremum::IntegerOp<W>>();

template <Which W>
inline constexpr KernelSet f16_set = binary_kernel_set<f16, f16, f16, extremum::F16Op<W>>();

template <Which W>
const KernelSet* set_for(ScalarKind kind, KernelPath path) {
  return visit_scalar_kind(kind, [path](auto tag) -> const KernelSet* {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, bool>) {
      // true is the greater value: maximum is or, minimum is and.
      return bitwise_kernel_set(W == Which::Maximum ? BitwiseOp::Or : BitwiseOp::And,
                                ScalarKind::Bool, path);
    } else if constexpr (std::is_integral_v<T>) {
      return kernel_set_on<integer_set<T, W>>(path);
    } else if constexpr (std::is_same_v<T, f16>) {
      return kernel_set_on<f16_set<W>>(path);
    } else if constexpr (std::is_floating_point_v<T>) {
      return kernel_set_on<float_set<T, W>>(path);
    } else {
      return nullptr;
    }
  });
}

}  // namespace

const KernelSet* extremum_kernel_set(ExtremumOp op, ScalarKind kind, KernelPath path) {
  return op == ExtremumOp::Maximum ? set_for<Which::Maximum>(kind, path)
                                   : set_for<Which::Minimum>(kind, path);
}

}  // namespace voq

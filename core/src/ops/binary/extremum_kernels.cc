#include "ops/binary/extremum_kernels.h"

#include <type_traits>

#include "ops/binary/bitwise_kernels.h"
#include "ops/binary/extremum_ops.h"

namespace voq {
namespace {

using extremum::Which;

// The float row: the whole groups through MainOp, the elements after them
// through TailOp. Strided groups are gathered into four-element arrays so
// that one vector operation computes each group.
template <class T, class MainOp, class TailOp, bool InContiguous, bool OutContiguous>
void grouped_float_row(const KernelContext* ctx, std::byte* out, uint64_t out_span,
                       int64_t out_stride, uint64_t count) {
  using kernel_detail::element_at;
  using kernel_detail::load;
  using kernel_detail::store;
  constexpr uint64_t group = InContiguous && OutContiguous ? 128 / sizeof(T) : 4;
  const uint64_t whole = count - count % group;
  if constexpr (InContiguous && OutContiguous) {
    binary_row<T, T, T, MainOp, true, true>(ctx, out, out_span, out_stride, whole);
  } else {
    const MainOp op{};
    const std::byte* a = ctx->inputs[0].ptr;
    const std::byte* b = ctx->inputs[1].ptr;
    const int64_t a_stride = ctx->inputs[0].stride;
    const int64_t b_stride = ctx->inputs[1].stride;
    for (uint64_t i = 0; i < whole; i += group) {
      T x[group], y[group], r[group];
      for (uint64_t j = 0; j < group; ++j) {
        x[j] = load<T>(element_at<T, InContiguous>(a, i + j, a_stride));
        y[j] = load<T>(element_at<T, InContiguous>(b, i + j, b_stride));
      }
      for (uint64_t j = 0; j < group; ++j) r[j] = op.apply(x[j], y[j]);
      for (uint64_t j = 0; j < group; ++j) {
        store<T>(element_at<T, OutContiguous>(out, i + j, out_stride), r[j]);
      }
    }
  }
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
const KernelSet* set_for(ScalarKind kind) {
  return visit_scalar_kind(kind, [](auto tag) -> const KernelSet* {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, bool>) {
      // true is the greater value: maximum is or, minimum is and.
      return bitwise_kernel_set(W == Which::Maximum ? BitwiseOp::Or : BitwiseOp::And,
                                ScalarKind::Bool);
    } else if constexpr (std::is_integral_v<T>) {
      return &integer_set<T, W>;
    } else if constexpr (std::is_same_v<T, f16>) {
      return &f16_set<W>;
    } else if constexpr (std::is_floating_point_v<T>) {
      return &float_set<T, W>;
    } else {
      return nullptr;
    }
  });
}

}  // namespace

const KernelSet* extremum_kernel_set(ExtremumOp op, ScalarKind kind) {
  return op == ExtremumOp::Maximum ? set_for<Which::Maximum>(kind) : set_for<Which::Minimum>(kind);
}

}  // namespace voq

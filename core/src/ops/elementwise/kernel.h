// The calling convention of elementwise row kernels, the selector that picks
// one of a kernel's four contiguity variants, and the generic row templates
// from which every kernel family is instantiated.
//
// A kernel processes one piece of a run: `count` elements, reading input k at
// its cursor and writing the output at `out`. The variants differ only in how
// they walk memory (first letter inputs, second output; `s` strided, `c`
// contiguous): contiguous sides step by the item size and never read their
// stride, so the compiler can vectorise them.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace voq {

// Where a kernel reads one input for the current piece: the address of the
// first element and the byte distance between elements. The pipeline rewrites
// it before every kernel call.
struct RunCursor {
  const std::byte* ptr = nullptr;
  int64_t stride = 0;
};

// What a kernel receives through its context pointer: the input cursors in
// input order (unary: the input; binary: left, then right) and up to two
// parameter pointers of the operation (clamp limits, the log factor, isclose
// tolerances); operations without parameters leave them unread.
struct KernelContext {
  std::array<RunCursor, 2> inputs{};
  const void* params = nullptr;
  const void* params2 = nullptr;
};

// (context, output pointer, output span in bytes (never read), output byte
// stride, element count). Kernels keep no state, allocate nothing and only
// stop the call (throw) for their own arithmetic reasons (integer division).
using ElementwiseKernel = void (*)(const KernelContext* ctx, std::byte* out, uint64_t out_span,
                                   int64_t out_stride, uint64_t count);

// The four variants of one kernel.
struct KernelSet {
  ElementwiseKernel ss = nullptr;
  ElementwiseKernel sc = nullptr;
  ElementwiseKernel cc = nullptr;
  ElementwiseKernel cs = nullptr;

  // The variant for the contiguity of this call's sides.
  ElementwiseKernel select(bool inputs_contiguous, bool output_contiguous) const {
    if (inputs_contiguous) return output_contiguous ? cc : cs;
    return output_contiguous ? sc : ss;
  }
  friend bool operator==(const KernelSet&, const KernelSet&) = default;
};

namespace kernel_detail {

// A complex element: its real part, then its imaginary part.
template <class T>
concept ComplexPair = requires(T v) {
  v.re;
  v.im;
} && sizeof(T) == 2 * sizeof(T::re);

// Element loads and stores go through memcpy: operands may sit at any byte
// address (packed struct fields, odd NumPy strides). A complex element moves
// part by part: the vectoriser gives up on a whole-struct copy.
template <class T>
inline T load(const std::byte* p) {
  T value;
  if constexpr (ComplexPair<T>) {
    std::memcpy(&value.re, p, sizeof(value.re));
    std::memcpy(&value.im, p + sizeof(value.re), sizeof(value.im));
  } else {
    std::memcpy(&value, p, sizeof(T));
  }
  return value;
}
template <class T>
inline void store(std::byte* p, const T& value) {
  if constexpr (ComplexPair<T>) {
    std::memcpy(p, &value.re, sizeof(value.re));
    std::memcpy(p + sizeof(value.re), &value.im, sizeof(value.im));
  } else {
    std::memcpy(p, &value, sizeof(T));
  }
}

// The address of element `i` of a run (`Byte`: std::byte or const
// std::byte). A contiguous run is indexed in unsigned arithmetic with the
// item size as a constant: the vectoriser does not treat a signed 64-bit
// offset product as a consecutive access.
template <class T, bool Contiguous, class Byte>
inline Byte* element_at(Byte* base, uint64_t i, int64_t stride) {
  if constexpr (Contiguous) {
    (void)stride;
    return base + i * sizeof(T);
  } else {
    return base + static_cast<int64_t>(i) * stride;
  }
}

// An operation object for one kernel call: built from the context when the
// operation reads parameters, default-built otherwise.
template <class Op>
inline Op make_op(const KernelContext* ctx) {
  if constexpr (std::constructible_from<Op, const KernelContext*>) {
    return Op(ctx);
  } else {
    (void)ctx;
    return Op{};
  }
}

}  // namespace kernel_detail

// The instruction sets a kernel family is compiled for. Baseline is what
// every x86-64 processor runs (SSE2); Avx2 kernels are the same loops
// compiled for AVX2 (no FMA: a product is still rounded before its sum), so
// they give the same bits and are picked at run time where the processor
// has AVX2. Avx512 (AVX-512 F, BW, DQ and VL) is built only for the hottest
// reduction loops, again with the same bits; the other families stay at
// 256 bits, so the rest of the program never pays for the wide registers.
enum class KernelIsa : uint8_t { Baseline, Avx2, Avx512 };

// Avx2 when this processor has AVX2, else Baseline; asked once per process.
KernelIsa preferred_kernel_isa();
// Whether this processor has the half-precision conversions (F16C); asked
// once per process. Kernels that use them also need Avx2.
bool cpu_has_f16c();

// Whether this processor runs the Avx512 builds; asked once per process.
bool kernel_avx512_supported();

namespace kernel_detail {

// One input, one output: out[i] = op.apply(in[i]) with In and Out element
// types. `Op::apply` is const and pure. Inlined into the entry point of each
// instruction set, so that each is compiled for its own.
template <class In, class Out, class Op, bool InContiguous, bool OutContiguous>
[[gnu::always_inline]] inline void unary_row_body(const KernelContext* ctx, std::byte* out,
                                                  int64_t out_stride, uint64_t count) {
  const Op op = make_op<Op>(ctx);
  const std::byte* in = ctx->inputs[0].ptr;
  const int64_t in_stride = ctx->inputs[0].stride;
  for (uint64_t i = 0; i < count; ++i) {
    const In x = load<In>(element_at<In, InContiguous>(in, i, in_stride));
    store<Out>(element_at<Out, OutContiguous>(out, i, out_stride), op.apply(x));
  }
}

// Two inputs, one output: out[i] = op.apply(a[i], b[i]).
template <class A, class B, class Out, class Op, bool InContiguous, bool OutContiguous>
[[gnu::always_inline]] inline void binary_row_body(const KernelContext* ctx, std::byte* out,
                                                   int64_t out_stride, uint64_t count) {
  const Op op = make_op<Op>(ctx);
  const std::byte* a = ctx->inputs[0].ptr;
  const std::byte* b = ctx->inputs[1].ptr;
  const int64_t a_stride = ctx->inputs[0].stride;
  const int64_t b_stride = ctx->inputs[1].stride;
  for (uint64_t i = 0; i < count; ++i) {
    const A x = load<A>(element_at<A, InContiguous>(a, i, a_stride));
    const B y = load<B>(element_at<B, InContiguous>(b, i, b_stride));
    store<Out>(element_at<Out, OutContiguous>(out, i, out_stride), op.apply(x, y));
  }
}

}  // namespace kernel_detail

template <class In, class Out, class Op, bool InContiguous, bool OutContiguous>
void unary_row(const KernelContext* ctx, std::byte* out, uint64_t /*out_span*/, int64_t out_stride,
               uint64_t count) {
  kernel_detail::unary_row_body<In, Out, Op, InContiguous, OutContiguous>(ctx, out, out_stride,
                                                                          count);
}
template <class In, class Out, class Op, bool InContiguous, bool OutContiguous>
[[gnu::target("avx2")]] void unary_row_avx2(const KernelContext* ctx, std::byte* out,
                                            uint64_t /*out_span*/, int64_t out_stride,
                                            uint64_t count) {
  kernel_detail::unary_row_body<In, Out, Op, InContiguous, OutContiguous>(ctx, out, out_stride,
                                                                          count);
}

template <class A, class B, class Out, class Op, bool InContiguous, bool OutContiguous>
void binary_row(const KernelContext* ctx, std::byte* out, uint64_t /*out_span*/,
                int64_t out_stride, uint64_t count) {
  kernel_detail::binary_row_body<A, B, Out, Op, InContiguous, OutContiguous>(ctx, out, out_stride,
                                                                             count);
}
template <class A, class B, class Out, class Op, bool InContiguous, bool OutContiguous>
[[gnu::target("avx2")]] void binary_row_avx2(const KernelContext* ctx, std::byte* out,
                                             uint64_t /*out_span*/, int64_t out_stride,
                                             uint64_t count) {
  kernel_detail::binary_row_body<A, B, Out, Op, InContiguous, OutContiguous>(ctx, out, out_stride,
                                                                             count);
}

template <class In, class Out, class Op, KernelIsa Isa = KernelIsa::Baseline>
constexpr KernelSet unary_kernel_set() {
  if constexpr (Isa == KernelIsa::Avx2) {
    return {&unary_row_avx2<In, Out, Op, false, false>, &unary_row_avx2<In, Out, Op, false, true>,
            &unary_row_avx2<In, Out, Op, true, true>, &unary_row_avx2<In, Out, Op, true, false>};
  } else {
    return {&unary_row<In, Out, Op, false, false>, &unary_row<In, Out, Op, false, true>,
            &unary_row<In, Out, Op, true, true>, &unary_row<In, Out, Op, true, false>};
  }
}

template <class A, class B, class Out, class Op, KernelIsa Isa = KernelIsa::Baseline>
constexpr KernelSet binary_kernel_set() {
  if constexpr (Isa == KernelIsa::Avx2) {
    return {&binary_row_avx2<A, B, Out, Op, false, false>,
            &binary_row_avx2<A, B, Out, Op, false, true>,
            &binary_row_avx2<A, B, Out, Op, true, true>,
            &binary_row_avx2<A, B, Out, Op, true, false>};
  } else {
    return {&binary_row<A, B, Out, Op, false, false>, &binary_row<A, B, Out, Op, false, true>,
            &binary_row<A, B, Out, Op, true, true>, &binary_row<A, B, Out, Op, true, false>};
  }
}

// The family of a row template for the instruction set, as static tables:
// a kernel table takes `&...kernels<...>` or asks `..._kernels_for(isa)`.
template <class In, class Out, class Op, KernelIsa Isa>
inline constexpr KernelSet unary_kernels = unary_kernel_set<In, Out, Op, Isa>();
template <class A, class B, class Out, class Op, KernelIsa Isa>
inline constexpr KernelSet binary_kernels = binary_kernel_set<A, B, Out, Op, Isa>();

template <class In, class Out, class Op>
const KernelSet* unary_kernels_for(KernelIsa isa) {
  if (isa == KernelIsa::Avx2) return &unary_kernels<In, Out, Op, KernelIsa::Avx2>;
  return &unary_kernels<In, Out, Op, KernelIsa::Baseline>;
}
template <class A, class B, class Out, class Op>
const KernelSet* binary_kernels_for(KernelIsa isa) {
  if (isa == KernelIsa::Avx2) return &binary_kernels<A, B, Out, Op, KernelIsa::Avx2>;
  return &binary_kernels<A, B, Out, Op, KernelIsa::Baseline>;
}

}  // namespace voq

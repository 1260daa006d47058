// The sum and product kernel families. Integers widen to 64 bits and wrap;
// floats stay in their own type (f16 through f32, rounded after every
// operation); complex numbers work part by part in their part type.

#include "ops/reduction/reduce_kernel_impl.h"

namespace voq::reduce_detail {
namespace {

template <class T>
constexpr Complex<T> complex_mul(Complex<T> a, Complex<T> b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

struct Add {
  static constexpr bool kFloatPairwise = true;
  static constexpr uint64_t wrap(uint64_t a, uint64_t b) { return a + b; }
  template <class T>
  static constexpr T real(const T& a, const T& b) {
    return a + b;
  }
  static constexpr uint16_t half(uint16_t a, uint16_t b) { return f16_add(a, b); }
  template <class T>
  static constexpr Complex<T> complex(Complex<T> a, Complex<T> b) {
    return {a.re + b.re, a.im + b.im};
  }
  // The identity (-0.0, +0.0) added: an imaginary -0.0 becomes +0.0.
  template <class T>
  static constexpr Complex<T> complex_init(Complex<T> x) {
    return {x.re, x.im + T(0)};
  }
};

struct Mul {
  static constexpr bool kFloatPairwise = false;
  static constexpr uint64_t wrap(uint64_t a, uint64_t b) { return a * b; }
  template <class T>
  static constexpr T real(const T& a, const T& b) {
    return a * b;
  }
  static constexpr uint16_t half(uint16_t a, uint16_t b) { return f16_mul(a, b); }
  template <class T>
  static constexpr Complex<T> complex(Complex<T> a, Complex<T> b) {
    return complex_mul(a, b);
  }
  // The identity 1 + 0i multiplied in: an infinite or NaN part makes the
  // other part NaN.
  template <class T>
  static constexpr Complex<T> complex_init(Complex<T> x) {
    return complex_mul(Complex<T>{T(1), T(0)}, x);
  }
};

// Integers and bool: widened to the 64-bit accumulator (sign- or
// zero-extended by the accumulator's signedness), wrapping modulo 2^64.
template <class InT, class AccT, class Fn>
struct IntArith {
  using In = InT;
  using Acc = AccT;
  static constexpr uint32_t kLeafWidth = 16;
  static constexpr bool kPairwise = false;
  static constexpr Acc init(In x, uint64_t) { return static_cast<Acc>(x); }
  static constexpr Acc merge(Acc a, Acc b) {
    return static_cast<Acc>(Fn::wrap(static_cast<uint64_t>(a), static_cast<uint64_t>(b)));
  }
  static constexpr Acc step(Acc a, In x, uint64_t) { return merge(a, static_cast<Acc>(x)); }
};

template <class T, class Fn>
struct FloatArith {
  using In = T;
  using Acc = T;
  static constexpr uint32_t kLeafWidth = sizeof(T) == 4 ? 32 : 16;
  static constexpr bool kPairwise = Fn::kFloatPairwise;
  static constexpr Acc init(In x, uint64_t) { return x; }
  static constexpr Acc merge(Acc a, Acc b) { return Fn::real(a, b); }
  static constexpr Acc step(Acc a, In x, uint64_t) { return Fn::real(a, x); }

  static constexpr bool kAvx512 = true;

  // The generic leaf's lanes and its halving fold, held as vectors of VB
  // bytes (see vector_lanes): lane k sees exactly the operations of the lane
  // order, but the compiler no longer keeps each lane in a scalar register,
  // and a short run (a row of a few dozen elements) folds in a few vector
  // steps.
  template <bool Contig, size_t VB>
  static Acc leaf(const ReduceLeafArgs& args) {
    constexpr uint32_t W = kLeafWidth;
    vec<T, VB> lanes[W * sizeof(T) / VB];
    vector_lanes<Contig>(args, lanes, [](auto lane, auto x) { return Fn::real(lane, x); });
    return fold_vector_lanes(lanes, [](auto a, auto b) { return Fn::real(a, b); });
  }
};

#ifdef VOQ_REDUCE_NAN_MASKS
#define VOQ_REDUCE_F16C 1
#define VOQ_F16C_TARGET [[gnu::target("avx2,f16c")]]

VOQ_F16C_TARGET inline __m256 f16_rounded(__m256 x) {
  return _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
}
VOQ_F16C_TARGET inline __m128 f16_rounded(__m128 x) {
  return _mm_cvtph_ps(_mm_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
}
// One step of Fn on f32 lanes.
template <class Fn, class V>
VOQ_F16C_TARGET inline V f32_step(V a, V b) {
  return Fn::kFloatPairwise ? a + b : a * b;
}
// Eight f16 at `pos` of the run, widened.
template <bool Contig>
VOQ_F16C_TARGET inline __m256 widen_8(const RunView<uint16_t, Contig>& run, uint64_t pos) {
  return _mm256_cvtph_ps((__m128i)load_vec(run, pos));
}

// The lane order of the f16 sum (product) leaf with the processor's
// half-precision conversions: lanes held as f32 values that f16 holds, eight
// to a vector, each step one f32 operation rounded to f16 (F16C rounds to
// nearest, ties to even, with f16's gradual underflow and overflow, as
// `f16_add` does; the operands are f16 values, so no f32 step meets a
// subnormal f32). Which NaN a step gives is the processor's, not the rule
// of `f16_narrow_result`: a NaN result is returned as such and the caller
// takes the lane order again. A NaN reaches the result from any step that
// makes one, since every later step keeps it.
template <class Fn, bool Contig>
VOQ_F16C_TARGET uint16_t half_leaf_f16c(const ReduceLeafArgs& args) {
  constexpr uint32_t W = 64;  // HalfArith's leaf width, for strided runs too
  constexpr uint32_t K = W / 8;
  const RunView<uint16_t, Contig> run(args.run);
  const uint64_t groups = args.count / W;
  __m256 lanes[K];
  for (uint32_t j = 0; j < K; ++j) lanes[j] = widen_8(run, args.start + j * 8);
  for (uint64_t g = 1; g < groups; ++g) {
    const uint64_t first = args.start + g * W;
    prefetch_ahead<Contig, W * sizeof(uint16_t)>(run.at(first));
    for (uint32_t j = 0; j < K; ++j) {
      lanes[j] = f16_rounded(f32_step<Fn>(lanes[j], widen_8(run, first + j * 8)));
    }
  }
  for (uint32_t h = K / 2; h >= 1; h /= 2) {
    for (uint32_t j = 0; j < h; ++j) lanes[j] = f16_rounded(f32_step<Fn>(lanes[j], lanes[j + h]));
  }
  // Within the last vector: lane k takes lane k + 4, then k + 2, then k + 1.
  __m128 v = f16_rounded(f32_step<Fn>(_mm256_castps256_ps128(lanes[0]),
                                  _mm256_extractf128_ps(lanes[0], 1)));
  v = f16_rounded(f32_step<Fn>(v, _mm_movehl_ps(v, v)));
  v = f32_step<Fn>(v, _mm_shuffle_ps(v, v, 1));
  return static_cast<uint16_t>(_mm_extract_epi16(_mm_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT), 0));
}
#undef VOQ_F16C_TARGET
#endif

template <class Fn>
struct HalfArith {
  using In = f16;
  using Acc = f16;
  static constexpr uint32_t kLeafWidth = 64;
  static constexpr bool kPairwise = Fn::kFloatPairwise;
  // Widened and rounded back: unchanged but for a NaN, which becomes quiet.
  static constexpr Acc init(In x, uint64_t) { return f16::from_bits(float_to_f16(x.to_float())); }
  static constexpr Acc merge(Acc a, Acc b) { return f16::from_bits(Fn::half(a.bits, b.bits)); }
  static constexpr Acc step(Acc a, In x, uint64_t) { return merge(a, x); }

  // The AVX2 and AVX-512 builds take the F16C leaf where the processor has
  // it, and the lane order element by element for a NaN result (see
  // half_leaf_f16c) and on the baseline.
  template <bool Contig, Isa I>
  static Acc isa_leaf(const ReduceLeafArgs& args) {
#ifdef VOQ_REDUCE_F16C
    if constexpr (I != Isa::Baseline) {
      if (cpu_has_f16c()) {
        const uint16_t r = half_leaf_f16c<Fn, Contig>(args);
        if (!f16_is_nan(r)) return f16::from_bits(r);
      }
    }
#endif
    return lane_order_leaf<HalfArith, Contig>(args);
  }
};

template <class T, class Fn>
struct ComplexArith {
  using In = Complex<T>;
  using Acc = Complex<T>;
  static constexpr uint32_t kLeafWidth = sizeof(T) == 8 ? 8 : 16;
  static constexpr bool kPairwise = Fn::kFloatPairwise;
  static constexpr Acc init(In x, uint64_t) { return Fn::complex_init(x); }
  static constexpr Acc merge(Acc a, Acc b) { return Fn::complex(a, b); }
  static constexpr Acc step(Acc a, In x, uint64_t) { return Fn::complex(a, x); }
};

template <class Fn, class T>
constexpr auto arith_op() {
  if constexpr (std::is_same_v<T, bool>) {
    // There is no product of bool.
    using Op = std::conditional_t<std::is_same_v<Fn, Add>, IntArith<bool, uint64_t, Fn>, void>;
    return std::type_identity<Op>{};
  } else if constexpr (std::is_same_v<T, f16>) {
    return std::type_identity<HalfArith<Fn>>{};
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::type_identity<FloatArith<T, Fn>>{};
  } else if constexpr (is_complex_v<T>) {
    return std::type_identity<ComplexArith<decltype(T::re), Fn>>{};
  } else if constexpr (sizeof(T) == 8) {
    // Wrapping 64-bit arithmetic does not depend on the sign: u64 uses the
    // i64 kernels.
    return std::type_identity<IntArith<int64_t, int64_t, Fn>>{};
  } else {
    using AccT = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    return std::type_identity<IntArith<T, AccT, Fn>>{};
  }
}

template <class T>
struct SumFor {
  using type = typename decltype(arith_op<Add, T>())::type;
};
template <class T>
struct ProductFor {
  using type = typename decltype(arith_op<Mul, T>())::type;
};

constexpr KernelTable kSumTable = make_kernel_table<SumFor>("sum");
constexpr KernelTable kProductTable = make_kernel_table<ProductFor>("product");

}  // namespace

const KernelTable& sum_kernel_table() {
  return kSumTable;
}
const KernelTable& product_kernel_table() {
  return kProductTable;
}

}  // namespace voq::reduce_detail

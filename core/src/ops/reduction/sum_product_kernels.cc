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

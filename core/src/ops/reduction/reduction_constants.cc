// The constants of every reduction and input dtype: output dtype, kernels,
// accumulator, and the finish and fill-empty steps, chosen by type from one
// table so that no read looks at a dtype.

#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "ops/reduction/reduction_storage.h"
#include "ops/reduction/wide_sum_kernels.h"
#include "panic.h"
#include "util/f16.h"

namespace voq {
namespace {

template <class T>
T load_at(const std::byte* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}
template <class T>
void store_at(std::byte* p, const T& value) {
  std::memcpy(p, &value, sizeof(T));
}

// ---------------------------------------------------------------------------
// Finishes: output element k := Formula(accumulator k). The packed path has
// compile-time strides so the compiler can vectorise it; both paths run the
// same formula.

template <class F>
void finish_with(double ddof, const ReduceFinishArgs& run) {
  using Acc = typename F::Acc;
  using Out = typename F::Out;
  const F f(ddof, run.n);
  if (run.acc_stride == int64_t{sizeof(Acc)} && run.out_stride == int64_t{sizeof(Out)}) {
    for (uint64_t k = 0; k < run.count; ++k) {
      store_at<Out>(run.out + k * sizeof(Out), f(load_at<Acc>(run.acc + k * sizeof(Acc))));
    }
    return;
  }
  for (uint64_t k = 0; k < run.count; ++k) {
    const auto i = static_cast<int64_t>(k);
    store_at<Out>(run.out + i * run.out_stride, f(load_at<Acc>(run.acc + i * run.acc_stride)));
  }
}

// Bit copies: no conversion and no NaN canonicalisation.
template <size_t N>
struct Bytes {
  std::byte b[N];
};
template <size_t N>
struct CopyBits {
  using Acc = Bytes<N>;
  using Out = Bytes<N>;
  CopyBits(double, uint64_t) {}
  Out operator()(Acc a) const { return a; }
};

// The index half of an `ArgAccumulator` (its first eight bytes).
struct ArgIndex {
  using Acc = Bytes<16>;
  using Out = uint64_t;
  ArgIndex(double, uint64_t) {}
  Out operator()(Acc a) const { return load_at<uint64_t>(a.b); }
};

// A sum divided by the count, in f64 (integer and bool sums, f64 sums).
template <class Sum>
struct MeanToF64 {
  using Acc = Sum;
  using Out = double;
  double count;
  MeanToF64(double, uint64_t n) : count(static_cast<double>(n)) {
    VOQ_ASSERT(n != 0, "assertion failed: a mean of no element");
  }
  Out operator()(Acc a) const { return static_cast<double>(a) / count; }
};

// The f32 sum divided by the f32 count: the f32 mean, or the f16 mean
// (its sum accumulated in f32) rounded to f16 once, so that a mean whose f16
// sum would overflow or drift stays within one f16 step of the exact one.
template <class Result>
struct MeanInF32 {
  using Acc = float;
  using Out = Result;
  float count;
  MeanInF32(double, uint64_t n) : count(static_cast<float>(n)) {
    VOQ_ASSERT(n != 0, "assertion failed: a mean of no element");
  }
  Out operator()(Acc a) const {
    if constexpr (std::is_same_v<Out, uint16_t>) {
      return float_to_f16(a / count);
    } else {
      return a / count;
    }
  }
};

// Division by (c + 0i) in the plain complex formula, whose products with 0
// make an infinite or NaN part spoil the other. Where x * c or c * c
// overflows although both parts are finite, the formula would give an
// infinite, NaN or vanishing mean of finite values: there each part is
// divided by c directly.
template <class T>
struct MeanComplex {
  using Acc = Complex<T>;
  using Out = Complex<T>;
  T c;
  T cc;
  MeanComplex(double, uint64_t n) : c(static_cast<T>(n)), cc(c * c) {
    VOQ_ASSERT(n != 0, "assertion failed: a mean of no element");
  }
  Out operator()(Acc a) const {
    const T zero = T(0);
    Out r{(a.re * c + a.im * zero) / cc, (a.im * c - a.re * zero) / cc};
    if (std::isfinite(a.re) && std::isfinite(a.im) &&
        (std::isinf(cc) || !std::isfinite(r.re) || !std::isfinite(r.im))) {
      r = {a.re / c, a.im / c};
    }
    return r;
  }
};

// The variance m2 / (n - ddof) and what the output makes of it. q <= 0 is
// an ordered test: a NaN ddof takes the division and gives NaN too.
template <class State>
struct VarianceOf {
  double q;
  VarianceOf(double ddof, uint64_t n) : q(static_cast<double>(n) - ddof) {}
  bool undefined() const { return q <= 0.0; }
  double operator()(const State& s) const { return s.m2 / q; }
};

constexpr double kNanF64 = std::bit_cast<double>(uint64_t{0x7FF8000000000000});
constexpr float kNanF32 = std::bit_cast<float>(uint32_t{0x7FC00000});
constexpr uint16_t kNanF16 = 0x7E00;

template <class State, bool Root>
struct VarToF64 : VarianceOf<State> {
  using Acc = State;
  using Out = double;
  using VarianceOf<State>::VarianceOf;
  Out operator()(const Acc& s) const {
    if (this->undefined()) return kNanF64;
    const double v = VarianceOf<State>::operator()(s);
    return Root ? std::sqrt(v) : v;
  }
};

template <class State, bool Root>
struct VarToF32 : VarianceOf<State> {
  using Acc = State;
  using Out = float;
  using VarianceOf<State>::VarianceOf;
  Out operator()(const Acc& s) const {
    if (this->undefined()) return kNanF32;
    const auto v = static_cast<float>(VarianceOf<State>::operator()(s));
    return Root ? std::sqrt(v) : v;
  }
};

// The standard deviation is the root of the variance rounded to f16, except
// where that variance overflows f16 although its f32 value is finite (a
// deviation of 256 or more): there the f32 variance is rooted and rounded
// once, so a deviation that fits f16 is not reported infinite.
template <bool Root>
struct VarToF16 : VarianceOf<WelfordState> {
  using Acc = WelfordState;
  using Out = uint16_t;
  using VarianceOf::VarianceOf;
  Out operator()(const Acc& s) const {
    if (undefined()) return kNanF16;
    const auto wide = static_cast<float>(VarianceOf::operator()(s));
    const uint16_t v = float_to_f16(wide);
    if (!Root) return v;
    const bool overflowed = (v & 0x7FFFu) == 0x7C00u && !std::isinf(wide);
    return float_to_f16(std::sqrt(overflowed ? wide : f16_to_float(v)));
  }
};

// ---------------------------------------------------------------------------
// Fill-empty: one constant, computed once per call, into every element.

template <class Value>
void fill_with(double ddof, std::byte* out, uint64_t count, int64_t stride) {
  const auto value = Value::get(ddof);
  for (uint64_t k = 0; k < count; ++k) {
    store_at(out + static_cast<int64_t>(k) * stride, value);
  }
}

// The operations without a value for an empty reduction; their builders
// refuse a reduced dim of extent 0, so a call with elements is a broken
// caller.
void fill_none(double, std::byte*, uint64_t count, int64_t) {
  VOQ_ASSERT(count == 0, "assertion failed: a reduction without an empty value reached its fill");
}

template <class T, uint64_t Bits>
struct BitsOf {
  static T get(double) {
    if constexpr (sizeof(T) == 8) {
      return std::bit_cast<T>(Bits);
    } else if constexpr (sizeof(T) == 4) {
      return std::bit_cast<T>(static_cast<uint32_t>(Bits));
    } else if constexpr (sizeof(T) == 2) {
      return std::bit_cast<T>(static_cast<uint16_t>(Bits));
    } else {
      return std::bit_cast<T>(static_cast<uint8_t>(Bits));
    }
  }
};
template <class T, uint64_t Re>
struct ComplexOf {
  static Complex<T> get(double) { return {BitsOf<T, Re>::get(0.0), T(0)}; }
};

// The variance formula with n = 0 and m2 = 0: +0.0 for a negative ddof.
double empty_variance(double ddof) {
  const double q0 = 0.0 - ddof;
  return q0 > 0.0 ? 0.0 / q0 : kNanF64;
}
struct EmptyVarF64 {
  static double get(double ddof) { return empty_variance(ddof); }
};
struct EmptyStdF64 {
  static double get(double ddof) { return std::sqrt(empty_variance(ddof)); }
};
struct EmptyVarF32 {
  static float get(double ddof) { return static_cast<float>(empty_variance(ddof)); }
};
struct EmptyStdF32 {
  static float get(double ddof) { return std::sqrt(EmptyVarF32::get(ddof)); }
};
struct EmptyVarF16 {
  static uint16_t get(double ddof) { return float_to_f16(EmptyVarF32::get(ddof)); }
};
struct EmptyStdF16 {
  static uint16_t get(double ddof) {
    return float_to_f16(std::sqrt(f16_to_float(EmptyVarF16::get(ddof))));
  }
};

// ---------------------------------------------------------------------------
// The table.

template <class T>
constexpr bool is_complex = false;
template <class T>
constexpr bool is_complex<Complex<T>> = true;

template <class T>
constexpr ScalarKind sum_out_kind() {
  if constexpr (std::is_same_v<T, bool>) {
    return ScalarKind::U64;
  } else if constexpr (std::is_integral_v<T>) {
    return std::is_signed_v<T> ? ScalarKind::I64 : ScalarKind::U64;
  } else {
    return scalar_kind_of<T>;
  }
}

template <class T>
ReduceFillFn sum_fill() {
  if constexpr (std::is_integral_v<T>) {
    return &fill_with<BitsOf<uint64_t, 0>>;
  } else if constexpr (std::is_same_v<T, f16>) {
    return &fill_with<BitsOf<uint16_t, 0x8000>>;
  } else if constexpr (std::is_same_v<T, float>) {
    return &fill_with<BitsOf<float, 0x80000000>>;
  } else if constexpr (std::is_same_v<T, double>) {
    return &fill_with<BitsOf<double, 0x8000000000000000>>;
  } else if constexpr (std::is_same_v<T, c64>) {
    return &fill_with<ComplexOf<float, 0x80000000>>;
  } else {
    return &fill_with<ComplexOf<double, 0x8000000000000000>>;
  }
}
template <class T>
ReduceFillFn product_fill() {
  if constexpr (std::is_integral_v<T>) {
    return &fill_with<BitsOf<uint64_t, 1>>;
  } else if constexpr (std::is_same_v<T, f16>) {
    return &fill_with<BitsOf<uint16_t, 0x3C00>>;
  } else if constexpr (std::is_same_v<T, float>) {
    return &fill_with<BitsOf<float, 0x3F800000>>;
  } else if constexpr (std::is_same_v<T, double>) {
    return &fill_with<BitsOf<double, 0x3FF0000000000000>>;
  } else if constexpr (std::is_same_v<T, c64>) {
    return &fill_with<ComplexOf<float, 0x3F800000>>;
  } else {
    return &fill_with<ComplexOf<double, 0x3FF0000000000000>>;
  }
}

template <class T>
ReduceFinishFn mean_finish() {
  if constexpr (std::is_same_v<T, int64_t>) {
    return &finish_with<MeanToF64<__int128>>;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return &finish_with<MeanToF64<unsigned __int128>>;
  } else if constexpr (std::is_integral_v<T>) {
    return std::is_signed_v<T> ? &finish_with<MeanToF64<int64_t>>
                               : &finish_with<MeanToF64<uint64_t>>;
  } else if constexpr (std::is_same_v<T, f16>) {
    return &finish_with<MeanInF32<uint16_t>>;
  } else if constexpr (std::is_same_v<T, float>) {
    return &finish_with<MeanInF32<float>>;
  } else if constexpr (std::is_same_v<T, double>) {
    return &finish_with<MeanToF64<double>>;
  } else {
    return &finish_with<MeanComplex<decltype(T::re)>>;
  }
}

template <class T, bool Root>
ReduceFinishFn variance_finish() {
  if constexpr (std::is_same_v<T, f16>) {
    return &finish_with<VarToF16<Root>>;
  } else if constexpr (std::is_same_v<T, float>) {
    return &finish_with<VarToF32<WelfordState, Root>>;
  } else if constexpr (std::is_same_v<T, c64>) {
    return &finish_with<VarToF32<ComplexWelfordState, Root>>;
  } else if constexpr (std::is_same_v<T, c128>) {
    return &finish_with<VarToF64<ComplexWelfordState, Root>>;
  } else {
    return &finish_with<VarToF64<WelfordState, Root>>;
  }
}
template <class T, bool Root>
ReduceFillFn variance_fill() {
  if constexpr (std::is_same_v<T, f16>) {
    return Root ? &fill_with<EmptyStdF16> : &fill_with<EmptyVarF16>;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, c64>) {
    return Root ? &fill_with<EmptyStdF32> : &fill_with<EmptyVarF32>;
  } else {
    return Root ? &fill_with<EmptyStdF64> : &fill_with<EmptyVarF64>;
  }
}
template <class T>
constexpr ScalarKind variance_out_kind() {
  if constexpr (std::is_same_v<T, f16>) {
    return ScalarKind::F16;
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, c64>) {
    return ScalarKind::F32;
  } else {
    return ScalarKind::F64;
  }
}

template <size_t N>
ReduceFinishFn copy_finish() {
  return &finish_with<CopyBits<N>>;
}

template <class T>
std::optional<ReductionConstants> spec_for(ReductionKind kind) {
  constexpr ScalarKind in = scalar_kind_of<T>;
  constexpr bool real = !is_complex<T>;
  constexpr bool is_bool = std::is_same_v<T, bool>;
  ReductionConstants constants{kind, in, nullptr, nullptr, 0, 0, false, nullptr, &fill_none};
  ReduceOp op = ReduceOp::Sum;
  ScalarKind out = in;
  switch (kind) {
    case ReductionKind::Sum:
    case ReductionKind::Product: {
      if (kind == ReductionKind::Product && is_bool) return std::nullopt;
      op = kind == ReductionKind::Sum ? ReduceOp::Sum : ReduceOp::Product;
      out = sum_out_kind<T>();
      constants.finish = copy_finish<sizeof(scalar_type_t<sum_out_kind<T>()>)>();
      constants.fill_empty = kind == ReductionKind::Sum ? sum_fill<T>() : product_fill<T>();
      break;
    }
    case ReductionKind::Mean: {
      out = std::is_integral_v<T> ? ScalarKind::F64 : in;
      constants.finish = mean_finish<T>();
      constants.finish_in_place = true;
      break;
    }
    case ReductionKind::Variance:
    case ReductionKind::StandardDeviation: {
      const bool root = kind == ReductionKind::StandardDeviation;
      op = ReduceOp::Welford;
      out = variance_out_kind<T>();
      constants.finish = root ? variance_finish<T, true>() : variance_finish<T, false>();
      constants.fill_empty = root ? variance_fill<T, true>() : variance_fill<T, false>();
      constants.finish_in_place = true;
      break;
    }
    case ReductionKind::Max:
    case ReductionKind::Min: {
      if (!real) return std::nullopt;
      op = kind == ReductionKind::Max ? ReduceOp::Max : ReduceOp::Min;
      constants.finish = copy_finish<sizeof(T)>();
      break;
    }
    case ReductionKind::ArgMax:
    case ReductionKind::ArgMin: {
      if (!real) return std::nullopt;
      op = kind == ReductionKind::ArgMax ? ReduceOp::ArgMax : ReduceOp::ArgMin;
      out = ScalarKind::U64;
      constants.finish = &finish_with<ArgIndex>;
      constants.finish_in_place = true;
      break;
    }
    case ReductionKind::All:
    case ReductionKind::Any: {
      if (!is_bool) return std::nullopt;
      op = kind == ReductionKind::All ? ReduceOp::All : ReduceOp::Any;
      constants.finish = copy_finish<1>();
      constants.fill_empty = kind == ReductionKind::All ? &fill_with<BitsOf<uint8_t, 1>>
                                                   : &fill_with<BitsOf<uint8_t, 0>>;
      break;
    }
  }
  const bool wide_mean = kind == ReductionKind::Mean && wide_sum_kernel_set(in) != nullptr;
  constants.kernels = wide_mean ? wide_sum_kernel_set(in) : reduce_kernel_set(op, in);
  VOQ_ASSERT(constants.kernels != nullptr, "assertion failed: a reduction has its kernels");
  constants.out_dtype = &canonical_dtype(out);
  constants.acc_size = constants.kernels->acc_size;
  constants.acc_alignment = constants.kernels->acc_alignment;
  return constants;
}

}  // namespace

std::optional<ReductionConstants> reduction_constants(ReductionKind kind, ScalarKind input) {
  return visit_scalar_kind(input,
                           [&]<class T>(std::type_identity<T>) { return spec_for<T>(kind); });
}

}  // namespace voq

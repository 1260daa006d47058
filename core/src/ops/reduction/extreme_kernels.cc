// The max, min, all and any kernel families. Integers and bool give the same
// result on every path; floats propagate the canonical NaN, and where zeros
// of both signs meet, the rules below fix the sign of the result.

#include "ops/reduction/reduce_kernel_impl.h"

namespace voq::reduce_detail {
namespace {

template <class T, bool Max>
struct IntExtreme {
  using In = T;
  using Acc = T;
  static constexpr uint32_t kContigWidth = 128 / sizeof(T);
  static constexpr bool kPairwise = false;
  static constexpr Acc init(In x, uint64_t) { return x; }
  static constexpr Acc merge(Acc a, Acc b) { return (Max ? b > a : b < a) ? b : a; }
  static constexpr Acc step(Acc a, In x, uint64_t) { return merge(a, x); }
};

// f32 and f64. Steps and merges keep the later of two equal operands; the
// lanes of a leaf instead take the IEEE 754-2019 maximum (minimum), which
// orders -0 below +0.
template <class T, bool Max>
struct FloatExtreme {
  using In = T;
  using Acc = T;
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  static constexpr uint32_t kContigWidth = 128 / sizeof(T);
  static constexpr bool kPairwise = false;
  static constexpr Acc init(In x, uint64_t) { return x; }
  static constexpr Acc merge(Acc a, Acc b) {
    if (a != a || b != b) return canonical_nan<T>();
    return (Max ? a > b : a < b) ? a : b;
  }
  static constexpr Acc step(Acc a, In x, uint64_t) { return merge(a, x); }
  // Branch-free so that lanes vectorise. Equal values have equal patterns
  // except for the two zeros, where AND (maximum) keeps +0 and OR (minimum)
  // keeps -0.
  static constexpr Acc lane_step(Acc a, In x, uint64_t) {
    const Bits ab = std::bit_cast<Bits>(a);
    const Bits xb = std::bit_cast<Bits>(x);
    const Bits tie = Max ? (ab & xb) : (ab | xb);
    const Bits pick = (Max ? a > x : a < x) ? ab : ((Max ? x > a : x < a) ? xb : tie);
    const bool nan = a != a || x != x;
    return nan ? canonical_nan<T>() : std::bit_cast<T>(pick);
  }
};

// f16 on its patterns: NaN gives 0x7E00; of two equal operands the first
// stays.
template <bool Max>
struct HalfExtreme {
  using In = f16;
  using Acc = f16;
  static constexpr uint32_t kContigWidth = 64;
  static constexpr bool kPairwise = false;
  static constexpr Acc init(In x, uint64_t) { return x; }
  static constexpr Acc merge(Acc a, Acc b) {
    if (is_nan(a) || is_nan(b)) return canonical_nan<f16>();
    return (Max ? greater(b, a) : greater(a, b)) ? b : a;
  }
  static constexpr Acc step(Acc a, In x, uint64_t) { return merge(a, x); }
};

// all (AND) and any (OR) over bool; also the min and max of bool.
template <bool And>
struct BoolLogic {
  using In = bool;
  using Acc = bool;
  static constexpr uint32_t kContigWidth = 128;
  static constexpr bool kPairwise = false;
  static constexpr Acc init(In x, uint64_t) { return x; }
  static constexpr Acc merge(Acc a, Acc b) { return And ? (a & b) : (a | b); }
  static constexpr Acc step(Acc a, In x, uint64_t) { return merge(a, x); }
};

template <class T, bool Max>
constexpr auto extreme_op() {
  if constexpr (std::is_same_v<T, bool>) {
    return std::type_identity<BoolLogic<!Max>>{};
  } else if constexpr (std::is_same_v<T, f16>) {
    return std::type_identity<HalfExtreme<Max>>{};
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::type_identity<FloatExtreme<T, Max>>{};
  } else if constexpr (is_complex_v<T>) {
    return std::type_identity<void>{};
  } else {
    return std::type_identity<IntExtreme<T, Max>>{};
  }
}

template <class T>
struct MaxFor {
  using type = typename decltype(extreme_op<T, true>())::type;
};
template <class T>
struct MinFor {
  using type = typename decltype(extreme_op<T, false>())::type;
};
template <class T>
struct AllFor {
  using type = std::conditional_t<std::is_same_v<T, bool>, BoolLogic<true>, void>;
};
template <class T>
struct AnyFor {
  using type = std::conditional_t<std::is_same_v<T, bool>, BoolLogic<false>, void>;
};

constexpr KernelTable kMaxTable = make_kernel_table<MaxFor>("max");
constexpr KernelTable kMinTable = make_kernel_table<MinFor>("min");
constexpr KernelTable kAllTable = make_kernel_table<AllFor>("all");
constexpr KernelTable kAnyTable = make_kernel_table<AnyFor>("any");

}  // namespace

const KernelTable& max_kernel_table() {
  return kMaxTable;
}
const KernelTable& min_kernel_table() {
  return kMinTable;
}
const KernelTable& all_kernel_table() {
  return kAllTable;
}
const KernelTable& any_kernel_table() {
  return kAnyTable;
}

}  // namespace voq::reduce_detail

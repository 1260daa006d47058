// The max, min, all and any kernel families. Integers and bool give the same
// result on every path; floats propagate the canonical NaN, and where zeros
// of both signs meet, the rules below fix the sign of the result.

#include <algorithm>

#include "ops/reduction/reduce_kernel_impl.h"

namespace voq::reduce_detail {
namespace {

template <class T, bool Max>
struct IntExtreme {
  using In = T;
  using Acc = T;
  static constexpr uint32_t kLeafWidth = 128 / sizeof(T);
  static constexpr bool kPairwise = false;
  static constexpr Acc init(In x, uint64_t) { return x; }
  static constexpr Acc merge(Acc a, Acc b) { return (Max ? b > a : b < a) ? b : a; }
  static constexpr Acc step(Acc a, In x, uint64_t) { return merge(a, x); }

  static constexpr bool kAvx512 = true;

  // The lanes as vectors of the instruction set's width (at most W lanes) in
  // two groups' worth of accumulators, each starting from the first group:
  // the compiler leaves a plain lane array in scalar registers or widens it,
  // and an integer extreme has the same result in any order and with any
  // element taken twice.
  template <bool Contig, size_t VectorBytes>
  static Acc leaf(const ReduceLeafArgs& args) {
    constexpr uint32_t W = kLeafWidth;
    constexpr size_t VB = std::min<size_t>(VectorBytes, W * sizeof(T));
    using V = vec<T, VB>;
    constexpr uint32_t N = VB / sizeof(T);
    constexpr uint32_t K = W / N;  // vectors per group
    static_assert(K >= 1 && W % N == 0);
    const RunView<In, Contig> run(args.run);
    auto take = [](V a, V x) { return (Max ? x > a : x < a) ? x : a; };
    V acc[2 * K];
    for (uint32_t j = 0; j < 2 * K; ++j) acc[j] = load_vec_of<VB>(run, args.start + (j % K) * N);
    const uint64_t end = args.start + args.count;
    uint64_t pos = args.start + W;
    for (; pos + 2 * W <= end; pos += 2 * W) {
      prefetch_ahead<Contig, 2 * W * sizeof(T)>(run.at(pos));
      for (uint32_t j = 0; j < 2 * K; ++j) acc[j] = take(acc[j], load_vec_of<VB>(run, pos + j * N));
    }
    if (pos < end) {
      for (uint32_t j = 0; j < K; ++j) acc[j] = take(acc[j], load_vec_of<VB>(run, pos + j * N));
    }
    for (uint32_t j = 1; j < 2 * K; ++j) acc[0] = take(acc[0], acc[j]);
    return fold_vector(acc[0], take);
  }
};

// f32 and f64. Steps and merges keep the later of two equal operands; the
// lanes of a leaf instead take the IEEE 754-2019 maximum (minimum), which
// orders -0 below +0 (see `leaf`).
template <class T, bool Max>
struct FloatExtreme {
  using In = T;
  using Acc = T;
  using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  static constexpr uint32_t kLeafWidth = 128 / sizeof(T);
  static constexpr bool kPairwise = false;
  static constexpr Acc init(In x, uint64_t) { return x; }
  // Written as a mask select, not an early return, so that row loops
  // vectorise to one max (min), one unordered compare and one blend.
  static constexpr Acc merge(Acc a, Acc b) {
    const Acc chosen = (Max ? a > b : a < b) ? a : b;
    const Bits unordered = Bits{0} - static_cast<Bits>(__builtin_isunordered(a, b) != 0);
    return std::bit_cast<T>((std::bit_cast<Bits>(chosen) & ~unordered) |
                            (std::bit_cast<Bits>(canonical_nan<T>()) & unordered));
  }
  static constexpr Acc step(Acc a, In x, uint64_t) { return merge(a, x); }

  static constexpr bool kAvx512 = true;

  template <size_t VB>
  using V = vec<T, VB>;
  template <size_t VB>
  using M = vec<Bits, VB>;
  template <bool Contig>
  static constexpr uint32_t kWidth = kLeafWidth;

  // The leaf's result is an element of it, or the canonical NaN. Where the
  // extreme is not zero, every element equal to it has the same bits, so a
  // pass that takes any maximum (minimum) in any order gives those bits at
  // about half the work of the lane order below; it runs two groups' worth
  // of vector accumulators, each starting from the first group, so that the
  // compare-and-select chains overlap. Only a zero extreme, whose sign the
  // lane order fixes, takes that order.
  template <bool Contig, size_t VB>
  static Acc leaf(const ReduceLeafArgs& args) {
    constexpr uint32_t W = kWidth<Contig>;
    constexpr uint32_t N = VB / sizeof(T);
    constexpr uint32_t K = W / N;  // vectors per group
    static_assert(K >= 1 && W % N == 0);
    const RunView<In, Contig> run(args.run);
    auto take = [](V<VB> a, V<VB> x) { return (Max ? x > a : x < a) ? x : a; };
    V<VB> acc[2 * K];
    using Watch = NanWatch<V<VB>>;
    Watch nan[Watch::kChains];
    for (uint32_t j = 0; j < 2 * K; ++j) {
      acc[j] = load_vec_of<VB>(run, args.start + (j % K) * N);
    }
    for (uint32_t j = 0; j < K; ++j) nan[j % Watch::kChains].note(acc[j]);
    const uint64_t end = args.start + args.count;
    uint64_t pos = args.start + W;
    for (; pos + 2 * W <= end; pos += 2 * W) {
      prefetch_ahead<Contig, 2 * W * sizeof(T)>(run.at(pos));
      for (uint32_t j = 0; j < 2 * K; ++j) {
        const V<VB> x = load_vec_of<VB>(run, pos + j * N);
        acc[j] = take(acc[j], x);
        nan[j % Watch::kChains].note(x);
      }
    }
    if (pos < end) {
      for (uint32_t j = 0; j < K; ++j) {
        const V<VB> x = load_vec_of<VB>(run, pos + j * N);
        acc[j] = take(acc[j], x);
        nan[j % Watch::kChains].note(x);
      }
    }
    bool any_nan = false;
    for (const Watch& w : nan) any_nan |= w.any();
    if (any_nan) return canonical_nan<T>();
    for (uint32_t j = 1; j < 2 * K; ++j) acc[0] = take(acc[0], acc[j]);
    T extreme = acc[0][0];
    for (uint32_t i = 1; i < N; ++i) {
      if (Max ? acc[0][i] > extreme : acc[0][i] < extreme) extreme = acc[0][i];
    }
    if (extreme != T{0}) return extreme;
    return ordered_leaf<Contig, VB>(args);
  }

  // The lane order, for a leaf without NaN (`leaf` settles NaN first): its
  // step is the IEEE maximum (minimum), as the steps and merges of two
  // numbers are but for zeros. The maximum of two numbers is the AND of the
  // two one-sided choices (the minimum their OR), which differ only for -0
  // against +0.
  template <bool Contig, size_t VB>
  static Acc ordered_leaf(const ReduceLeafArgs& args) {
    constexpr uint32_t W = kWidth<Contig>;
    constexpr uint32_t N = VB / sizeof(T);
    V<VB> lanes[W / N];
    vector_lanes<Contig>(args, lanes, [](V<VB> a, V<VB> x) {
      const M<VB> first_side = (M<VB>)((Max ? a > x : a < x) ? a : x);
      const M<VB> second_side = (M<VB>)((Max ? x > a : x < a) ? x : a);
      return (V<VB>)(Max ? (first_side & second_side) : (first_side | second_side));
    });
    T values[W];
    for (uint32_t k = 0; k < W; ++k) values[k] = lanes[k / N][k % N];
    return fold_lanes(values, [](T a, T b) { return merge(a, b); });
  }
};

// f16 on its patterns: NaN gives 0x7E00; of two equal operands the first
// stays.
template <bool Max>
struct HalfExtreme {
  using In = f16;
  using Acc = f16;
  static constexpr uint32_t kLeafWidth = 64;
  static constexpr bool kPairwise = false;
  static constexpr Acc init(In x, uint64_t) { return x; }
  static constexpr Acc merge(Acc a, Acc b) {
    if (is_nan(a) || is_nan(b)) return canonical_nan<f16>();
    return (Max ? greater(b, a) : greater(a, b)) ? b : a;
  }
  static constexpr Acc step(Acc a, In x, uint64_t) { return merge(a, x); }

  // The lanes as vectors of patterns beside vectors of their order keys
  // (sign and magnitude as a 16-bit integer): each lane takes an element
  // exactly when its key is strictly better, as `step` does, so equal keys
  // (-0 and +0) keep the earlier pattern. A NaN anywhere makes the leaf the
  // canonical NaN, as the steps and the fold would.
  template <bool Contig>
  static Acc leaf(const ReduceLeafArgs& args) {
    using V = vec32<uint16_t>;
    using K = vec32<int16_t>;
    constexpr uint32_t W = kLeafWidth;
    constexpr uint32_t N = 16;
    static_assert(W % N == 0);
    const RunView<uint16_t, Contig> run(args.run);
    const uint64_t groups = args.count / W;
    V patterns[W / N];
    K keys[W / N];
    K nan = K{};
    for (uint32_t j = 0; j < W / N; ++j) {
      patterns[j] = load_vec_of<32>(run, args.start + j * N);
      keys[j] = f16_order_keys<32>(patterns[j]);
      nan |= (K)(patterns[j] & 0x7FFF) > 0x7C00;
    }
    for (uint64_t g = 1; g < groups; ++g) {
      const uint64_t first = args.start + g * W;
      for (uint32_t j = 0; j < W / N; ++j) {
        const V x = load_vec_of<32>(run, first + j * N);
        const K key = f16_order_keys<32>(x);
        const K take = Max ? key > keys[j] : key < keys[j];
        keys[j] = (key & take) | (keys[j] & ~take);
        patterns[j] = (x & (V)take) | (patterns[j] & ~(V)take);
        nan |= (K)(x & 0x7FFF) > 0x7C00;
      }
    }
    if (any_lane_set(nan)) return canonical_nan<f16>();
    f16 values[W];
    for (uint32_t k = 0; k < W; ++k) values[k] = f16::from_bits(patterns[k / N][k % N]);
    return fold_lanes(values, [](f16 a, f16 b) { return merge(a, b); });
  }
};

// all (AND) and any (OR) over bool; also the min and max of bool.
template <bool And>
struct BoolLogic {
  using In = bool;
  using Acc = uint8_t;  // 0 or 1; a byte type so that the lanes vectorise
  static constexpr uint32_t kLeafWidth = 128;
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

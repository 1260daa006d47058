// The argmax and argmin kernel families: the first NaN if there is one, else
// the first extreme element, with its flat reduced index.

#include <algorithm>

#include "ops/reduction/reduce_kernel_impl.h"

namespace voq::reduce_detail {
namespace {

// NanWatch for vectors of f16 order keys: a NaN's key lies beyond those of
// the infinities.
template <size_t VB>
struct HalfNanWatch {
  using Keys = vec<int16_t, VB>;
  static constexpr uint32_t kChains = 1;
  Keys seen{};
  void note(Keys x) { seen |= (x > int16_t{0x7C00}) | (x < int16_t{-0x7C00}); }
  bool any() const { return any_lane_set(seen); }
};

template <class T, bool Max>
struct Arg {
  using In = T;
  using Acc = ArgAccumulator<T>;
  static constexpr uint32_t kLeafWidth = 16;
  static constexpr bool kPairwise = false;
  static constexpr bool kTracksIndex = true;

  static constexpr bool better(T x, T y) { return Max ? greater(x, y) : greater(y, x); }
  // The later-element rule: a held NaN stays; a NaN candidate replaces a
  // number; otherwise only a strictly better value replaces.
  // Bitwise on the conditions: no branch, so the lanes of a group vectorise.
  static constexpr bool takes(T held, T candidate) {
    const bool held_number = !is_nan(held);
    const bool candidate_nan = is_nan(candidate);
    return held_number & (candidate_nan | better(candidate, held));
  }

  static constexpr Acc init(In x, uint64_t index) { return {index, x}; }
  // Field by field, so that the padding after a narrow value keeps whatever
  // the accumulator memory held.
  static void store(std::byte* p, const Acc& a) {
    reduce_detail::store(p, a.index);
    reduce_detail::store(p + offsetof(Acc, value), a.value);
  }
  static constexpr Acc step(Acc a, In x, uint64_t index) {
    return takes(a.value, x) ? Acc{index, x} : a;
  }
  // One total order whatever the operand order: NaN above numbers, then the
  // better value, and among NaNs or equal values (-0 and +0 included) the
  // lower index.
  static constexpr Acc merge(const Acc& a, const Acc& b) {
    const bool a_nan = is_nan(a.value);
    const bool b_nan = is_nan(b.value);
    if (a_nan != b_nan) return a_nan ? a : b;
    if (!a_nan) {
      if (better(a.value, b.value)) return a;
      if (better(b.value, a.value)) return b;
    }
    return a.index <= b.index ? a : b;
  }

  // Floats (f16 by its order keys) and the narrow integers: the leaf goes
  // chunk by chunk in one pass. Each lane of a few independent vector chains
  // keeps its extreme and the ordinal of the vector where it first met it
  // (a later element replaces it only when strictly better), and notes any
  // NaN; a chunk whose extreme beats the one held gives the lowest position
  // holding that extreme from those ordinals, and a chunk holding a NaN is
  // searched again for its first NaN, which ends the leaf. The result is the
  // one `merge` gives over all elements: the first NaN, else the first
  // extreme (-0 equal to +0), its value read back bit for bit. Other dtypes
  // take the generic leaf.
  static constexpr bool kHalf = std::is_same_v<T, f16>;
  static constexpr bool kHasNan = std::is_floating_point_v<T> || kHalf;
  static constexpr bool kVectorLeaf =
      kHasNan || (std::is_integral_v<T> && !std::is_same_v<T, bool>);
  // What the vector leaf compares: f16 patterns as their order keys (so -0
  // equals +0), every other type as itself.
  using Lane = std::conditional_t<kHalf, int16_t, T>;
  static constexpr Lane lane_of(T x) {
    if constexpr (kHalf) {
      return static_cast<int16_t>(f16_order_key(x.bits));
    } else {
      return x;
    }
  }

  static constexpr bool kAvx512 = kVectorLeaf;

  template <bool Contig, size_t VectorBytes>
    requires kVectorLeaf
  static Acc leaf(const ReduceLeafArgs& args) {
    constexpr uint32_t W = kLeafWidth;
    // The instruction set's vectors where they hold at most W lanes (one
    // register in the AVX2 and AVX-512 kernels), else narrower ones.
    constexpr size_t VB = std::min<size_t>(VectorBytes, W * sizeof(T));
    using V = vec<Lane, VB>;
    constexpr uint32_t N = VB / sizeof(T);
    constexpr uint32_t K = W / N;  // vectors per group
    static_assert(W % N == 0);
    constexpr uint64_t kChunkGroups = 64;
    // Vector ordinals within a chunk, as unsigned integers of the lanes'
    // width (each fits: a chunk has at most 64 * K vectors).
    using Ordinal = same_width_uint<Lane>;
    using U = vec<Ordinal, VB>;
    static_assert(kChunkGroups * K <= std::numeric_limits<Ordinal>::max());
    // Independent extremes per chunk pass, so that their compare-and-select
    // chains overlap: vector v of a chunk goes to extreme v % kChains.
    constexpr uint32_t kChains = 4;
    const RunView<In, Contig> run(args.run);
    using Raw = std::conditional_t<kHalf, uint16_t, T>;
    const RunView<Raw, Contig> raw(args.run);
    const uint64_t groups = args.count / W;
    auto load_lanes = [&](uint64_t pos) -> V {
      if constexpr (kHalf) {
        return f16_order_keys<VB>(load_vec_of<VB>(raw, pos));
      } else {
        return load_vec_of<VB>(raw, pos);
      }
    };
    using Watch = std::conditional_t<kHalf, HalfNanWatch<VB>, NanWatch<V>>;

    uint64_t best_pos = args.start;
    Lane best = lane_of(run[best_pos]);
    if (is_nan(run[best_pos])) return {run.index(best_pos), run[best_pos]};

    // The first position of [first, first + len) at which `hit` holds;
    // `len` elements hold one.
    auto first_where = [&](uint64_t first, uint64_t len, auto hit) {
      for (uint64_t pos = first; pos < first + len; ++pos) {
        if (hit(run[pos])) return pos;
      }
      panic("arg reduction chunk search found no element");
    };

    for (uint64_t g0 = 0; g0 < groups; g0 += kChunkGroups) {
      const uint64_t chunk_groups = std::min(kChunkGroups, groups - g0);
      const uint64_t first = args.start + g0 * W;
      const uint64_t vectors = chunk_groups * K;
      auto take = [](V a, V x) { return (Max ? x > a : x < a) ? x : a; };
      // Each chain's lanes hold their extreme and the ordinal (in the chunk)
      // of the vector where they first met it; every chain starts from the
      // first vector.
      const V x0 = load_lanes(first);
      V ext[kChains];
      U ord[kChains];
      for (uint32_t c = 0; c < kChains; ++c) {
        ext[c] = x0;
        ord[c] = U{};
      }
      Watch nan[Watch::kChains];
      if constexpr (kHasNan) nan[0].note(x0);
      auto step = [&](uint32_t c, uint64_t vector) {
        const V x = load_lanes(first + vector * N);
        const auto better = Max ? x > ext[c] : x < ext[c];
        ext[c] = better ? x : ext[c];
        ord[c] = better ? U{} + static_cast<Ordinal>(vector) : ord[c];
        if constexpr (kHasNan) nan[c % Watch::kChains].note(x);
      };
      uint64_t v = 1;
      for (; v + kChains <= vectors; v += kChains) {
        prefetch_ahead<Contig, kChains * VB>(raw.at(first + v * N));
        for (uint32_t c = 0; c < kChains; ++c) step(c, v + c);
      }
      for (; v < vectors; ++v) step(0, v);
      const uint64_t len = chunk_groups * W;
      if constexpr (kHasNan) {
        bool any_nan = false;
        for (const Watch& w : nan) any_nan |= w.any();
        if (any_nan) {
          const uint64_t pos = first_where(first, len, [](T x) { return is_nan(x); });
          return {run.index(pos), run[pos]};
        }
      }
      V extreme = ext[0];
      for (uint32_t c = 1; c < kChains; ++c) extreme = take(extreme, ext[c]);
      const Lane chunk_best = fold_vector(extreme, take);
      if (!(Max ? chunk_best > best : chunk_best < best)) continue;
      // The first position holding the chunk's extreme: per lane the lowest
      // ordinal of a chain that met it, then the lowest position of those.
      const V target = V{} + chunk_best;
      constexpr Ordinal kNone = std::numeric_limits<Ordinal>::max();
      U first_ord = U{} + kNone;
      for (uint32_t c = 0; c < kChains; ++c) {
        const U at = ext[c] == target ? ord[c] : U{} + kNone;
        first_ord = at < first_ord ? at : first_ord;
      }
      uint64_t offset = UINT64_MAX;
      for (uint32_t i = 0; i < N; ++i) {
        if (first_ord[i] != kNone) offset = std::min(offset, first_ord[i] * uint64_t{N} + i);
      }
      best_pos = first + offset;
      best = chunk_best;
    }
    return {run.index(best_pos), run[best_pos]};
  }


  // bool: the result is the first true element (argmax) or the first false
  // one (argmin), which `merge` prefers over every later equal one, else
  // the first element. So the leaf searches for the first byte of its class
  // (any nonzero byte is true): eight vectors at a time, joined by OR (any
  // nonzero byte) or by their minimum (any zero byte), then vector by vector
  // and byte by byte within the stretch that holds it (or the run's end).
  template <bool Contig, size_t VectorBytes>
    requires std::is_same_v<T, bool>
  static Acc leaf(const ReduceLeafArgs& args) {
    const RunView<In, Contig> run(args.run);
    const uint64_t end = args.start + args.count;
    uint64_t pos = args.start;
    if constexpr (Contig) {
      constexpr size_t VB = VectorBytes;
      constexpr uint64_t kStretch = 8 * VB;
      using V = vec<uint8_t, VB>;
      const RunView<uint8_t, Contig> bytes(args.run);
      for (; pos + kStretch <= end; pos += kStretch) {
        prefetch_ahead<Contig, kStretch>(bytes.at(pos));
        V joined = load_vec_of<VB>(bytes, pos);
        for (uint64_t at = pos + VB; at < pos + kStretch; at += VB) {
          const V x = load_vec_of<VB>(bytes, at);
          joined = Max ? (joined | x) : (x < joined ? x : joined);
        }
        if (any_lane_set(Max ? joined : (V)(joined == 0))) break;
      }
      for (; pos + VB <= end; pos += VB) {
        const V x = load_vec_of<VB>(bytes, pos);
        if (any_lane_set(Max ? x : (V)(x == 0))) break;
      }
    }
    for (; pos < end; ++pos) {
      if (run[pos] == Max) return {run.index(pos), run[pos]};
    }
    return {run.index(args.start), run[args.start]};
  }
};

template <class T>
constexpr bool has_arg_v = !is_complex_v<T>;

template <class T>
struct ArgMaxFor {
  using type = std::conditional_t<has_arg_v<T>, Arg<T, true>, void>;
};
template <class T>
struct ArgMinFor {
  using type = std::conditional_t<has_arg_v<T>, Arg<T, false>, void>;
};

constexpr KernelTable kArgMaxTable = make_kernel_table<ArgMaxFor>("argmax");
constexpr KernelTable kArgMinTable = make_kernel_table<ArgMinFor>("argmin");

}  // namespace

const KernelTable& argmax_kernel_table() {
  return kArgMaxTable;
}
const KernelTable& argmin_kernel_table() {
  return kArgMinTable;
}

}  // namespace voq::reduce_detail

// The argmax and argmin kernel families: the first NaN if there is one, else
// the first extreme element, with its flat reduced index.

#include <algorithm>

#include "ops/reduction/reduce_kernel_impl.h"

namespace voq::reduce_detail {
namespace {

template <class T, bool Max>
struct Arg {
  using In = T;
  using Acc = ArgAccumulator<T>;
  static constexpr uint32_t kContigWidth = 16;
  static constexpr bool kPairwise = false;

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

  // Floats and the narrow integers: the lanes as vectors of values beside
  // vectors of the group each value came from (integers of the value's
  // width), so that the lane rule is a few vector compares and two selects
  // per group. The winners' flat indices are formed, and their values read
  // back bit for bit, at the end. Other dtypes take the generic leaf.
  static constexpr bool kVectorLeaf =
      std::is_floating_point_v<T> ||
      (std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) < 8);

  template <bool Contig>
    requires kVectorLeaf
  static Acc leaf(const ReduceLeafArgs& args) {
    constexpr uint32_t W = Contig ? kContigWidth : STRIDED_WIDTH;
    // Group numbers must fit the lanes: longer stretches go in pieces, which
    // the total order of merge joins to the same result.
    constexpr uint64_t max_count = uint64_t{std::numeric_limits<same_width_uint<T>>::max()} * W;
    if (args.count <= max_count) return vector_leaf<Contig>(args);
    Acc result = vector_leaf<Contig>(ReduceLeafArgs{args.run, args.start, max_count});
    for (uint64_t done = max_count; done < args.count; done += max_count) {
      const uint64_t count = std::min(max_count, args.count - done);
      result =
          merge(result, vector_leaf<Contig>(ReduceLeafArgs{args.run, args.start + done, count}));
    }
    return result;
  }

  template <bool Contig>
  static Acc vector_leaf(const ReduceLeafArgs& args) {
    using U = same_width_uint<T>;
    // 32-byte vectors where they hold at most W lanes (one AVX2 register in
    // the AVX2 kernels), else 16.
    constexpr size_t VB = sizeof(T) >= 2 ? 32 : 16;
    using V = vec<T, VB>;
    using M = vec<std::make_signed_t<U>, VB>;  // what vector comparisons give
    constexpr uint32_t W = Contig ? kContigWidth : STRIDED_WIDTH;
    constexpr uint32_t N = VB / sizeof(T);
    static_assert(W % N == 0);
    const uint64_t groups = args.count / W;
    const RunView<In, Contig> run(args.run);
    // Lane masks are combined as 32-bit elements, for the reason given at
    // select_vec.
    using B = vec<int32_t, VB>;
    V values[W / N];
    M taken[W / N] = {};
    for (uint32_t j = 0; j < W / N; ++j) values[j] = load_vec_of<VB>(run, args.start + j * N);
    for (uint64_t g = 1; g < groups; ++g) {
      const uint64_t first = args.start + g * W;
      // Most groups change no lane: test the whole group first and skip the
      // selects when nothing is taken.
      B take[W / N];
      B any = B{};
      for (uint32_t j = 0; j < W / N; ++j) {
        const V x = load_vec_of<VB>(run, first + j * N);
        const V held = values[j];
        if constexpr (std::is_floating_point_v<T>) {
          take[j] = (B)(held == held) & ((B)(x != x) | (B)(Max ? x > held : x < held));
        } else {
          take[j] = (B)(Max ? x > held : x < held);
        }
        any |= take[j];
      }
      if (!any_lane_set(any)) continue;
      const M group = M{} + static_cast<std::make_signed_t<U>>(g);
      for (uint32_t j = 0; j < W / N; ++j) {
        values[j] = select_vec(take[j], load_vec_of<VB>(run, first + j * N), values[j]);
        taken[j] = select_vec(take[j], group, taken[j]);
      }
    }
    Acc lanes[W];
    for (uint32_t k = 0; k < W; ++k) {
      const uint64_t pos = args.start + static_cast<U>(taken[k / N][k % N]) * W + k;
      lanes[k] = {run.index(pos), run[pos]};
    }
    return fold_lanes(lanes, [](const Acc& a, const Acc& b) { return merge(a, b); });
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

// The argmax and argmin kernel families: the first NaN if there is one, else
// the first extreme element, with its flat reduced index.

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
  static constexpr bool takes(T held, T candidate) {
    return !is_nan(held) && (is_nan(candidate) || better(candidate, held));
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

  // The lanes as separate value and index arrays, so that a group's
  // compare-and-select runs on whole vectors.
  template <bool Contig>
  static Acc leaf(const ReduceLeafArgs& args) {
    constexpr uint32_t W = Contig ? kContigWidth : STRIDED_WIDTH;
    const RunView<In, Contig> run(args.run);
    const uint64_t groups = args.count / W;
    T values[W];
    uint64_t indices[W];
    for (uint32_t k = 0; k < W; ++k) {
      values[k] = run[args.start + k];
      indices[k] = run.index(args.start + k);
    }
    for (uint64_t g = 1; g < groups; ++g) {
      const uint64_t first = args.start + g * W;
      for (uint32_t k = 0; k < W; ++k) {
        const T x = run[first + k];
        const bool take = takes(values[k], x);
        values[k] = take ? x : values[k];
        indices[k] = take ? run.index(first + k) : indices[k];
      }
    }
    Acc lanes[W];
    for (uint32_t k = 0; k < W; ++k) lanes[k] = {indices[k], values[k]};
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

// The Welford kernel family: running mean and sum of squared deviations in
// f64 for every input dtype, merged by Chan's formula. One division per
// element (no reciprocal), and the operation order below is the contract.

#include "ops/reduction/reduce_kernel_impl.h"

namespace voq::reduce_detail {
namespace {

// The value an element enters a state with: exact for everything up to 32
// bits, rounded to nearest for the 64-bit integers.
template <class T>
constexpr double to_f64(T x) {
  if constexpr (std::is_same_v<T, f16>) {
    return static_cast<double>(x.to_float());
  } else if constexpr (std::is_same_v<T, bool>) {
    return x ? 1.0 : 0.0;
  } else {
    return static_cast<double>(x);
  }
}

constexpr WelfordState welford_push(WelfordState s, double x) {
  s.count += 1;
  const double d = x - s.mean;
  s.mean = s.mean + d / static_cast<double>(s.count);
  s.m2 = s.m2 + d * (x - s.mean);
  return s;
}

constexpr ComplexWelfordState welford_push(ComplexWelfordState s, double re, double im) {
  s.count += 1;
  const double c = static_cast<double>(s.count);
  const double dr = re - s.mean_re;
  const double di = im - s.mean_im;
  s.mean_re = s.mean_re + dr / c;
  s.mean_im = s.mean_im + di / c;
  const double t = dr * (re - s.mean_re) + di * (im - s.mean_im);
  s.m2 = s.m2 + t;
  return s;
}

// The weights of Chan's merge: nb / n for the mean, na * nb / n for m2.
struct MergeWeights {
  double mean;
  double m2;
};
constexpr MergeWeights merge_weights(uint64_t na, uint64_t nb) {
  const double n = static_cast<double>(na + nb);
  return {static_cast<double>(nb) / n, (static_cast<double>(na) * static_cast<double>(nb)) / n};
}

// `a` holds the earlier elements; an empty side gives the other unchanged.
constexpr WelfordState welford_merge(const WelfordState& a, const WelfordState& b) {
  if (a.count == 0) return b;
  if (b.count == 0) return a;
  const MergeWeights w = merge_weights(a.count, b.count);
  const double d = b.mean - a.mean;
  return {a.mean + d * w.mean, (a.m2 + b.m2) + (d * d) * w.m2, a.count + b.count};
}

// The mean difference is scaled by the complex number (w + 0i) with the full
// product, so an infinite or NaN part turns the other part NaN.
constexpr ComplexWelfordState welford_merge(const ComplexWelfordState& a,
                                            const ComplexWelfordState& b) {
  if (a.count == 0) return b;
  if (b.count == 0) return a;
  const MergeWeights w = merge_weights(a.count, b.count);
  const double dr = b.mean_re - a.mean_re;
  const double di = b.mean_im - a.mean_im;
  return {a.mean_re + (dr * w.mean - di * 0.0), a.mean_im + (di * w.mean + dr * 0.0),
          (a.m2 + b.m2) + (dr * dr + di * di) * w.m2, a.count + b.count};
}

template <class T>
struct RealWelford {
  using In = T;
  using Acc = WelfordState;
  static constexpr uint32_t kLeafWidth = 8;
  static constexpr bool kPairwise = true;
  static constexpr Acc init(In x, uint64_t) { return welford_push(WelfordState{}, to_f64(x)); }
  static constexpr Acc step(Acc a, In x, uint64_t) { return welford_push(a, to_f64(x)); }
  static constexpr Acc merge(const Acc& a, const Acc& b) { return welford_merge(a, b); }

  // The lanes as arrays of means and m2s with one shared count, so that the
  // divisions of a group run side by side in vector registers. Every lane
  // starts empty and pushes its elements in order: the same operations as
  // pushing lane by lane.
  template <bool Contig>
  static Acc leaf(const ReduceLeafArgs& args) {
    constexpr uint32_t W = kLeafWidth;
    const RunView<In, Contig> run(args.run);
    const uint64_t groups = args.count / W;
    double mean[W] = {};
    double m2[W] = {};
    for (uint64_t g = 0; g < groups; ++g) {
      const double n = static_cast<double>(g + 1);
      const uint64_t first = args.start + g * W;
      for (uint32_t k = 0; k < W; ++k) {
        const double x = to_f64(run[first + k]);
        const double d = x - mean[k];
        mean[k] = mean[k] + d / n;
        m2[k] = m2[k] + d * (x - mean[k]);
      }
    }
    WelfordState lanes[W];
    for (uint32_t k = 0; k < W; ++k) lanes[k] = {mean[k], m2[k], groups};
    return fold_lanes(lanes, [](const Acc& a, const Acc& b) { return welford_merge(a, b); });
  }
};

template <class T>
struct ComplexWelford {
  using In = Complex<T>;
  using Acc = ComplexWelfordState;
  static constexpr uint32_t kLeafWidth = 8;
  static constexpr bool kPairwise = true;
  static constexpr Acc init(In x, uint64_t) {
    return welford_push(ComplexWelfordState{}, static_cast<double>(x.re),
                        static_cast<double>(x.im));
  }
  static constexpr Acc step(Acc a, In x, uint64_t) {
    return welford_push(a, static_cast<double>(x.re), static_cast<double>(x.im));
  }
  static constexpr Acc merge(const Acc& a, const Acc& b) { return welford_merge(a, b); }
};

template <class T>
struct WelfordFor {
  using type = RealWelford<T>;
};
template <class T>
struct WelfordFor<Complex<T>> {
  using type = ComplexWelford<T>;
};

constexpr KernelTable kWelfordTable = make_kernel_table<WelfordFor>("welford");

}  // namespace

const KernelTable& welford_kernel_table() {
  return kWelfordTable;
}

}  // namespace voq::reduce_detail

// The generic whole-run, pairwise, leaf and rows templates from which every
// reduction kernel family is instantiated. Included only by the few
// translation units that instantiate the families, never by users of the
// kernels (they see `reduce_kernel.h`).
//
// An operation is a struct of static functions over its input element `In`
// and its accumulator `Acc`:
//   init(x, index)      the accumulator of a first element
//   step(a, x, index)   takes one later element into a
//   merge(a, b)         joins two partial results, a the earlier one
// and the constants kLeafWidth (the leaf width, the same for strided and
// contiguous runs, so that a run's bits never depend on its stride: one
// region of an array may reach a fold contiguous and another strided) and
// kPairwise (split leaf parts above 2048 elements). Leaf
// lanes take their elements by step and merge by halving. An operation may
// bring a leaf<Contig>(args) of its own, where its lanes update differently
// (the float max and min) or another lane layout runs faster; each lane
// still sees exactly the operations of the lane order.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "ops/elementwise/kernel.h"
#include "ops/reduction/reduce_kernel.h"
#include "panic.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VOQ_REDUCE_NAN_MASKS 1
#endif

// 32-byte lane vectors pass between the inline helpers of one translation
// unit only, never across an interface, so the note that their calling
// convention differs with and without AVX concerns no caller.
#pragma GCC diagnostic ignored "-Wpsabi"

// The target of the 512-bit kernels, on their functions alone. g++ would
// otherwise keep its auto-vectorised loops (the rows kernels) at 256 bits.
#if defined(__clang__)
#define VOQ_REDUCE_AVX512 "avx512f,avx512bw,avx512dq,avx512vl"
#else
#define VOQ_REDUCE_AVX512 "avx512f,avx512bw,avx512dq,avx512vl,prefer-vector-width=512"
#endif

namespace voq::reduce_detail {

// Elements and accumulators go through memcpy: inputs may sit at any byte
// address (packed struct fields, odd strides).
template <class T>
inline T load(const std::byte* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}
// Any nonzero byte is true; a bool never reaches the arithmetic as another byte.
template <>
inline bool load<bool>(const std::byte* p) {
  uint8_t byte;
  std::memcpy(&byte, p, 1);
  return byte != 0;
}
template <class T>
inline void store(std::byte* p, const T& value) {
  std::memcpy(p, &value, sizeof(T));
}

template <class T>
inline constexpr bool is_complex_v = false;
template <class T>
inline constexpr bool is_complex_v<Complex<T>> = true;

// The order that max, min, argmax and argmin compare by. f16 is compared on
// its pattern, never widened: sign and magnitude, with -0 equal to +0.
constexpr int32_t f16_order_key(uint16_t h) {
  const auto magnitude = static_cast<int32_t>(h & 0x7FFFu);
  return (h & 0x8000u) != 0 ? -magnitude : magnitude;
}
template <class T>
constexpr bool is_nan(T x) {
  if constexpr (std::is_same_v<T, f16>) {
    return f16_is_nan(x.bits);
  } else if constexpr (std::is_floating_point_v<T>) {
    return x != x;
  } else {
    return false;
  }
}
// a > b in the dtype's order, for operands that are not NaN (the callers
// settle NaN first).
template <class T>
constexpr bool greater(T a, T b) {
  if constexpr (std::is_same_v<T, f16>) {
    return f16_order_key(a.bits) > f16_order_key(b.bits);
  } else {
    return a > b;
  }
}

// The one NaN that max and min produce: quiet, sign clear, payload zero.
template <class T>
constexpr T canonical_nan() {
  if constexpr (std::is_same_v<T, f16>) {
    return f16::from_bits(0x7E00);
  } else if constexpr (std::is_same_v<T, float>) {
    return std::bit_cast<float>(uint32_t{0x7FC00000});
  } else {
    static_assert(std::is_same_v<T, double>);
    return std::bit_cast<double>(uint64_t{0x7FF8000000000000});
  }
}

template <class Op, bool Contig>
inline constexpr uint32_t leaf_width = Op::kLeafWidth;

// The elements of one run: where position i lies and which flat index it has.
template <class In, bool Contig>
struct RunView {
  const std::byte* base;
  int64_t stride;
  uint64_t index_base;
  uint64_t index_step;

  explicit RunView(const ReduceRunRecord& run)
      : base(run.input),
        stride(Contig ? int64_t{sizeof(In)} : run.input_stride),
        index_base(run.index_base),
        index_step(run.index_step) {}

  const std::byte* at(uint64_t pos) const {
    return base + static_cast<ptrdiff_t>(static_cast<int64_t>(pos) * stride);
  }
  In operator[](uint64_t pos) const { return load<In>(at(pos)); }
  uint64_t index(uint64_t pos) const { return index_base + index_step * pos; }
};

// Lanes as one generic vector of 16 or 32 bytes (GCC/Clang vector
// extensions): the float sum, max and min leaves and the float and narrow
// integer argmax and argmin leaves hold their lanes this way, since the
// compiler does not vectorise their compare-and-select chains from plain
// arrays. Each vector element is one lane and sees exactly the operations of
// the lane order, so the vector width changes no bit: a 32-byte vector is two
// SSE2 registers on the baseline and one AVX2 register in the AVX2 kernels.
template <class T, size_t Bytes>
struct VecOf {
  typedef T type __attribute__((vector_size(Bytes)));
};
template <class T, size_t Bytes = 16>
using vec = typename VecOf<T, Bytes>::type;
template <class T>
using vec16 = vec<T, 16>;
template <class T>
using vec32 = vec<T, 32>;
// The unsigned integer of T's width: the element type of its comparison masks.
template <class T>
using same_width_uint =
    std::conditional_t<sizeof(T) == 1, uint8_t,
                       std::conditional_t<sizeof(T) == 2, uint16_t,
                                          std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;

// Whether any element of a vector is nonzero: the halves are joined as
// vectors first, so only one 16-byte register is taken apart.
template <class V>
inline bool any_lane_set(const V& v) {
  using U = vec<uint64_t, sizeof(V)>;
  const U u = (U)v;
  if constexpr (sizeof(V) == 64) {
    return any_lane_set(__builtin_shufflevector(u, u, 0, 1, 2, 3) |
                        __builtin_shufflevector(u, u, 4, 5, 6, 7));
  } else if constexpr (sizeof(V) == 32) {
    const vec16<uint64_t> joined =
        __builtin_shufflevector(u, u, 0, 1) | __builtin_shufflevector(u, u, 2, 3);
    return (joined[0] | joined[1]) != 0;
  } else {
    static_assert(sizeof(V) == 16);
    return (u[0] | u[1]) != 0;
  }
}

// Whether any lane of the float vectors shown to it is NaN. A loop that
// shows it every vector keeps kChains of them, shown in turn, so that the
// tests do not form one long dependency chain of their own.
template <class V>
struct NanWatch {
  static constexpr uint32_t kChains = 1;
  using Mask = vec<same_width_uint<std::remove_cvref_t<decltype(V{}[0])>>, sizeof(V)>;
  Mask seen{};
  void note(const V& x) { seen |= (Mask)(x != x); }
  bool any() const { return any_lane_set(seen); }
};
#ifdef VOQ_REDUCE_NAN_MASKS
// 512-bit vectors keep the test in a mask register: one ordered compare a
// vector, masked by the lanes still ordered. A comparison result in a vector
// register would cost two more instructions, and g++ lowers an OR of several
// of them element by element.
template <class T>
struct NanMaskWatch {
  using Lanes = std::conditional_t<sizeof(T) == 4, __mmask16, __mmask8>;
  static constexpr uint32_t kChains = 4;
  static constexpr Lanes kAll = static_cast<Lanes>(~Lanes{0});
  Lanes ordered = kAll;
  [[gnu::target(VOQ_REDUCE_AVX512)]] void note(const vec<T, 64>& x) {
    if constexpr (sizeof(T) == 4) {
      ordered = _mm512_mask_cmp_ps_mask(ordered, (__m512)x, (__m512)x, _CMP_ORD_Q);
    } else {
      ordered = _mm512_mask_cmp_pd_mask(ordered, (__m512d)x, (__m512d)x, _CMP_ORD_Q);
    }
  }
  bool any() const { return ordered != kAll; }
};
template <>
struct NanWatch<vec<float, 64>> : NanMaskWatch<float> {};
template <>
struct NanWatch<vec<double, 64>> : NanMaskWatch<double> {};
#endif

// Lanes `pos` to `pos` + Bytes / sizeof(T) - 1 of a run as one vector.
template <size_t Bytes, class T, bool Contig>
inline vec<T, Bytes> load_vec_of(const RunView<T, Contig>& run, uint64_t pos) {
  vec<T, Bytes> v;
  if constexpr (Contig) {
    std::memcpy(&v, run.at(pos), sizeof v);
  } else {
    for (uint32_t i = 0; i < Bytes / sizeof(T); ++i) v[i] = run[pos + i];
  }
  return v;
}
template <class T, bool Contig>
inline vec16<T> load_vec(const RunView<T, Contig>& run, uint64_t pos) {
  return load_vec_of<16>(run, pos);
}

// A hint to fetch the `Bytes` bytes that lie a fixed distance past `p` into
// the cache, for a contiguous loop that does so little per element that it
// runs ahead of the hardware's own prefetching. The addresses are formed as
// integers: they may lie past the buffer, which a prefetch never reads.
template <bool Contig, size_t Bytes>
inline void prefetch_ahead(const std::byte* p) {
  if constexpr (Contig) {
    constexpr uintptr_t ahead = 2048;
    const uintptr_t at = reinterpret_cast<uintptr_t>(p) + ahead;
    for (uintptr_t line = 0; line < Bytes; line += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(at + line));
    }
  }
}

// The lanes of a leaf held as vectors of VB bytes (see vec), lane k taking
// positions start + k, start + k + W, ... by `step`(lane vector, element
// vector) after the first group: lane k is element k % N of vector k / N.
template <bool Contig, class V, uint32_t K, class Step>
inline void vector_lanes(const ReduceLeafArgs& args, V (&lanes)[K], Step step) {
  using T = std::remove_cvref_t<decltype(lanes[0][0])>;
  constexpr size_t VB = sizeof(V);
  constexpr uint32_t N = VB / sizeof(T);
  constexpr uint32_t W = K * N;
  const RunView<T, Contig> run(args.run);
  const uint64_t groups = args.count / W;
  for (uint32_t j = 0; j < K; ++j) lanes[j] = load_vec_of<VB>(run, args.start + j * N);
  for (uint64_t g = 1; g < groups; ++g) {
    const uint64_t first = args.start + g * W;
    prefetch_ahead<Contig, W * sizeof(T)>(run.at(first));
    for (uint32_t j = 0; j < K; ++j) {
      lanes[j] = step(lanes[j], load_vec_of<VB>(run, first + j * N));
    }
  }
}

// v with its elements moved down by H: element k of the result is element
// k + H of v (the top H elements are unspecified).
template <uint32_t H, class V, size_t... I>
inline V elements_down(const V& v, std::index_sequence<I...>) {
  constexpr size_t N = sizeof...(I);
  return __builtin_shufflevector(v, v, ((I + H) % N)...);
}

// The elements of one vector folded by halving: element k takes
// merge(element k, element k + h) for h = N/2, N/4, ..., 1; returns element
// 0. Only the elements that a halving fold of an array reads are ever read.
template <class V, class Merge>
inline auto fold_vector(V v, Merge merge) {
  constexpr uint32_t N = sizeof(V) / sizeof(v[0]);
  [&]<size_t... H>(std::index_sequence<H...>) {
    // H = N/2, N/4, ..., 1 as the pack counts up.
    ((v = merge(v, elements_down<(N >> (H + 1))>(v, std::make_index_sequence<N>()))), ...);
  }(std::make_index_sequence<std::bit_width(N) - 1>());
  return v[0];
}

// The halving fold (see fold_lanes) of lanes held as vectors (see
// vector_lanes): the steps of at least one vector join whole vectors, the
// shorter ones each vector's upper elements into its lower ones. Lane k still
// takes merge(lane k, lane k + h) at every step h, so the bits are those of
// fold_lanes.
template <class V, uint32_t K, class Merge>
inline auto fold_vector_lanes(V (&lanes)[K], Merge merge) {
  for (uint32_t h = K / 2; h >= 1; h /= 2) {
    for (uint32_t j = 0; j < h; ++j) lanes[j] = merge(lanes[j], lanes[j + h]);
  }
  return fold_vector(lanes[0], merge);
}

// f16_order_key of every pattern of a vector, as 16-bit integers.
template <size_t Bytes>
inline vec<int16_t, Bytes> f16_order_keys(vec<uint16_t, Bytes> h) {
  using K = vec<int16_t, Bytes>;
  const K magnitude = (K)(h & 0x7FFF);
  const K sign = (K)h >> 15;
  return (magnitude ^ sign) - sign;
}

// The halving fold: lane k takes lane k + h for h = W/2, W/4, ..., 1.
template <class Acc, uint32_t W, class Merge>
inline Acc fold_lanes(Acc (&lanes)[W], Merge merge) {
  for (uint32_t h = W / 2; h >= 1; h /= 2) {
    for (uint32_t k = 0; k < h; ++k) lanes[k] = merge(lanes[k], lanes[k + h]);
  }
  return lanes[0];
}

// The lane order written out element by element: W lanes, lane k holding
// positions start + k, start + k + W, ... in order, then the halving fold.
// Reads the first group before it looks at the count, and nothing past the
// last whole group. It is the leaf of the operations without one of their
// own, and the baseline that an operation's own leaf may fall back on.
template <class Op, bool Contig>
typename Op::Acc lane_order_leaf(const ReduceLeafArgs& args) {
  using Acc = typename Op::Acc;
  constexpr uint32_t W = leaf_width<Op, Contig>;
  const RunView<typename Op::In, Contig> run(args.run);
  const uint64_t groups = args.count / W;
  Acc lanes[W];
  for (uint32_t k = 0; k < W; ++k) {
    const uint64_t pos = args.start + k;
    lanes[k] = Op::init(run[pos], run.index(pos));
  }
  for (uint64_t g = 1; g < groups; ++g) {
    const uint64_t first = args.start + g * W;
    for (uint32_t k = 0; k < W; ++k) {
      lanes[k] = Op::step(lanes[k], run[first + k], run.index(first + k));
    }
  }
  return fold_lanes(lanes, [](Acc a, Acc b) { return Op::merge(a, b); });
}

// The reduction kernels are compiled for the same instruction sets as the
// elementwise ones; every build runs the same operations in the same lane
// order (no FMA), so they give identical bits. `reduce_kernel_set` picks the
// processor's once per process. Operations that set kAvx512 have a 512-bit
// build too (their leaves hold their lanes in 64-byte vectors); the others
// take their AVX2 kernels there.
using Isa = KernelIsa;

// The byte width of the lane vectors of one instruction set's leaves.
template <Isa I>
inline constexpr size_t kVectorBytes = I == Isa::Avx512 ? 64 : 32;

// The leaf of an operation in the build of instruction set I. An operation's
// own leaf may take the vector width VB of the instruction set (32 or 64
// bytes), or the instruction set itself (`isa_leaf`), where it uses
// instructions of its own beyond the vector width.
template <class Op, bool Contig, Isa I>
typename Op::Acc leaf(const ReduceLeafArgs& args) {
  constexpr size_t VB = kVectorBytes<I>;
  if constexpr (requires { Op::template isa_leaf<Contig, I>(args); }) {
    return Op::template isa_leaf<Contig, I>(args);
  } else if constexpr (requires { Op::template leaf<Contig, VB>(args); }) {
    return Op::template leaf<Contig, VB>(args);
  } else if constexpr (requires { Op::template leaf<Contig>(args); }) {
    return Op::template leaf<Contig>(args);
  } else {
    return lane_order_leaf<Op, Contig>(args);
  }
}

template <class Op>
inline constexpr bool has_avx512_v = requires { requires Op::kAvx512; };


// Float sums and Welford split above 2048 elements at half the count rounded
// down to W (so the left part is never the longer) and merge left, right;
// every other operation makes one leaf call however long the stretch.
template <class Op, bool Contig, Isa I, class Self>
inline typename Op::Acc pairwise_body(const ReduceRunRecord& run, uint64_t start, uint64_t count) {
  if constexpr (Op::kPairwise) {
    if (count > REDUCE_PAIRWISE_LEAF_MAX) {
      constexpr uint32_t W = leaf_width<Op, Contig>;
      const uint64_t half = count / 2 / W * W;
      const typename Op::Acc left = Self::call(run, start, half);
      const typename Op::Acc right = Self::call(run, start + half, count - half);
      return Op::merge(left, right);
    }
  }
  return leaf<Op, Contig, I>(ReduceLeafArgs{run, start, count});
}

// The pairwise helper of one instruction set. The AVX2 and AVX-512 ones
// inline their leaf wholly (flatten), so the leaf's loops are compiled for
// their target too.
template <class Op, bool Contig, Isa I>
struct Pairwise;
template <class Op, bool Contig>
struct Pairwise<Op, Contig, Isa::Baseline> {
  static typename Op::Acc call(const ReduceRunRecord& run, uint64_t start, uint64_t count) {
    return pairwise_body<Op, Contig, Isa::Baseline, Pairwise>(run, start, count);
  }
};
template <class Op, bool Contig>
struct Pairwise<Op, Contig, Isa::Avx2> {
  [[gnu::target("avx2"), gnu::flatten]] static typename Op::Acc call(const ReduceRunRecord& run,
                                                                     uint64_t start,
                                                                     uint64_t count) {
    return pairwise_body<Op, Contig, Isa::Avx2, Pairwise>(run, start, count);
  }
};
template <class Op, bool Contig>
struct Pairwise<Op, Contig, Isa::Avx512> {
  [[gnu::target(VOQ_REDUCE_AVX512), gnu::flatten]] static typename Op::Acc call(
      const ReduceRunRecord& run, uint64_t start, uint64_t count) {
    return pairwise_body<Op, Contig, Isa::Avx512, Pairwise>(run, start, count);
  }
};

template <class Op>
inline void store_acc(std::byte* p, const typename Op::Acc& acc) {
  if constexpr (requires { Op::store(p, acc); }) {
    Op::store(p, acc);
  } else {
    store(p, acc);
  }
}

// All `count` elements into the one accumulator at `acc`: the leaf part
// through the pairwise helper, the tail one by one, then merged after the
// stored accumulator unless this run holds the first contribution.
template <class Op, bool Contig, Isa I>
inline void run_body(const void* params, const ReduceRunArgs& args) {
  using Acc = typename Op::Acc;
  VOQ_ASSERT(args.count != 0, "reduction kernel called with an empty run");
  const ReduceRunRecord record{params,
                               args.input,
                               args.input_len,
                               args.input_stride,
                               static_cast<uint64_t>(args.index_step),
                               args.index_base};
  const RunView<typename Op::In, Contig> run(record);
  constexpr uint32_t W = leaf_width<Op, Contig>;
  const uint64_t leaf_part = args.count / W * W;
  uint64_t pos = 1;
  Acc r;
  if (leaf_part != 0) {
    r = Pairwise<Op, Contig, I>::call(record, 0, leaf_part);
    pos = leaf_part;
  } else {
    r = Op::init(run[0], run.index(0));
  }
  for (; pos < args.count; ++pos) r = Op::step(r, run[pos], run.index(pos));
  if (args.index_base != 0) r = Op::merge(load<Acc>(args.acc), r);
  store_acc<Op>(args.acc, r);
}

// Rows: element k folds into accumulator k; all share the index `index_base`.
// Each accumulator meets one operation, so both layouts give the same bits.
// The run's fields are copied into locals first: stores into accumulators
// through a `std::byte` pointer could otherwise alias the run record and
// force a reload per element, which keeps the loop from vectorising.
template <class Op, bool Contig, bool Init>
inline void rows_body(const ReduceRunArgs& args) {
  using Acc = typename Op::Acc;
  using In = typename Op::In;
  const std::byte* __restrict input = args.input;
  std::byte* __restrict accs = args.acc;
  const uint64_t count = args.count;
  const uint64_t index = args.index_base;
  auto fold = [&](const std::byte* x_at, std::byte* acc) {
    const In x = load<In>(x_at);
    if constexpr (Init) {
      store_acc<Op>(acc, Op::init(x, index));
    } else {
      store_acc<Op>(acc, Op::step(load<Acc>(acc), x, index));
    }
  };
  if constexpr (Contig) {
    for (uint64_t k = 0; k < count; ++k) fold(input + k * sizeof(In), accs + k * sizeof(Acc));
  } else {
    const int64_t in_step = args.input_stride;
    const int64_t acc_step = args.acc_stride;
    for (uint64_t k = 0; k < count; ++k) {
      const auto offset = static_cast<int64_t>(k);
      fold(input + offset * in_step, accs + offset * acc_step);
    }
  }
}

// The kernels as the kernel sets hold them, one per instruction set.
template <class Op, bool Contig>
void run_kernel(const void* params, const ReduceRunArgs& args) {
  run_body<Op, Contig, Isa::Baseline>(params, args);
}
template <class Op, bool Contig>
[[gnu::target("avx2"), gnu::flatten]] void run_kernel_avx2(const void* params,
                                                           const ReduceRunArgs& args) {
  run_body<Op, Contig, Isa::Avx2>(params, args);
}
template <class Op, bool Contig, bool Init>
void rows_kernel(const void* /*params*/, const ReduceRunArgs& args) {
  rows_body<Op, Contig, Init>(args);
}
template <class Op, bool Contig, bool Init>
[[gnu::target("avx2"), gnu::flatten]] void rows_kernel_avx2(const void* /*params*/,
                                                            const ReduceRunArgs& args) {
  rows_body<Op, Contig, Init>(args);
}
template <class Op, bool Contig>
[[gnu::target(VOQ_REDUCE_AVX512), gnu::flatten]] void run_kernel_avx512(
    const void* params, const ReduceRunArgs& args) {
  run_body<Op, Contig, Isa::Avx512>(params, args);
}
template <class Op, bool Contig, bool Init>
[[gnu::target(VOQ_REDUCE_AVX512), gnu::flatten]] void rows_kernel_avx512(
    const void* /*params*/, const ReduceRunArgs& args) {
  rows_body<Op, Contig, Init>(args);
}

// The kernels of one instruction set.
template <class Op, bool Contig, Isa I>
constexpr ReduceKernel run_kernel_for() {
  if constexpr (I == Isa::Avx512) {
    return &run_kernel_avx512<Op, Contig>;
  } else if constexpr (I == Isa::Avx2) {
    return &run_kernel_avx2<Op, Contig>;
  } else {
    return &run_kernel<Op, Contig>;
  }
}
template <class Op, bool Contig, bool Init, Isa I>
constexpr ReduceKernel rows_kernel_for() {
  if constexpr (I == Isa::Avx512) {
    return &rows_kernel_avx512<Op, Contig, Init>;
  } else if constexpr (I == Isa::Avx2) {
    return &rows_kernel_avx2<Op, Contig, Init>;
  } else {
    return &rows_kernel<Op, Contig, Init>;
  }
}

// The short dtype name that kernel names carry ("f64", "c128").
template <class T>
constexpr std::string_view dtype_tag() {
#define VOQ_REDUCE_DTYPE_TAG(KIND, NAME, TYPE, CLS, WIDTH) \
  if constexpr (std::is_same_v<T, TYPE>)                   \
    return #NAME;                                          \
  else
  VOQ_SCALAR_TYPES(VOQ_REDUCE_DTYPE_TAG)
#undef VOQ_REDUCE_DTYPE_TAG
  return "";
}

// Operations whose accumulators hold where their element lies (argmax,
// argmin) say so.
template <class Op>
inline constexpr bool tracks_index_v = requires { requires Op::kTracksIndex; };

template <class Op>
void merge_after(std::byte* acc, const std::byte* part) {
  using Acc = typename Op::Acc;
  store_acc<Op>(acc, Op::merge(load<Acc>(acc), load<Acc>(part)));
}

template <class Op, Isa I = Isa::Baseline>
constexpr ReduceKernelSet make_kernel_set(std::string_view op_name) {
  using Acc = typename Op::Acc;
  return ReduceKernelSet{op_name,
                         dtype_tag<typename Op::In>(),
                         run_kernel_for<Op, false, I>(),
                         run_kernel_for<Op, true, I>(),
                         rows_kernel_for<Op, false, true, I>(),
                         rows_kernel_for<Op, true, true, I>(),
                         rows_kernel_for<Op, false, false, I>(),
                         rows_kernel_for<Op, true, false, I>(),
                         static_cast<uint16_t>(sizeof(Acc)),
                         static_cast<uint16_t>(alignof(Acc)),
                         leaf_width<Op, false>,
                         leaf_width<Op, true>,
                         tracks_index_v<Op> ? nullptr : &merge_after<Op>};
}

// The kernel sets of one kernel operation, indexed by the input's `ScalarKind`,
// per instruction set.
struct KernelTable {
  std::array<ReduceKernelSet, SCALAR_KIND_COUNT> sets{};
  std::array<ReduceKernelSet, SCALAR_KIND_COUNT> sets_avx2{};
  std::array<ReduceKernelSet, SCALAR_KIND_COUNT> sets_avx512{};
  std::array<bool, SCALAR_KIND_COUNT> present{};

  const ReduceKernelSet* find(ScalarKind kind, Isa isa = Isa::Baseline) const {
    const auto k = static_cast<size_t>(kind);
    if (k >= SCALAR_KIND_COUNT || !present[k]) return nullptr;
    switch (isa) {
      case Isa::Avx512:
        return &sets_avx512[k];
      case Isa::Avx2:
        return &sets_avx2[k];
      case Isa::Baseline:
        break;
    }
    return &sets[k];
  }
};

// The table of one operation from the scalar-kind list: `OpFor<T>::type` is
// the operation struct for input type T, or void where the pair does not
// exist. Pairs that map to one operation struct share its kernels.
template <template <class> class OpFor>
constexpr KernelTable make_kernel_table(std::string_view op_name) {
  KernelTable table;
  auto add = [&]<class T>(std::type_identity<T>) {
    using Op = typename OpFor<T>::type;
    if constexpr (!std::is_void_v<Op>) {
      const auto k = static_cast<size_t>(scalar_kind_of<T>);
      table.sets[k] = make_kernel_set<Op>(op_name);
      table.sets_avx2[k] = make_kernel_set<Op, Isa::Avx2>(op_name);
      if constexpr (has_avx512_v<Op>) {
        table.sets_avx512[k] = make_kernel_set<Op, Isa::Avx512>(op_name);
      } else {
        table.sets_avx512[k] = table.sets_avx2[k];
      }
      table.present[k] = true;
    }
  };
#define VOQ_REDUCE_ADD_SET(KIND, NAME, TYPE, CLS, WIDTH) add(std::type_identity<TYPE>{});
  VOQ_SCALAR_TYPES(VOQ_REDUCE_ADD_SET)
#undef VOQ_REDUCE_ADD_SET
  return table;
}

// The tables, one per kernel operation, each defined in the translation unit
// that instantiates its family.
const KernelTable& sum_kernel_table();
const KernelTable& product_kernel_table();
const KernelTable& welford_kernel_table();
const KernelTable& argmax_kernel_table();
const KernelTable& argmin_kernel_table();
const KernelTable& max_kernel_table();
const KernelTable& min_kernel_table();
const KernelTable& all_kernel_table();
const KernelTable& any_kernel_table();

}  // namespace voq::reduce_detail

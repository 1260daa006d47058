/*
 * Instantiates its kernel sets at compile time from two small policy structs, one widening 64-bit
 * integers to 128 bits and one widening f16 to f32. A caller gets a pointer to a constant with
 * static storage, so it owns nothing and the pointer stays valid for the whole program.
 */
#include "ops/reduction/wide_sum_kernels.h"

#include "ops/reduction/reduce_kernel_impl.h"

namespace voq {
namespace {

template <class InT, class AccT>
struct WideSum {
  using In = InT;
  using Acc = AccT;
  static constexpr uint32_t kLeafWidth = 16;
  // Integer addition gives the same total in any order, so this sum needs no pairwise splits; the
  // float sum below rounds as it adds and keeps them.
  static constexpr bool kPairwise = false;
  static constexpr Acc init(In x, uint64_t) { return static_cast<Acc>(x); }
  static constexpr Acc merge(Acc a, Acc b) { return a + b; }
  static constexpr Acc step(Acc a, In x, uint64_t) { return a + static_cast<Acc>(x); }
};

// The f16 sum's leaf widths and pairwise splits, with f32 lanes.
struct HalfSumInF32 {
  using In = f16;
  using Acc = float;
  static constexpr uint32_t kLeafWidth = 64;
  static constexpr bool kPairwise = true;
  static constexpr Acc init(In x, uint64_t) { return x.to_float(); }
  static constexpr Acc merge(Acc a, Acc b) { return a + b; }
  static constexpr Acc step(Acc a, In x, uint64_t) { return a + x.to_float(); }
};

constexpr ReduceKernelSet kSigned =
    reduce_detail::make_kernel_set<WideSum<int64_t, __int128>>("wide_sum");
constexpr ReduceKernelSet kUnsigned =
    reduce_detail::make_kernel_set<WideSum<uint64_t, unsigned __int128>>("wide_sum");
constexpr ReduceKernelSet kHalf = reduce_detail::make_kernel_set<HalfSumInF32>("wide_sum");

}  // namespace

const ReduceKernelSet* wide_sum_kernel_set(ScalarKind input) {
  switch (input) {
    case ScalarKind::I64:
      return &kSigned;
    case ScalarKind::U64:
      return &kUnsigned;
    case ScalarKind::F16:
      return &kHalf;
    default:
      return nullptr;
  }
}

}  // namespace voq

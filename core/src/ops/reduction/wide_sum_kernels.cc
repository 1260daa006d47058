#include "ops/reduction/wide_sum_kernels.h"

#include "ops/reduction/reduce_kernel_impl.h"

namespace voq {
namespace {

template <class InT, class AccT>
struct WideSum {
  using In = InT;
  using Acc = AccT;
  static constexpr uint32_t kContigWidth = 16;
  static constexpr bool kPairwise = false;
  static constexpr Acc init(In x, uint64_t) { return static_cast<Acc>(x); }
  static constexpr Acc merge(Acc a, Acc b) { return a + b; }
  static constexpr Acc step(Acc a, In x, uint64_t) { return a + static_cast<Acc>(x); }
};

constexpr ReduceKernelSet kSigned =
    reduce_detail::make_kernel_set<WideSum<int64_t, __int128>>("wide_sum");
constexpr ReduceKernelSet kUnsigned =
    reduce_detail::make_kernel_set<WideSum<uint64_t, unsigned __int128>>("wide_sum");

}  // namespace

const ReduceKernelSet* wide_sum_kernel_set(ScalarKind input) {
  if (input == ScalarKind::I64) return &kSigned;
  if (input == ScalarKind::U64) return &kUnsigned;
  return nullptr;
}

}  // namespace voq

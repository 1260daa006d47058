// The reduction kernels: the functions that fold runs of input elements into
// accumulators, one family per pair of kernel operation and input dtype.
//
// The n-d runner hands every innermost run to the pair's kernel set as a
// `ReduceRunArgs`; the set picks one of its six kernels (whole run or rows,
// initialising or accumulating, strided or contiguous). A whole-run kernel
// cuts its run into a leaf part, a multiple of the leaf width W, and a tail;
// the leaf part goes through the pair's pairwise helper to its leaf, which
// reduces it in W independent lanes folded by halving. Float sums and Welford
// states split the leaf part in halves above 2048 elements. This order is the
// contract: every floating-point result is a fixed function of the data and
// its layout, the same on every machine and every vector path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ops/elementwise/kernel.h"
#include "scalar_type.h"
#include "util/nd_iter_unordered.h"

namespace voq {

// The kernel operations. `Sum` serves the sum and the mean, `Welford` the
// variance and the standard deviation.
enum class ReduceOp : uint8_t { Sum, Product, Welford, ArgMax, ArgMin, Max, Min, All, Any };

// The accumulator of `Welford` for every real input: the running mean, the sum
// of squared deviations from it, and the element count.
struct WelfordState {
  double mean = 0.0;
  double m2 = 0.0;
  uint64_t count = 0;
};
// The same for complex inputs; `m2` sums the squared moduli of the deviations.
struct ComplexWelfordState {
  double mean_re = 0.0;
  double mean_im = 0.0;
  double m2 = 0.0;
  uint64_t count = 0;
};
static_assert(sizeof(WelfordState) == 24 && alignof(WelfordState) == 8);
static_assert(sizeof(ComplexWelfordState) == 32 && alignof(ComplexWelfordState) == 8);

// The accumulator of `ArgMax` and `ArgMin`: the flat reduced index of the
// element held and its value, bit for bit as read (a `bool` as 0 or 1).
template <class T>
struct ArgAccumulator {
  uint64_t index;
  T value;
};
static_assert(sizeof(ArgAccumulator<double>) == 16 && alignof(ArgAccumulator<double>) == 8);
static_assert(sizeof(ArgAccumulator<bool>) == 16);

// What a whole-run kernel hands its pairwise helper and leaves: the input side
// of its `ReduceRunArgs`. Lives in the run kernel's frame for its call.
struct ReduceRunRecord {
  const void* params;  // the operation's parameters; no kernel reads them
  const std::byte* input;
  uint64_t input_len;  // never read: the runner keeps runs inside the buffer
  int64_t input_stride;
  uint64_t index_step;  // wrapping 64-bit, read by argmax and argmin only
  uint64_t index_base;
};

// The argument of a leaf: run positions start to start + count - 1, where
// count is a positive multiple of the leaf width. A strided leaf finds
// position i at input + i * input_stride, a contiguous one at
// input + i * item size.
struct ReduceLeafArgs {
  const ReduceRunRecord& run;
  uint64_t start;
  uint64_t count;
};

// Every kernel: (the operation's parameters, unread; the run). Kernels write
// only accumulators, allocate nothing and report no error; a whole run of
// 0 elements is a broken caller and stops the call.
using ReduceKernel = void (*)(const void* params, const ReduceRunArgs& args);

// Merges `part`, what a whole-run kernel leaves in a fresh accumulator, after
// the accumulator at `acc`, as the whole-run kernels merge a run's result.
using ReduceMerge = void (*)(std::byte* acc, const std::byte* part);

// The six kernels of one pair of kernel operation and input dtype.
struct ReduceKernelSet {
  // The kernels are named op_dtype_kind: "sum" "f64" gives sum_f64_run_strided.
  std::string_view op_name;
  std::string_view dtype_name;
  ReduceKernel run_strided;
  ReduceKernel run_contig;
  ReduceKernel rows_init_strided;
  ReduceKernel rows_init_contig;
  ReduceKernel rows_acc_strided;
  ReduceKernel rows_acc_contig;
  uint16_t acc_size;
  uint16_t acc_alignment;
  uint32_t width_strided;  // the leaf width W of each layout
  uint32_t width_contig;
  // Set where a run's result does not depend on where the run lies in the
  // reduced index (every operation but argmax and argmin): one run's result
  // then serves every fold that meets the same elements, whatever came
  // before them.
  ReduceMerge merge_after;

  // The kernel selector: a whole run goes to a whole-run kernel; a row whose
  // index base is 0 holds the first contribution to its accumulators and
  // initialises them without reading; any other row accumulates.
  ReduceKernel select(const ReduceRunArgs& args, bool whole_run, bool contiguous) const {
    if (whole_run) return contiguous ? run_contig : run_strided;
    if (args.index_base == 0) return contiguous ? rows_init_contig : rows_init_strided;
    return contiguous ? rows_acc_contig : rows_acc_strided;
  }
  void operator()(const void* params, const ReduceRunArgs& args, bool whole_run,
                  bool contiguous) const {
    select(args, whole_run, contiguous)(params, args);
  }
};

// The kernel set of a pair, or nullptr when the operation does not take the
// dtype (complex max, bool product, ...). `Max` and `Min` of bool are the
// logical OR and AND; u64 sums and products share the i64 kernels.
const ReduceKernelSet* reduce_kernel_set(ReduceOp op, ScalarKind input);

// The same for one instruction set: the AVX-512 or AVX2 kernels (only where
// the machine runs them) or the baseline ones. All give identical bits; the
// one above picks the widest the machine runs.
const ReduceKernelSet* reduce_kernel_set_for(ReduceOp op, ScalarKind input, KernelIsa isa);

// The leaf width W of a pair and layout (the lane count of its leaves and the
// unit its whole runs are cut by); 0 for a pair without kernels.
uint32_t reduce_leaf_width(ReduceOp op, ScalarKind input, bool contiguous);

// The largest stretch a float sum or Welford leaf takes in one call.
inline constexpr uint64_t REDUCE_PAIRWISE_LEAF_MAX = 2048;

}  // namespace voq

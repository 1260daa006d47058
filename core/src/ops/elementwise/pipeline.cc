#include "ops/elementwise/pipeline.h"

#include <algorithm>
#include <array>
#include <optional>

#include "ops/elementwise/staging.h"
#include "panic.h"
#include "util/iter/strides.h"
#include "util/nd_iter_unordered.h"
#include "util/stream_store.h"

namespace voq {
namespace {

template <size_t SIDES>
NdIterPlan<SIDES> plan_sides(std::span<const uint64_t> extents,
                             const std::array<std::span<const int64_t>, SIDES>& strides,
                             const std::array<ItemLayout, SIDES>& layouts) {
  if constexpr (SIDES == 2) {
    return nd_iter_unordered_plan_single(extents, strides, layouts, {true, true});
  } else {
    return nd_iter_unordered_plan(extents, strides, layouts, {true, true, true});
  }
}

inline const std::byte* at(const std::byte* base, int64_t offset) {
  return base + static_cast<ptrdiff_t>(offset);
}
inline std::byte* at(std::byte* base, int64_t offset) {
  return base + static_cast<ptrdiff_t>(offset);
}

// The number of elements when every side is laid out row-major and
// contiguous over `extents` (dimensions of extent 1 aside), else 0. Such a
// region is one forward run over all elements, the run the plan would make
// after merging every dimension, so the pipeline can walk it without
// planning: the case of every piece of a plain chain.
template <size_t SIDES>
uint64_t row_major_count(std::span<const uint64_t> extents,
                         const std::array<std::span<const int64_t>, SIDES>& strides,
                         const std::array<ItemLayout, SIDES>& layouts) {
  uint64_t count = 1;
  for (size_t k = 0; k < SIDES; ++k) {
    if (layouts[k].itemsize == 0) return 0;
    uint64_t expected = layouts[k].itemsize;
    for (size_t d = extents.size(); d-- > 0;) {
      if (extents[d] == 1) continue;
      if (strides[k][d] != static_cast<int64_t>(expected)) return 0;
      if (__builtin_mul_overflow(expected, extents[d], &expected)) return 0;
    }
    count = expected / layouts[k].itemsize;
  }
  return count;
}

// A destination that the read streams into (see ReadContext::streams_into)
// gets each chunk computed into a scratch block that stays in the
// first-level cache and copied out with stream stores, so the destination's
// lines are never read first: a fifth to a third of the memory traffic of a
// chain over large arrays. The values are the kernel's own; only the way
// they reach memory differs.
inline constexpr size_t STREAM_SCRATCH_BYTES = size_t{1} << 13;

// One generic body for both arities. N inputs, N + 1 sides (output first).
template <size_t N>
void run_pipeline(StridedBuf& output, const Dtype& out_dtype,
                  std::span<const OperandView, N> inputs, KernelContext& kc,
                  const KernelSet& kernels, std::span<const uint64_t> region_extents,
                  BufPool& pool, bool stream_output = false) {
  constexpr size_t SIDES = N + 1;
  static_assert(N >= 1 && N <= 2);
  const size_t ndim = region_extents.size();
  VOQ_ASSERT(ndim <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");

  std::array<std::span<const int64_t>, SIDES> strides;
  std::array<ItemLayout, SIDES> layouts;
  strides[0] = output.strides().span();
  layouts[0] = item_layout(out_dtype);
  for (size_t k = 0; k < N; ++k) {
    strides[k + 1] = inputs[k].strides();
    layouts[k + 1] = item_layout(inputs[k].dtype());
  }
  for (auto& side : strides) {
    VOQ_ASSERT(side.size() >= ndim, "index out of bounds: a view has fewer strides than ndim");
    side = side.first(ndim);
  }

  // A dimension along which no side moves is evaluated once.
  Dims extents = Dims::from(region_extents);
  for (size_t d = 0; d < ndim; ++d) {
    if (extents[d] == 0) return;
    bool moves = false;
    for (const auto& side : strides) moves = moves || side[d] != 0;
    if (!moves) extents[d] = 1;
  }

  std::byte* const out_base = output.data_mut().data();
  std::array<const std::byte*, N> in_base;
  for (size_t k = 0; k < N; ++k) in_base[k] = inputs[k].base();
  const auto out_itemsize = static_cast<uint64_t>(layouts[0].itemsize);

  if (const uint64_t count = row_major_count<SIDES>(extents.span(), strides, layouts)) {
    const ElementwiseKernel kernel = kernels.select(true, true);
    VOQ_ASSERT(kernel != nullptr, "assertion failed: kernel set has every variant");
    alignas(64) std::byte scratch[STREAM_SCRATCH_BYTES];
    const uint64_t chunk = stream_output ? STREAM_SCRATCH_BYTES / out_itemsize : PIPELINE_CHUNK;
    for (uint64_t done = 0; done < count;) {
      const uint64_t n = std::min(chunk, count - done);
      for (size_t k = 0; k < N; ++k) {
        const int64_t itemsize = layouts[k + 1].itemsize;
        kc.inputs[k] = RunCursor{in_base[k] + done * itemsize, itemsize};
      }
      std::byte* const dst = out_base + done * out_itemsize;
      kernel(&kc, stream_output ? scratch : dst, n * out_itemsize,
             static_cast<int64_t>(out_itemsize), n);
      if (stream_output) stream_store(dst, scratch, n * out_itemsize);
      done += n;
    }
    if (stream_output) stream_store_fence();
    return;
  }

  const NdIterPlan<SIDES> plan = plan_sides<SIDES>(extents.span(), strides, layouts);
  uint64_t chunk = std::min<uint64_t>(plan.count(), PIPELINE_CHUNK);
  VOQ_ASSERT(chunk != 0, "assertion failed: step != 0");

  std::array<int64_t, SIDES> inner_strides;
  std::array<bool, SIDES> contiguous;
  for (size_t k = 0; k < SIDES; ++k) {
    inner_strides[k] = plan.inner_stride(k);
    contiguous[k] = plan.contiguous[k];
  }
  std::array<bool, SIDES> stage;
  plan_staging(stage, inner_strides, contiguous, plan.count());
  // Taken once per call, in side order, and given back in side order.
  std::array<std::optional<StagingBuffer>, N> staging;
  for (size_t k = 0; k < N; ++k) {
    if (stage[k + 1]) chunk = std::min(chunk, staged_chunk(layouts[k + 1].itemsize));
  }
  bool inputs_contiguous = true;
  for (size_t k = 0; k < N; ++k) {
    if (stage[k + 1]) {
      staging[k].emplace(pool, chunk, layouts[k + 1].itemsize, layouts[k + 1].alignment);
    }
    inputs_contiguous = inputs_contiguous && (contiguous[k + 1] || stage[k + 1]);
  }
  const ElementwiseKernel kernel = kernels.select(inputs_contiguous, contiguous[0]);
  VOQ_ASSERT(kernel != nullptr, "assertion failed: kernel set has every variant");

  // One innermost run: pieces of `chunk` elements (the last may be shorter).
  // Offsets stay integers until a piece's address is formed, so no pointer is
  // ever stepped past its buffer.
  auto process_run = [&](const RunOffsets<SIDES>& offsets, uint64_t len,
                         const RunOffsets<SIDES>& run_strides) {
    RunOffsets<SIDES> offset = offsets;
    RunOffsets<SIDES> step;
    for (size_t k = 0; k < SIDES; ++k) step[k] = wrapping_mul(run_strides[k], chunk);
    const int64_t out_stride = run_strides[0];
    for (uint64_t remaining = len; remaining != 0;) {
      const uint64_t n = std::min(chunk, remaining);
      for (size_t k = 0; k < N; ++k) {
        const std::byte* source = at(in_base[k], offset[k + 1]);
        kc.inputs[k] = staging[k] ? RunCursor{staging[k]->run_for(source), layouts[k + 1].itemsize}
                                  : RunCursor{source, run_strides[k + 1]};
      }
      const uint64_t span = out_itemsize + (n - 1) * static_cast<uint64_t>(out_stride);
      kernel(&kc, at(out_base, offset[0]), span, out_stride, n);
      for (size_t k = 0; k < SIDES; ++k) offset[k] = wrapping_add(offset[k], step[k]);
      remaining -= n;
    }
  };
  for_each_run(plan, process_run);

  for (auto& buffer : staging) buffer.reset();
}

template <size_t N>
StridedBuf apply_elementwise(std::span<const OperandView, N> inputs, KernelContext& kc,
                             const KernelSet& kernels, const Dtype& out_dtype,
                             std::span<const uint64_t> extents, ReadContext& ctx,
                             StridedBuf* out) {
  StridedBuf output = output_buf_for_region(extents, inputs, out_dtype, ctx.pool(), out);
  const bool stream = out != nullptr && ctx.streams_into(output.data_mut());
  run_pipeline<N>(output, out_dtype, inputs, kc, kernels, extents, ctx.pool(), stream);
  return output;
}

}  // namespace

void run_unary_pipeline(StridedBuf& output, const Dtype& out_dtype, const OperandView& input,
                        KernelContext& kc, const KernelSet& kernels,
                        std::span<const uint64_t> extents, BufPool& pool) {
  run_pipeline<1>(output, out_dtype, std::span<const OperandView, 1>(&input, 1), kc, kernels,
                  extents, pool);
}

void run_binary_pipeline(StridedBuf& output, const Dtype& out_dtype,
                         std::span<const OperandView, 2> inputs, KernelContext& kc,
                         const KernelSet& kernels, std::span<const uint64_t> extents,
                         BufPool& pool) {
  run_pipeline<2>(output, out_dtype, inputs, kc, kernels, extents, pool);
}

StridedBuf apply_unary_op(const OperandView& input, KernelContext& kc, const KernelSet& kernels,
                          const Dtype& out_dtype, std::span<const uint64_t> extents,
                          ReadContext& ctx, StridedBuf* out) {
  return apply_elementwise<1>(std::span<const OperandView, 1>(&input, 1), kc, kernels, out_dtype,
                              extents, ctx, out);
}

StridedBuf apply_binary_op(std::span<const OperandView, 2> inputs, KernelContext& kc,
                           const KernelSet& kernels, const Dtype& out_dtype,
                           std::span<const uint64_t> extents, ReadContext& ctx, StridedBuf* out) {
  return apply_elementwise<2>(inputs, kc, kernels, out_dtype, extents, ctx, out);
}

}  // namespace voq

// The elementwise pipeline: evaluates one operation over one read region.
//
// The caller has read every input over the region into an `OperandView`. The
// pipeline plans the n-d iteration of output and inputs together (merging
// and ordering dimensions by memory layout), stages broadcast inputs into
// contiguous scratch runs, cuts every innermost run into pieces of at most
// PIPELINE_CHUNK elements (fewer when an input is staged: `staged_chunk`),
// points the input cursors of the `KernelContext` at each piece and calls the
// kernel variant that the contiguity of the sides selects, the same variant
// for the whole call.
#pragma once

#include <cstdint>
#include <span>

#include "dtype.h"
#include "ops/elementwise/kernel.h"
#include "ops/elementwise/operand_view.h"
#include "read_context.h"
#include "storage/buf.h"
#include "util/buf_pool.h"

namespace voq {

// At most this many elements per kernel call.
inline constexpr uint64_t PIPELINE_CHUNK = 8192;

// Evaluates over a region of `extents` (at most NDIM_MAX): writes every
// element of `output` (a writable buffer of `out_dtype` whose strides and
// base address the region) from the input views, whose strides and base
// address the same region. An extent of 0 calls nothing; a dimension along
// which no side moves is evaluated once. Scratch comes from `pool` and goes
// back before the call returns. Internal failures and a kernel's own stop
// pass through; nothing else fails.
void run_unary_pipeline(StridedBuf& output, const Dtype& out_dtype, const OperandView& input,
                        KernelContext& kc, const KernelSet& kernels,
                        std::span<const uint64_t> extents, BufPool& pool);
void run_binary_pipeline(StridedBuf& output, const Dtype& out_dtype,
                         std::span<const OperandView, 2> inputs, KernelContext& kc,
                         const KernelSet& kernels, std::span<const uint64_t> extents,
                         BufPool& pool);

// The apply step of every one- and two-input read: the output buffer (`out`
// reborrowed with its own strides, or a pooled buffer of `out_dtype` laid out
// after the inputs), the pipeline, and that buffer returned. `out` must have
// passed check_out_buffer. A pooled output goes back to the pool when a stop
// passes through.
StridedBuf apply_unary_op(const OperandView& input, KernelContext& kc, const KernelSet& kernels,
                          const Dtype& out_dtype, std::span<const uint64_t> extents,
                          ReadContext& ctx, StridedBuf* out);
StridedBuf apply_binary_op(std::span<const OperandView, 2> inputs, KernelContext& kc,
                           const KernelSet& kernels, const Dtype& out_dtype,
                           std::span<const uint64_t> extents, ReadContext& ctx, StridedBuf* out);

}  // namespace voq

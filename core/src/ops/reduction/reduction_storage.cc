/*
 * Turns a reduction request into an array node and carries out its reads. Construction looks up
 * the constants for the kind and input dtype, drops the reduced dims from the input's shape and
 * layout hint, and wraps both in a `Reduction<K>` for the input's scalar kind. A read hands the
 * engine three callbacks (fold, finish, fill) that reach the constants and `ddof` through an
 * untyped env pointer. Outside a read plan, outputs small enough to keep are stored in the context
 * under the node's id and region, and later requests copy from them. The fold entry points use the
 * same callbacks but give the fold ownership of the env.
 */
#include "ops/reduction/reduction_storage.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "ops/reduction/reduce_engine.h"
#include "panic.h"
#include "read_context.h"
#include "read_plan.h"
#include "util/iter/strides.h"
#include "util/nd_iter_unordered.h"

namespace voq {
namespace {

enum class EmptyCheck : bool { Allowed, Refused };

// Validates `dims`, then rebuilds the shape and each part of the layout hint over the kept dims,
// which stay in input order. An empty `dims` list reduces nothing: every dim is kept and `n` stays
// 1.
Result<ReductionLayout> build_layout(const ArrayMeta& input, std::span<const uint64_t> dims,
                                     EmptyCheck empty) {
  const size_t ndim = input.shape.size();
  const LayoutHint& h = input.params.hint;
  ReducedDims reduced;
  reduced.len = static_cast<uint8_t>(ndim);
  for (uint64_t d : dims) {
    // The bound is tested before `reduced[d]` is read, because `d` comes straight from the caller
    // and indexes the flags.
    if (d >= ndim) {
      return fail(ErrorKind::InvalidArgument, "dim {} out of bounds for array of ndim {}", d, ndim);
    }
    if (reduced[d]) return fail(ErrorKind::InvalidArgument, "duplicate dim {}", d);
    reduced.flags[d] = 1;
  }
  // Reduced dims alone are tested, so a kept dim of extent 0 passes. Shape [0, 3] reduced over dim
  // 1 gives an output of shape [0], while reducing it over dim 0 is refused.
  if (empty == EmptyCheck::Refused) {
    for (size_t d = 0; d < ndim; ++d) {
      if (reduced[d] && input.shape[d] == 0) {
        return fail(ErrorKind::InvalidArgument, "reduction on empty dimension not supported");
      }
    }
  }

  // `block_shape` is indexed for every dim below, so it must reach `ndim`. The fixed dims and
  // weights may be shorter, as their loops stop at their own length.
  VOQ_ASSERT(
      h.block_shape.size() >= ndim && h.fixed_dims.len() <= ndim && h.dim_weights.size() <= ndim,
      "assertion failed: the input's layout hint covers its dims");
  ReductionLayout out;
  out.reduced = reduced;
  BlockShape block_shape;
  // The number of input elements folded into one output element: the product of the reduced
  // extents, and 0 as soon as one of them is 0.
  uint64_t n = 1;
  for (size_t d = 0; d < ndim; ++d) {
    if (reduced[d]) {
      n *= input.shape[d];
    } else {
      out.out_shape.push_back(input.shape[d]);
      block_shape.push_back(h.block_shape[d]);
    }
  }
  // Bit positions count kept dims, not input dims. With dims 0 and 2 fixed out of three and dim 1
  // reduced, bits 101 of length 3 become 11 of length 2.
  uint8_t fixed_bits = 0;
  uint8_t fixed_len = 0;
  for (size_t d = 0; d < h.fixed_dims.len(); ++d) {
    if (reduced[d]) continue;
    if (h.fixed_dims.get(d)) fixed_bits |= static_cast<uint8_t>(1u << fixed_len);
    ++fixed_len;
  }
  DimWeights weights;
  for (size_t d = 0; d < h.dim_weights.size(); ++d) {
    if (!reduced[d]) weights.push_back(h.dim_weights[d]);
  }
  // Each kept entry is renumbered by subtracting the reduced dims below it, and the relative order
  // survives. With dim 0 reduced, the order [2, 0, 1] becomes [1, 0].
  DimList order;
  for (uint8_t d : h.dim_order) {
    VOQ_ASSERT(d < ndim, "assertion failed: dim_order entry < ndim");
    if (reduced[d]) continue;
    uint8_t below = 0;
    for (size_t e = 0; e < d; ++e) below += reduced[e] ? 1 : 0;
    order.push_back(static_cast<uint8_t>(d - below));
  }
  // Every input element of a reduced stretch is read for one output element.
  const double factor = static_cast<double>(n + 4);
  // With 100 elements per output and an input weight of 2, the factor is 104 and the total 208.
  // The added 4 keeps the factor positive when a reduced extent is 0.
  const auto total = static_cast<float>(static_cast<double>(h.total_weight) * factor);
  out.layout = make_layout_hint(block_shape.span(), Bitmap(fixed_bits, fixed_len), weights.span(),
                                order.span(), total);
  return out;
}

}  // namespace

std::string_view reduction_name(ReductionKind kind) {
  static constexpr std::string_view kNames[] = {
      "Sum",    "Product", "Mean", "Variance", "StandardDeviation", "Max", "Min",
      "ArgMax", "ArgMin",  "All",  "Any",
  };
  // This checks the number of names and not their order. The table is indexed by the enum's value,
  // so a new kind's name must go at the matching position.
  static_assert(std::size(kNames) == REDUCTION_KIND_COUNT);
  return kNames[static_cast<size_t>(kind)];
}

Result<ReductionLayout> build_reduction(const ArrayMeta& input, std::span<const uint64_t> dims) {
  return build_layout(input, dims, EmptyCheck::Allowed);
}
Result<ReductionLayout> build_reduction_nonempty(const ArrayMeta& input,
                                                 std::span<const uint64_t> dims) {
  return build_layout(input, dims, EmptyCheck::Refused);
}
Result<ReductionLayout> build_variance_reduction(const ArrayMeta& input,
                                                 std::span<const uint64_t> dims) {
  return build_layout(input, dims, EmptyCheck::Refused);
}
// The span covers the by-value parameter `dim`, which is enough because the layout is complete
// when the call returns and holds no view of it.
Result<ReductionLayout> build_arg_reduction(const ArrayMeta& input, uint64_t dim) {
  return build_layout(input, std::span<const uint64_t>(&dim, 1), EmptyCheck::Refused);
}

namespace {

// What the closures of one read see: the pair's constants and `ddof`.
struct ReadEnv {
  // This pointer and `ddof` lead into the `Reduction` that fills the env, so that node must
  // outlive every callback made with it.
  const ReductionConstants* constants;
  const double* ddof;
  ItemLayout input_layout;
};

// Folds one block into its accumulators, run by run. The engine passes `env` back untyped, so it
// must point to a `ReadEnv` whose constants match the accumulator layout in `block`.
void fold_block(const void* env, const ReduceBlockArgs& block) {
  const auto& e = *static_cast<const ReadEnv*>(env);
  const ReduceKernelSet& kernels = *e.constants->kernels;
  nd_iter_unordered_run(block.extents, block.input.data(), block.input.strides().span(),
                        std::span<std::byte>(block.acc, block.acc_len), block.acc_strides,
                        block.index_strides, block.index_base, e.input_layout,
                        ItemLayout{e.constants->acc_size, e.constants->acc_alignment},
                        block.fold_order,
                        [&](const ReduceRunArgs& run, bool whole_run, bool contiguous) {
                          // A partial or short run goes straight to the kernel set. A whole run of
                          // at least `kMinRun` elements goes through the memo, with the kernel
                          // picked up front; `select` gets a literal true because this test has
                          // settled it.
                          if (!whole_run || run.count < FoldRunMemo::kMinRun) {
                            return kernels(e.ddof, run, whole_run, contiguous);
                          }
                          FoldRunMemo::fold_whole_run(
                              kernels.select(run, true, contiguous), kernels.merge_after, e.ddof,
                              std::bit_cast<uint64_t>(*e.ddof), run, e.constants->acc_size);
                        });
}
// `ddof` is passed whatever the kind. The variance and deviation formulas use it, while the
// copies, means and index extraction ignore it.
void finish_run(const void* env, const ReduceFinishArgs& run) {
  const auto& e = *static_cast<const ReadEnv*>(env);
  e.constants->finish(*e.ddof, run);
}
// For a mean, an extremum or an arg reduction the constant is `fill_none`, which asserts that
// `count` is 0.
void fill_run(const void* env, std::byte* out, uint64_t count, int64_t stride) {
  const auto& e = *static_cast<const ReadEnv*>(env);
  e.constants->fill_empty(*e.ddof, out, count, stride);
}

// The bytes of a region's elements; saturates, as any size beyond the memo's
// budget is simply too large to keep.
uint64_t region_byte_size(std::span<const Range> region, uint64_t itemsize) {
  uint64_t bytes = itemsize;
  for (const Range& range : region) {
    // An inverted range is caught before its length is taken and reported as the largest size, so
    // it is treated as too big to keep. Ranges [0, 3) and [2, 6) of 8-byte items give 96.
    if (range.begin > range.end || __builtin_mul_overflow(bytes, range.len(), &bytes)) {
      return std::numeric_limits<uint64_t>::max();
    }
  }
  return bytes;
}

// The part `region` of a kept output (row-major over `kept_extents`, whose
// first element is the region's `kept_origin`) copied into `out` or a pooled
// buffer laid out as the engine lays out its own.
Result<StridedBuf> copy_kept_output(std::span<const std::byte> kept,
                                    std::span<const uint64_t> kept_extents,
                                    std::span<const uint64_t> kept_origin,
                                    std::span<const Range> region, const Dtype& dtype,
                                    ReadContext& ctx, StridedBuf* out,
                                    std::span<const uint8_t> dim_order) {
  // Both checks come before the destination view is made, so a caller's buffer of the wrong rank
  // or extents is reported before anything is written to it.
  VOQ_TRY_STATUS(check_out_buffer(out, region.size()));
  const Dims extents = region_extents(region);
  if (out != nullptr) VOQ_TRY_STATUS(check_out_covers_region(*out, extents, dtype.itemsize()));
  StridedBuf dst = output_view_for_region(out, ctx.pool(), extents, dtype.itemsize(),
                                          dtype.alignment(), dim_order);
  // Strides are those of the kept block, not of `region`. For kept ranges [10, 20) x [0, 4) of
  // 8-byte items they are 32 and 8, so a region starting at (12, 1) lies at byte 2 * 32 + 1 * 8 =
  // 72. The subtraction is unsigned: `region` must lie inside the kept block.
  const Strides strides = row_major_strides(kept_extents, dtype.itemsize());
  uint64_t offset = 0;
  for (size_t d = 0; d < region.size(); ++d) {
    offset += (region[d].begin - kept_origin[d]) * static_cast<uint64_t>(strides[d]);
  }
  strided_buf_copy_from(dst, kept.subspan(static_cast<size_t>(offset)), strides.span(), extents,
                        dtype);
  return dst;
}

Dims region_begins(std::span<const Range> region) {
  Dims begins = Dims::with_len(region.size());
  for (size_t d = 0; d < region.size(); ++d) begins[d] = region[d].begin;
  return begins;
}

}  // namespace

template <ScalarKind K>
Result<StridedBuf> Reduction<K>::read(std::span<const Range> region, ReadContext& ctx,
                                      StridedBuf* out) const {
  // The env can live on the stack because the callbacks run within this call; `start_fold_on`
  // needs a shared one instead.
  const ReadEnv env{&constants_, &ddof_, item_layout(canonical_dtype(K))};
  const ReductionClosures closures{&env,      &fold_block,        &finish_run,
                                   &fill_run, constants_.kernels, std::bit_cast<uint64_t>(ddof_)};
  const Dtype& out_dtype = *constants_.out_dtype;
  const std::span<const uint8_t> dim_order = layout_.layout.dim_order.span();
  const std::span<const uint64_t> out_shape = layout_.out_shape.span();
  const auto reduce = [&](std::span<const Range> part, StridedBuf* into,
                          const NestedFoldInput* nested = nullptr) {
    return reduce_read_blocks(input_, out_shape, out_dtype, constants_.acc_size,
                              constants_.acc_alignment, layout_.reduced, constants_.finish_in_place,
                              closures, part, ctx, into, dim_order, &input_.array().as_storage(),
                              nested);
  };
  // A region that is out of bounds is not kept and so never found: the
  // engine's checks refuse it below.
  // A reduction that a read plan computes is asked for what the plan has
  // sized; under a plan, one that it does not compute is read once per
  // computation of its parent, and asks for no more than that either.
  if (const ReadPlan* plan = ctx.read_plan()) {
    // Neither path under a plan looks in `node_outputs()` or adds to it.
    if (!plan->nests(this)) return reduce(region, out);
    // An input that no band of the read makes fit its budget is read in the
    // bands the fold names, each a planned read of the graph below.
    const NestedFoldInput nested{&input_.array(), plan->budget()};
    return reduce(region, out, &nested);
  }
  // The rank is compared first because the demand logic below pairs the region's dims with those
  // of the output. A region of another rank goes to the engine unkept.
  const bool memo = region.size() == out_shape.size() &&
                    NodeOutputMemo::keeps(region_byte_size(region, out_dtype.itemsize()));
  if (!memo) return reduce(region, out);

  // The part of this output that the loop in progress demands, computed
  // once for all the pieces it asks for and kept for the read: the region
  // that loop reads when it reads this reduction in pieces (a whole read of
  // it cut by the read size, or by an outer reduction's blocks); the whole
  // output when computing it reads no more input elements than the loop
  // writes (the parts that pieces of a broadcast or a reshape ask for, cut
  // however they fall, then cost a copy each); otherwise just `region`.
  // Either way a read computes no reduction beyond what it reads itself.
  Region demand = Region::from(region);
  // The loop's own region takes precedence over the whole output. For the second case, a 1000 x 10
  // input reduced over dim 0 has 10,000 elements, so a read volume of 50,000 makes any piece
  // demand all 10 outputs.
  if (ctx.read_loop_storage() == this && region_contains(ctx.read_loop_region(), region)) {
    demand = Region::from(ctx.read_loop_region());
  } else if (saturating_item_count(input_.shape()) <= ctx.read_volume()) {
    demand = full_region(out_shape);
  }
  // When the demand equals `region`, or is too large to keep, control falls through to the lookup
  // by `region` itself.
  if (!std::equal(region.begin(), region.end(), demand.begin(), demand.end()) &&
      NodeOutputMemo::keeps(region_byte_size(demand.span(), out_dtype.itemsize()))) {
    // A hit on the larger demand would skip the engine's checks, and the copy's offsets assume a
    // region in bounds, so it is checked here before the lookup.
    VOQ_TRY_STATUS(check_region(region, out_shape));
    std::span<const std::byte> kept = ctx.node_outputs().find(node_id_, demand.span());
    if (kept.empty()) {
      // The demand is computed without `out`, whose extents fit `region` and not the demand. The
      // bytes are then fetched again from the memo, so hit and miss share the copy below.
      VOQ_TRY(StridedBuf result, reduce(demand.span(), nullptr));
      const Dims demand_extents = region_extents(demand.span());
      ctx.node_outputs().insert(node_id_, demand.span(), result, demand_extents.span(), out_dtype);
      kept = ctx.node_outputs().find(node_id_, demand.span());
    }
    return copy_kept_output(kept, region_extents(demand.span()).span(),
                            region_begins(demand.span()).span(), region, out_dtype, ctx, out,
                            dim_order);
  }

  // Here the key is the region itself, so the copy starts at offset 0. On a miss the engine writes
  // directly into `out`, and the result is inserted before it is returned.
  const std::span<const std::byte> kept = ctx.node_outputs().find(node_id_, region);
  const Dims extents = region_extents(region);
  if (!kept.empty()) {
    return copy_kept_output(kept, extents.span(), region_begins(region).span(), region, out_dtype,
                            ctx, out, dim_order);
  }
  VOQ_TRY(StridedBuf result, reduce(region, out));
  ctx.node_outputs().insert(node_id_, region, result, extents.span(), out_dtype);
  return result;
}

template <ScalarKind K>
std::optional<Region> Reduction<K>::input_region(size_t, std::span<const uint64_t> input_shape,
                                                 std::span<const Range> region) const {
  // Reduced dims keep their full range, since every output element needs all of them; kept dims
  // take the output's ranges in order. For input shape [4, 5, 6] with dim 1 reduced, region [1, 2)
  // x [0, 3) maps to [1, 2) x [0, 5) x [0, 3).
  Region in = full_region(input_shape);
  for (size_t d = 0, kept = 0; d < input_shape.size(); ++d) {
    if (!layout_.reduced[d]) in[d] = region[kept++];
  }
  return in;
}

template <ScalarKind K>
Status Reduction<K>::start_fold(ReduceFold& fold, std::span<const Range> region, ReadContext& ctx,
                                uint16_t chunk_acc_size) const {
  return start_fold_on(fold, input_, layout_.out_shape.span(), region, ctx, chunk_acc_size,
                       nullptr);
}

template <ScalarKind K>
bool Reduction<K>::reduces_like(const FoldsInput& other) const {
  const auto* that = dynamic_cast<const Reduction<K>*>(&other);
  return that != nullptr && constants_.kind == that->constants_.kind &&
         constants_.kernels == that->constants_.kernels &&
         constants_.out_dtype == that->constants_.out_dtype &&
         std::bit_cast<uint64_t>(ddof_) == std::bit_cast<uint64_t>(that->ddof_) &&
         layout_.reduced == that->layout_.reduced &&
         layout_.layout.dim_order == that->layout_.layout.dim_order;
}

template <ScalarKind K>
Status Reduction<K>::start_fold_over(ReduceFold& fold, const Storage& input,
                                     std::span<const uint64_t> out_extents,
                                     std::span<const Range> region, ReadContext& ctx,
                                     uint16_t chunk_acc_size,
                                     const ReducedBlocking& blocking) const {
  // The kernels and the env's item layout were chosen for `K`, so a substitute input may differ in
  // shape but not in dtype.
  VOQ_ASSERT(input.dtype() == input_.dtype(), "assertion failed: a fold over its input's dtype");
  return start_fold_on(fold, input, out_extents, region, ctx, chunk_acc_size, &blocking);
}

template <ScalarKind K>
Status Reduction<K>::start_fold_on(ReduceFold& fold, const Storage& input,
                                   std::span<const uint64_t> out_extents,
                                   std::span<const Range> region, ReadContext& ctx,
                                   uint16_t chunk_acc_size,
                                   const ReducedBlocking* blocking) const {
  // The fold outlives this call, so the env is on the heap and the fold takes ownership. Moving
  // the shared pointer leaves the object in place, which keeps the raw pointer in `closures`
  // valid.
  auto env = std::make_shared<const ReadEnv>(
      ReadEnv{&constants_, &ddof_, item_layout(canonical_dtype(K))});
  const ReductionClosures closures{env.get(), &fold_block,        &finish_run,
                                   &fill_run, constants_.kernels, std::bit_cast<uint64_t>(ddof_)};
  return fold.start(input, out_extents, *constants_.out_dtype, constants_.acc_size,
                    constants_.acc_alignment, layout_.reduced, constants_.finish_in_place, closures,
                    region, ctx, nullptr, layout_.layout.dim_order.span(), chunk_acc_size,
                    std::move(env), blocking);
}

// The member templates are defined in this source file, so each scalar kind is instantiated
// explicitly for other translation units to link against. `KIND` is the one macro argument used.
#define VOQ_REDUCTION_DEFINE(KIND, NAME, TYPE, CLS, WIDTH) \
  template class Reduction<ScalarKind::KIND>;
VOQ_SCALAR_TYPES(VOQ_REDUCTION_DEFINE)
#undef VOQ_REDUCTION_DEFINE

Result<ArrayRef> new_reduction_array(ReductionKind kind, ArrayRef input,
                                     std::span<const uint64_t> dims, double ddof) {
  const Dtype& dtype = input.meta().dtype;
  // This comes before the first `scalar()` call, which the table lookup depends on.
  if (!dtype.is_canonical_scalar()) {
    return fail(ErrorKind::UnsupportedDtype, "{} does not support dtype {}", reduction_name(kind),
                dtype);
  }
  const std::optional<ReductionConstants> constants = reduction_constants(kind, dtype.scalar());
  // The table has no entry for a bool product, for extrema and arg reductions of complex input, or
  // for All and Any on anything but bool.
  if (!constants) {
    return fail(ErrorKind::UnsupportedDtype, "{} does not support dtype {}", reduction_name(kind),
                dtype);
  }
  ReductionLayout layout;
  // Sum, Product, All and Any have a value for no elements, so extent 0 is allowed: an f64 product
  // of shape [0, 3] over dim 0 has 1.0 as its fill. Mean and the extrema have none and must be
  // refused here, before their fill could assert.
  switch (kind) {
    case ReductionKind::Sum:
    case ReductionKind::Product:
    case ReductionKind::All:
    case ReductionKind::Any: {
      VOQ_TRY(layout, build_reduction(input.meta(), dims));
      break;
    }
    case ReductionKind::Mean:
    case ReductionKind::Max:
    case ReductionKind::Min: {
      VOQ_TRY(layout, build_reduction_nonempty(input.meta(), dims));
      break;
    }
    case ReductionKind::Variance:
    case ReductionKind::StandardDeviation: {
      VOQ_TRY(layout, build_variance_reduction(input.meta(), dims));
      break;
    }
    case ReductionKind::ArgMax:
    case ReductionKind::ArgMin: {
      // A wrong number of dims is a broken caller and asserts, whereas a dim out of bounds comes
      // back as an ordinary error.
      VOQ_ASSERT(dims.size() == 1, "assertion failed: an arg reduction has one dim");
      VOQ_TRY(layout, build_arg_reduction(input.meta(), dims[0]));
      break;
    }
  }
  return visit_scalar_kind(dtype.scalar(), [&]<class T>(std::type_identity<T>) -> Result<ArrayRef> {
    constexpr ScalarKind K = scalar_kind_of<T>;
    // This moves `input` away, so the layout had to be built from its metadata beforehand.
    VOQ_TRY(IntoType<K> typed, typed_downcast<K>(std::move(input)));
    return new_array(Reduction<K>(std::move(typed), *constants, std::move(layout), ddof));
  });
}

}  // namespace voq

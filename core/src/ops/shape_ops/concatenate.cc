#include "ops/shape_ops/concatenate.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ops/shape_ops/join_window.h"
#include "read_context.h"
#include "storage/scalar.h"

namespace voq {

namespace {

// Up to this many inputs a linear scan finds a region's first input faster
// than a binary search over the offsets.
constexpr size_t LINEAR_SCAN_MAX = 32;

}  // namespace

Result<Concatenate> Concatenate::create(ArrSequence inputs, size_t dim) {
  if (inputs.size() == 0) {
    return fail(ErrorKind::InvalidShapeOperation, "cannot concatenate zero arrays");
  }
  const ArrayMeta& first = inputs.first().meta();
  const size_t ndim = first.shape.size();
  if (dim >= ndim) {
    return fail(ErrorKind::InvalidShapeOperation,
                "concat dim {} out of bounds for arrays with ndim {}", dim, ndim);
  }

  // The output shape grows input by input; a mismatch is reported against
  // the shape joined so far.
  Dims dims = first.shape;
  dims[dim] = 0;
  std::vector<uint64_t> offsets;
  offsets.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const ArrayMeta& meta = inputs.item(i).meta();
    bool same = meta.shape.size() == ndim;
    for (size_t d = 0; same && d < ndim; ++d) same = d == dim || meta.shape[d] == dims[d];
    if (!same) {
      return fail(ErrorKind::InvalidShapeOperation,
                  "cannot stack arrays of different shapes: {} != {}", dims, meta.shape);
    }
    if (!(meta.dtype == first.dtype)) {
      return fail(ErrorKind::UnsupportedDtype, "cannot stack arrays of different dtypes: {} != {}",
                  first.dtype, meta.dtype);
    }
    // An extent sum past 64 bits cannot be a shape; report it as the shape
    // overflow it is, with the joined extent saturated.
    if (__builtin_add_overflow(dims[dim], meta.shape[dim], &dims[dim])) {
      dims[dim] = std::numeric_limits<uint64_t>::max();
      return std::unexpected(shape_overflow_error(dims.span(), first.dtype.itemsize()));
    }
    offsets.push_back(dims[dim]);
  }
  VOQ_TRY_STATUS(shape_byte_size(dims.span(), first.dtype.itemsize()));

  // Each input weighs in proportion to its part of the output.
  const std::vector<OperandWeights> weights = inputs.weights();
  const std::vector<double> shares = inputs.extents_along(dim);
  const MergedWeights merged = params_for_stacked(weights, shares);
  const std::vector<OperandBlockLayout> blocks = inputs.block_layouts();
  const MergedBlockLayout layout = merge_operand_params(blocks);
  LayoutHint hint =
      make_layout_hint(layout.block_shape.span(), layout.fixed_dims, merged.dim_weights.span(),
                       merged.dim_order.span(), merged.total_weight);
  return Concatenate(std::move(inputs), std::move(offsets), dims, std::move(hint), dim);
}

size_t Concatenate::first_input_after(uint64_t begin) const {
  if (offsets_.size() <= LINEAR_SCAN_MAX) {
    size_t i = 0;
    while (i < offsets_.size() && offsets_[i] <= begin) ++i;
    return i;
  }
  return static_cast<size_t>(std::upper_bound(offsets_.begin(), offsets_.end(), begin) -
                             offsets_.begin());
}

Result<StridedBuf> Concatenate::read(std::span<const Range> region, ReadContext& ctx,
                                     StridedBuf* out) const {
  VOQ_TRY(const Dims extents, checked_read_extents(region, out));
  StridedBuf view = output_view(out, ctx, extents.span());
  if (dims_any_zero(extents.span())) return view;

  const JoinWindows windows(view, extents.span(), dim_, /*drop_dim=*/false, dtype().itemsize());
  const Range along = region[dim_];
  Region piece = Region::from(region);
  for (size_t i = first_input_after(along.begin); i < offsets_.size(); ++i) {
    const uint64_t start = i == 0 ? 0 : offsets_[i - 1];
    if (start >= along.end) break;
    const uint64_t lo = std::max(along.begin, start);
    const uint64_t hi = std::min(along.end, offsets_[i]);
    if (lo == hi) continue;  // an input of extent 0 along dim holds nothing
    piece[dim_] = Range{lo - start, hi - start};
    StridedBuf window = windows.window(lo - along.begin, hi - lo);
    VOQ_TRY_STATUS(inputs_.item(i).read(piece.span(), ctx, &window));
  }
  return view;
}

template ArrayRef new_array(Concatenate);

}  // namespace voq

#include "ops/shape_ops/concatenate.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "ops/shape_ops/join_window.h"
#include "read_context.h"
#include "read_plan.h"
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
  return Concatenate(std::move(inputs), offsets, dims, std::move(hint), dim);
}

Concatenate::Concatenate(ArrSequence inputs, const std::vector<uint64_t>& offsets, Dims dims,
                         LayoutHint hint, size_t dim)
    : JoinedView("Concatenate", std::move(inputs), dims, std::move(hint), dim) {
  parts_.reserve(offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i) {
    const auto* inner = dynamic_cast<const Concatenate*>(&inputs_.item(i).as_storage());
    if (inner != nullptr && inner->dim_ != dim_) inner = nullptr;
    parts_.push_back(Part{offsets[i], inner});
    if (inner != nullptr && inner->levels_ + 1 > levels_) {
      levels_ = inner->levels_ + 1;
      spine_ = Link{inner, input_start(i), offsets[i]};
    }
  }
  if (levels_ == 1) return;
  // Skew-binary jumps: when the spine's jump and the jump below it span
  // equal numbers of levels, this join's jump spans both and one more;
  // otherwise it is one level. Any join is then a logarithmic number of
  // jumps and spine steps away.
  jump_ = spine_;
  const Concatenate& below = *spine_.join;
  const Concatenate* mid = below.jump_.join;
  if (mid != nullptr && mid->levels_ > 1 &&
      below.levels_ - mid->levels_ == mid->levels_ - mid->jump_.join->levels_) {
    const uint64_t begin = spine_.begin + below.jump_.begin + mid->jump_.begin;
    jump_ = Link{mid->jump_.join, begin, begin + (mid->jump_.end - mid->jump_.begin)};
  }
}

size_t Concatenate::first_input_after(uint64_t begin) const {
  if (parts_.size() <= LINEAR_SCAN_MAX) {
    size_t i = 0;
    while (i < parts_.size() && parts_[i].end <= begin) ++i;
    return i;
  }
  return static_cast<size_t>(std::ranges::upper_bound(parts_, begin, {}, &Part::end) -
                             parts_.begin());
}

namespace {

// Whether the read's plan computes `join` in the band in progress: its
// parents then take what the plan computed through its handle, rather than
// enter it in place and read its inputs again.
bool planned(const Concatenate* join, const ReadContext& ctx) {
  return ctx.read_plan() != nullptr && ctx.read_plan()->computes(join);
}

}  // namespace

Concatenate::Placed Concatenate::lowest_join_holding(Placed at, uint64_t lo, uint64_t hi,
                                                     ReadContext& ctx) {
  // Whether `link` of a join at `origin` holds all of [lo, hi).
  auto holds = [lo, hi](uint64_t origin, const Link& link) {
    return lo >= origin + link.begin && hi <= origin + link.end;
  };
  while (at.join->levels_ > 1) {
    const Concatenate& join = *at.join;
    // The jump lies within the spine: when the spine does not hold the
    // range, neither does the jump.
    if (!holds(at.origin, join.spine_)) break;
    // A join down the spine that the plan computes is read through its
    // handle from the join above it, so under a plan the walk steps down
    // the spine one join at a time (the plan itself visits every join).
    if (planned(join.spine_.join, ctx)) break;
    const Link& next = holds(at.origin, join.jump_) && ctx.read_plan() == nullptr ? join.jump_
                                                                                  : join.spine_;
    at = {next.join, at.origin + next.begin};
    ctx.count_join_visited();
  }
  return at;
}

Result<StridedBuf> Concatenate::read(std::span<const Range> region, ReadContext& ctx,
                                     StridedBuf* out) const {
  VOQ_TRY(const Dims extents, checked_read_extents(region, out));
  StridedBuf view = output_view(out, ctx, extents.span());
  if (dims_any_zero(extents.span())) return view;
  ctx.count_join_visited();

  const JoinWindows windows(view, extents.span(), dim_, /*drop_dim=*/false, dtype().itemsize());
  const Range along = region[dim_];
  Region piece = Region::from(region);
  // A join of the chain being read over [lo, hi) of this join's indices
  // along dim, from its input `next` on. Nested joins are entered in place,
  // with the rest of the join around them kept for later; so the parts are
  // read in order and the loop needs no recursion.
  struct Cursor {
    Placed at;
    Range along;
    size_t next;
  };
  auto enter = [&](Placed join, Range part) {
    const Placed lowest = lowest_join_holding(join, part.begin, part.end, ctx);
    return Cursor{lowest, part, lowest.join->first_input_after(part.begin - lowest.origin)};
  };
  Cursor cursor = enter(Placed{this, 0}, along);
  std::vector<Cursor> resume;
  while (true) {
    const Concatenate& join = *cursor.at.join;
    const uint64_t origin = cursor.at.origin;
    std::optional<Cursor> inner;
    for (size_t i = cursor.next; i < join.parts_.size(); ++i) {
      const uint64_t start = origin + join.input_start(i);
      if (start >= cursor.along.end) break;
      const uint64_t end = origin + join.parts_[i].end;
      const uint64_t lo = std::max(cursor.along.begin, start);
      const uint64_t hi = std::min(cursor.along.end, end);
      if (lo == hi) continue;  // an input of extent 0 along dim holds nothing
      const Concatenate* nested = join.parts_[i].nested;
      if (nested != nullptr && !planned(nested, ctx)) {
        if (end < cursor.along.end) resume.push_back(Cursor{cursor.at, cursor.along, i + 1});
        ctx.count_join_visited();
        inner = enter(Placed{nested, start}, Range{lo, hi});
        break;
      }
      piece[dim_] = Range{lo - start, hi - start};
      StridedBuf window = windows.window(lo - along.begin, hi - lo);
      VOQ_TRY_STATUS(join.inputs_.item(i).read(piece.span(), ctx, &window));
    }
    if (inner) {
      cursor = *inner;
    } else if (!resume.empty()) {
      cursor = resume.back();
      resume.pop_back();
    } else {
      return view;
    }
  }
}

template ArrayRef new_array(Concatenate);

std::optional<Region> Concatenate::input_region(size_t input, std::span<const uint64_t>,
                                                std::span<const Range> region) const {
  const uint64_t start = input_start(input);
  const uint64_t end = parts_[input].end;
  const uint64_t begin = std::max(region[dim_].begin, start);
  const uint64_t stop = std::min(region[dim_].end, end);
  if (begin >= stop) return std::nullopt;
  Region in = Region::from(region);
  in[dim_] = Range{begin - start, stop - start};
  return in;
}

}  // namespace voq

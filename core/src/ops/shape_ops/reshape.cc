#include "ops/shape_ops/reshape.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "read_context.h"
#include "storage/scalar.h"
#include "util/buf_pool.h"
#include "util/nd_copy.h"

namespace voq {

namespace {

constexpr size_t NO_MATCH = NDIM_MAX;

// Per dimension the product of the extents after it (its row-major element
// stride), or nothing where that product leaves 64 bits.
InlineVec<std::optional<uint64_t>, NDIM_MAX> suffix_products(std::span<const uint64_t> extents) {
  auto out = InlineVec<std::optional<uint64_t>, NDIM_MAX>::with_len(extents.size());
  std::optional<uint64_t> running = 1;
  for (size_t d = extents.size(); d-- > 0;) {
    out[d] = running;
    uint64_t next = 0;
    if (running && !__builtin_mul_overflow(*running, extents[d], &next)) {
      running = next;
    } else {
      running.reset();
    }
  }
  return out;
}

// The same where every product is known to fit (a shape with a nonzero
// element count that fits 64 bits).
InlineVec<uint64_t, NDIM_MAX> exact_suffix_products(std::span<const uint64_t> extents) {
  auto out = InlineVec<uint64_t, NDIM_MAX>::with_len(extents.size());
  uint64_t running = 1;
  for (size_t d = extents.size(); d-- > 0;) {
    out[d] = running;
    running *= extents[d];
  }
  return out;
}

std::optional<uint64_t> element_count(std::span<const uint64_t> extents) {
  uint64_t count = 1;
  for (uint64_t extent : extents) {
    if (__builtin_mul_overflow(count, extent, &count)) return std::nullopt;
  }
  return count;
}

// The input box a gathered read may fill at once. Regions whose box is
// larger are split until it fits, so the memory a read adds stays bounded
// however large the region (the one-element box always fits).
constexpr uint64_t GATHER_BUDGET_BYTES = uint64_t{4} << 20;

// Reads `region` of a reshape of `input` (shape `in`, suffix products
// `s_in`; the view's suffix products `s_out`) into `dst` at `dst_strides`
// through covering boxes: the region's elements lie in one contiguous run
// of row-major element numbers, and the smallest input box holding that run
// is read into one scratch buffer, from which the region is copied with
// strides s_out. One input read per box instead of one per element lets the
// input serve whole rows (a compressed input decodes each block once).
Status read_gathered(const ArrayRef& input, std::span<const uint64_t> in,
                     std::span<const uint64_t> s_in, std::span<const uint64_t> s_out,
                     std::span<const Range> region, std::span<std::byte> dst,
                     std::span<const int64_t> dst_strides, ReadContext& ctx) {
  const size_t m = region.size();
  const size_t n = in.size();
  const Dtype& dtype = input.meta().dtype;
  const uint64_t itemsize = dtype.itemsize();
  uint64_t lo = 0, hi = 0;
  for (size_t j = 0; j < m; ++j) {
    lo += region[j].begin * s_out[j];
    hi += (region[j].end - 1) * s_out[j];
  }
  // The box: the input dimensions before the first one where the run's ends
  // differ are fixed, that one spans both ends, the later ones are whole.
  size_t split = n;
  for (size_t i = 0; i < n; ++i) {
    if (lo / s_in[i] % in[i] != hi / s_in[i] % in[i]) {
      split = i;
      break;
    }
  }
  Region box = Region::with_len(n);
  Dims box_extents = Dims::with_len(n);
  uint64_t box_start = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t first = lo / s_in[i] % in[i];
    if (i < split) {
      box[i] = Range{first, first + 1};
      box_start += first * s_in[i];
    } else if (i == split) {
      box[i] = Range{first, hi / s_in[i] % in[i] + 1};
      box_start += first * s_in[i];
    } else {
      box[i] = Range{0, in[i]};
    }
    box_extents[i] = box[i].len();
  }
  const uint64_t box_count = split == n ? 1 : box_extents[split] * s_in[split];
  uint64_t box_bytes = 0;
  const bool fits =
      !__builtin_mul_overflow(box_count, itemsize, &box_bytes) && box_bytes <= GATHER_BUDGET_BYTES;

  if (!fits && box_count > 1) {
    // Halve the first dimension that has more than one index.
    size_t j = 0;
    while (region[j].len() == 1) ++j;
    const uint64_t mid = region[j].begin + region[j].len() / 2;
    Region half = Region::from(region);
    half[j] = Range{region[j].begin, mid};
    VOQ_TRY_STATUS(read_gathered(input, in, s_in, s_out, half.span(), dst, dst_strides, ctx));
    half[j] = Range{mid, region[j].end};
    const int64_t offset = dst_strides[j] * static_cast<int64_t>(mid - region[j].begin);
    VOQ_ASSERT(offset >= 0 && static_cast<uint64_t>(offset) <= dst.size(),
               "assertion failed: window offset <= out.len()");
    return read_gathered(input, in, s_in, s_out, half.span(),
                         dst.subspan(static_cast<size_t>(offset)), dst_strides, ctx);
  }

  StridedBuf::StrideList box_strides = StridedBuf::StrideList::with_len(n);
  // Row-major over the box: from `split` on the input's own suffix products;
  // the dimensions before it have extent 1, so their stride is never used.
  for (size_t i = 0; i < n; ++i) box_strides[i] = static_cast<int64_t>(s_in[i] * itemsize);
  // An in-memory input answers with a view of its memory, which serves as
  // it is when it is row-major over the box (no copy into scratch first);
  // any other answer is copied into the scratch box, and any other input is
  // read straight into it.
  std::optional<StridedBuf> answer;
  if ((input.meta().params.flags & STORAGE_FLAG_IN_MEMORY) != 0) {
    VOQ_TRY(answer, input.read(box.span(), ctx, nullptr));
    VOQ_ASSERT(answer->ndim() == n, "assertion failed: read answered with the input's ndim");
  }
  bool row_major = answer.has_value();
  for (size_t i = 0; row_major && i < n; ++i) {
    row_major = box_extents[i] == 1 || answer->strides()[i] == box_strides[i];
  }
  std::optional<PooledBuf> scratch;
  std::span<const std::byte> gathered;
  if (row_major) {
    gathered = answer->data();
  } else {
    scratch.emplace(buf_pool_get(ctx.pool(), box_bytes, dtype.alignment()));
    StridedBuf box_view = StridedBuf::writable_borrow(
        scratch->bytes().first(static_cast<size_t>(box_bytes)), box_strides.span());
    if (answer) {
      strided_buf_copy_from(box_view, answer->data(), answer->strides().span(),
                            box_extents.span(), dtype);
    } else {
      VOQ_TRY_STATUS(input.read(box.span(), ctx, &box_view));
    }
    gathered = scratch->bytes();
  }

  Dims extents = Dims::with_len(m);
  StridedBuf::StrideList src_strides = StridedBuf::StrideList::with_len(m);
  for (size_t j = 0; j < m; ++j) {
    extents[j] = region[j].len();
    src_strides[j] = static_cast<int64_t>(s_out[j] * itemsize);
  }
  const uint64_t src_offset = (lo - box_start) * itemsize;
  nd_copy(NdCopyRequest{gathered.subspan(static_cast<size_t>(src_offset)), dst, extents.span(),
                        src_strides.span(), dst_strides, item_layout(dtype)});
  return {};
}

}  // namespace

Result<Reshape> Reshape::create(ArrayRef input, std::span<const uint64_t> extents) {
  const size_t m = extents.size();
  if (m > NDIM_MAX) return std::unexpected(too_many_dimensions_error(m));
  const ArrayMeta& meta = input.meta();
  const std::span<const uint64_t> in = meta.shape.span();
  const size_t n = in.size();
  const std::optional<uint64_t> in_count = element_count(in);
  const std::optional<uint64_t> out_count = element_count(extents);
  if (!in_count || !out_count || *in_count != *out_count) {
    return fail(ErrorKind::InvalidShapeOperation, "cannot reshape array of shape {} into shape {}",
                in, extents);
  }

  // Each new dimension takes the first input dimension, at or after the one
  // the previous new dimension took, with the same element stride; the
  // first one without a partner ends the matching.
  const auto s_in = suffix_products(in);
  const auto s_out = suffix_products(extents);
  std::array<size_t, NDIM_MAX> match;
  match.fill(NO_MATCH);
  size_t cursor = 0;
  for (size_t j = 0; j < m; ++j) {
    size_t i = cursor;
    while (i < n && !(s_in[i] && s_out[j] && *s_in[i] == *s_out[j])) ++i;
    if (i == n) break;
    match[j] = i;
    cursor = i;
  }

  const LayoutHint& in_hint = meta.params.hint;
  VOQ_ASSERT(in_hint.block_shape.size() >= n && in_hint.fixed_dims.len() >= n &&
                 in_hint.dim_weights.size() >= n,
             "assertion failed: the input hint has an entry per dimension");
  BlockShape block_shape = BlockShape::with_len(m);
  Bitmap fixed_dims = Bitmap::filled(static_cast<uint8_t>(m), false);
  DimWeights weights = DimWeights::with_len(m);
  bool one_to_one = m == n;
  uint32_t taken = 0;
  std::array<uint8_t, NDIM_MAX> new_dim_of{};
  for (size_t j = 0; j < m; ++j) {
    const size_t i = match[j];
    if (i == NO_MATCH) {
      block_shape[j] = 1;
      one_to_one = false;
      continue;
    }
    const uint64_t extent = std::min<uint64_t>(extents[j], std::numeric_limits<uint32_t>::max());
    block_shape[j] = std::max<uint32_t>(
        1, std::min<uint32_t>(static_cast<uint32_t>(extent), in_hint.block_shape[i]));
    if (in_hint.fixed_dims.get(i) && in[i] == extents[j]) fixed_dims.set(j);
    weights[j] = in_hint.dim_weights[i];
    one_to_one = one_to_one && (taken & (1u << i)) == 0;
    taken |= 1u << i;
    new_dim_of[i] = static_cast<uint8_t>(j);
  }
  DimList dim_order;
  if (one_to_one) {
    for (uint8_t i : in_hint.dim_order) dim_order.push_back(new_dim_of[i]);
  } else {
    for (size_t j = 0; j < m; ++j) dim_order.push_back(static_cast<uint8_t>(j));
  }
  LayoutHint hint = make_layout_hint(block_shape.span(), fixed_dims, weights.span(),
                                     dim_order.span(), in_hint.total_weight);
  return Reshape(std::move(input), Dims::from(extents), std::move(hint));
}

Result<StridedBuf> Reshape::read(std::span<const Range> region, ReadContext& ctx,
                                 StridedBuf* out) const {
  const size_t m = dims_.size();
  VOQ_TRY(const Dims extents, checked_read_extents(region, out));
  StridedBuf view = output_view(out, ctx, extents.span());
  if (dims_any_zero(extents.span())) return view;

  // A region with elements means a nonzero element count that fits 64 bits,
  // so every stride product below is exact.
  const std::span<const uint64_t> in = input_.shape();
  const size_t n = in.size();
  const auto s_in = exact_suffix_products(in);
  const auto s_out = exact_suffix_products(dims_.span());

  // Leading new dimensions that equal an input dimension (apart from input
  // dimensions of extent 1 between them) are read as ranges; the rest, one
  // index at a time. The matched pairs always have equal extents.
  std::array<size_t, NDIM_MAX> match;
  match.fill(NO_MATCH);
  std::array<size_t, NDIM_MAX> matched_by;
  matched_by.fill(NO_MATCH);
  size_t cursor = 0;
  for (size_t j = 0; j < m; ++j) {
    size_t i = cursor;
    while (i < n && !(dims_[j] != 0 && s_in[i] == s_out[j] && in[i] >= dims_[j])) ++i;
    if (i == n) break;
    match[j] = i;
    matched_by[i] = j;
    cursor = i + 1;
  }

  const std::span<const int64_t> out_strides = view.strides().span();
  StridedBuf::StrideList window_strides = StridedBuf::StrideList::with_len(n);
  for (size_t i = 0; i < n; ++i) {
    window_strides[i] = matched_by[i] == NO_MATCH ? 0 : out_strides[matched_by[i]];
  }
  Region in_region = Region::with_len(n);
  for (size_t i = 0; i < n; ++i) {
    if (matched_by[i] != NO_MATCH) in_region[i] = region[matched_by[i]];
  }
  Dims loop = Dims::with_len(m);
  uint64_t input_reads = 1;
  for (size_t j = 0; j < m; ++j) {
    loop[j] = match[j] == NO_MATCH ? extents[j] : 1;
    input_reads *= loop[j];
  }

  const std::span<std::byte> bytes = view.data_mut();
  if (input_reads > 1) {
    // More than one piece: gather through covering boxes instead, so that the
    // input is read in few large regions rather than many small ones.
    VOQ_TRY_STATUS(
        read_gathered(input_, in, s_in.span(), s_out.span(), region, bytes, out_strides, ctx));
    return view;
  }
  Dims position = Dims::with_len(m);
  while (true) {
    uint64_t flat = 0;
    int64_t offset = 0;
    for (size_t j = 0; j < m; ++j) {
      if (match[j] != NO_MATCH) continue;
      flat += (region[j].begin + position[j]) * s_out[j];
      offset += static_cast<int64_t>(position[j]) * out_strides[j];
    }
    for (size_t i = 0; i < n; ++i) {
      if (matched_by[i] != NO_MATCH) continue;
      const uint64_t index = flat / s_in[i] % in[i];
      in_region[i] = Range{index, index + 1};
    }
    VOQ_ASSERT(offset >= 0 && static_cast<uint64_t>(offset) <= bytes.size(),
               "assertion failed: window offset <= out.len()");
    StridedBuf window = StridedBuf::writable_borrow(bytes.subspan(static_cast<size_t>(offset)),
                                                    window_strides.span());
    VOQ_TRY_STATUS(input_.read(in_region.span(), ctx, &window));

    size_t j = m;
    while (j > 0 && ++position[j - 1] == loop[j - 1]) position[--j] = 0;
    if (j == 0) break;
  }
  return view;
}

template ArrayRef new_array(Reshape);

}  // namespace voq

/*
 * Cuts an output buffer into windows for pieces that are joined along one dimension. The
 * constructor works out once which strides the pieces use and whether each piece is a single run
 * of bytes. window then turns a start and a length into a borrow of those bytes, so a piece can be
 * written in place.
 */
#include "ops/shape_ops/join_window.h"

#include <limits>

#include "panic.h"
#include "util/iter/strides.h"

namespace voq {

JoinWindows::JoinWindows(StridedBuf& out, std::span<const uint64_t> extents, size_t dim,
                         bool drop_dim, uint16_t itemsize)
    : bytes_(out.data_mut()),
      extents_(Dims::from(extents)),
      dim_(dim),
      drop_dim_(drop_dim),
      itemsize_(itemsize) {
  VOQ_ASSERT(dim < extents.size() && out.ndim() == extents.size(),
             "assertion failed: dim < ndim && out.ndim() == ndim");
  const std::span<const int64_t> out_strides = out.strides().span();
  dim_stride_ = out_strides[dim];
  contiguous_ = out.strides() == row_major_strides(extents, int64_t{itemsize});
  // Extents {1, 4, 3} qualify for dim 1, but {2, 4, 3} do not, since a piece would then be two
  // separate runs.
  for (size_t d = 0; d < dim; ++d) contiguous_ = contiguous_ && extents[d] == 1;
  for (size_t d = 0; d < out_strides.size(); ++d) {
    if (!(drop_dim && d == dim)) strides_.push_back(out_strides[d]);
  }
}

StridedBuf JoinWindows::window(uint64_t at, uint64_t len) const {
  VOQ_ASSERT(at < extents_[dim_] && len >= 1 && len <= extents_[dim_] - at,
             "assertion failed: the piece lies inside the region");
  int64_t offset = 0;
  // The order matters: at must fit int64_t before the cast, and offset is tested only once the
  // product is known not to overflow.
  const bool in_range = at <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
                        !__builtin_mul_overflow(static_cast<int64_t>(at), dim_stride_, &offset) &&
                        offset >= 0 && static_cast<uint64_t>(offset) <= bytes_.size();
  VOQ_ASSERT(in_range, "assertion failed: window offset <= out.len()");
  const std::span<std::byte> from = bytes_.subspan(static_cast<size_t>(offset));
  if (!contiguous_) return StridedBuf::writable_borrow(from, strides_.span());

  // Row-major with nothing but extents of 1 before `dim`: the piece is the
  // run of `len` slabs of `dim_stride_` bytes each.
  Dims piece = extents_;
  if (drop_dim_) {
    for (size_t d = dim_; d + 1 < piece.size(); ++d) piece[d] = piece[d + 1];
    piece.resize(piece.size() - 1);
  } else {
    piece[dim_] = len;
  }
  // With extents {1, 4, 3}, dim 1 and 8-byte items, dim_stride_ is 24. A len of 2 then takes 48
  // bytes, and the kept dimension gives strides {48, 24, 8}.
  const uint64_t piece_bytes = len * static_cast<uint64_t>(dim_stride_);
  VOQ_ASSERT(piece_bytes <= from.size(), "assertion failed: window end <= out.len()");
  return StridedBuf::writable_borrow(from.first(static_cast<size_t>(piece_bytes)),
                                     row_major_strides(piece.span(), int64_t{itemsize_}).span());
}

}  // namespace voq

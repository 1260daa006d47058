// The output side of a read of a joined array (`Stack`, `Concatenate`): each
// input writes its piece of the region straight into a window of the output.
#pragma once

#include <cstdint>
#include <span>

#include "dimension.h"
#include "storage/buf.h"

namespace voq {

// Windows into `out`, which holds a region of `extents` laid out by its own
// strides, for pieces that follow each other along dimension `dim`. With
// `drop_dim` (stacking) a piece is one index along `dim` and its window has
// no stride for `dim`; otherwise a piece spans a run of indices along `dim`.
//
// When `out` is row-major for the region and every dimension before `dim`
// has extent 1, each piece is one contiguous byte range and its window is
// exactly that range with row-major strides, so inputs can take their
// contiguous paths. Otherwise a window is `out` from the piece's first
// element on, with out's strides.
class JoinWindows {
 public:
  // `out` must cover the region (its strides address only its own bytes) and
  // outlive the windows.
  JoinWindows(StridedBuf& out, std::span<const uint64_t> extents, size_t dim, bool drop_dim,
              uint16_t itemsize);

  // The window of the piece that starts `at` indices into the region along
  // `dim` and spans `len` of them (1 when stacking). A piece outside the
  // region is an internal failure.
  StridedBuf window(uint64_t at, uint64_t len) const;

 private:
  std::span<std::byte> bytes_;
  StridedBuf::StrideList strides_;  // out's strides (less `dim` when stacking)
  Dims extents_;
  size_t dim_;
  bool drop_dim_;
  bool contiguous_;
  uint16_t itemsize_;
  int64_t dim_stride_;
};

}  // namespace voq

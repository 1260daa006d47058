// The byte buffer every storage read fills and returns: the bytes of one read
// region plus one signed byte stride per dimension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "dimension.h"
#include "dtype.h"
#include "error.h"
#include "util/buf_pool.h"
#include "util/inline_vec.h"

namespace voq {

enum class StridedBufKind : uint8_t {
  ReadOnlyView,    // someone else's bytes, not writable
  WritableBorrow,  // someone else's bytes (typically the caller's output), writable
  OwnedPooled,     // a pooled block owned by the buffer, from `offset` to its capacity
};

// The element at index (i0, ..., i(n-1)) of the region lies
// sum(ik * strides[k]) bytes after the start of data(). The buffer carries no
// extents: the caller knows the region it holds. A stride of 0 repeats one
// element along its dimension. Views and borrows own nothing and must not
// outlive the bytes they point to (but a shared view keeps their owner
// alive); a pooled buffer returns its block to its pool when destroyed, and
// must be destroyed before that pool. Move-only.
//
// Bytes are exposed as std::span<const std::byte> / std::span<std::byte>.
class StridedBuf {
 public:
  using StrideList = InlineVec<int64_t, NDIM_MAX>;

  // More than NDIM_MAX strides is an internal failure in every constructor.
  // Inline, so that every read builds its buffers in place: a span stored
  // field by field and reloaded as one wide value stalls until the stores
  // before it (a kernel's whole output run) have drained.
  static StridedBuf read_only_view(std::span<const std::byte> bytes,
                                   std::span<const int64_t> strides) {
    return StridedBuf(std::in_place_index<0>, View{bytes, {}}, strides);
  }
  // A read-only view that keeps `keep` (the owner of the bytes) alive while
  // it lives, for bytes that several readers share.
  static StridedBuf shared_view(std::span<const std::byte> bytes, std::span<const int64_t> strides,
                                std::shared_ptr<const void> keep) {
    return StridedBuf(std::in_place_index<0>, View{bytes, std::move(keep)}, strides);
  }
  static StridedBuf writable_borrow(std::span<std::byte> bytes, std::span<const int64_t> strides) {
    return StridedBuf(std::in_place_index<1>, Borrow{bytes}, strides);
  }
  static StridedBuf owned_pooled(PooledBuf block, uint64_t offset,
                                 std::span<const int64_t> strides) {
    return StridedBuf(std::in_place_index<2>, Pooled{offset, std::move(block)}, strides);
  }

  StridedBuf(StridedBuf&&) = default;
  StridedBuf& operator=(StridedBuf&&) = default;
  StridedBuf(const StridedBuf&) = delete;
  StridedBuf& operator=(const StridedBuf&) = delete;

  StridedBufKind kind() const { return static_cast<StridedBufKind>(data_.index()); }
  bool is_read_only() const { return kind() == StridedBufKind::ReadOnlyView; }
  size_t ndim() const { return strides_.size(); }
  const StrideList& strides() const { return strides_; }
  // Replaces the strides (and with them ndim); the bytes stay.
  void set_strides(std::span<const int64_t> strides) { strides_ = StrideList::from(strides); }

  // The readable bytes. For a pooled buffer: from `offset` to the block's
  // capacity (an offset beyond the capacity is an internal failure).
  std::span<const std::byte> data() const;
  // The writable bytes; a read-only view is the internal failure
  // "data_mut on a read-only StridedBuf view".
  std::span<std::byte> data_mut();
  // As data_mut, but a read-only view yields nothing.
  std::optional<std::span<std::byte>> try_data_mut();

  // Moves the start of the data `n` bytes forward, keeping ndim and strides.
  // A view or borrow shrinks by n (n beyond its length is an internal
  // failure); a pooled buffer adds n to its offset, checked on next access.
  void offset_by(uint64_t n);

  // The pooled block and offset; null / 0 unless the kind is OwnedPooled.
  const PooledBuf* pooled_block() const;
  uint64_t pooled_offset() const;

 private:
  struct View {
    std::span<const std::byte> bytes;
    std::shared_ptr<const void> keep;  // empty but for a shared view
  };
  struct Borrow {
    std::span<std::byte> bytes;
  };
  struct Pooled {
    uint64_t offset;
    PooledBuf block;
  };

  template <size_t I, class Alternative>
  StridedBuf(std::in_place_index_t<I> index, Alternative&& alternative,
             std::span<const int64_t> strides)
      : data_(index, std::forward<Alternative>(alternative)), strides_(StrideList::from(strides)) {}

  // Alternative order matches StridedBufKind.
  std::variant<View, Borrow, Pooled> data_;
  StrideList strides_;
};

// Copies the region of `extents` from the strided source into `dst` at dst's
// own strides. A read-only `dst` is an internal error (even for an empty
// region); a region with an extent of 0 copies nothing. A source with every
// stride 0 fills `dst` with its one element.
void strided_buf_copy_from(StridedBuf& dst, std::span<const std::byte> src,
                           std::span<const int64_t> src_strides, std::span<const uint64_t> extents,
                           const Dtype& dtype);

// The buffer a storage read fills. With `out` (non-null): a writable borrow of
// out's writable bytes with out's own strides (check_out_buffer has already
// run; nothing is compared with the extents; a read-only `out` is the
// data_mut internal failure). Without: a pooled block of
// itemsize * product(extents) bytes at `alignment`, laid out along
// `dim_order` (a permutation of the dimensions, last entry innermost with
// stride itemsize); the identity order gives row-major strides. A byte size
// that overflows is the internal failure "capacity overflow"; a dim order
// that is not a permutation of the dimensions is an internal failure.
StridedBuf output_view_for_region(StridedBuf* out, BufPool& pool, std::span<const uint64_t> extents,
                                  uint16_t itemsize, uint16_t alignment,
                                  std::span<const uint8_t> dim_order);

// The check every storage read runs before touching a caller's buffer (`out`
// may be null: no buffer). InvalidArgument when out's ndim differs from the
// array's, then when out is a read-only view. Extents and byte length are not
// compared: whoever made `out` sized it for the region.
Status check_out_buffer(const StridedBuf* out, size_t ndim);

// Whether every element of a region of `extents` under out's strides lies
// inside out's bytes, so a read can never write outside a caller's buffer.
// Empty regions always fit; otherwise an InvalidArgument error.
Status check_out_covers_region(const StridedBuf& out, std::span<const uint64_t> extents,
                               uint64_t itemsize);

}  // namespace voq

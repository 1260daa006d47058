// Row-major walk over every index of an n-d box [begin, end), with an
// extension that keeps state derived from the index up to date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "dimension.h"
#include "panic.h"
#include "util/iter/strides.h"

namespace voq {

// An extension `Ext` offers:
//   using Item = ...;                       // its part of every item
//   Item item() const;
//   void check_ndim(size_t ndim) const;     // internal error unless its lists have ndim entries
//   void advance_dim(size_t dim, const Dims& shape, const Dims& index);  // dim moved on
//   void reset_dim(size_t dim, const Dims& shape, const Dims& index);    // dim wrapped to begin
// `index` is the iterator's index after the move.
template <class Ext>
class NdRangeIter {
 public:
  struct Item {
    Dims index;
    typename Ext::Item state;
  };

  NdRangeIter(std::span<const uint64_t> begin, std::span<const uint64_t> end, Ext ext)
      : ext_(std::move(ext)) {
    VOQ_ASSERT(begin.size() == end.size(), "assertion failed: begin.len() == end.len()");
    VOQ_ASSERT(begin.size() <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
    ext_.check_ndim(begin.size());
    shape_ = Dims::with_len(begin.size());
    for (size_t d = 0; d < begin.size(); ++d) {
      VOQ_ASSERT(begin[d] <= end[d], "assertion failed: begin[dim] <= end[dim]");
      shape_[d] = end[d] - begin[d];
      if (shape_[d] == 0) done_ = true;
    }
    remaining_ = shape_;
    index_ = Dims::from(begin);
  }

  // The cursor form, for loops that read the state in place.
  bool done() const { return done_; }
  const Dims& index() const { return index_; }
  const Dims& shape() const { return shape_; }
  const Ext& extension() const { return ext_; }

  // Moves to the next index: the last dimension changes fastest.
  void advance() {
    for (size_t d = shape_.size(); d-- > 0;) {
      if (--remaining_[d] != 0) {
        ++index_[d];
        ext_.advance_dim(d, shape_, index_);
        return;
      }
      remaining_[d] = shape_[d];
      index_[d] -= shape_[d] - 1;
      ext_.reset_dim(d, shape_, index_);
    }
    done_ = true;
  }

  // The current item, then steps on; nothing once every index was yielded.
  std::optional<Item> next() {
    if (done_) return std::nullopt;
    Item item{index_, ext_.item()};
    advance();
    return item;
  }

 private:
  Dims shape_;
  Dims remaining_;
  Dims index_;
  Ext ext_;
  bool done_ = false;
};

template <class Ext>
NdRangeIter<Ext> make_nd_range_iter(std::span<const uint64_t> begin, std::span<const uint64_t> end,
                                    Ext ext) {
  return NdRangeIter<Ext>(begin, end, std::move(ext));
}

}  // namespace voq

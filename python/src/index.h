// The basic index of reads and `slice`: ints, slices of step 1 and an
// ellipsis, resolved against an array's extents.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <span>

#include "dimension.h"
#include "util/call.h"
#include "util/inline_vec.h"

namespace voq::py {

enum class IndexItemKind : uint8_t { Integer = 0, Slice = 1, Ellipsis = 2 };

struct IndexItem {
  IndexItemKind kind = IndexItemKind::Integer;
  // Integer (extents reach 2^64 - 1): its sign and magnitude, when the
  // magnitude fits 64 bits (`fits`); `object` is the int, for its text.
  bool negative = false;
  bool fits = true;
  uint64_t magnitude = 0;
  PyObject* object = nullptr;  // the int or the slice, borrowed from the index object
};

using IndexItems = InlineVec<IndexItem, NDIM_MAX>;

// Classifies at most NDIM_MAX items (the caller refuses longer indexes): the
// Ellipsis object, an exact slice, or anything the interpreter converts to an
// int (of any size) except a bool, which is an IndexError; anything else is
// the TypeError "only integers, slices (`:`), and ellipsis (`...`) are valid
// indices".
PyResult<IndexItems> parse_index_items(std::span<PyObject* const> items);

// One dimension's part of a resolved basic index: its range of indices, and
// whether an integer picked it (the dimension is dropped from the result).
struct IndexRange {
  Range range;
  bool dropped = false;
};
using IndexRanges = InlineVec<IndexRange, NDIM_MAX>;

// Resolves a basic index (an integer, a slice of step 1, an ellipsis, or a
// tuple of them; nullptr for none) against `extents`, one range per
// dimension, dimensions the index leaves out taken whole. The first bad item
// raises: IndexError for too many indices, a second ellipsis, a bool or a
// value out of bounds, ValueError for a slice step other than 1.
PyResult<IndexRanges> resolve_index(PyObject* index, std::span<const uint64_t> extents);

}  // namespace voq::py

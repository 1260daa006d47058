// Parsers of index, dims and shape arguments into fixed-capacity lists.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <span>
#include <vector>

#include "dimension.h"
#include "util/inline_vec.h"

namespace voq::py {

enum class IndexItemKind : uint8_t { Integer = 0, Slice = 1, Ellipsis = 2 };

struct IndexItem {
  IndexItemKind kind = IndexItemKind::Integer;
  int64_t value = 0;          // Integer
  PyObject* slice = nullptr;  // Slice: borrowed from the index object
};

using IndexItems = InlineVec<IndexItem, NDIM_MAX>;

// Classifies at most NDIM_MAX items (the caller refuses longer indexes): the
// Ellipsis object, an exact slice, or anything the interpreter converts to a
// 64-bit integer; anything else is the TypeError "only integers, slices
// (`:`), and ellipsis (`...`) are valid indices".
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
// raises: IndexError for too many indices, a second ellipsis or a value out
// of bounds, ValueError for a slice step other than 1.
PyResult<IndexRanges> resolve_index(PyObject* index, std::span<const uint64_t> extents);

using DimList = InlineVec<uint64_t, NDIM_MAX>;

// Dims in -ndim..ndim-1 made non-negative, order and duplicates kept; else
// ValueError "dim {} is out of bounds for array of dimension {}".
PyResult<DimList> normalize_dims(std::span<const int32_t> dims, int32_t ndim);

// Requested extents (-1 keeps the array's extent at that position); an entry
// below -1 is a ValueError.
PyResult<DimList> parse_broadcast_shape(std::span<const int64_t> requested,
                                        std::span<const uint64_t> extents);

// A `dim` argument that is one int or a tuple of ints, as signed 32-bit
// values (one int gives a list of one; a tuple may have any length). Any
// other object is the TypeError "expected an int, or a tuple of ints, got
// {type name}"; a failing tuple item keeps its own error.
PyResult<std::vector<int32_t>> extract_dims_arg(PyObject* object);

// The extracted dims as a list of at most NDIM_MAX; a longer one is the
// ValueError "Number of dimensions {} exceeds the maximum supported {}".
PyResult<InlineVec<int32_t, NDIM_MAX>> collect_dim_arg(std::span<const int32_t> dims);

}  // namespace voq::py

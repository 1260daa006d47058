// Reads of arrays into NumPy arrays: `Array.numpy`, subscription, `plain` and
// `item`, with the interpreter lock released around all but tiny reads.
#pragma once

#include "util/py.h"

#include <span>

#include "array_object.h"
#include "dimension.h"
#include "util/call.h"

namespace voq::py {

// Reads the region selected by `index` (null: everything) into `out` (null:
// a new array laid out along the array's dimension list) and returns it.
PyResult<Ref> read_to_numpy(PyObject* self, PyObject* index, PyObject* out);

// Reads `region` into the buffer at `data` (extents and positive byte strides
// as NumPy reports them) with the interpreter lock released; the caller keeps
// the source object and the destination alive. `streamed`: the buffer is the
// caller's own `out`, which large contiguous results may be stored into
// around the cache.
PyStatus read_region_into_buffer(ArrayValue& source, std::byte* data,
                                 std::span<const uint64_t> extents,
                                 std::span<const int64_t> strides, uint64_t itemsize,
                                 std::span<const Range> region, bool streamed);

// Array.numpy(index=None, *, out=None) and Array.plain(index=None).
PyResult<Ref> bind_array_numpy(const BoundArgs& args);
PyResult<Ref> bind_array_plain(const BoundArgs& args);
PyResult<Ref> bind_array_item(PyObject* self);
PyObject* array_slot_getitem(PyObject* self, PyObject* key);

}  // namespace voq::py

// The functions and methods `reshape` and `flatten`.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <span>

#include "util/call.h"

namespace voq::py {

// `array` (any array-like) with the new `shape`, whose entries are
// non-negative or a single -1 that takes the rest of the element count. The
// input `Array` itself when the shape is its own.
PyResult<Ref> reshape_impl(PyObject* array, std::span<const int64_t> shape);
// `array` as one dimension of all its elements.
PyResult<Ref> flatten_impl(PyObject* array);

// reshape(array, shape); `flatten` is bound by the generic one-array body.
PyResult<Ref> bind_reshape(const BoundArgs& args);

}  // namespace voq::py

// The function and method `slice`: a NumPy-style index as a lazy view.
#pragma once

#include "util/py.h"

#include "util/call.h"

namespace voq::py {

// `array` (any array-like) indexed by `index`: an int, a slice of step 1,
// `...`, or a tuple of these. Bounds are strict (never clamped); dimensions
// indexed by an int are removed.
PyResult<Ref> slice_impl(PyObject* array, PyObject* index);

// slice(array, index)
PyResult<Ref> bind_slice(const BoundArgs& args);

}  // namespace voq::py

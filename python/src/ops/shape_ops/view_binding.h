// What the binding routines of the one-input shape views share: the array
// argument as a Python `Array`, and the wrapping of a finished view.
#pragma once

#include "util/py.h"

#include <utility>

#include "array.h"
#include "array_object.h"

namespace voq::py {

// The `array` argument as a Python `Array`, converted with empty params: an
// `Array` is itself, anything else (a NumPy array, an array-like, a scalar
// as a 0-d array) a new `Array` over it.
PyResult<Ref> view_input_array(PyObject* array);

// A new `Array` over the view `storage` of `input`'s array, its dtype cache
// starting with `input`'s NumPy dtype object. A failure to get that object is
// raised and the view is dropped.
template <class S>
PyResult<Ref> wrap_view(ArrayValue& input, S storage, ArrayRef (*new_array_of)(S)) {
  VOQ_TRY(Ref dtype, cached_numpy_dtype(input));
  return wrap_array(new_array_of(std::move(storage)), dtype.get());
}

}  // namespace voq::py

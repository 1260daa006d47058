// `insert_dim` and `unsqueeze` (functions and `Array` methods), and keepdim
// re-insertion for the reductions.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <span>

#include "array.h"
#include "util/call.h"

namespace voq::py {

// `array` (any array-like) with new dimensions of extent 1 at the given
// positions of the output shape. No dims gives the same `Array` object.
PyResult<Ref> insert_dim_impl(PyObject* array, std::span<const int32_t> dims);

// `unsqueeze` shares these bodies.
PyResult<Ref> bind_insert_dim(PyObject* module, const BoundArgs& args);
PyResult<Ref> bind_array_insert_dim(PyObject* self, const BoundArgs& args);

// The reduced array with a dimension of extent 1 back at input index d (the
// one dimension argmax and argmin remove); RuntimeError on failure, the
// reduced array released.
PyResult<ArrayRef> keepdim_insert_dim_arg(ArrayRef reduced, uint64_t d);
// The same for any set of reduced input dimensions.
PyResult<ArrayRef> keepdim_insert_dims(ArrayRef reduced, std::span<const uint64_t> dims);

}  // namespace voq::py

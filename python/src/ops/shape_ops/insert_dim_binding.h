// `insert_dim` and `unsqueeze` (functions and `Array` methods, bound by the
// generic dims body).
#pragma once

#include "util/py.h"

#include <cstdint>
#include <span>

namespace voq::py {

// `array` (any array-like) with new dimensions of extent 1 at the given
// positions of the output shape. No dims gives the same `Array` object.
PyResult<Ref> insert_dim_impl(PyObject* array, std::span<const int32_t> dims);

}  // namespace voq::py

// The argument conversions and the common steps of the shape functions:
// dims and shape arguments, the array argument as a Python `Array`, and the
// wrapping of a new view.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <span>
#include <vector>

#include "array.h"
#include "array_object.h"
#include "dimension.h"
#include "util/inline_vec.h"

namespace voq::py {

// One integer (a list of one) or a tuple of integers of any length, as
// signed 32-bit dims. An item's failure is raised unchanged; an object that
// is neither gives TypeError "expected an int, or a tuple of ints, got {}".
PyResult<std::vector<int32_t>> extract_dims_arg(PyObject* object);
// The same with signed 64-bit extents.
PyResult<std::vector<int64_t>> extract_shape_arg(PyObject* object);
// A list, a tuple or another `collections.abc.Sequence` of signed 32-bit
// dims; a str or any other object gives TypeError
// "expected a sequence of ints, got {}".
PyResult<std::vector<int32_t>> extract_dim_list_arg(PyObject* object);

using SignedDims = InlineVec<int32_t, NDIM_MAX>;
using SignedShape = InlineVec<int64_t, NDIM_MAX>;

// At most NDIM_MAX entries, else ValueError
// "Number of dimensions {} exceeds the maximum supported {}".
PyResult<SignedDims> collect_dim_arg(std::span<const int32_t> dims);
PyResult<SignedShape> shape_arg_to_dims(std::span<const int64_t> shape);

// The array argument as a Python `Array`: itself when it is one, else a new
// `Array` over the converted operand (empty params; a scalar is 0-d).
PyResult<Ref> shape_op_array(PyObject* array);

// A new `Array` over `view` whose dtype cache starts with the NumPy dtype
// object of `input`.
PyResult<Ref> wrap_view(ArrayValue& input, ArrayRef view);

}  // namespace voq::py

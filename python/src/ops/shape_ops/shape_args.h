// The shape and dim-list arguments of the shape functions (the one-int-or-
// tuple dims argument is parsed in index.h).
#pragma once

#include "util/py.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dimension.h"
#include "util/inline_vec.h"

namespace voq::py {

// Whether `object` is a list, a tuple or another `collections.abc.Sequence`;
// a str never is.
PyResult<bool> is_sequence(PyObject* object);

// The items of a sequence argument (see `is_sequence`), in order. Any other
// object is the TypeError "expected a sequence of {noun}, got {}", the type
// named by `type_text`.
PyResult<std::vector<Ref>> sequence_items(PyObject* object, std::string_view noun,
                                          std::string (*type_text)(PyObject*));

// One integer (a list of one) or a tuple of integers of any length, as
// signed 64-bit extents. An item's failure is raised unchanged; an object
// that is neither gives TypeError "expected an int, or a tuple of ints, got
// {}".
PyResult<std::vector<int64_t>> extract_shape_arg(PyObject* object);
// A list, a tuple or another `collections.abc.Sequence` of signed 32-bit
// dims; a str or any other object gives TypeError
// "expected a sequence of ints, got {}".
PyResult<std::vector<int32_t>> extract_dim_list_arg(PyObject* object);

using SignedDims = InlineVec<int32_t, NDIM_MAX>;
using SignedShape = InlineVec<int64_t, NDIM_MAX>;

// At most NDIM_MAX entries, else ValueError
// "Number of dimensions {} exceeds the maximum supported {}".
PyResult<SignedShape> shape_arg_to_dims(std::span<const int64_t> shape);

}  // namespace voq::py

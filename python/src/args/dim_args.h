// The dim, dims and shape arguments, parsed in one place for the shape
// functions and the reductions: one int or a tuple of them, a sequence of
// dims, an optional single dim, and the normalisation of signed dims.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dimension.h"
#include "util/inline_vec.h"

namespace voq::py {

using DimList = InlineVec<uint64_t, NDIM_MAX>;
using SignedDims = InlineVec<int32_t, NDIM_MAX>;
using SignedShape = InlineVec<int64_t, NDIM_MAX>;

// One integer (a list of one) or a tuple (or tuple subclass) of integers of
// any length, each through `convert`. A failing tuple item keeps its own
// error; when the single conversion fails with a TypeError, the TypeError is
// "expected an int, or a tuple of ints, got {type name}" ("?" when the name
// cannot be had); any other failure is raised unchanged. Instantiated for
// int32_t, int64_t and uint64_t.
template <class T>
PyResult<std::vector<T>> int_or_tuple_arg(PyObject* object, PyResult<T> (*convert)(PyObject*));

// A `dim` argument as signed 32-bit dims, not yet normalised.
PyResult<std::vector<int32_t>> extract_dims_arg(PyObject* object);
// A `shape` argument as signed 64-bit extents.
PyResult<std::vector<int64_t>> extract_shape_arg(PyObject* object);

// A list, a tuple or another `collections.abc.Sequence` of signed 32-bit
// dims; a str or any other object gives TypeError
// "expected a sequence of ints, got {}".
PyResult<std::vector<int32_t>> extract_dim_list_arg(PyObject* object);

// At most NDIM_MAX entries, else ValueError
// "Number of dimensions {} exceeds the maximum supported {}".
PyResult<SignedDims> collect_dim_arg(std::span<const int32_t> dims);
PyResult<SignedShape> shape_arg_to_dims(std::span<const int64_t> shape);

// ValueError "dim {} is out of bounds for array of dimension {}".
PyErr dim_out_of_bounds(int64_t dim, int64_t ndim);

// Dims in -ndim..ndim-1 made non-negative, order and duplicates kept; else
// ValueError "dim {} is out of bounds for array of dimension {}".
PyResult<DimList> normalize_dims(std::span<const int32_t> dims, int32_t ndim);

// The optional single `dim` argument (absent or None: no dim), converted to
// a signed 32-bit value with the note naming it.
PyResult<std::optional<int32_t>> single_dim_argument(PyObject* dim);

// The single-dim rule: the dimension an optional single `dim` names in an
// array of `ndim` dimensions. A given dim in -ndim..ndim-1 (negative ones
// count from the end), else ValueError "dim {} is out of bounds for array of
// dimension {}"; an absent one is 0 for a 1-d array, else ValueError "dim
// must be specified for arrays with ndim != 1".
PyResult<uint64_t> resolve_single_dim(std::optional<int32_t> dim, size_t ndim);

}  // namespace voq::py

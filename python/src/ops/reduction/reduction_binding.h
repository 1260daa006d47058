// The reductions from Python: `sum`, `product`, `mean`, `var`, `std`, `max`,
// `min`, `argmax`, `argmin`, `all` and `any` (functions and `Array` methods,
// bound by the generic dims body).
#pragma once

#include "util/py.h"

#include <cstdint>
#include <optional>
#include <span>

#include "array.h"

namespace voq::py {

// `dims` absent reduces every dim; otherwise at most 8 dims in -ndim..ndim-1
// (ValueError beyond), repeats refused by the builder (RuntimeError). With
// `keepdim` the reduced dims come back with extent 1.
PyResult<ArrayRef> reduce_sum(PyObject* array, std::optional<std::span<const int32_t>> dims,
                              bool keepdim);
PyResult<ArrayRef> reduce_product(PyObject* array, std::optional<std::span<const int32_t>> dims,
                                  bool keepdim);
PyResult<ArrayRef> reduce_mean(PyObject* array, std::optional<std::span<const int32_t>> dims,
                               bool keepdim);
PyResult<ArrayRef> reduce_max(PyObject* array, std::optional<std::span<const int32_t>> dims,
                              bool keepdim);
PyResult<ArrayRef> reduce_min(PyObject* array, std::optional<std::span<const int32_t>> dims,
                              bool keepdim);
PyResult<ArrayRef> reduce_all(PyObject* array, std::optional<std::span<const int32_t>> dims,
                              bool keepdim);
PyResult<ArrayRef> reduce_any(PyObject* array, std::optional<std::span<const int32_t>> dims,
                              bool keepdim);
PyResult<ArrayRef> reduce_var(PyObject* array, std::optional<std::span<const int32_t>> dims,
                              bool keepdim, double ddof);
PyResult<ArrayRef> reduce_std(PyObject* array, std::optional<std::span<const int32_t>> dims,
                              bool keepdim, double ddof);

// One dim, which may be omitted for a 1-d array only.
PyResult<ArrayRef> reduce_argmax(PyObject* array, std::optional<int32_t> dim, bool keepdim);
PyResult<ArrayRef> reduce_argmin(PyObject* array, std::optional<int32_t> dim, bool keepdim);

}  // namespace voq::py

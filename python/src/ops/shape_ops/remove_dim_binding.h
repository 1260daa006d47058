// `remove_dim` and `squeeze` (functions and `Array` methods, bound by the
// generic dims body).
#pragma once

#include "util/py.h"

#include <cstdint>
#include <optional>
#include <span>

namespace voq::py {

// `array` (any array-like) without the given dimensions of extent 1 (dims of
// the input, negative ones counted from the end). No dims gives the same
// `Array` object.
PyResult<Ref> remove_dim_impl(PyObject* array, std::span<const int32_t> dims);
// As remove_dim_impl; without dims, every dimension of extent 1 goes.
PyResult<Ref> squeeze_impl(PyObject* array, std::optional<std::span<const int32_t>> dims);

}  // namespace voq::py

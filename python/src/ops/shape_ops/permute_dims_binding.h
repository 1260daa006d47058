// `permute_dims`, `swapdims` (functions and `Array` methods) and `Array.T`
// (`permute_dims` without dims).
#pragma once

#include "util/py.h"

#include <cstdint>
#include <optional>
#include <span>

#include "util/call.h"

namespace voq::py {

// `array` (any array-like) with its dimensions reordered: output dimension j
// is input dimension dims[j]; without dims, all reversed. An identity order
// gives the same `Array` object.
PyResult<Ref> permute_dims_impl(PyObject* array, std::optional<std::span<const int32_t>> dims);
PyResult<Ref> swapdims_impl(PyObject* array, int32_t dim0, int32_t dim1);

// permute_dims(array, dims=None) and swapdims(array, dim0, dim1)
PyResult<Ref> bind_permute_dims(const BoundArgs& args);
PyResult<Ref> bind_swapdims(const BoundArgs& args);

}  // namespace voq::py

// The bindings of `roll` and `Array.roll`, and the single-dim rule that
// `roll`, `repeat` and `tile` share.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <optional>

#include "util/call.h"

namespace voq::py {

// The dimension an optional single `dim` names in an array of `ndim`
// dimensions: a given dim in -ndim..ndim-1 (negative ones count from the
// end), else ValueError "dim {} is out of bounds for array of dimension {}";
// an absent one is 0 for a 1-d array, else ValueError "dim must be specified
// for arrays with ndim != 1".
PyResult<uint64_t> resolve_single_dim(std::optional<int32_t> dim, size_t ndim);

// Rolls `array` by `shift` along `dim`; a shift of 0 returns the `Array`
// itself (after the dim is resolved).
PyResult<Ref> roll_impl(PyObject* array, int64_t shift, std::optional<int32_t> dim);

PyResult<Ref> bind_roll(PyObject* module, const BoundArgs& args);
PyResult<Ref> bind_array_roll(PyObject* self, const BoundArgs& args);

// The optional single `dim` argument (absent or None: no dim), converted to
// a signed 32-bit value with the note naming it.
PyResult<std::optional<int32_t>> single_dim_argument(PyObject* dim);

}  // namespace voq::py

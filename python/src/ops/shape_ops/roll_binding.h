// The bindings of `roll` and `Array.roll`, and the single-dim rule that
// `roll`, `repeat` and `tile` share.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "array.h"
#include "ops/shape_ops/view_binding.h"
#include "util/call.h"

namespace voq::py {

// The dimension an optional single `dim` names in an array of `ndim`
// dimensions: a given dim in -ndim..ndim-1 (negative ones count from the
// end), else ValueError "dim {} is out of bounds for array of dimension {}";
// an absent one is 0 for a 1-d array, else ValueError "dim must be specified
// for arrays with ndim != 1".
PyResult<uint64_t> resolve_single_dim(std::optional<int32_t> dim, size_t ndim);

// The binding steps of a view along one dimension (`roll`, `repeat`,
// `tile`): the array argument, the single-dim rule, the `Array` itself when
// `amount` is `identity`, then the view built by `storage_new` (its error
// raised as RuntimeError).
template <class S, class Amount>
PyResult<Ref> single_dim_view_impl(PyObject* array, Amount amount,
                                   std::type_identity_t<Amount> identity,
                                   std::optional<int32_t> dim,
                                   Result<S> (*storage_new)(ArrayRef, Amount, uint64_t),
                                   ArrayRef (*new_array_of)(S)) {
  PyResult<Ref> object = view_input_array(array);
  if (!object) return object;
  ArrayValue& value = array_value(object->get());
  PyResult<uint64_t> d = resolve_single_dim(dim, value.array.meta().shape.size());
  if (!d) return std::unexpected(std::move(d).error());
  if (amount == identity) return object;

  PyResult<S> view = from_core(storage_new(value.array, amount, *d));
  if (!view) return std::unexpected(std::move(view).error());
  return wrap_view(value, std::move(view).value(), new_array_of);
}

// Rolls `array` by `shift` along `dim`; a shift of 0 returns the `Array`
// itself (after the dim is resolved).
PyResult<Ref> roll_impl(PyObject* array, int64_t shift, std::optional<int32_t> dim);

PyResult<Ref> bind_roll(PyObject* module, const BoundArgs& args);
PyResult<Ref> bind_array_roll(PyObject* self, const BoundArgs& args);

// The optional single `dim` argument (absent or None: no dim), converted to
// a signed 32-bit value with the note naming it.
PyResult<std::optional<int32_t>> single_dim_argument(PyObject* dim);

}  // namespace voq::py

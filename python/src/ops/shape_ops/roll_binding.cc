/*
 * Binds `roll` as a function and as a method, and defines how an optional single dim is read and
 * resolved. Both bindings meet in `roll_with_arguments`, which converts the shift before the dim.
 */
#include "ops/shape_ops/roll_binding.h"

#include "ops/shape_ops/roll.h"
#include "ops/shape_ops/view_binding.h"
#include "util/text.h"

namespace voq::py {

PyResult<uint64_t> resolve_single_dim(std::optional<int32_t> dim, size_t ndim) {
  // Signed, so that `-n` and the comparisons with a negative dim work: with ndim 3, dim -1 becomes
  // 2. For a 0-d array each given dim is out of bounds.
  const auto n = static_cast<int64_t>(ndim);
  if (!dim) {
    if (ndim == 1) return 0;
    return raise(PyExc_ValueError, "dim must be specified for arrays with ndim != 1");
  }
  if (*dim < -n || *dim >= n) {
    return raise(PyExc_ValueError,
                 format("dim {} is out of bounds for array of dimension {}", *dim, ndim));
  }
  return static_cast<uint64_t>(*dim < 0 ? *dim + n : *dim);
}

// A null pointer and None both succeed with an empty optional, leaving the choice of dim to
// `resolve_single_dim`.
PyResult<std::optional<int32_t>> single_dim_argument(PyObject* dim) {
  if (dim == nullptr || dim == Py_None) return std::nullopt;
  PyResult<int32_t> value = noted("dim", to_i32(dim));
  if (!value) return std::unexpected(std::move(value).error());
  return *value;
}

// Only a shift of exactly 0 takes the shortcut; one equal to the extent still goes to
// `Roll::create`.
PyResult<Ref> roll_impl(PyObject* array, int64_t shift, std::optional<int32_t> dim) {
  return single_dim_view_impl(array, shift, 0, dim, Roll::create, new_array);
}

namespace {

PyResult<Ref> roll_with_arguments(PyObject* array, PyObject* shift_arg, PyObject* dim_arg) {
  PyResult<int64_t> shift = noted("shift", to_i64(shift_arg));
  if (!shift) return std::unexpected(std::move(shift).error());
  PyResult<std::optional<int32_t>> dim = single_dim_argument(dim_arg);
  if (!dim) return std::unexpected(std::move(dim).error());
  return roll_impl(array, *shift, *dim);
}

}  // namespace

PyResult<Ref> bind_roll(PyObject*, const BoundArgs& args) {
  return roll_with_arguments(args.required(0), args.required(1), args[2]);
}

PyResult<Ref> bind_array_roll(PyObject* self, const BoundArgs& args) {
  return roll_with_arguments(self, args.required(0), args[1]);
}

}  // namespace voq::py

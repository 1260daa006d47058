/*
 * Binds `repeat` as a function and as a method, both converting arguments through
 * `multiplied_extent_call` and building the view through `single_dim_view_impl`.
 */
#include "ops/shape_ops/repeat_binding.h"

#include "ops/shape_ops/repeat.h"

namespace voq::py {

PyResult<Ref> multiplied_extent_call(PyResult<Ref> (*impl)(PyObject*, uint64_t,
                                                           std::optional<int32_t>),
                                     PyObject* array, PyObject* repeats, PyObject* dim) {
  PyResult<uint64_t> count = noted("repeats", to_u64(repeats));
  if (!count) return std::unexpected(std::move(count).error());
  PyResult<std::optional<int32_t>> d = single_dim_argument(dim);
  if (!d) return std::unexpected(std::move(d).error());
  return impl(array, *count, *d);
}

// The 1 is the identity amount; a count of 0 is not special and goes to `Repeat::create`.
PyResult<Ref> repeat_impl(PyObject* array, uint64_t repeats, std::optional<int32_t> dim) {
  return single_dim_view_impl(array, repeats, 1, dim, Repeat::create, new_array);
}

PyResult<Ref> bind_repeat(PyObject*, const BoundArgs& args) {
  return multiplied_extent_call(repeat_impl, args.required(0), args.required(1), args[2]);
}

// `self` is the array, so the remaining arguments sit one index lower than in `bind_repeat`.
PyResult<Ref> bind_array_repeat(PyObject* self, const BoundArgs& args) {
  return multiplied_extent_call(repeat_impl, self, args.required(0), args[1]);
}

}  // namespace voq::py

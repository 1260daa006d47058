#include "ops/shape_ops/flip_binding.h"

#include <vector>

#include "index.h"
#include "ops/shape_ops/flip.h"
#include "ops/shape_ops/view_binding.h"

namespace voq::py {

PyResult<Ref> flip_impl(PyObject* array, std::optional<std::span<const int32_t>> dims) {
  PyResult<Ref> object = view_input_array(array);
  if (!object) return object;
  ArrayValue& value = array_value(object->get());
  const size_t ndim = value.array.meta().shape.size();

  DimList normalized;
  if (!dims) {
    for (size_t d = 0; d < ndim; ++d) normalized.push_back(d);
  } else {
    PyResult<InlineVec<int32_t, NDIM_MAX>> listed = collect_dim_arg(*dims);
    if (!listed) return std::unexpected(std::move(listed).error());
    PyResult<DimList> checked = normalize_dims(listed->span(), static_cast<int32_t>(ndim));
    if (!checked) return std::unexpected(std::move(checked).error());
    normalized = *checked;
  }
  if (normalized.empty()) return object;

  PyResult<Flip> flip = from_core(Flip::create(value.array, normalized.span()));
  if (!flip) return std::unexpected(std::move(flip).error());
  return wrap_view(value, std::move(flip).value(), new_array);
}

namespace {

PyResult<Ref> flip_with_dim_argument(PyObject* array, PyObject* dim) {
  if (dim == nullptr || dim == Py_None) return flip_impl(array, std::nullopt);
  PyResult<std::vector<int32_t>> dims = noted("dim", extract_dims_arg(dim));
  if (!dims) return std::unexpected(std::move(dims).error());
  return flip_impl(array, std::span<const int32_t>(*dims));
}

}  // namespace

PyResult<Ref> bind_flip(PyObject*, const BoundArgs& args) {
  return flip_with_dim_argument(args.required(0), args[1]);
}

PyResult<Ref> bind_array_flip(PyObject* self, const BoundArgs& args) {
  return flip_with_dim_argument(self, args[0]);
}

}  // namespace voq::py

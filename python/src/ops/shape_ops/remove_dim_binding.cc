#include "ops/shape_ops/remove_dim_binding.h"

#include <utility>
#include <vector>

#include "index.h"
#include "ops/shape_ops/remove_dim.h"
#include "ops/shape_ops/shape_args.h"
#include "ops/shape_ops/view_binding.h"

namespace voq::py {

PyResult<Ref> remove_dim_impl(PyObject* array, std::span<const int32_t> dims) {
  PyResult<Ref> input = view_input_array(array);
  if (!input) return input;
  ArrayValue& value = array_value(input->get());
  PyResult<SignedDims> collected = collect_dim_arg(dims);
  if (!collected) return std::unexpected(std::move(collected).error());
  PyResult<DimList> normalized =
      normalize_dims(collected->span(), static_cast<int32_t>(value.array.shape().size()));
  if (!normalized) return std::unexpected(std::move(normalized).error());
  if (normalized->empty()) return input;

  PyResult<RemoveDim> view = from_core(RemoveDim::create(value.array, normalized->span()));
  if (!view) return std::unexpected(std::move(view).error());
  return wrap_view(value, std::move(view).value(), new_array);
}

PyResult<Ref> squeeze_impl(PyObject* array, std::optional<std::span<const int32_t>> dims) {
  PyResult<Ref> input = view_input_array(array);
  if (!input) return input;
  if (dims) return remove_dim_impl(input->get(), *dims);
  SignedDims unit_dims;
  const std::span<const uint64_t> extents = array_value(input->get()).array.shape();
  for (size_t d = 0; d < extents.size(); ++d) {
    if (extents[d] == 1) unit_dims.push_back(static_cast<int32_t>(d));
  }
  return remove_dim_impl(input->get(), unit_dims.span());
}

namespace {

PyResult<Ref> remove_dim_body(PyObject* array, PyObject* dim_arg) {
  PyResult<std::vector<int32_t>> dims = noted("dim", extract_dims_arg(dim_arg));
  if (!dims) return std::unexpected(std::move(dims).error());
  return remove_dim_impl(array, *dims);
}

PyResult<Ref> squeeze_body(PyObject* array, PyObject* dim_arg) {
  if (dim_arg == nullptr || dim_arg == Py_None) return squeeze_impl(array, std::nullopt);
  PyResult<std::vector<int32_t>> dims = noted("dim", extract_dims_arg(dim_arg));
  if (!dims) return std::unexpected(std::move(dims).error());
  return squeeze_impl(array, std::span<const int32_t>(*dims));
}

}  // namespace

PyResult<Ref> bind_remove_dim(PyObject*, const BoundArgs& args) {
  return remove_dim_body(args.required(0), args.required(1));
}

PyResult<Ref> bind_array_remove_dim(PyObject* self, const BoundArgs& args) {
  return remove_dim_body(self, args.required(0));
}

PyResult<Ref> bind_squeeze(PyObject*, const BoundArgs& args) {
  return squeeze_body(args.required(0), args[1]);
}

PyResult<Ref> bind_array_squeeze(PyObject* self, const BoundArgs& args) {
  return squeeze_body(self, args[0]);
}

}  // namespace voq::py

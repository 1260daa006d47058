#include "ops/shape_ops/permute_dims_binding.h"

#include <utility>
#include <vector>

#include "index.h"
#include "ops/shape_ops/permute_dims.h"
#include "ops/shape_ops/shape_args.h"
#include "ops/shape_ops/view_binding.h"
#include "util/text.h"

namespace voq::py {

namespace {

PyErr dim_out_of_bounds(int32_t dim, size_t ndim) {
  return PyErr::lazy(PyExc_ValueError,
                     format("dim {} is out of bounds for array of dimension {}", dim, ndim));
}

}  // namespace

PyResult<Ref> permute_dims_impl(PyObject* array, std::optional<std::span<const int32_t>> dims) {
  PyResult<Ref> input = view_input_array(array);
  if (!input) return input;
  ArrayValue& value = array_value(input->get());
  const size_t ndim = value.array.shape().size();

  DimList order;
  if (!dims) {
    for (size_t d = ndim; d-- > 0;) order.push_back(d);
  } else {
    // Every entry is range-tested before the length is looked at.
    const auto n = static_cast<int32_t>(ndim);
    for (int32_t d : *dims) {
      if (d < -n || d >= n) return std::unexpected(dim_out_of_bounds(d, ndim));
    }
    if (dims->size() > NDIM_MAX) {
      return raise(PyExc_RuntimeError,
                   format("dims length {} does not match array ndim {}", dims->size(), ndim));
    }
    PyResult<DimList> normalized = normalize_dims(*dims, n);
    if (!normalized) return std::unexpected(std::move(normalized).error());
    order = *normalized;
  }
  bool identity = order.size() == ndim;
  for (size_t j = 0; identity && j < order.size(); ++j) identity = order[j] == j;
  if (identity) return input;

  PyResult<PermuteDims> view = from_core(PermuteDims::create(value.array, order.span()));
  if (!view) return std::unexpected(std::move(view).error());
  return wrap_view(value, std::move(view).value(), new_array);
}

PyResult<Ref> swapdims_impl(PyObject* array, int32_t dim0, int32_t dim1) {
  PyResult<Ref> input = view_input_array(array);
  if (!input) return input;
  const size_t ndim = array_value(input->get()).array.shape().size();
  const auto n = static_cast<int32_t>(ndim);
  for (int32_t d : {dim0, dim1}) {
    if (d < -n || d >= n) return std::unexpected(dim_out_of_bounds(d, ndim));
  }
  SignedDims order;
  for (int32_t d = 0; d < n; ++d) order.push_back(d);
  std::swap(order[static_cast<size_t>(dim0 < 0 ? dim0 + n : dim0)],
            order[static_cast<size_t>(dim1 < 0 ? dim1 + n : dim1)]);
  return permute_dims_impl(input->get(), order.span());
}

namespace {

PyResult<Ref> permute_dims_body(PyObject* array, PyObject* dims_arg) {
  if (dims_arg == nullptr || dims_arg == Py_None) return permute_dims_impl(array, std::nullopt);
  PyResult<std::vector<int32_t>> dims = noted("dims", extract_dim_list_arg(dims_arg));
  if (!dims) return std::unexpected(std::move(dims).error());
  return permute_dims_impl(array, std::span<const int32_t>(*dims));
}

PyResult<Ref> swapdims_body(PyObject* array, PyObject* dim0_arg, PyObject* dim1_arg) {
  PyResult<int32_t> dim0 = noted("dim0", to_i32(dim0_arg));
  if (!dim0) return std::unexpected(std::move(dim0).error());
  PyResult<int32_t> dim1 = noted("dim1", to_i32(dim1_arg));
  if (!dim1) return std::unexpected(std::move(dim1).error());
  return swapdims_impl(array, *dim0, *dim1);
}

}  // namespace

PyResult<Ref> bind_permute_dims(PyObject*, const BoundArgs& args) {
  return permute_dims_body(args.required(0), args[1]);
}

PyResult<Ref> bind_array_permute_dims(PyObject* self, const BoundArgs& args) {
  return permute_dims_body(self, args[0]);
}

PyResult<Ref> bind_swapdims(PyObject*, const BoundArgs& args) {
  return swapdims_body(args.required(0), args.required(1), args.required(2));
}

PyResult<Ref> bind_array_swapdims(PyObject* self, const BoundArgs& args) {
  return swapdims_body(self, args.required(0), args.required(1));
}

PyResult<Ref> array_get_t(PyObject* self) {
  return permute_dims_impl(self, std::nullopt);
}

}  // namespace voq::py

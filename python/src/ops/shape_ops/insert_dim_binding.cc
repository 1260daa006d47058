#include "ops/shape_ops/insert_dim_binding.h"

#include <algorithm>
#include <utility>

#include "index.h"
#include "ops/shape_ops/insert_dim.h"
#include "ops/shape_ops/keepdim.h"
#include "ops/shape_ops/shape_args.h"
#include "ops/shape_ops/view_binding.h"
#include "util/text.h"

namespace voq::py {

PyResult<Ref> insert_dim_impl(PyObject* array, std::span<const int32_t> dims) {
  PyResult<Ref> input = view_input_array(array);
  if (!input) return input;
  if (dims.empty()) return input;
  ArrayValue& value = array_value(input->get());

  const size_t out_ndim = dims.size() + value.array.shape().size();
  if (out_ndim > NDIM_MAX) {
    return raise(PyExc_ValueError,
                 format("Cannot insert dims: output ndim {} exceeds maximum supported {}", out_ndim,
                        NDIM_MAX));
  }
  PyResult<SignedDims> collected = collect_dim_arg(dims);
  if (!collected) return std::unexpected(std::move(collected).error());
  PyResult<DimList> positions = normalize_dims(collected->span(), static_cast<int32_t>(out_ndim));
  if (!positions) return std::unexpected(std::move(positions).error());
  std::sort(positions->begin(), positions->end());
  for (size_t i = 0; i < positions->size(); ++i) {
    if (i > 0 && (*positions)[i] == (*positions)[i - 1]) {
      return raise(PyExc_ValueError,
                   format("repeated dim {} in `dim` argument to insert_dim", (*positions)[i]));
    }
  }
  // Output positions as gap indices of the input: the i earlier new
  // dimensions are not input dimensions.
  for (size_t i = 0; i < positions->size(); ++i) (*positions)[i] -= i;

  PyResult<InsertDim> view = from_core(InsertDim::create(value.array, positions->span()));
  if (!view) return std::unexpected(std::move(view).error());
  return wrap_view(value, std::move(view).value(), new_array);
}

namespace {

PyResult<Ref> insert_dim_body(PyObject* array, PyObject* dim_arg) {
  PyResult<std::vector<int32_t>> dims = noted("dim", extract_dims_arg(dim_arg));
  if (!dims) return std::unexpected(std::move(dims).error());
  return insert_dim_impl(array, *dims);
}

}  // namespace

PyResult<Ref> bind_insert_dim(PyObject*, const BoundArgs& args) {
  return insert_dim_body(args.required(0), args.required(1));
}

PyResult<Ref> bind_array_insert_dim(PyObject* self, const BoundArgs& args) {
  return insert_dim_body(self, args.required(0));
}

PyResult<ArrayRef> keepdim_insert_dim_arg(ArrayRef reduced, uint64_t d) {
  return from_core(keepdim_reinsert_dim(std::move(reduced), d));
}

PyResult<ArrayRef> keepdim_insert_dims(ArrayRef reduced, std::span<const uint64_t> dims) {
  return from_core(keepdim_reinsert_dims(std::move(reduced), dims));
}

}  // namespace voq::py

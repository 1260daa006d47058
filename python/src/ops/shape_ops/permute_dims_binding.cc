/*
 * Reorders dimensions through a permutation view. `swapdims_impl` only builds an order with two
 * entries exchanged and leaves the view, and the shortcut for an unchanged order, to
 * `permute_dims_impl`.
 */
#include "ops/shape_ops/permute_dims_binding.h"

#include <utility>
#include <vector>

#include "args/dim_args.h"
#include "ops/shape_ops/permute_dims.h"
#include "ops/shape_ops/view_binding.h"
#include "util/text.h"

namespace voq::py {

PyResult<Ref> permute_dims_impl(PyObject* array, std::optional<std::span<const int32_t>> dims) {
  VOQ_TRY(Ref input, view_input_array(array));
  ArrayValue& value = array_value(input.get());
  const size_t ndim = value.array.shape().size();

  DimList order;
  if (!dims) {
    // Counts down without letting the unsigned `d` wrap: ndim 3 gives 2, 1, 0, and ndim 0 gives
    // nothing.
    for (size_t d = ndim; d-- > 0;) order.push_back(d);
  } else {
    // Every entry is range-tested before the length is looked at.
    const auto n = static_cast<int32_t>(ndim);
    for (int32_t d : *dims) {
      if (d < -n || d >= n) return std::unexpected(dim_out_of_bounds(d, n));
    }
    // Only lists longer than NDIM_MAX stop here; a shorter list of the wrong length goes on to
    // `PermuteDims::create`.
    if (dims->size() > NDIM_MAX) {
      return raise(PyExc_RuntimeError,
                   format("dims length {} does not match array ndim {}", dims->size(), ndim));
    }
    VOQ_TRY(DimList normalized, normalize_dims(*dims, n));
    order = normalized;
  }
  // The length must match too, or the order {0} on a 2-d array would pass as identity.
  bool identity = order.size() == ndim;
  for (size_t j = 0; identity && j < order.size(); ++j) identity = order[j] == j;
  if (identity) return input;

  VOQ_TRY(PermuteDims view, from_core(PermuteDims::create(value.array, order.span())));
  return wrap_view(value, std::move(view), new_array);
}

PyResult<Ref> swapdims_impl(PyObject* array, int32_t dim0, int32_t dim1) {
  VOQ_TRY(Ref input, view_input_array(array));
  const size_t ndim = array_value(input.get()).array.shape().size();
  const auto n = static_cast<int32_t>(ndim);
  for (int32_t d : {dim0, dim1}) {
    if (d < -n || d >= n) return std::unexpected(dim_out_of_bounds(d, n));
  }
  // With ndim 3, dims 0 and -1 turn [0, 1, 2] into [2, 1, 0]. Equal dims leave the order
  // unchanged, so the input object comes back.
  SignedDims order;
  for (int32_t d = 0; d < n; ++d) order.push_back(d);
  std::swap(order[static_cast<size_t>(dim0 < 0 ? dim0 + n : dim0)],
            order[static_cast<size_t>(dim1 < 0 ? dim1 + n : dim1)]);
  return permute_dims_impl(input.get(), order.span());
}

PyResult<Ref> bind_permute_dims(const BoundArgs& args) {
  if (args.absent(1)) return permute_dims_impl(args.required(0), std::nullopt);
  VOQ_TRY(std::vector<int32_t> dims, with_argument_note("dims", extract_dim_list_arg(args[1])));
  return permute_dims_impl(args.required(0), std::span<const int32_t>(dims));
}

// Both dims are converted before the array is, so a bad dim is reported first.
PyResult<Ref> bind_swapdims(const BoundArgs& args) {
  VOQ_TRY(int32_t dim0, with_argument_note("dim0", to_i32(args.required(1))));
  VOQ_TRY(int32_t dim1, with_argument_note("dim1", to_i32(args.required(2))));
  return swapdims_impl(args.required(0), dim0, dim1);
}

}  // namespace voq::py

/*
 * Drops dimensions of extent 1 through a view. `squeeze_impl` finds the dims to drop when none are
 * given, then relies on `remove_dim_impl` for the rest.
 */
#include "ops/shape_ops/remove_dim_binding.h"

#include <utility>

#include "args/dim_args.h"
#include "ops/shape_ops/remove_dim.h"
#include "ops/shape_ops/view_binding.h"

namespace voq::py {

PyResult<Ref> remove_dim_impl(PyObject* array, std::span<const int32_t> dims) {
  VOQ_TRY(Ref input, view_input_array(array));
  ArrayValue& value = array_value(input.get());
  VOQ_TRY(SignedDims collected, collect_dim_arg(dims));
  VOQ_TRY(DimList normalized,
          normalize_dims(collected.span(), static_cast<int32_t>(value.array.shape().size())));
  if (normalized.empty()) return input;

  // Extents and repeated dims are not tested above; the list goes to `RemoveDim::create` as
  // normalized.
  VOQ_TRY(RemoveDim view, from_core(RemoveDim::create(value.array, normalized.span())));
  return wrap_view(value, std::move(view), new_array);
}

PyResult<Ref> squeeze_impl(PyObject* array, std::optional<std::span<const int32_t>> dims) {
  VOQ_TRY(Ref input, view_input_array(array));
  if (dims) return remove_dim_impl(input.get(), *dims);
  // Shape [1, 3, 1] collects {0, 2}. With no extent of 1 the list stays empty and the input object
  // is returned.
  SignedDims unit_dims;
  const std::span<const uint64_t> extents = array_value(input.get()).array.shape();
  for (size_t d = 0; d < extents.size(); ++d) {
    if (extents[d] == 1) unit_dims.push_back(static_cast<int32_t>(d));
  }
  return remove_dim_impl(input.get(), unit_dims.span());
}

}  // namespace voq::py

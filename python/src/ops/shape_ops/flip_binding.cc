/*
 * Resolves the dims to reverse and wraps the array in a flip view, or hands back the array object
 * when there is nothing to reverse.
 */
#include "ops/shape_ops/flip_binding.h"

#include "args/dim_args.h"
#include "ops/shape_ops/flip.h"
#include "ops/shape_ops/view_binding.h"

namespace voq::py {

PyResult<Ref> flip_impl(PyObject* array, std::optional<std::span<const int32_t>> dims) {
  VOQ_TRY(Ref object, view_input_array(array));
  ArrayValue& value = array_value(object.get());
  const size_t ndim = value.array.meta().shape.size();

  DimList normalized;
  if (!dims) {
    for (size_t d = 0; d < ndim; ++d) normalized.push_back(d);
  } else {
    VOQ_TRY(SignedDims listed, collect_dim_arg(*dims));
    VOQ_TRY(DimList checked, normalize_dims(listed.span(), static_cast<int32_t>(ndim)));
    normalized = checked;
  }
  // Also reached by a 0-d array with `dims` absent, as the loop above then adds nothing.
  if (normalized.empty()) return object;

  VOQ_TRY(Flip flip, from_core(Flip::create(value.array, normalized.span())));
  return wrap_view(value, std::move(flip), new_array);
}

}  // namespace voq::py

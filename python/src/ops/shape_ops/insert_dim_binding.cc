/*
 * Adds dimensions of extent 1 by translating the requested output positions into gaps between
 * input dimensions, which is the form `InsertDim` takes.
 */
#include "ops/shape_ops/insert_dim_binding.h"

#include <algorithm>
#include <utility>

#include "args/dim_args.h"
#include "ops/shape_ops/insert_dim.h"
#include "ops/shape_ops/view_binding.h"
#include "util/text.h"

namespace voq::py {

PyResult<Ref> insert_dim_impl(PyObject* array, std::span<const int32_t> dims) {
  VOQ_TRY(Ref input, view_input_array(array));
  if (dims.empty()) return input;
  ArrayValue& value = array_value(input.get());

  // Dims refer to the output shape, so negative ones count from its end, not the input's.
  const size_t out_ndim = dims.size() + value.array.shape().size();
  if (out_ndim > NDIM_MAX) {
    return raise(PyExc_ValueError,
                 format("Cannot insert dims: output ndim {} exceeds maximum supported {}", out_ndim,
                        NDIM_MAX));
  }
  VOQ_TRY(SignedDims collected, collect_dim_arg(dims));
  VOQ_TRY(DimList positions, normalize_dims(collected.span(), static_cast<int32_t>(out_ndim)));
  // Both the repeat test and the subtraction below need ascending order.
  std::sort(positions.begin(), positions.end());
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i > 0 && positions[i] == positions[i - 1]) {
      return raise(PyExc_ValueError,
                   format("repeated dim {} in `dim` argument to insert_dim", positions[i]));
    }
  }
  // Output positions as gap indices of the input: the i earlier new
  // dimensions are not input dimensions.
  for (size_t i = 0; i < positions.size(); ++i) positions[i] -= i;

  // For a 2-d input, dims {0, -1} become positions {0, 3} of 4 and then gaps {0, 2}. Neighbouring
  // positions {1, 2} share the gap 1.
  VOQ_TRY(InsertDim view, from_core(InsertDim::create(value.array, positions.span())));
  return wrap_view(value, std::move(view), new_array);
}

}  // namespace voq::py

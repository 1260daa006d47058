/*
 * Turns a requested shape with -1 placeholders into full extents and wraps the array in a
 * broadcast view. `bind_broadcast` extracts the shape and calls `broadcast_impl`, which checks the
 * dimension count before `parse_broadcast_shape` pairs entries with extents by index.
 */
#include "ops/shape_ops/broadcast_binding.h"

#include <algorithm>
#include <utility>

#include "args/dim_args.h"
#include "ops/shape_ops/broadcast.h"
#include "ops/shape_ops/view_binding.h"
#include "util/text.h"

namespace voq::py {

namespace {

// Requested extents (-1 keeps the array's extent at that position); an entry
// below -1 is a ValueError.
PyResult<DimList> parse_broadcast_shape(std::span<const int64_t> requested,
                                        std::span<const uint64_t> extents) {
  DimList out;
  for (size_t i = 0; i < requested.size(); ++i) {
    const int64_t v = requested[i];
    // Tested before the cast to unsigned, which would turn a negative entry into a huge extent.
    if (v < -1) {
      return raise(
          PyExc_ValueError,
          format("Invalid broadcast shape dimension: expected non-negative or -1, got {}", v));
    }
    // Indexing `extents` relies on the caller having matched the lengths. For extents [3, 1], a
    // request of [-1, 4] gives [3, 4].
    out.push_back(v == -1 ? extents[i] : static_cast<uint64_t>(v));
  }
  return out;
}

}  // namespace

PyResult<Ref> broadcast_impl(PyObject* array, std::span<const int64_t> shape) {
  VOQ_TRY(Ref input, view_input_array(array));
  ArrayValue& value = array_value(input.get());
  const std::span<const uint64_t> extents = value.array.shape();

  VOQ_TRY(SignedShape requested, shape_arg_to_dims(shape));
  // No leading dimensions are added: shape [3] to [2, 3] is refused here.
  if (requested.size() != extents.size()) {
    return raise(PyExc_ValueError,
                 format("Cannot broadcast array of shape {} to shape {}: different number of "
                        "dimensions",
                        extents, requested.span()));
  }
  VOQ_TRY(DimList target, parse_broadcast_shape(requested.span(), extents));
  if (std::ranges::equal(target.span(), extents)) return input;

  // Whether each extent may be stretched is left to `Broadcast::create`.
  VOQ_TRY(Broadcast view, from_core(Broadcast::create(value.array, target.span())));
  return wrap_view(value, std::move(view), new_array);
}

PyResult<Ref> bind_broadcast(const BoundArgs& args) {
  VOQ_TRY(std::vector<int64_t> shape,
          with_argument_note("shape", extract_shape_arg(args.required(1))));
  return broadcast_impl(args.required(0), shape);
}

}  // namespace voq::py

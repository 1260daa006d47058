#include "ops/shape_ops/broadcast_binding.h"

#include <algorithm>
#include <utility>

#include "index.h"
#include "ops/shape_ops/broadcast.h"
#include "ops/shape_ops/shape_args.h"
#include "ops/shape_ops/view_binding.h"
#include "util/text.h"

namespace voq::py {

PyResult<Ref> broadcast_impl(PyObject* array, std::span<const int64_t> shape) {
  PyResult<Ref> input = view_input_array(array);
  if (!input) return input;
  ArrayValue& value = array_value(input->get());
  const std::span<const uint64_t> extents = value.array.shape();

  PyResult<SignedShape> requested = shape_arg_to_dims(shape);
  if (!requested) return std::unexpected(std::move(requested).error());
  if (requested->size() != extents.size()) {
    return raise(PyExc_ValueError,
                 format("Cannot broadcast array of shape {} to shape {}: different number of "
                        "dimensions",
                        extents, requested->span()));
  }
  PyResult<DimList> target = parse_broadcast_shape(requested->span(), extents);
  if (!target) return std::unexpected(std::move(target).error());
  if (std::ranges::equal(target->span(), extents)) return input;

  PyResult<Broadcast> view = from_core(Broadcast::create(value.array, target->span()));
  if (!view) return std::unexpected(std::move(view).error());
  return wrap_view(value, std::move(view).value(), new_array);
}

namespace {

PyResult<Ref> broadcast_body(PyObject* array, PyObject* shape_arg) {
  PyResult<std::vector<int64_t>> shape = noted("shape", extract_shape_arg(shape_arg));
  if (!shape) return std::unexpected(std::move(shape).error());
  return broadcast_impl(array, *shape);
}

}  // namespace

PyResult<Ref> bind_broadcast(PyObject*, const BoundArgs& args) {
  return broadcast_body(args.required(0), args.required(1));
}

PyResult<Ref> bind_array_broadcast(PyObject* self, const BoundArgs& args) {
  return broadcast_body(self, args.required(0));
}

}  // namespace voq::py

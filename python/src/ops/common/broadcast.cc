/*
 * Works in two passes over a run of operands: the first folds their shapes into one common shape,
 * the second replaces each operand by one of that shape. The vector form and the fixed-size array
 * forms end in broadcast_in_place, and broadcast_operands_to_arrays adds a step that turns the
 * results into handles. Shapes that do not combine are found in the first pass, before an operand
 * has been changed.
 */
#include "ops/common/broadcast.h"

#include <algorithm>
#include <span>
#include <utility>

#include "array_object.h"
#include "ops/shape_ops/broadcast_shapes.h"
#include "util/call.h"

namespace voq::py {

namespace {

// The span points into the operand or the array it holds, so it is good only until that operand is
// moved or assigned.
std::span<const uint64_t> operand_shape(const Operand& operand) {
  if (const auto* scalar = std::get_if<ScalarArg>(&operand)) return scalar->shape.span();
  if (const auto* handle = std::get_if<HandleArg>(&operand)) return handle->array.shape();
  return array_value(std::get<ArrayArg>(operand).object.get()).array.shape();
}

// Broadcasts the operands to their common shape where they stand: no list
// is made, so a binary operation's operands cost no allocation here.
PyResult<void> broadcast_in_place(std::span<Operand> operands) {
  if (operands.size() < 2) return {};
  // A copy of its own, since broadcast_shape_into writes to it and the second loop moves from the
  // operands it was read from.
  Dims common = Dims::from(operand_shape(operands[0]));
  for (size_t i = 1; i < operands.size(); ++i) {
    VOQ_TRY_STATUS(from_core(broadcast_shape_into(common, operand_shape(operands[i]))));
  }
  for (Operand& operand : operands) {
    VOQ_TRY(Operand broadcast, from_core(broadcast_operand_to_shape(std::move(operand), common)));
    operand = std::move(broadcast);
  }
  return {};
}

template <size_t N>
PyResult<std::array<Operand, N>> broadcast_fixed(std::array<Operand, N> operands) {
  VOQ_TRY_STATUS(broadcast_in_place(operands));
  return operands;
}

}  // namespace

Result<Operand> broadcast_operand_to_shape(Operand operand, std::span<const uint64_t> target) {
  if (std::ranges::equal(operand_shape(operand), target)) return operand;
  VOQ_ASSERT(target.size() <= NDIM_MAX, "assertion failed: shape.len() <= NDIM_MAX");
  // A scalar is one value with a shape, so stretching it only rewrites the shape; no view is
  // built.
  if (auto* scalar = std::get_if<ScalarArg>(&operand)) {
    scalar->shape = Dims::from(target);
    return operand;
  }
  // A Python `Array` operand lends a new handle; its own reference goes with
  // `operand` on return.
  ArrayRef array = std::holds_alternative<HandleArg>(operand)
                       ? std::move(std::get<HandleArg>(operand).array)
                       : array_value(std::get<ArrayArg>(operand).object.get()).array;
  VOQ_TRY(ArrayRef view, broadcast_array_to_shape(std::move(array), target));
  return HandleArg{std::move(view)};
}

PyResult<std::vector<Operand>> broadcast_operands(std::vector<Operand> operands) {
  VOQ_TRY_STATUS(broadcast_in_place(operands));
  return operands;
}

PyResult<std::array<Operand, 2>> broadcast_binary_operands(Operand a, Operand b) {
  return broadcast_fixed<2>({std::move(a), std::move(b)});
}

PyResult<std::array<Operand, 3>> broadcast_ternary_operands(Operand a, Operand b, Operand c) {
  return broadcast_fixed<3>({std::move(a), std::move(b), std::move(c)});
}

PyResult<std::vector<ArrayRef>> broadcast_operands_to_arrays(std::vector<Operand> operands) {
  VOQ_TRY(std::vector<Operand> broadcast, broadcast_operands(std::move(operands)));
  std::vector<ArrayRef> arrays;
  arrays.reserve(broadcast.size());
  // A failure part way drops the handles collected so far along with the operands left.
  for (Operand& operand : broadcast) {
    VOQ_TRY(ArrayRef array, operand_to_storage(std::move(operand)));
    arrays.push_back(std::move(array));
  }
  return arrays;
}

}  // namespace voq::py

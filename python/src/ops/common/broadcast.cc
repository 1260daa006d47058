#include "ops/common/broadcast.h"

#include <algorithm>
#include <utility>

#include "array_object.h"
#include "ops/shape_ops/broadcast_shapes.h"
#include "util/call.h"

namespace voq::py {

namespace {

std::span<const uint64_t> operand_shape(const Operand& operand) {
  if (const auto* scalar = std::get_if<ScalarArg>(&operand)) return scalar->shape.span();
  if (const auto* handle = std::get_if<HandleArg>(&operand)) return handle->array.shape();
  return array_value(std::get<ArrayArg>(operand).object.get()).array.shape();
}

template <size_t N>
PyResult<std::array<Operand, N>> broadcast_fixed(std::array<Operand, N> operands) {
  std::vector<Operand> list(std::make_move_iterator(operands.begin()),
                            std::make_move_iterator(operands.end()));
  VOQ_TRY(std::vector<Operand> broadcast, broadcast_operands(std::move(list)));
  if (broadcast.size() != N) panic("internal error: entered unreachable code");
  std::array<Operand, N> out;
  std::move(broadcast.begin(), broadcast.end(), out.begin());
  return out;
}

}  // namespace

Result<Operand> broadcast_operand_to_shape(Operand operand, std::span<const uint64_t> target) {
  if (std::ranges::equal(operand_shape(operand), target)) return operand;
  VOQ_ASSERT(target.size() <= NDIM_MAX, "assertion failed: shape.len() <= NDIM_MAX");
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
  if (operands.size() < 2) return operands;
  Dims common = Dims::from(operand_shape(operands[0]));
  for (size_t i = 1; i < operands.size(); ++i) {
    VOQ_TRY_STATUS(from_core(broadcast_shape_into(common, operand_shape(operands[i]))));
  }
  std::vector<Operand> out;
  out.reserve(operands.size());
  for (Operand& operand : operands) {
    VOQ_TRY(Operand broadcast, from_core(broadcast_operand_to_shape(std::move(operand), common)));
    out.push_back(std::move(broadcast));
  }
  return out;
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
  for (Operand& operand : broadcast) {
    VOQ_TRY(ArrayRef array, operand_to_storage(std::move(operand)));
    arrays.push_back(std::move(array));
  }
  return arrays;
}

}  // namespace voq::py

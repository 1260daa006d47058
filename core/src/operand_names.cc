/*
 * Tries the most exact name first for each operand and falls back step by step: array dtype, bare
 * class name, exact scalar kind, then the class with a marker.
 */
#include "operand_names.h"

#include "panic.h"

namespace voq {

void operand_dtype_names(std::span<const OperandTypeInfo> operands, std::vector<std::string>& out) {
  for (const OperandTypeInfo& operand : operands) {
    if (operand.array_dtype != nullptr) {
      out.push_back(dtype_to_string(*operand.array_dtype));
      continue;
    }
    VOQ_ASSERT(operand.width_code <= 3 || operand.width_code == WIDTH_UNKNOWN,
               "invalid width code");
    const std::string_view class_name = number_class_name(operand.number_class);
    if (operand.width_code == WIDTH_UNKNOWN || operand.number_class == NumberClass::Bool) {
      out.emplace_back(class_name);
      continue;
    }
    // Unknown widths and bools have already left the loop, so an empty result means the class
    // lacks this width.
    if (const std::optional<ScalarKind> kind =
            scalar_kind_for(operand.number_class, operand.width_code)) {
      out.emplace_back(scalar_kind_info(*kind).display_name);
    } else {
      out.push_back(std::string(class_name) + "<?>");
    }
  }
}

}  // namespace voq

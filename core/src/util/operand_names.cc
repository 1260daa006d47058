/*
 * Names operand types as text: an array operand gives its dtype's string, any other a table entry
 * picked by number class and width.
 */
#include "util/operand_names.h"

#include <array>

namespace voq {
namespace {

// Rows by number class; columns: width unknown, 8, 16, 32, 64 bits.
constexpr std::array<std::array<const char*, 5>, 5> kScalarNames = {{
    {"bool", "bool", "bool", "bool", "bool"},
    {"uint", "u8", "u16", "u32", "u64"},
    {"int", "i8", "i16", "i32", "i64"},
    {"float", "float<?>", "f16", "f32", "f64"},
    {"Complex", "Complex<?>", "Complex<?>", "Complex<f32>", "Complex<f64>"},
}};

}  // namespace

// Appends one name per operand, in order; what `out` already holds stays.
void operand_dtype_names(std::span<const OperandTypeInfo> operands, std::vector<std::string>& out) {
  for (const OperandTypeInfo& operand : operands) {
    if (operand.array_dtype != nullptr) {
      out.push_back(dtype_to_string(*operand.array_dtype));
      continue;
    }
    const auto row = static_cast<size_t>(operand.number_class);
    VOQ_ASSERT(row < kScalarNames.size(), "invalid number class");
    // Codes 0 to 3 pick columns 1 to 4, so code 2 in the "uint" row gives "u32"; larger codes land
    // on column 0, which the next assertion allows only for WIDTH_UNKNOWN.
    const size_t column = operand.width_code <= 3 ? operand.width_code + 1u : 0u;
    VOQ_ASSERT(column != 0 || operand.width_code == WIDTH_UNKNOWN, "invalid width code");
    out.emplace_back(kScalarNames[row][column]);
  }
}

}  // namespace voq

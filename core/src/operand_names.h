// Names of operands in the message that lists the dtypes an operation was
// given: an array by its dtype, a scalar by its number class and width.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dtype.h"
#include "scalar_type.h"

namespace voq {

// What naming needs of a converted operand: an array's dtype, or a scalar's
// number class and width code.
struct OperandTypeInfo {
  const Dtype* array_dtype = nullptr;  // set for an array operand
  NumberClass number_class = NumberClass::Bool;
  uint8_t width_code = WIDTH_UNKNOWN;
};

// Appends one name per operand, in order: the short form of an array's dtype;
// for a scalar of known width the short name of its kind ("u8",
// "Complex<f32>"), of unknown width its class ("int", "float"), and of a
// width its class does not have "float<?>" or "Complex<?>" (a bool is "bool"
// at any width).
void operand_dtype_names(std::span<const OperandTypeInfo> operands, std::vector<std::string>& out);

}  // namespace voq

// Conversion between a `Dtype` and the header's `Dtype` message, whose
// integer fields are wider than the in-memory ones: every value read from a
// file is checked before a `Dtype` exists.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "archive/header.h"
#include "dtype.h"
#include "error.h"

namespace voq {

// Cannot fail: every in-memory value fits the wider header fields. Scalars
// are recorded little-endian.
v1::Dtype dtype_to_header(const Dtype& dtype);

// Validates and converts; errors are InvalidArchive except more than 8
// sub-array extents (TooManyDimensions). Errors of nested field dtypes pass
// up unchanged. A struct's layout flag is recomputed from its fields.
Result<Dtype> dtype_from_header(const v1::Dtype& header);

std::vector<v1::Field> struct_fields_to_header(std::span<const DtypeField> fields);
// In order; the first failing field ends the conversion.
Result<std::vector<DtypeField>> collect_struct_fields_from_header(
    std::span<const v1::Field> fields);

// One sub-array extent of a header `Dtype` as a 16-bit extent.
Result<uint16_t> next_dtype_shape_dim(uint32_t extent);

}  // namespace voq

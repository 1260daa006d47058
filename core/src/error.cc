/*
 * Turns failures into Error values with a kind and a finished message. The functions from
 * too_many_dimensions_error on keep each wording in one place, and all of them go through
 * Error::format. They are marked cold, which tells the compiler that calls to them are unlikely,
 * so that the normal path of the callers is favoured. Tests compare several of these texts
 * literally, so a change of wording must be made there too.
 */
#include "error.h"

#include "dimension.h"
#include "dtype.h"

namespace voq {

// The views point at string literals and stay valid for the whole run. Without a default label,
// the compiler can warn when a new kind is not handled here.
std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidIndex:
      return "InvalidIndex";
    case ErrorKind::InvalidBufferSize:
      return "InvalidBufferSize";
    case ErrorKind::TooManyDimensions:
      return "TooManyDimensions";
    case ErrorKind::InvalidShapeOperation:
      return "InvalidShapeOperation";
    case ErrorKind::UnsupportedDtype:
      return "UnsupportedDtype";
    case ErrorKind::InvalidArgument:
      return "InvalidArgument";
    case ErrorKind::Io:
      return "Io";
    case ErrorKind::InvalidArchive:
      return "InvalidArchive";
    case ErrorKind::CodecError:
      return "CodecError";
    case ErrorKind::Interrupted:
      return "Interrupted";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  panic("invalid ErrorKind");
}

// Kind and message sit together in one heap record owned by the Error.
Error::Error(ErrorKind kind, std::string message)
    : record_(std::make_unique<Record>(Record{kind, std::move(message), {}})) {}

std::string Error::debug() const {
  std::string out = "Error { kind: ";
  out += error_kind_name(kind());
  out += ", message: ";
  // Quoting escapes quotes and control characters, so the message cannot be confused with the text
  // around it.
  append_debug_quoted(out, message());
  out += " }";
  return out;
}

[[gnu::cold]] Error too_many_dimensions_error(uint64_t count) {
  return Error::format(ErrorKind::TooManyDimensions, "Too many dimensions: {} (max={})", count,
                       NDIM_MAX);
}

// The shape's rank is the first parameter, but the message names the index first: (3, 2) reads
// "dimensions 2 than shape 3".
[[gnu::cold]] Error index_ndim_mismatch_error(uint64_t shape_ndim, uint64_t index_ndim) {
  return Error::format(ErrorKind::InvalidIndex,
                       "Index has different number of dimensions {} than shape {}", index_ndim,
                       shape_ndim);
}

// The range is printed before the dimension, unlike the parameter order: (0, 5..6, 5) gives "Index
// range 5..6 out of bounds for shape dimension 0 with size 5".
[[gnu::cold]] Error index_out_of_bounds_error(uint64_t dim, Range range, uint64_t extent) {
  return Error::format(ErrorKind::InvalidIndex,
                       "Index range {} out of bounds for shape dimension {} with size {}", range,
                       dim, extent);
}

// Both parameters have the same type, so swapped arguments would compile and reverse the message.
[[gnu::cold]] Error dtype_mismatch_error(const Dtype& actual, const Dtype& expected) {
  return Error::format(ErrorKind::UnsupportedDtype, "expected dtype {} but got {}", expected,
                       actual);
}

[[gnu::cold]] Error shape_overflow_error(std::span<const uint64_t> extents, uint64_t itemsize) {
  return Error::format(ErrorKind::InvalidShapeOperation,
                       "shape has overflowed u64 product with itemsize {}: {}", itemsize, extents);
}

[[gnu::cold]] Error zero_sized_dtype_error(const Dtype& dtype) {
  return Error::format(ErrorKind::UnsupportedDtype,
                       "arrays of a zero-sized dtype are not supported: {}", dtype);
}

[[gnu::cold]] Error error_from_io(std::string_view io_error_text) {
  return Error::format(ErrorKind::Io, "IO error: {}", io_error_text);
}

}  // namespace voq

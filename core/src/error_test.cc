/*
 * Checks the text and kind that the shared error constructors produce, then the debug form. The
 * first test walks a table of ready-made errors, comparing message, display form and kind with
 * literal expectations. The second covers how quotes, control characters and combining marks are
 * escaped, which the plain message never does.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <vector>

#include "dimension.h"
#include "dtype.h"

namespace voq {
namespace {

TEST(Error, SharedConstructorsPrintTheirArgumentsInTemplateOrder) {
  // A one-field struct dtype, so that the mismatch message has to print a nested dtype in full.
  const Dtype record = [] {
    std::vector<DtypeField> fields;
    fields.push_back(DtypeField{"a", 0, canonical_dtype(ScalarKind::I32)});
    return make_struct_dtype(std::move(fields), {}, 4, 4).value();
  }();
  // 2^32 * 2^31 = 2^63 still fits in a u64; the itemsize of 2 used below brings it to 2^64, one
  // past the largest value.
  const std::vector<uint64_t> extents = {4294967296, 2147483648};
  struct Case {
    Error error;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {too_many_dimensions_error(9), ErrorKind::TooManyDimensions,
       "Too many dimensions: 9 (max=8)"},
      // Shape count first, index count second; printed the other way round.
      {index_ndim_mismatch_error(2, 3), ErrorKind::InvalidIndex,
       "Index has different number of dimensions 3 than shape 2"},
      {index_out_of_bounds_error(1, Range{3, 7}, 5), ErrorKind::InvalidIndex,
       "Index range 3..7 out of bounds for shape dimension 1 with size 5"},
      // Actual first, expected second; printed expected first.
      {dtype_mismatch_error(canonical_dtype(ScalarKind::F64), canonical_dtype(ScalarKind::F32)),
       ErrorKind::UnsupportedDtype, "expected dtype f32 but got f64"},
      {dtype_mismatch_error(record, canonical_dtype(ScalarKind::I32)), ErrorKind::UnsupportedDtype,
       "expected dtype i32 but got Dtype { fields: [(\"a\", 0, Dtype { scalar: I32, shape: [], "
       "itemsize: 4, alignment: 4 })], shape: [], itemsize: 4, alignment: 4 }"},
      {shape_overflow_error(extents, 2), ErrorKind::InvalidShapeOperation,
       "shape has overflowed u64 product with itemsize 2: [4294967296, 2147483648]"},
      {zero_sized_dtype_error(make_struct_dtype({}, {}, 0, 1).value()), ErrorKind::UnsupportedDtype,
       "arrays of a zero-sized dtype are not supported: Dtype { fields: [], shape: [], "
       "itemsize: 0, alignment: 1 }"},
      {error_from_io("No such file or directory (os error 2)"), ErrorKind::Io,
       "IO error: No such file or directory (os error 2)"},
  };
  // By reference, because an Error owns its record through a unique_ptr and cannot be copied.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.display(), c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
  }
}

TEST(Error, DebugFormNamesTheKindAndQuotesTheMessage) {
  // The prefix added by error_from_io is part of the message, so it lands inside the quotes.
  EXPECT_EQ(error_from_io("disk \"full\"\n").debug(),
            "Error { kind: Io, message: \"IO error: disk \\\"full\\\"\\n\" }");
  EXPECT_EQ(Error(ErrorKind::CodecError, "").debug(), "Error { kind: CodecError, message: \"\" }");
  // U+0301 is a combining mark that would attach to the character before it, so it is expected as
  // an escape.
  EXPECT_EQ(Error(ErrorKind::InvalidArchive, "bad \u0301").debug(),
            "Error { kind: InvalidArchive, message: \"bad \\u{301}\" }");
}

}  // namespace
}  // namespace voq

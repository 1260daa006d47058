// The error value of every fallible core operation, and `Result<T>`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/text.h"

namespace voq {

class Dtype;
struct Range;

enum class ErrorKind : uint8_t {
  InvalidIndex = 0,
  InvalidBufferSize = 1,
  TooManyDimensions = 2,
  InvalidShapeOperation = 3,
  UnsupportedDtype = 4,
  InvalidArgument = 5,
  Io = 6,
  InvalidArchive = 7,
  CodecError = 8,
  // A read stopped from outside (a pending Ctrl-C) before it was complete.
  Interrupted = 9,
};

std::string_view error_kind_name(ErrorKind kind);

// One owned pointer, so that the error side of a result stays one word wide.
class Error {
 public:
  Error(ErrorKind kind, std::string message);

  template <class... Args>
  static Error format(ErrorKind kind, std::string_view tmpl, const Args&... args) {
    return Error(kind, voq::format(tmpl, args...));
  }

  ErrorKind kind() const { return record_->kind; }
  const std::string& message() const { return record_->message; }

  // The display form is the message alone.
  const std::string& display() const { return record_->message; }

  // What the message alone cannot say (how the fault came about), for the
  // user beside it: Python shows it as a note on the exception. Empty when
  // there is none.
  const std::string& note() const { return record_->note; }
  Error&& with_note(std::string note) && {
    record_->note = std::move(note);
    return std::move(*this);
  }
  // `Error { kind: Io, message: "..." }`, used only inside internal-error texts.
  std::string debug() const;

 private:
  struct Record {
    ErrorKind kind;
    std::string message;
    std::string note;
  };
  std::unique_ptr<Record> record_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Asked during a long or blocked operation whether it should stop (a pending
// Ctrl-C): an error (kind Interrupted) stops it. Null: never asked.
using InterruptCheck = Status (*)();

inline std::unexpected<Error> make_error(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(ErrorKind kind, std::string_view tmpl, const Args&... args) {
  return std::unexpected<Error>(Error::format(kind, tmpl, args...));
}

// The shared message constructors. Note the argument orders: they are not
// always the order in which the values are printed.
Error too_many_dimensions_error(uint64_t count);
Error index_ndim_mismatch_error(uint64_t shape_ndim, uint64_t index_ndim);
Error index_out_of_bounds_error(uint64_t dim, Range range, uint64_t extent);
Error dtype_mismatch_error(const Dtype& actual, const Dtype& expected);
Error shape_overflow_error(std::span<const uint64_t> extents, uint64_t itemsize);
Error zero_sized_dtype_error(const Dtype& dtype);
Error error_from_io(std::string_view io_error_text);

}  // namespace voq

// `VOQ_TRY(auto x, expr);` binds the value of `expr` or returns its error.
#define VOQ_CONCAT_INNER(a, b) a##b
#define VOQ_CONCAT(a, b) VOQ_CONCAT_INNER(a, b)
#define VOQ_TRY_IMPL(tmp, decl, expr)               \
  auto tmp = (expr);                                \
  if (!tmp.has_value()) [[unlikely]]                \
    return std::unexpected(std::move(tmp).error()); \
  decl = std::move(tmp).value()
#define VOQ_TRY(decl, expr) VOQ_TRY_IMPL(VOQ_CONCAT(voq_try_, __LINE__), decl, expr)

// `VOQ_TRY_STATUS(expr);` returns the error of a `Status` (or any result).
#define VOQ_TRY_STATUS(expr)                                  \
  do {                                                        \
    auto voq_status_ = (expr);                                \
    if (!voq_status_.has_value()) [[unlikely]]                \
      return std::unexpected(std::move(voq_status_).error()); \
  } while (false)

// The one exception type of the library: a violated internal invariant.
//
// User-facing failures travel as `Error` values; an `InternalError` means a
// broken caller or a broken invariant. It stops the current call, unwinding
// through RAII holders, and the Python boundary turns it into the module's
// panic exception carrying the same text.
#pragma once

#include <stdexcept>
#include <string>

namespace voq {

class InternalError : public std::runtime_error {
 public:
  explicit InternalError(const std::string& what) : std::runtime_error(what) {}
};

[[noreturn]] void panic(const std::string& message);

}  // namespace voq

// Stops the call with `message` (a fixed invariant text) unless `cond` holds.
#define VOQ_ASSERT(cond, message) \
  do {                            \
    if (!(cond)) [[unlikely]] {   \
      ::voq::panic(message);      \
    }                             \
  } while (false)

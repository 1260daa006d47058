/*
 * Raises a broken internal invariant as an exception carrying its message.
 */
#include "panic.h"

namespace voq {

void panic(const std::string& message) {
  throw InternalError(message);
}

}  // namespace voq

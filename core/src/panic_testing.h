// Test support: the text of the internal failure a call raises.
#pragma once

#include <string>

#include "panic.h"

namespace voq::testing {

// What `call()` panics with, or "<no panic>" when it returns.
std::string panic_text(auto&& call) {
  try {
    call();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "<no panic>";
}

}  // namespace voq::testing

#include "util/stack_bounds.h"

#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace voq {

namespace {

constexpr uintptr_t FALLBACK_STACK_BYTES = uintptr_t{256} << 10;

// The frame address, not a local's: under AddressSanitizer locals may live
// on a heap-held fake stack.
[[gnu::always_inline]] inline uintptr_t frame_address() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

// The lowest address the calling thread's stack may reach (stacks grow down
// on every platform built for); 0 where the system does not tell.
uintptr_t stack_low_from_system() {
#if defined(__linux__)
  // For the main thread the C library reads the process's memory map and
  // stack limit: a few system calls, made once per thread.
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  size_t size = 0;
  const int failed = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (failed != 0 || size == 0) return 0;
  return reinterpret_cast<uintptr_t>(low);
#else
  return 0;
#endif
}

}  // namespace

size_t stack_bytes_left() {
  const uintptr_t here = frame_address();
  thread_local const uintptr_t low = [here] {
    if (const uintptr_t told = stack_low_from_system(); told != 0) return told;
    return here > FALLBACK_STACK_BYTES ? here - FALLBACK_STACK_BYTES : 0;
  }();
  return here > low ? here - low : 0;
}

}  // namespace voq

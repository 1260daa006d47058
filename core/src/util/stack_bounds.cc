#include "util/stack_bounds.h"

#include <cstdint>

#if defined(__linux__)
#include <pthread.h>
#include <sys/resource.h>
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
  // the stack limit in force: a few system calls.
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

// The soft stack limit in force, or 0 where there is none to ask.
uint64_t stack_limit() {
#if defined(__linux__)
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return 0;
  return static_cast<uint64_t>(limit.rlim_cur);
#else
  return 0;
#endif
}

struct ThreadStack {
  uintptr_t low = 0;   // 0 until found
  uint64_t limit = 0;  // the stack limit when `low` was found
};
thread_local ThreadStack thread_stack;

void find_low(uintptr_t here, uint64_t limit) {
  thread_stack.limit = limit;
  if (const uintptr_t told = stack_low_from_system(); told != 0) {
    thread_stack.low = told;
  } else if (thread_stack.low == 0) {
    thread_stack.low = here > FALLBACK_STACK_BYTES ? here - FALLBACK_STACK_BYTES : 1;
  }
}

}  // namespace

size_t stack_bytes_left() {
  const uintptr_t here = frame_address();
  if (thread_stack.low == 0) [[unlikely]] {
    find_low(here, stack_limit());
  }
  return here > thread_stack.low ? here - thread_stack.low : 0;
}

void refresh_stack_limit() {
  const uint64_t limit = stack_limit();
  if (thread_stack.low == 0 || limit != thread_stack.limit) find_low(frame_address(), limit);
}

}  // namespace voq

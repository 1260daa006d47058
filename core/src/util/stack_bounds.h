// How much stack the calling thread has left, for code that recurses as deep
// as its input asks and must stop with an error before the stack runs out.
#pragma once

#include <cstddef>

namespace voq {

// The bytes of stack the calling thread has below the caller's frame (zero
// when none). The stack's low end is found on the thread's first call: on
// Linux from the thread library, which knows each thread's stack and, for
// the main thread, the stack limit it may grow to; elsewhere it is taken to
// lie 256 KiB below the frame of the thread's first call.
size_t stack_bytes_left();

// Finds the low end again when the process's stack limit (RLIMIT_STACK) has
// changed since it was found: the main thread's stack grows only as far as
// the limit in force allows. One system call when it has not changed; called
// once per read, not per level.
void refresh_stack_limit();

}  // namespace voq

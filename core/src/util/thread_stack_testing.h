// Test-only: runs code on a thread with a stack of a chosen size, as a
// program that sets its threads' stack size would.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <stdexcept>

namespace voq::testing {

// Runs `body` on a new thread whose stack holds `bytes`, and waits for it;
// `bytes` 0 runs it on the calling thread.
inline void run_with_stack(size_t bytes, const std::function<void()>& body) {
  if (bytes == 0) {
    body();
    return;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  const int failed = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (failed != 0) throw std::runtime_error("pthread_create failed");
  pthread_join(thread, nullptr);
}

}  // namespace voq::testing

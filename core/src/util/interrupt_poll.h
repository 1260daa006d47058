// How a long operation (a read, an archive's open) offers to stop early: it
// polls once per piece of work, and a check (a pending Ctrl-C, say) runs at
// most every INTERVAL; the check's error ends the operation.
#pragma once

#include <chrono>

#include "error.h"

namespace voq {

class InterruptPoll {
 public:
  // Whether the operation should stop: its error does so. Null: never asked.
  using Check = InterruptCheck;

  InterruptPoll() = default;
  explicit InterruptPoll(Check check) : check_(check) {}

  void set_check(Check check) { check_ = check; }

  // Runs the check when INTERVAL has passed since the first poll after a
  // `restart` or since the last check, so an operation that ends sooner never
  // runs it. Costs one clock read otherwise.
  Status poll() {
    if (check_ == nullptr) return {};
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check_) return {};
    const bool first_poll = next_check_ == std::chrono::steady_clock::time_point{};
    next_check_ = now + INTERVAL;
    if (first_poll) return {};
    return check_();
  }

  // The next operation starts its own interval.
  void restart() { next_check_ = {}; }

  static constexpr std::chrono::milliseconds INTERVAL{20};

 private:
  Check check_ = nullptr;
  // The epoch while no poll has come since the last restart.
  std::chrono::steady_clock::time_point next_check_{};
};

}  // namespace voq

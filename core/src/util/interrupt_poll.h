// How a long operation (a read, an archive's open) offers to stop early: it
// polls once per piece of work, and a check (a pending Ctrl-C, say) runs at
// most every INTERVAL; the check's error ends the operation. A check whose
// work needs much stack runs it only near the operation's top.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <utility>

#include "error.h"
#include "util/stack_bounds.h"

namespace voq {

// A check whose own work (a Python signal handler) may need as much stack
// as the code that started the operation had, more than a poll deep in a
// recursive read has left. It does that work only at polls near the
// operation's top; a poll deeper down only looks whether work is waiting and
// says what should become of it.
class DeferringInterruptCheck {
 public:
  virtual ~DeferringInterruptCheck() = default;

  // At a poll near the operation's top: does the waiting work (all of it
  // when `owed`, after a deep poll answered Later or Unwind); its error
  // stops the operation.
  virtual Status at_top(bool owed) = 0;

  enum class Deep {
    Nothing,  // no work waits
    Later,    // work waits and may wait for the next poll near the top
    Unwind,   // work waits that may stop the operation: unwind to the top
  };
  // At a poll deep inside; must not run the work. The operation goes on
  // after an unwind whose work succeeds, so a check answers Unwind only a
  // bounded number of times per operation (else it would never end).
  virtual Deep deep() = 0;

  // The operation is over: what the check learnt about it is forgotten.
  virtual void operation_ended() {}
};

class InterruptPoll {
 public:
  // Whether the operation should stop: its error does so. Null: never asked.
  // It may run anywhere, at any depth.
  using Check = InterruptCheck;

  InterruptPoll() = default;
  explicit InterruptPoll(Check check) : check_(check) {}

  void set_check(Check check) {
    check_ = check;
    deferring_.reset();
  }
  void set_check(std::unique_ptr<DeferringInterruptCheck> check) {
    check_ = nullptr;
    deferring_ = std::move(check);
  }

  // Runs the check when INTERVAL has passed since the first poll after a
  // `restart` or since the last check, so an operation that ends sooner never
  // runs it. Costs one clock read otherwise. `top_stack_left`: the stack
  // that was left where the recursion the poll is in began (0: the poll is
  // at the operation's top). A poll within TOP_STACK_ALLOWANCE of it is near
  // the top (see DeferringInterruptCheck), where work a deeper poll left
  // waiting is done at once.
  Status poll(size_t top_stack_left = 0) {
    if (check_ == nullptr && !deferring_) return {};
    if (!owed_ && now() < next_check_) return {};
    return poll_further(top_stack_left);
  }

  // A few frames of the recursion's own: what the recursion takes before it
  // goes one level down, and then some.
  static constexpr size_t TOP_STACK_ALLOWANCE = size_t{32} << 10;

  // Whether the operation is unwinding to its top for the check's work (a
  // deep poll returned the Interrupted error for it): the first frame near
  // the top that sees the error calls `answer_at_top` and goes on if that
  // succeeds.
  bool unwinding() const { return unwinding_; }
  // Does the work that deep polls left waiting; its error stops the operation.
  Status answer_at_top() {
    owed_ = false;
    unwinding_ = false;
    next_check_ = now() + interval_;
    return deferring_ ? deferring_->at_top(true) : Status{};
  }

  // The next operation starts its own interval.
  void restart() {
    next_check_ = {};
    owed_ = false;
    unwinding_ = false;
    if (deferring_) deferring_->operation_ended();
  }

  static constexpr std::chrono::milliseconds INTERVAL{20};
  // For tests: checks as often as every `interval`.
  void set_interval(std::chrono::nanoseconds interval) { interval_ = interval; }

 private:
  // Out of line: reads poll at every level of a recursion, whose frames
  // stay small.
  [[gnu::noinline]] Status poll_further(size_t top_stack_left) {
    const bool at_top =
        top_stack_left == 0 || stack_bytes_left() + TOP_STACK_ALLOWANCE >= top_stack_left;
    if (deferring_ && owed_) {
      if (at_top) return answer_at_top();
      if (unwinding_) return unwind_error();
    }
    const auto at = now();
    if (at < next_check_) return {};
    const bool first_poll = next_check_ == std::chrono::steady_clock::time_point{};
    next_check_ = at + interval_;
    if (first_poll) return {};
    if (check_ != nullptr) return check_();
    if (at_top) return deferring_->at_top(false);
    switch (deferring_->deep()) {
      case DeferringInterruptCheck::Deep::Nothing:
        return {};
      case DeferringInterruptCheck::Deep::Later:
        owed_ = true;
        return {};
      case DeferringInterruptCheck::Deep::Unwind:
        owed_ = true;
        unwinding_ = true;
        return unwind_error();
    }
    return {};
  }

  // A clock as coarse as the scheduler's tick: a poll runs once per piece of
  // every node of a read, so a small read polls hundreds of times, and the
  // precise clock costs four times as much to read; a few milliseconds
  // matter nothing against the interval.
  static std::chrono::steady_clock::time_point now() {
#ifdef CLOCK_MONOTONIC_COARSE
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
#else
    return std::chrono::steady_clock::now();
#endif
  }

  static std::unexpected<Error> unwind_error() {
    return fail(ErrorKind::Interrupted,
                "the read was interrupted for work that waits near its top");
  }

  Check check_ = nullptr;
  std::unique_ptr<DeferringInterruptCheck> deferring_;
  std::chrono::nanoseconds interval_ = INTERVAL;
  // The epoch while no poll has come since the last restart.
  std::chrono::steady_clock::time_point next_check_{};
  // A deep poll left work waiting for a poll near the top, and asked the
  // operation to unwind to it.
  bool owed_ = false;
  bool unwinding_ = false;
};

}  // namespace voq

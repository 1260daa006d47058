#include "util/signal_watch.h"

#include <signal.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>

namespace voq::py {

namespace {

using SignalHandler = void (*)(int);

// The interpreter's C-level handler; null until known. Set with the lock
// held, read by the hook in any thread.
std::atomic<SignalHandler> interpreter_handler{nullptr};
// The signals the hook saw after the interpreter's handler had recorded
// them, as SignalLook::arrived bits.
std::atomic<uint64_t> signals_arrived{0};

static_assert(std::atomic<SignalHandler>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "the signal hook needs lock-free atomics");

void hook(int signum) {
  // Only ever installed where the interpreter's handler was, once it is known.
  if (SignalHandler next = interpreter_handler.load(std::memory_order_acquire)) next(signum);
  signals_arrived.fetch_or(signal_bit(signum), std::memory_order_release);
}

// Touched by the signal thread only: the handlers found at the last look,
// and when the next full check is due in any case.
std::array<SignalHandler, NSIG> seen_handlers{};
constexpr std::chrono::milliseconds FULL_CHECK_INTERVAL{1000};
std::chrono::steady_clock::time_point next_full_check{};

// The signal's handler, or nothing for a signal that has none to ask about
// (numbers the C library keeps for itself) or one taking SA_SIGINFO.
std::optional<struct sigaction> installed(int signum) {
  struct sigaction current {};
  if (sigaction(signum, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0) {
    return std::nullopt;
  }
  return current;
}

// Installs the hook on every signal whose handler is the interpreter's (with
// the same flags and mask), and compares every handler with the last look's;
// whether it hooked any or found one changed.
bool hook_and_compare() {
  const SignalHandler interpreter = interpreter_handler.load(std::memory_order_relaxed);
  bool changed = false;
  for (int signum = 1; signum < NSIG; ++signum) {
    std::optional<struct sigaction> current = installed(signum);
    SignalHandler handler = current ? current->sa_handler : nullptr;
    if (current && interpreter != nullptr && handler == interpreter) {
      current->sa_handler = &hook;
      if (sigaction(signum, &*current, nullptr) == 0) {
        handler = &hook;
        changed = true;
      }
    }
    changed |= handler != seen_handlers[static_cast<size_t>(signum)];
    seen_handlers[static_cast<size_t>(signum)] = handler;
  }
  return changed;
}

}  // namespace

void learn_interpreter_signal_handler() {
  if (interpreter_handler.load(std::memory_order_relaxed) != nullptr) return;
  Ref module = Ref::steal(PyImport_ImportModule("signal"));
  if (!module) {
    PyErr_Clear();
    return;
  }
  // The interpreter's handler is the C handler of any signal whose Python
  // handler is a function (SIG_DFL and SIG_IGN are integers, a handler not
  // installed from Python is None). Only signals with a handler of their own
  // are asked about.
  for (int signum = 1; signum < NSIG; ++signum) {
    const std::optional<struct sigaction> current = installed(signum);
    if (!current) continue;
    const SignalHandler handler = current->sa_handler;
    if (handler == SIG_DFL || handler == SIG_IGN || handler == &hook) continue;
    Ref python_handler = Ref::steal(PyObject_CallMethod(module.get(), "getsignal", "i", signum));
    if (!python_handler) {
      PyErr_Clear();
      continue;
    }
    if (PyCallable_Check(python_handler.get())) {
      interpreter_handler.store(handler, std::memory_order_release);
      return;
    }
  }
}

uint64_t signal_bit(int signum) {
  return uint64_t{1} << ((signum < 1 ? 1 : signum > 64 ? 64 : signum) - 1);
}

SignalLook look_for_signals() {
  SignalLook look;
  look.changed = hook_and_compare();
  look.arrived = signals_arrived.exchange(0, std::memory_order_acq_rel);
  const auto now = std::chrono::steady_clock::now();
  // After a pause without reads the interval starts again, so a read does
  // not pay for the lock at once.
  if (now >= next_full_check + FULL_CHECK_INTERVAL) next_full_check = now + FULL_CHECK_INTERVAL;
  look.interval = now >= next_full_check;
  return look;
}

void full_signal_check_done() {
  next_full_check = std::chrono::steady_clock::now() + FULL_CHECK_INTERVAL;
}

}  // namespace voq::py

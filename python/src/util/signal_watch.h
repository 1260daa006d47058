// Tells a read in progress, without the interpreter lock, whether a signal
// may be waiting for its Python handler, so that the lock is taken only then.
//
// The interpreter catches a signal with one C-level handler of its own, which
// records it for the Python handler to run later. Ahead of that handler, on
// every signal that has it, sits a hook that calls it and then raises a flag.
// `signal.signal` puts the interpreter's handler back in place of the hook;
// each look finds that (one `sigaction` query per signal), hooks it again and
// asks for the full check, as it does when any other handler changed.
#pragma once

#include "util/py.h"

#include <cstdint>

namespace voq::py {

// Finds the interpreter's C-level handler through a signal whose Python-level
// handler is a function (SIGINT's, as a rule). Needs the interpreter lock;
// cheap once known.
void learn_interpreter_signal_handler();

// What one look found since the last.
struct SignalLook {
  // The hooked signals that arrived, as bits (signal n is bit n - 1; signals
  // past 64 share bit 63).
  uint64_t arrived = 0;
  // A handler was (re)hooked or changed: a signal may have come before the
  // hook.
  bool changed = false;
  // FULL_CHECK_INTERVAL has passed since the last full check or the first
  // look after a pause, for the interpreter's own requests that come
  // without a signal (`_thread.interrupt_main()`).
  bool interval = false;

  bool due() const { return arrived != 0 || changed || interval; }
};

// The bit of `signum` in SignalLook::arrived.
uint64_t signal_bit(int signum);

// For the thread that runs signal handlers, without the interpreter lock:
// hooks the handlers that need it and says what came since the last look.
// The full check (taking the lock, running the pending handlers) is due
// when anything did.
SignalLook look_for_signals();
inline bool signal_check_due() {
  return look_for_signals().due();
}

// Records that the full check ran now.
void full_signal_check_done();

}  // namespace voq::py

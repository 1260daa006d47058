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

namespace voq::py {

// Finds the interpreter's C-level handler through a signal whose Python-level
// handler is a function (SIGINT's, as a rule). Needs the interpreter lock;
// cheap once known.
void learn_interpreter_signal_handler();

// For the thread that runs signal handlers, without the interpreter lock:
// whether the full check (taking the lock, running the pending handlers) is
// due. It is when a hooked signal arrived since the last look; when a
// handler was (re)hooked or changed since then, since a signal may have come
// before the hook; and once FULL_CHECK_INTERVAL has passed since the last
// full check or the first look after a pause, for the interpreter's own
// requests that come without a signal (`_thread.interrupt_main()`).
bool signal_check_due();

// Records that the full check ran now.
void full_signal_check_done();

}  // namespace voq::py

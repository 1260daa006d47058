"""What a long read on the main thread pays for answering Ctrl-C while
another Python thread is busy.

    make bench-python      (or: python3 bench/interrupt_poll_bench.py)

A long read polls for pending signals; taking the interpreter lock for that
would wait for the busy thread's switch interval each time. The read is
`sum` over a lazy (30000, 30000) f64 chain; it runs alone, with a thread
that spins in Python (holding the interpreter lock but for the switches),
and with a thread that keeps a core as busy without the lock (hashing, which
releases it), in turn, at the default switch interval and at longer ones.
Medians are printed with the ratios to the read alone; the no-lock thread
tells what sharing the machine costs apart from the lock, and the last column
(Python thread / no-lock thread) what is left for the lock. Given two or more cores
(`taskset -c 2,3`), the read runs on the first and the busy thread on the
second.
"""

import hashlib
import os
import statistics
import sys
import threading
import time

import numpy as np

import voq

SIDE = 30000
ROUNDS = 5
CORES = sorted(os.sched_getaffinity(0))


def pin(index):
    """Keeps the calling thread on one of the given cores."""
    if len(CORES) > 1:
        os.sched_setaffinity(0, {CORES[index]})


def spin(stop):
    pin(1)
    n = 0
    while not stop.is_set():
        n += 1


def timed(read):
    start = time.perf_counter()
    read()
    return time.perf_counter() - start


def hash_without_lock(stop):
    pin(1)
    data = bytes(1 << 20)
    while not stop.is_set():
        hashlib.sha256(data).digest()


def with_busy_thread(read, busy):
    stop = threading.Event()
    thread = threading.Thread(target=busy, args=(stop,))
    thread.start()
    try:
        return timed(read)
    finally:
        stop.set()
        thread.join()


def main():
    pin(0)
    row = voq.asarray(np.linspace(0.0, 1.0, SIDE).reshape(1, SIDE))
    chain = voq.sin(voq.broadcast(row, (SIDE, SIDE))) * 0.5 + 1.0
    read = lambda: voq.sum(chain).item()  # noqa: E731
    read()  # warm up
    default_interval = sys.getswitchinterval()
    print(f"sum of a lazy ({SIDE}, {SIDE}) f64 chain, medians of {ROUNDS} rounds")
    print(
        f"{'switch interval':>16} {'alone s':>8} {'Python thread':>14} {'ratio':>6}"
        f" {'no-lock thread':>15} {'ratio':>6} {'lock':>6}"
    )
    for interval in (default_interval, 0.02, 0.05):
        sys.setswitchinterval(interval)
        alone, python, no_lock = [], [], []
        for _ in range(ROUNDS):
            alone.append(timed(read))
            python.append(with_busy_thread(read, spin))
            no_lock.append(with_busy_thread(read, hash_without_lock))
        sys.setswitchinterval(default_interval)
        a, p, n = (statistics.median(t) for t in (alone, python, no_lock))
        print(
            f"{interval * 1000:>13.0f} ms {a:>8.3f} {p:>14.3f} {p / a:>6.2f}"
            f" {n:>15.3f} {n / a:>6.2f} {p / n:>6.2f}"
        )


if __name__ == "__main__":
    main()

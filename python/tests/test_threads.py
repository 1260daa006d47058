"""Reads and compaction from several Python threads at once."""

import sys
import threading
import time

import numpy as np

import voq


def run_together(functions):
    barrier = threading.Barrier(len(functions))
    results = [None] * len(functions)
    errors = []

    def worker(i, function):
        try:
            barrier.wait()
            results[i] = function()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i, f)) for i, f in enumerate(functions)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return results


def test_threads_read_one_array_at_once():
    data = np.random.default_rng(1).standard_normal((256, 512))
    a = voq.compact(data, params={"block_shape": [32, 64]})
    regions = [(slice(0, 256), slice(0, 512)), (slice(17, 200), slice(3, 500))] * 4

    def reader(region):
        return lambda: [a.numpy(region) for _ in range(5)]

    results = run_together([reader(r) for r in regions])
    for region, reads in zip(regions, results):
        for got in reads:
            np.testing.assert_array_equal(got, data[region])


def test_threads_compact_and_read_one_source():
    data = np.arange(200_000, dtype=np.int64).reshape(400, 500)
    source = voq.asarray(data)
    results = run_together([lambda: source.compact().numpy(), lambda: source.numpy()] * 2)
    for got in results:
        np.testing.assert_array_equal(got, data)


def test_path_writes_and_reads_let_other_threads_run(tmp_path):
    # While a path is written or read the interpreter lock is released, and
    # a counting thread runs. Forced switches are put off meanwhile, so the
    # counter runs only when a call lets it (it lets the lock go itself at
    # every count); each call is made a few times, as a busy machine may not
    # schedule the counter within one short read.
    data = np.random.default_rng(2).standard_normal((1024, 4096))
    source = voq.asarray(data)
    path = tmp_path / "big.voq"
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0)

    def lets_counter_run(call):
        for _ in range(10):
            before = ticks
            call()
            if ticks > before:
                return True
        return False

    reads = []
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    counter = threading.Thread(target=count)
    counter.start()
    try:
        wrote = lets_counter_run(lambda: voq.write_array(source, path))
        read = lets_counter_run(lambda: reads.append(voq.read_array(path)))
    finally:
        stop.set()
        counter.join()
        sys.setswitchinterval(interval)
    assert wrote
    assert read
    np.testing.assert_array_equal(reads[-1].numpy(), data)

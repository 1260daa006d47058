"""Reads and compaction from several Python threads at once."""

import threading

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
    # A lazy source is compressed block by block while it is written: long
    # enough for a counting thread to run if the interpreter lock is released.
    data = np.random.default_rng(2).standard_normal((1024, 4096))
    source = voq.asarray(data)
    path = tmp_path / "big.voq"
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = ticks
        voq.write_array(source, path)
        during_write = ticks - before
        before = ticks
        back = voq.read_array(path)
        during_read = ticks - before
    finally:
        stop.set()
        counter.join()
    assert during_write > 0
    assert during_read > 0
    np.testing.assert_array_equal(back.numpy(), data)

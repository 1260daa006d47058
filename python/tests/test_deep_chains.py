"""A chain of arrays too deep for the stack of the thread that reads it is
refused with one clear error on every road that reads, whatever its shape;
never a crash, and nothing is left behind. A chain that fits reads.

The reads run in a child process, so that a crash fails the test instead of
ending the run."""

import resource
import subprocess
import sys
import textwrap

import pytest
from support import CHILD_ROADS

CHILD = textwrap.dedent(
    """
    import glob, os, sys, tempfile, threading
    import numpy as np
    import voq

    # Each level of a family: the step on an Array and the same on NumPy
    # (lazy steps only: indexing an Array reads it).
    FAMILIES = {
        # Operands used twice: each level reaches the one below along two paths.
        "sum of a stack of x twice": (
            lambda x: voq.sum(voq.stack([x, x]), dim=0), lambda a: a + a),
        "mean of a stack of x twice": (
            lambda x: voq.mean(voq.stack([x, x]), dim=0), lambda a: a),
        "max of a stack of x twice": (
            lambda x: voq.max(voq.stack([x, x]), dim=0), lambda a: a),
        "product of a stack of x twice": (
            lambda x: voq.product(voq.stack([x, x]), dim=0), lambda a: a * a),
        "sum of a stack along dim 1": (
            lambda x: voq.sum(voq.stack([x, x], dim=1), dim=1), lambda a: a + a),
        "where": (lambda x: voq.where(x > 0, x, x), lambda a: a),
        "elementwise": (lambda x: x + 1.0, lambda a: a + 1.0),
        "join of views": (
            lambda x: voq.concatenate(
                [voq.slice(x, (slice(1, 4),)), voq.slice(voq.flip(x, 0), (slice(3, 4),))]),
            lambda a: np.concatenate([a[1:], a[::-1][3:]])),
        "views": (
            lambda x: voq.flatten(voq.permute_dims(voq.reshape(x, (2, 2)), (1, 0))),
            lambda a: a.reshape(2, 2).T.ravel()),
    }

    def write_and_read_back(x, folder):
        path = os.path.join(folder, "a.voq")
        try:
            voq.write_array(x, path)
        except RuntimeError:
            assert os.listdir(folder) == [], os.listdir(folder)
            raise
        try:
            return voq.read_array(path).numpy()
        finally:
            os.unlink(path)

    # Each road that reads: what it gives of x and of its NumPy twin.
    ROADS = {
        "numpy": (lambda x, folder: x.numpy(), lambda a: a),
        "index": (lambda x, folder: x[1:3], lambda a: a[1:3]),
        "compact": (lambda x, folder: voq.compact(x).numpy(), lambda a: a),
        "write_array": (write_and_read_back, lambda a: a),
        "reduction item": (lambda x, folder: voq.sum(x).item(), lambda a: np.sum(a)),
    }

    def outcome(road, x, a, folder):
        read, expect = ROADS[road]
        try:
            got = read(x, folder)
        except RuntimeError as error:
            if str(error).startswith("the chain of arrays is too deep to read"):
                return "refused"
            return repr(error)
        with np.errstate(all="ignore"):
            want = expect(a)
        return "value" if np.array_equal(got, want) else f"wrong value {got} != {want}"

    step, np_step = FAMILIES[sys.argv[1]]
    folder = tempfile.mkdtemp()
    x = voq.asarray(np.array([0.5, 1.0, 1.5, 2.0]))
    a = x.numpy()
    depth = 0
    for target in (100, 2_000, 20_000):
        with np.errstate(all="ignore"):
            while depth < target:
                x, a = step(x), np_step(a)
                depth += 1
        for stack in (0, 256 << 10, 1 << 20):  # 0: the main thread
            for road in ROADS:
                case = f"depth {depth}, stack {stack >> 10} KiB, {road}"
                print("reading", case, flush=True)
                result = []
                if stack == 0:
                    result.append(outcome(road, x, a, folder))
                else:
                    threading.stack_size(stack)
                    thread = threading.Thread(
                        target=lambda: result.append(outcome(road, x, a, folder)))
                    thread.start()
                    thread.join()
                    threading.stack_size(0)
                print(case, result[0], sep="\t", flush=True)
    """
)

FAMILIES = [
    "sum of a stack of x twice",
    "mean of a stack of x twice",
    "max of a stack of x twice",
    "product of a stack of x twice",
    "sum of a stack along dim 1",
    "where",
    "elementwise",
    "join of views",
    "views",
]


@pytest.mark.parametrize("family", FAMILIES)
def test_a_deep_chain_reads_or_is_refused_on_every_road_and_stack(family):
    done = subprocess.run(
        [sys.executable, "-c", CHILD, family], capture_output=True, text=True, timeout=120
    )
    lines = done.stdout.splitlines()
    assert done.returncode == 0, (lines[-1:], done.stderr[-2000:])
    outcomes = dict(line.split("\t") for line in lines if not line.startswith("reading"))
    # Depths 100, 2000 and 20000 on three stacks over five roads.
    assert len(outcomes) == 3 * 3 * 5
    assert set(outcomes.values()) <= {"value", "refused"}, outcomes
    # A hundred levels fit the main thread's stack on every road.
    fits = {case: o for case, o in outcomes.items() if case.startswith("depth 100, stack 0 KiB")}
    assert set(fits.values()) == {"value"}, fits


# The guard sees the stack limit in force when the read runs: for the main
# thread a limit lowered after its first read, and raised again; another
# thread's stack keeps its size whatever the limit.
LIMIT_CHILD = CHILD_ROADS + textwrap.dedent(
    """
    import os, resource, sys, tempfile, threading
    import numpy as np
    import voq

    MiB = 1 << 20
    x = voq.asarray(np.array([0.5, 1.0, 1.5, 2.0]))
    (x + 1.0).numpy()  # the first read, while the limit is as it started
    levels = [x]
    for _ in range(4000):
        levels.append(levels[-1] + 1.0)

    WANT = {"index": lambda a: a[1:3], "reduction item": np.sum}

    def outcome(road, depth):
        try:
            got = ROADS[road](levels[depth])
        except RuntimeError as error:
            return "refused" if "too deep" in str(error) else repr(error)
        want = WANT.get(road, lambda a: a)(np.array([0.5, 1.0, 1.5, 2.0]) + depth)
        return "value" if np.array_equal(got, want) else f"wrong value {got}"

    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    # (limit, depth, thread stack or 0 for the main thread)
    CASES = [(2, 4000, 0), (2, 400, 0), (8, 4000, 0), (2, 4000, 16)]
    for limit, depth, thread_stack in CASES:
        resource.setrlimit(resource.RLIMIT_STACK, (limit * MiB, hard))
        for road in ROADS:
            case = f"limit {limit} MiB, depth {depth}, thread stack {thread_stack} MiB, {road}"
            print("reading", case, flush=True)
            result = []
            if thread_stack == 0:
                result.append(outcome(road, depth))
            else:
                threading.stack_size(thread_stack * MiB)
                thread = threading.Thread(target=lambda: result.append(outcome(road, depth)))
                thread.start()
                thread.join()
                threading.stack_size(0)
            print(case, result[0], sep="\\t", flush=True)
    """
)


def test_the_guard_sees_the_stack_limit_in_force_when_the_read_runs():
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    if hard != resource.RLIM_INFINITY and hard < 8 << 20:
        pytest.skip("the hard stack limit is below 8 MiB")
    # The child starts with the usual 8 MiB.
    done = subprocess.run(
        [sys.executable, "-c", LIMIT_CHILD],
        capture_output=True,
        text=True,
        timeout=120,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, hard)),
    )
    lines = done.stdout.splitlines()
    assert done.returncode == 0, (lines[-1:], done.stderr[-2000:])
    outcomes = dict(line.split("\t") for line in lines if not line.startswith("reading"))
    assert len(outcomes) == 4 * 5
    for case, got in outcomes.items():
        # Four thousand levels need some 7 MiB.
        too_deep = case.startswith("limit 2 MiB, depth 4000, thread stack 0")
        assert got == ("refused" if too_deep else "value"), (case, got)

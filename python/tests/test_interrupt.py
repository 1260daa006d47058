"""Long reads answer Ctrl-C: they stop, leave nothing half done, and raise
what the signal handler raises; the module works on afterwards.

The reads run in a child process, so a read that ignored the signal (and
would run for hours) fails the test through the child's time limit instead
of holding up the whole run."""

import subprocess
import sys
import textwrap

from support import CHILD_ROADS

CHILD = textwrap.dedent(
    """
    import _thread, io, os, signal, subprocess, tempfile, threading, time
    import numpy as np
    import voq

    # A shell starts background jobs with SIGINT ignored, and Python keeps an
    # inherited ignore: the test needs the usual KeyboardInterrupt handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    class Stop(Exception):
        pass

    def ones(dtype=np.float64):
        return voq.asarray(np.ones((1, 1), dtype))

    # Each of these would take seconds to hours.
    wide = voq.broadcast(ones(), (10**6, 10**6)) + 1
    deep = voq.asarray(np.ones((10, 10**6)))  # not broadcast: every sine is computed
    for _ in range(100):
        deep = voq.sin(deep)
    folder = tempfile.mkdtemp()
    huge_u8 = voq.broadcast(ones(np.uint8), (2**31, 2**31))
    appended = os.path.join(folder, "b.voq")
    READS = {
        "numpy of a reduction": lambda: voq.sum(huge_u8).numpy(),
        "item": lambda: voq.sum(wide).item(),
        "index": lambda: voq.sum(wide, 1)[:1000],
        "numpy in pieces": lambda: deep.numpy(),
        "compact": lambda: voq.compact(wide),
        "write to a path": lambda: voq.write_array(wide, os.path.join(folder, "a.voq")),
        "append to a path": lambda: voq.write_array(wide, appended, append=True),
        "write to a writer": lambda: voq.write_array(wide, io.BytesIO()),
    }

    def interrupted(read, expected=KeyboardInterrupt, name="INT"):
        # Sent by another process: no Python thread runs while a write to a
        # Python writer holds the interpreter lock.
        sender = subprocess.Popen(["sh", "-c", f"sleep 0.1; kill -{name} {os.getpid()}"])
        try:
            read()
        except expected:
            return True
        finally:
            sender.wait()
        return False

    def spinning(read):
        # Another Python thread keeps the interpreter busy meanwhile.
        stop = threading.Event()
        def spin():
            while not stop.is_set():
                pass
        spinner = threading.Thread(target=spin)
        spinner.start()
        try:
            read()
        finally:
            stop.set()
            spinner.join()

    with open(appended, "wb") as existing:
        existing.write(b"kept")
    for name, read in READS.items():
        print(name, interrupted(read))

    def stop(signum, frame):
        raise Stop()

    print("busy thread", interrupted(lambda: spinning(READS["item"])))
    # Asked for without a signal, from another thread.
    asker = threading.Timer(0.1, _thread.interrupt_main)
    asker.start()
    try:
        READS["item"]()
        print("interrupt_main False")
    except KeyboardInterrupt:
        print("interrupt_main True")
    asker.join()

    # Sent by a Python thread of this process: it runs only if the write to
    # an in-memory writer lets it, as a write to a Python writer class does.
    sender = threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT))
    sender.start()
    try:
        READS["write to a writer"]()
        print("write to a writer, signal from a thread False")
    except KeyboardInterrupt as error:
        notes = getattr(error, "__notes__", [])
        print("write to a writer, signal from a thread", notes[-1].endswith(
            "bytes were written to the file-like object before the write failed"))
    sender.join()

    # A child forked from a thread other than the main one runs its signal
    # handlers on the thread that forked, which polls during its reads. The
    # read would take hours; a child that does not answer is killed.
    def fork_and_interrupt(outcome):
        pid = os.fork()
        if pid == 0:
            try:
                READS["item"]()
            except KeyboardInterrupt:
                os._exit(0)
            os._exit(1)
        time.sleep(0.3)
        os.kill(pid, signal.SIGINT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                outcome.append(os.waitstatus_to_exitcode(status) == 0)
                return
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        outcome.append(False)

    outcome = []
    forker = threading.Thread(target=fork_and_interrupt, args=(outcome,))
    forker.start()
    forker.join()
    print("child forked from a thread", outcome == [True])

    signal.signal(signal.SIGINT, stop)
    print("own handler", interrupted(READS["index"], Stop))
    print("own handler, busy thread", interrupted(lambda: spinning(READS["index"]), Stop))
    signal.signal(signal.SIGTERM, stop)
    print("SIGTERM handler", interrupted(READS["index"], Stop, "TERM"))
    print("files", sorted(os.listdir(folder)), open(appended, "rb").read())
    print("still works", voq.sum(voq.asarray(np.arange(10))).item())
    """
)


def test_long_reads_stop_on_a_signal():
    done = subprocess.run(
        [sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=120, check=True
    )
    lines = done.stdout.splitlines()
    assert lines[:-2] == [
        "numpy of a reduction True",
        "item True",
        "index True",
        "numpy in pieces True",
        "compact True",
        "write to a path True",
        "append to a path True",
        "write to a writer True",
        "busy thread True",
        "interrupt_main True",
        "write to a writer, signal from a thread True",
        "child forked from a thread True",
        "own handler True",
        "own handler, busy thread True",
        "SIGTERM handler True",
    ]
    assert lines[-2:] == ["files ['b.voq'] b'kept'", "still works 45"]


# A signal handler never runs deep in a read, where as little stack may be
# left as the read keeps in reserve: a deep read unwinds to where it began
# and runs it there. A handler that returns lets the read finish with the
# right values, one that raises stops it, and Ctrl-C stops it while a
# timer's handler keeps returning.
DEEP_CHILD = CHILD_ROADS + textwrap.dedent(
    """
    import json, os, signal, subprocess, sys, tempfile
    import numpy as np
    import voq

    signal.signal(signal.SIGINT, signal.default_int_handler)

    class Stop(Exception):
        pass

    # Encoding this with the pure-Python encoder recurses in C through nested
    # generators: it needs some 350 KiB of stack, far more than a read leaves
    # at the bottom of a deep chain, and is fine anywhere shallow.
    nested = []
    for _ in range(800):
        nested = [nested]
    calls = []

    def heavy(signum, frame):
        json.JSONEncoder(check_circular=False, indent=1).encode(nested)
        calls.append(signum)

    def heavy_then_stop(signum, frame):
        heavy(signum, frame)
        raise Stop()

    ROW = 1 << 24
    def chain_over_sum(rows, depth):
        # A read spends its time in the sum at the bottom of the chain,
        # polling there; a row of it takes a few milliseconds.
        x = voq.sum(voq.broadcast(voq.asarray(np.ones((1, 1))), (rows, ROW)), dim=1)
        levels = [x]
        for _ in range(depth):
            levels.append(levels[-1] + 1.0)
        return levels

    # Long enough that the timer's first signal comes while it reads.
    QUICK_ROWS = 32
    quick = chain_over_sum(QUICK_ROWS, 6000)
    endless = chain_over_sum(1 << 20, 6000)  # read whole: hours
    # The deepest level that reads on this stack, found by reading one row.
    lo, hi = 0, len(quick) - 1
    while lo < hi:
        mid = (lo + hi + 1) // 2
        try:
            quick[mid][:1]
            lo = mid
        except RuntimeError:
            hi = mid - 1
    DEPTHS = {"shallow": 100, "at the bottom": lo - 20}

    del ROADS["index"]  # two rows: read before a signal comes

    def outcome(read, x, depth):
        try:
            got = read(x)
        except (Stop, KeyboardInterrupt) as error:
            return type(error).__name__
        except RuntimeError as error:
            return "refused" if "too deep" in str(error) else repr(error)
        want = (ROW + depth) * (QUICK_ROWS if np.ndim(got) == 0 else 1)
        return "value" if np.all(got == want) else f"wrong value {got}"

    # The timer's period leaves each handler time to finish before the next
    # signal, which the interpreter would otherwise handle inside it.
    CASES = {
        "a handler that returns": (quick, heavy, 0.2, False),
        "a handler that raises": (endless, heavy_then_stop, 0, False),
        "Ctrl-C beside a handler that returns": (endless, heavy, 0.2, True),
    }
    for case, (levels, handler, period, ctrl_c) in CASES.items():
        signal.signal(signal.SIGALRM, handler)
        for where, depth in DEPTHS.items():
            for road, read in ROADS.items():
                print("reading", case, where, road, flush=True)
                calls.clear()
                signal.setitimer(signal.ITIMER_REAL, 0.05, period)
                sender = ctrl_c and subprocess.Popen(
                    ["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])
                try:
                    result = outcome(read, levels[depth], depth)
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    if sender:
                        sender.kill()  # sends nothing once the read is over
                        sender.wait()
                print(case, where, road, result, bool(calls), sep="\\t", flush=True)
    print("files", os.listdir(folder))
    """
)


def test_signal_handlers_run_near_the_top_of_a_deep_read():
    done = subprocess.run(
        [sys.executable, "-c", DEEP_CHILD], capture_output=True, text=True, timeout=120
    )
    lines = done.stdout.splitlines()
    assert done.returncode == 0, (lines[-1:], done.stderr[-2000:])
    outcomes = {
        tuple(line.split("\t")[:3]): tuple(line.split("\t")[3:])
        for line in lines
        if "\t" in line
    }
    want = {
        "a handler that returns": ("value", "True"),
        "a handler that raises": ("Stop", "True"),
        "Ctrl-C beside a handler that returns": ("KeyboardInterrupt", "True"),
    }
    assert len(outcomes) == 3 * 2 * 4
    for (case, where, road), got in outcomes.items():
        assert got == want[case], (case, where, road, got)
    assert lines[-1] == "files []"

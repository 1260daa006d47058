"""The read-plan families on this tree's build beside an earlier commit's.

    make bench-compare BASE=<commit> [COMPARE_FLAGS="--quick --rounds 1"]
    python3 bench/compare_builds.py <commit> [--quick] [--rounds N] [--core N]
                                    [--family NAME ...] [--jobs N]

The earlier commit is checked out (detached) as a git worktree in
build/compare/<sha>/src, kept for later runs, and its module is installed
into build/compare/<sha>/site once; "old" is that module, put first on
PYTHONPATH, and "new" is the module installed for the Python running this
script (`make bench-compare` installs the current tree into it first).

bench/plan_families.py then runs once per family and build, pinned to one
core, the two builds in turn and in the other order on the next round so
that drift of the machine falls on both alike; a road's time is the fastest
over all its runs (a road slower than SETTLED_MS is read in the first round
only). A run that stops printing (a read stuck in native code)
is killed, its road counted as a timeout, and the family goes on past it.
Last comes a table of new/old per road for time, elements computed and
blocks decoded (and resident-set peak), with the rows flagged where new is
more than FLAG times old on any of the first three. The raw records go to
build/compare/<sha>/results[-quick].jsonl.
"""

import argparse
import json
import math
import os
import queue
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FAMILIES = ROOT / "bench" / "plan_families.py"
FLAG = 1.3
# A run that prints nothing for this long is stuck: a road's own guard is
# 20 s, and building a family's graph and data takes a few seconds.
IDLE_SECONDS = 60
# A road slower than this is read in the first round only.
SETTLED_MS = 250


def git(*args, cwd=ROOT):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True,
                          text=True).stdout.strip()


def checkout(base):
    """The worktree of `base` (made or reused) and its short sha."""
    sha = git("rev-parse", "--verify", f"{base}^{{commit}}")
    short = git("rev-parse", "--short", sha)
    folder = ROOT / "build" / "compare" / short
    source = folder / "src"
    if (source / ".git").exists():
        if git("rev-parse", "HEAD", cwd=source) != sha:
            git("checkout", "--quiet", "--detach", sha, cwd=source)
    else:
        # A worktree whose folder was removed (make clean) is still listed
        # until pruned, and then cannot be added again.
        git("worktree", "prune")
        source.parent.mkdir(parents=True, exist_ok=True)
        git("worktree", "add", "--detach", str(source), sha)
    return folder, short


def install(folder, jobs):
    """Installs the worktree's module into folder/site unless it is there."""
    site = folder / "site"
    if any(site.glob("voq*.so")):
        return site
    shutil.rmtree(site, ignore_errors=True)
    print(f"building the module of {folder.name} into {site} ...", flush=True)
    env = dict(os.environ, CMAKE_CXX_COMPILER_LAUNCHER="ccache",
               CMAKE_BUILD_PARALLEL_LEVEL=str(jobs))
    subprocess.run([sys.executable, "-m", "pip", "--disable-pip-version-check", "install",
                    "--quiet", "--no-build-isolation", "--target", str(site), "--no-deps", "."],
                   cwd=folder / "src", env=env, check=True)
    return site


def build_env(site):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if site is not None:
        env["PYTHONPATH"] = str(site)
    return env


def module_file(env):
    return subprocess.run([sys.executable, "-c", "import voq; print(voq.__file__)"], env=env,
                          check=True, capture_output=True, text=True).stdout.strip()


def pinned(core, command):
    if shutil.which("taskset"):
        return ["taskset", "-c", str(core), *command], None
    return command, lambda: os.sched_setaffinity(0, {core})


def run_family(family, env, args, omit):
    """The records of one family on one build, going on past stuck roads and
    leaving out the roads in `omit` ("size/road")."""
    records = []
    skip = 0
    while True:
        command = [sys.executable, str(FAMILIES), "--family", family, "--skip", str(skip)]
        for key in omit:
            command += ["--omit", key]
        if args.quick:
            command.append("--quick")
        command, preexec = pinned(args.core, command)
        process = subprocess.Popen(command, env=env, cwd=ROOT, stdout=subprocess.PIPE,
                                   text=True, preexec_fn=preexec)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in process.stdout]
                         + [lines.put(None)], daemon=True).start()
        started = None
        stuck = False
        while True:
            try:
                line = lines.get(timeout=IDLE_SECONDS)
            except queue.Empty:
                stuck = True
                process.kill()
                break
            if line is None:
                break
            record = json.loads(line)
            if "start" in record:
                started = record["start"]
                skip += 1
            else:
                records.append(record)
                started = None
        process.wait()
        if started is None:
            if stuck or process.returncode != 0:
                records.append({"family": family, "size": "-", "road": "-", "status": "error",
                                "error": "stuck or failed outside a road"})
            return records
        # The run died or hung inside a road: that road is lost, the rest go on.
        records.append(started | ({"status": "timeout", "over_ms": IDLE_SECONDS * 1000} if stuck
                                  else {"status": "crash"}))


def merge(runs):
    """One record per road: the fastest time over the runs, the counters of
    the first run that finished."""
    best = {}
    for record in runs:
        key = (record["family"], record["size"], record["road"])
        held = best.get(key)
        if held is None or (held["status"] != "ok" and record["status"] == "ok"):
            best[key] = dict(record)
        elif held["status"] == "ok" and record["status"] == "ok":
            held["ms"] = min(held["ms"], record["ms"])
            held["runs"] += record["runs"]
    return best


def ratio(new, old):
    if new is None or old is None:
        return None
    if old == 0:
        return 1.0 if new == 0 else math.inf
    return new / old


def cell(value, digits=2):
    if value is None:
        return "-"
    if value == math.inf:
        return "inf"
    return f"{value:.{digits}f}"


def shown(record):
    return f"{record['ms']:9.2f}" if record["status"] == "ok" else f"{record['status']:>9}"


def table(new, old):
    keys = list(dict.fromkeys([*new, *old]))
    header = (f"{'family':<19} {'size':<22} {'road':<9} {'new ms':>9} {'old ms':>9}"
              f" {'time':>7} {'elems':>6} {'decodes':>7} {'peak MiB new/old':>17}  flag")
    lines = [header, "-" * len(header)]
    flagged = 0
    time_ratios = []
    for key in keys:
        n, o = new.get(key, {"status": "-"}), old.get(key, {"status": "-"})
        both = n["status"] == "ok" and o["status"] == "ok"

        ratios = [ratio(n.get("ms"), o.get("ms")), ratio(n.get("elements"), o.get("elements")),
                  ratio(n.get("decodes"), o.get("decodes"))] if both else [None] * 3
        if ratios[0] is not None:
            time_ratios.append(ratios[0])
            time_cell = cell(ratios[0])
        elif n["status"] == "ok" and o["status"] == "timeout":
            time_cell = f"<{n['ms'] / o['over_ms']:.2g}"
        elif n["status"] == "timeout" and o["status"] == "ok":
            time_cell = f">{n['over_ms'] / o['ms']:.3g}"
        else:
            time_cell = "-"
        marks = [name for name, r in zip(("time", "elems", "decodes"), ratios)
                 if r is not None and r > FLAG]
        if n["status"] != "ok" and o["status"] == "ok":
            marks.append(n["status"])
        if marks:
            flagged += 1
        peak = f"{cell(n.get('peak_mib'), 1)}/{cell(o.get('peak_mib'), 1)}"
        lines.append(f"{key[0]:<19} {key[1]:<22} {key[2]:<9} {shown(n)} {shown(o)}"
                     f" {time_cell:>7} {cell(ratios[1]):>6} {cell(ratios[2]):>7}"
                     f" {peak:>17}  {'<< ' + ','.join(marks) if marks else ''}".rstrip())
    geomean = math.exp(sum(map(math.log, time_ratios)) / len(time_ratios)) if time_ratios else 0
    lines.append(f"{len(keys)} roads, {flagged} flagged (new > {FLAG} x old, or failing where"
                 f" old reads), geometric mean of new/old time {geomean:.2f}")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("base", help="the earlier commit")
    parser.add_argument("--quick", action="store_true", help="small sizes")
    parser.add_argument("--rounds", type=int, default=2, help="runs of each build (default 2)")
    parser.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)),
                        help="the core to run on (default: the last usable)")
    parser.add_argument("--family", action="append", help="only this family (repeatable)")
    parser.add_argument("--jobs", type=int, default=3, help="parallel jobs building old")
    parser.add_argument("--new-site", type=Path,
                        help="read \"new\" from this module folder (a pip --target install)"
                             " instead of the running Python's")
    args = parser.parse_args()
    start = time.monotonic()
    folder, short = checkout(args.base)
    builds = {"new": build_env(args.new_site), "old": build_env(install(folder, args.jobs))}
    for name, env in builds.items():
        print(f"{name}: {module_file(env)}", flush=True)
    families = args.family or subprocess.run(
        [sys.executable, str(FAMILIES), "--list"], env=builds["new"], check=True,
        capture_output=True, text=True).stdout.splitlines()
    runs = {"new": [], "old": []}
    for index, family in enumerate(families):
        # Roads that failed or took long on a build are not read again there:
        # drift is small beside their time, and another round would cost most.
        settled = {"new": set(), "old": set()}
        for round_ in range(args.rounds):
            order = ("old", "new") if (index + round_) % 2 == 0 else ("new", "old")
            for name in order:
                print(f"  {family}: {name} (round {round_ + 1})", flush=True)
                records = run_family(family, builds[name], args, sorted(settled[name]))
                settled[name] |= {f"{r['size']}/{r['road']}" for r in records
                                  if r["status"] != "ok" or r["ms"] > SETTLED_MS}
                runs[name] += records
    results = folder / ("results-quick.jsonl" if args.quick else "results.jsonl")
    with open(results, "w") as out:
        for name, records in runs.items():
            for record in records:
                out.write(json.dumps({"build": name} | record) + "\n")
    print(f"\nnew = this tree ({git('rev-parse', '--short', 'HEAD')}), old = {short};"
          f" {'quick' if args.quick else 'default'} sizes, {args.rounds} round(s), core"
          f" {args.core}; ms = fastest read; time, elems, decodes = new/old (<x, >x: a bound"
          " where one build timed out)\n")
    print(table(merge(runs["new"]), merge(runs["old"])))
    print(f"\ncompare took {time.monotonic() - start:.0f} s; records in {results}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Start-up cost of velquin-daemon, measured side by side with the simplest
possible launcher (bench/reference.c), the shell idiom and the companion
started directly, and, given --static, the static musl launcher too (the
build the Linux tarballs ship). A launcher's cost is pure overhead in front
of every start of its companion, so these are the figures to hold.

    bench/run.py [--build DIR] [--static LAUNCHER] [--quick]

It reports, for each way of starting the (trivial, static) companion:
- instructions executed before execve (callgrind, --dump-before=execve;
  deterministic, the figure to hold),
- system calls before the companion's execve (strace),
- wall time per launch (rounds of a few hundred launches each, the
  contenders taking turns launch by launch; the median of the per-round
  ratios to the reference),
- peak resident memory (at execve: the companion is tiny) and the stripped
  binary size.
It is a measurement, not a test: it exits 0 whatever the figures are.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

TARGETS = {"instructions": 1.16, "syscalls": 12, "wall": 1.05, "stripped_kib": 68}


def run(*command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)


def lay_out(root, name, launcher, companion):
    # Every contender starts the very same companion file (hard links to one
    # copy): two copies of one binary can differ by several percent in how
    # fast they start, from how the page cache happens to hold each.
    shared = os.path.join(root, "velquin")
    if not os.path.exists(shared):
        shutil.copy(companion, shared)
    folder = os.path.join(root, name)
    os.makedirs(folder)
    os.link(shared, os.path.join(folder, "velquin"))
    if launcher is None:
        return os.path.join(folder, "velquin")
    target = os.path.join(folder, "velquin-daemon")
    if isinstance(launcher, str) and os.path.exists(launcher):
        shutil.copy(launcher, target)
    else:
        with open(target, "w") as f:
            f.write(launcher)
        os.chmod(target, 0o755)
    return target


def instructions_before_execve(executable, workdir, env):
    out = os.path.join(workdir, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--dump-before=execve", "--callgrind-out-file=" + out,
                    executable, "--port", "8080"], check=True, capture_output=True, env=env)
    totals = []
    for name in sorted(os.listdir(workdir)):
        if name.startswith("callgrind.out"):
            with open(os.path.join(workdir, name)) as f:
                for line in f:
                    if line.startswith("totals:") or line.startswith("summary:"):
                        totals.append(int(line.split()[1]))
                        break
            os.remove(os.path.join(workdir, name))
    return min(totals) if totals else None


def syscalls_before_execve(executable, workdir, env, follow_forks=False):
    out = os.path.join(workdir, "strace.out")
    command = ["strace", "-o", out] + (["-f"] if follow_forks else []) + [executable, "--port", "8080"]
    subprocess.run(command, check=True, capture_output=True, env=env)
    with open(out) as f:
        lines = [line for line in f if not re.search(r"^\S*\s*(\+\+\+|---)", line)]
    execs = [i for i, line in enumerate(lines) if re.search(r"\bexecve\(", line)]
    os.remove(out)
    # Everything after the launcher's own execve, up to the companion's.
    return execs[-1] - execs[0] - 1 if len(execs) >= 2 else None


def wall_times(timer, contenders, rounds, batch, env):
    # Each round starts every contender `batch` times, taking turns launch by
    # launch, so that the machine's slow patches fall on all of them alike.
    per_launch = {name: [] for name in contenders}
    peaks = {name: 0 for name in contenders}
    for _ in range(rounds):
        result = run(timer, str(batch), *contenders.values(), "--", "--port", "8080", env=env)
        for name, line in zip(contenders, result.stdout.splitlines()):
            ns, peak = (int(x) for x in line.split())
            per_launch[name].append(ns / batch)
            peaks[name] = max(peaks[name], peak)
    return per_launch, peaks


def stripped_size(executable, workdir):
    out = os.path.join(workdir, "stripped")
    run("strip", "--strip-all", "-o", out, executable)
    size = os.path.getsize(out)
    os.remove(out)
    return size


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--static", metavar="LAUNCHER",
                        help="the static musl launcher (e.g. build-musl/velquin-daemon), measured beside the others")
    parser.add_argument("--quick", action="store_true", help="few rounds, small batches (CI)")
    args = parser.parse_args()

    bench = os.path.join(args.build, "bench")
    launcher = os.path.join(args.build, "velquin-daemon")
    companion = os.path.join(bench, "bench-companion")
    for needed in (launcher, companion, os.path.join(bench, "bench-reference"), os.path.join(bench, "bench-timer"),
                   *([args.static] if args.static else [])):
        if not os.path.exists(needed):
            sys.exit(f"missing {needed}: build first (make bench)")
    for tool in ("valgrind", "strace", "strip"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is needed")

    rounds, batch = (3, 40) if args.quick else (9, 300)
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
    root = tempfile.mkdtemp(prefix="velquin-bench-")
    try:
        contenders = {
            "velquin-daemon": lay_out(root, "launcher", launcher, companion),
        }
        if args.static:
            contenders["static (musl)"] = lay_out(root, "static", args.static, companion)
        contenders |= {
            "reference": lay_out(root, "reference", os.path.join(bench, "bench-reference"), companion),
            "shell idiom": lay_out(root, "shell", '#!/bin/sh\nexec "$(dirname "$0")/velquin" daemon "$@"\n', companion),
            "companion directly": lay_out(root, "direct", None, companion),
        }
        work = os.path.join(root, "work")
        os.makedirs(work)
        figures = {name: {} for name in contenders}
        launchers = [name for name in contenders if name in ("velquin-daemon", "static (musl)", "reference")]
        for name in launchers:
            figures[name]["instructions"] = instructions_before_execve(contenders[name], work, env)
            figures[name]["syscalls"] = syscalls_before_execve(contenders[name], work, env)
            figures[name]["stripped"] = stripped_size(contenders[name], work)
        figures["shell idiom"]["syscalls"] = syscalls_before_execve(contenders["shell idiom"], work, env, True)
        times, peaks = wall_times(os.path.join(bench, "bench-timer"), contenders, rounds, batch, env)
        ldd = run("ldd", launcher).stdout
    finally:
        shutil.rmtree(root, ignore_errors=True)

    reference_times = times["reference"]
    print(f"{'':20} {'instructions':>13} {'syscalls':>9} {'wall/launch':>12} {'vs reference':>13} "
          f"{'peak RSS':>9} {'stripped':>9}")
    for name in contenders:
        f = figures[name]
        ratios = [a / b for a, b in zip(times[name], reference_times)]
        cells = [
            f"{f['instructions']:,}" if f.get("instructions") else "-",
            str(f["syscalls"]) if f.get("syscalls") is not None else "-",
            f"{statistics.median(times[name]) / 1000:.1f} us",
            f"{statistics.median(ratios):.3f}x",
            f"{peaks[name]} KiB",
            f"{f['stripped'] / 1024:.1f} KiB" if f.get("stripped") else "-",
        ]
        print(f"{name:20} {cells[0]:>13} {cells[1]:>9} {cells[2]:>12} {cells[3]:>13} {cells[4]:>9} {cells[5]:>9}")

    mine, ref = figures["velquin-daemon"], figures["reference"]
    wall = statistics.median(a / b for a, b in zip(times["velquin-daemon"], reference_times))
    print()
    print(f"instructions: {mine['instructions'] / ref['instructions']:.3f}x the reference "
          f"(target <= {TARGETS['instructions']}x)")
    print(f"system calls: {mine['syscalls'] - ref['syscalls']:+d} against the reference "
          f"(target <= +{TARGETS['syscalls']})")
    print(f"wall time:    {wall:.3f}x the reference, median of {rounds} rounds of {batch} "
          f"(target <= {TARGETS['wall']}x)")
    print(f"stripped:     {mine['stripped'] / 1024:.1f} KiB (target <= {TARGETS['stripped_kib']} KiB)")
    if args.static:
        static = figures["static (musl)"]
        static_wall = statistics.median(a / b for a, b in zip(times["static (musl)"], reference_times))
        print(f"static:       {static['instructions'] / ref['instructions']:.3f}x the reference's instructions, "
              f"{static['syscalls'] - ref['syscalls']:+d} system calls, {static_wall:.3f}x its wall time, "
              f"{static['stripped'] / 1024:.1f} KiB stripped")
    print("ldd:          " + ", ".join(line.split()[0] for line in ldd.splitlines() if line.strip()))


if __name__ == "__main__":
    main()

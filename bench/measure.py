# SPDX-License-Identifier: MIT
"""Times one command as a whole process: RUNS runs after one warm-up, output
thrown away, wall clock and peak resident set of each run taken by
bench/spawn (a small C program that forks, execs and blocks in wait4, so
neither the interpreter's polling nor its resident set enters the figures).
Prints the medians: milliseconds and KiB.

    measure.py RUNS COMMAND [ARG ...]      environment: WARMUP (1) runs first,
                                           OK_STATUS (0) the exit statuses of success,
                                           TIMEOUT (seconds) and MEMLIMIT (bytes of
                                           address space) bound each run; a run cut
                                           by either prints "timeout" or "memory",
                                           and one that dies of a signal under
                                           MEMLIMIT (a failed allocation that
                                           crashes) prints "signal N";
                                           SPAWN the runner (build/bench/spawn)

Exits 1 when a run of the command fails, printing its standard error, so a
peer that cannot do the task never shows as fast.
"""
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run_once(spawn, argv, timeout, memlimit):
    done = subprocess.run([spawn, str(timeout), str(memlimit)] + argv, capture_output=True)
    report = done.stdout.decode().split()
    if done.returncode != 0 or not report:
        sys.stderr.write(done.stderr.decode(errors="replace"))
        raise SystemExit("measure: the runner %s failed" % spawn)
    if report[0] == "timeout":
        return "timeout", b"", 0, 0
    return int(report[0]), done.stderr, float(report[1]), int(report[2])


def main():
    runs = int(sys.argv[1])
    warmup = int(os.environ.get("WARMUP", "1"))
    ok = [int(x) for x in os.environ.get("OK_STATUS", "0").split(",")]
    argv = sys.argv[2:]
    spawn = os.environ.get("SPAWN") or os.path.join(ROOT, "build", "bench", "spawn")
    if not os.access(spawn, os.X_OK):
        sys.stderr.write("measure: no runner at %s (build the project first)\n" % spawn)
        return 1
    timeout = os.environ.get("TIMEOUT") or "0"
    memlimit = os.environ.get("MEMLIMIT") or "0"
    walls, peaks = [], []
    for i in range(runs + warmup):
        rc, err, wall, peak = run_once(spawn, argv, timeout, memlimit)
        if rc == "timeout":
            print("timeout")
            return 0
        if rc not in ok and memlimit != "0" and b"memory" in err.lower():
            print("memory")
            return 0
        if rc not in ok and memlimit != "0" and rc > 128:
            print("signal %d" % (rc - 128))
            return 0
        if rc not in ok:
            sys.stderr.write("measure: %s exited %d\n%s" % (argv[0], rc, err.decode(errors="replace")))
            return 1
        if i >= warmup:
            walls.append(wall)
            peaks.append(peak)
    print("%.2f %d" % (statistics.median(walls), statistics.median(peaks)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

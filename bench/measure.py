# SPDX-License-Identifier: MIT
"""Times one command as a whole process: RUNS runs after one warm-up, output
thrown away, wall clock and peak resident set of each run taken from the
kernel's own accounting (wait4). Prints the medians: milliseconds and KiB.

    measure.py RUNS COMMAND [ARG ...]

Exits 1 when a run of the command fails, printing its standard error, so a
peer that cannot do the task never shows as fast.
"""
import os
import statistics
import subprocess
import sys
import time


def run_once(argv):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    # wait4 gives the child's own peak, not that of this script.
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, err, wall * 1000.0, usage.ru_maxrss


def main():
    runs = int(sys.argv[1])
    argv = sys.argv[2:]
    walls, peaks = [], []
    for i in range(runs + 1):
        rc, err, wall, peak = run_once(argv)
        if rc != 0:
            sys.stderr.write("measure: %s exited %d\n%s" % (argv[0], rc, err.decode(errors="replace")))
            return 1
        if i:
            walls.append(wall)
            peaks.append(peak)
    print("%.1f %d" % (statistics.median(walls), statistics.median(peaks)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

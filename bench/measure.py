# SPDX-License-Identifier: MIT
"""Times one command as a whole process: RUNS runs after one warm-up, output
thrown away, wall clock and peak resident set of each run taken from the
kernel's own accounting (wait4). Prints the medians: milliseconds and KiB.

    measure.py RUNS COMMAND [ARG ...]      environment: WARMUP (1) runs first,
                                           OK_STATUS (0) the exit statuses of success,
                                           TIMEOUT (seconds) and MEMLIMIT (bytes of
                                           address space) bound each run; a run cut
                                           by either prints "timeout" or "memory"

Exits 1 when a run of the command fails, printing its standard error, so a
peer that cannot do the task never shows as fast.
"""
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def limit():
    mem = os.environ.get("MEMLIMIT")
    if mem:
        resource.setrlimit(resource.RLIMIT_AS, (int(mem), int(mem)))


def run_once(argv, timeout):
    start = time.perf_counter()
    errf = tempfile.TemporaryFile()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=errf, preexec_fn=limit)
    # wait4 gives the child's own peak, not that of this script.
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if timeout and time.perf_counter() - start > timeout:
            proc.kill()
            os.wait4(proc.pid, 0)
            return "timeout", b"", 0, 0
        time.sleep(0.005)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    errf.seek(0)
    return proc.returncode, errf.read(), wall * 1000.0, usage.ru_maxrss


def main():
    runs = int(sys.argv[1])
    warmup = int(os.environ.get("WARMUP", "1"))
    ok = [int(x) for x in os.environ.get("OK_STATUS", "0").split(",")]
    argv = sys.argv[2:]
    walls, peaks = [], []
    timeout = float(os.environ.get("TIMEOUT", "0"))
    for i in range(runs + warmup):
        rc, err, wall, peak = run_once(argv, timeout)
        if rc == "timeout":
            print("timeout")
            return 0
        if rc not in ok and os.environ.get("MEMLIMIT") and b"memory" in err.lower():
            print("memory")
            return 0
        if rc not in ok:
            sys.stderr.write("measure: %s exited %d\n%s" % (argv[0], rc, err.decode(errors="replace")))
            return 1
        if i >= warmup:
            walls.append(wall)
            peaks.append(peak)
    print("%.1f %d" % (statistics.median(walls), statistics.median(peaks)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

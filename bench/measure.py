# SPDX-License-Identifier: MIT
"""Times one command, or two side by side, as whole processes: RUNS runs
after one warm-up, output thrown away, wall clock, user and system time and
peak resident set of each run taken by bench/spawn (a small C program that
forks, execs and blocks in wait4, so neither the interpreter's polling nor
its resident set enters the figures).

    measure.py RUNS COMMAND [ARG ...]
        prints the medians "WALL_MS PEAK_KIB USER_MS SYSTEM_MS"
    measure.py --pair RUNS COMMAND [ARG ...] --vs OTHER [ARG ...]
        runs the two in turn, each counted run of COMMAND followed by one of
        OTHER in the same memory state, and prints a line of medians for
        each, then "ratio R": the median of OTHER's wall / COMMAND's wall
        over the pairs

    environment: STATE      the memory state each run starts in (bench/spawn):
                            ready (default): READY_BYTES (2 GiB, or 4 times
                            READY_INPUT plus 256 MiB when that is more) of
                            memory touched and freed just before; idle: a
                            pause of IDLE_SECONDS (5) before each run
                 WARMUP (1) runs first, OK_STATUS (0) the exit statuses of
                 success, TIMEOUT (seconds) and MEMLIMIT (bytes of address
                 space) bound each run; a run cut by either prints "timeout"
                 or "memory", and one that dies of a signal under MEMLIMIT
                 (a failed allocation that crashes) prints "signal N";
                 SPAWN the runner (build/bench/spawn)

Exits 1 when a run of a command fails, printing its standard error, so a
peer that cannot do the task never shows as fast.
"""
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def state_env():
    state = os.environ.get("STATE", "ready")
    env = dict(os.environ)
    if state == "idle":
        env["KR_BENCH_STATE"] = "idle:%s" % os.environ.get("IDLE_SECONDS", "5")
    elif state == "ready":
        default = max(2 << 30, 4 * int(os.environ.get("READY_INPUT", "0")) + (256 << 20))
        env["KR_BENCH_STATE"] = "ready:%s" % os.environ.get("READY_BYTES", str(default))
    else:
        raise SystemExit("measure: STATE is ready or idle, not %s" % state)
    return env


def run_once(spawn, argv, timeout, memlimit, env):
    done = subprocess.run([spawn, str(timeout), str(memlimit)] + argv, capture_output=True, env=env)
    report = done.stdout.decode().split()
    if done.returncode != 0 or not report:
        sys.stderr.write(done.stderr.decode(errors="replace"))
        raise SystemExit("measure: the runner %s failed" % spawn)
    if report[0] == "timeout":
        return "timeout", b"", None
    return int(report[0]), done.stderr, [float(report[1]), int(report[2]), float(report[3]), float(report[4])]


class Stop(Exception):
    def __init__(self, word, status):
        super().__init__(word)
        self.word, self.status = word, status


def one(spawn, argv, timeout, memlimit, ok, env):
    """One run's [wall, peak, user, sys]; Stop when the run says the command cannot be timed."""
    rc, err, fig = run_once(spawn, argv, timeout, memlimit, env)
    if rc == "timeout":
        raise Stop("timeout", 0)
    if rc not in ok and memlimit != "0" and b"memory" in err.lower():
        raise Stop("memory", 0)
    if rc not in ok and memlimit != "0" and rc > 128:
        raise Stop("signal %d" % (rc - 128), 0)
    if rc not in ok:
        sys.stderr.write("measure: %s exited %d\n%s" % (argv[0], rc, err.decode(errors="replace")))
        raise Stop(None, 1)
    return fig


def medians(figs):
    return "%.2f %d %.2f %.2f" % tuple(statistics.median(f[i] for f in figs) for i in range(4))


def main():
    args = sys.argv[1:]
    pair = args[:1] == ["--pair"]
    if pair:
        args = args[1:]
    runs = int(args[0])
    argv = args[1:]
    other = None
    if pair:
        if "--vs" not in argv:
            raise SystemExit("measure: --pair needs --vs OTHER")
        at = argv.index("--vs")
        argv, other = argv[:at], argv[at + 1:]
    warmup = int(os.environ.get("WARMUP", "1"))
    ok = [int(x) for x in os.environ.get("OK_STATUS", "0").split(",")]
    ok_other = [int(x) for x in os.environ.get("OK_STATUS_OTHER", os.environ.get("OK_STATUS", "0")).split(",")]
    spawn = os.environ.get("SPAWN") or os.path.join(ROOT, "build", "bench", "spawn")
    if not os.access(spawn, os.X_OK):
        sys.stderr.write("measure: no runner at %s (build the project first)\n" % spawn)
        return 1
    timeout = os.environ.get("TIMEOUT") or "0"
    memlimit = os.environ.get("MEMLIMIT") or "0"
    # Bounds are for peers: in a pair they apply to OTHER alone.
    a_bounds = ("0", "0") if pair else (timeout, memlimit)
    env = state_env()
    warm = dict(os.environ, KR_BENCH_STATE="")
    figs_a, figs_b = [], []
    try:
        for i in range(runs + warmup):
            e = env if i >= warmup else warm
            fa = one(spawn, argv, a_bounds[0], a_bounds[1], ok, e)
            fb = one(spawn, other, timeout, memlimit, ok_other, e) if pair else None
            if i >= warmup:
                figs_a.append(fa)
                if pair:
                    figs_b.append(fb)
    except Stop as s:
        if s.word:
            print(s.word)
        return s.status
    print(medians(figs_a))
    if pair:
        print(medians(figs_b))
        print("ratio %.3f" % statistics.median(b[0] / max(a[0], 0.001) for a, b in zip(figs_a, figs_b)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

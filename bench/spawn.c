// SPDX-License-Identifier: MIT
/*
 * Runs one command as a whole process and reports its wall clock and peak
 * resident set, for bench/measure.py.
 *
 *   spawn TIMEOUT_S MEMLIMIT_BYTES COMMAND [ARG ...]     (0 for no bound)
 *
 * Prints "STATUS MILLISECONDS KIB USER_MS SYSTEM_MS" (STATUS is the exit
 * status, or 128 plus the signal), or "timeout". The command's output goes
 * to /dev/null, its errors to ours.
 *
 * The memory state the command starts in, from KR_BENCH_STATE:
 *   ready:BYTES   BYTES of memory are touched and freed just before the
 *                 start, so the pages the command takes are ones the host
 *                 has just supplied (a virtual machine that gives idle free
 *                 memory back to its host makes the next program wait for
 *                 each page it touches, at a tenth of the usual speed or less)
 *   idle:SECONDS  a pause before the start, long enough for free memory to
 *                 go back to the host: the first run after a quiet moment
 * Neither is timed.
 *
 * Timing from a small C process rather than from Python: the wait blocks
 * (no polling step in the figure), and the child's peak counts only the few
 * pages it inherits from this program, not the interpreter's resident set.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static void on_alarm(int sig) { (void)sig; }

static void prepare_memory(const char *state) {
    if (!state || !*state) return;
    if (!strncmp(state, "idle:", 5)) {
        double s = atof(state + 5);
        struct timespec ts = {(time_t)s, (long)((s - (time_t)s) * 1e9)};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    } else if (!strncmp(state, "ready:", 6)) {
        size_t n = (size_t)strtoull(state + 6, NULL, 10);
        char *p = n ? mmap(NULL, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : MAP_FAILED;
        if (p == MAP_FAILED) return;
        for (size_t i = 0; i < n; i += 4096) p[i] = 1;
        munmap(p, n);
    } else {
        fprintf(stderr, "spawn: unknown KR_BENCH_STATE %s (ready:BYTES or idle:SECONDS)\n", state);
        exit(2);
    }
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: spawn TIMEOUT_S MEMLIMIT_BYTES COMMAND [ARG ...]\n");
        return 2;
    }
    double timeout = atof(argv[1]);
    unsigned long long memlimit = strtoull(argv[2], NULL, 10);
    prepare_memory(getenv("KR_BENCH_STATE"));
    double start = now_ms();
    pid_t pid = fork();
    if (pid < 0) {
        perror("spawn: fork");
        return 2;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDOUT_FILENO);
        if (memlimit) {
            struct rlimit r = {(rlim_t)memlimit, (rlim_t)memlimit};
            setrlimit(RLIMIT_AS, &r);
        }
        execvp(argv[3], argv + 3);
        fprintf(stderr, "spawn: cannot run %s: %s\n", argv[3], strerror(errno));
        _exit(127);
    }
    if (timeout > 0) { /* the alarm interrupts the wait below, which then kills the child */
        struct sigaction sa = {0};
        sa.sa_handler = on_alarm; /* no SA_RESTART: wait4 returns EINTR */
        sigaction(SIGALRM, &sa, NULL);
        struct itimerval t = {{0, 0}, {(time_t)timeout, (suseconds_t)((timeout - (time_t)timeout) * 1e6)}};
        setitimer(ITIMER_REAL, &t, NULL);
    }
    int status;
    struct rusage ru;
    pid_t got;
    double limit_at = timeout > 0 ? start + timeout * 1000.0 : 0;
    int timed_out = 0;
    while ((got = wait4(pid, &status, 0, &ru)) < 0 && errno == EINTR) {
        if (limit_at && now_ms() >= limit_at && !timed_out) {
            kill(pid, SIGKILL);
            timed_out = 1;
        }
    }
    double wall = now_ms() - start;
    if (got < 0) {
        perror("spawn: wait4");
        return 2;
    }
    if (timed_out) {
        printf("timeout\n");
        return 0;
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("%d %.3f %ld %.3f %.3f\n", code, wall, ru.ru_maxrss, ru.ru_utime.tv_sec * 1000.0 + ru.ru_utime.tv_usec / 1000.0,
           ru.ru_stime.tv_sec * 1000.0 + ru.ru_stime.tv_usec / 1000.0);
    return 0;
}

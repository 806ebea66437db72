// SPDX-License-Identifier: MIT
// Runs a check in a child process, on a thread with a stack of a given size
// and optionally under an address-space limit, so that a crash, a stack
// overflow or a runaway allocation shows as a failed case instead of taking
// the test executable down.
#ifndef KR_TEST_CHILD_H
#define KR_TEST_CHILD_H

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "kivrane.h"

struct kr_child_limits {
    size_t stack = (size_t)8 << 20; // the usual main-thread stack
    size_t address_space = 0;       // bytes (ulimit -v); 0 for no limit
    unsigned seconds = 300;
};

// check returns "" when what it ran behaved, else what went wrong. The result
// is that verdict, or a description of how the child ended.
inline std::string kr_in_child(const std::function<std::string()> &check, const kr_child_limits &lim = {}) {
    struct job {
        const std::function<std::string()> *check;
        std::string verdict;
        static void *run(void *arg) {
            job *j = (job *)arg;
            j->verdict = (*j->check)();
            return nullptr;
        }
    };
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        alarm(lim.seconds);
        if (lim.address_space) {
            struct rlimit rl = {lim.address_space, lim.address_space};
            if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(5);
        }
        job j = {&check, ""};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, lim.stack);
        pthread_t t;
        if (pthread_create(&t, &attr, job::run, &j) != 0) _exit(3);
        pthread_join(t, nullptr);
        if (!j.verdict.empty() && write(fds[1], j.verdict.data(), j.verdict.size()) < 0) _exit(4);
        _exit(j.verdict.empty() ? 0 : 2);
    }
    close(fds[1]);
    std::string verdict;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) verdict.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return std::string("child killed by signal ") + strsignal(WTERMSIG(status)) +
               (WTERMSIG(status) == SIGALRM ? " (timed out)" : "");
    if (WEXITSTATUS(status) == 2) return verdict;
    if (WEXITSTATUS(status) != 0) return "child exited with status " + std::to_string(WEXITSTATUS(status));
    return "";
}

// Verdict helper: "" when got is want, else both, shortened.
inline std::string kr_expect_text(const char *what, const char *got, const std::string &want) {
    if (got && got == want) return "";
    std::string g = got ? got : "<null>";
    return std::string(what) + " gave \"" + g.substr(0, 80) + (g.size() > 80 ? "...\"" : "\"") + " (" +
           std::to_string(g.size()) + " bytes) instead of \"" + want.substr(0, 80) + "\" (" +
           std::to_string(want.size()) + " bytes), error \"" + json_last_error() + "\"";
}

// The first verdict that is not "", or "".
inline std::string kr_first_verdict(std::initializer_list<std::string> verdicts) {
    for (const auto &v : verdicts)
        if (!v.empty()) return v;
    return "";
}

#endif

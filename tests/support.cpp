// SPDX-License-Identifier: MIT
#include "support.h"

#include <sys/wait.h>
#include <unistd.h>

std::string kr_test_error() { return json_last_error(); }

// A depth of 2 with inner "1" gives [[1]], and a depth of 0 gives inner alone. The text is built
// in a loop, so a depth of a million uses no call stack.
std::string kr_deep_array(size_t depth, const std::string &inner) {
    std::string s;
    s.reserve(depth * 2 + inner.size());
    s.append(depth, '[');
    s += inner;
    s.append(depth, ']');
    return s;
}

std::string kr_deep_object(size_t depth, const std::string &inner) {
    std::string s;
    // Each level costs six bytes: five for {"a": and one for the closing brace.
    s.reserve(depth * 6 + inner.size());
    for (size_t i = 0; i < depth; i++) s += "{\"a\":";
    s += inner;
    s.append(depth, '}');
    return s;
}

// Even levels are arrays and odd ones objects, so the outermost is an array: depth 2 gives
// [{"k":1}]. Closers are collected in opening order and must be reversed at the end.
std::string kr_deep_mixed(size_t depth, const std::string &inner) {
    std::string open, close;
    open.reserve(depth * 5);
    close.reserve(depth);
    for (size_t i = 0; i < depth; i++) {
        if (i % 2) {
            open += "{\"k\":";
            close += '}';
        } else {
            open += '[';
            close += ']';
        }
    }
    return open + inner + std::string(close.rbegin(), close.rend());
}

std::string kr_keyed_object(size_t n, bool reversed, const std::string &extra, const std::string &k3) {
    std::string s = "{";
    for (size_t j = 0; j < n; j++) {
        size_t i = reversed ? n - 1 - j : j;
        // k3 takes effect only when n is above 3. extra is pasted in unchanged, so it must bring
        // its own leading comma.
        s += (j ? ",\"k" : "\"k") + std::to_string(i) + "\":" + (i == 3 ? k3 : std::to_string(i));
    }
    return s + extra + "}";
}

std::string kr_padded_members(size_t from, size_t to, bool reversed, size_t skip, std::string (*value)(size_t)) {
    std::string s;
    for (size_t j = from; j < to; j++) {
        // With from 2 and to 5, reversed gives 4, 3, 2.
        size_t i = reversed ? to - 1 - (j - from) : j;
        if (i == skip) continue;
        char key[32];
        // Three digits keep text order equal to number order only up to 999; "k1000" would sort
        // before "k999".
        snprintf(key, sizeof key, "\"k%03zu\":", i);
        // The comma depends on s and not on j, because the first key may be the skipped one.
        s += (s.empty() ? "" : ",") + std::string(key) + (value ? value(i) : std::to_string(i));
    }
    return s;
}

std::string kr_test_file_text(int fd) {
    std::string text;
    char b[65536];
    ssize_t n;
    // Writing leaves the offset at the end, so without this the read would find nothing.
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, b, sizeof b)) > 0) text.append(b, (size_t)n);
    return text;
}

int kr_test_through_pipe(const std::string &text, int (*route)(int fd)) {
    int p[2];
    if (pipe(p) != 0) return -2;
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        size_t at = 0;
        while (at < text.size()) {
            // A pipe may take only part of the text, so at moves on by what was written.
            ssize_t n = write(p[1], text.data() + at, text.size() - at);
            if (n <= 0) _exit(1);
            at += (size_t)n;
        }
        // _exit keeps the child from running the test program's exit handlers or flushing its
        // copied output buffers.
        _exit(0);
    }
    // While the parent holds a write end, the reader never sees end of file.
    close(p[1]);
    int rc = route(p[0]);
    // Closed before the wait: if route stopped reading early, a child blocked in write then fails
    // and ends instead of hanging waitpid.
    close(p[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return rc;
}

// SPDX-License-Identifier: MIT
/*
 * Memory of a long run of edits: for each kind of edit, a fresh child
 * process loads FILE (a document whose root is an object), gives it its
 * mutable form with one edit (a member "edits" made at the root), then
 * makes CALLS more edits of that kind inside that member. The figure is the
 * growth of the resident set over the calls (current, not peak: what the
 * process holds after the calls, from /proc/self/statm).
 *
 *   edit_mem FILE [CALLS]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kivrane.h"

static long rss_kib(void) {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    fclose(f);
    return resident < 0 ? -1 : resident * (sysconf(_SC_PAGESIZE) / 1024);
}

enum edit { SET_SCALAR, SET_OBJECT, SET_DELETE, MERGE };
static const char *const kNames[] = {"json_set, a number", "json_set, an object", "json_set + json_delete",
                                     "json_merge"};

static int one(enum edit kind, long i) {
    char value[128];
    switch (kind) {
    case SET_SCALAR:
        snprintf(value, sizeof value, "%ld", i);
        return json_set("$.edits.counter", value);
    case SET_OBJECT:
        snprintf(value, sizeof value, "{\"n\":%ld,\"tags\":[\"a\",\"b\"],\"ok\":true}", i);
        return json_set("$.edits.last", value);
    case SET_DELETE:
        snprintf(value, sizeof value, "\"v%ld\"", i);
        if (json_set("$.edits.tmp", value) != 0) return -1;
        return json_delete("$.edits.tmp");
    case MERGE:
        snprintf(value, sizeof value, "{\"edits\":{\"merged\":%ld}}", i);
        return json_merge(value);
    }
    return -1;
}

static int measure(const char *path, enum edit kind, long calls) {
    if (json_parse_file(path) != 0 || json_set("$.edits", "{}") != 0) {
        fprintf(stderr, "edit_mem: %s: %s\n", path, json_last_error());
        return 1;
    }
    long before = rss_kib();
    for (long i = 0; i < calls; i++) {
        if (one(kind, i) != 0) {
            fprintf(stderr, "edit_mem: %s, call %ld: %s\n", kNames[kind], i, json_last_error());
            return 1;
        }
    }
    long after = rss_kib();
    const char *name = strrchr(path, '/');
    printf("| %s | %s | %ld | %.1f MB |\n", name ? name + 1 : path, kNames[kind], calls, (double)(after - before) / 1024);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: edit_mem FILE [CALLS]\n");
        return 2;
    }
    long calls = argc > 2 ? atol(argv[2]) : 1000000;
    printf("| input | edits | calls | resident growth |\n|---|---|---|---|\n");
    fflush(stdout);
    for (int kind = SET_SCALAR; kind <= MERGE; kind++) {
        pid_t pid = fork();
        if (pid == 0) {
            int rc = measure(argv[1], (enum edit)kind, calls);
            fflush(stdout);
            _exit(rc);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
}

// SPDX-License-Identifier: MIT
/*
 * Peak memory of loading a document: for each FILE, a fresh child process
 * reads the file, then calls json_parse on its text. The figure is the rise
 * of the peak resident set during the call over the input size (the text
 * itself was resident before the call), and the whole peak of the process
 * over the input size.
 *
 *   parse_mem FILE...
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kivrane.h"

static long peak_kib(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

static int measure(const char *path) {
    long base = peak_kib();
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "parse_mem: cannot open %s\n", path);
        return 1;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    rewind(f);
    char *text = malloc((size_t)size + 1);
    if (!text || fread(text, 1, (size_t)size, f) != (size_t)size) {
        fprintf(stderr, "parse_mem: cannot read %s\n", path);
        return 1;
    }
    fclose(f);
    text[size] = '\0';
    long before = peak_kib();
    if (json_parse(text) != 0) {
        fprintf(stderr, "parse_mem: %s: %s\n", path, json_last_error());
        return 1;
    }
    long after = peak_kib();
    const char *name = strrchr(path, '/');
    double mb = (double)size / 1e6;
    printf("| %s | %.1f MB | %.2f | %.2f |\n", name ? name + 1 : path, mb,
           (double)(after - before) * 1024 / (double)size, (double)(after - base) * 1024 / (double)size);
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: parse_mem FILE...\n");
        return 2;
    }
    printf("| document | input | json_parse peak / input | process peak / input |\n|---|---:|---:|---:|\n");
    fflush(stdout);
    int rc = 0;
    for (int i = 1; i < argc; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            int r = measure(argv[i]);
            fflush(stdout);
            _exit(r);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
    }
    return rc;
}

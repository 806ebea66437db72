// SPDX-License-Identifier: MIT
/*
 * Peak memory of loading a document: for each FILE and each loader, a fresh
 * child process loads it: json_parse of the text read first (the text is
 * the host's: resident before the call, not counted in the rise),
 * json_parse_file by name and json_parse_fd on an open descriptor (the
 * library reads the text into a buffer of its own, counted). The figures:
 * the rise of the peak resident set during the call over the input size,
 * and the whole peak of the process over the input size. Each child first
 * loads a small document by the same loader and unloads it, so that the rise
 * is the memory of the document and not the code (the library's, the C
 * library's file reading) paged in by a first call.
 *
 *   parse_mem FILE...
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kivrane.h"
#include "kivrane_stream.h"

static long peak_kib(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

static int measure_by_name(const char *path, int by_fd) {
    long base = peak_kib();
    struct stat st;
    if (stat(path, &st) != 0) {
        fprintf(stderr, "parse_mem: cannot open %s\n", path);
        return 1;
    }
    int fd = by_fd ? open(path, O_RDONLY) : -1;
    int rc = by_fd ? json_parse_fd(fd) : json_parse_file(path);
    if (rc != 0) {
        fprintf(stderr, "parse_mem: %s: %s\n", path, json_last_error());
        return 1;
    }
    long after = peak_kib();
    const char *name = strrchr(path, '/');
    printf("| %s | %s | %.1f MB | %.2f | %.2f |\n", name ? name + 1 : path, by_fd ? "json_parse_fd" : "json_parse_file",
           (double)st.st_size / 1e6, (double)(after - base) * 1024 / (double)st.st_size,
           (double)after * 1024 / (double)st.st_size);
    return 0;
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
    printf("| %s | json_parse | %.1f MB | %.2f | %.2f |\n", name ? name + 1 : path, mb,
           (double)(after - before) * 1024 / (double)size, (double)(after - base) * 1024 / (double)size);
    return 0;
}

// Loads a small document the way how names (0 json_parse, 1 json_parse_file,
// 2 json_parse_fd) and unloads it.
static int warm_up(int how) {
    static const char small[] = "{\"warm\":[1,2.5,\"up\",true,null]}";
    if (how == 0) {
        if (json_parse(small) != 0) return 1;
        json_unload();
        return 0;
    }
    char path[] = "/tmp/parse_mem_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, small, sizeof small - 1) != (ssize_t)(sizeof small - 1) || lseek(fd, 0, SEEK_SET) != 0) {
        fprintf(stderr, "parse_mem: cannot write a file to warm up with\n");
        return 1;
    }
    int rc = how == 2 ? json_parse_fd(fd) : json_parse_file(path);
    close(fd);
    unlink(path);
    if (rc != 0) {
        fprintf(stderr, "parse_mem: warm-up: %s\n", json_last_error());
        return 1;
    }
    json_unload();
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: parse_mem FILE...\n");
        return 2;
    }
    printf("| document | loader | input | rise of the peak during the load / input | process peak / input |\n"
           "|---|---|---:|---:|---:|\n");
    fflush(stdout);
    int rc = 0;
    for (int i = 1; i < argc; i++) {
        for (int how = 0; how < 3; how++) {
            pid_t pid = fork();
            if (pid == 0) {
                if (warm_up(how) != 0) _exit(1);
                int r = how == 0 ? measure(argv[i]) : measure_by_name(argv[i], how == 2);
                fflush(stdout);
                _exit(r);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
        }
    }
    return rc;
}

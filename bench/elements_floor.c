// SPDX-License-Identifier: MIT
/* The floor of `--elements` on one core: yyjson's read of the batches the
 * tool hands the library, alone, with the tool's flags (exact numbers as
 * raw, a byte-order mark allowed), on text already in memory.
 *
 *   elements_floor FILE [BATCH_BYTES] [RUNS]
 *
 * The array is the first '[' after "\"records\":" (bench/gen's records).
 * The elements are cut into batches of about BATCH_BYTES (default 1 MiB,
 * the tool's piece on one thread) at commas between them, each read as one
 * array "[...]" the way the tool gives it, then freed. Prints the best of
 * RUNS (default 3) in MB/s of the array's bytes, and the time with the
 * reads left out (the cut and the brackets). */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <yyjson.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Where the element at t[i] ends (at the comma or the bracket after it, or
 * with commas 0 where the bracket closing the array stands). */
static size_t value_end(const char *t, size_t i, size_t len, int commas) {
    size_t depth = 0;
    int in_str = 0;
    for (; i < len; i++) {
        char c = t[i];
        if (in_str) {
            if (c == '\\')
                i++;
            else if (c == '"')
                in_str = 0;
        } else if (c == '"') {
            in_str = 1;
        } else if (c == '{' || c == '[') {
            depth++;
        } else if (c == '}' || c == ']') {
            if (depth-- == 0)
                return i;
        } else if (c == ',' && depth == 0 && commas) {
            return i;
        }
    }
    return len;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: elements_floor FILE [BATCH_BYTES] [RUNS]\n");
        return 2;
    }
    size_t batch = argc > 2 ? (size_t)atol(argv[2]) : (size_t)1 << 20;
    int runs = argc > 3 ? atoi(argv[3]) : 3;
    FILE *f = fopen(argv[1], "rb");
    if (!f)
        return perror(argv[1]), 1;
    fseek(f, 0, SEEK_END);
    size_t len = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    char *text = malloc(len + 1);
    if (!text || fread(text, 1, len, f) != len)
        return fprintf(stderr, "cannot read %s\n", argv[1]), 1;
    fclose(f);
    text[len] = 0;
    const char *key = strstr(text, "\"records\":");
    if (!key)
        return fprintf(stderr, "no \"records\" array\n"), 1;
    size_t start = (size_t)(strchr(key, '[') - text) + 1, end = value_end(text, start, len, 0);
    /* The cuts: a comma between elements at or past each batch's size. */
    size_t ncut = 0, cap = 1024, *cut = malloc(cap * sizeof *cut);
    cut[ncut++] = start;
    for (size_t i = start; i < end;) {
        size_t e = i;
        while (e < end && e - i < batch)
            e = value_end(text, e, end, 1) + 1;
        if (e > end)
            e = end;
        if (ncut + 1 >= cap)
            cut = realloc(cut, (cap *= 2) * sizeof *cut);
        cut[ncut++] = e;
        i = e;
    }
    char *buf = malloc(batch * 2 + end - start + 16);
    yyjson_read_flag flags = YYJSON_READ_BIGNUM_AS_RAW | YYJSON_READ_ALLOW_BOM;
    double best = 1e30, best_copy = 1e30;
    for (int r = 0; r < runs; r++) {
        for (int read = 0; read < 2; read++) {
            double t0 = now();
            for (size_t k = 0; k + 1 < ncut; k++) {
                size_t a = cut[k], b = cut[k + 1] - (cut[k + 1] < end); /* without the comma */
                buf[0] = '[';
                memcpy(buf + 1, text + a, b - a);
                buf[b - a + 1] = ']';
                buf[b - a + 2] = 0;
                if (read) {
                    yyjson_read_err err;
                    yyjson_doc *d = yyjson_read_opts(buf, b - a + 2, flags, NULL, &err);
                    if (!d)
                        return fprintf(stderr, "batch %zu: %s at %zu\n", k, err.msg, err.pos), 1;
                    yyjson_doc_free(d);
                }
            }
            double t = now() - t0;
            if (read && t < best)
                best = t;
            if (!read && t < best_copy)
                best_copy = t;
        }
    }
    double mb = (double)(end - start) / 1e6;
    printf("%zu batches of about %zu bytes, %.0f MB: read %.0f MB/s (%.0f ms), of which the copy %.0f ms\n", ncut - 1,
           batch, mb, mb / best, best * 1e3, best_copy * 1e3);
    return 0;
}

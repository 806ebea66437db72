// SPDX-License-Identifier: MIT
/*
 * What the document handles and the row callbacks cost, in one process on a
 * document loaded once (warm: its pages resident, the calls' code and data
 * in the caches after the first round):
 *   - a json_get and a json_query through a kivrane_doc handle against the
 *     same two flat calls on the default document holding the same text;
 *   - a row of flatten, search and query handed to a callback (the _each
 *     calls) against the same row written as JSON Lines to /dev/null (the
 *     _fd calls; the best case of a descriptor, since nothing reads the
 *     lines back as a host would have to).
 *
 *   doc_rows [--rounds=N] FILE        FILE: a records document of bench/gen
 *   doc_rows --one=K FILE             side K % 2 (A, B) of pair K / 2, once
 *                                     (bench/instructions.sh counts it)
 *   doc_rows --check FILE             only the comparison below, no timing
 *
 * Each pair runs as paired rounds: a batch of one side, then a batch of the
 * other (the order swapped every round, so a drift of the machine's load
 * falls on both), each batch timed in thread CPU time and long enough to
 * span a few milliseconds. The figures are the medians over the rounds of
 * the time per call (or per row) of each side and of the two sides' ratio
 * within a round. Before timing, both sides are run once and compared: the
 * same texts, the same number of rows.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kivrane_doc.h"

static kivrane_doc *handle;
static int devnull = -1;

/* Called for every row: reads the lengths a host would read, so the
 * callback is not free of the row it is given. */
static int count_row(void *ctx, const kivrane_row *row) {
    size_t *bytes = (size_t *)ctx;
    *bytes += row->path_len + row->value_len + row->key_len;
    return 0;
}

static const char *const kGetPath = "$.records[0].name";
static const char *const kQuery = "$.meta.title";

static long long handle_get_query(void) {
    const char *v = kivrane_get(handle, kGetPath);
    return (long long)strlen(v) + kivrane_query(handle, kQuery);
}

static long long flat_get_query(void) {
    const char *v = json_get(kGetPath);
    return (long long)strlen(v) + json_query(kQuery);
}

static size_t sink_bytes;

static long long flatten_each(void) { return json_flatten_each(count_row, &sink_bytes); }
static long long flatten_fd(void) { return json_flatten_fd(devnull); }

static const char *const kSearchMode = "value", *const kSearchPattern = "a";
static long long search_each(void) { return json_search_each(kSearchMode, kSearchPattern, count_row, &sink_bytes); }
static long long search_fd(void) { return json_search_fd(devnull, kSearchMode, kSearchPattern); }

static const char *const kRowsQuery = "$.records[].name";
static long long query_each(void) { return json_query_each(kRowsQuery, count_row, &sink_bytes); }
static long long query_fd(void) { return json_query_fd(devnull, kRowsQuery); }

static double now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

/* Times calls of fn; returns nanoseconds per call. noinline: under
 * valgrind --tool=callgrind --toggle-collect='*timed_batch*' the counts
 * are the calls' own. */
__attribute__((noinline)) static double timed_batch(long long (*fn)(void), long calls) {
    double t0 = now_ns();
    for (long i = 0; i < calls; i++) fn();
    return (now_ns() - t0) / (double)calls;
}

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static double median(double *v, int n) {
    qsort(v, (size_t)n, sizeof *v, by_value);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static void human(char *out, size_t size, double ns) {
    if (ns >= 1e6) snprintf(out, size, "%.2f ms", ns / 1e6);
    else if (ns >= 1e3) snprintf(out, size, "%.2f us", ns / 1e3);
    else snprintf(out, size, "%.1f ns", ns);
}

#define MAX_ROUNDS 201

/* One row of the table: a against b in paired rounds, per call, or per row
 * when rows > 0 (each call giving that many). */
static void pair(const char *what, const char *doc, long long (*a)(void), long long (*b)(void), long long rows,
                 int rounds) {
    /* Batches of about 5 ms, from a first timed call of each side. */
    double once = timed_batch(a, 1) + timed_batch(b, 1);
    long calls = once > 0 ? (long)(1e7 / once) : 1000;
    if (calls < 1) calls = 1;
    if (calls > 200000) calls = 200000;
    double ta[MAX_ROUNDS], tb[MAX_ROUNDS], ratio[MAX_ROUNDS];
    for (int r = 0; r < rounds; r++) {
        if (r % 2) {
            tb[r] = timed_batch(b, calls);
            ta[r] = timed_batch(a, calls);
        } else {
            ta[r] = timed_batch(a, calls);
            tb[r] = timed_batch(b, calls);
        }
        ratio[r] = tb[r] > 0 ? ta[r] / tb[r] : 0;
    }
    double per = rows > 0 ? (double)rows : 1;
    double ma = median(ta, rounds) / per, mb = median(tb, rounds) / per, mr = median(ratio, rounds);
    char sa[32], sb[32];
    human(sa, sizeof sa, ma);
    human(sb, sizeof sb, mb);
    printf("| %s | %s | %s | %s | %.2f%s |\n", what, doc, sa, sb, mr, mr > 1.05 ? " !" : "");
    fflush(stdout);
}

static char *read_text(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return NULL;
    size_t cap = 1 << 20, len = 0, n;
    char *t = malloc(cap + 1);
    while (t && (n = fread(t + len, 1, cap - len, f)) > 0) {
        len += n;
        if (len == cap) {
            char *g = realloc(t, cap * 2 + 1);
            if (!g) {
                free(t);
                t = NULL;
                break;
            }
            t = g;
            cap *= 2;
        }
    }
    fclose(f);
    if (t) t[len] = 0;
    return t;
}

/* Both sides once: the same outcome, or the table would compare different
 * work. */
static int same_rows(const char *what, long long (*each)(void), long long (*fd)(void), long long *rows) {
    long long a = each(), b = fd();
    if (a != b || a <= 0) {
        fprintf(stderr, "doc_rows: %s: %lld rows through the callback, %lld through the descriptor (%s)\n", what, a, b,
                json_last_error());
        return 0;
    }
    *rows = a;
    return 1;
}

int main(int argc, char **argv) {
    int rounds = 21, one = -1, check = 0;
    const char *path = NULL;
    for (int i = 1; i < argc; i++) {
        if (!strncmp(argv[i], "--rounds=", 9)) rounds = atoi(argv[i] + 9);
        else if (!strncmp(argv[i], "--one=", 6)) one = atoi(argv[i] + 6);
        else if (!strcmp(argv[i], "--check")) check = 1;
        else path = argv[i];
    }
    if (!path || rounds < 1 || rounds > MAX_ROUNDS) {
        fprintf(stderr, "usage: doc_rows [--rounds=1..%d | --one=0..7 | --check] FILE\n", MAX_ROUNDS);
        return 2;
    }
    char *text = read_text(path);
    handle = kivrane_doc_new();
    devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!text || !handle || devnull < 0) {
        fprintf(stderr, "doc_rows: cannot read %s or set up\n", path);
        return 1;
    }
    /* The handle's texts first, while the default document holds none, so
     * that a handle's call that read the default document would show. */
    json_unload();
    if (kivrane_parse(handle, text) != 0) {
        fprintf(stderr, "doc_rows: %s: %s\n", path, kivrane_error(handle));
        return 1;
    }
    handle_get_query();
    char *got = strdup(kivrane_get(handle, kGetPath)), *raw = strdup(kivrane_query_raw(handle));
    if (!got || !raw || json_parse(text) != 0) {
        fprintf(stderr, "doc_rows: %s: %s\n", path, json_last_error());
        return 1;
    }
    free(text);
    const char *base = strrchr(path, '/');
    char doc[256];
    snprintf(doc, sizeof doc, "%s", base ? base + 1 : path);
    char *dot = strstr(doc, ".json");
    if (dot) *dot = 0;

    /* The handle and the default document give the same texts. */
    flat_get_query();
    if (strcmp(got, json_get(kGetPath)) != 0 || !*got || strcmp(raw, json_query_raw()) != 0 || json_query_count() != 1 ||
        strcmp(kivrane_get(handle, kGetPath), got) != 0) {
        fprintf(stderr, "doc_rows: the handle and the default document differ on %s / %s\n", kGetPath, kQuery);
        return 1;
    }
    free(got);
    free(raw);
    long long flatten_rows, search_rows, query_rows;
    if (!same_rows("flatten", flatten_each, flatten_fd, &flatten_rows) ||
        !same_rows("search", search_each, search_fd, &search_rows) ||
        !same_rows("query", query_each, query_fd, &query_rows))
        return 1;
    if (check) {
        printf("doc_rows: the handle and the default document agree; %lld flatten, %lld search and %lld query rows"
               " through both routes\n",
               flatten_rows, search_rows, query_rows);
        kivrane_doc_free(handle);
        json_unload();
        return 0;
    }

    struct {
        char what[160];
        long long (*a)(void), (*b)(void);
        long long rows;
    } pairs[4] = {
        {"json_get + json_query: A through a handle, B flat", handle_get_query, flat_get_query, 0},
        {"", flatten_each, flatten_fd, flatten_rows},
        {"", search_each, search_fd, search_rows},
        {"", query_each, query_fd, query_rows},
    };
    snprintf(pairs[1].what, sizeof pairs[1].what, "a flatten row (%lld a call): A to a callback, B to a descriptor",
             flatten_rows);
    snprintf(pairs[2].what, sizeof pairs[2].what,
             "a search row (%lld, value \"%s\"): A to a callback, B to a descriptor", search_rows, kSearchPattern);
    snprintf(pairs[3].what, sizeof pairs[3].what, "a query row (%lld, `%s`): A to a callback, B to a descriptor",
             query_rows, kRowsQuery);
    if (one >= 0) {
        /* One side of one pair, once after a warm-up call, for callgrind:
         * instructions per call, or per row. */
        if (one >= 8) {
            fprintf(stderr, "doc_rows: --one takes 0 to 7\n");
            return 2;
        }
        long long (*fn)(void) = one % 2 ? pairs[one / 2].b : pairs[one / 2].a;
        fn();
        timed_batch(fn, 1);
        printf("%s\t%s\t%lld\n", pairs[one / 2].what, one % 2 ? "B" : "A", pairs[one / 2].rows);
        return 0;
    }
    printf("Handles and row callbacks (CPU time, median of %d paired rounds; in-process loops on a document\n"
           "loaded once, warm; descriptor rows go to /dev/null)\n\n",
           rounds);
    printf("| work | document | A | B | A / B |\n|---|---|---:|---:|---:|\n");
    for (int i = 0; i < 4; i++) pair(pairs[i].what, doc, pairs[i].a, pairs[i].b, pairs[i].rows, rounds);
    printf("\n\"!\" marks A above B by more than 5 %%.\n");
    close(devnull);
    kivrane_doc_free(handle);
    json_unload();
    return 0;
}

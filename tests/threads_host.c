/* SPDX-License-Identifier: MIT */
/* A C host with 16 threads at once, each on a document of its own (thread 0
 * on the default one, through the json_ calls), running every kind of call
 * in a loop. Each thread's results are hashed and compared with the same
 * calls run first on the main thread alone: a document another thread could
 * reach would show in the hashes, and a data race under ThreadSanitizer.
 * A callback on one document also calls another one. Then 16 threads read
 * one loaded document at once, each through a view of it (kivrane_doc_view),
 * printing stretches of it and reading it, while the document they view is
 * freed under them. Exit status 0 when every thread matched. */
#define _GNU_SOURCE /* memfd_create */
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kivrane_doc.h"

#define THREADS 16
#define ROUNDS 40

/* The call on d, or the flat call when d is NULL (the default document). */
#define CALL(verb, ...) (d ? kivrane_##verb(d, __VA_ARGS__) : json_##verb(__VA_ARGS__))
#define CALL0(verb) (d ? kivrane_##verb(d) : json_##verb())

typedef struct {
    uint64_t h;
} hash;

static void mix(hash *h, const char *s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        h->h ^= (unsigned char)s[i];
        h->h *= 1099511628211ULL;
    }
    h->h ^= 0xff; /* a separator, so "ab","c" and "a","bc" differ */
    h->h *= 1099511628211ULL;
}
static void mix_text(hash *h, const char *s) { mix(h, s, strlen(s)); }
static void mix_int(hash *h, long long v) {
    char buf[32];
    mix(h, buf, (size_t)snprintf(buf, sizeof buf, "%lld", v));
}

typedef struct {
    hash *h;
    kivrane_doc *other; /* a document the callback reads as well, or NULL */
} rows_ctx;

static int on_row(void *ctx, const kivrane_row *r) {
    rows_ctx *c = (rows_ctx *)ctx;
    mix_int(c->h, r->kind);
    mix(c->h, r->path ? r->path : "-", r->path ? r->path_len : 1);
    mix(c->h, r->key ? r->key : "-", r->key ? r->key_len : 1);
    mix(c->h, r->value ? r->value : "-", r->value ? r->value_len : 1);
    mix(c->h, r->a ? r->a : "-", r->a ? r->a_len : 1);
    mix(c->h, r->b ? r->b : "-", r->b ? r->b_len : 1);
    if (c->other) mix_text(c->h, kivrane_get(c->other, "$.side"));
    return 0;
}

/* One round of every call on d (NULL: the default document) for thread t. */
static void round_of_calls(kivrane_doc *d, kivrane_doc *other, int t, int round, hash *h) {
    char doc[512], other_text[256], patch[128];
    snprintf(doc, sizeof doc,
             "{\"name\":\"t%d\",\"n\":%d,\"tags\":[\"x%d\",\"y\",\"xx\"],"
             "\"items\":[{\"id\":1,\"v\":%d,\"s\":\"a,b\"},{\"id\":2,\"v\":%d},{\"id\":3,\"v\":%d,\"s\":\"x\"}]}",
             t, round, t, t, round, t + round);
    snprintf(other_text, sizeof other_text, "{\"name\":\"t%d\",\"n\":%d,\"tags\":[\"y\"],\"new\":true}", t + 1, round);
    snprintf(patch, sizeof patch, "{\"n\":null,\"extra\":{\"t\":%d}}", t);
    rows_ctx rc = {h, other};

    mix_int(h, CALL(parse, doc));
    mix_text(h, CALL0(root_type));
    mix_text(h, CALL(get, "$.name"));
    mix_text(h, CALL(get_text, "$.items[0].s"));
    mix_int(h, CALL(set, "$.n", "42"));
    mix_int(h, CALL(set_text, "$.label", "thread"));
    mix_int(h, CALL(delete, "$.tags[0]"));
    mix_text(h, CALL(format, "sorted"));
    mix_text(h, CALL(format, (const char *)NULL));
    /* A failure: its text and code. */
    mix_text(h, CALL(get, "$.missing"));
    mix_text(h, d ? kivrane_error(d) : json_last_error());
    mix_int(h, d ? kivrane_error_code(d) : json_last_error_code());

    mix_int(h, CALL(query, "$.items[?.v > 2].id"));
    for (int i = 0; i < CALL0(query_count); i++) {
        mix_text(h, CALL(query_field, i, "path"));
        mix_text(h, CALL(query_field, i, "value"));
    }
    mix_text(h, CALL0(query_raw));
    mix_int(h, CALL(search, "both", "x"));
    for (int i = 0; i < CALL0(search_count); i++) {
        mix_text(h, CALL(search_field, i, "path"));
        mix_text(h, CALL(search_field, i, "key"));
        mix_text(h, CALL(search_field, i, "value"));
    }
    mix_int(h, CALL(diff, other_text));
    for (int i = 0; i < CALL0(diff_count); i++)
        for (int f = 0; f < 4; f++) mix_text(h, CALL(diff_field, i, (const char *[]){"path", "type", "a", "b"}[f]));
    mix_text(h, CALL0(flatten));
    mix_text(h, CALL0(stats_json));
    mix_int(h, CALL(validate, other_text));
    mix_text(h, CALL0(validate_report_json));

    /* The rows again, to a callback that reads another document too. */
    mix_int(h, CALL(query_each, "$.items[].v", on_row, &rc));
    mix_int(h, CALL(search_each, "value", "x", on_row, &rc));
    mix_int(h, CALL(diff_each, other_text, on_row, &rc));
    mix_int(h, CALL(flatten_each, on_row, &rc));

    mix_int(h, CALL(merge, patch));
    mix_text(h, CALL(format, "minify"));
    /* CSV both ways: out of the items, and back in as the document. */
    char csv[1024];
    snprintf(csv, sizeof csv, "%s", CALL(to_csv, "$.items"));
    mix_text(h, csv);
    mix_int(h, CALL(from_csv, csv));
    mix_text(h, CALL(format, "minify"));
    if (round % 8 == 7) CALL0(unload);
}

typedef struct {
    int t;
    uint64_t want, got;
} job;

static uint64_t run_thread_calls(int t, int use_default) {
    hash h = {1469598103934665603ULL};
    kivrane_doc *d = use_default ? NULL : kivrane_doc_new();
    kivrane_doc *other = kivrane_doc_new();
    char side[64];
    snprintf(side, sizeof side, "{\"side\":%d}", t * 7);
    if ((!use_default && !d) || !other || kivrane_parse(other, side) != 0) {
        kivrane_doc_free(d);
        kivrane_doc_free(other);
        return 0;
    }
    for (int round = 0; round < ROUNDS; round++) round_of_calls(d, other, t, round, &h);
    kivrane_doc_free(d);
    kivrane_doc_free(other);
    return h.h;
}

static void *thread_main(void *arg) {
    job *j = (job *)arg;
    j->got = run_thread_calls(j->t, j->t == 0);
    return NULL;
}

/* ---- views: one loaded document read by every thread at once ---- */

#define ROWS 3000

/* What a route wrote to a memory file, mixed into h with its result. */
static void mix_route(hash *h, kivrane_doc *v, const char *path, long long from, long long to, const char *style) {
    int fd = memfd_create("kr_threads", 0);
    mix_int(h, kivrane_write_range_fd(v, fd, path, from, to, style));
    off_t size = lseek(fd, 0, SEEK_END);
    char *text = malloc((size_t)size + 1);
    if (text && pread(fd, text, (size_t)size, 0) == size) mix(h, text, (size_t)size);
    free(text);
    close(fd);
    mix_text(h, kivrane_error(v));
}

static uint64_t view_calls(kivrane_doc *v, int t) {
    hash h = {1469598103934665603ULL};
    static const char *const styles[] = {"pretty,newline", "minify", "pretty,sort-keys,tab"};
    for (int round = 0; round < 8; round++) {
        long long from = (long long)ROWS * ((t + round) % THREADS) / THREADS, to = from + ROWS / THREADS;
        mix_route(&h, v, "$.rows", from, to, styles[round % 3]);
        mix_route(&h, v, "$.rows", -1, round, styles[(round + 1) % 3]);
        char path[64];
        snprintf(path, sizeof path, "$.rows[%d].name", (t * 37 + round) % ROWS);
        mix_text(&h, kivrane_get(v, path));
        mix_int(&h, kivrane_query(v, "$.rows[?.id > 2990].id"));
        mix_int(&h, kivrane_query_count(v));
        mix_int(&h, kivrane_search(v, "value", "n29"));
        mix_text(&h, kivrane_stats_json(v));
        mix_text(&h, kivrane_root_type(v));
    }
    return h.h;
}

typedef struct {
    kivrane_doc *view;
    int t;
    uint64_t want, got;
} view_job;

static void *view_main(void *arg) {
    view_job *j = (view_job *)arg;
    j->got = view_calls(j->view, j->t);
    kivrane_doc_free(j->view); /* the last to let go frees the shared form */
    return NULL;
}

static int run_views(void) {
    char name[] = "/tmp/kr_threads_XXXXXX";
    int fd = mkstemp(name);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : NULL;
    if (!f)
        return 1;
    fputs("{\"meta\":{\"rows\":3000},\"rows\":[", f);
    for (int i = 0; i < ROWS; i++)
        fprintf(f, "%s{\"id\":%d,\"name\":\"n%d é\",\"tags\":[\"b\",\"a\"],\"z\":{\"y\":%d.5,\"x\":null}}", i ? "," : "", i,
                i, i % 7);
    fputs("]}", f);
    fclose(f);
    kivrane_doc *d = kivrane_doc_new();
    int loaded = d && kivrane_parse_file(d, name) == 0;
    unlink(name);
    if (!loaded) {
        fprintf(stderr, "views: cannot load the document\n");
        kivrane_doc_free(d);
        return 1;
    }
    view_job jobs[THREADS];
    for (int t = 0; t < THREADS; t++) {
        kivrane_doc *alone = kivrane_doc_view(d);
        jobs[t].t = t;
        jobs[t].want = alone ? view_calls(alone, t) : 0;
        kivrane_doc_free(alone);
        jobs[t].view = kivrane_doc_view(d);
        if (!jobs[t].want || !jobs[t].view) {
            fprintf(stderr, "views: cannot make a view\n");
            return 1;
        }
    }
    pthread_t ids[THREADS];
    for (int t = 0; t < THREADS; t++)
        if (pthread_create(&ids[t], NULL, view_main, &jobs[t]) != 0) {
            fprintf(stderr, "cannot start thread %d\n", t);
            return 1;
        }
    kivrane_doc_free(d); /* under the threads: the views keep the form */
    int bad = 0;
    for (int t = 0; t < THREADS; t++) {
        pthread_join(ids[t], NULL);
        if (jobs[t].got != jobs[t].want) {
            fprintf(stderr, "view %d: results differ from the same calls alone\n", t);
            bad = 1;
        }
    }
    if (!bad) printf("%d threads on views of one document: the same results as alone\n", THREADS);
    return bad;
}

int main(void) {
    job jobs[THREADS];
    for (int t = 0; t < THREADS; t++) {
        jobs[t].t = t;
        /* Alone first, on a handle: the default document must give the same. */
        jobs[t].want = run_thread_calls(t, 0);
        if (!jobs[t].want) {
            fprintf(stderr, "thread %d: cannot make its documents\n", t);
            return 1;
        }
    }
    pthread_t ids[THREADS];
    for (int t = 0; t < THREADS; t++)
        if (pthread_create(&ids[t], NULL, thread_main, &jobs[t]) != 0) {
            fprintf(stderr, "cannot start thread %d\n", t);
            return 1;
        }
    int bad = 0;
    for (int t = 0; t < THREADS; t++) {
        pthread_join(ids[t], NULL);
        if (jobs[t].got != jobs[t].want) {
            fprintf(stderr, "thread %d%s: results differ from the same calls on one thread\n", t,
                    t == 0 ? " (default document)" : "");
            bad = 1;
        }
    }
    if (!bad) printf("%d threads, %d rounds each: the same results as on one thread\n", THREADS, ROUNDS);
    return run_views() || bad;
}

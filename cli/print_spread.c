// SPDX-License-Identifier: MIT
/* A large loaded document printed by the workers (-j): the text up to its
 * largest array with that array's first elements, the rest of its elements
 * in pieces, and the last piece with the text after the array. Each piece is
 * a stretch of the library's one print (kivrane_write_range_fd), printed on
 * a view of the document (kivrane_doc_view: the loaded form shared, read by
 * each worker at once) and written out in order, so the pieces together are
 * the very bytes of kivrane_write_fd in any style. Which array is chosen
 * decides only how well the work spreads, never the bytes: any array
 * printed in pieces joins into the same text. */
#define _GNU_SOURCE

#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli.h"
#include "commands.h"
#include "kivrane_doc.h"

/* Smaller inputs are printed by one call: -j 8 against -j 1 on gen records
 * files (paired, ready memory; docs/performance.md) was 1.12-1.16 times
 * slower at 2 MB, within the noise at 4 MB, 1.15-1.25 times faster from
 * 8 MB (1.17-1.28 at 30 MB, 1.46-1.49 at 1 GB). */
#define SPREAD_MIN_BYTES ((long long)8 << 20)
/* About this much input a piece: small enough that the pieces in flight
 * (four a worker) hold little of the output at once, large enough that
 * each costs much more than its hand-over. At least four pieces a worker. */
#define PIECE_BYTES ((long long)4 << 20)

/* ---- the array to cut: read from the start of the file ---------------------- */

/* The file's first bytes are read, following strings and nesting; the
 * arrays still open where they end (one of them holds most of the rest)
 * are the candidates, each named by its path. A text this scan does not
 * follow (comments, JSON5) gives none: the one call prints it. */
#define HEAD_BYTES 65536
#define HEAD_DEPTH 64

struct open_ctn {
    int arr;
    long index;            /* an array: the element being read */
    size_t key_at, key_len; /* an object: the key of the member being read, quotes included */
    int want_key;
};

/* Appends the step into frame f to path (the key as the JSON string it is
 * written as, which the path grammar reads as it is). */
static int add_step(char **path, size_t *len, const char *head, const struct open_ctn *f) {
    char index[32];
    const char *s = index;
    size_t n;
    if (f->arr) {
        n = (size_t)snprintf(index, sizeof index, "[%ld]", f->index);
    } else {
        s = head + f->key_at;
        n = f->key_len;
    }
    char *grown = realloc(*path, *len + n + 3);
    if (grown == NULL)
        return -1;
    *path = grown;
    if (f->arr) {
        memcpy(*path + *len, s, n);
        *len += n;
    } else {
        (*path)[(*len)++] = '[';
        memcpy(*path + *len, s, n);
        *len += n;
        (*path)[(*len)++] = ']';
    }
    (*path)[*len] = '\0';
    return 0;
}

/* The path of each array open at the end of head (n bytes), outermost
 * first, into paths (at most HEAD_DEPTH, each malloc'd); their number. */
static int open_arrays(const char *head, size_t n, char **paths) {
    struct open_ctn st[HEAD_DEPTH];
    int depth = 0, started = 0;
    size_t i = 0;
    if (n >= 3 && !memcmp(head, "\xEF\xBB\xBF", 3))
        i = 3;
    while (i < n) {
        char c = head[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            i++;
        } else if (c == '"') {
            size_t at = i++;
            while (i < n && head[i] != '"')
                i += head[i] == '\\' ? 2 : 1;
            if (i >= n)
                break; /* a string the head cuts */
            i++;
            if (depth > 0 && !st[depth - 1].arr && st[depth - 1].want_key) {
                st[depth - 1].key_at = at;
                st[depth - 1].key_len = i - at;
                st[depth - 1].want_key = 0;
            }
        } else if (c == '{' || c == '[') {
            if (depth == HEAD_DEPTH)
                break;
            st[depth++] = (struct open_ctn){c == '[', 0, 0, 0, c == '{'};
            started = 1;
            i++;
        } else if (c == '}' || c == ']') {
            if (depth == 0)
                return 0;
            depth--;
            i++;
            if (depth == 0)
                return 0; /* the whole text is in the head */
        } else if (c == ',') {
            if (depth == 0)
                return 0;
            if (st[depth - 1].arr)
                st[depth - 1].index++;
            else
                st[depth - 1].want_key = 1, st[depth - 1].key_len = 0;
            i++;
        } else if (c == ':' || c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.' ||
                   c == '+' || c == 'E') {
            i++; /* a scalar's bytes, or the colon before a value */
        } else {
            return 0; /* a dialect (a comment, a quote of JSON5): not followed */
        }
    }
    if (!started)
        return 0;
    int found = 0;
    for (int d = 0; d < depth; d++) {
        if (!st[d].arr)
            continue;
        char *path = malloc(2);
        size_t len = 1;
        if (path == NULL)
            break;
        strcpy(path, "$");
        for (int k = 0; k < d && path; k++)
            if (add_step(&path, &len, head, &st[k]) != 0) {
                free(path);
                path = NULL;
            }
        if (path == NULL)
            break;
        paths[found++] = path;
    }
    return found;
}

/* The number of elements of the array at path, or -1: a query's .length,
 * which takes no walk. */
static long long array_size(const char *path) {
    size_t n = strlen(path);
    char *q = malloc(n + 8);
    if (q == NULL)
        return -1;
    memcpy(q, path, n);
    memcpy(q + n, ".length", 8);
    long long size = -1;
    if (kivrane_query(doc, q) == 0 && kivrane_query_count(doc) == 1) {
        char *end;
        const char *v = kivrane_query_field(doc, 0, "value");
        size = strtoll(v, &end, 10);
        if (end == v || *end)
            size = -1;
    }
    free(q);
    return size;
}

/* ---- the pieces ---------------------------------------------------------------- */

struct spread_job {
    const char *path, *style;
    kivrane_doc **views; /* one for each thread that prints */
    int nviews;
    atomic_int next_view;
    long run; /* tells this run's views from an earlier run's */
    int failed; /* this thread: a piece failed; the later ones are not written */
};

struct piece {
    struct spread_job *j;
    long long from, to;
    int rc;
};

/* The view of the thread at hand, taken at its first piece of the run. */
static _Thread_local struct {
    long run;
    kivrane_doc *view;
} mine;

static void piece_task(void *ctx, long unused) {
    (void)unused;
    struct piece *p = ctx;
    struct spread_job *j = p->j;
    if (mine.run != j->run) {
        int k = atomic_fetch_add(&j->next_view, 1);
        mine.run = j->run;
        mine.view = k < j->nviews ? j->views[k] : NULL;
    }
    if (mine.view == NULL) { /* never: a view for each thread was made */
        p->rc = fail_msg("internal: no view of the document for a thread");
        return;
    }
    kivrane_doc *was = doc;
    doc = mine.view; /* a failure's message is the view's */
    fflush(out);
    p->rc = kivrane_write_range_fd(doc, fileno(out), j->path, p->from, p->to, j->style) == 0
                ? ST_OK
                : fail_output("cannot write the document");
    doc = was;
}

/* After a piece that failed nothing more is written, as the one call stops. */
static int piece_keep(void *ctx, long unused) {
    (void)unused;
    return !((struct piece *)ctx)->j->failed;
}

static void piece_done(void *ctx, long unused) {
    (void)unused;
    struct piece *p = ctx;
    if (p->rc != ST_OK)
        p->j->failed = 1;
}

static long spread_runs;

/* The pieces of the array at path (n elements) printed and written out in
 * order: the status. */
static int print_pieces(const char *path, long long n, const char *style) {
    long long input = input_bytes;
    long count = (long)(input / (long long)task_bytes((size_t)PIECE_BYTES));
    if (count < 4L * jobs)
        count = 4L * jobs;
    if (count > n)
        count = (long)n;
    struct piece *p = calloc((size_t)count, sizeof *p);
    struct spread_job j = {path, style, calloc((size_t)jobs + 1, sizeof(kivrane_doc *)), 0, 0, ++spread_runs, 0};
    int rc = -1;
    if (p == NULL || j.views == NULL)
        goto done;
    for (; j.nviews < jobs + 1; j.nviews++)
        if ((j.views[j.nviews] = kivrane_doc_view(doc)) == NULL)
            goto done;
    for (long i = 0; i < count; i++) {
        p[i].j = &j;
        p[i].from = i == 0 ? -1 : n * i / count;
        p[i].to = i + 1 == count ? -1 : n * (i + 1) / count;
    }
    long handed = 0;
    for (; handed < count; handed++)
        if (jobs_task(piece_task, piece_keep, piece_done, &p[handed]) != 0)
            break;
    if (handed == 0)
        goto done; /* no worker to be had: nothing is written, the one call prints */
    jobs_settle();
    /* Never but when no capture could be had: the rest here, in turn. */
    for (long i = handed; i < count && !j.failed; i++) {
        piece_task(&p[i], 0);
        piece_done(&p[i], 0);
    }
    rc = j.failed ? ST_FAIL : ST_OK;
done:
    for (int k = 0; j.views && k < j.nviews; k++)
        kivrane_doc_free(j.views[k]);
    free(j.views);
    free(p);
    return rc;
}

int print_spread(const struct args *a, const struct layout *l) {
#ifdef KR_SIMPLE
    return -1; /* a speed device: one call prints */
#endif
    /* KIVRANE_TASK_BYTES makes pieces of the tests' small documents. */
    if (jobs < 2 || color_on || jobs_busy() || a->file == NULL || is_stdin(a->file) || a->slurp || a->null_input ||
        input_bytes < (long long)task_bytes((size_t)SPREAD_MIN_BYTES))
        return -1;
    int fd = open(a->file, O_RDONLY);
    if (fd < 0)
        return -1;
    /* At most the first half of a small text, so that the scan ends inside
     * an array that is most of it. */
    size_t want = input_bytes / 2 < HEAD_BYTES ? (size_t)(input_bytes / 2) : HEAD_BYTES;
    char *head = malloc(HEAD_BYTES);
    ssize_t got = head ? pread(fd, head, want, 0) : -1;
    close(fd);
    char *paths[HEAD_DEPTH];
    int found = got > 0 ? open_arrays(head, (size_t)got, paths) : 0;
    free(head);
    /* The open array with the most elements. */
    int best = -1;
    long long size = 0;
    for (int i = 0; i < found; i++) {
        long long n = array_size(paths[i]);
        if (n > size)
            size = n, best = i;
    }
    int rc = -1;
    char style[64]; /* the workers read it: not style_of's buffer of this thread */
    snprintf(style, sizeof style, "%s", style_of(l));
    /* The query and the path name the same array (a repeated key: its
     * first member), so every cut up to its size is one the library takes;
     * what else it may refuse (a key that sort-keys hides) is asked of an
     * empty stretch, which walks nothing. */
    int null_fd = best >= 0 && size >= 2 ? open("/dev/null", O_WRONLY) : -1;
    if (null_fd >= 0 && kivrane_write_range_fd(doc, null_fd, paths[best], 0, 0, style) == 0)
        rc = print_pieces(paths[best], size, style);
    if (null_fd >= 0)
        close(null_fd);
    for (int i = 0; i < found; i++)
        free(paths[i]);
    return rc;
}

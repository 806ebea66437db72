// SPDX-License-Identifier: MIT
/* The commands of the kivrane tool. Each runs on the input at hand: the
 * current document (loaded by the driver in kivrane.c), or the text in
 * a->text, or an input it reads itself. */
#define _GNU_SOURCE /* memfd_create */

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli.h"
#include "commands.h"
#include "kivrane.h"
#include "kivrane_doc.h"

static void put_prefix(const struct args *a) {
    if (a->shown)
        fprintf(out, "%s: ", a->shown);
}

/* Every output ends with a line feed. */
static void end_line(void) { putc('\n', out); }

/* -e: whether a value printed is false or null. */
static void note_output(struct args *a, const char *value, size_t len) {
    a->last = !((len == 4 && !memcmp(value, "null", 4)) || (len == 5 && !memcmp(value, "false", 5)));
}

/* A JSON value text as the user asked: laid out anew when pretty. */
static void print_value(const char *text, size_t len, const struct args *a) {
    print_json(text, len, a->layout.pretty, &a->layout);
}

/* The library's printing style for a layout, a line feed after the text. */
const char *style_of(const struct layout *l) {
    static _Thread_local char style[64];
    snprintf(style, sizeof style, "%s%s%s%s", l->pretty ? "pretty" : "minify", l->sort_keys ? ",sort-keys" : "",
             !l->pretty ? "" : l->tab ? ",tab" : l->indent != 4 ? ",indent=N" : "", l->no_newline ? "" : ",newline");
    char *n = strchr(style, 'N');
    if (n)
        *n = (char)('0' + l->indent);
    return style;
}

static long long write_document(int fd, void *style) { return kivrane_write_fd(doc, fd, style); }

/* n with a comma between thousands, as people read sizes. */
static const char *grouped(long long n, char *buf, size_t size) {
    char digits[32];
    int len = snprintf(digits, sizeof digits, "%lld", n), at = 0;
    for (int i = 0; i < len && (size_t)at + 2 < size; i++) {
        if (i > 0 && (len - i) % 3 == 0)
            buf[at++] = ',';
        buf[at++] = digits[i];
    }
    buf[at] = '\0';
    return buf;
}

#define GIB (1LL << 30)

/* The bound a pretty form must stay under: 64 times the input, and 1 GiB. */
long long bound_for(long long input) { return input > GIB / 64 ? (input > LLONG_MAX / 64 ? LLONG_MAX : input * 64) : GIB; }

/* A pretty form grows with the square of the depth: 6 MB nested a million
 * levels deep is 81 GB with tabs, which would fill a disk before anyone
 * noticed. So the form is measured before anything of it is written, by the
 * printer that writes it, writing nothing, and one that would pass 64 times
 * the input and 1 GiB is refused unless --force asks for it. The count stops
 * at the bound, so it costs at most writing that much. An input of unknown
 * size (a pipe) is measured by its minified form, counted only when the
 * pretty form passes 1 GiB. */
int refuse_pretty(const struct args *a, long long bound, long long input, int value) {
    char b_size[32], b_input[32];
    const char *saved = where;
    where = where ? where : input_name(a->file);
    fail_msg("the pretty form would pass %s bytes, beyond 64 times the input (%s bytes%s) and 1 GiB; %s, or --force "
             "to write it anyway",
             grouped(bound, b_size, sizeof b_size), grouped(input, b_input, sizeof b_input),
             input_bytes < 0 ? " minified" : "", value ? "print it minified" : "use --minify");
    where = saved;
    return ST_FAIL;
}

/* Measures the form about to be written, counting no further than bound:
 * a figure above bound when the form would pass it, -1 after a message. */
typedef long long (*measure_fn)(void *ctx, long long bound);

/* ST_OK when the form may be written, else ST_FAIL after a message. value:
 * the command prints values, which have no --minify (the advice differs). */
static int form_fits(const struct args *a, measure_fn measure, void *ctx, int value) {
    if (!a->layout.pretty || a->force)
        return ST_OK;
    long long input = input_bytes, bound = bound_for(input), size = measure(ctx, bound);
    if (size >= 0 && size > bound && input < 0) {
        if ((input = kivrane_printed_size(doc, "$", "minify", -1)) < 0)
            return fail_lib("cannot measure the document");
        if (bound_for(input) > bound) {
            bound = bound_for(input);
            size = measure(ctx, bound);
        }
    }
    if (size < 0)
        return ST_FAIL;
    return size <= bound ? ST_OK : refuse_pretty(a, bound, input, value);
}

/* The library counts a form it prints itself: a failed count is left to the
 * write, which gives its message. */
struct printed {
    const char *path, *style;
};

static long long measure_printed(void *ctx, long long bound) {
    const struct printed *p = ctx;
    long long size = kivrane_printed_size(doc, p->path, p->style, bound);
    return size < 0 ? 0 : size;
}

static int pretty_fits(const struct args *a, const char *path, const char *style, int value) {
    struct printed p = {path, style};
    return form_fits(a, measure_printed, &p, value);
}

static int colour_chunk(void *printer, const char *text, size_t len) {
    printer_feed(printer, text, len);
    return ferror(out) ? ST_FAIL : ST_OK;
}

/* What a library route prints, streamed as it walks; coloured on the way
 * when asked. what: the message when the library gives none. */
static int print_route(route_fn route, void *ctx, const struct layout *l, const char *what) {
    fflush(out);
    if (!color_on)
        return route(fileno(out), ctx) == 0 ? ST_OK : fail_output(what);
    struct printer *p = printer_new(0, l);
    int consumer;
    long long rc = through_pipe(route, ctx, colour_chunk, p, &consumer);
    printer_end(p);
    if (consumer != ST_OK)
        return consumer;
    return rc == 0 ? ST_OK : fail_lib(what);
}

/* The current document in the asked layout. */
int print_document(const struct layout *l) {
    return print_route(write_document, (void *)style_of(l), l, "cannot write the document");
}

/* The value at a path in a style: no ceiling on its size. */
struct value_job {
    const char *path, *style;
};

static long long write_value(int fd, void *ctx) {
    const struct value_job *job = ctx;
    return kivrane_get_fd(doc, fd, job->path, job->style);
}

/* The layout a file was written in, as far as its text tells: the indent of
 * its first indented line (a tab or 1 to 8 spaces), minified when a container
 * with something inside sits on one line, and whether a line feed ends it.
 * What the text does not tell stays as given. */
static void layout_of_file(const char *file, struct layout *l) {
    int fd = open(file, O_RDONLY);
    if (fd < 0)
        return; /* the save names the trouble */
    char head[65536]; /* on the stack: a thread-local block this size would cost every thread */
    ssize_t n = pread(fd, head, sizeof head, 0);
    struct stat st;
    char last = 0;
    if (n > 0 && fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1)
        l->no_newline = last != '\n';
    close(fd);
    if (n <= 0)
        return;
    size_t len = (size_t)n, i = 0, nl = len;
    while (i < len && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n'))
        i++;
    for (size_t j = i; j < len; j++)
        if (head[j] == '\n') {
            nl = j;
            break;
        }
    size_t k = nl + 1;
    while (k < len && (head[k] == '\n' || head[k] == '\r'))
        k++;
    if (nl < len && k < len && head[k] == '\t') {
        l->pretty = 1, l->tab = 1;
        return;
    }
    size_t spaces = 0;
    while (k + spaces < len && head[k + spaces] == ' ')
        spaces++;
    if (nl < len && k + spaces < len && spaces >= 1 && spaces <= 8) {
        l->pretty = 1, l->tab = 0, l->indent = (int)spaces;
        return;
    }
    /* One line: minified when it holds a container that is not empty. */
    size_t end = nl < len ? nl : len;
    while (end > i && (head[end - 1] == ' ' || head[end - 1] == '\r' || head[end - 1] == '\t'))
        end--;
    if ((nl >= len || k >= len) && end - i > 2 && (head[i] == '{' || head[i] == '['))
        l->pretty = 0;
}

/* After an edit: the document to standard output, or saved over FILE in the
 * layout it had unless an output option says otherwise. */
static int emit_document(const struct args *a) {
    struct args as = *a; /* the layout it is written in, for the size check */
    if (a->in_place && a->keep_look && !as.layout.given)
        layout_of_file(a->file, &as.layout);
    if (pretty_fits(&as, "$", style_of(&as.layout), 0) != ST_OK)
        return ST_FAIL;
    if (!a->in_place) {
        int spread = print_spread(a, &a->layout);
        return spread >= 0 ? spread : print_document(&a->layout);
    }
    struct layout look = as.layout;
    if (kivrane_save_file(doc, a->file, style_of(&look)) == 0)
        return ST_OK;
    /* Name the file where the library's message does not. */
    const char *saved = where;
    where = strstr(kivrane_error(doc), a->file) ? NULL : a->file;
    fail_lib("cannot save the document");
    where = saved;
    return ST_FAIL;
}

/* ---- commands on the current document ----------------------------------- */

int cmd_type(struct args *a) {
    const char *type = kivrane_root_type(doc);
    if (type[0] == '\0')
        return fail_lib("cannot read the root's type");
    put_prefix(a);
    fputs(type, out);
    end_line();
    return ST_OK;
}

/* PATH in the library's grammar: a JSON Pointer ("/items/0") resolved in
 * the current document, ".name" as "$.name", anything else as it stands
 * (the library then judges it). NULL after a message; *owned is freed by
 * the caller. */
static const char *path_of(const char *arg, char **owned) {
    *owned = NULL;
    if (arg[0] == '/') {
        const char *path = kivrane_pointer_path(doc, arg);
        if (path[0] == '\0') {
            fail_lib("bad pointer");
            return NULL;
        }
        *owned = strdup(path); /* the library's buffer is rewritten by the next call */
    } else if (arg[0] == '.') {
        size_t n = strlen(arg);
        *owned = malloc(n + 2);
        if (*owned) {
            (*owned)[0] = '$';
            memcpy(*owned + 1, arg, n + 1);
        }
    } else {
        return arg;
    }
    if (*owned == NULL)
        fail_msg("out of memory");
    return *owned;
}

static int get_value(struct args *a, const char *path) {
    if (pretty_fits(a, path, style_of(&a->layout), 1) != ST_OK)
        return ST_FAIL;
    if (!a->raw && a->exit_status) { /* what it prints is needed: false, null or else */
        const char *type = kivrane_get(doc, path);
        if (type[0] != '\0')
            note_output(a, type, strlen(type));
        else
            a->last = 1; /* beyond json_get's ceiling: neither false nor null */
    }
    if (!a->raw) {
        struct value_job job = {path, style_of(&a->layout)};
        return print_route(write_value, &job, &a->layout, "cannot write the value");
    }
    /* -r needs to know whether the value is a string, which json_get's text
     * tells; a non-string value beyond its 64 MiB fails here. */
    const char *value = kivrane_get(doc, path);
    size_t len = strlen(value);
    if (len == 0)
        return fail_lib("cannot write the value");
    note_output(a, value, len);
    if (a->raw && value[0] == '"') { /* a string: its own text, from the library */
        const char *text = kivrane_get_text(doc, path);
        if (text[0] == '\0' && kivrane_error(doc)[0])
            return fail_lib("cannot write the text");
        fputs(text, out);
    } else {
        print_value(value, len, a);
    }
    end_line();
    return ST_OK;
}

int cmd_get(struct args *a) {
    char *owned;
    const char *path = path_of(a->operand[0], &owned);
    int rc = path ? get_value(a, path) : ST_FAIL;
    free(owned);
    return rc;
}


int cmd_merge(struct args *a) {
    char *patch = read_input(a->operand[0]);
    if (patch == NULL)
        return ST_FAIL;
    int rc = kivrane_merge(doc, skip_bom(patch));
    free_input(patch);
    a->keep_look = 1;
    return rc != 0 ? fail_lib("merge failed") : emit_document(a);
}

int cmd_patch(struct args *a) {
    char *patch = read_input(a->operand[0]);
    if (patch == NULL)
        return ST_FAIL;
    int rc = a->merge_patch ? kivrane_merge_patch(doc, skip_bom(patch)) : kivrane_patch(doc, skip_bom(patch));
    free_input(patch);
    a->keep_look = 1;
    return rc != 0 ? fail_lib("patch failed") : emit_document(a);
}

/* format --check: the formatted text as it streams, against the file's. */
struct compare {
    const char *text;
    size_t len, at;
    int differs;
};

static int compare_chunk(void *ctx, const char *text, size_t len) {
    struct compare *c = ctx;
    if (len > c->len - c->at || memcmp(c->text + c->at, text, len) != 0) {
        c->differs = 1;
        return ST_NO; /* the answer is known: stop the writer */
    }
    c->at += len;
    return ST_OK;
}

int cmd_format(struct args *a) {
    if (!a->check) /* the driver has loaded the document */
        return emit_document(a);
    if (parse_text(a->text, a->file) != ST_OK)
        return ST_FAIL;
    struct compare c = {a->text, strlen(a->text), 0, 0};
    int consumer;
    long long rc = through_pipe(write_document, (void *)style_of(&a->layout), compare_chunk, &c, &consumer);
    if (rc != 0 && !c.differs)
        return fail_lib("cannot write the document");
    int same = !c.differs && c.at == c.len;
    put_prefix(a);
    fputs(same ? "formatted" : "not formatted", out);
    end_line();
    return same ? ST_OK : ST_NO;
}

/* ---- rows ---------------------------------------------------------------------
 *
 * The row routes hand each row to a callback, its texts whole (paths and keys
 * as they are, values as JSON), and the tool prints each in its own form as
 * it comes. */

struct rows {
    struct args *a;
    row_fn row;
    long long count;
    int rc; /* ST_OK, or ST_FAIL once a row stopped the walk */
};

static int on_row(void *ctx, const kivrane_row *row) {
    struct rows *r = ctx;
    r->count++;
    kivrane_row moved; /* --elements: the element's path in the whole document */
    if (elements_rows_on && (row = element_row(row, &moved)) == NULL) {
        r->rc = fail_msg("out of memory");
        return 1;
    }
    if (r->row(r->a, row) == ST_FAIL || ferror(out)) { /* a write error: the final flush says why */
        r->rc = ST_FAIL;
        return 1;
    }
    return 0;
}

/* Runs route, handing each of its rows to row. ST_OK, or ST_FAIL after a
 * message; *count (when given) gets the number of rows. */
int each_row(struct args *a, each_fn route, void *rctx, row_fn row, long long *count) {
    struct rows r = {a, row, 0, ST_OK};
    long long rc = route(rctx, on_row, &r);
    if (count)
        *count = r.count;
    if (r.rc != ST_OK)
        return ST_FAIL;
    return rc < 0 ? fail_lib("the route failed") : ST_OK;
}

/* A path or key as the user reads it: its bytes, or, holding a NUL, as a
 * JSON string (a terminal would swallow the NUL). */
static void put_text(const char *s, size_t len) {
    if (s == NULL)
        return;
    if (memchr(s, '\0', len))
        print_json_string(s, len);
    else
        fwrite(s, 1, len, out);
}

/* Output the tool puts together from pieces, held while it is written and
 * then printed whole through the printer, so that it is coloured as one
 * JSON text. Nothing is held when no colour is asked for. */
struct held {
    FILE *saved;
    char *buf;
    size_t len;
};

static void hold(struct held *h) {
    h->saved = NULL;
    h->buf = NULL;
    if (!color_on)
        return;
    FILE *m = open_memstream(&h->buf, &h->len);
    if (m == NULL)
        return; /* printed as it comes, uncoloured */
    h->saved = out;
    out = m;
    color_on = 0;
}

static void release(struct held *h) {
    if (h->saved == NULL)
        return;
    int bad = fclose(out) != 0;
    out = h->saved;
    color_on = 1;
    static const struct layout plain;
    if (bad)
        fail_msg("out of memory");
    else
        print_json(h->buf, h->len, 0, &plain);
    free(h->buf);
}

/* Prints the rows of a route to standard output as the library writes them:
 * the --jsonl form, coloured on the way when asked. */
static int rows_as_they_are(route_fn route, void *rctx, long long *count) {
    fflush(out);
    if (color_on) {
        static const struct layout plain;
        struct printer *p = printer_new(0, &plain);
        int consumer;
        long long n = through_pipe(route, rctx, colour_chunk, p, &consumer);
        printer_end(p);
        if (count)
            *count = n;
        if (consumer != ST_OK)
            return consumer;
        return n < 0 ? fail_lib("the route failed") : ST_OK;
    }
    long long n = route(fileno(out), rctx);
    if (count)
        *count = n;
    return n < 0 ? fail_output("the route failed") : ST_OK;
}

/* The tool flattens losing nothing: empty arrays and objects are leaves, so
 * that unflatten gives the document back. */
static long long flatten_object_route(int fd, void *ctx) {
    (void)ctx;
    return kivrane_flatten_flags_fd(doc, fd, KIVRANE_FLATTEN_KEEP_EMPTY);
}

static long long flatten_route(int fd, void *ctx) {
    (void)ctx;
    return kivrane_flatten_flags_fd(doc, fd, KIVRANE_FLATTEN_KEEP_EMPTY | KIVRANE_FLATTEN_LINES);
}

int cmd_flatten(struct args *a) {
    if (a->jsonl)
        return rows_as_they_are(flatten_route, NULL, NULL);
    fflush(out);
    if (!color_on)
        return flatten_object_route(fileno(out), NULL) < 0 ? fail_output("cannot write the flattened object") : ST_OK;
    struct printer *p = printer_new(0, &a->layout);
    int consumer;
    long long rc = through_pipe(flatten_object_route, NULL, colour_chunk, p, &consumer);
    printer_end(p);
    if (consumer != ST_OK)
        return consumer;
    return rc < 0 ? fail_lib("cannot write the flattened object") : ST_OK;
}

int cmd_unflatten(struct args *a) {
    if (kivrane_unflatten(doc, a->text) != 0)
        return fail_lib("cannot unflatten");
    return emit_document(a);
}

int cmd_stats(struct args *a) { return print_stats(a, kivrane_stats_json(doc)); }

int print_stats(struct args *a, const char *stats) {
    size_t len = strlen(stats);
    if (len == 0)
        return fail_lib("cannot measure the document");
    if (a->shown) { /* stays JSON: the name as the first member */
        struct held h;
        hold(&h);
        fputs("{\"file\":", out);
        print_json_string(a->shown, strlen(a->shown));
        fputc(',', out);
        print_json(stats + 1, len - 1, 0, &a->layout);
        release(&h);
    } else {
        print_json(stats, len, 0, &a->layout);
    }
    end_line();
    return ST_OK;
}

static long long search_route(int fd, void *ctx) {
    struct search_job *job = ctx;
    return kivrane_search_fd(doc, fd, job->mode, job->pattern);
}

long long search_each(void *ctx, kivrane_row_fn fn, void *fctx) {
    struct search_job *job = ctx;
    return kivrane_search_each(doc, job->mode, job->pattern, fn, fctx);
}

/* PATH<TAB>KEY<TAB>VALUE: the value as JSON, so every hit stays one line. */
int search_row(struct args *a, const kivrane_row *row) {
    if (a->shown)
        fprintf(out, "%s:", a->shown);
    put_text(row->path, row->path_len);
    putc('\t', out);
    put_text(row->key, row->key_len);
    putc('\t', out);
    if (row->value)
        fwrite(row->value, 1, row->value_len, out);
    end_line();
    return ST_OK;
}

/* A search row as the library writes it in JSON Lines, the input's name as
 * its first member. */
int named_row(struct args *a, const kivrane_row *row) {
    struct held h;
    hold(&h);
    fputs("{\"file\":", out);
    print_json_string(a->shown, strlen(a->shown));
    fputs(",\"path\":", out);
    print_json_string(row->path, row->path_len);
    fputs(",\"key\":", out);
    print_json_string(row->key ? row->key : "", row->key ? row->key_len : 0);
    fputs(",\"value\":", out);
    fwrite(row->value, 1, row->value_len, out);
    putc('}', out);
    end_line();
    release(&h);
    return ST_OK;
}

int cmd_search(struct args *a) {
    char mode[32]; /* "value,ignore-case" and the like */
    snprintf(mode, sizeof mode, "%s%s", a->search_mode, a->ignore_case ? ",ignore-case" : "");
    struct search_job job = {mode, a->operand[0]};
    long long hits = 0;
    int rc = a->jsonl && !a->shown ? rows_as_they_are(search_route, &job, &hits)
             : each_row(a, search_each, &job, a->jsonl ? named_row : search_row, &hits);
    if (rc != ST_OK)
        return rc;
    return hits > 0 ? ST_OK : ST_NO;
}

/* The query text the library reads. Two forms the help shows are written
 * out for it: "." for the value itself (the library's "$") and ".[?" for a
 * filter on it ("$[?"); both are errors in the library's own grammar, so no
 * query that reads there changes. Strings are left as they are. A query is
 * known by its bytes (a buffer freed and made again may hold another one
 * where one was), and its text lives as long as the run: workers may read
 * it while this thread writes out another's (a run has a few queries). */
struct query_text {
    struct query_text *next;
    char *text;
    char of[];
};

static const char *query_text(const char *q) {
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    static struct query_text *known;
    pthread_mutex_lock(&lock);
    for (struct query_text *k = known; k; k = k->next)
        if (!strcmp(k->of, q)) {
            pthread_mutex_unlock(&lock);
            return k->text;
        }
    size_t n = strlen(q);
    struct query_text *k = malloc(sizeof *k + 2 * (n + 1));
    if (k == NULL) {
        pthread_mutex_unlock(&lock);
        return q; /* as given: the library then says what it makes of it */
    }
    memcpy(k->of, q, n + 1);
    char *text = k->text = k->of + n + 1;
    memcpy(text, q, n + 1);
    for (size_t i = 0; i < n; i++) {
        if (text[i] == '"') {
            for (i++; i < n && text[i] != '"'; i++)
                if (text[i] == '\\')
                    i++;
            continue;
        }
        if (text[i] != '.')
            continue;
        char next = text[i + 1];
        if (next == '[' && text[i + 2] == '?')
            text[i] = '$';
        else if (next == '\0' || next == ' ' || next == '\t' || next == '\n' || next == '|' || next == ')' ||
                 next == ']' || next == '=' || next == '!' || next == '<' || next == '>')
            text[i] = '$';
    }
    k->next = known;
    known = k;
    pthread_mutex_unlock(&lock);
    return text;
}

static long long query_route(int fd, void *query) { return kivrane_query_fd(doc, fd, query_text(query)); }
long long query_each(void *query, kivrane_row_fn fn, void *fctx) {
    return kivrane_query_each(doc, query_text(query), fn, fctx);
}

int query_row(struct args *a, const kivrane_row *row) {
    if (a->array) {
        struct query_out *q = (struct query_out *)a->state;
        printer_feed(q->array, q->rc++ ? "," : "[", 1);
        printer_feed(q->array, row->value, row->value_len);
        return ST_OK;
    }
    note_output(a, row->value, row->value_len);
    if (a->paths) {
        put_text(row->path, row->path_len);
        putc('\t', out);
    }
    if (a->raw && row->value[0] == '"') {
        if (print_string_text(row->value, row->value_len) != 0) {
            fail_msg("path %.*s: string holds a NUL character", (int)row->path_len, row->path);
            ((struct query_out *)a->state)->rc = ST_FAIL;
            return ST_OK; /* the other results still come */
        }
    } else {
        print_value(row->value, row->value_len, a);
    }
    end_line();
    return ST_OK;
}

/* A query's output in three steps, so that --elements runs the rows of
 * every element between the other two. */
void query_begin(struct args *a, struct query_out *q) {
    q->array = a->array ? printer_new(a->layout.pretty, &a->layout) : NULL;
    q->rc = 0;
    a->state = q;
}

int query_end(struct args *a, int rc) {
    struct query_out *q = a->state;
    a->state = NULL;
    if (a->array) {
        if (rc == ST_OK) {
            printer_feed(q->array, q->rc ? "]" : "[]", q->rc ? 1 : 2);
            printer_end(q->array);
            end_line();
            a->last = 1;
        } else {
            printer_end(q->array);
        }
        return rc;
    }
    return rc != ST_OK ? rc : q->rc == ST_FAIL ? ST_FAIL : ST_OK;
}

static int run_query(struct args *a) {
    struct query_out q;
    query_begin(a, &q);
    return query_end(a, each_row(a, query_each, (void *)a->operand[0], query_row, NULL));
}

/* ---- edits ---------------------------------------------------------------- */

enum edit_how { EDIT_REPLACE, EDIT_INSERT, EDIT_APPEND, EDIT_DELETE };

/* Whether the last step of path is an index: "[N]" at its end. A key that
 * ends so is always quoted ("[\"x[1]\"]"), so this cannot take one for it. */
static int ends_in_index(const char *path) {
    size_t n = strlen(path);
    if (n < 3 || path[n - 1] != ']')
        return 0;
    size_t i = n - 1;
    while (i > 0 && path[i - 1] >= '0' && path[i - 1] <= '9')
        i--;
    if (i > 0 && i < n - 1 && path[i - 1] == '-')
        i--;
    return i < n - 1 && i > 0 && path[i - 1] == '[';
}

/* One edit at path. The library message comes back on failure (-1). */
static int edit_at(enum edit_how how, const char *path, const char *value, int text) {
    if (how == EDIT_DELETE)
        return kivrane_delete(doc, path);
    /* Text as a string: the library's own call where it has one; else the
     * text turned into a JSON string here. */
    if (text && (how == EDIT_INSERT || !ends_in_index(path)) && how != EDIT_APPEND)
        return kivrane_set_text(doc, path, value);
    char *quoted = NULL;
    if (text && (quoted = json_string_dup(value)) == NULL) {
        fail_msg("out of memory");
        return -2;
    }
    const char *json = quoted ? quoted : value;
    int rc = how == EDIT_REPLACE ? kivrane_replace(doc, path, json) : how == EDIT_INSERT ? kivrane_set(doc, path, json) : kivrane_append(doc, path, json);
    free(quoted);
    return rc;
}

static const char *const edit_verb[] = {"set", "insert", "append", "delete"};

/* The places an edit query selects: their paths, in the library's form. */
struct places {
    char **path;
    size_t n, cap;
};

static int place_row(struct args *a, const kivrane_row *row) {
    struct places *p = a->state;
    if (row->path == NULL)
        return fail_msg("internal: a query row without a path");
    if (p->n == p->cap) {
        size_t cap = p->cap ? p->cap * 2 : 64;
        char **grown = realloc(p->path, cap * sizeof *grown);
        if (grown == NULL)
            return fail_msg("out of memory");
        p->path = grown;
        p->cap = cap;
    }
    char *text = memchr(row->path, '\0', row->path_len) ? NULL : strndup(row->path, row->path_len);
    if (text == NULL)
        return fail_msg("path %.*s: cannot be edited (a NUL character, or out of memory)", (int)row->path_len,
                        row->path);
    p->path[p->n++] = text;
    return ST_OK;
}

/* One step of a path at *p, moved past: its kind (0 a key, 1 an index), its
 * text and, for an index, its number. 0 at the end. */
static int next_step(const char **p, const char **text, size_t *len, long long *index) {
    const char *s = *p;
    if (*s == '\0')
        return 0;
    const char *start = s;
    int kind = 0;
    *index = 0;
    if (*s == '.') {
        for (s++; *s && *s != '.' && *s != '['; s++)
            ;
    } else if (s[1] == '"') { /* ["KEY"] */
        for (s += 2; *s && *s != '"'; s++)
            if (*s == '\\' && s[1])
                s++;
        s += *s ? 1 : 0;
        s += *s == ']' ? 1 : 0;
    } else { /* [N] */
        kind = 1;
        for (s++; *s >= '0' && *s <= '9'; s++)
            *index = *index * 10 + (*s - '0');
        s += *s == ']' ? 1 : 0;
    }
    *text = start;
    *len = (size_t)(s - start);
    *p = s;
    return kind + 1;
}

/* Paths in an order where, taken from the last to the first, every element
 * goes before those in front of it in its array, and what lies inside a
 * value before the value: indices by number, a path after the paths it
 * begins with. */
static int path_order(const void *x, const void *y) {
    const char *a = *(char *const *)x + 1, *b = *(char *const *)y + 1; /* past '$' */
    for (;;) {
        const char *ta, *tb;
        size_t la, lb;
        long long ia, ib;
        int ka = next_step(&a, &ta, &la, &ia), kb = next_step(&b, &tb, &lb, &ib);
        if (ka == 0 || kb == 0)
            return ka - kb;
        if (ka != kb)
            return ka - kb;
        if (ka == 2 && ia != ib)
            return ia < ib ? -1 : 1;
        if (ka == 1) {
            int c = memcmp(ta, tb, la < lb ? la : lb);
            if (c != 0 || la != lb)
                return c ? c : la < lb ? -1 : 1;
        }
    }
}

/* Whether a query's results are values it makes rather than places of the
 * document: .length and map(...) outside of filters (a filter only tests). */
static int query_makes_values(const char *q) {
    int depth = 0, filter_at = -1;
    for (const char *s = q; *s; s++) {
        if (*s == '"') {
            for (s++; *s && *s != '"'; s++)
                if (*s == '\\' && s[1])
                    s++;
            if (*s == '\0')
                break;
            continue;
        }
        if (*s == '[') {
            depth++;
            if (s[1] == '?' && filter_at < 0)
                filter_at = depth;
        } else if (*s == ']') {
            if (depth == filter_at)
                filter_at = -1;
            depth--;
        } else if (filter_at < 0 && (s == q || !(s[-1] == '_' || (s[-1] >= '0' && s[-1] <= '9') ||
                                                 (s[-1] >= 'a' && s[-1] <= 'z') || (s[-1] >= 'A' && s[-1] <= 'Z')))) {
            /* length as a step is the length, wherever it stands; map only
             * before '(' (.map alone is a member). */
            size_t n = !strncmp(s, "length", 6) ? 6 : !strncmp(s, "map", 3) ? 3 : 0;
            char after = n ? s[n] : 'x';
            if (n == 3)
                for (const char *t = s + 3; *t == ' ' || *t == '\t'; t++)
                    after = t[1];
            if (n == 3 ? after == '(' : n && !(after == '_' || (after >= '0' && after <= '9') ||
                                               (after >= 'a' && after <= 'z') || (after >= 'A' && after <= 'Z')))
                return 1;
        }
    }
    return 0;
}

/* Every place the query selects edited, from the last to the first; one
 * change: a failure leaves nothing printed or saved. */
static int edit_by_query(struct args *a, enum edit_how how) {
    const char *q = a->operand[0];
    if (query_makes_values(query_text(q)))
        return fail_msg("query %s: its results are made (.length, map), not places to %s", q, edit_verb[how]);
    struct places p = {NULL, 0, 0};
    a->state = &p;
    int rc = each_row(a, query_each, (void *)q, place_row, NULL);
    a->state = NULL;
    size_t done = 0;
    if (rc == ST_OK) {
        if (p.n > 1)
            qsort(p.path, p.n, sizeof *p.path, path_order);
        for (size_t i = p.n; i-- > 0;) {
            if (i + 1 < p.n && !strcmp(p.path[i], p.path[i + 1]))
                continue; /* the same place twice: one edit */
            int e = edit_at(how, p.path[i], a->operand[1], a->text_value);
            if (e != 0) {
                rc = e == -2 ? ST_FAIL : fail_lib("edit failed");
                break;
            }
            done++;
        }
    }
    for (size_t i = 0; i < p.n; i++)
        free(p.path[i]);
    free(p.path);
    if (rc != ST_OK)
        return rc;
    rc = emit_document(a);
    if (rc == ST_OK) {
        fflush(out);
        fprintf(stderr, "kivrane: %s %zu place%s\n", how == EDIT_DELETE ? "deleted" : edit_verb[how], done,
                done == 1 ? "" : "s");
    }
    return rc;
}

static int edit_command(struct args *a, enum edit_how how) {
    if (a->query)
        return edit_by_query(a, how);
    char *owned;
    const char *path = path_of(a->operand[0], &owned);
    if (path == NULL)
        return ST_FAIL;
    int rc = edit_at(how, path, a->noperands > 1 ? a->operand[1] : NULL, a->text_value);
    free(owned);
    if (rc == -2)
        return ST_FAIL;
    if (rc != 0)
        return fail_lib(how == EDIT_DELETE ? "delete failed" : "set failed");
    return emit_document(a);
}

int cmd_set(struct args *a) { return a->keep_look = 1, edit_command(a, EDIT_REPLACE); }

int cmd_insert(struct args *a) { return a->keep_look = 1, edit_command(a, EDIT_INSERT); }

int cmd_append(struct args *a) { return a->keep_look = 1, edit_command(a, EDIT_APPEND); }

int cmd_delete(struct args *a) { return a->keep_look = 1, edit_command(a, EDIT_DELETE); }

/* The tool lays query and JSONPath results out itself: the whole output is
 * counted by running the command into a stream that counts, its messages
 * going nowhere (the run that writes gives them). */
struct measured_run {
    struct args *a;
    int (*run)(struct args *a);
};

static long long measure_run(void *ctx, long long bound) {
    struct measured_run *m = ctx;
    struct args *a = m->a;
    struct counter c = {0, bound, 0}, none = {0, LLONG_MAX, 0};
    FILE *counted = counting_stream(&c), *quiet = counting_stream(&none);
    if (counted == NULL || quiet == NULL) {
        if (counted)
            fclose(counted);
        if (quiet)
            fclose(quiet);
        fail_msg("out of memory");
        return -1;
    }
    FILE *real_out = out, *real_diag = diag;
    out = counted;
    diag = quiet;
    (void)m->run(a);
    fclose(counted);
    fclose(quiet);
    out = real_out;
    diag = real_diag;
    return c.stopped ? bound + 1 : c.bytes;
}

int cmd_query(struct args *a) {
    if (a->jsonl)
        return rows_as_they_are(query_route, (void *)a->operand[0], NULL);
    struct measured_run m = {a, run_query};
    if (form_fits(a, measure_run, &m, 1) != ST_OK)
        return ST_FAIL;
    return run_query(a);
}

static long long jsonpath_route(int fd, void *expr) { return kivrane_jsonpath_fd(doc, fd, expr); }
long long jsonpath_each(void *expr, kivrane_row_fn fn, void *fctx) { return kivrane_jsonpath_each(doc, expr, fn, fctx); }

int jsonpath_check(const char *expr) {
    /* No document is loaded yet: a valid expression stops at that. */
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    long long rc = kivrane_jsonpath_fd(doc, fd, expr);
    if (fd >= 0)
        close(fd);
    if (rc < 0 && strcmp(kivrane_error(doc), "no document loaded") != 0)
        return fail_lib("cannot read the expression");
    return ST_OK;
}

/* The nodes as values, one a line; a->last counts them for -e. */
static int run_jsonpath(struct args *a) {
    long long nodes = 0;
    struct query_out q = {NULL, 0};
    a->state = &q;
    int rc = each_row(a, jsonpath_each, (void *)a->operand[0], query_row, &nodes);
    a->state = NULL;
    if (rc == ST_OK && q.rc == ST_FAIL)
        rc = ST_FAIL;
    a->last = nodes > 0;
    return rc;
}

int cmd_jsonpath(struct args *a) {
    long long nodes = 0;
    int rc;
    if (a->jsonl) {
        rc = rows_as_they_are(jsonpath_route, (void *)a->operand[0], &nodes);
    } else {
        struct measured_run m = {a, run_jsonpath};
        if (form_fits(a, measure_run, &m, 1) != ST_OK)
            return ST_FAIL;
        rc = run_jsonpath(a);
        nodes = a->last;
    }
    if (rc != ST_OK)
        return rc;
    return a->exit_status && nodes == 0 ? ST_NO : ST_OK;
}

/* ---- commands that read their input themselves ----------------------------- */

/* The first failed rule of a minified report: its name, or "" */
static void failed_rule(const char *report, char *rule, size_t size) {
    rule[0] = '\0';
    const char *bad = strstr(report, "\",\"ok\":false");
    if (bad == NULL)
        return;
    const char *name = bad;
    while (name > report && name[-1] != '"')
        name--;
    snprintf(rule, size, "%.*s", (int)(bad - name), name);
}

/* A whole input is read by the library from the descriptor: a file's text
 * is then checked in place, never copied. */
static int validate_input(struct args *a) {
    if (a->text)
        return kivrane_validate(doc, a->text);
    int fd = open_input(a->file);
    if (fd < 0)
        return -2;
    int rc = kivrane_validate_fd(doc, fd);
    if (fd != STDIN_FILENO)
        close(fd);
    return rc;
}

int cmd_validate(struct args *a) {
    int rc = validate_input(a);
    if (rc == -2)
        return ST_FAIL;
    return print_validation(a, rc == 0, kivrane_validate_report_json(doc), kivrane_error(doc));
}

int print_validation(struct args *a, int valid, const char *report, const char *reason) {
    if (report[0] != '[' || report[1] == ']') {
        /* No report: the input could not be read whole (a NUL byte, a read
         * error, memory), named as the load of a document names it. */
        const char *saved = where;
        where = where ? where : a->text ? NULL : input_name(a->file);
        fail_lib("cannot validate");
        where = saved;
        return ST_FAIL;
    }
    if (a->json) {
        if (a->shown || a->lineno) { /* one JSON object a line, naming the input */
            struct held h;
            hold(&h);
            fputc('{', out);
            if (a->shown) {
                fputs("\"file\":", out);
                print_json_string(a->shown, strlen(a->shown));
                fputc(',', out);
            }
            if (a->lineno)
                fprintf(out, "\"line\":%ld,", a->lineno);
            fputs("\"report\":", out);
            print_json(report, strlen(report), 0, &a->layout);
            fputc('}', out);
            release(&h);
        } else {
            print_json(report, strlen(report), 0, &a->layout);
        }
        end_line();
        if (!valid && !a->shown && !a->lineno) /* the one report: the reason on standard error too */
            reason[0] ? fail_msg("%s", reason) : fail_lib("not valid");
        return valid ? ST_OK : ST_NO;
    }
    if (a->shown)
        fputs(a->shown, out);
    if (a->lineno)
        fprintf(out, a->shown ? ":%ld" : "%ld", a->lineno);
    if (a->shown || a->lineno)
        fputs(": ", out);
    if (valid) {
        fputs("valid", out);
    } else {
        char rule[64];
        failed_rule(report, rule, sizeof rule);
        fprintf(out, "invalid (%s): %s", rule, reason);
    }
    end_line();
    return valid ? ST_OK : ST_NO;
}

static long long diff_route(int fd, void *text) { return kivrane_diff_fd(doc, fd, text); }
static long long diff_each(void *text, kivrane_row_fn fn, void *fctx) { return kivrane_diff_each(doc, text, fn, fctx); }
static long long diff_patch_route(int fd, void *text) { return kivrane_diff_patch_fd(doc, fd, text); }

/* TYPE<TAB>PATH<TAB>A<TAB>B, the missing side empty; with --json one object
 * of the array, the values' texts as strings. */
static int diff_row(struct args *a, const kivrane_row *row) {
    const char *type = row->kind == KIVRANE_ROW_DIFF_ADDED     ? "added"
                       : row->kind == KIVRANE_ROW_DIFF_REMOVED ? "removed"
                                                               : "changed";
    const char *side[2] = {row->a, row->b};
    size_t side_len[2] = {row->a_len, row->b_len};
    long long *count = a->state;
    if (a->json) {
        struct held h;
        hold(&h);
        fprintf(out, "%s{\"type\":\"%s\",\"path\":", (*count)++ ? "," : "", type);
        print_json_string(row->path, row->path_len);
        for (int s = 0; s < 2; s++) {
            fputs(s ? ",\"b\":" : ",\"a\":", out);
            if (!side[s])
                fputs("\"\"", out);
            else
                print_json_string(side[s], side_len[s]);
        }
        putc('}', out);
        release(&h);
        return ST_OK;
    }
    fputs(type, out);
    putc('\t', out);
    put_text(row->path, row->path_len);
    for (int s = 0; s < 2; s++) {
        putc('\t', out);
        if (side[s])
            fwrite(side[s], 1, side_len[s], out);
    }
    end_line();
    return ST_OK;
}

/* B as the strict text the library compares with: its byte-order mark
 * skipped, and under --comments or --json5 read as a document first and
 * handed on as its minified text (in *strict, freed by the caller). NULL
 * after a message. */
static const char *diff_target(const char *text, const char *file, char **strict) {
    *strict = NULL;
    if (!(read_flags & (KIVRANE_PARSE_COMMENTS | KIVRANE_PARSE_JSON5)))
        return skip_bom(text);
    if (parse_text(text, file) != ST_OK)
        return NULL;
    const char *t = kivrane_format(doc, "minify");
    if (t[0] == '\0' || (*strict = strdup(t)) == NULL) {
        fail_lib("cannot read B");
        return NULL;
    }
    return *strict;
}

int cmd_diff(struct args *a) {
    int dialect = (read_flags & (KIVRANE_PARSE_COMMENTS | KIVRANE_PARSE_JSON5)) != 0;
    if (!dialect && load_document(a->operand[0]) != ST_OK)
        return ST_FAIL;
    char *other = read_input(a->operand[1]), *strict = NULL;
    if (other == NULL)
        return ST_FAIL;
    /* In a dialect B is read first, through the current document, and A after it. */
    const char *b = diff_target(other, a->operand[1], &strict);
    if (b == NULL || (dialect && load_document(a->operand[0]) != ST_OK)) {
        free(strict);
        free_input(other);
        return ST_FAIL;
    }
    long long entries = 0, printed = 0;
    int rc;
    if (a->patch) {
        rc = rows_as_they_are(diff_patch_route, (void *)b, &entries);
    } else if (a->jsonl) {
        rc = rows_as_they_are(diff_route, (void *)b, &entries);
    } else {
        a->state = &printed;
        if (a->json)
            print_json("[", 1, 0, &a->layout);
        rc = each_row(a, diff_each, (void *)b, diff_row, &entries);
        a->state = NULL;
        if (a->json && rc == ST_OK) {
            print_json("]", 1, 0, &a->layout);
            end_line();
        }
    }
    free(strict);
    free_input(other);
    if (rc != ST_OK)
        return rc;
    return entries > 0 ? ST_NO : ST_OK;
}

/* to-csv --lines: every good line one record of one array. */
struct records {
    FILE *array;
    long count;
};

static int add_record(void *ctx, char *line, size_t len, long lineno) {
    struct records *r = ctx;
    (void)lineno;
    if (kivrane_parse_opts(doc, line, read_flags) != 0)
        return fail_lib("cannot load");
    if (strcmp(kivrane_root_type(doc), "object") != 0)
        return fail_msg("not an object (to-csv --lines takes one object per line)");
    fputc(r->count++ ? ',' : '[', r->array);
    fwrite(line, 1, len, r->array);
    return ST_OK;
}

/* The CSV text of the array at path, whole, reals in their shortest form as
 * in the JSON the tool prints. */
static int csv_of(const char *path, char delimiter) {
    fflush(out);
    long long rows = kivrane_to_csv_fd(doc, fileno(out), path,
                                       KIVRANE_CSV_SHORTEST_REALS | KIVRANE_CSV_RECORDS | KIVRANE_CSV_DELIMITER(delimiter));
    if (rows < 0)
        return fail_output("cannot write the CSV text");
    if (rows == 0 && strcmp(kivrane_get(doc, path), "[]") == 0)
        end_line(); /* the empty header line: every output ends with a line feed */
    return ST_OK;
}

int cmd_to_csv(struct args *a) {
    if (!a->lines) {
        int rc = load_document(a->file);
        if (rc != ST_OK)
            return rc;
        char *owned;
        const char *path = path_of(a->noperands ? a->operand[0] : "$", &owned);
        rc = path ? csv_of(path, a->delimiter) : ST_FAIL;
        free(owned);
        return rc;
    }
    int handled, streamed = csv_of_lines(a, &handled);
    if (handled)
        return streamed;
    char *text = NULL;
    size_t size = 0;
    struct records r = {open_memstream(&text, &size), 0};
    if (r.array == NULL)
        return fail_msg("out of memory");
    int rc = each_line(a->file, add_record, &r, a->strict, 0);
    fputs(r.count ? "]" : "[]", r.array);
    int bad = fclose(r.array) != 0;
    int worst = rc;
    if (bad) {
        worst = fail_msg("out of memory");
    } else if (rc == ST_OK || !a->strict) {
        const char *saved = where;
        where = NULL;
        int built = kivrane_parse_opts(doc, text, read_flags) == 0 ? csv_of("$", a->delimiter)
                                                                            : fail_lib("cannot load the records");
        where = saved;
        if (built != ST_OK)
            worst = built;
    }
    free(text);
    return worst;
}

/* from-csv --lines: each record on a line of its own. */
static int record_row(struct args *a, const kivrane_row *row) {
    print_json(row->value, row->value_len, 0, &a->layout);
    end_line();
    return ST_OK;
}

/* ---- from-csv in pieces ------------------------------------------------------
 *
 * A large CSV file is cut at record starts into pieces, each read by a
 * worker into a document of its own with the header line before it, and the
 * documents printed in turn as the one array: the same bytes as one reading,
 * the same errors (the first piece's that fails, its lines counted in the
 * whole text), the same refusal of a pretty form too large. */

/* Four pieces a worker, so that none waits long for the last, each of
 * CSV_MIN_PIECE bytes at least (its reading then costs more than its
 * hand-over) and CSV_MAX_PIECE at most (the printed pieces held in flight,
 * four a worker, stay bounded). Large pieces waste less of the huge pages
 * their blocks are rounded to: 720 MB of records peaked at 2.33 GB in 16 MiB
 * pieces, 2.60 GB in 3 MiB, 2.78 GB in 4 MiB, and 2.14 GB read in one.
 * KIVRANE_TASK_BYTES sets the size instead, for the tests. */
#define CSV_MIN_PIECE ((size_t)256 << 10)
#define CSV_MAX_PIECE ((size_t)16 << 20)
#define CSV_MAX_PIECES 65536
#define CSV_DIRECT_PIECE ((size_t)1 << 20)

struct csv_piece {
    size_t from, to; /* its records in the text */
    kivrane_doc *d;
    char *msg; /* the reading's message when it failed */
    long long size;
    int rc;
};

struct csv_job {
    const char *s; /* the text, mapped */
    size_t len, header_end;
    int flags;
    size_t *cut; /* where the search for each piece's start begins */
    unsigned char (*map)[CSV_STATES];
    int *nul;
    unsigned long long *ends; /* the LF and CR bytes of each stretch */
    char delim;
    struct csv_piece *p;
    long n;
    struct args *a;
    const char *style;
    long long bound;
    long long counted; /* the pieces' sizes so far (atomic): past bound, the rest need no count */
    int exact;         /* counting the sizes exactly, not under the bound */
    size_t tail;       /* the bytes after the last element: "]" and line ends */
};

/* Bytes of the mapped file read for now: their pages leave the process's
 * memory, the file's own cache keeping them for the next look, so that the
 * text is not held twice, mapped and in the pieces' documents. */
static void let_go(const char *at, size_t len) {
    uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE), lo = ((uintptr_t)at + page - 1) & ~(page - 1),
              hi = ((uintptr_t)at + len) & ~(page - 1);
    if (hi > lo)
        madvise((void *)lo, hi - lo, MADV_DONTNEED);
}

static void csv_map_task(void *ctx, long i) {
    struct csv_job *j = ctx;
    j->ends[i] = csv_map(j->s, j->cut[i], j->cut[i + 1], j->delim, j->map[i]);
    j->nul[i] = memchr(j->s + j->cut[i], '\0', j->cut[i + 1] - j->cut[i]) != NULL;
    let_go(j->s + j->cut[i], j->cut[i + 1] - j->cut[i]);
}

static int write_all(int fd, const char *s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0)
            return -1;
        s += w;
        n -= (size_t)w;
    }
    return 0;
}

static void csv_read_task(void *ctx, long i) {
    struct csv_job *j = ctx;
    struct csv_piece *p = &j->p[i];
    /* The piece read as a file of its own, the header line and then its
     * records, in a memory file the thread keeps: its pages serve every
     * piece the thread reads. */
    static _Thread_local int fd = -1;
    p->rc = -1;
    if ((p->d = kivrane_doc_new()) == NULL) {
        p->msg = strdup("out of memory");
        return;
    }
    size_t head = i > 0 ? j->header_end : 0, body = p->to - p->from;
    if (fd < 0)
        fd = memfd_create("kivrane-csv", MFD_CLOEXEC);
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0 || write_all(fd, j->s, head) != 0 ||
        write_all(fd, j->s + p->from, body) != 0 || ftruncate(fd, (off_t)(head + body)) != 0 ||
        lseek(fd, 0, SEEK_SET) != 0) {
        p->msg = strdup("out of memory");
    } else if ((p->rc = kivrane_from_csv_fd(p->d, fd, j->flags)) != 0) {
        p->msg = strdup(kivrane_error(p->d));
    }
    if (i > 0)
        let_go(j->s + p->from, p->to - p->from);
    if (p->rc != 0) {
        kivrane_doc_free(p->d);
        p->d = NULL;
    }
}

#ifndef KR_SIMPLE
/* A piece read and printed in one step, with no document (a speed device:
 * from-csv -j 8 --minify of the 21.6 MB records' CSV 109 to 52 ms, paired
 * medians, ready memory, load 10; peak 91 to 11 MB): the library
 * reads it a window of records at a time under the header line and prints
 * each window's records as elements of the one array, where the piece's
 * output is held. Nothing of it is written out before every piece has been
 * read (jobs_each_held), so a failure anywhere writes nothing, as one
 * reading would. */
static void csv_write_task(void *ctx, long i) {
    struct csv_job *j = ctx;
    struct csv_piece *p = &j->p[i];
    fflush(out);
    p->rc = kivrane_from_csv_write_fd(doc, fileno(out), i > 0 ? j->s : NULL, i > 0 ? j->header_end : 0,
                                      j->s + p->from, p->to - p->from, j->style, j->flags) < 0;
    if (p->rc != 0)
        p->msg = strdup(kivrane_error(doc));
    let_go(j->s + p->from, p->to - p->from);
    held_trim(i > 0, i + 1 < j->n ? j->tail : 0, i > 0 ? "," : NULL);
}

/* More than the pretty form of a CSV text can take, from a glance at it:
 * head the header line's bytes, body the rest's, ends its LF and CR bytes.
 * Each record ends at a line end but the last, so there are ends + 1 at
 * most, of the header's fields (head + 1 at most, their names head bytes in
 * all). A record's form is its braces, commas, line ends and indentation
 * (levels 1 and 2, at most 8 bytes each), and for each field its name and
 * value: a string written at most 6 bytes a byte (\u00XX) and quoted, a
 * number, literal or null at most 24 bytes. */
static long long pretty_csv_bound(size_t head, size_t body, unsigned long long ends) {
    double fields = (double)head + 1, per_record = 5 + 2 * 8 + fields * (1 + 1 + 2 * 8 + 2 + 2 + 24) + 6.0 * (double)head;
    double total = 3 + ((double)ends + 1) * per_record + 6.0 * (double)body;
    return total >= 9e18 ? LLONG_MAX : (long long)total;
}

static int csv_all_read(void *ctx) {
    struct csv_job *j = ctx;
    for (long i = 0; i < j->n; i++)
        if (j->p[i].rc != 0)
            return 0;
    return 1;
}
#endif

static void csv_measure_task(void *ctx, long i) {
    struct csv_job *j = ctx;
    j->p[i].size = 0;
    if (__atomic_load_n(&j->counted, __ATOMIC_RELAXED) > j->bound)
        return; /* refused already */
    long long size = kivrane_printed_size(j->p[i].d, "$", j->style, j->exact ? -1 : j->bound);
    j->p[i].size = size < 0 ? 0 : size; /* a failed count is left to the write */
    if (j->exact || j->p[i].size > j->bound)
        __atomic_add_fetch(&j->counted, j->p[i].size, __ATOMIC_RELAXED);
}

/* The pieces' forms added up, as the one array's: each piece but one brings
 * its own "]" and line ends, and each but the first a "," for its "[". A
 * piece's count under a bound may be a bound of its own rather than its
 * size: when those do not settle it, the sizes are counted exactly, the
 * counting stopping once their sum is past the bound. */
static long long csv_measure(void *ctx, long long bound) {
    struct csv_job *j = ctx;
    long long joins = (long long)(j->n - 1) * (long long)j->tail;
    for (j->exact = 0; j->exact < 2; j->exact++) {
        j->bound = j->exact ? bound + joins : bound;
        j->counted = 0;
        if (jobs_each(j->n, csv_measure_task, j, NULL) != 0)
            return -1;
        if (j->counted > j->bound)
            return bound + 1;
        long long total = 0;
        for (long i = 0; i < j->n; i++)
            total += j->p[i].size;
        if (total - joins <= bound || j->exact)
            return total - joins;
    }
    return bound + 1;
}

static void csv_print_task(void *ctx, long i) {
    struct csv_job *j = ctx;
    kivrane_doc *mine = doc;
    doc = j->p[i].d; /* the piece is the document the printing works on */
    if (j->a->lines) {
        j->p[i].rc = each_row(j->a, query_each, "$[]", record_row, NULL);
    } else {
        fflush(out);
        j->p[i].rc = kivrane_write_fd(doc, fileno(out), j->style) == 0 ? ST_OK : fail_output("cannot write the document");
        held_trim(i > 0, i + 1 < j->n ? j->tail : 0, i > 0 ? "," : NULL);
    }
    doc = mine;
}

static void csv_printed(void *ctx, long i) {
    struct csv_job *j = ctx;
    kivrane_doc_free(j->p[i].d);
    j->p[i].d = NULL;
}

/* A reading's message about piece i, its line counted in the whole text. */
static int csv_piece_failed(struct csv_job *j, long i) {
    const char *msg = j->p[i].msg ? j->p[i].msg : "";
    char *shifted = NULL;
    unsigned long long line;
    int used = 0;
    if (i > 0 && sscanf(msg, "csv line %llu%n", &line, &used) == 1 && used > 0) {
        unsigned long long header = 1 + csv_lines(j->s, j->header_end);
        unsigned long long first = 1 + csv_lines(j->s, j->p[i].from);
        size_t n = strlen(msg) + 32;
        if ((shifted = malloc(n)) != NULL)
            snprintf(shifted, n, "csv line %llu%s", line - header + first, msg + used);
    }
    where = input_name(j->a->file);
    if (shifted || msg[0])
        fail_msg("%s", shifted ? shifted : msg);
    else
        fail_msg("cannot read the CSV text (the library gave no reason)");
    where = NULL;
    free(shifted);
    return ST_FAIL;
}

/* from-csv of the regular file at fd in pieces: a status, or -1 when the
 * text is better read in one (small, one piece, a NUL byte inside, or no
 * workers to be had), fd then unread. */
static int from_csv_in_pieces(struct args *a, int fd, int flags) {
    long long size = input_bytes;
    off_t at = lseek(fd, 0, SEEK_CUR);
    size_t piece = (unsigned long long)size / (4 * (unsigned)jobs);
#ifndef KR_SIMPLE
    /* A pretty form too large is refused: the one-step way only where it
     * cannot be (below). Its pieces are of CSV_DIRECT_PIECE at least, or
     * halves: 21.6 MB in 360 KiB pieces at -j 15 (sixty) took 72 ms, in
     * 1 MiB pieces 48 ms (paired medians, ready memory, load 5-7); at -j 8
     * 675 KiB and 1 MiB pieces measured the same. */
    int direct = !a->lines;
    if (direct && piece < CSV_DIRECT_PIECE)
        piece = CSV_DIRECT_PIECE < (unsigned long long)size / 2 ? CSV_DIRECT_PIECE : (size_t)(size / 2);
#endif
    piece = task_bytes(piece < CSV_MIN_PIECE ? CSV_MIN_PIECE : piece > CSV_MAX_PIECE ? CSV_MAX_PIECE : piece);
    if (jobs < 2 || color_on || size < 2 || at < 0 || (unsigned long long)size < 2 * (unsigned long long)piece)
        return -1;
    size_t len = (size_t)size;
    char *map = mmap(NULL, len + (size_t)at, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED)
        return -1;
    struct csv_job j = {.s = map + at, .len = len, .flags = flags, .a = a, .style = style_of(&a->layout)};
    j.tail = a->layout.pretty ? 3 : 2; /* "\n]\n" or "]\n" */
    size_t start = len >= 3 && !memcmp(j.s, "\xEF\xBB\xBF", 3) ? 3 : 0;
    j.delim = a->delimiter ? a->delimiter : ',';
    j.header_end = csv_record_start(j.s, len, start, CSV_FIELD, j.delim);
    int rc = -1;
    size_t body = len - j.header_end;
    if (j.header_end >= len || body < 2 * piece)
        goto done;
    if (body / piece > CSV_MAX_PIECES)
        piece = body / CSV_MAX_PIECES + 1;
#ifndef KR_SIMPLE
    /* Printed with no documents, every piece held at once: at most as many
     * pieces as the window of tasks holds, of any size (no document is made,
     * so its huge pages bound nothing). */
    long window = jobs_window();
    if (direct && window > 0 && body / piece > (size_t)window)
        piece = body / (size_t)window + 1;
    if (window <= 0)
        direct = 0;
#endif
    long cuts = (long)(body / piece); /* searches for a piece's start, the first at the header's end */
    j.cut = malloc((size_t)(cuts + 1) * sizeof *j.cut);
    j.map = malloc((size_t)cuts * sizeof *j.map);
    j.nul = calloc((size_t)cuts + 1, sizeof *j.nul);
    j.ends = calloc((size_t)cuts + 1, sizeof *j.ends);
    j.p = calloc((size_t)cuts, sizeof *j.p);
    if (!j.cut || !j.map || !j.nul || !j.ends || !j.p)
        goto done;
    for (long i = 0; i < cuts; i++)
        j.cut[i] = j.header_end + (size_t)i * piece;
    j.cut[cuts] = len;
    /* Where each stretch takes each state, side by side; then the states
     * chained from the header's end, and each piece starting at the first
     * record start of its stretch. */
    if (jobs_each(cuts, csv_map_task, &j, NULL) != 0)
        goto done;
    int state = CSV_RECORD;
    if (memchr(j.s, '\0', j.header_end))
        goto done; /* the reading in one says where */
    for (long i = 0; i < cuts; i++) {
        if (j.nul[i])
            goto done;
        size_t from = i == 0 ? j.header_end : csv_record_start(j.s, len, j.cut[i], state, j.delim);
        if (from < len && (j.n == 0 || from > j.p[j.n - 1].from))
            j.p[j.n++].from = from;
        state = j.map[i][state];
    }
    if (j.n < 2)
        goto done;
    for (long i = 0; i < j.n; i++)
        j.p[i].to = i + 1 < j.n ? j.p[i + 1].from : len;
    j.p[0].from = 0; /* the first piece holds the header itself */
#ifndef KR_SIMPLE
    if (direct && a->layout.pretty && !a->force) {
        unsigned long long ends = 0;
        for (long i = 0; i < cuts; i++)
            ends += j.ends[i];
        direct = pretty_csv_bound(j.header_end, len - j.header_end, ends) <= bound_for(input_bytes);
    }
    if (direct) {
        if (jobs_each_held(j.n, csv_write_task, &j, csv_all_read) != 0)
            goto done; /* never: the window holds every piece */
        rc = ST_OK;
        for (long i = 0; i < j.n && rc == ST_OK; i++)
            if (j.p[i].rc != 0)
                rc = csv_piece_failed(&j, i);
        goto done;
    }
#endif
    if (jobs_each(j.n, csv_read_task, &j, NULL) != 0)
        goto done;
    rc = ST_OK;
    for (long i = 0; i < j.n && rc == ST_OK; i++)
        if (j.p[i].rc != 0)
            rc = csv_piece_failed(&j, i);
    if (rc == ST_OK && !a->lines && form_fits(a, csv_measure, &j, 0) != ST_OK)
        rc = ST_FAIL;
    if (rc == ST_OK) {
        jobs_each(j.n, csv_print_task, &j, csv_printed);
        for (long i = 0; i < j.n && rc == ST_OK; i++)
            rc = j.p[i].rc;
    }
done:
    if (j.p)
        for (long i = 0; i < j.n; i++) {
            kivrane_doc_free(j.p[i].d);
            free(j.p[i].msg);
        }
    free(j.cut);
    free(j.map);
    free(j.nul);
    free(j.ends);
    free(j.p);
    munmap(map, len + (size_t)at);
    return rc;
}

int cmd_from_csv(struct args *a) {
    int fd = is_stdin(a->file) ? STDIN_FILENO : open(a->file, O_RDONLY);
    if (fd < 0)
        return fail_sys("cannot open", a->file);
    int flags = KIVRANE_CSV_TEXT | (a->strings ? KIVRANE_CSV_STRINGS : 0) |
                (a->rename_duplicates ? KIVRANE_CSV_RENAME_DUPLICATES : 0) | (a->loose_types ? 0 : KIVRANE_CSV_JSON_TYPES) |
                KIVRANE_CSV_DELIMITER(a->delimiter);
    input_bytes = input_size(fd);
    int spread = from_csv_in_pieces(a, fd, flags);
    if (spread >= 0) {
        if (fd != STDIN_FILENO)
            close(fd);
        return spread;
    }
    int rc = kivrane_from_csv_fd(doc, fd, flags);
    if (fd != STDIN_FILENO)
        close(fd);
    if (rc != 0) {
        where = input_name(a->file);
        fail_lib("cannot read the CSV text");
        where = NULL;
        return ST_FAIL;
    }
    if (!a->lines)
        return pretty_fits(a, "$", style_of(&a->layout), 0) == ST_OK ? print_document(&a->layout) : ST_FAIL;
    return each_row(a, query_each, "$[]", record_row, NULL);
}

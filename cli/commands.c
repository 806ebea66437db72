// SPDX-License-Identifier: MIT
/* The commands of the kivrane tool. Each runs on the input at hand: the
 * current document (loaded by the driver in kivrane.c), or the text in
 * a->text, or an input it reads itself. */
#define _XOPEN_SOURCE 700

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli.h"
#include "commands.h"
#include "kivrane.h"
#include "kivrane_stream.h"

static void put_prefix(const struct args *a) {
    if (a->shown)
        fprintf(out, "%s: ", a->shown);
}

/* Every output ends with a line feed. */
static void end_line(void) { putc('\n', out); }

/* A JSON value text as the user asked: laid out anew when pretty. */
static void print_value(const char *text, size_t len, const struct args *a) {
    print_json(text, len, a->layout.pretty, &a->layout);
}

/* The library's printing style for a layout, a line feed after the text. */
static const char *style_of(const struct layout *l) {
    static char style[64];
    snprintf(style, sizeof style, "%s%s%s,newline", l->pretty ? "pretty" : "minify", l->sort_keys ? ",sort-keys" : "",
             !l->pretty ? "" : l->tab ? ",tab" : l->indent != 4 ? ",indent=N" : "");
    char *n = strchr(style, 'N');
    if (n)
        *n = (char)('0' + l->indent);
    return style;
}

static long long write_document(int fd, void *style) { return json_write_fd(fd, style); }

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
    return json_get_fd(fd, job->path, job->style);
}

/* After an edit: the document to standard output, or saved over FILE. */
static int emit_document(const struct args *a) {
    if (!a->in_place)
        return print_document(&a->layout);
    if (json_save_file(a->file, style_of(&a->layout)) == 0)
        return ST_OK;
    /* Name the file where the library's message does not. */
    where = strstr(json_last_error(), a->file) ? NULL : a->file;
    fail_lib("cannot save the document");
    where = NULL;
    return ST_FAIL;
}

/* ---- commands on the current document ----------------------------------- */

int cmd_type(struct args *a) {
    const char *type = json_root_type();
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
        const char *path = json_pointer_path(arg);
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
    if (!a->raw) {
        struct value_job job = {path, style_of(&a->layout)};
        return print_route(write_value, &job, &a->layout, "cannot write the value");
    }
    /* -r needs to know whether the value is a string, which json_get's text
     * tells; a non-string value beyond its 64 MiB fails here. */
    const char *value = json_get(path);
    size_t len = strlen(value);
    if (len == 0)
        return fail_lib("cannot write the value");
    if (a->raw && value[0] == '"') { /* a string: its own text, from the library */
        const char *text = json_get_text(path);
        if (text[0] == '\0' && json_last_error()[0])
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

int cmd_set(struct args *a) {
    char *owned;
    const char *path = path_of(a->operand[0], &owned);
    if (path == NULL)
        return ST_FAIL;
    int rc = a->text_value ? json_set_text(path, a->operand[1]) : json_set(path, a->operand[1]);
    free(owned);
    if (rc != 0)
        return fail_lib("set failed");
    return emit_document(a);
}

int cmd_delete(struct args *a) {
    char *owned;
    const char *path = path_of(a->operand[0], &owned);
    if (path == NULL)
        return ST_FAIL;
    int rc = json_delete(path);
    free(owned);
    if (rc != 0)
        return fail_lib("delete failed");
    return emit_document(a);
}

int cmd_merge(struct args *a) {
    char *patch = read_input(a->operand[0]);
    if (patch == NULL)
        return ST_FAIL;
    int rc = json_merge(skip_bom(patch));
    free_input(patch);
    return rc != 0 ? fail_lib("merge failed") : emit_document(a);
}

int cmd_patch(struct args *a) {
    char *patch = read_input(a->operand[0]);
    if (patch == NULL)
        return ST_FAIL;
    int rc = a->merge_patch ? json_merge_patch(skip_bom(patch)) : json_patch(skip_bom(patch));
    free_input(patch);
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
 * The row routes write JSON Lines, {"NAME":VALUE,...} a row; the tool reads
 * them back through a pipe as they come and prints each in its own form. */

struct field {
    const char *name, *value;
    size_t name_len, value_len;
};

/* Past the JSON string at p (its opening quote), or end. */
static const char *skip_string(const char *p, const char *end) {
    for (p++; p < end; p++) {
        if (*p == '\\')
            p++;
        else if (*p == '"')
            return p + 1;
    }
    return end;
}

/* Past the JSON value at p, or end. */
static const char *skip_value(const char *p, const char *end) {
    if (p < end && *p == '"')
        return skip_string(p, end);
    int depth = 0;
    for (; p < end; p++) {
        if (*p == '"')
            p = skip_string(p, end) - 1;
        else if (*p == '[' || *p == '{')
            depth++;
        else if (*p == ']' || *p == '}') {
            if (depth-- == 0)
                return p;
        } else if (*p == ',' && depth == 0)
            return p;
    }
    return end;
}

/* The fields of one row, in their order; their number, or -1 for a line
 * that is no row (which would be a fault of the route). */
static int split_row(const char *line, size_t len, struct field *f, int max) {
    const char *p = line, *end = line + len;
    if (len < 2 || *p != '{' || end[-1] != '}')
        return -1;
    end--; /* the closing brace */
    int n = 0;
    for (p++; p < end && n < max; n++) {
        if (*p != '"')
            return -1;
        const char *name_end = skip_string(p, end);
        if (name_end >= end || *name_end != ':')
            return -1;
        f[n].name = p + 1;
        f[n].name_len = (size_t)(name_end - p - 2);
        p = name_end + 1;
        const char *value_end = skip_value(p, end);
        f[n].value = p;
        f[n].value_len = (size_t)(value_end - p);
        p = value_end < end ? value_end + 1 : end;
    }
    return n;
}

/* A field's value by name, or NULL. */
static const struct field *field_of(const struct field *f, int n, const char *name) {
    for (int i = 0; i < n; i++)
        if (f[i].name_len == strlen(name) && !memcmp(f[i].name, name, f[i].name_len))
            return &f[i];
    return NULL;
}

typedef int (*row_fn)(struct args *a, const struct field *f, int n);

struct rows {
    struct args *a;
    row_fn row;
    char *buf;
    size_t len, cap;
    long long count;
};

static int rows_chunk(void *ctx, const char *text, size_t len) {
    struct rows *r = ctx;
    if (r->len + len > r->cap) {
        size_t cap = r->cap ? r->cap : 65536;
        while (cap < r->len + len)
            cap *= 2;
        char *grown = realloc(r->buf, cap);
        if (grown == NULL)
            return fail_msg("out of memory");
        r->buf = grown;
        r->cap = cap;
    }
    memcpy(r->buf + r->len, text, len);
    r->len += len;
    size_t start = 0;
    for (;;) {
        char *nl = memchr(r->buf + start, '\n', r->len - start);
        if (nl == NULL)
            break;
        struct field f[4];
        size_t line_len = (size_t)(nl - (r->buf + start));
        int n = split_row(r->buf + start, line_len, f, 4);
        int rc = n < 0 ? fail_msg("internal: a row the tool cannot read") : r->row(r->a, f, n);
        start += line_len + 1;
        r->count++;
        if (rc == ST_FAIL)
            return rc;
        if (ferror(out))
            return ST_FAIL; /* the final flush says why */
    }
    memmove(r->buf, r->buf + start, r->len - start);
    r->len -= start;
    return ST_OK;
}

/* Runs route, handing each of its rows to row. ST_OK, or ST_FAIL after a
 * message; *count (when given) gets the number of rows. */
static int each_row(struct args *a, route_fn route, void *rctx, row_fn row, long long *count) {
    struct rows r = {a, row, NULL, 0, 0, 0};
    int consumer;
    long long rc = through_pipe(route, rctx, rows_chunk, &r, &consumer);
    free(r.buf);
    if (count)
        *count = r.count;
    if (consumer != ST_OK)
        return ST_FAIL;
    return rc < 0 ? fail_lib("the route failed") : ST_OK;
}

/* The text of a JSON string field (a path, a key, a type word). */
static void put_text(const struct field *f) {
    if (f && print_string_text(f->value, f->value_len) != 0)
        fwrite(f->value, 1, f->value_len, out); /* a NUL inside: as JSON */
}

/* Prints the rows of a route to standard output as the library writes them:
 * the --jsonl form. */
static int rows_as_they_are(route_fn route, void *rctx, long long *count) {
    fflush(out);
    long long n = route(fileno(out), rctx);
    if (count)
        *count = n;
    return n < 0 ? fail_output("the route failed") : ST_OK;
}

/* The tool flattens losing nothing: empty arrays and objects are leaves, so
 * that unflatten gives the document back. */
static long long flatten_object_route(int fd, void *ctx) {
    (void)ctx;
    return json_flatten_flags_fd(fd, KIVRANE_FLATTEN_KEEP_EMPTY);
}

static long long flatten_route(int fd, void *ctx) {
    (void)ctx;
    return json_flatten_flags_fd(fd, KIVRANE_FLATTEN_KEEP_EMPTY | KIVRANE_FLATTEN_LINES);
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
    if (json_unflatten(a->text) != 0)
        return fail_lib("cannot unflatten");
    return emit_document(a);
}

int cmd_stats(struct args *a) {
    const char *stats = json_stats_json();
    size_t len = strlen(stats);
    if (len == 0)
        return fail_lib("cannot measure the document");
    if (a->shown) { /* stays JSON: the name as the first member */
        fputs("{\"file\":", out);
        print_json_string(a->shown, strlen(a->shown));
        fputc(',', out);
        print_json(stats + 1, len - 1, 0, &a->layout);
    } else {
        print_json(stats, len, 0, &a->layout);
    }
    end_line();
    return ST_OK;
}

struct search_job {
    const char *mode, *pattern;
};

static long long search_route(int fd, void *ctx) {
    struct search_job *job = ctx;
    return json_search_fd(fd, job->mode, job->pattern);
}

/* PATH<TAB>KEY<TAB>VALUE: the value as JSON, so every hit stays one line. */
static int search_row(struct args *a, const struct field *f, int n) {
    (void)a;
    const struct field *value = field_of(f, n, "value");
    put_text(field_of(f, n, "path"));
    putc('\t', out);
    put_text(field_of(f, n, "key"));
    putc('\t', out);
    if (value)
        fwrite(value->value, 1, value->value_len, out);
    end_line();
    return ST_OK;
}

int cmd_search(struct args *a) {
    char mode[32]; /* "value,ignore-case" and the like */
    snprintf(mode, sizeof mode, "%s%s", a->search_mode, a->ignore_case ? ",ignore-case" : "");
    struct search_job job = {mode, a->operand[0]};
    long long hits = 0;
    int rc = a->jsonl ? rows_as_they_are(search_route, &job, &hits) : each_row(a, search_route, &job, search_row, &hits);
    if (rc != ST_OK)
        return rc;
    return hits > 0 ? ST_OK : ST_NO;
}

static long long query_route(int fd, void *query) { return json_query_fd(fd, query); }

struct query_out {
    struct printer *array; /* --array: the values into one array */
    int rc;
};

static int query_row(struct args *a, const struct field *f, int n) {
    const struct field *value = field_of(f, n, "value");
    if (value == NULL)
        return fail_msg("internal: a query row without a value");
    if (a->array) {
        struct query_out *q = (struct query_out *)a->state;
        printer_feed(q->array, q->rc++ ? "," : "[", 1);
        printer_feed(q->array, value->value, value->value_len);
        return ST_OK;
    }
    if (a->paths) {
        put_text(field_of(f, n, "path"));
        putc('\t', out);
    }
    if (a->raw && value->value[0] == '"') {
        if (print_string_text(value->value, value->value_len) != 0) {
            const struct field *path = field_of(f, n, "path");
            fail_msg("path %.*s: string holds a NUL character", path ? (int)path->value_len - 2 : 0,
                     path ? path->value + 1 : "");
            ((struct query_out *)a->state)->rc = ST_FAIL;
            return ST_OK; /* the other results still come */
        }
    } else {
        print_value(value->value, value->value_len, a);
    }
    end_line();
    return ST_OK;
}

int cmd_query(struct args *a) {
    if (a->jsonl)
        return rows_as_they_are(query_route, (void *)a->operand[0], NULL);
    struct query_out q = {NULL, 0};
    a->state = &q;
    if (a->array)
        q.array = printer_new(a->layout.pretty, &a->layout);
    int rc = each_row(a, query_route, (void *)a->operand[0], query_row, NULL);
    a->state = NULL;
    if (a->array) {
        if (rc == ST_OK) {
            printer_feed(q.array, q.rc ? "]" : "[]", q.rc ? 1 : 2);
            printer_end(q.array);
            end_line();
        } else {
            printer_end(q.array);
        }
        return rc;
    }
    return rc != ST_OK ? rc : q.rc == ST_FAIL ? ST_FAIL : ST_OK;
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
        return json_validate(a->text);
    int fd = open_input(a->file);
    if (fd < 0)
        return -2;
    int rc = json_validate_fd(fd);
    if (fd != STDIN_FILENO)
        close(fd);
    return rc;
}

int cmd_validate(struct args *a) {
    int rc = validate_input(a), valid = rc == 0;
    if (rc == -2)
        return ST_FAIL;
    const char *report = json_validate_report_json();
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
        } else {
            print_json(report, strlen(report), 0, &a->layout);
        }
        end_line();
        if (!valid && !a->shown && !a->lineno) /* the one report: the reason on standard error too */
            fail_lib("not valid");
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
        fprintf(out, "invalid (%s): %s", rule, json_last_error());
    }
    end_line();
    return valid ? ST_OK : ST_NO;
}

static long long diff_route(int fd, void *text) { return json_diff_fd(fd, text); }
static long long diff_patch_route(int fd, void *text) { return json_diff_patch_fd(fd, text); }

/* TYPE<TAB>PATH<TAB>A<TAB>B, the missing side empty; with --json one object
 * of the array, the values' texts as strings. */
static int diff_row(struct args *a, const struct field *f, int n) {
    const struct field *type = field_of(f, n, "type"), *path = field_of(f, n, "path");
    const struct field *side[2] = {field_of(f, n, "a"), field_of(f, n, "b")};
    int added = type && type->value_len == 7 && !memcmp(type->value, "\"added\"", 7);
    int removed = type && type->value_len == 9 && !memcmp(type->value, "\"removed\"", 9);
    int missing[2] = {added, removed};
    long long *count = a->state;
    if (a->json) {
        fputs((*count)++ ? ",{\"type\":" : "{\"type\":", out);
        fwrite(type ? type->value : "\"\"", 1, type ? type->value_len : 2, out);
        fputs(",\"path\":", out);
        fwrite(path ? path->value : "\"\"", 1, path ? path->value_len : 2, out);
        for (int s = 0; s < 2; s++) {
            fputs(s ? ",\"b\":" : ",\"a\":", out);
            if (missing[s] || !side[s])
                fputs("\"\"", out);
            else
                print_json_string(side[s]->value, side[s]->value_len);
        }
        putc('}', out);
        return ST_OK;
    }
    put_text(type);
    putc('\t', out);
    put_text(path);
    for (int s = 0; s < 2; s++) {
        putc('\t', out);
        if (!missing[s] && side[s])
            fwrite(side[s]->value, 1, side[s]->value_len, out);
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
    if (!strcmp(read_style, "bom"))
        return skip_bom(text);
    if (parse_text(text, file) != ST_OK)
        return NULL;
    const char *t = json_format("minify");
    if (t[0] == '\0' || (*strict = strdup(t)) == NULL) {
        fail_lib("cannot read B");
        return NULL;
    }
    return *strict;
}

int cmd_diff(struct args *a) {
    int dialect = strcmp(read_style, "bom") != 0;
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
            putc('[', out);
        rc = each_row(a, diff_route, (void *)b, diff_row, &entries);
        a->state = NULL;
        if (a->json && rc == ST_OK) {
            putc(']', out);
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
    if (json_parse_opts(line, read_style) != 0)
        return fail_lib("cannot load");
    if (strcmp(json_root_type(), "object") != 0)
        return fail_msg("not an object (to-csv --lines takes one object per line)");
    fputc(r->count++ ? ',' : '[', r->array);
    fwrite(line, 1, len, r->array);
    return ST_OK;
}

/* The CSV text of the array at path, whole, reals in their shortest form as
 * in the JSON the tool prints. */
static int csv_of(const char *path) {
    fflush(out);
    long long rows = json_to_csv_fd(fileno(out), path, KIVRANE_CSV_SHORTEST_REALS | KIVRANE_CSV_RECORDS);
    if (rows < 0)
        return fail_output("cannot write the CSV text");
    if (rows == 0 && strcmp(json_get(path), "[]") == 0)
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
        rc = path ? csv_of(path) : ST_FAIL;
        free(owned);
        return rc;
    }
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
        int built = json_parse(text) == 0 ? csv_of("$") : fail_lib("cannot load the records");
        where = saved;
        if (built != ST_OK)
            worst = built;
    }
    free(text);
    return worst;
}

/* from-csv --lines: each record on a line of its own. */
static int record_row(struct args *a, const struct field *f, int n) {
    const struct field *value = field_of(f, n, "value");
    if (value == NULL)
        return fail_msg("internal: a query row without a value");
    print_json(value->value, value->value_len, 0, &a->layout);
    end_line();
    return ST_OK;
}

int cmd_from_csv(struct args *a) {
    int fd = is_stdin(a->file) ? STDIN_FILENO : open(a->file, O_RDONLY);
    if (fd < 0)
        return fail_sys("cannot open", a->file);
    int flags = (a->strings ? KIVRANE_CSV_STRINGS : 0) | (a->rename_duplicates ? KIVRANE_CSV_RENAME_DUPLICATES : 0) |
                (a->loose_types ? 0 : KIVRANE_CSV_JSON_TYPES);
    int rc = json_from_csv_fd(fd, flags);
    if (fd != STDIN_FILENO)
        close(fd);
    if (rc != 0) {
        where = input_name(a->file);
        fail_lib("cannot read the CSV text");
        where = NULL;
        return ST_FAIL;
    }
    if (!a->lines)
        return print_document(&a->layout);
    return each_row(a, query_route, "$[]", record_row, NULL);
}

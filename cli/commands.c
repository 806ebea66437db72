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

/* Row tables of the library have fixed sizes; a full table may mean rows
 * were dropped, which the user should hear about. */
#define DIFF_ROWS_MAX 10000
#define SEARCH_ROWS_MAX 10000
#define QUERY_ROWS_MAX 4000

static void warn_if_full(int count, int max, const char *rows) {
    if (count >= max)
        warn_msg("the library keeps at most %d %s; any further ones were dropped", max, rows);
}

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

/* The current document in the asked layout, streamed by the library as it
 * walks the document; coloured on the way when asked. */
int print_document(const struct layout *l) {
    const char *style = style_of(l);
    fflush(out);
    if (!color_on)
        return json_write_fd(fileno(out), style) == 0 ? ST_OK : fail_output("cannot write the document");
    struct printer *p = printer_new(0, l);
    int consumer;
    long long rc = through_pipe(write_document, (void *)style, colour_chunk, p, &consumer);
    printer_end(p);
    if (consumer != ST_OK)
        return consumer;
    return rc == 0 ? ST_OK : fail_lib("cannot write the document");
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

int cmd_get(struct args *a) {
    const char *value = json_get(a->operand[0]);
    size_t len = strlen(value);
    if (len == 0)
        return fail_lib("cannot write the value");
    if (a->raw && value[0] == '"') { /* a string: its own text, from the library */
        const char *text = json_get_text(a->operand[0]);
        if (text[0] == '\0' && json_last_error()[0])
            return fail_lib("cannot write the text");
        fputs(text, out);
    } else {
        print_value(value, len, a);
    }
    end_line();
    return ST_OK;
}

int cmd_set(struct args *a) {
    int rc = a->text_value ? json_set_text(a->operand[0], a->operand[1]) : json_set(a->operand[0], a->operand[1]);
    if (rc != 0)
        return fail_lib("set failed");
    return emit_document(a);
}

int cmd_delete(struct args *a) {
    if (json_delete(a->operand[0]) != 0)
        return fail_lib("delete failed");
    return emit_document(a);
}

int cmd_merge(struct args *a) {
    char *patch = read_input(a->operand[0]);
    if (patch == NULL)
        return ST_FAIL;
    int rc = json_merge(patch);
    free(patch);
    return rc != 0 ? fail_lib("merge failed") : emit_document(a);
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
    if (parse_text(a->text, a->file) != ST_OK)
        return ST_FAIL;
    if (!a->check)
        return emit_document(a);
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

int cmd_flatten(struct args *a) {
    (void)a;
    const char *flat = json_flatten();
    if (flat[0] == '\0')
        return fail_lib("cannot write the flattened object");
    print_json(flat, strlen(flat), 0, &a->layout);
    end_line();
    return ST_OK;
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

int cmd_search(struct args *a) {
    if (json_search(a->search_mode, a->operand[0]) != 0)
        return fail_lib("search failed");
    int n = json_search_count();
    for (int i = 0; i < n; i++) {
        const char *key = json_search_field(i, "key");
        fputs(json_search_field(i, "path"), out);
        putc('\t', out);
        fputs(key, out);
        putc('\t', out);
        /* A key hit carries the member's JSON text, a value hit the bare
         * string: quote the latter, so the column is always JSON on one line. */
        const char *value = json_search_field(i, "value");
        if (key[0])
            fputs(value, out);
        else
            print_json_string(value, strlen(value));
        end_line();
    }
    warn_if_full(n, SEARCH_ROWS_MAX, "search hits");
    return n > 0 ? ST_OK : ST_NO;
}

/* The next element of a minified JSON array, from p (just past "[" or ",").
 * Query values come from the raw array this way, because it holds every value
 * whole, while a single result field is cut at 12287 bytes. */
static const char *next_element(const char *p, size_t *len) {
    const char *start = p;
    int depth = 0, in_string = 0;
    for (; *p; p++) {
        if (in_string) {
            if (*p == '\\' && p[1])
                p++;
            else if (*p == '"')
                in_string = 0;
        } else if (*p == '"') {
            in_string = 1;
        } else if (*p == '[' || *p == '{') {
            depth++;
        } else if (*p == ']' || *p == '}') {
            if (depth == 0)
                break;
            depth--;
        } else if (*p == ',' && depth == 0) {
            break;
        }
    }
    *len = (size_t)(p - start);
    return start;
}

int cmd_query(struct args *a) {
    if (json_query(a->operand[0]) != 0)
        return fail_lib("query failed");
    int n = json_query_count();
    const char *raw = json_query_raw();
    if (raw[0] == '\0')
        return fail_lib("cannot write the query results");
    int rc = ST_OK;
    if (a->array) {
        print_value(raw, strlen(raw), a);
        end_line();
    } else {
        const char *p = raw + 1; /* past "[" */
        for (int i = 0; i < n && *p && *p != ']'; i++) {
            size_t len;
            const char *value = next_element(p, &len);
            p = value + len + (value[len] == ',');
            if (a->paths) {
                fputs(json_query_field(i, "path"), out);
                putc('\t', out);
            }
            if (a->raw && value[0] == '"') {
                if (print_string_text(value, len) != 0) {
                    rc = fail_msg("path %s: string holds a NUL character", json_query_field(i, "path"));
                    continue;
                }
            } else {
                print_value(value, len, a);
            }
            end_line();
        }
    }
    warn_if_full(n, QUERY_ROWS_MAX, "query results");
    return rc;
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

int cmd_validate(struct args *a) {
    int valid = json_validate(a->text) == 0;
    const char *report = json_validate_report_json();
    if (report[0] != '[' || report[1] == ']')
        return fail_lib("cannot validate");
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

int cmd_diff(struct args *a) {
    if (load_document(a->operand[0]) != ST_OK)
        return ST_FAIL;
    char *other = read_input(a->operand[1]);
    if (other == NULL)
        return ST_FAIL;
    int rc = json_diff(other);
    free(other);
    if (rc != 0)
        return fail_lib("diff failed");
    static const char *const fields[] = {"type", "path", "a", "b"};
    int n = json_diff_count();
    if (a->json)
        putc('[', out);
    for (int i = 0; i < n; i++) {
        if (a->json)
            fputs(i ? ",{" : "{", out);
        for (int f = 0; f < 4; f++) {
            const char *value = json_diff_field(i, fields[f]);
            if (a->json) {
                fprintf(out, f ? ",\"%s\":" : "\"%s\":", fields[f]);
                print_json_string(value, strlen(value));
            } else {
                if (f)
                    putc('\t', out);
                fputs(value, out);
            }
        }
        if (a->json)
            putc('}', out);
        else
            end_line();
    }
    if (a->json) {
        putc(']', out);
        end_line();
    }
    warn_if_full(n, DIFF_ROWS_MAX, "diff entries");
    return n > 0 ? ST_NO : ST_OK;
}

/* to-csv --lines: every good line one record of one array. */
struct records {
    FILE *array;
    long count;
};

static int add_record(void *ctx, char *line, size_t len, long lineno) {
    struct records *r = ctx;
    (void)lineno;
    if (json_parse(line) != 0)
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
    long long rows = json_to_csv_fd(fileno(out), path, KIVRANE_CSV_SHORTEST_REALS);
    if (rows < 0)
        return fail_output("cannot write the CSV text");
    if (rows == 0 && strcmp(json_get(path), "[]") == 0)
        end_line(); /* the empty header line: every output ends with a line feed */
    return ST_OK;
}

int cmd_to_csv(struct args *a) {
    if (!a->lines) {
        int rc = load_document(a->file);
        return rc != ST_OK ? rc : csv_of(a->noperands ? a->operand[0] : "$");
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

int cmd_from_csv(struct args *a) {
    int fd = is_stdin(a->file) ? STDIN_FILENO : open(a->file, O_RDONLY);
    if (fd < 0)
        return fail_sys("cannot open", a->file);
    int flags = (a->strings ? KIVRANE_CSV_STRINGS : 0) | (a->rename_duplicates ? KIVRANE_CSV_RENAME_DUPLICATES : 0);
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
    const char *text = json_format(a->layout.sort_keys ? "sorted" : "minify");
    if (text[0] == '\0')
        return fail_lib("cannot write the document");
    for (const char *p = text + 1; *p && *p != ']';) {
        size_t len;
        const char *record = next_element(p, &len);
        p = record + len + (record[len] == ',');
        print_json(record, len, 0, &a->layout);
        end_line();
    }
    return ST_OK;
}

// SPDX-License-Identifier: MIT
/* The commands of the kivrane tool. Each runs on the input at hand: the
 * current document (loaded by the driver in kivrane.c), or the text in
 * a->text, or an input it reads itself. */
#define _XOPEN_SOURCE 700

#include <stdlib.h>
#include <string.h>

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

/* The current document in the asked layout. The library prints the pretty
 * form with four spaces and the minified and sorted forms; other layouts are
 * the minified (or sorted) text laid out anew. */
int print_document(const struct layout *l) {
    int library_pretty = l->pretty && !l->sort_keys && !l->tab && l->indent == 4;
    const char *text = json_format(library_pretty ? "pretty" : l->sort_keys ? "sorted" : "minify");
    if (text[0] == '\0')
        return fail_lib("cannot write the document");
    print_json(text, strlen(text), l->pretty && !library_pretty, l);
    end_line();
    return ST_OK;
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
    return print_document(&a->layout);
}

int cmd_delete(struct args *a) {
    if (json_delete(a->operand[0]) != 0)
        return fail_lib("delete failed");
    return print_document(&a->layout);
}

int cmd_merge(struct args *a) {
    char *patch = read_input(a->operand[0]);
    if (patch == NULL)
        return ST_FAIL;
    int rc = json_merge(patch);
    free(patch);
    return rc != 0 ? fail_lib("merge failed") : print_document(&a->layout);
}

int cmd_format(struct args *a) {
    if (parse_text(a->text, a->file) != ST_OK)
        return ST_FAIL;
    if (!a->check)
        return print_document(&a->layout);
    /* Is the text already what format prints? The library's text, with the
     * tool's final line feed, against the file's bytes. */
    char *formatted = NULL;
    size_t size = 0;
    FILE *saved = out;
    int saved_color = color_on;
    out = open_memstream(&formatted, &size);
    if (out == NULL) {
        out = saved;
        return fail_msg("out of memory");
    }
    color_on = 0;
    int rc = print_document(&a->layout);
    int bad = fclose(out) != 0;
    out = saved;
    color_on = saved_color;
    if (rc == ST_OK && bad)
        rc = fail_msg("out of memory");
    if (rc == ST_OK) {
        int same = strlen(a->text) == size && memcmp(a->text, formatted, size) == 0;
        put_prefix(a);
        fputs(same ? "formatted" : "not formatted", out);
        end_line();
        rc = same ? ST_OK : ST_NO;
    }
    free(formatted);
    return rc;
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
        return fail_lib("cannot write the CSV text");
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
    char *csv = read_input(a->file);
    if (csv == NULL)
        return ST_FAIL;
    int rc = json_from_csv(csv);
    free(csv);
    if (rc != 0)
        return fail_lib("cannot read the CSV text");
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

// SPDX-License-Identifier: MIT
/* The commands of the kivrane tool (commands.c), for the table in kivrane.c. */
#ifndef KIVRANE_CLI_COMMANDS_H
#define KIVRANE_CLI_COMMANDS_H

#include "cli.h"
#include "kivrane_doc.h"

int print_document(const struct layout *l);
/* The loaded document of a large FILE in layout l by the workers, in pieces
 * of its largest array (print_spread.c): the bytes print_document writes.
 * The status, or -1 when it is better printed by one call (small, colour,
 * no workers, no array to cut, an edited document), nothing then written. */
int print_spread(const struct args *a, const struct layout *l);

int cmd_type(struct args *a);
int cmd_jsonpath(struct args *a);
/* Reads EXPR before any input: ST_OK, or ST_FAIL after its message. */
int jsonpath_check(const char *expr);
int cmd_get(struct args *a);
int cmd_set(struct args *a);
int cmd_insert(struct args *a);
int cmd_append(struct args *a);
int cmd_delete(struct args *a);
int cmd_merge(struct args *a);
int cmd_patch(struct args *a);
int cmd_format(struct args *a);
int cmd_validate(struct args *a);
int cmd_diff(struct args *a);
int cmd_to_csv(struct args *a);
int cmd_from_csv(struct args *a);
int cmd_flatten(struct args *a);
int cmd_unflatten(struct args *a);
int cmd_search(struct args *a);
int cmd_stats(struct args *a);
int cmd_query(struct args *a);

/* ---- the pieces --elements (elements.c) runs a command from ---------------- */

/* A row route: the library call that walks the document, giving rows to fn;
 * and what the tool does with each row. */
typedef long long (*each_fn)(void *rctx, kivrane_row_fn fn, void *fctx);
typedef int (*row_fn)(struct args *a, const kivrane_row *row);
/* Runs route, handing each of its rows to row. ST_OK, or ST_FAIL after a
 * message; *count (when given) gets the number of rows. */
int each_row(struct args *a, each_fn route, void *rctx, row_fn row, long long *count);

/* While elements_rows_on, each_row hands row on as element_row makes it
 * (into *moved: the element's path in the whole document), NULL when memory
 * runs out. */
extern _Thread_local int elements_rows_on;
const kivrane_row *element_row(const kivrane_row *row, kivrane_row *moved);

const char *style_of(const struct layout *l); /* the library's style for a layout, a line feed after */
struct search_job {
    const char *mode, *pattern;
};
long long search_each(void *job, kivrane_row_fn fn, void *fctx);
long long query_each(void *query, kivrane_row_fn fn, void *fctx);
long long jsonpath_each(void *expr, kivrane_row_fn fn, void *fctx);
int search_row(struct args *a, const kivrane_row *row);
int named_row(struct args *a, const kivrane_row *row); /* search --jsonl among several inputs */
struct query_out {
    struct printer *array; /* --array: the values into one array */
    int rc;
};
int query_row(struct args *a, const kivrane_row *row); /* query and jsonpath results */
void query_begin(struct args *a, struct query_out *q);
int query_end(struct args *a, int rc);
int print_stats(struct args *a, const char *stats);
/* The bound a pretty form must stay under for an input of that size, and
 * the refusal of one that would pass it (value: the command prints values). */
long long bound_for(long long input);
int refuse_pretty(const struct args *a, long long bound, long long input, int value);
int print_validation(struct args *a, int valid, const char *report, const char *reason);

/* to-csv --lines from a regular file, read twice in memory that does not
 * grow with it; *handled 0 (nothing done) for a pipe. */
int csv_of_lines(struct args *a, int *handled);

/* --elements PATH: the command run on the array at PATH element by element. */
int run_elements(struct args *a, int (*run)(struct args *a));

#endif

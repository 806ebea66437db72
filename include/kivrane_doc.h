// SPDX-License-Identifier: MIT
/*
 * kivrane documents as handles, rows to callbacks, and error codes.
 * Includes <kivrane.h> and <kivrane_stream.h>.
 *
 * Documents
 *   A kivrane_doc holds all that a call changes: its current JSON document,
 *   its error text and code, its output buffer, row tables, kept query
 *   program and caches. kivrane_VERB(d, ...) is json_VERB(...) on d: the same
 *   results, messages, limits and lifetimes, with "the shared output buffer"
 *   and "static buffer" meaning d's own. A text a call returns lives until
 *   the next call on the same document.
 *   Calls on different documents may run at the same time on different
 *   threads, with no lock between them; calls on one document are
 *   serialised by the host. For several threads reading one loaded
 *   document, kivrane_doc_view gives each a handle of its own on it. The json_ calls of kivrane.h and kivrane_stream.h
 *   work on one process-wide default document, which is none of those made
 *   by kivrane_doc_new.
 *   Every kivrane_ call given a NULL document fails at once (-1, "" or 0 for
 *   a count) and writes nothing; kivrane_error(NULL) says "null document".
 *   The kr_ routines of kivrane_kr.h work on the document of the call in
 *   progress (in a row callback, the walk's own), else the default one.
 *
 * Rows to a callback
 *   The _each calls hand every row of a search, a diff, a flatten or a query
 *   to fn, one at a time, in the order of the fixed tables, with no limit on
 *   the rows or on the lengths of their texts (the paths and values of the
 *   descriptor routes of kivrane_stream.h). A row's texts are valid during
 *   the call of fn only. fn may call any other document, or the default one,
 *   but not the document being walked.
 *   They return the number of rows given to fn, or -1 on failure (the
 *   message in the error text; rows given before it stay given; "null
 *   callback" when fn is NULL, checked after the call's own arguments). When fn
 *   returns non-zero the walk stops at once: the call returns
 *   -2 - (rows given, the stopping one included), that is, -3 when fn stopped
 *   at the first row; kivrane_rows_stopped_after() turns such a result back
 *   into the count. A stop is no failure: the error text is "".
 */
#ifndef KIVRANE_DOC_H
#define KIVRANE_DOC_H

#include <stddef.h>

#include "kivrane.h"
#include "kivrane_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- error codes ----------------------------------------------------------
 * Every message the library writes comes with one of these; "" comes with
 * KIVRANE_OK. A host tells failures apart by code, never by matching text. */
enum kivrane_error_code {
    KIVRANE_OK = 0,              /* the last call succeeded */
    KIVRANE_ERR_NOT_FOUND = 1,   /* a path, key or index names nothing */
    KIVRANE_ERR_ARGUMENT = 2,    /* a bad argument: NULL or empty input, a path
                                    or query that does not read, an unknown mode,
                                    style, flag or descriptor */
    KIVRANE_ERR_PARSE = 3,       /* a JSON or CSV text that does not read, or
                                    breaks a validation rule */
    KIVRANE_ERR_TYPE = 4,        /* a value of another type than the call needs,
                                    or one with no JSON text (a NaN a host put in) */
    KIVRANE_ERR_TOO_LARGE = 5,   /* a result, path or nesting past a limit */
    KIVRANE_ERR_MEMORY = 6,      /* memory ran out */
    KIVRANE_ERR_IO = 7,          /* a file or descriptor could not be read or written */
    KIVRANE_ERR_NO_DOCUMENT = 8, /* "no document loaded" */
    KIVRANE_ERR_INTERNAL = 9,    /* "internal: ..." and "query evaluation failed" */
    KIVRANE_ERR_OTHER = 10       /* a message a host wrote with kr_set_error */
};

/* ---- documents ------------------------------------------------------------ */

typedef struct kivrane_doc kivrane_doc;

/* A new, empty document (none loaded); NULL when memory runs out. Free it
 * with kivrane_doc_free. Its tables and buffers are made when a call first
 * needs them. */
KR_API kivrane_doc *kivrane_doc_new(void);
/* Frees d and everything it holds (its texts are invalid afterwards).
 * Harmless for NULL. Never from inside a call on d. */
KR_API void kivrane_doc_free(kivrane_doc *d);

/* A new handle on d's document as it is loaded, for reading it on another
 * thread: the view shares d's loaded form (no copy) and has its own error
 * text, output buffer, tables and caches, so calls on d and on each of its
 * views may run at the same time on different threads, with no lock
 * between them. Each view is a document of its own from then on: loading,
 * editing or unloading it, or d, leaves the others as they were (an edit
 * copies the form for the one edited first), and the shared form is freed
 * with the last handle that holds it, in whatever order they are freed.
 * Free it with kivrane_doc_free. NULL on failure, with d's error text:
 * "no document loaded"; "the document has been edited: only a loaded one
 * can be viewed" (d's document is in its editable form, which calls on d
 * change; load it again, or view it before editing); "out of memory".
 * NULL for a NULL d, with nothing written. A call on d, serialised with
 * d's other calls; on success d's error text is "". */
KR_API kivrane_doc *kivrane_doc_view(kivrane_doc *d);

/* The message of d's latest failure, "" after a call that succeeded; never
 * NULL. "null document" for NULL. */
KR_API const char *kivrane_error(const kivrane_doc *d);
/* The code that came with that message (enum kivrane_error_code);
 * KIVRANE_ERR_ARGUMENT for NULL. */
KR_API int kivrane_error_code(const kivrane_doc *d);
/* The code of json_last_error()'s message, on the default document. */
KR_API int json_last_error_code(void);

/* ---- rows ----------------------------------------------------------------- */

enum kivrane_row_kind {
    KIVRANE_ROW_QUERY = 1,        /* path, value */
    KIVRANE_ROW_SEARCH_KEY = 2,   /* path, key, value (the member's value) */
    KIVRANE_ROW_SEARCH_VALUE = 3, /* path, value (the string found) */
    KIVRANE_ROW_DIFF_ADDED = 4,   /* path, b */
    KIVRANE_ROW_DIFF_REMOVED = 5, /* path, a */
    KIVRANE_ROW_DIFF_CHANGED = 6, /* path, a, b */
    KIVRANE_ROW_FLATTEN = 7,      /* path, value */
    KIVRANE_ROW_JSONPATH = 8      /* path (normalized, as RFC 9535 writes it), value */
};

/* One row. Each text is a pointer and a length (it may hold NUL bytes and
 * is not NUL-terminated); a field the row has not is NULL with length 0.
 * path: "$"-rooted, each key as a step that reads back through json_get
 * (".key", or ["key"] with JSON escapes). key: a key's bytes as they are.
 * value, a, b: minified JSON text. Valid during the callback only. */
typedef struct kivrane_row {
    int kind; /* enum kivrane_row_kind */
    const char *path;
    size_t path_len;
    const char *key;
    size_t key_len;
    const char *value;
    size_t value_len;
    const char *a;
    size_t a_len;
    const char *b;
    size_t b_len;
} kivrane_row;

/* Called once per row with the host's ctx; 0 goes on, non-zero stops. */
typedef int (*kivrane_row_fn)(void *ctx, const kivrane_row *row);

/* The rows given before a stop, from an _each call's result r < -2. */
#define kivrane_rows_stopped_after(r) (-2 - (r))

/* The rows of json_query(query), json_search(mode, pattern),
 * json_diff(text) and json_flatten(), each walk's checks and messages as
 * those calls have them (json_flatten's {"$":ROOT} row included), to fn.
 * They leave the fixed tables of those calls as they are. */
KR_API long long json_query_each(const char *query, kivrane_row_fn fn, void *ctx);
KR_API long long json_search_each(const char *mode, const char *pattern, kivrane_row_fn fn, void *ctx);
KR_API long long json_diff_each(const char *text, kivrane_row_fn fn, void *ctx);
KR_API long long json_flatten_each(kivrane_row_fn fn, void *ctx);
/* The rows of json_flatten_flags_fd(fd, flags | KIVRANE_FLATTEN_LINES) to
 * fn: with KIVRANE_FLATTEN_KEEP_EMPTY an empty array or object is a row of
 * its own; flags 0 gives json_flatten_each's rows. "unknown flags: N" for
 * any other flag (KIVRANE_FLATTEN_LINES included: rows are always lines). */
KR_API long long json_flatten_flags_each(int flags, kivrane_row_fn fn, void *ctx);

/* The nodes of json_jsonpath_fd(fd, expr) (kivrane_stream.h) to fn, one row
 * each: its normalized path and its value, in the order the RFC gives, with
 * that call's checks and messages. */
KR_API long long json_jsonpath_each(const char *expr, kivrane_row_fn fn, void *ctx);

/* ---- the calls on a document ----------------------------------------------
 * Each as the json_ call of the same verb (kivrane.h, kivrane_stream.h, and
 * the _each calls above), on d. */
KR_API int kivrane_parse(kivrane_doc *d, const char *text);
KR_API int kivrane_parse_file(kivrane_doc *d, const char *path);
KR_API int kivrane_parse_fd(kivrane_doc *d, int fd);
KR_API int kivrane_parse_opts(kivrane_doc *d, const char *text, int flags);
KR_API int kivrane_parse_file_opts(kivrane_doc *d, const char *path, int flags);
KR_API int kivrane_parse_fd_opts(kivrane_doc *d, int fd, int flags);
KR_API const char *kivrane_root_type(kivrane_doc *d);
KR_API const char *kivrane_get(kivrane_doc *d, const char *path);
KR_API const char *kivrane_extract(kivrane_doc *d, const char *path);
KR_API const char *kivrane_get_text(kivrane_doc *d, const char *path);
KR_API const char *kivrane_get_long_path(kivrane_doc *d, const char *path);
KR_API const char *kivrane_pointer_get(kivrane_doc *d, const char *pointer);
KR_API const char *kivrane_pointer_path(kivrane_doc *d, const char *pointer);
KR_API int kivrane_get_fd(kivrane_doc *d, int fd, const char *path, const char *style);
KR_API long long kivrane_printed_size(kivrane_doc *d, const char *path, const char *style, long long at_most);
KR_API int kivrane_set(kivrane_doc *d, const char *path, const char *value_json);
KR_API int kivrane_set_text(kivrane_doc *d, const char *path, const char *text);
KR_API int kivrane_replace(kivrane_doc *d, const char *path, const char *value_json);
KR_API int kivrane_append(kivrane_doc *d, const char *path, const char *value_json);
KR_API int kivrane_delete(kivrane_doc *d, const char *path);
KR_API const char *kivrane_format(kivrane_doc *d, const char *mode);
KR_API int kivrane_write_fd(kivrane_doc *d, int fd, const char *style);
KR_API int kivrane_write_range_fd(kivrane_doc *d, int fd, const char *path, long long from, long long to,
                                  const char *style);
KR_API int kivrane_save_file(kivrane_doc *d, const char *path, const char *style);
KR_API int kivrane_validate(kivrane_doc *d, const char *text);
KR_API int kivrane_validate_fd(kivrane_doc *d, int fd);
KR_API const char *kivrane_validate_report_json(kivrane_doc *d);
KR_API int kivrane_diff(kivrane_doc *d, const char *text);
KR_API int kivrane_diff_count(kivrane_doc *d);
KR_API const char *kivrane_diff_field(kivrane_doc *d, int index, const char *field);
KR_API long long kivrane_diff_fd(kivrane_doc *d, int fd, const char *text);
KR_API long long kivrane_diff_each(kivrane_doc *d, const char *text, kivrane_row_fn fn, void *ctx);
KR_API int kivrane_merge(kivrane_doc *d, const char *text);
KR_API int kivrane_merge_patch(kivrane_doc *d, const char *patch);
KR_API int kivrane_patch(kivrane_doc *d, const char *patch);
KR_API long long kivrane_diff_patch_fd(kivrane_doc *d, int fd, const char *text);
KR_API const char *kivrane_to_csv(kivrane_doc *d, const char *path);
KR_API long long kivrane_to_csv_fd(kivrane_doc *d, int fd, const char *path, int flags);
KR_API int kivrane_from_csv(kivrane_doc *d, const char *csv);
KR_API int kivrane_from_csv_fd(kivrane_doc *d, int fd, int flags);
KR_API int kivrane_from_csv_file(kivrane_doc *d, const char *path, int flags);
KR_API long long kivrane_from_csv_write_fd(kivrane_doc *d, int fd, const char *head, size_t head_len, const char *text,
                                          size_t len, const char *style, int flags);
KR_API const char *kivrane_flatten(kivrane_doc *d);
KR_API long long kivrane_flatten_fd(kivrane_doc *d, int fd);
KR_API long long kivrane_flatten_object_fd(kivrane_doc *d, int fd);
KR_API long long kivrane_flatten_each(kivrane_doc *d, kivrane_row_fn fn, void *ctx);
KR_API long long kivrane_flatten_flags_each(kivrane_doc *d, int flags, kivrane_row_fn fn, void *ctx);
KR_API long long kivrane_flatten_flags_fd(kivrane_doc *d, int fd, int flags);
KR_API int kivrane_unflatten(kivrane_doc *d, const char *text);
KR_API long long kivrane_jsonpath_fd(kivrane_doc *d, int fd, const char *expr);
KR_API long long kivrane_jsonpath_each(kivrane_doc *d, const char *expr, kivrane_row_fn fn, void *ctx);
KR_API int kivrane_search(kivrane_doc *d, const char *mode, const char *pattern);
KR_API int kivrane_search_count(kivrane_doc *d);
KR_API const char *kivrane_search_field(kivrane_doc *d, int index, const char *field);
KR_API long long kivrane_search_fd(kivrane_doc *d, int fd, const char *mode, const char *pattern);
KR_API long long kivrane_search_each(kivrane_doc *d, const char *mode, const char *pattern, kivrane_row_fn fn,
                                     void *ctx);
KR_API const char *kivrane_stats_json(kivrane_doc *d);
KR_API int kivrane_query(kivrane_doc *d, const char *query);
KR_API int kivrane_query_count(kivrane_doc *d);
KR_API const char *kivrane_query_field(kivrane_doc *d, int index, const char *name);
KR_API const char *kivrane_query_raw(kivrane_doc *d);
KR_API long long kivrane_query_fd(kivrane_doc *d, int fd, const char *query);
KR_API long long kivrane_query_each(kivrane_doc *d, const char *query, kivrane_row_fn fn, void *ctx);
/* As json_unload on d: its document and what it keeps for the next call go;
 * d itself stays usable. */
KR_API void kivrane_unload(kivrane_doc *d);

#ifdef __cplusplus
}
#endif

#endif /* KIVRANE_DOC_H */

// SPDX-License-Identifier: MIT
// Where a walk hands its rows: the capped table of its entry point, a
// descriptor as JSON Lines (one object per row) or as the members of one
// object, or a host's callback (one kivrane_row per row). Each feature's walk
// takes a kr_rows and asks it, for every row, whether to fill its table or
// write; the walk itself is the same either way, and the callback sees the
// rows a descriptor would get, field by field instead of as text.
#ifndef KIVRANE_ROWS_H
#define KIVRANE_ROWS_H

#include "output.h"
#include "fdout.h"
#include "print.h"

// One field of a row for a callback: a text of its own (ptr), or bytes
// gathered in the writer's buffer from off (which may move as it grows).
struct kr_row_field {
    const char *ptr;
    size_t off;
    size_t len;
    bool set;
};
enum { KR_ROW_PATH, KR_ROW_KEY, KR_ROW_VALUE, KR_ROW_A, KR_ROW_B, KR_ROW_FIELDS, KR_ROW_TYPE = KR_ROW_FIELDS };

struct kr_rows {
    kr_fdout *out = nullptr; // NULL: the feature's fixed table, with its limits and cuts
    bool object = false;     // out: members of one object ("PATH":VALUE) instead of JSON Lines
    long long count = 0;     // rows written to out
    bool failed = false;     // a write failed or a value could not be written (message written)
    // The values lie in the loaded document in its reader's form (kr_doc_imut):
    // their strings are known to be UTF-8 and are not checked again.
    bool strict = false;
    // A callback route: out gathers in memory, and each row goes to fn.
    kivrane_row_fn fn = nullptr;
    void *ctx = nullptr;
    bool stopped = false; // fn asked to stop (no failure; the walk ends at once)
    bool each = false;    // set before kr_rows_begin: the rows go to fn, not to a descriptor
    int kind = 0;         // the rows' kind; a search's and a diff's are told per row
    int field = KR_ROW_PATH;
    kr_row_field fields[KR_ROW_FIELDS] = {};
    // out: the rows are the operations of one JSON Patch ("[", the
    // operations one a line, "]"), their paths JSON Pointers.
    bool patch = false;
    // Flatten: empty arrays and objects are leaves too, and a first key "$"
    // is quoted, so that nothing is lost and the object reads back.
    bool keep_empty = false;
};

// True when the rows go to the table (no descriptor).
inline bool kr_rows_table(const kr_rows *r) { return !r->out; }

// The path rule for the walk's result paths: the table's bound, or whole
// paths with quoted key steps for a descriptor.
inline kr_path_rule kr_rows_rule(const kr_rows *r, kr_path_rule table_rule) {
    return r->out ? (r->patch ? KR_PATH_POINTER : KR_PATH_QUOTED) : table_rule;
}

// Writes the start of a JSON Lines field: {"NAME": for the first, ,"NAME":
// after. false (and failed set) when the write fails.
bool kr_rows_field(kr_rows *r, const char *name, bool first);
// A field's value: v as minified JSON, or null when v is NULL.
bool kr_rows_value(kr_rows *r, yyjson_val *v);
// A field's value: n bytes of text as a JSON string.
bool kr_rows_text(kr_rows *r, const char *s, size_t n);
// The path field of a row ("path":"..."); fails with "out of memory" when
// the path ran out of memory while it grew.
bool kr_rows_path(kr_rows *r, const kr_path *p, bool first);
// Ends a row: "}" and a line feed; counts it.
bool kr_rows_end(kr_rows *r);
// n bytes as they stand (a patch's brackets and separators).
bool kr_rows_put(kr_rows *r, const char *s, size_t n);

// Starts a route's writer on fd into r (with the message on failure).
bool kr_rows_open(kr_rows *r, kr_fdout *o, int fd);
// Readies r for a callback route: rows of kind go to fn with ctx once
// kr_rows_begin starts it (fn is checked there: "null callback").
void kr_rows_each(kr_rows *r, int kind, kivrane_row_fn fn, void *ctx);
// Starts the route r was readied for: the callback (kr_rows_each), else
// the writer on fd (kr_rows_open).
bool kr_rows_begin(kr_rows *r, kr_fdout *o, int fd);
// The result of an _each entry point once its walk has ended: the rows
// given, or the stop's -2 - rows (the error text cleared: a stop is no
// failure), or -1 after a failure whose message ok false left (or "out of
// memory" when the walk ran out of it quietly).
long long kr_rows_each_result(kr_rows *r, bool ok);

#endif

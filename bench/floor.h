// SPDX-License-Identifier: MIT
// The raw yyjson floor of every entry point: the same work, with the same
// result, done the leanest way yyjson allows and without the library's
// bookkeeping. The benchmark times each entry point next to its floor, and
// checks once that both give the same output, so the ratio compares like
// with like.
#ifndef KIVRANE_BENCH_FLOOR_H
#define KIVRANE_BENCH_FLOOR_H

#include <stddef.h>
#include <yyjson.h>

// The floor's own output buffer, the counterpart of the library's.
const char *fl_text(void);
size_t fl_len(void);

// Reads text strictly into an immutable document with the library's
// allocator, which replaces the previous one (the floor's own current
// document): the same work as a load, which keeps the reader's form.
void fl_parse(const char *text);
void fl_parse_release(void);
yyjson_doc *fl_current(void);

// The floors below work on doc (the library's current document, so both
// sides see the same data) and leave their text in fl_text(). Readers take
// the immutable form a load leaves; edits take the mutable one.
void fl_get(yyjson_doc *doc, const char *pointer);
// Puts value_json under key in the object at parent_pointer.
void fl_set(yyjson_mut_doc *doc, const char *parent_pointer, const char *key, const char *value_json);
// Removes every member key of the object at parent_pointer; returns the
// removed key and value so the caller can put them back.
void fl_delete(yyjson_mut_doc *doc, const char *parent_pointer, const char *key, yyjson_mut_val **k,
               yyjson_mut_val **v);
void fl_format(yyjson_doc *doc, yyjson_write_flag flags);
// A mutable copy of doc, its members relinked in key order, then written.
void fl_format_sorted(yyjson_doc *doc);
// 0 when valid (no duplicate keys in objects of at most 511 members, no
// value deeper than 512 levels), -1 otherwise.
int fl_validate(const char *text);
// Number of differences between doc and text (0 or 1: the floor stops at
// the first, which is all an equal pair of documents needs).
int fl_diff_equal(yyjson_doc *doc, const char *text);
void fl_merge(yyjson_mut_doc *doc, const char *patch_json);
void fl_stats(yyjson_doc *doc);
void fl_flatten(yyjson_doc *doc);
// Hits of the key or value search for pattern (bounded at 10000).
int fl_search(yyjson_doc *doc, bool keys, bool values, const char *pattern);
void fl_to_csv(yyjson_doc *doc, const char *pointer);
// Builds the array of records from csv into the floor's current document.
void fl_from_csv(const char *csv);
// The three query shapes: a field chain, a filter on a member with a field
// taken, and a map of one member over an array. Each stores every result as
// a document of its own with its path (at most 4000), as the query table
// does, and returns the number of results.
int fl_query_chain(yyjson_doc *doc, const char *k1, const char *k2);
int fl_query_filter(yyjson_doc *doc, const char *arr, const char *num_key, double above, const char *take);
int fl_query_map(yyjson_doc *doc, const char *arr, const char *take);
// The last query's results as one minified JSON array, into fl_text().
void fl_query_raw(void);
// The path of the last query's result i, "" past the last.
const char *fl_query_path(int i);
// The document fl_from_csv built, minified, into fl_text().
void fl_doc_text(void);

#endif

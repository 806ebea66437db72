// SPDX-License-Identifier: MIT
// JSONPath as RFC 9535 defines it: an expression is read into a program
// (jp_read), which is then run over a value (jp_run), handing every node of
// the nodelist, in the nodelist's order, to a sink with its normalized path.
// Beside the library's own query language, sharing nothing with it.
#ifndef KIVRANE_JSONPATH_H
#define KIVRANE_JSONPATH_H

#include "features/features.h"

// Filter expressions nest (parentheses, filters inside filters, function
// arguments); reading and running them recurses once per level, so the
// nesting is capped: a few hundred bytes of stack a level, far below any
// thread's stack at this cap, and far beyond any expression written by hand.
#define KR_JP_NEST_MAX 256

// The exact integers of I-JSON, the range of indexes and slice bounds.
#define KR_JP_INT_MAX ((int64_t)9007199254740991) // 2^53 - 1

struct kr_re; // a compiled I-Regexp (iregexp.cpp)

enum kr_jp_sel_kind { KR_JP_NAME, KR_JP_WILD, KR_JP_INDEX, KR_JP_SLICE, KR_JP_FILTER };
enum kr_jp_fn { KR_JP_LENGTH, KR_JP_COUNT, KR_JP_MATCH, KR_JP_SEARCH, KR_JP_VALUE };
enum kr_jp_op { KR_JP_EQ, KR_JP_NE, KR_JP_LT, KR_JP_LE, KR_JP_GT, KR_JP_GE };
enum kr_jp_expr_kind {
    KR_JP_OR,
    KR_JP_AND,
    KR_JP_NOT,
    KR_JP_CMP,
    KR_JP_QUERY, // a query: an existence test, or an argument
    KR_JP_LIT,   // a literal
    KR_JP_CALL,  // a function expression
};
enum kr_jp_lit_kind { KR_JP_L_NULL, KR_JP_L_TRUE, KR_JP_L_FALSE, KR_JP_L_INT, KR_JP_L_UINT, KR_JP_L_REAL, KR_JP_L_STR };

struct kr_jp_expr;

struct kr_jp_sel {
    int kind;
    const char *name; // KR_JP_NAME: the decoded name (any bytes), name_len of them
    size_t name_len;
    int64_t index;             // KR_JP_INDEX
    int64_t start, end, step;  // KR_JP_SLICE
    bool has_start, has_end;
    kr_jp_expr *filter;        // KR_JP_FILTER
};

struct kr_jp_seg {
    bool desc; // a descendant segment (..)
    kr_jp_sel *sels;
    size_t n;
};

struct kr_jp_query {
    bool rel;      // starts at @ rather than $
    bool singular; // names and indexes only, in child segments of one selector
    kr_jp_seg *segs;
    size_t n;
};

struct kr_jp_lit {
    int kind;
    int64_t i;
    uint64_t u;    // KR_JP_L_UINT: an integer above INT64_MAX, as the reader keeps it
    double d;
    const char *s; // KR_JP_L_STR: decoded, len bytes
    size_t len;
};

struct kr_jp_expr {
    int kind;
    int op;               // KR_JP_CMP: kr_jp_op; KR_JP_CALL: kr_jp_fn
    size_t at;            // offset in the expression text, for messages
    kr_jp_expr *a, *b;    // operands; the arguments of a call
    // KR_JP_AND, KR_JP_OR: the operands are a list from a, linked by next (a
    // chain of any length is evaluated in a loop, not by recursion); b unused.
    kr_jp_expr *next;
    kr_jp_query *q;       // KR_JP_QUERY
    kr_jp_lit lit;        // KR_JP_LIT
    kr_re *re;            // match/search with a literal pattern: compiled once (NULL: not I-Regexp)
};

// A read expression. Its parts live in blocks the program owns.
struct kr_jp_prog {
    kr_jp_query *query = nullptr;
    kr_vec<void *> blocks;
    kr_vec<kr_re *> res; // compiled literal patterns
    kr_jp_prog() = default;
    kr_jp_prog(const kr_jp_prog &) = delete;
    kr_jp_prog &operator=(const kr_jp_prog &) = delete;
    ~kr_jp_prog();
};

// Reads expr into prog. false with "jsonpath: WHAT at offset N" (N counts
// bytes from 0), or "out of memory".
bool kr_jp_read(const char *expr, size_t len, kr_jp_prog *prog);

// Where the nodes go: called once per node with its normalized path
// ($['a'][0]: path_len bytes, not NUL-terminated; NULL when the run was
// asked for no paths) and its value; non-zero stops the run.
typedef int (*kr_jp_sink_fn)(void *ctx, const char *path, size_t path_len, yyjson_val *val);

// Runs prog over root (which both $ and, at the top, the first node are),
// handing each node to fn. true when the run ended or fn stopped it; false
// with the message ("out of memory", or a regular expression refused as too
// large). Any depth: the walk keeps its own stack, one record a level
// (88 bytes).
bool kr_jp_run(const kr_jp_prog *prog, yyjson_val *root, bool paths, kr_jp_sink_fn fn, void *ctx);

// The checks every JSONPath route makes, in the order the public header
// gives (route.cpp): expr read into prog, a document loaded, its read-only
// snapshot taken into snap, which the caller holds for the run. false with
// the message. A route is then kr_jp_run with a sink of its own: the
// descriptor route's writes JSON Lines rows; a callback route hands each
// node's path and value to the host's function the same way.
bool kr_jsonpath_start(const char *expr, kr_jp_prog *prog, kr_snapshot_ptr *snap);

// ---- I-Regexp (iregexp.cpp) ----

enum { KR_RE_OK, KR_RE_INVALID, KR_RE_TOO_LARGE, KR_RE_NOMEM };
// Compiles the I-Regexp pattern (len bytes of UTF-8) into *out; KR_RE_OK, or
// why not (*out NULL).
int kr_re_compile(const char *pattern, size_t len, kr_re **out);
void kr_re_free(kr_re *re);
// Whether text (len bytes of UTF-8) matches re as a whole (anchored), or
// holds a part that matches (search). Linear in the text: at most one visit
// of each state per character. -1 when memory for the state sets runs out.
int kr_re_match(const kr_re *re, const char *text, size_t len, bool anchored);

#endif

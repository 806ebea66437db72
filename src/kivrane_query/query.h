// SPDX-License-Identifier: MIT
// The query language inside the library: tokens, programs, the evaluator's
// value sets and document pool, the result table. Not installed.
#ifndef KIVRANE_QUERY_H
#define KIVRANE_QUERY_H

#include <stdint.h>

#include "features/features.h"

#define KR_QIDENT_SIZE 128
#define KR_QSTR_SIZE 512
#define KR_QPATH_SIZE KR_PATH_SIZE // a result path holds at most 4095 bytes
#define KR_QMAX KIVRANE_QUERY_ROWS_MAX // results kept by one query
#define KR_QTEXT_SIZE (KIVRANE_QUERY_FIELD_MAX + 1) // with its NUL
// Filters inside filters and map(...) inside map(...) recurse while parsing,
// evaluating and freeing; this bound keeps that recursion far from any stack.
#define KR_QNEST_MAX 256

// ---- tokens (lexer.cpp) ----

enum {
    KR_TOK_END = 0,
    KR_TOK_ROOT = 1,
    KR_TOK_DOT = 2,
    KR_TOK_LBRACKET = 3,
    KR_TOK_RBRACKET = 4,
    KR_TOK_LPAREN = 5,
    KR_TOK_RPAREN = 6,
    KR_TOK_PIPE = 7,
    KR_TOK_QUESTION = 8,
    KR_TOK_IDENT = 9,
    KR_TOK_NUMBER = 10,
    KR_TOK_STRING = 11,
    KR_TOK_EQ = 12,
    KR_TOK_NE = 13,
    KR_TOK_LT = 14,
    KR_TOK_LE = 15,
    KR_TOK_GT = 16,
    KR_TOK_GE = 17,
};

// One query being read. Zero it (its token buffers may be left as they are:
// each is written before it is read) and point cur at the text before the
// first kr_p_next; the text must stay unchanged while the record is in use.
struct kr_parser {
    const char *cur;           // first byte not yet consumed
    uint32_t kind;             // KR_TOK_* of the current token
    char ident[KR_QIDENT_SIZE]; // identifier token: its first 127 bytes
    char str[KR_QSTR_SIZE];    // string token: its decoded text, at most 511 bytes
    size_t str_len;            // string token: bytes kept in str, NUL bytes included
    bool str_cut;              // string token: decoded bytes beyond the 511 were dropped
    double num;                // number token: its value; 0 for any other token
    int depth;                 // filters and maps open while parsing
};

// Reads the next token into p. false with one message on failure; p is then
// unchanged.
bool kr_p_next(kr_parser *p);

// ---- programs (parser.cpp) ----

enum { KR_STAGE_PATH = 0, KR_STAGE_MAP = 1 };
enum { KR_OPND_LIT = 0, KR_OPND_PATH = 1 };
enum { KR_LIT_NUM = 0, KR_LIT_STR = 1, KR_LIT_BOOL = 2, KR_LIT_NULL = 3 };
enum { KR_QSTEP_FIELD = 0, KR_QSTEP_INDEX = 1, KR_QSTEP_ALL = 2, KR_QSTEP_LENGTH = 3, KR_QSTEP_FILTER = 4 };
enum { KR_OP_EQ = 0, KR_OP_NE = 1, KR_OP_LT = 2, KR_OP_LE = 3, KR_OP_GT = 4, KR_OP_GE = 5 };

struct kr_qstep;
struct kr_prog;

struct kr_stage {
    uint32_t kind;    // KR_STAGE_*
    kr_qstep *steps;  // path stage: its steps, NULL when none
    int nsteps;
    kr_prog *sub;     // map stage: the program inside map(...)
};

struct kr_prog {
    kr_stage *items;
    int count;
    int cap;
};

struct kr_operand {
    uint32_t kind;     // KR_OPND_*
    uint32_t lit_kind; // KR_LIT_*
    double num;
    char str[KR_QSTR_SIZE];
    bool boolean;
    kr_qstep *steps; // path: its steps, NULL when none
    int nsteps;
    // The literal's value, a document of its own made on first use and freed
    // with the operand: it depends on nothing but the literal, and a program
    // may run many times (the entry points keep the last one read).
    yyjson_doc *lit_doc;
};

struct kr_qstep {
    uint32_t kind; // KR_QSTEP_*
    // Field step: the name, an identifier (at most 127 bytes) or a quoted key
    // (at most 511, any bytes), compared whole by name_len. A name longer than
    // 127 bytes lives in long_name, a heap text the step owns, so that every
    // step stays small however long a chain of steps a query has; read it
    // with kr_qstep_name.
    char name[KR_QIDENT_SIZE];
    size_t name_len;
    char *long_name;
    int64_t index;
    kr_operand *left;
    kr_operand *right;
    bool has_cmp;
    uint32_t op; // KR_OP_*
    // Filter: left is a path of field and index steps only and right a
    // number in the query (kr_parse_filter sets it; eval.cpp's kr_test).
    bool num_cmp;
};

inline const char *kr_qstep_name(const kr_qstep *s) { return s->long_name ? s->long_name : s->name; }

// Parses a pipeline starting at the current token into prog (emptied first).
// On failure prog holds the stages finished so far; the caller frees it.
bool kr_parse_prog(kr_parser *p, kr_prog *prog);
bool kr_parse_operand(kr_parser *p, kr_operand **out);
bool kr_prog_push(kr_prog *prog, kr_stage stage);
// Frees what prog owns and empties it; the record itself stays.
void kr_ast_free_prog(kr_prog *prog);

// ---- evaluation (eval.cpp) ----

// An ordered list of (value, path) pairs. Paths are packed end to end in one
// block (each NUL-terminated, found by its offset), so a pair costs its path's
// bytes rather than a fixed slot. Zero-filled is empty; free with kr_es_free.
struct kr_rows;
struct kr_es {
    const yyjson_val **items;
    size_t *offs;  // path k starts at paths + offs[k]
    char *paths;
    size_t plen;   // bytes of paths in use
    size_t pcap;
    int count;
    int cap;
    // The uncapped route: paths whole with quoted key steps (KR_PATH_QUOTED)
    // in this set and every set made from it; and when sink is set, the pairs
    // pushed are written to it as JSON Lines rows instead of kept.
    bool uncapped;
    kr_rows *sink;
    // Paths are not built (every pair's is ""), in this set and every set
    // made from it: the values a map collects lose theirs, so the walks
    // under a map make none.
    bool pathless;
};

struct kr_pool {
    yyjson_doc **items;
    int count;
    int cap;
};

inline const char *kr_es_path(const kr_es *set, int k) { return set->paths + set->offs[k]; }
void kr_es_free(kr_es *set);
// Empties set for the next pairs. Its blocks stay when they hold at most
// KR_ES_KEEP_BYTES, so a set filled again and again with a few pairs makes
// no block after the first time; larger ones are freed, so a run of a
// million pairs does not hold its memory after it. Kind and sink stay.
#define KR_ES_KEEP_BYTES ((size_t)64 * 1024)
void kr_es_clear(kr_es *set);
void kr_pool_free(kr_pool *pool);

bool kr_eval_prog(const kr_prog *prog, const yyjson_val *val, const char *path, kr_es *out, kr_pool *pool);
bool kr_eval_steps(const kr_qstep *steps, int nsteps, int i, const yyjson_val *val, const char *path, kr_es *out,
                   kr_pool *pool);
bool kr_cond_eval(const yyjson_val *val, kr_qstep *filter, kr_pool *pool);
#ifndef KR_SIMPLE
// Whether prog is one path of field and index steps only ("$.a.b[0]"),
// which reaches at most one value.
bool kr_prog_is_chain(const kr_prog *prog);
// The value such a program reaches from v, NULL when none; path, started
// at v's, gets the steps taken as the walk would add them.
const yyjson_val *kr_eval_chain(const kr_prog *prog, const yyjson_val *v, kr_path *path);
#endif

// strtod in the C locale, whatever locale the host has set (lexer.cpp).
double kr_strtod_c(const char *s, char **end);
bool kr_es_push(kr_es *set, const yyjson_val *val, const char *path);
bool kr_pool_add(kr_pool *pool, yyjson_doc *doc);
const yyjson_val *kr_make_numdoc(uint64_t n, kr_pool *pool);
// The literal as an immutable document of its own, which the caller frees;
// NULL after "out of memory".
yyjson_doc *kr_make_lit(const kr_operand *lit);
void kr_path_idx(char *path, long index);
void kr_path_field(char *path, const char *key);

// ---- result table (results.cpp) ----


// Frees the program the query entry points keep for a repeated text; the
// next query is read afresh.
void kr_query_forget(void);

#endif

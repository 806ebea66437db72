// SPDX-License-Identifier: MIT
// The paths and texts layer: the path grammar and its steps, result paths,
// whole-key comparison, read-error texts and UTF-8; over the document layer.
#ifndef KIVRANE_PATHS_H
#define KIVRANE_PATHS_H

#include "document/document.h"

// ---- shared texts (text.cpp) ----

// Result paths: "$"-rooted texts (bare for flatten) that grow by one step
// per container entered and shrink back to a parent's length when the walk
// returns to it. The tables hold KR_PATH_SIZE bytes per path, so a bounded
// path never outgrows that; what happens to a step that would not fit is
// the record's rule, stated once in kr_path_fits (text.cpp).
#define KR_PATH_SIZE (KIVRANE_ROW_TEXT_MAX + 1) // with its NUL
// Room an index step needs under KR_PATH_SKIP: enough for any index
// ("[-9223372036854775808]"), so whether a step is added does not depend
// on the index's own length.
#define KR_PATH_INDEX_ROOM ((size_t)23)

enum kr_path_rule {
    KR_PATH_CUT,  // cut at KR_PATH_SIZE - 1 bytes; everything below shares the cut path (diff, flatten, search)
    KR_PATH_SKIP, // a step that would not fit is left out whole (query results)
    KR_PATH_GROW, // no bound: the text moves to the heap as it grows; free with kr_path_free
    // As KR_PATH_GROW, and kr_path_key writes each key as the path grammar's
    // step for it (kr_key_step_put: ".key", or ["key"] where a plain step
    // cannot name it or the key holds control bytes), whole, NUL bytes included, so that every path reads
    // back to its value through json_get: the uncapped routes' paths.
    KR_PATH_QUOTED,
    // As KR_PATH_GROW, the text a JSON Pointer: "" for the root, "/" and the
    // key (whole, '~' written ~0 and '/' written ~1) or the decimal index per
    // step: the paths of patches.
    KR_PATH_POINTER,
};

// Keys go in as they stand, up to a NUL. A route whose paths must read back
// (quoted key steps) writes its key steps with the path grammar's own writer
// (path.cpp), which appends through kr_path_put; KR_PATH_GROW keeps them whole.
struct kr_path {
    char *text;  // NUL-terminated: fixed, or a heap block under KR_PATH_GROW
    size_t len;  // bytes of text
    size_t cap;  // bytes text can hold, its NUL included
    kr_path_rule rule;
    bool failed; // KR_PATH_GROW, KR_PATH_QUOTED: memory ran out; the text keeps what it had and stops growing
    char fixed[KR_PATH_SIZE];
    kr_path() = default;
    kr_path(const kr_path &) = delete; // text may point into the record itself
    kr_path &operator=(const kr_path &) = delete;
};

// An empty path under rule. No allocation.
void kr_path_init(kr_path *p, kr_path_rule rule);
// Frees a grown text; the path is then empty, under the same rule.
void kr_path_free(kr_path *p);
// Back to a parent's length (no more than the current one).
inline void kr_path_cut_to(kr_path *p, size_t len) {
    p->len = len;
    p->text[len] = '\0';
}
// Each of these returns the new length. kr_path_start replaces the text by
// the n bytes of s (a bounded path keeps the first KR_PATH_SIZE - 1 of them);
// kr_path_put appends n bytes as they stand; kr_path_key appends a point
// (when dot) and key's bytes up to its first NUL; kr_path_index appends the
// bracketed decimal index.
size_t kr_path_start(kr_path *p, const char *s, size_t n);
size_t kr_path_put(kr_path *p, const char *s, size_t n);
size_t kr_path_key(kr_path *p, const char *key, size_t len, bool dot);
size_t kr_path_index(kr_path *p, int64_t index);

// Copies src (NULL counts as "") into dst of width bytes, cut to width - 1
// bytes and NUL-terminated, without measuring all of a long src.
void kr_copy_cut(char *dst, size_t width, const char *src);

// Whole-key comparison: same length, same bytes, a NUL byte being one like
// any other. Inline: the walks run it once per member compared.
inline bool kr_key_equal(const char *a, size_t la, const char *b, size_t lb) {
    // The first byte before the call: keys of one length mostly differ there.
    return la == lb && (la == 0 || (a[0] == b[0] && memcmp(a, b, la) == 0));
}
// yyjson keys: the lengths first, then the first bytes (keys of one length
// mostly differ there: "name" and "tags"), and no test for a missing string
// (a key always has one), as the duplicate test's scan runs this for every
// pair.
inline bool kr_same_key(const yyjson_val *a, const yyjson_val *b) {
    size_t len = kr_val_len(a);
    return len == kr_val_len(b) &&
           (len == 0 || (kr_val_str(a)[0] == kr_val_str(b)[0] && memcmp(kr_val_str(a), kr_val_str(b), len) == 0));
}
inline bool kr_same_key(const yyjson_mut_val *a, const yyjson_mut_val *b) {
    size_t len = kr_val_len(a);
    return len == kr_val_len(b) &&
           (len == 0 || (kr_val_str(a)[0] == kr_val_str(b)[0] && memcmp(kr_val_str(a), kr_val_str(b), len) == 0));
}

// ---- paths (path.cpp) ----


// Parses path into kr_steps / kr_nsteps; false with one message on failure.
// At most KR_MAX_STEPS steps with keys of at most KR_KEY_SIZE - 1 bytes.
bool kr_parse_path(const char *path);
// The same grammar with no bound on the steps or their keys' length (the
// routes whose result paths are whole read them back through it); its one
// message of its own is "out of memory". The steps live until the next parse.
bool kr_parse_path_any(const char *path);
// Gives back the steps of a long path (json_unload); the table is then empty.
void kr_path_forget(void);
// Quiet. Walks root along kr_steps (the first nsteps of them); NULL on any miss.
// trail, when given, receives the value each step is taken in, root first
// (room for kr_nsteps): the containers on the way, for a route that walks
// down to the value again (the printer's stretches).
yyjson_val *kr_nav(yyjson_val *root, int nsteps = INT_MAX, yyjson_val **trail = nullptr);
// The same walk over a mutable document, finding the same value (the first
// member with a key, the element at an index), along the first nsteps steps
// (all of them by default: a parent is the walk one step short).
yyjson_mut_val *kr_nav_mut(yyjson_mut_val *root, int nsteps = INT_MAX, yyjson_mut_val **trail = nullptr);

// Element idx of a mutable array, or NULL when idx is out of range. Its
// elements are a ring of links from the last, so a middle element is half
// the array's links away: two links a turn of the loop take 2 instructions a
// link where yyjson_mut_arr_get's one-link loop takes 3 (bench/kivrane_bench's
// set and delete rows on 1 MB, element 2003 of 4006: about 2,000 of their
// 9,700 and 8,300 instructions a call). The loads are the same, one after
// another, so the time a link takes barely moves. KR_SIMPLE takes yyjson's loop.
inline yyjson_mut_val *kr_mut_arr_at(yyjson_mut_val *arr, size_t idx) {
#ifdef KR_SIMPLE
    return yyjson_mut_arr_get(arr, idx);
#else
    if (idx >= yyjson_mut_arr_size(arr)) return nullptr;
    yyjson_mut_val *v = kr_val_last(arr);
    size_t links = idx + 1;
    if (links & 1) v = kr_val_next_elem(v);
    for (links >>= 1; links; links--) v = kr_val_next_elem(kr_val_next_elem(v));
    return v;
#endif
}

// Quoted key steps and the inverse of the path grammar (path.cpp).

// Decodes the JSON string literal that starts at the quote s: escapes
// \" \\ \/ \b \f \n \r \t and \uXXXX (a surrogate pair is one character,
// a lone surrogate is encoded by itself); any other byte is taken as it is.
// Keeps at most cap - 1 decoded bytes in out, NUL-terminated, with their
// count (NUL bytes included) in *len; *cut tells that more were decoded and
// dropped (a character from an escape is dropped whole, and nothing after
// it is kept). The literal is read to its closing quote either way; *end
// then points just past it. On failure *at points where it was found.
enum { KR_QUOTED_OK, KR_QUOTED_UNTERMINATED, KR_QUOTED_BAD_ESCAPE, KR_QUOTED_BAD_U_ESCAPE };
int kr_decode_quoted(const char *s, char *out, size_t cap, size_t *len, bool *cut, const char **end,
                     const char **at);

// The one step that names key (len bytes, any values) in a path that
// kr_parse_path reads back to the same key: ".key" when a plain step can
// name it and it holds no control byte (1 or more bytes, none of them '.',
// '[', below 0x20 or DEL), else ["key"] with the key written as a JSON
// string (quote, backslash, control bytes and DEL escaped, every other byte
// as it is). For result paths with no length cut.
size_t kr_key_step_size(const char *key, size_t len);
// Writes the step (kr_key_step_size bytes, no NUL) at dst; returns the byte after it.
char *kr_key_step_put(char *dst, const char *key, size_t len);
// Appends the step to b (b->failed tells of a failed allocation).
void kr_buf_append_key_step(kr_buf *b, const char *key, size_t len);
// True when key's step is ".key" and the key holds no quote or backslash
// either: the step is then its own text inside a JSON string.
bool kr_key_is_bare(const char *key, size_t len);

// ---- UTF-8 (utf8.cpp) ----

// Offset of the first byte of s (n bytes) that does not start a well-formed
// UTF-8 sequence (RFC 3629: no overlong forms, no surrogates, nothing beyond
// U+10FFFF), or n when all of s is well-formed. Text the JSON writer must
// print is checked with it where it enters a document.
size_t kr_utf8_bad_at(const char *s, size_t n);

// Length of the well-formed UTF-8 sequence at s (n > 0 bytes left): 1 for
// ASCII, 2 to 4 for a sequence by the same rule, 0 for bytes that start none.
// Inline because the writers' string scans call it per character.
inline size_t kr_utf8_seq(const unsigned char *s, size_t n) {
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    // The sequence length and the range of its second byte (RFC 3629,
    // table 3-7 of the Unicode standard); later bytes are 0x80..0xBF.
    size_t k;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) k = 2;
    else if (c == 0xE0) k = 3, lo = 0xA0;
    else if (c == 0xED) k = 3, hi = 0x9F; // no surrogates
    else if (c >= 0xE1 && c <= 0xEF) k = 3;
    else if (c == 0xF0) k = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) k = 4;
    else if (c == 0xF4) k = 4, hi = 0x8F; // nothing beyond U+10FFFF
    else return 0;
    if (n < k || s[1] < lo || s[1] > hi) return 0;
    for (size_t j = 2; j < k; j++)
        if (s[j] < 0x80 || s[j] > 0xBF) return 0;
    return k;
}

#endif

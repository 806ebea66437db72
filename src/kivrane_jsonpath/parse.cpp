// SPDX-License-Identifier: MIT
// The JSONPath reader: the RFC 9535 grammar by recursive descent, with the
// type rules of its function expressions checked as they are read, so that
// an ill-typed expression is refused before it meets any document.
#include "jsonpath.h"

#include <errno.h>
#include <stdio.h>

// Frees the tree without walking it: selectors, segments, queries, expressions and decoded strings
// each sit in blocks once, and compiled patterns sit in res once. The pointers between nodes, and
// an expression's re, are only borrowed, so freeing through them as well would free twice.
kr_jp_prog::~kr_jp_prog() {
    for (size_t i = 0; i < res.len; i++) kr_re_free(res[i]);
    for (size_t i = 0; i < blocks.len; i++) free(blocks[i]);
}

namespace {

// The declared types of function expressions and of what an argument is.
enum jp_type { T_VALUE, T_LOGICAL, T_NODES };

// The state of one reading. pos is the next unread byte, depth counts the filters, parentheses and
// calls now open, and failed is set once an error has been reported. prog is borrowed and receives
// each block as it is allocated, so a reading that stops half way leaves nothing to clean up here.
struct jp_reader {
    const char *s;
    size_t len;
    size_t pos;
    int depth;
    bool failed;
    kr_jp_prog *prog;
};

// Reports only the first error: while a failure unwinds through the callers, a second report would
// replace the precise offset with a vaguer one. It returns false so that a bool function can
// return the call directly; functions that return a pointer call it and then return nullptr.
bool jp_fail(jp_reader *r, size_t at, const char *what) {
    if (!r->failed) kr_failf(KIVRANE_ERR_ARGUMENT, "jsonpath: %s at offset %zu", what, at);
    r->failed = true;
    return false;
}

bool jp_nomem(jp_reader *r) {
    if (!r->failed) kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
    r->failed = true;
    return false;
}

// Memory from here is zeroed, and the node builders count on it: unset operands, next, re and
// flags must read as NULL or false. A request for 0 bytes is raised to 1 so that NULL can only
// mean that memory ran out. The block belongs to the program at once, so callers must not free it,
// even on failure.
void *jp_alloc(jp_reader *r, size_t n) {
    void *p = calloc(1, n ? n : 1);
    if (!p) {
        jp_nomem(r);
        return nullptr;
    }
    // Until the push succeeds nobody owns p, so this is the one path on which it is freed here.
    if (!r->prog->blocks.push(p)) {
        free(p);
        jp_nomem(r);
        return nullptr;
    }
    return p;
}

// Returns the byte as 0 to 255, or -1 past the end. The cast matters: with a signed char, a byte
// of 0xFF would look like the end, and the test for bytes from 0x80 up would not hold.
int jp_peek(const jp_reader *r, size_t k = 0) { return r->pos + k < r->len ? (unsigned char)r->s[r->pos + k] : -1; }

bool jp_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
void jp_skip_blank(jp_reader *r) {
    while (jp_blank(jp_peek(r))) r->pos++;
}
// Plain range tests, not isdigit or isalpha, keep the grammar independent of the locale and accept
// the -1 that jp_peek gives at the end.
bool jp_digit(int c) { return c >= '0' && c <= '9'; }
bool jp_alpha(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// name-first: ALPHA, "_" or any character beyond ASCII (the text is known
// to be UTF-8, so a byte from 0x80 starts one).
bool jp_name_first(int c) { return jp_alpha(c) || c == '_' || c >= 0x80; }
bool jp_name_char(int c) { return jp_name_first(c) || jp_digit(c); }

// "unexpected 'x'" or the end, at the reader's position.
bool jp_unexpected(jp_reader *r) {
    int c = jp_peek(r);
    char what[48];
    if (c < 0) snprintf(what, sizeof what, "unexpected end of expression");
    else if (jp_blank(c)) snprintf(what, sizeof what, "whitespace not allowed here");
    else if (c > 0x20 && c < 0x7f) snprintf(what, sizeof what, "unexpected '%c'", c);
    else snprintf(what, sizeof what, "unexpected byte 0x%02x", (unsigned)c);
    return jp_fail(r, r->pos, what);
}

// int = "0" / ["-"] DIGIT1 *DIGIT, within the exact integers of I-JSON.
bool jp_int(jp_reader *r, int64_t *out) {
    size_t at = r->pos;
    bool neg = false;
    if (jp_peek(r) == '-') {
        neg = true;
        r->pos++;
    }
    if (!jp_digit(jp_peek(r))) return jp_fail(r, r->pos, "expected a digit");
    // A zero must stand alone: 0 passes, while 01, -01 and -0 are refused. The leading zero is
    // tested first, so -01 is reported as that and not as -0.
    if (jp_peek(r) == '0') {
        if (jp_digit(jp_peek(r, 1))) return jp_fail(r, at, "leading zero in an integer");
        if (neg) return jp_fail(r, at, "-0 is not an integer here");
    }
    int64_t v = 0;
    bool over = false;
    while (jp_digit(jp_peek(r))) {
        // Once v has passed the limit it stops growing, while the loop still consumes the digits.
        // The largest v that is still multiplied is 2^53 - 1, which gives about 9.0e16 and so
        // stays far inside int64_t however many digits follow.
        if (v <= KR_JP_INT_MAX) v = v * 10 + (jp_peek(r) - '0');
        if (v > KR_JP_INT_MAX) over = true;
        r->pos++;
    }
    if (over) return jp_fail(r, at, "integer beyond -9007199254740991..9007199254740991");
    *out = neg ? -v : v;
    return true;
}

int jp_hex(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at the reader's position; -1 when they are not there.
long jp_hex4(jp_reader *r) {
    // All four digits are peeked at before pos moves, so a failed read consumes nothing. The
    // closing quote is not a hex digit, so the read cannot run past the end of the literal.
    long v = 0;
    for (int k = 0; k < 4; k++) {
        int h = jp_hex(jp_peek(r, k));
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    r->pos += 4;
    return v;
}

// Writes cp as one to four bytes and returns the position after them; U+00E9, for instance,
// becomes C3 A9. It does not check cp: the caller has to rule out lone surrogates and provide the
// room.
char *jp_put_utf8(char *d, unsigned long cp) {
    if (cp < 0x80) *d++ = (char)cp;
    else if (cp < 0x800) {
        *d++ = (char)(0xC0 | (cp >> 6));
        *d++ = (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *d++ = (char)(0xE0 | (cp >> 12));
        *d++ = (char)(0x80 | ((cp >> 6) & 0x3F));
        *d++ = (char)(0x80 | (cp & 0x3F));
    } else {
        *d++ = (char)(0xF0 | (cp >> 18));
        *d++ = (char)(0x80 | ((cp >> 12) & 0x3F));
        *d++ = (char)(0x80 | ((cp >> 6) & 0x3F));
        *d++ = (char)(0x80 | (cp & 0x3F));
    }
    return d;
}

// A string literal in single or double quotes, decoded. Every escaped form
// is shorter than or as long as what it stands for, so the decoded text
// fits in the literal's length.
bool jp_string(jp_reader *r, const char **out, size_t *out_len) {
    size_t at = r->pos;
    char q = r->s[r->pos++];
    // A first pass finds the closing quote before anything is decoded. It steps over a backslash
    // together with the byte after it, so in 'a\'b' the middle quote does not end the literal,
    // while in 'a\\' the last one does.
    size_t end = r->pos;
    while (end < r->len && r->s[end] != q) end += (r->s[end] == '\\' && end + 1 < r->len) ? 2 : 1;
    if (end >= r->len) return jp_fail(r, at, "string literal not closed");
    char *buf = (char *)jp_alloc(r, end - r->pos + 1);
    if (!buf) return false;
    char *d = buf;
    while (r->pos < end) {
        unsigned char c = (unsigned char)r->s[r->pos];
        if (c < 0x20) return jp_fail(r, r->pos, "control character in a string literal (escape it)");
        if (c != '\\') {
            *d++ = (char)c;
            r->pos++;
            continue;
        }
        size_t esc = r->pos;
        // The first pass made sure that a byte follows the backslash before the closing quote, so
        // e is part of the literal and stepping over it stays within end.
        r->pos++;
        int e = jp_peek(r);
        r->pos++;
        switch (e) {
        case 'b': *d++ = '\b'; break;
        case 'f': *d++ = '\f'; break;
        case 'n': *d++ = '\n'; break;
        case 'r': *d++ = '\r'; break;
        case 't': *d++ = '\t'; break;
        case '/': *d++ = '/'; break;
        case '\\': *d++ = '\\'; break;
        case '\'':
        case '"':
            // Only the quote that delimits the literal may be escaped: '\'' is accepted, but '\"'
            // is refused, since a double quote needs no escape between single quotes.
            if (e != q) return jp_fail(r, esc, "invalid escape in a string literal");
            *d++ = (char)e;
            break;
        case 'u': {
            long cp = jp_hex4(r);
            if (cp < 0) return jp_fail(r, esc, "\\u needs four hex digits");
            // A low half may only be read as the second part of a pair, below; met here it has no
            // high half before it and could not be written as valid UTF-8.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return jp_fail(r, esc, "lone low surrogate in a \\u escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                long lo = -1;
                if (jp_peek(r) == '\\' && jp_peek(r, 1) == 'u') {
                    r->pos += 2;
                    lo = jp_hex4(r);
                }
                if (lo < 0xDC00 || lo > 0xDFFF) return jp_fail(r, esc, "high surrogate without its low half");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            d = jp_put_utf8(d, (unsigned long)cp);
            break;
        }
        default: return jp_fail(r, esc, "invalid escape in a string literal");
        }
    }
    r->pos = end + 1;
    *out = buf;
    *out_len = (size_t)(d - buf);
    return true;
}

// member-name-shorthand, taken as it stands (it holds no escapes).
bool jp_shorthand(jp_reader *r, const char **out, size_t *out_len) {
    // The name points into the expression text and not into a block of the program, unlike a
    // quoted name. The expression's buffer must therefore stay alive and unchanged for as long as
    // the program's names are read. The caller has already checked the first character, so the
    // name is not empty.
    size_t at = r->pos;
    while (jp_name_char(jp_peek(r))) r->pos++;
    *out = r->s + at;
    *out_len = r->pos - at;
    return true;
}

kr_jp_expr *jp_or(jp_reader *r);
kr_jp_query *jp_query(jp_reader *r);
bool jp_check_logical(jp_reader *r, const kr_jp_expr *e);

bool jp_selector(jp_reader *r, kr_jp_sel *sel) {
    int c = jp_peek(r);
    if (c == '\'' || c == '"') {
        sel->kind = KR_JP_NAME;
        return jp_string(r, &sel->name, &sel->name_len);
    }
    if (c == '*') {
        sel->kind = KR_JP_WILD;
        r->pos++;
        return true;
    }
    if (c == '?') {
        // The depth rises here, at each '(' and at each function call, which are the places where
        // the reader recurses through jp_or. It is not lowered on the error paths, because a
        // failure ends the whole reading.
        size_t at = r->pos;
        r->pos++;
        jp_skip_blank(r);
        if (++r->depth > KR_JP_NEST_MAX) return jp_fail(r, at, "expression nested too deeply (over 256 levels)");
        sel->kind = KR_JP_FILTER;
        sel->filter = jp_or(r);
        r->depth--;
        // jp_or hands back a lone operand unchecked, so the test is made here: ?@.a passes as an
        // existence test, whereas ?1 and ?length(@.a) are refused.
        return sel->filter != nullptr && jp_check_logical(r, sel->filter);
    }
    if (c == '-' || jp_digit(c) || c == ':') {
        if (c != ':') {
            // An index and the start of a slice look alike until a ':' is found or not, so the
            // number goes into start first. An index therefore also leaves start and has_start
            // set; kind decides which fields count.
            if (!jp_int(r, &sel->start)) return false;
            sel->has_start = true;
            size_t after = r->pos;
            jp_skip_blank(r);
            if (jp_peek(r) != ':') {
                // Steps back over the blanks so that jp_bracketed sees them: in [1 ] the blank
                // makes the query non-singular, which would go unnoticed if it were consumed here.
                r->pos = after;
                sel->kind = KR_JP_INDEX;
                sel->index = sel->start;
                return true;
            }
        }
        sel->kind = KR_JP_SLICE;
        // The step defaults to 1, also when a second ':' has no number after it, as in [1:5:].
        // Missing bounds are recorded only as has_start and has_end being false, since the default
        // of a bound depends on the step's sign and the array's length.
        sel->step = 1;
        r->pos++; // ':'
        jp_skip_blank(r);
        c = jp_peek(r);
        if (c == '-' || jp_digit(c)) {
            if (!jp_int(r, &sel->end)) return false;
            sel->has_end = true;
            jp_skip_blank(r);
        }
        if (jp_peek(r) == ':') {
            r->pos++;
            size_t after = r->pos;
            jp_skip_blank(r);
            c = jp_peek(r);
            if (c == '-' || jp_digit(c)) {
                if (!jp_int(r, &sel->step)) return false;
            } else {
                r->pos = after;
            }
        }
        return true;
    }
    return jp_fail(r, r->pos, "expected a selector (a name, '*', an index, a slice or a filter)");
}

// bracketed-selection. *blank tells whether blank space stood inside the
// brackets: a singular query's segments allow none ("[" name-selector "]").
bool jp_bracketed(jp_reader *r, kr_jp_seg *seg, bool *blank) {
    r->pos++; // '['
    // Selectors are gathered in a growing vector and copied to a block of exact size afterwards,
    // because their number is known only at ']'. The loop reads a selector before it looks for
    // ']', so [] and a trailing comma are refused and n is at least 1.
    kr_vec<kr_jp_sel> sels;
    *blank = false;
    for (;;) {
        size_t at = r->pos;
        jp_skip_blank(r);
        kr_jp_sel sel = {};
        if (!jp_selector(r, &sel)) return false;
        if (!sels.push(sel)) return jp_nomem(r);
        size_t end = r->pos;
        jp_skip_blank(r);
        // Blanks are looked for on both sides of the selector: at is the position just after '['
        // or ',', and end is the one just after the selector.
        if (r->pos != end || (at < r->len && jp_blank((unsigned char)r->s[at]))) *blank = true;
        int c = jp_peek(r);
        if (c == ']') {
            r->pos++;
            break;
        }
        if (c != ',') return jp_fail(r, r->pos, "expected ',' or ']'");
        r->pos++;
    }
    seg->sels = (kr_jp_sel *)jp_alloc(r, sels.len * sizeof(kr_jp_sel));
    if (!seg->sels) return false;
    memcpy(seg->sels, sels.data, sels.len * sizeof(kr_jp_sel));
    seg->n = sels.len;
    return true;
}

// The one selector of a shorthand segment (.name, .*, ..name, ..*).
bool jp_short_segment(jp_reader *r, kr_jp_seg *seg, const char *what) {
    kr_jp_sel *sel = (kr_jp_sel *)jp_alloc(r, sizeof(kr_jp_sel));
    if (!sel) return false;
    seg->sels = sel;
    seg->n = 1;
    int c = jp_peek(r);
    if (c == '*') {
        sel->kind = KR_JP_WILD;
        r->pos++;
        return true;
    }
    // No blank is skipped before this test, so "$. a" and "$.1a" both fail here; names that start
    // with a digit need the bracketed form.
    if (!jp_name_first(c)) return jp_fail(r, r->pos, what);
    sel->kind = KR_JP_NAME;
    return jp_shorthand(r, &sel->name, &sel->name_len);
}

// root-identifier or current-node-identifier, then *(S segment).
kr_jp_query *jp_query(jp_reader *r) {
    kr_jp_query *q = (kr_jp_query *)jp_alloc(r, sizeof(kr_jp_query));
    if (!q) return nullptr;
    // The caller guarantees that pos is at '$' or '@', so this byte is not checked. At the top
    // level kr_jp_read lets only '$' through; '@' comes from jp_primary.
    q->rel = r->s[r->pos] == '@';
    r->pos++;
    // Starts true and is only ever cleared, so a bare $ or @ with no segments counts as singular
    // and may stand in a comparison.
    q->singular = true;
    kr_vec<kr_jp_seg> segs;
    for (;;) {
        size_t before = r->pos;
        jp_skip_blank(r);
        int c = jp_peek(r);
        kr_jp_seg seg = {};
        bool blank = false;
        if (c == '[') {
            if (!jp_bracketed(r, &seg, &blank)) return nullptr;
        } else if (c == '.' && jp_peek(r, 1) == '.') {
            r->pos += 2;
            seg.desc = true;
            if (jp_peek(r) == '[') {
                if (!jp_bracketed(r, &seg, &blank)) return nullptr;
            } else if (!jp_short_segment(r, &seg, "expected a member name, '*' or '[' after '..'")) {
                return nullptr;
            }
        } else if (c == '.') {
            r->pos++;
            if (!jp_short_segment(r, &seg, "expected a member name or '*' after '.'")) return nullptr;
        } else {
            // Blanks that no segment follows are given back. That is what makes a trailing space
            // after the whole expression an error in kr_jp_read; inside a filter the callers skip
            // them on their own.
            r->pos = before;
            break;
        }
        // The order of the tests counts: sels[0] is looked at only when there is exactly one
        // selector. So $['a'][0] stays singular, while $[ 'a' ], $..a, $[0,1] and $.* do not.
        if (blank || seg.desc || seg.n != 1 || (seg.sels[0].kind != KR_JP_NAME && seg.sels[0].kind != KR_JP_INDEX))
            q->singular = false;
        if (!segs.push(seg)) {
            jp_nomem(r);
            return nullptr;
        }
    }
    if (segs.len) {
        q->segs = (kr_jp_seg *)jp_alloc(r, segs.len * sizeof(kr_jp_seg));
        if (!q->segs) return nullptr;
        memcpy(q->segs, segs.data, segs.len * sizeof(kr_jp_seg));
    }
    q->n = segs.len;
    return q;
}

kr_jp_expr *jp_expr_new(jp_reader *r, int kind, size_t at) {
    kr_jp_expr *e = (kr_jp_expr *)jp_alloc(r, sizeof(kr_jp_expr));
    if (e) {
        e->kind = kind;
        e->at = at;
    }
    return e;
}

// number = (int / "-0") [ frac ] [ exp ]: an integer when it has neither
// and fits in 64 bits (signed, or unsigned above), else a double (which may
// be infinite: 1e400).
bool jp_number(jp_reader *r, kr_jp_lit *lit) {
    size_t at = r->pos;
    // Scans ahead with p and leaves pos alone until the number has been accepted, so messages
    // point at its first character.
    size_t p = r->pos;
    if (p < r->len && r->s[p] == '-') p++;
    if (p >= r->len || !jp_digit((unsigned char)r->s[p])) return jp_fail(r, at, "malformed number");
    if (r->s[p] == '0' && p + 1 < r->len && jp_digit((unsigned char)r->s[p + 1]))
        return jp_fail(r, at, "leading zero in a number");
    while (p < r->len && jp_digit((unsigned char)r->s[p])) p++;
    bool integer = true;
    if (p < r->len && r->s[p] == '.') {
        integer = false;
        p++;
        if (p >= r->len || !jp_digit((unsigned char)r->s[p])) return jp_fail(r, at, "malformed number");
        while (p < r->len && jp_digit((unsigned char)r->s[p])) p++;
    }
    if (p < r->len && (r->s[p] == 'e' || r->s[p] == 'E')) {
        integer = false;
        p++;
        if (p < r->len && (r->s[p] == '+' || r->s[p] == '-')) p++;
        if (p >= r->len || !jp_digit((unsigned char)r->s[p])) return jp_fail(r, at, "malformed number");
        while (p < r->len && jp_digit((unsigned char)r->s[p])) p++;
    }
    // The digits are copied out: the expression need not end after them.
    size_t n = p - at;
    char *tmp = (char *)malloc(n + 1);
    if (!tmp) return jp_nomem(r);
    memcpy(tmp, r->s + at, n);
    tmp[n] = '\0';
    // -0 is kept out of the integer path because an integer would lose the sign; strtod below
    // turns it into negative zero.
    if (integer && !(n == 2 && tmp[0] == '-' && tmp[1] == '0')) {
        char *e = nullptr;
        // strtoll clamps a value out of range and reports it only through errno, so errno has to
        // be cleared first. 9223372036854775807 still ends here as KR_JP_L_INT; one more goes on
        // to the unsigned attempt.
        errno = 0;
        long long v = strtoll(tmp, &e, 10);
        if (errno == 0 && *e == '\0') {
            lit->kind = KR_JP_L_INT;
            lit->i = v;
            free(tmp);
            r->pos = p;
            return true;
        }
        // Up to 2^64 - 1 exactly, as the document's own integers are read.
        errno = 0;
        // strtoull accepts a minus sign and wraps the value round, so negative text is kept away
        // from it. 18446744073709551615 becomes KR_JP_L_UINT; 18446744073709551616 and integers
        // below INT64_MIN fall through to a double and may lose precision.
        unsigned long long u = tmp[0] == '-' ? 0 : strtoull(tmp, &e, 10);
        if (tmp[0] != '-' && errno == 0 && *e == '\0') {
            lit->kind = KR_JP_L_UINT;
            lit->u = u;
            free(tmp);
            r->pos = p;
            return true;
        }
    }
    lit->kind = KR_JP_L_REAL;
    lit->d = strtod(tmp, nullptr);
    free(tmp);
    r->pos = p;
    return true;
}

struct jp_fn_info {
    const char *name;
    int fn;
    int nargs;
    jp_type result;
    jp_type params[2];
};
// The signatures that drive all the type checks. For functions of one argument the second entry of
// params is filler and is not read. jp_check_arg treats a parameter that is not T_VALUE as
// T_NODES, so a row with a T_LOGICAL parameter would need a branch of its own there.
const jp_fn_info jp_fns[] = {
    {"length", KR_JP_LENGTH, 1, T_VALUE, {T_VALUE, T_VALUE}},
    {"count", KR_JP_COUNT, 1, T_VALUE, {T_NODES, T_NODES}},
    {"match", KR_JP_MATCH, 2, T_LOGICAL, {T_VALUE, T_VALUE}},
    {"search", KR_JP_SEARCH, 2, T_LOGICAL, {T_VALUE, T_VALUE}},
    {"value", KR_JP_VALUE, 1, T_VALUE, {T_NODES, T_NODES}},
};

// The result is used without a NULL check by the callers. That holds because op is taken from this
// table when a call is built, so every function needs its row.
const jp_fn_info *jp_fn_of(int fn) {
    for (const jp_fn_info &f : jp_fns)
        if (f.fn == fn) return &f;
    return nullptr;
}

// What an operand stands for where a value is needed: a literal, a
// singular query, or a function whose result is a value.
bool jp_is_value(const kr_jp_expr *e) {
    return e->kind == KR_JP_LIT || (e->kind == KR_JP_QUERY && e->q->singular) ||
           (e->kind == KR_JP_CALL && jp_fn_of(e->op)->result == T_VALUE);
}

// An operand of a comparison.
bool jp_check_comparable(jp_reader *r, const kr_jp_expr *e) {
    if (jp_is_value(e)) return true;
    // The wording differs by kind so that the message tells what to change: @.* == 1 is refused
    // because the query may give many nodes, match(...) == true because its result is logical.
    if (e->kind == KR_JP_QUERY) return jp_fail(r, e->at, "a comparison needs a singular query (names and indexes only, no blanks inside brackets)");
    if (e->kind == KR_JP_CALL) {
        char what[96];
        snprintf(what, sizeof what, "%s() gives a logical result, which cannot be compared", jp_fn_of(e->op)->name);
        return jp_fail(r, e->at, what);
    }
    return jp_fail(r, e->at, "a logical expression cannot be compared");
}

// An operand where a logical result is needed (a filter, && and ||, !).
bool jp_check_logical(jp_reader *r, const kr_jp_expr *e) {
    // What passes is a query of any shape, as an existence test, a function with a logical result,
    // and any comparison, negation, && or || node.
    if (e->kind == KR_JP_LIT) return jp_fail(r, e->at, "a literal is not a test (compare it)");
    if (e->kind == KR_JP_CALL && jp_fn_of(e->op)->result == T_VALUE) {
        char what[96];
        snprintf(what, sizeof what, "%s() gives a value, which is not a test (compare it)", jp_fn_of(e->op)->name);
        return jp_fail(r, e->at, what);
    }
    return true;
}

bool jp_check_arg(jp_reader *r, const jp_fn_info *f, jp_type want, const kr_jp_expr *e) {
    char what[128];
    if (want == T_VALUE) {
        if (jp_is_value(e)) return true;
        snprintf(what, sizeof what, "%s() takes a value here (a literal, a singular query or a function giving a value)",
                 f->name);
    } else { // T_NODES: a query; none of these functions gives a nodelist
        if (e->kind == KR_JP_QUERY) return true;
        snprintf(what, sizeof what, "%s() takes a query", f->name);
    }
    return jp_fail(r, e->at, what);
}

kr_jp_expr *jp_call(jp_reader *r, size_t at, size_t name_len) {
    const jp_fn_info *f = nullptr;
    // The length is compared before the bytes, since the name in the expression is followed by '('
    // and not by a terminator. No blank may stand between the two: jp_primary comes here only when
    // '(' follows directly.
    for (const jp_fn_info &k : jp_fns)
        if (strlen(k.name) == name_len && memcmp(k.name, r->s + at, name_len) == 0) f = &k;
    if (!f) {
        char what[96];
        snprintf(what, sizeof what, "unknown function %.*s()", (int)(name_len > 40 ? 40 : name_len), r->s + at);
        jp_fail(r, at, what);
        return nullptr;
    }
    kr_jp_expr *e = jp_expr_new(r, KR_JP_CALL, at);
    if (!e) return nullptr;
    e->op = f->fn;
    r->pos = at + name_len + 1; // past '('
    if (++r->depth > KR_JP_NEST_MAX) {
        jp_fail(r, at, "expression nested too deeply (over 256 levels)");
        return nullptr;
    }
    kr_jp_expr *args[2] = {nullptr, nullptr};
    int n = 0;
    jp_skip_blank(r);
    if (jp_peek(r) != ')') {
        for (;;) {
            jp_skip_blank(r);
            kr_jp_expr *a = jp_or(r);
            if (!a) return nullptr;
            // Arguments beyond the second are counted but not stored, which keeps args within its
            // two slots.
            if (n < 2) args[n] = a;
            n++;
            // Leaves before the type check when there is one argument too many, so params is not
            // read past the declared ones. In count(@.a, @.b) the second argument makes n 2, the
            // loop ends, and the message says that count() takes 1 argument.
            if (n > f->nargs) break;
            if (!jp_check_arg(r, f, f->params[n - 1], a)) return nullptr;
            jp_skip_blank(r);
            if (jp_peek(r) != ',') break;
            r->pos++;
        }
    }
    if (n != f->nargs) {
        char what[96];
        snprintf(what, sizeof what, "%s() takes %d argument%s", f->name, f->nargs, f->nargs == 1 ? "" : "s");
        jp_fail(r, at, what);
        return nullptr;
    }
    jp_skip_blank(r);
    if (jp_peek(r) != ')') {
        jp_fail(r, r->pos, "expected ',' or ')'");
        return nullptr;
    }
    r->pos++;
    r->depth--;
    e->a = args[0];
    e->b = args[1];
    // args[1] is set at this point, as both functions take two arguments and the count has been
    // checked. A pattern that comes from a query is not known yet, so re stays NULL for it as
    // well; the kind of b tells the two cases apart.
    if ((f->fn == KR_JP_MATCH || f->fn == KR_JP_SEARCH) && args[1]->kind == KR_JP_LIT &&
        args[1]->lit.kind == KR_JP_L_STR) {
        // A literal pattern is compiled once; one that is not I-Regexp
        // leaves re NULL and the function false, as it would be at run time.
        kr_re *re = nullptr;
        int rc = kr_re_compile(args[1]->lit.s, args[1]->lit.len, &re);
        if (rc == KR_RE_NOMEM) {
            jp_nomem(r);
            return nullptr;
        }
        if (rc == KR_RE_TOO_LARGE) {
            jp_fail(r, args[1]->at, "regular expression too large (over 65,536 states or 256 nested groups)");
            return nullptr;
        }
        // From here the program owns the compiled pattern and the expression merely points at it.
        // When the push fails nobody owns it, so it is freed on the spot.
        if (re && !r->prog->res.push(re)) {
            kr_re_free(re);
            jp_nomem(r);
            return nullptr;
        }
        e->re = re;
    }
    return e;
}

// A literal, a query or a function expression: what a comparison, a test
// or an argument is made of.
kr_jp_expr *jp_primary(jp_reader *r) {
    size_t at = r->pos;
    int c = jp_peek(r);
    if (c == '@' || c == '$') {
        kr_jp_expr *e = jp_expr_new(r, KR_JP_QUERY, at);
        if (!e) return nullptr;
        e->q = jp_query(r);
        return e->q ? e : nullptr;
    }
    if (c == '\'' || c == '"') {
        kr_jp_expr *e = jp_expr_new(r, KR_JP_LIT, at);
        if (!e) return nullptr;
        e->lit.kind = KR_JP_L_STR;
        return jp_string(r, &e->lit.s, &e->lit.len) ? e : nullptr;
    }
    if (c == '-' || jp_digit(c)) {
        kr_jp_expr *e = jp_expr_new(r, KR_JP_LIT, at);
        if (!e) return nullptr;
        return jp_number(r, &e->lit) ? e : nullptr;
    }
    if (c >= 'a' && c <= 'z') {
        size_t n = 0;
        while (at + n < r->len) {
            int k = (unsigned char)r->s[at + n];
            if (!((k >= 'a' && k <= 'z') || k == '_' || jp_digit(k))) break;
            n++;
        }
        // Names are tried as functions first: true( is reported as an unknown function, while true
        // without a parenthesis goes on to the literals.
        if (at + n < r->len && r->s[at + n] == '(') return jp_call(r, at, n);
        static const struct {
            const char *word;
            int kind;
        } words[] = {{"true", KR_JP_L_TRUE}, {"false", KR_JP_L_FALSE}, {"null", KR_JP_L_NULL}};
        for (const auto &w : words) {
            // The whole run of letters, digits and underscores must match, so "nullx" is not read
            // as null followed by x.
            if (strlen(w.word) == n && memcmp(w.word, r->s + at, n) == 0) {
                kr_jp_expr *e = jp_expr_new(r, KR_JP_LIT, at);
                if (!e) return nullptr;
                e->lit.kind = w.kind;
                r->pos += n;
                return e;
            }
        }
    }
    jp_fail(r, at, c < 0 ? "expected an expression, found the end" : "expected an expression");
    return nullptr;
}

bool jp_cmp_op(jp_reader *r, int *op) {
    int c = jp_peek(r), d = jp_peek(r, 1);
    // The two-character operators come before '<' and '>', or <= would be read as '<' with a stray
    // '=' left over. A single '=' is no operator, and op is left unset when false is returned.
    if (c == '=' && d == '=') *op = KR_JP_EQ, r->pos += 2;
    else if (c == '!' && d == '=') *op = KR_JP_NE, r->pos += 2;
    else if (c == '<' && d == '=') *op = KR_JP_LE, r->pos += 2;
    else if (c == '>' && d == '=') *op = KR_JP_GE, r->pos += 2;
    else if (c == '<') *op = KR_JP_LT, r->pos += 1;
    else if (c == '>') *op = KR_JP_GT, r->pos += 1;
    else return false;
    return true;
}

// basic-expr: a parenthesized expression, a negation, a comparison, or a
// primary that the caller checks (a test, or a function's argument).
kr_jp_expr *jp_basic(jp_reader *r) {
    size_t at = r->pos;
    int c = jp_peek(r);
    if (c == '!') {
        r->pos++;
        jp_skip_blank(r);
        kr_jp_expr *e = jp_expr_new(r, KR_JP_NOT, at);
        if (!e) return nullptr;
        c = jp_peek(r);
        if (c == '(') {
            // With '(' next, this call reads just the group and takes no comparison after it, so
            // '!' binds to the parentheses alone. In the other branch it binds to the primary:
            // !@.a == 1 leaves "== 1" unread, and the caller refuses it.
            e->a = jp_basic(r);
        } else if (c == '@' || c == '$' || (c >= 'a' && c <= 'z')) {
            size_t p_at = r->pos;
            e->a = jp_primary(r);
            if (e->a && e->a->kind == KR_JP_LIT) {
                jp_fail(r, p_at, "'!' needs a query, a function or parentheses");
                return nullptr;
            }
            if (e->a && !jp_check_logical(r, e->a)) return nullptr;
        } else {
            jp_fail(r, r->pos, "'!' needs a query, a function or parentheses");
            return nullptr;
        }
        return e->a ? e : nullptr;
    }
    if (c == '(') {
        r->pos++;
        if (++r->depth > KR_JP_NEST_MAX) {
            jp_fail(r, at, "expression nested too deeply (over 256 levels)");
            return nullptr;
        }
        jp_skip_blank(r);
        kr_jp_expr *inner = jp_or(r);
        if (!inner || !jp_check_logical(r, inner)) return nullptr;
        jp_skip_blank(r);
        if (jp_peek(r) != ')') {
            jp_fail(r, r->pos, "expected ')'");
            return nullptr;
        }
        r->pos++;
        r->depth--;
        // A group is a logical expression even around a lone query.
        if (inner->kind == KR_JP_QUERY || inner->kind == KR_JP_CALL) {
            // The one-operand KR_JP_AND hides the query's kind from the later checks: count((@.a))
            // is refused, though count(@.a) is accepted. An evaluator must therefore expect an AND
            // list of length one.
            kr_jp_expr *g = jp_expr_new(r, KR_JP_AND, at);
            if (!g) return nullptr;
            g->a = inner;
            return g;
        }
        return inner;
    }
    kr_jp_expr *left = jp_primary(r);
    if (!left) return nullptr;
    size_t before = r->pos;
    jp_skip_blank(r);
    size_t op_at = r->pos;
    int op;
    if (!jp_cmp_op(r, &op)) {
        // Without an operator the blanks are given back and the primary is returned unchecked,
        // since only the caller knows whether a test or an argument is wanted.
        r->pos = before;
        return left;
    }
    (void)op_at;
    kr_jp_expr *e = jp_expr_new(r, KR_JP_CMP, left->at); // a comparison is where its left side starts
    if (!e) return nullptr;
    e->op = op;
    if (!jp_check_comparable(r, left)) return nullptr;
    jp_skip_blank(r);
    // The right side is a primary and not another comparison, so comparisons do not chain: in 1 <
    // 2 < 3 the second '<' is left for the caller to refuse.
    kr_jp_expr *right = jp_primary(r);
    if (!right || !jp_check_comparable(r, right)) return nullptr;
    e->a = left;
    e->b = right;
    return e;
}

// A chain of operands joined by op ("&&" or "||"), read by part: one
// operand alone is handed back as it is, for the caller to check; two or
// more become one node of kind whose operands are listed from a.
kr_jp_expr *jp_chain(jp_reader *r, int kind, char op, kr_jp_expr *(*part)(jp_reader *)) {
    kr_jp_expr *first = part(r);
    if (!first) return nullptr;
    kr_jp_expr *node = nullptr, *last = first;
    for (;;) {
        size_t before = r->pos;
        jp_skip_blank(r);
        // Both characters must match; a lone '&' or '|' ends the chain unread and is then refused
        // by whoever called.
        if (jp_peek(r) != op || jp_peek(r, 1) != op) {
            r->pos = before;
            return node ? node : first;
        }
        if (!node) {
            // The first operand is checked only once an operator shows that it is a test. On its
            // own it may still be a function's argument, where a literal is fine.
            if (!jp_check_logical(r, first)) return nullptr;
            node = jp_expr_new(r, kind, first->at);
            if (!node) return nullptr;
            node->a = first;
        }
        r->pos += 2;
        jp_skip_blank(r);
        kr_jp_expr *next = part(r);
        if (!next || !jp_check_logical(r, next)) return nullptr;
        // Appending at last keeps the operands in written order. An expression belongs to one list
        // at most, so a single next field is enough: in a || b && c, the list of the OR node is a
        // and then an AND node, which has its own list of b and c.
        last->next = next;
        last = next;
    }
}

// logical-and-expr: basic-expr *(S "&&" S basic-expr)
kr_jp_expr *jp_and(jp_reader *r) { return jp_chain(r, KR_JP_AND, '&', jp_basic); }

// logical-or-expr: logical-and-expr *(S "||" S logical-and-expr)
kr_jp_expr *jp_or(jp_reader *r) { return jp_chain(r, KR_JP_OR, '|', jp_and); }

} // namespace

bool kr_jp_read(const char *expr, size_t len, kr_jp_prog *prog) {
    jp_reader r = {expr, len, 0, 0, false, prog};
    // This has to come first: the name rules take any byte from 0x80 up as part of a character,
    // and names and strings are copied or pointed at without another check.
    size_t bad = kr_utf8_bad_at(expr, len);
    if (bad < len) return jp_fail(&r, bad, "not valid UTF-8");
    if (len == 0 || expr[0] != '$') {
        if (len && jp_blank((unsigned char)expr[0])) return jp_fail(&r, 0, "whitespace not allowed here");
        return jp_fail(&r, 0, "expected '$'");
    }
    kr_jp_query *q = jp_query(&r);
    if (!q) return false;
    // jp_query stops at the first thing that is not a segment and does not treat it as an error,
    // so whatever is left over, as in "$.a b", has to be refused here.
    if (r.pos < len) return jp_unexpected(&r);
    // query is set only after the whole text has been accepted. After a failure it keeps its
    // former value, while the blocks allocated so far stay with prog until it is destroyed.
    prog->query = q;
    return true;
}

// SPDX-License-Identifier: MIT
// Query tokens, read one per call from the caller's text in place.
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include "query.h"

static bool kr_is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
static bool kr_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Numbers read the same whatever locale the host has set: "1.5" is one and a
// half even where the decimal mark is a comma.
double kr_strtod_c(const char *s, char **end) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    if (c_locale) return strtod_l(s, end, c_locale);
    return strtod(s, end);
}

// A byte that starts no token. From 0x80 up the message shows the whole
// character when the bytes form one, so the text stays readable and valid
// UTF-8; a byte that starts no character is shown as \xNN.
static void kr_lex_unexpected(const char *t) {
    unsigned char c = (unsigned char)*t;
    if (c < 0x80) {
        kr_failf(KIVRANE_ERR_ARGUMENT, "query: unexpected character '%c'", (char)c);
        return;
    }
    size_t k = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    size_t n = strnlen(t, k); // the query's NUL ends a short sequence
    if (n == k && kr_utf8_bad_at(t, k) == k)
        kr_failf(KIVRANE_ERR_ARGUMENT, "query: unexpected character '%.*s'", (int)k, t);
    else
        kr_failf(KIVRANE_ERR_ARGUMENT, "query: unexpected character '\\x%02x'", (unsigned)c);
}

// s is at the opening quote. On success stores the token and moves the
// cursor. The literal is decoded as a quoted path key is; the text keeps at
// most 511 bytes (a character from an escape that would cross the limit is
// dropped whole, and nothing after it is kept), NUL-terminated, so a \u0000
// ends it for every use but a quoted key step, which takes str_len bytes.
static bool kr_lex_string(kr_parser *p, const char *s) {
    const char *end = nullptr, *at = nullptr;
    size_t len = 0;
    bool cut = false;
    char text[KR_QSTR_SIZE]; // a failed call leaves the previous token as it was
    switch (kr_decode_quoted(s, text, sizeof text, &len, &cut, &end, &at)) {
    case KR_QUOTED_OK: break;
    case KR_QUOTED_UNTERMINATED: kr_fail(KIVRANE_ERR_ARGUMENT, "query: unterminated string"); return false;
    case KR_QUOTED_BAD_ESCAPE: kr_fail(KIVRANE_ERR_ARGUMENT, "query: bad escape"); return false;
    default: kr_fail(KIVRANE_ERR_ARGUMENT, "query: bad \\u escape"); return false;
    }
    memcpy(p->str, text, len + 1);
    p->str_len = len;
    p->str_cut = cut;
    p->kind = KR_TOK_STRING;
    p->num = 0;
    p->cur = end;
    return true;
}

bool kr_p_next(kr_parser *p) {
    const unsigned char *s = (const unsigned char *)p->cur;
    while (*s >= 0x01 && *s <= 0x20) s++;
    const char *t = (const char *)s;
    uint32_t kind;
    size_t width = 1;
    double num = 0;
    switch (*s) {
    case '\0': kind = KR_TOK_END; width = 0; break;
    case '$': kind = KR_TOK_ROOT; break;
    case '.': kind = KR_TOK_DOT; break;
    case '[': kind = KR_TOK_LBRACKET; break;
    case ']': kind = KR_TOK_RBRACKET; break;
    case '(': kind = KR_TOK_LPAREN; break;
    case ')': kind = KR_TOK_RPAREN; break;
    case '|': kind = KR_TOK_PIPE; break;
    case '?': kind = KR_TOK_QUESTION; break;
    case '<':
    case '>': {
        bool eq = s[1] == '=';
        kind = *s == '<' ? (eq ? KR_TOK_LE : KR_TOK_LT) : (eq ? KR_TOK_GE : KR_TOK_GT);
        width = eq ? 2 : 1;
        break;
    }
    case '=':
        if (s[1] != '=') {
            kr_failf(KIVRANE_ERR_ARGUMENT, "query: expected '==' at: %.16s", t);
            return false;
        }
        kind = KR_TOK_EQ;
        width = 2;
        break;
    case '!':
        if (s[1] != '=') {
            kr_failf(KIVRANE_ERR_ARGUMENT, "query: unexpected '!' at: %.16s", t);
            return false;
        }
        kind = KR_TOK_NE;
        width = 2;
        break;
    case '"': return kr_lex_string(p, t);
    default:
        if (kr_is_digit(*s) || *s == '-') {
            char *end = nullptr;
            num = kr_strtod_c(t, &end);
            if (end == t) {
                kr_failf(KIVRANE_ERR_ARGUMENT, "query: bad number at: %.16s", t);
                return false;
            }
            kind = KR_TOK_NUMBER;
            width = (size_t)(end - t);
        } else if (kr_is_alpha(*s)) {
            size_t n = 1;
            while (kr_is_alpha(s[n]) || kr_is_digit(s[n])) n++;
            size_t keep = n < KR_QIDENT_SIZE - 1 ? n : KR_QIDENT_SIZE - 1;
            memcpy(p->ident, t, keep);
            p->ident[keep] = '\0';
            kind = KR_TOK_IDENT;
            width = n;
        } else {
            kr_lex_unexpected(t);
            return false;
        }
    }
    p->kind = kind;
    p->num = num;
    p->cur = t + width;
    return true;
}

// Query tokens, read one per call from the caller's text in place.
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include "query.h"

static bool kr_is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
static bool kr_is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Numbers read the same whatever locale the host has set: "1.5" is one and a
// half even where the decimal mark is a comma.
static double kr_strtod_c(const char *s, char **end) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    if (c_locale) return strtod_l(s, end, c_locale);
    return strtod(s, end);
}

static int kr_hex4(const char *s) {
    int v = 0;
    for (int i = 0; i < 4; i++) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return -1; // also the NUL that ends the text
        v = v * 16 + d;
    }
    return v;
}

static size_t kr_utf8(uint32_t cp, char *out) {
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

// The decoded text keeps a prefix of at most 511 bytes. A character from an
// escape that would cross the limit is dropped whole rather than cut into an
// invalid sequence, and nothing after it is kept.
struct kr_strbuf {
    char data[KR_QSTR_SIZE];
    size_t len;
    bool full;
};

static void kr_strbuf_put(kr_strbuf *b, const char *bytes, size_t n) {
    if (b->full) return;
    if (b->len + n > KR_QSTR_SIZE - 1) {
        b->full = true;
        return;
    }
    memcpy(b->data + b->len, bytes, n);
    b->len += n;
}

// s is at the opening quote. On success stores the token and moves the cursor.
static bool kr_lex_string(kr_parser *p, const char *s) {
    kr_strbuf b;
    b.len = 0;
    b.full = false;
    const char *q = s + 1;
    for (;;) {
        char c = *q;
        if (c == '\0') {
            kr_set_error("query: unterminated string");
            return false;
        }
        if (c == '"') {
            q++;
            break;
        }
        if (c != '\\') {
            kr_strbuf_put(&b, q, 1);
            q++;
            continue;
        }
        char e = q[1], one;
        switch (e) {
        case '"': one = '"'; break;
        case '\\': one = '\\'; break;
        case '/': one = '/'; break;
        case 'b': one = '\b'; break;
        case 'f': one = '\f'; break;
        case 'n': one = '\n'; break;
        case 'r': one = '\r'; break;
        case 't': one = '\t'; break;
        case 'u': {
            int u = kr_hex4(q + 2);
            if (u < 0) {
                kr_set_error("query: bad \\u escape");
                return false;
            }
            uint32_t cp = (uint32_t)u;
            size_t used = 6;
            // A high surrogate escape followed by a low one is one character.
            if (u >= 0xD800 && u <= 0xDBFF && q[6] == '\\' && q[7] == 'u') {
                int lo = kr_hex4(q + 8);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + (((uint32_t)u - 0xD800) << 10) + ((uint32_t)lo - 0xDC00);
                    used = 12;
                }
            }
            char enc[4];
            kr_strbuf_put(&b, enc, kr_utf8(cp, enc));
            q += used;
            continue;
        }
        case '\0':
            kr_set_error("query: unterminated string");
            return false;
        default:
            kr_set_error("query: bad escape");
            return false;
        }
        kr_strbuf_put(&b, &one, 1);
        q += 2;
    }
    memcpy(p->str, b.data, b.len);
    p->str[b.len] = '\0';
    p->kind = KR_TOK_STRING;
    p->num = 0;
    p->cur = q;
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
            kr_set_errorf("query: expected '==' at: %.16s", t);
            return false;
        }
        kind = KR_TOK_EQ;
        width = 2;
        break;
    case '!':
        if (s[1] != '=') {
            kr_set_errorf("query: unexpected '!' at: %.16s", t);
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
                kr_set_errorf("query: bad number at: %.16s", t);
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
            kr_set_errorf("query: unexpected character '%c'", (char)*s);
            return false;
        }
    }
    p->kind = kind;
    p->num = num;
    p->cur = t + width;
    return true;
}

// SPDX-License-Identifier: MIT
/* JSON text out: colours and layout over text the library wrote.
 *
 * The library writes every JSON text; this file only re-lays it out (the
 * pretty form of a value that came minified) and colours it. It reads the
 * text one byte at a time with a little state, so a text of any size or
 * depth streams through in constant memory but for one bit per open
 * container. */
#define _GNU_SOURCE /* fwrite_unlocked */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"

/* jq's default colours: keys blue and bold, strings green, arrays, objects
 * and their punctuation bold, numbers, true and false plain, null grey (the
 * "bright black" current jq uses, which stays readable on dark terminals). */
#define C_RESET "\033[0m"
#define C_NULL "\033[0;90m"
#define C_FALSE "\033[0;39m"
#define C_TRUE "\033[0;39m"
#define C_NUMBER "\033[0;39m"
#define C_STRING "\033[0;32m"
#define C_PUNCT "\033[1;39m"
#define C_KEY "\033[34;1m"

struct printer {
    int reindent;
    int step; /* with reindent: spaces per level, 0 minified, -1 a tab */
    int color;
    int in_string, escape, in_bare;
    int pending;    /* '[' or '{' not yet written: empty containers print as [] or {} */
    int expect_key; /* the next string in this object is a key */
    size_t depth;
    unsigned char *stack; /* one bit per open container: 1 object */
    size_t cap;
    int failed; /* the stack could not grow: the rest is copied as it is */
};

static int top_is_object(const struct printer *p) {
    return p->depth > 0 && (p->stack[(p->depth - 1) / 8] >> ((p->depth - 1) % 8) & 1);
}

static void push(struct printer *p, int object) {
    if (p->depth / 8 >= p->cap) {
        size_t cap = p->cap ? p->cap * 2 : 64;
        unsigned char *grown = realloc(p->stack, cap);
        if (grown == NULL) {
            p->failed = 1;
            return;
        }
        p->stack = grown;
        p->cap = cap;
    }
    unsigned char bit = (unsigned char)(1u << (p->depth % 8));
    if (object)
        p->stack[p->depth / 8] |= bit;
    else
        p->stack[p->depth / 8] &= (unsigned char)~bit;
    p->depth++;
}

static void newline(struct printer *p, size_t level) {
    /* A failed output (a full disk, a count past its bound) takes nothing
     * more: the indents of a deep text would be written in vain for hours. */
    if (ferror(out))
        return;
    putc_unlocked('\n', out);
    /* Indents by the block: a deep text is mostly indents. */
    static _Thread_local char spaces[512], tabs[512];
    if (spaces[0] == '\0') {
        memset(spaces, ' ', sizeof spaces);
        memset(tabs, '\t', sizeof tabs);
    }
    const char *fill = p->step < 0 ? tabs : spaces;
    for (size_t n = p->step < 0 ? level : level * (size_t)p->step; n > 0;) {
        size_t k = n < sizeof spaces ? n : sizeof spaces;
        fwrite_unlocked(fill, 1, k, out);
        n -= k;
    }
}

static void punct(struct printer *p, const char *s) {
    if (p->color)
        fputs(C_PUNCT, out);
    fputs(s, out);
    if (p->color)
        fputs(C_RESET, out);
}

static int is_bare(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.'; }

static void put(struct printer *p, int c) {
    if (p->in_string) {
        putc_unlocked(c, out);
        if (p->escape)
            p->escape = 0;
        else if (c == '\\')
            p->escape = 1;
        else if (c == '"') {
            p->in_string = 0;
            if (p->color)
                fputs(C_RESET, out);
        }
        return;
    }
    if (p->in_bare) {
        if (is_bare(c)) {
            putc_unlocked(c, out);
            return;
        }
        p->in_bare = 0;
        if (p->color)
            fputs(C_RESET, out);
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (!p->reindent)
            putc_unlocked(c, out);
        return;
    }
    int pretty = p->reindent && p->step != 0;
    if (p->pending) {
        int empty = (p->pending == '[' && c == ']') || (p->pending == '{' && c == '}');
        punct(p, p->pending == '[' ? (empty ? "[]" : "[") : (empty ? "{}" : "{"));
        p->pending = 0;
        if (empty) {
            p->depth--;
            return;
        }
        newline(p, p->depth);
    }
    switch (c) {
    case '{':
    case '[':
        push(p, c == '{');
        p->expect_key = c == '{';
        if (pretty)
            p->pending = c;
        else
            punct(p, c == '{' ? "{" : "[");
        return;
    case '}':
    case ']':
        if (p->depth > 0)
            p->depth--;
        if (pretty)
            newline(p, p->depth);
        punct(p, c == '}' ? "}" : "]");
        p->expect_key = 0;
        return;
    case ',':
        punct(p, ",");
        if (pretty)
            newline(p, p->depth);
        p->expect_key = top_is_object(p);
        return;
    case ':':
        punct(p, ":");
        if (pretty)
            putc_unlocked(' ', out);
        return;
    case '"':
        if (p->color)
            fputs(p->expect_key && top_is_object(p) ? C_KEY : C_STRING, out);
        p->expect_key = 0;
        p->in_string = 1;
        putc_unlocked('"', out);
        return;
    default:
        if (p->color)
            fputs(c == 'n' ? C_NULL : c == 't' ? C_TRUE : c == 'f' ? C_FALSE : C_NUMBER, out);
        p->in_bare = 1;
        putc_unlocked(c, out);
        return;
    }
}

struct printer *printer_new(int reindent, const struct layout *layout) {
    struct printer *p = calloc(1, sizeof *p);
    if (p == NULL)
        return NULL;
    p->reindent = reindent;
    p->step = !layout->pretty ? 0 : layout->tab ? -1 : layout->indent;
    p->color = color_on;
    return p;
}

void printer_feed(struct printer *p, const char *text, size_t len) {
    if (p == NULL || p->failed) {
        fwrite(text, 1, len, out);
        return;
    }
    for (size_t i = 0; i < len; i++) {
        put(p, (unsigned char)text[i]);
        if (p->failed) { /* out of memory for the nesting: the rest as it stands */
            fwrite(text + i + 1, 1, len - i - 1, out);
            return;
        }
    }
}

/* A bare value the text ended with closed, as whatever follows it would
 * close it: what another printer writes next follows. */
void printer_settle(struct printer *p) {
    if (p == NULL || !p->in_bare)
        return;
    p->in_bare = 0;
    if (p->color)
        fputs(C_RESET, out);
}

void printer_end(struct printer *p) {
    if (p == NULL)
        return;
    if (p->pending) /* only in a text cut short */
        punct(p, p->pending == '[' ? "[" : "{");
    if ((p->in_bare || p->in_string) && p->color)
        fputs(C_RESET, out);
    free(p->stack);
    free(p);
}

void print_json(const char *text, size_t len, int reindent, const struct layout *layout) {
    if (!color_on && !reindent) {
        fwrite(text, 1, len, out);
        return;
    }
    struct printer *p = printer_new(reindent, layout);
    printer_feed(p, text, len);
    printer_end(p);
}

static int hex4(const char *s, unsigned *cp) {
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
        char c = s[i];
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= (unsigned)(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= (unsigned)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v |= (unsigned)(c - 'A' + 10);
        else
            return 0;
    }
    *cp = v;
    return 1;
}

static void put_utf8(unsigned cp) {
    if (cp < 0x80) {
        putc_unlocked((int)cp, out);
    } else if (cp < 0x800) {
        putc_unlocked((int)(0xC0 | cp >> 6), out);
        putc_unlocked((int)(0x80 | (cp & 0x3F)), out);
    } else if (cp < 0x10000) {
        putc_unlocked((int)(0xE0 | cp >> 12), out);
        putc_unlocked((int)(0x80 | (cp >> 6 & 0x3F)), out);
        putc_unlocked((int)(0x80 | (cp & 0x3F)), out);
    } else {
        putc_unlocked((int)(0xF0 | cp >> 18), out);
        putc_unlocked((int)(0x80 | (cp >> 12 & 0x3F)), out);
        putc_unlocked((int)(0x80 | (cp >> 6 & 0x3F)), out);
        putc_unlocked((int)(0x80 | (cp & 0x3F)), out);
    }
}

/* One pass over the escapes; with emit, writes the text. -1 at a NUL. */
static int unescape(const char *s, size_t len, int emit) {
    size_t end = len - 1; /* the closing quote */
    for (size_t i = 1; i < end; i++) {
        char c = s[i];
        if (c != '\\') {
            if (emit)
                putc_unlocked(c, out);
            continue;
        }
        c = s[++i];
        unsigned cp;
        switch (c) {
        case 'n': cp = '\n'; break;
        case 't': cp = '\t'; break;
        case 'r': cp = '\r'; break;
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'u':
            if (i + 4 >= end || !hex4(s + i + 1, &cp))
                return -1;
            i += 4;
            if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < end && s[i + 1] == '\\' && s[i + 2] == 'u') {
                unsigned lo;
                if (hex4(s + i + 3, &lo) && lo >= 0xDC00 && lo < 0xE000) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    i += 6;
                }
            }
            break;
        default: cp = (unsigned char)c; break; /* \" \\ \/ */
        }
        if (cp == 0)
            return -1;
        if (emit)
            put_utf8(cp);
    }
    return 0;
}

int print_string_text(const char *s, size_t len) {
    if (len < 2 || unescape(s, len, 0) != 0)
        return -1;
    return unescape(s, len, 1);
}

void print_json_string(const char *text, size_t len) {
    putc_unlocked('"', out);
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        switch (c) {
        case '"': fputs("\\\"", out); break;
        case '\\': fputs("\\\\", out); break;
        case '\n': fputs("\\n", out); break;
        case '\r': fputs("\\r", out); break;
        case '\t': fputs("\\t", out); break;
        case '\b': fputs("\\b", out); break;
        case '\f': fputs("\\f", out); break;
        default:
            if (c < 0x20)
                fprintf(out, "\\u%04x", c);
            else
                putc_unlocked(c, out);
        }
    }
    putc_unlocked('"', out);
}

/* Runs one of the writers above into memory: out stands for the buffer meanwhile. */
static char *in_memory(const char *s, size_t len, int string_text) {
    char *buf = NULL;
    size_t size = 0;
    FILE *m = open_memstream(&buf, &size);
    if (m == NULL)
        return NULL;
    FILE *saved = out;
    out = m;
    int rc = 0;
    if (string_text)
        rc = print_string_text(s, len);
    else
        print_json_string(s, len);
    out = saved;
    if (fclose(m) != 0 || rc != 0) {
        free(buf);
        return NULL;
    }
    return buf;
}

char *string_text_dup(const char *s, size_t len) { return in_memory(s, len, 1); }

char *json_string_dup(const char *text) { return in_memory(text, strlen(text), 0); }

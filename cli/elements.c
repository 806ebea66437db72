// SPDX-License-Identifier: MIT
/* --elements PATH: a command run on the array at PATH one element at a time,
 * in memory that does not grow with the array.
 *
 * The input is read in pieces into one buffer. A scan of the text (strings
 * and nesting followed, nothing built) follows PATH's keys to the array,
 * then finds each element's end; each element is read by the library on its
 * own, run through the command's own printing, and dropped. The text before
 * the array (the prefix) and after it (the suffix) is kept: it is small in
 * the inputs this is for, and the commands whose output includes the rest
 * of the document read it as a document of its own, with the array replaced
 * by a null the output leaves out.
 *
 * Where the command allows, the elements in the buffer go to the library
 * many at a time, as one array read where they stand (a batch), its rows'
 * "$[K]" rewritten to the element's place where each_row hands them out
 * (element_row); a batch that does not read is run one element at a time
 * (run->each) for the message and the output before it.
 *
 * The output is the one the command gives without --elements, paths
 * included; what cannot be had element by element is refused before
 * anything is read. A syntax error is reported as a load reports it, at its
 * line and column in the whole text. An input of several texts is taken a
 * text at a time, as without the option. */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include "cli.h"
#include "commands.h"
#include "kivrane.h"
#include "kivrane_doc.h"
#include "kivrane_stream.h"
#include "scan_blocks.h"

/* ---- growing byte strings ------------------------------------------------- */

struct sbuf {
    char *s;
    size_t len, cap;
    int failed; /* memory ran out: reported once, where the buffer is used */
};

static void sb_add(struct sbuf *b, const void *p, size_t n) {
    if (b->failed)
        return;
    if (b->len + n + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 256;
        while (cap < b->len + n + 1)
            cap *= 2;
        char *grown = realloc(b->s, cap);
        if (grown == NULL) {
            b->failed = 1;
            return;
        }
        b->s = grown;
        b->cap = cap;
    }
    memcpy(b->s + b->len, p, n);
    b->len += n;
    b->s[b->len] = '\0';
}

static void sb_str(struct sbuf *b, const char *s) { sb_add(b, s, strlen(s)); }

static void sb_char(struct sbuf *b, char c) { sb_add(b, &c, 1); }

/* s as the text of a JSON string, without the quotes: the escapes the
 * library writes in paths (short ones where JSON has them, \u00XX for the
 * other control bytes and DEL). */
static void sb_json(struct sbuf *b, const char *s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        const char *esc = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r"
                        : c == '\t' ? "\\t" : c == '\b' ? "\\b" : c == '\f' ? "\\f" : NULL;
        if (esc) {
            sb_str(b, esc);
        } else if (c < 0x20 || c == 0x7f) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", c);
            sb_str(b, u);
        } else {
            sb_char(b, (char)c);
        }
    }
}

/* s as a JSON string, quotes included, as the library writes the texts of
 * its rows: \u00XX in upper case for the control bytes without a short
 * escape, DEL and the rest as they are. */
static void sb_lib_string(struct sbuf *b, const char *s, size_t n) {
    sb_char(b, '"');
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        sb_add(b, s + run, i - run);
        run = i + 1;
        const char *esc = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r"
                        : c == '\t' ? "\\t" : c == '\b' ? "\\b" : c == '\f' ? "\\f" : NULL;
        if (esc) {
            sb_str(b, esc);
        } else {
            char u[8];
            snprintf(u, sizeof u, "\\u%04X", c);
            sb_str(b, u);
        }
    }
    sb_add(b, s + run, n - run);
    sb_char(b, '"');
}

static void sb_free(struct sbuf *b) {
    free(b->s);
    memset(b, 0, sizeof *b);
}

/* ---- PATH ------------------------------------------------------------------ */

struct key {
    char *s; /* the key's bytes */
    size_t len;
};

struct epath {
    int n;
    struct key *k;
    struct sbuf text; /* as the library writes paths: "$.items", "$[\"a b\"]" */
    struct sbuf norm; /* as a JSONPath normalized path: "$['items']" */
};

/* A key as a normalized path's name selector: ['KEY'], with the escapes
 * normalized paths use. */
static void sb_norm_step(struct sbuf *b, const char *s, size_t n) {
    sb_str(b, "['");
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        const char *esc = c == '\'' ? "\\'" : c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r"
                        : c == '\t' ? "\\t" : c == '\b' ? "\\b" : c == '\f' ? "\\f" : NULL;
        if (esc) {
            sb_str(b, esc);
        } else if (c < 0x20) {
            char u[8];
            snprintf(u, sizeof u, "\\u%04x", c);
            sb_str(b, u);
        } else {
            sb_char(b, (char)c);
        }
    }
    sb_str(b, "']");
}

static int hexval(int c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

static int hex4(const char *p, unsigned *v) {
    *v = 0;
    for (int i = 0; i < 4; i++) {
        int h = hexval((unsigned char)p[i]);
        if (h < 0)
            return 0;
        *v = *v << 4 | (unsigned)h;
    }
    return 1;
}

static void sb_utf8(struct sbuf *b, unsigned cp) {
    char u[4];
    size_t n;
    if (cp < 0x80)
        u[0] = (char)cp, n = 1;
    else if (cp < 0x800)
        u[0] = (char)(0xC0 | cp >> 6), u[1] = (char)(0x80 | (cp & 0x3F)), n = 2;
    else if (cp < 0x10000)
        u[0] = (char)(0xE0 | cp >> 12), u[1] = (char)(0x80 | (cp >> 6 & 0x3F)), u[2] = (char)(0x80 | (cp & 0x3F)), n = 3;
    else
        u[0] = (char)(0xF0 | cp >> 18), u[1] = (char)(0x80 | (cp >> 12 & 0x3F)), u[2] = (char)(0x80 | (cp >> 6 & 0x3F)),
        u[3] = (char)(0x80 | (cp & 0x3F)), n = 4;
    sb_add(b, u, n);
}

/* The JSON string at p (its quote, n bytes to end) unescaped into b; the
 * bytes after its closing quote, or NULL when it is not a whole string. */
static const char *unquote(const char *p, const char *end, struct sbuf *b) {
    b->len = 0;
    sb_add(b, "", 0);
    for (p++; p < end; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '"')
            return p + 1;
        if (c != '\\') {
            sb_char(b, (char)c);
            continue;
        }
        if (++p >= end)
            return NULL;
        unsigned cp;
        switch (*p) {
        case 'n': sb_char(b, '\n'); break;
        case 't': sb_char(b, '\t'); break;
        case 'r': sb_char(b, '\r'); break;
        case 'b': sb_char(b, '\b'); break;
        case 'f': sb_char(b, '\f'); break;
        case '"': case '\\': case '/': sb_char(b, *p); break;
        case 'u':
            if (end - p < 5 || !hex4(p + 1, &cp))
                return NULL;
            p += 4;
            if (cp >= 0xD800 && cp < 0xDC00 && end - p >= 7 && p[1] == '\\' && p[2] == 'u') {
                unsigned lo;
                if (hex4(p + 3, &lo) && lo >= 0xDC00 && lo < 0xE000) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    p += 6;
                }
            }
            sb_utf8(b, cp);
            break;
        default: return NULL;
        }
    }
    return NULL;
}

/* One key step at p: ".NAME", "[\"KEY\"]" or ".[\"KEY\"]"; NAME ends at a
 * byte of stops. Past it, the key in *k, or NULL for no key step. */
static const char *key_step(const char *p, const char *stops, struct sbuf *k) {
    if (p[0] == '.' && p[1] == '[')
        p++;
    if (p[0] == '[' && p[1] == '"') {
        const char *after = unquote(p + 1, p + strlen(p), k);
        return after && *after == ']' ? after + 1 : NULL;
    }
    if (p[0] != '.')
        return NULL;
    size_t n = strcspn(p + 1, stops);
    if (n == 0)
        return NULL;
    k->len = 0;
    sb_add(k, p + 1, n);
    return p + 1 + n;
}

/* A key as a path step, the way the library writes it. */
static void sb_key_step(struct sbuf *b, const char *s, size_t n) {
    int plain = n > 0;
    for (size_t i = 0; i < n && plain; i++) {
        unsigned char c = (unsigned char)s[i];
        plain = c != '.' && c != '[' && c >= 0x20 && c != 0x7f;
    }
    if (plain) {
        sb_char(b, '.');
        sb_add(b, s, n);
    } else {
        sb_str(b, "[\"");
        sb_json(b, s, n);
        sb_str(b, "\"]");
    }
}

static void free_path(struct epath *p) {
    for (int i = 0; i < p->n; i++)
        free(p->k[i].s);
    free(p->k);
    sb_free(&p->text);
    sb_free(&p->norm);
}

static int parse_path(const char *text, struct epath *p) {
    memset(p, 0, sizeof *p);
    sb_str(&p->text, "$");
    sb_str(&p->norm, "$");
    const char *at = text;
    if (*at++ != '$')
        return -1;
    struct sbuf k = {0};
    while (*at) {
        at = key_step(at, ".[", &k);
        struct key *grown = at ? realloc(p->k, (size_t)(p->n + 1) * sizeof *grown) : NULL;
        if (grown == NULL || k.failed) {
            sb_free(&k);
            return -1;
        }
        p->k = grown;
        p->k[p->n].s = malloc(k.len + 1);
        if (p->k[p->n].s == NULL) {
            sb_free(&k);
            return -1;
        }
        memcpy(p->k[p->n].s, k.s, k.len + 1);
        p->k[p->n].len = k.len;
        p->n++;
        sb_key_step(&p->text, k.s, k.len);
        sb_norm_step(&p->norm, k.s, k.len);
    }
    sb_free(&k);
    return p->text.failed || p->norm.failed ? -1 : 0;
}

/* Past PATH's steps at the start of q (a query or a path: "$" first when
 * root, which a query may leave out); NULL when q does not begin with them. */
static const char *after_path(const char *q, const struct epath *p, int query) {
    struct sbuf k = {0};
    const char *at = q;
    if (query)
        at += strspn(at, " \t\r\n");
    if (*at == '$')
        at++;
    else if (!query)
        return NULL;
    for (int i = 0; i < p->n && at; i++) {
        if (query)
            at += strspn(at, " \t\r\n");
        /* A query may name the first member without the point. */
        if (query && i == 0 && at == q + strspn(q, " \t\r\n") && *at != '.' && *at != '[') {
            size_t n = strcspn(at, ".[ \t\r\n|?()<>=!\"");
            k.len = 0;
            sb_add(&k, at, n);
            at = n ? at + n : NULL;
        } else {
            at = key_step(at, query ? ".[ \t\r\n|?()<>=!\"" : ".[", &k);
        }
        if (at && (k.failed || k.len != p->k[i].len || memcmp(k.s, p->k[i].s, k.len) != 0))
            at = NULL;
    }
    sb_free(&k);
    if (at && query)
        at += strspn(at, " \t\r\n");
    return at;
}

/* A text as a load reads it: exact numbers, a byte-order mark, as asked. */
static int read_text(const char *text) { return kivrane_parse_opts(doc, text, read_flags); }

/* ---- the reader ------------------------------------------------------------- */

#define PIECE piece_bytes
/* 1 MiB on one thread; with -j a quarter of it, measured by
 * bench/elements_jobs.sh: the main thread's reads into a buffer still in its
 * cache (type on 1 GB, -j 8: the reads 0.20 s of its time, then 0.14 s).
 * On one thread the smaller batches cost page faults (the library maps
 * their values: 81,000 faults, 0.3 s). */
static _Thread_local size_t piece_bytes = (size_t)1 << 20;

/* With -j: the reader's buffer while batches in flight read from it (refs,
 * counted on the main thread), kept when the reader moves on to another
 * until the last of them is written out. */
struct piece {
    char *buf;
    size_t cap;
    long refs;
    int dropped;
};

struct reader {
    struct piece *piece; /* with -j: buf's, else NULL */
    int fd;
    const char *file;
    char *buf; /* cap bytes and one more, for a NUL after an element */
    size_t len, cap;
    int eof;
    size_t line0, col0; /* where buf[0] stands in the whole text */
    unsigned long long off0;
    /* The place of buf[seen_at], when seen: batches handed to workers carry
     * their place, counted on from the one before (each byte counted once). */
    size_t seen_at, seen_line, seen_col;
    int seen;
    /* With -j, while batches are handed out (spans): the lines and columns
     * of a batch's bytes are counted by its worker, those between batches
     * here. chain: the place after the last batch written out (or before
     * the first); pend: what the bytes counted here since the last batch
     * handed out add, up to buf[acct]. */
    int spans;
    size_t acct, pend_line, pend_col, chain_line, chain_col;
};

/* With -j: the run whose batches are in flight (one at a time: it settles
 * them before it ends), for the tasks' keep and done. */
struct run;
static struct run *spread_run;
static int spread_failed(void);

static int read_fail(struct reader *r, const char *fmt, unsigned long long n, const char *why) {
    if (spread_failed())
        return -1; /* a batch before failed: the reading had stopped there */
    const char *saved = where;
    where = input_name(r->file);
    if (why)
        fail_msg("read failed: %s", why);
    else
        fail_msg(fmt, n);
    where = saved;
    return -1;
}

/* Reads until the buffer is full or the input ends: fewer rescans of a
 * piece that did not end in it. A NUL byte fails as a load fails on it. */
static int fill(struct reader *r) {
    while (r->len < r->cap && !r->eof) {
        ssize_t n = read(r->fd, r->buf + r->len, r->cap - r->len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return read_fail(r, NULL, 0, strerror(errno));
        if (n == 0) {
            r->eof = 1;
            break;
        }
        const char *nul = memchr(r->buf + r->len, '\0', (size_t)n);
        if (nul)
            return read_fail(r, "NUL byte at offset %llu (not a text)", r->off0 + (unsigned long long)(nul - r->buf), NULL);
        r->len += (size_t)n;
    }
    r->buf[r->len] = '\0';
    return 0;
}

/* Line and column (in characters, as the parser counts them) after n bytes
 * from line, col. */
/* Eight bytes at a time: this runs over every byte of the input. */
#define ONES 0x0101010101010101ull

#if defined(__SSE2__) && !defined(KR_SIMPLE)
/* Sixteen bytes at a time, the line feeds (or the bytes 10xxxxxx that go on
 * a character) counted in bytes and summed every 255 blocks; *done: the
 * bytes counted. Measured by bench/elements.sh (type: the count 6 % of the
 * time eight bytes at a time, under 2 % so). */
static size_t count_sse2(const char *p, size_t n, int cont, size_t *done) {
    size_t count = 0, i = 0;
    const __m128i nl = _mm_set1_epi8('\n'), lead = _mm_set1_epi8((char)0xC0), zero = _mm_setzero_si128();
    while (i + 16 <= n) {
        __m128i acc = zero;
        for (int k = 0; k < 255 && i + 16 <= n; k++, i += 16) {
            __m128i v = _mm_loadu_si128((const __m128i *)(const void *)(p + i));
            acc = _mm_sub_epi8(acc, cont ? _mm_cmplt_epi8(v, lead) : _mm_cmpeq_epi8(v, nl));
        }
        __m128i sums = _mm_sad_epu8(acc, zero);
        count += (size_t)_mm_cvtsi128_si32(sums) + (size_t)_mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
    }
    *done = i;
    return count;
}
#endif

static size_t count_newlines(const char *p, size_t n) {
    size_t count = 0, i = 0;
#if defined(__SSE2__) && !defined(KR_SIMPLE)
    count = count_sse2(p, n, 0, &i);
#endif
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        uint64_t x = w ^ (ONES * '\n');
        uint64_t t = ~(((x & (ONES * 0x7f)) + ONES * 0x7f) | x | (ONES * 0x7f)); /* 0x80 in each zero byte */
        count += (size_t)(((t >> 7) * ONES) >> 56); /* one bit a byte at most: their sum */
    }
    for (; i < n; i++)
        count += p[i] == '\n';
    return count;
}

static size_t count_chars(const char *p, size_t n) {
    size_t cont = 0, i = 0; /* bytes 10xxxxxx continue a character */
#if defined(__SSE2__) && !defined(KR_SIMPLE)
    cont = count_sse2(p, n, 1, &i);
#endif
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        cont += (size_t)((((w >> 7) & ~(w >> 6) & ONES) * ONES) >> 56);
    }
    for (; i < n; i++)
        cont += ((unsigned char)p[i] & 0xC0) == 0x80;
    return n - cont;
}

static void advance(const char *p, size_t n, size_t *line, size_t *col) {
    const char *last = memrchr(p, '\n', n);
    if (last) {
        *line += count_newlines(p, (size_t)(last + 1 - p));
        *col = 1;
        n -= (size_t)(last + 1 - p);
        p = last + 1;
    }
    *col += count_chars(p, n);
}

/* What n bytes add to a place, as a place from line 0, column 0 (a line
 * when they hold a line end), and that added to a place. */
static void delta_of(const char *p, size_t n, size_t *line, size_t *col) {
    *line = *col = 0;
    advance(p, n, line, col);
}

static void add_delta(size_t *line, size_t *col, size_t dline, size_t dcol) {
    if (dline) {
        *line += dline;
        *col = dcol;
    } else {
        *col += dcol;
    }
}

static void pos_at(const struct reader *r, size_t at, size_t *line, size_t *col) {
    size_t from = 0;
    *line = r->line0;
    *col = r->col0;
    if (r->spans && r->acct <= at) { /* every batch written out */
        from = r->acct;
        *line = r->chain_line;
        *col = r->chain_col;
        add_delta(line, col, r->pend_line, r->pend_col);
    } else if (r->seen && r->seen_at <= at) {
        from = r->seen_at;
        *line = r->seen_line;
        *col = r->seen_col;
    }
    advance(r->buf + from, at - from, line, col);
}

/* With -j, every batch written out: the place the spans reached noted as
 * seen, where the reader goes on from. */
static void spans_end(struct reader *r) {
    if (!r->spans)
        return;
    r->spans = 0;
    r->seen = 1;
    r->seen_at = r->acct;
    r->seen_line = r->chain_line;
    r->seen_col = r->chain_col;
    add_delta(&r->seen_line, &r->seen_col, r->pend_line, r->pend_col);
}

/* pos_at, from the place last asked for where it comes before at. */
static void pos_on(struct reader *r, size_t at, size_t *line, size_t *col) {
    size_t from = 0;
    *line = r->line0;
    *col = r->col0;
    if (r->seen && r->seen_at <= at) {
        from = r->seen_at;
        *line = r->seen_line;
        *col = r->seen_col;
    }
    advance(r->buf + from, at - from, line, col);
    r->seen = 1;
    r->seen_at = at;
    r->seen_line = *line;
    r->seen_col = *col;
}

/* Buffers of PIECE bytes done with, for the next: a fresh one's pages
 * cost a fault each as the reads fill it (perf on type -j 8 over 1 GB: 2 %
 * of the time in page faults and the reads' copy 30 % slower, neither with
 * the buffers kept). */
#define SPARE_PIECES 64
static _Thread_local struct piece *spare_pieces[SPARE_PIECES];
static _Thread_local int nspare_pieces;

static void piece_drop(struct piece *p) {
    if (p->refs > 0) {
        p->dropped = 1;
        return;
    }
#ifndef KR_SIMPLE
    if (p->cap == PIECE && nspare_pieces < SPARE_PIECES) {
        spare_pieces[nspare_pieces++] = p;
        return;
    }
#endif
    free(p->buf);
    free(p);
}

static void pieces_free(void) {
    while (nspare_pieces > 0) {
        struct piece *p = spare_pieces[--nspare_pieces];
        free(p->buf);
        free(p);
    }
}

/* A batch read from it written out. */
static void piece_release(struct piece *p) {
    if (--p->refs == 0 && p->dropped)
        piece_drop(p);
}

/* The bytes from keep on in a buffer of cap bytes of their own, the one
 * that batches in flight read left to them. */
static int piece_move(struct reader *r, size_t keep, size_t cap) {
    struct piece *p = cap == PIECE && nspare_pieces > 0 ? spare_pieces[--nspare_pieces] : NULL;
    if (p == NULL) {
        p = malloc(sizeof *p);
        char *buf = p ? malloc(cap + 1) : NULL;
        if (buf == NULL) {
            free(p);
            return -1;
        }
        p->buf = buf;
        p->cap = cap;
    }
    char *buf = p->buf;
    memcpy(buf, r->buf + keep, r->len - keep);
    p->refs = 0;
    p->dropped = 0;
    piece_drop(r->piece);
    r->piece = p;
    r->buf = buf;
    r->cap = cap;
    r->len -= keep;
    return 0;
}

/* Drops the bytes before keep, grows the buffer when what is kept fills it,
 * and reads on. */
static int more(struct reader *r, size_t keep) {
    if (r->spans) {
        /* Batches in flight hold the counts of their bytes: only the
         * bytes since the last one counted here. */
        if (r->acct <= keep) {
            size_t l, c;
            delta_of(r->buf + r->acct, keep - r->acct, &l, &c);
            add_delta(&r->pend_line, &r->pend_col, l, c);
            r->acct = 0;
        } else {
            r->acct -= keep;
        }
    } else if (r->seen && r->seen_at <= keep) {
        r->line0 = r->seen_line;
        r->col0 = r->seen_col;
        advance(r->buf + r->seen_at, keep - r->seen_at, &r->line0, &r->col0);
    } else {
        advance(r->buf, keep, &r->line0, &r->col0);
    }
    r->seen = 0;
    r->off0 += keep;
    if (r->piece && r->piece->refs > 0) {
        size_t rest = r->len - keep, cap = r->cap > PIECE && rest < PIECE ? PIECE : r->cap;
        if (rest == cap && cap <= SIZE_MAX / 4)
            cap *= 2;
        if (rest == cap || piece_move(r, keep, cap) != 0) {
            errno = ENOMEM;
            return read_fail(r, NULL, 0, "out of memory");
        }
        return fill(r);
    }
    memmove(r->buf, r->buf + keep, r->len - keep);
    r->len -= keep;
    if (r->cap > PIECE && r->len < PIECE) {
        /* The element that grew the buffer is done with: back to a piece. */
        char *shrunk = realloc(r->buf, PIECE + 1);
        if (shrunk != NULL) {
            r->buf = shrunk;
            r->cap = PIECE;
            if (r->piece)
                r->piece->buf = shrunk, r->piece->cap = PIECE;
        }
    }
    if (r->len == r->cap) {
        if (r->cap > SIZE_MAX / 4) {
            errno = ENOMEM;
            return read_fail(r, NULL, 0, "out of memory");
        }
        char *grown = realloc(r->buf, r->cap * 2 + 1);
        if (grown == NULL) {
            const char *saved = where;
            where = input_name(r->file);
            fail_msg("out of memory");
            where = saved;
            return -1;
        }
        r->buf = grown;
        r->cap *= 2;
    }
    if (r->piece)
        r->piece->buf = r->buf, r->piece->cap = r->cap;
    return fill(r);
}

/* ---- the scan ---------------------------------------------------------------- */

#define NEED ((size_t)-1)

/* --comments: the reads take comments as white space, and a comma before
 * a closing bracket (validate reads the text as it is). */
static _Thread_local int comments_on;

/* Past the comment at t[i] ("//" to the line's end, slash-star to its
 * close); len when it may go on past it. */
static size_t skip_comment(const char *t, size_t i, size_t len) {
    if (i + 1 >= len)
        return len;
    if (t[i + 1] == '/') {
        const char *nl = memchr(t + i, '\n', len - i);
        return nl ? (size_t)(nl - t) : len;
    }
    for (i += 2; i + 1 < len; i++)
        if (t[i] == '*' && t[i + 1] == '/')
            return i + 2;
    return len;
}

static size_t skip_ws(const char *t, size_t i, size_t len) {
    for (;;) {
        while (i < len && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t'))
            i++;
        if (!comments_on || i >= len || t[i] != '/' || (i + 1 < len && t[i + 1] != '/' && t[i + 1] != '*'))
            return i;
        i = skip_comment(t, i, len);
    }
}

/* Past the string at t[i] (its quote); NEED when it goes past len. */
static size_t skip_string(const char *t, size_t i, size_t len) {
    for (i++; i < len; i++) {
        char c = t[i];
        if (c == '\\')
            i++;
        else if (c == '"')
            return i + 1;
    }
    return NEED;
}

static int delimiter(unsigned char c) {
    return c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"' || c == ':' || c == ' ' || c == '\n' ||
           c == '\r' || c == '\t';
}

/* The end of the container opening at u[i] from state (depth open
 * brackets, inside a string or not), byte by byte: past its closing bracket,
 * or NEED at len. */
static size_t container_tail(const unsigned char *u, size_t i, size_t len, size_t depth, int in_str) {
    for (; i < len; i++) {
        unsigned char c = u[i];
        if (!in_str && c == '/' && comments_on) {
            size_t e = skip_comment((const char *)u, i, len);
            if (e >= len)
                return NEED;
            i = e - 1;
            continue;
        }
        if (in_str) {
            if (c == '\\')
                i++; /* the escaped byte */
            else if (c == '"')
                in_str = 0;
        } else if (c == '"') {
            in_str = 1;
        } else if (c == '{' || c == '[') {
            depth++;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return NEED;
}

#if defined(__SSE2__) && !defined(KR_SIMPLE)
/* 64 bytes at a time (scan_blocks.h): the quotes, backslashes and brackets
 * of a block as bit masks, the bytes inside strings from the quotes no
 * backslash escapes, and the nesting from the brackets outside them.
 * Measured by bench/elements.sh (type on the records: the scan 30 % of the
 * time byte by byte, 17 % so; 200 MB of them in 0.53 s, then 0.42 s). Two
 * 32-byte loads where the processor has them measured no faster. */
/* As container_tail from the opening bracket at u[i] (depth 0, outside
 * strings). A backslash outside a string, where the bytes' reading would
 * differ from container_tail's, leaves the container to it. */
static size_t container_end(const unsigned char *u, size_t i, size_t len) {
    if (comments_on) /* a comment may hold quotes and brackets */
        return container_tail(u, i, len, 0, 0);
    size_t start = i, depth = 0;
    uint64_t in_str = 0, carry = 0; /* all ones inside a string */
    for (; i + 64 <= len; i += 64) {
        __m128i v[4];
        load_block(u + i, v);
        uint64_t bs = block_mask(v, '\\');
        uint64_t str = string_bytes(block_mask(v, '"') & ~escaped_bytes(bs, &carry), &in_str);
        if (bs & ~str)
            return container_tail(u, start, len, 0, 0);
        uint64_t open = bracket_mask(v, '{') & ~str, close = bracket_mask(v, '}') & ~str;
        for (uint64_t b = open | close; b; b &= b - 1) { /* a few a block */
            int at = __builtin_ctzll(b);
            if (open >> at & 1)
                depth++;
            else if (--depth == 0)
                return i + (size_t)at + 1;
        }
    }
    if (carry) /* the byte at i is escaped */
        i++;
    return container_tail(u, i, len, depth, in_str != 0);
}
#else
static size_t container_end(const unsigned char *u, size_t i, size_t len) { return container_tail(u, i, len, 0, 0); }
#endif

/* Past the value starting at t[i]; NEED when it may go on past len (at the
 * end of the input, len: the parse then says what is missing). A container
 * ends where its nesting closes, whatever the brackets: the parse of the
 * element finds a mismatch at the place a load finds it. */
static size_t skip_value(const char *t, size_t i, size_t len, int eof) {
    size_t end;
    if (t[i] == '"') {
        end = skip_string(t, i, len);
    } else if (t[i] == '{' || t[i] == '[') {
        end = container_end((const unsigned char *)t, i, len);
    } else {
        while (i < len && !delimiter((unsigned char)t[i]))
            i++;
        end = i < len ? i : NEED;
    }
    return end == NEED && eof ? len : end;
}

/* Where the array at PATH opens, from the start of the text: its '['. NEED
 * for more text; -2 when the text holds no array there (or is no JSON: the
 * whole load says what is wrong). keys gets each key's text as written. */
#define ABSENT ((size_t)-2)

/* A byte-order mark at the start of the input, skipped when the reads do
 * (validate checks the text as it is). */
static _Thread_local int marks_skipped;

static size_t bom_of(const struct reader *r) {
    return marks_skipped && r->off0 == 0 && r->len >= 3 && !memcmp(r->buf, "\xEF\xBB\xBF", 3) ? 3 : 0;
}

static size_t find_array(const struct reader *r, const struct epath *p, struct sbuf *keys, size_t *key_at) {
    const char *t = r->buf;
    size_t len = r->len, i = skip_ws(t, bom_of(r), len);
    struct sbuf k = {0};
    size_t result = ABSENT;
    for (int level = 0; level < p->n; level++) {
        if (i >= len)
            goto need;
        if (t[i] != '{')
            goto done;
        for (i++;;) {
            i = skip_ws(t, i, len);
            if (i >= len)
                goto need;
            if (t[i] != '"')
                goto done;
            size_t key_end = skip_string(t, i, len);
            if (key_end == NEED)
                goto need;
            if (unquote(t + i, t + key_end, &k) == NULL)
                goto done;
            size_t key_start = i;
            i = skip_ws(t, key_end, len);
            if (i >= len)
                goto need;
            if (t[i] != ':')
                goto done;
            i = skip_ws(t, i + 1, len);
            if (i >= len)
                goto need;
            if (k.len == p->k[level].len && !memcmp(k.s, p->k[level].s, k.len)) {
                key_at[level] = keys->len;
                sb_add(keys, t + key_start, key_end - key_start);
                break;
            }
            i = skip_value(t, i, len, r->eof);
            if (i == NEED)
                goto need;
            i = skip_ws(t, i, len);
            if (i >= len)
                goto need;
            if (t[i] != ',')
                goto done;
            i++;
        }
    }
    if (i >= len)
        goto need;
    if (t[i] == '[')
        result = i;
    goto done;
need:
    result = r->eof ? ABSENT : NEED;
done:
    sb_free(&k);
    return result;
}

/* ---- a run ------------------------------------------------------------------ */

struct run;
typedef int (*elem_fn)(struct run *run, char *text, size_t len);

enum {
    ST_SYNTAX = 10, /* an element is no JSON: run->msg holds why */
    ST_STOP = 11,   /* a text is no JSON, its message written: the reading stops */
    ST_REPLAY = 12  /* a batch that runs element by element on the main thread instead, nothing of
                     * it written: the one get wants is in it, its pretty form crosses the bound
                     * (to find the element that does), or its form is too large to hold */
};

struct run {
    struct args *a;
    int (*cmd)(struct args *a);
    struct reader r;
    struct epath p;
    long long index;   /* the element at hand */
    long long wanted;  /* get, query [N]: the one element that counts; -1 every one */
    struct sbuf keys;  /* the keys of PATH as the text writes them */
    size_t *key_at;
    struct sbuf prefix, suffix, work, rel;
    /* the path rows of the element at hand get */
    struct sbuf from, to;
    size_t to_base;
    elem_fn each, each2; /* each2: the second pass, when there is one */
    /* Elements go to the library many at a time where the command allows
     * (batch, batch2): one array of them, read and run once, its rows'
     * "$[K]" the element's place. Its elements stay in the reader's buffer
     * until it is run, so that one that fails is run alone for its message. */
    int (*batch)(struct run *run, const char *text, long long count);
    int (*batch2)(struct run *run, const char *text, long long count);
    size_t (*pending_at)[2];
    size_t npending, pending_cap;
    long long batch_base;
    struct sbuf batch_text, bfrom, brel;
    int passes;
    struct sbuf header; /* to-csv: {"COLUMN":null,...}, the columns in first-seen order */
    size_t header_csv;  /* the bytes of its CSV text: the header line and an empty row */
    char **cols;
    size_t ncols, cols_cap;
    struct sbuf order; /* a batch's task: its new columns in first-seen order (length, then bytes) */
    struct sbuf hline; /* to-csv: the header line, once known */
    int hline_ready;
    int task;          /* the run of a batch's task, on a worker */
    /* the first syntax error: its message, and the place in the text */
    char msg[512];
    size_t line, col;
    /* per command */
    long long hits, members;
    unsigned long long stats[7];
    int wrap;        /* '[' put before the element (and ']' after) */
    int pending_rc;  /* get: the element's failure, reported at the end */
    struct sbuf pending;
    struct printer *printer;
    struct sbuf csv, part;
    char dup[300];
    int too_deep, dup_seen;
    long long not_object; /* to-csv: the first element that is no object, or -1 */
    int multi;   /* an input may hold several texts, each run in turn */
    struct sbuf given; /* get's and to-csv's path with its "$" (".items[0]" is "$.items[0]") */
    long long input_size, pretty_written; /* format: the input's size (-1: a pipe), the pretty bytes so far */
    size_t rest; /* where the text at hand ends in the reader's buffer */
    /* -j: the batches run on the workers, in order (spread_ok says for
     * which commands); spread_rc: the first batch that failed, written out,
     * after which no output of a later one is. */
    int spread, spread_rc;
    struct btask *spare; /* tasks written out, for the next batches */
};

/* The library's "parse error: MSG (line L col C)" of a text that starts at
 * the buffer's byte at (shifted by skip characters on its first line),
 * placed in the whole text. 0 when the message has no place. */
static int place_error(struct run *run, const char *message, size_t at, size_t skip) {
    const char *colon = strstr(message, ": "), *open = strrchr(message, '(');
    size_t l, c;
    if (colon == NULL || open == NULL || sscanf(open, "(line %zu col %zu)", &l, &c) != 2)
        return 0;
    size_t line, col;
    pos_at(&run->r, at, &line, &col);
    if (l == 1) {
        run->line = line;
        run->col = col + c - 1 - skip;
    } else {
        run->line = line + l - 1;
        run->col = c;
    }
    int n = (int)(open - (colon + 2));
    while (n > 0 && colon[2 + n - 1] == ' ')
        n--;
    snprintf(run->msg, sizeof run->msg, "%.*s", n, colon + 2);
    return 1;
}

/* An element the library would not read: the message of its text alone, or
 * of a scalar inside an array, whose closing bracket stands where the byte
 * after the scalar stands in the whole text (alone, "tru" would fail for
 * its length, not its letters). */
static int element_error(struct run *run, char *text, size_t len) {
    int scalar = text[0] != '{' && text[0] != '[' && text[0] != '"';
    int at_end = run->r.eof && text + len == run->r.buf + run->r.len;
    const char *read = text;
    if (scalar && !at_end) {
        run->work.len = 0;
        sb_char(&run->work, '[');
        sb_add(&run->work, text, len);
        sb_char(&run->work, ']');
        if (run->work.failed)
            return fail_msg("out of memory");
        read = run->work.s;
    }
    int parsed = read_text(read) == 0;
    if (parsed || !place_error(run, kivrane_error(doc), (size_t)(text - run->r.buf), read != text)) {
        if (!parsed)
            return fail_lib("cannot load");
        return fail_msg("internal: an element read wrapped but not alone");
    }
    return ST_SYNTAX;
}

/* text (len bytes) inside n arrays, in run->work; 0, or -1 when memory ran out. */
static int wrap_in(struct run *run, const char *text, size_t len, int n) {
    run->work.len = 0;
    for (int i = 0; i < n; i++)
        sb_char(&run->work, '[');
    sb_add(&run->work, text, len);
    for (int i = 0; i < n; i++)
        sb_char(&run->work, ']');
    return run->work.failed ? -1 : 0;
}

/* text as the current document, wrapped in run->wrap arrays when asked. */
static int load_element(struct run *run, char *text, size_t len) {
    if (!run->wrap)
        return read_text(text) == 0 ? ST_OK : element_error(run, text, len);
    if (wrap_in(run, text, len, run->wrap) != 0)
        return fail_msg("out of memory");
    return read_text(run->work.s) == 0 ? ST_OK : element_error(run, text, len);
}

/* The rows of an element (or a batch of them) are handed on by each_row
 * with their paths in the whole document: a path that starts with from
 * ("$", "$[0]" for an element wrapped in an array, or "$[" followed by K]
 * for the K-th element of a batch) starts with the array's path and the
 * element's index instead; a JSONPath row's normalized path gets the
 * array's normalized path. */
_Thread_local int elements_rows_on;

/* The thread's own: workers hand out the rows of their batches at once. */
static _Thread_local struct {
    const char *from;
    size_t from_len;
    int indexed;    /* from is "$[": K] follows, the place in the batch */
    long long base; /* the index of the element (of a batch's first one) */
    const struct sbuf *to, *to_norm;
    struct sbuf path;
} rp;

const kivrane_row *element_row(const kivrane_row *row, kivrane_row *moved) {
    if (row->path == NULL || row->path_len < rp.from_len || memcmp(row->path, rp.from, rp.from_len) != 0)
        return row;
    size_t skip = rp.from_len;
    long long k = 0;
    if (rp.indexed) {
        while (skip < row->path_len && row->path[skip] >= '0' && row->path[skip] <= '9')
            k = k * 10 + (row->path[skip++] - '0');
        if (skip >= row->path_len || row->path[skip] != ']')
            return row;
        skip++;
    }
    const struct sbuf *to = row->kind == KIVRANE_ROW_JSONPATH ? rp.to_norm : rp.to;
    char step[32];
    snprintf(step, sizeof step, "[%lld]", rp.base + k);
    rp.path.len = 0;
    sb_add(&rp.path, to->s, to->len);
    sb_str(&rp.path, step);
    sb_add(&rp.path, row->path + skip, row->path_len - skip);
    if (rp.path.failed)
        return NULL;
    *moved = *row;
    moved->path = rp.path.s;
    moved->path_len = rp.path.len;
    return moved;
}

/* The rows of the element at hand: from "$" and what its wrapping adds. */
static void rows_for(struct run *run, const char *strip) {
    run->from.len = 0;
    sb_str(&run->from, "$");
    sb_str(&run->from, strip);
    rp.from = run->from.s;
    rp.from_len = run->from.len;
    rp.indexed = 0;
    rp.base = run->index;
    rp.to = &run->p.text;
    rp.to_norm = &run->p.norm;
    elements_rows_on = 1;
}

static void rows_off(void) { elements_rows_on = 0; }

static _Thread_local struct sbuf line;

void elements_thread_end(void) {
    sb_free(&rp.path);
    sb_free(&line);
}

/* The rows of a batch: "$[K]" is element batch_base + K. */
static void rows_for_batch(struct run *run) {
    rp.from = "$[";
    rp.from_len = 2;
    rp.indexed = 1;
    rp.base = run->batch_base;
    rp.to = &run->p.text;
    rp.to_norm = &run->p.norm;
    elements_rows_on = 1;
}

/* A row as the library writes it in JSON Lines: {"path":...,"value":...},
 * a search hit with its "key" ("" for a value hit) between them. */
static int jsonl_row(struct args *a, const kivrane_row *row) {
    (void)a;
    line.len = 0;
    sb_str(&line, "{\"path\":");
    sb_lib_string(&line, row->path ? row->path : "", row->path_len);
    if (row->kind == KIVRANE_ROW_SEARCH_KEY || row->kind == KIVRANE_ROW_SEARCH_VALUE) {
        sb_str(&line, ",\"key\":");
        sb_lib_string(&line, row->key ? row->key : "", row->key_len);
    }
    sb_str(&line, ",\"value\":");
    sb_add(&line, row->value ? row->value : "null", row->value ? row->value_len : 4);
    sb_char(&line, '}');
    if (line.failed)
        return fail_msg("out of memory");
    if (color_on) {
        static const struct layout plain;
        print_json(line.s, line.len, 0, &plain);
    } else {
        fwrite(line.s, 1, line.len, out);
    }
    putc('\n', out);
    return ST_OK;
}

static int batch_load(const char *text) { return read_text(text) == 0 ? ST_OK : ST_SYNTAX; }

/* The text with the array replaced by marker, from its start up to the
 * array's place (before) or from there to its end. */
static void skeleton(struct run *run, struct sbuf *b, const char *marker, int before, int after) {
    b->len = 0;
    if (before)
        sb_add(b, run->prefix.s, run->prefix.len);
    else
        for (int i = 0; i < run->p.n; i++) {
            sb_char(b, '{');
            size_t end = i + 1 < run->p.n ? run->key_at[i + 1] : run->keys.len;
            sb_add(b, run->keys.s + run->key_at[i], end - run->key_at[i]);
            sb_char(b, ':');
        }
    sb_str(b, marker);
    if (after)
        sb_add(b, run->suffix.s, run->suffix.len);
    else
        for (int i = 0; i < run->p.n; i++)
            sb_char(b, '}');
    sb_add(b, "", 0);
}

static size_t chars_of(const char *s, size_t n) {
    size_t line = 1, col = 1;
    advance(s, n, &line, &col);
    return col - 1;
}

/* Loads the text before the array (with a null in its place), or from the
 * array on: a syntax error there is placed in the whole text. */
static int load_part(struct run *run, int before, size_t end_line, size_t end_col) {
    skeleton(run, &run->work, "null", before, !before);
    if (run->work.failed)
        return fail_msg("out of memory");
    if (read_text(run->work.s) == 0)
        return ST_OK;
    const char *m = kivrane_error(doc);
    const char *open = strrchr(m, '(');
    size_t l, c;
    if (strncmp(m, "parse error: ", 13) != 0 || open == NULL || sscanf(open, "(line %zu col %zu)", &l, &c) != 2)
        return fail_lib("cannot load");
    int n = (int)(open - (m + 13));
    while (n > 0 && m[13 + n - 1] == ' ')
        n--;
    snprintf(run->msg, sizeof run->msg, "%.*s", n, m + 13);
    if (before) { /* the prefix starts the text: its places are the text's */
        run->line = l;
        run->col = c;
    } else {
        size_t head = chars_of(run->work.s, run->work.len - run->suffix.len);
        run->line = l == 1 ? end_line : end_line + l - 1;
        run->col = l == 1 ? end_col + c - 1 - head : c;
    }
    return ST_SYNTAX;
}

/* ---- the commands ------------------------------------------------------------ */

static int refuse(const struct run *run, const char *what);

static int each_parse(struct run *run, char *text, size_t len) { return load_element(run, text, len); }

/* A task holds its batch's output in memory until it is written out: a
 * pretty form larger than this runs on the main thread instead, streamed
 * (a few deep elements can lay out to many times their text). */
#define TASK_FORM ((long long)4 << 20)

/* The rows of a query (or a JSONPath) on the current document, printed as
 * the command prints them; batch: the document is a batch (ST_REPLAY when
 * its counted form would cross the bound, or pass TASK_FORM on a task). */
static int query_rows_of(struct run *run, const char *q, int batch) {
    struct args *a = run->a;
    each_fn route = run->cmd == cmd_jsonpath ? jsonpath_each : query_each;
    if (a->layout.pretty && !a->force && !a->array && !a->jsonl) {
        /* Values laid out anew grow with the square of their depth: their
         * text is counted first, as without the option, under the bound of
         * the whole input (read so far, from a pipe), messages going
         * nowhere. */
        long long input = run->input_size >= 0 ? run->input_size : (long long)(run->r.off0 + run->r.len);
        long long bound = bound_for(input), room = bound - run->pretty_written;
        if (room < 0)
            room = 0;
        long long limit = batch && run->task && room > TASK_FORM ? TASK_FORM : room;
        struct counter c = {0, limit, 0}, none = {0, LLONG_MAX, 0};
        FILE *counted = counting_stream(&c), *quiet = counting_stream(&none);
        if (counted == NULL || quiet == NULL) {
            if (counted)
                fclose(counted);
            if (quiet)
                fclose(quiet);
            return fail_msg("out of memory");
        }
        FILE *real_out = out, *real_diag = diag;
        struct query_out *qs = a->state;
        int last = a->last, qrc = qs ? qs->rc : 0;
        out = counted, diag = quiet;
        (void)each_row(a, route, (void *)q, query_row, NULL);
        out = real_out, diag = real_diag;
        a->last = last;
        if (qs)
            qs->rc = qrc;
        fclose(counted);
        fclose(quiet);
        if (c.stopped && batch)
            return ST_REPLAY; /* the element that crosses the bound found one at a time */
        if (c.stopped) {
            long long saved = input_bytes;
            input_bytes = input;
            refuse_pretty(a, bound, input, 1);
            input_bytes = saved;
            return ST_FAIL;
        }
        run->pretty_written += c.bytes;
    }
    long long n = 0;
    int rc = each_row(a, route, (void *)q, a->jsonl ? jsonl_row : query_row, &n);
    run->hits += n > 0 ? n : 0;
    return rc;
}

static int search_rows_of(struct run *run) {
    struct args *a = run->a;
    char mode[32]; /* "value,ignore-case" and the like */
    snprintf(mode, sizeof mode, "%s%s", a->search_mode, a->ignore_case ? ",ignore-case" : "");
    struct search_job job = {mode, a->operand[0]};
    long long hits = 0;
    int rc = each_row(a, search_each, &job, a->jsonl ? a->shown ? named_row : jsonl_row : search_row, &hits);
    run->hits += hits > 0 ? hits : 0;
    return rc;
}

/* query: the query's steps after the element's, run on each element as the
 * one element of an array. */
static _Thread_local const char *query_of_element;

static int each_query(struct run *run, char *text, size_t len) {
    if (run->wanted >= 0 && run->index != run->wanted)
        return load_element(run, text, len);
    int rc = load_element(run, text, len);
    if (rc != ST_OK)
        return rc;
    rows_for(run, "[0]");
    rc = query_rows_of(run, query_of_element, 0);
    rows_off();
    return rc;
}

static int each_search(struct run *run, char *text, size_t len) {
    int rc = load_element(run, text, len);
    if (rc != ST_OK)
        return rc;
    rows_for(run, "");
    rc = search_rows_of(run);
    rows_off();
    return rc;
}

/* flatten: a row a member; the null in the array's place gives none. */
static _Thread_local struct run *cur_run;

static void put_out(const char *s, size_t n) {
    if (cur_run->printer)
        printer_feed(cur_run->printer, s, n);
    else
        fwrite(s, 1, n, out);
}

static int flat_row(struct args *a, const kivrane_row *row) {
    struct run *run = cur_run;
    if (row->path == NULL || row->value == NULL)
        return fail_msg("internal: a flattened row without its path or value");
    if (!elements_rows_on && row->value_len == 4 && !memcmp(row->value, "null", 4) && row->path_len == run->p.text.len &&
        !memcmp(row->path, run->p.text.s, row->path_len))
        return ST_OK;
    run->members++;
    if (a->jsonl)
        return jsonl_row(a, row);
    /* "$.a" is "a", "$[0]" is "[0]": the bare paths of the object, as the
     * text of a JSON string (a path holds no control byte: its quoted steps
     * escape them) */
    size_t skip = row->path_len > 1 && row->path[1] == '.' ? 2 : 1;
    line.len = 0;
    sb_str(&line, run->members > 1 ? ",\"" : "{\"");
    for (size_t i = skip, from = skip; i <= row->path_len; i++)
        if (i == row->path_len || row->path[i] == '"' || row->path[i] == '\\') {
            sb_add(&line, row->path + from, i - from);
            if (i < row->path_len)
                sb_str(&line, row->path[i] == '"' ? "\\\"" : "\\\\");
            from = i + 1;
        }
    sb_str(&line, "\":");
    sb_add(&line, row->value, row->value_len);
    if (line.failed)
        return fail_msg("out of memory");
    put_out(line.s, line.len);
    return ST_OK;
}

/* The tool's flattening: empty arrays and objects are leaves. */
static long long flat_each(void *ctx, kivrane_row_fn fn, void *fctx) {
    (void)ctx;
    return kivrane_flatten_flags_each(doc, KIVRANE_FLATTEN_KEEP_EMPTY, fn, fctx);
}

static int each_flatten(struct run *run, char *text, size_t len) {
    int rc = load_element(run, text, len);
    if (rc != ST_OK)
        return rc;
    rows_for(run, "");
    rc = each_row(run->a, flat_each, NULL, flat_row, NULL);
    rows_off();
    return rc;
}

/* What the current document adds to the figures of the whole: the text
 * outside the array (STATS_WHOLE), one element (STATS_ELEMENT) or a batch of
 * them read as one array (STATS_BATCH). */
enum { STATS_WHOLE, STATS_ELEMENT, STATS_BATCH };

static int stats_add(struct run *run, int kind) {
    const char *s = kivrane_stats_json(doc);
    unsigned long long v[7];
    if (sscanf(s, "{\"bytes\":%llu,\"depth\":%llu,\"keys\":%llu,\"numbers\":%llu,\"strings\":%llu,\"arrays\":%llu,"
                  "\"objects\":%llu}",
               &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]) != 7)
        return fail_lib("cannot measure the document");
    unsigned long long depth = v[1];
    if (kind == STATS_ELEMENT) {
        v[0] += run->index > 0; /* and the comma before it */
        depth += (unsigned long long)run->p.n + 1;
    } else if (kind == STATS_BATCH) {
        if (v[0] < 2) /* a value that has no text: as the library says */
            return fail_lib("cannot measure the document");
        /* The batch's brackets and commas less the commas between elements. */
        v[0] -= 1 + (run->batch_base == 0);
        depth += (unsigned long long)run->p.n;
        v[5]--; /* the batch's own array */
    }
    run->stats[0] += v[0];
    if (depth > run->stats[1])
        run->stats[1] = depth;
    for (int i = 2; i < 7; i++)
        run->stats[i] += v[i];
    return ST_OK;
}

static int each_stats(struct run *run, char *text, size_t len) {
    int rc = load_element(run, text, len);
    return rc != ST_OK ? rc : stats_add(run, STATS_ELEMENT);
}

/* validate: each element at its depth in the whole text (inside as many
 * arrays as PATH has levels, and the array), its first repeated key and any
 * nesting too deep kept for the end: a syntax error anywhere comes first. */
static int validate_wrapped(struct run *run, const char *text, size_t len, int n) {
    if (wrap_in(run, text, len, n) != 0)
        return fail_msg("out of memory");
    if (kivrane_validate(doc, run->work.s) == 0)
        return ST_OK;
    const char *m = kivrane_error(doc);
    if (!strncmp(m, "invalid JSON: ", 14))
        return ST_SYNTAX;
    if (run->dup_seen) /* the walk of the whole stops at the first */
        return ST_OK;
    if (!strncmp(m, "duplicate key: ", 15)) {
        snprintf(run->dup, sizeof run->dup, "%s", m + 15);
        run->dup_seen = 1;
        if (strstr(kivrane_validate_report_json(doc), "\"depth\",\"ok\":false"))
            run->too_deep = 1;
        return ST_OK;
    }
    if (!strcmp(m, "nesting exceeds 512 levels")) {
        run->too_deep = 1;
        return ST_OK;
    }
    return fail_lib("cannot validate");
}

static int each_validate(struct run *run, char *text, size_t len) {
    int rc = validate_wrapped(run, text, len, run->wrap);
    return rc == ST_SYNTAX ? element_error(run, text, len) : rc;
}

/* get: the one element, its output held until the whole text proved JSON. */
static int each_get(struct run *run, char *text, size_t len) {
    int rc = load_element(run, text, len);
    if (rc != ST_OK || run->index != run->wanted)
        return rc;
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return fail_sys("cannot open", "/dev/null");
    int found = kivrane_get_fd(doc, fd, run->rel.s, "minify") == 0;
    close(fd);
    if (!found) {
        /* The message names the path as given. */
        const char *m = kivrane_error(doc), *rel = strstr(m, run->rel.s);
        run->pending.len = 0;
        if (rel) {
            sb_add(&run->pending, m, (size_t)(rel - m));
            sb_str(&run->pending, run->given.s);
            sb_str(&run->pending, rel + run->rel.len);
        } else {
            sb_str(&run->pending, m);
        }
        run->pending_rc = ST_FAIL;
        return ST_OK;
    }
    const char *saved = run->a->operand[0];
    run->a->operand[0] = run->rel.s;
    rc = cmd_get(run->a);
    run->a->operand[0] = saved;
    run->pending_rc = rc;
    run->pending.len = 0;
    return ST_OK;
}

/* format: the text before the array and after it from the document with a
 * marker in its place; each element laid out alone, its lines indented to
 * the array's depth. */
#define MARKER "\"kivrane:elements:3f9c1d7a5e\""

static long long write_style(int fd, void *style) { return kivrane_write_fd(doc, fd, style); }

/* The indentation of levels levels, written by the block (a line of a
 * pretty form is short: one write a byte took a third of format's time). */
static void put_indent(const struct run *run, int levels) {
    static const char spaces[] = "                                                                ",
                      tabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    const struct layout *l = &run->a->layout;
    size_t n = (size_t)levels * (l->tab ? 1 : (size_t)l->indent);
    const char *fill = l->tab ? tabs : spaces;
    size_t block = l->tab ? sizeof tabs - 1 : sizeof spaces - 1;
    while (n > 0) {
        size_t k = n < block ? n : block;
        put_out(fill, k);
        n -= k;
    }
}

/* text with levels more indentation after each line feed. */
static void put_shifted(const struct run *run, const char *text, size_t len, int levels) {
    const char *p = text, *end = text + len;
    while (p < end) {
        const char *nl = memchr(p, '\n', (size_t)(end - p));
        size_t n = nl ? (size_t)(nl + 1 - p) : (size_t)(end - p);
        put_out(p, n);
        if (nl)
            put_indent(run, levels);
        p += n;
    }
}

static int keep_chunk(void *ctx, const char *text, size_t len) {
    struct sbuf *b = ctx;
    sb_add(b, text, len);
    return b->failed ? fail_msg("out of memory") : ST_OK;
}

/* The text the library writes for the current document in the run's style
 * ("newline" added when asked), handed to consume. */
static int write_current(struct run *run, int newline, chunk_fn consume, void *ctx) {
    char style[80];
    snprintf(style, sizeof style, "%s", style_of(&run->a->layout));
    char *nl = strstr(style, ",newline");
    if (nl && !newline)
        *nl = '\0';
    int consumer;
    long long rc = through_pipe(write_style, style, consume, ctx, &consumer);
    if (consumer != ST_OK)
        return consumer;
    return rc == 0 ? ST_OK : fail_lib("cannot write the document");
}

/* format: the pretty form measured before it is written, under the bound
 * of the whole input (the input read so far, from a pipe), as without the
 * option. What is counted is the elements' form at the array's first level,
 * whatever batches they are read in: [E1,...,En] pretty is "[" "\n" ... "\n"
 * "]", 2 bytes plus, for each element, its lines one level in, its
 * indentation and ",\n", so the form of a batch less 2 is the sum of those
 * of its elements, each written as the one element of an array. The
 * measure says exactly whether a form fits (its figure may be a bound above
 * the size where the document's size and depth show it fits), so the bytes
 * counted are those written. A batch whose form would cross the bound is run
 * element by element, so the elements before the one that crosses it are
 * written, as on one thread and whatever the batches. *small: the text goes
 * through a memory file (a large one through a pipe, never held). */
static int form_room(struct run *run, int batch, size_t text_len, int *small) {
    const struct layout *l = &run->a->layout;
    *small = text_len < ((size_t)4 << 20);
    int counted = l->pretty && !run->a->force, held = batch && run->task && l->pretty;
    if (!counted && !held)
        return ST_OK;
    long long input = run->input_size >= 0 ? run->input_size : (long long)(run->r.off0 + run->r.len);
    long long bound = bound_for(input), room = counted ? bound - run->pretty_written : LLONG_MAX - 2;
    if (room < 0)
        room = 0;
    long long limit = held && room > TASK_FORM ? TASK_FORM : room > LLONG_MAX - 2 ? LLONG_MAX - 2 : room;
    char style[80];
    snprintf(style, sizeof style, "%s", style_of(l));
    char *nl = strstr(style, ",newline");
    if (nl)
        *nl = '\0';
    long long size = kivrane_printed_size(doc, "$", style, limit + 2);
    if (size < 0)
        return fail_lib("cannot measure the document");
    if (size > limit + 2 && batch)
        return ST_REPLAY;
    if (size > limit + 2) {
        long long saved = input_bytes;
        input_bytes = input;
        refuse_pretty(run->a, bound, input, 0);
        input_bytes = saved;
        return ST_FAIL;
    }
    *small = size < (4 << 20);
    return ST_OK;
}

/* The text of a batch as it streams, its first byte and its last hold
 * bytes dropped (the batch's brackets), its lines moved to the array's
 * depth. */
struct strip {
    struct run *run;
    size_t skip, hold, ntail;
    char tail[4];
    long long seen; /* the bytes of the text, brackets included */
};

static int strip_chunk(void *ctx, const char *text, size_t len) {
    struct strip *s = ctx;
    s->seen += (long long)len;
    size_t n = s->skip < len ? s->skip : len;
    text += n, len -= n, s->skip -= n;
    if (s->ntail + len <= s->hold) {
        memcpy(s->tail + s->ntail, text, len);
        s->ntail += len;
        return ST_OK;
    }
    size_t emit = s->ntail + len - s->hold, from_tail = emit < s->ntail ? emit : s->ntail;
    put_shifted(s->run, s->tail, from_tail, s->run->p.n);
    memmove(s->tail, s->tail + from_tail, s->ntail - from_tail);
    s->ntail -= from_tail;
    emit -= from_tail;
    put_shifted(s->run, text, emit, s->run->p.n);
    memcpy(s->tail + s->ntail, text + emit, len - emit);
    s->ntail += len - emit;
    return ferror(out) ? ST_FAIL : ST_OK;
}

/* The current document, an array of the elements from the base-th on,
 * written at the top, its brackets dropped and its lines moved to the
 * array's depth; the bytes of its pretty form counted (see form_room). */
static int format_loaded(struct run *run, long long base, size_t text_len, int batch) {
    int small, rc = form_room(run, batch, text_len, &small);
    if (rc != ST_OK)
        return rc;
    const struct layout *l = &run->a->layout;
    if (base > 0)
        put_out(",", 1);
    struct strip s = {run, 1, l->pretty ? 2 : 1, 0, {0}, 0}; /* "[" and "]", or "\n]" */
    small_outputs(small);
    rc = write_current(run, 0, strip_chunk, &s);
    small_outputs(1);
    if (rc == ST_OK && s.ntail != s.hold)
        return fail_msg("internal: a batch written shorter than its brackets");
    if (rc == ST_OK && l->pretty && !run->a->force)
        run->pretty_written += s.seen - 2;
    return rc != ST_OK ? rc : ferror(out) ? ST_FAIL : ST_OK;
}

static int batch_format(struct run *run, const char *text, long long count) {
    (void)count;
    int rc = batch_load(text);
    return rc != ST_OK ? rc : format_loaded(run, run->batch_base, strlen(text), 1);
}

/* One element, as the one element of a batch. */
static int each_format(struct run *run, char *text, size_t len) {
    if (wrap_in(run, text, len, 1) != 0)
        return fail_msg("out of memory");
    if (read_text(run->work.s) != 0)
        return element_error(run, text, len);
    return format_loaded(run, run->index, len, 0);
}

static int format_part(struct run *run, int before) {
    run->part.len = 0;
    skeleton(run, &run->work, MARKER, before, !before);
    if (run->work.failed)
        return fail_msg("out of memory");
    if (read_text(run->work.s) != 0)
        return fail_lib("cannot load");
    int rc = write_current(run, !before, keep_chunk, &run->part);
    if (rc != ST_OK)
        return rc;
    const char *m = strstr(run->part.s ? run->part.s : "", MARKER);
    if (m == NULL || strstr(m + 1, MARKER))
        return fail_msg("internal: the array's place not found once in the text around it");
    size_t at = (size_t)(m - run->part.s), n = strlen(MARKER);
    if (before) {
        put_out(run->part.s, at);
        put_out("[", 1);
        return ST_OK;
    }
    if (run->index > 0 && run->a->layout.pretty) {
        put_out("\n", 1);
        put_indent(run, run->p.n);
    }
    put_out("]", 1);
    put_out(run->part.s + at + n, run->part.len - at - n);
    return ST_OK;
}

/* to-csv: a first pass gathers the columns (every key of the objects, in
 * first-seen order); the second writes each element's row as the library
 * writes it after a row that has every column, whose text is dropped. */
static int add_column(struct run *run, const char *key, size_t n) {
    if (run->ncols * 2 >= run->cols_cap) {
        size_t cap = run->cols_cap ? run->cols_cap * 2 : 64;
        char **grown = calloc(cap, sizeof *grown);
        if (grown == NULL)
            return fail_msg("out of memory");
        for (size_t i = 0; i < run->cols_cap; i++)
            if (run->cols[i]) {
                size_t h = strlen(run->cols[i]) * 31 + (unsigned char)run->cols[i][0];
                for (const char *c = run->cols[i]; *c; c++)
                    h = h * 131 + (unsigned char)*c;
                while (grown[h & (cap - 1)])
                    h++;
                grown[h & (cap - 1)] = run->cols[i];
            }
        free(run->cols);
        run->cols = grown;
        run->cols_cap = cap;
    }
    size_t h = n * 31 + (n ? (unsigned char)key[0] : 0);
    for (size_t i = 0; i < n; i++)
        h = h * 131 + (unsigned char)key[i];
    for (;; h++) {
        char *c = run->cols[h & (run->cols_cap - 1)];
        if (c == NULL)
            break;
        if (strlen(c) == n && !memcmp(c, key, n))
            return ST_OK;
    }
    char *copy = malloc(n + 1);
    if (copy == NULL)
        return fail_msg("out of memory");
    memcpy(copy, key, n);
    copy[n] = '\0';
    run->cols[h & (run->cols_cap - 1)] = copy;
    run->ncols++;
    if (run->task) {
        sb_add(&run->order, &n, sizeof n);
        sb_add(&run->order, key, n);
    }
    sb_str(&run->header, run->ncols > 1 ? ",\"" : "{\"");
    sb_json(&run->header, key, n);
    sb_str(&run->header, "\":null");
    return run->header.failed ? fail_msg("out of memory") : ST_OK;
}

/* The key of a member's path "$.KEY" or "$[\"KEY\"]" (the text after from
 * bytes). */
static int column_of(const char *p, size_t n, size_t from) {
    if (n > from && p[from] == '.')
        return add_column(cur_run, p + from + 1, n - from - 1);
    if (n < from + 4 || p[from] != '[' || p[from + 1] != '"' || unquote(p + from + 1, p + n, &cur_run->work) == NULL)
        return fail_msg("internal: a path the tool cannot read");
    return add_column(cur_run, cur_run->work.s, cur_run->work.len);
}

static int column_row(struct args *a, const kivrane_row *row) {
    (void)a;
    if (row->path == NULL || row->path_len < 2)
        return fail_msg("internal: a query row without a path");
    return column_of(row->path, row->path_len, 1);
}

static int each_column(struct run *run, char *text, size_t len) {
    int rc = load_element(run, text, len);
    if (rc != ST_OK || text[0] != '{')
        return rc;
    return each_row(run->a, query_each, (void *)"$[]", column_row, NULL);
}

/* ctx: the delimiter (the route may run on a thread of its own). */
static long long csv_route(int fd, void *ctx) {
    return kivrane_to_csv_fd(doc, fd, "$", KIVRANE_CSV_SHORTEST_REALS | KIVRANE_CSV_DELIMITER(*(const char *)ctx));
}

static int skip_chunk(void *ctx, const char *text, size_t len) {
    struct run *run = ctx;
    if (run->csv.len < run->header_csv) {
        size_t n = run->header_csv - run->csv.len < len ? run->header_csv - run->csv.len : len;
        run->csv.len += n;
        text += n;
        len -= n;
    }
    fwrite(text, 1, len, out);
    return ferror(out) ? ST_FAIL : ST_OK;
}

static int csv_text(struct run *run, const char *element, size_t len, int rows, int header_too) {
    run->work.len = 0;
    sb_char(&run->work, '[');
    sb_add(&run->work, run->header.s ? run->header.s : "{", run->header.len ? run->header.len : 1);
    sb_char(&run->work, '}');
    if (element) {
        sb_char(&run->work, ',');
        sb_add(&run->work, element, len);
        if (header_too)
            sb_char(&run->work, '}');
    }
    sb_char(&run->work, ']');
    if (run->work.failed)
        return fail_msg("out of memory");
    if (read_text(run->work.s) != 0)
        return fail_lib("cannot load");
    int consumer;
    long long rc;
    if (rows) {
        run->csv.len = 0;
        rc = through_pipe(csv_route, &run->a->delimiter, skip_chunk, run, &consumer);
    } else {
        run->part.len = 0;
        rc = through_pipe(csv_route, &run->a->delimiter, keep_chunk, &run->part, &consumer);
        run->header_csv = run->part.len;
    }
    if (consumer != ST_OK)
        return consumer;
    return rc < 0 ? fail_lib("cannot write the CSV text") : ST_OK;
}

/* The header line, written before the first row. The CSV of
 * [HEADER,HEADER] is one empty row longer than that of [HEADER]: the header
 * line is what comes before that row. */
static int csv_header_known(struct run *run) {
    if (run->hline_ready)
        return ST_OK;
    int rc = csv_text(run, run->header.s ? run->header.s : "{", run->header.len ? run->header.len : 1, 0, 1);
    size_t twice = run->header_csv;
    if (rc == ST_OK)
        rc = csv_text(run, NULL, 0, 0, 0);
    if (rc != ST_OK)
        return rc;
    size_t row = twice - run->header_csv;
    run->hline.len = 0;
    sb_add(&run->hline, run->part.s, run->header_csv - row);
    if (run->hline.failed)
        return fail_msg("out of memory");
    run->hline_ready = 1;
    return ST_OK;
}

static int csv_header_line(struct run *run) {
    int rc = csv_header_known(run);
    if (rc == ST_OK)
        put_out(run->hline.s, run->hline.len);
    return rc;
}

static int each_csv_row(struct run *run, char *text, size_t len) {
    int rc = run->index == 0 ? csv_header_line(run) : ST_OK;
    return rc != ST_OK ? rc : csv_text(run, text, len, 1, 0);
}

static int batch_columns(struct run *run, const char *text, long long count);
static int batch_csv_rows(struct run *run, const char *text, long long count);

/* A path as get and to-csv read it: ".NAME..." stands for "$.NAME..." (a
 * JSON Pointer is left as it is: refused, as it names keys and indexes
 * alike). */
static const char *given_path(struct run *run, const char *path) {
    run->given.len = 0;
    if (path[0] == '.')
        sb_char(&run->given, '$');
    sb_str(&run->given, path);
    return run->given.failed ? path : run->given.s;
}

static int plan_csv(struct run *run) {
    const char *path = given_path(run, run->a->noperands ? run->a->operand[0] : "$");
    const char *rest = after_path(path, &run->p, 0);
    if (rest == NULL || *rest)
        return refuse(run, "to-csv streams the array at PATH itself: give the same PATH to both");
    struct stat st;
    int regular = is_stdin(run->a->file) ? fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
                                               lseek(STDIN_FILENO, 0, SEEK_CUR) == 0
                                         : stat(run->a->file, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode));
    if (!regular) /* (a name that cannot be read fails as it would without the option) */
        return refuse(run, "to-csv reads its input twice (the columns first, then the rows): it needs a FILE, "
                           "not a pipe");
    run->passes = 2;
    run->each = each_column;
    run->each2 = each_csv_row;
    run->batch = batch_columns;
    run->batch2 = batch_csv_rows;
    cur_run = run;
    return ST_OK;
}

/* to-csv --lines from a file: the same two passes over its lines, so that
 * memory does not grow with the file. The first reports the bad lines (and
 * with --strict stops at the first, nothing printed); the second writes the
 * rows of the good ones. */
static int column_line(void *ctx, char *line, size_t len, long lineno) {
    struct run *run = ctx;
    (void)lineno;
    if (read_text(line) != 0)
        return fail_lib("cannot load");
    if (strcmp(kivrane_root_type(doc), "object") != 0)
        return fail_msg("not an object (to-csv --lines takes one object per line)");
    run->index++;
    (void)len;
    return each_row(run->a, query_each, (void *)"$[]", column_row, NULL);
}

static int row_line(void *ctx, char *line, size_t len, long lineno) {
    struct run *run = ctx;
    (void)lineno;
    if (read_text(line) != 0 || strcmp(kivrane_root_type(doc), "object") != 0)
        return ST_OK; /* reported by the first pass */
    int rc = each_csv_row(run, line, len);
    run->index++;
    return rc;
}

int csv_of_lines(struct args *a, int *handled) {
    struct stat st;
    *handled = is_stdin(a->file) ? fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) &&
                                       lseek(STDIN_FILENO, 0, SEEK_CUR) == 0
                                 : stat(a->file, &st) == 0 && S_ISREG(st.st_mode);
    if (!*handled)
        return ST_OK;
    struct run run;
    memset(&run, 0, sizeof run);
    run.a = a;
    cur_run = &run;
    int rc = each_line(a->file, column_line, &run, a->strict, 0);
    long long good = run.index;
    if (rc == ST_FAIL && a->strict)
        good = 0;
    else if (good == 0)
        putc('\n', out); /* no record: the empty header line */
    if (good > 0) {
        if (is_stdin(a->file) && (fflush(stdin), fseek(stdin, 0, SEEK_SET)) != 0) {
            rc = fail_sys("cannot read", input_name(a->file));
        } else {
            clearerr(stdin);
            run.index = 0;
            const char *saved = where;
            int rows = each_line(a->file, row_line, &run, 1, 0);
            where = saved;
            if (rows == ST_FAIL)
                rc = ST_FAIL;
        }
    }
    for (size_t i = 0; i < run.cols_cap; i++)
        free(run.cols[i]);
    free(run.cols);
    struct sbuf *parts[] = {&run.work, &run.header, &run.csv, &run.part, &run.hline};
    for (size_t i = 0; i < sizeof parts / sizeof parts[0]; i++)
        sb_free(parts[i]);
    return rc;
}

/* ---- many elements at a time ---------------------------------------------- */

static int batch_parse(struct run *run, const char *text, long long count) {
    (void)run, (void)count;
    return batch_load(text);
}

static int batch_rows(struct run *run, const char *text, long long count) {
    (void)count;
    int rc = batch_load(text);
    if (rc != ST_OK)
        return rc;
    rows_for_batch(run);
    if (run->cmd == cmd_query || run->cmd == cmd_jsonpath)
        rc = query_rows_of(run, run->brel.s, 1);
    else if (run->cmd == cmd_search)
        rc = search_rows_of(run);
    else
        rc = each_row(run->a, flat_each, NULL, flat_row, NULL);
    rows_off();
    return rc;
}

/* get: a batch without the element read to prove it JSON; the one with it
 * run element by element on the main thread, as one thread runs them. One
 * element is printed, but every one must be read before it may be, so the
 * workers pay as for type: on the 1 GB records file 2146 ms on one core
 * against 943 ms on eight (bench/elements_jobs.sh). */
static int batch_get(struct run *run, const char *text, long long count) {
    if (run->wanted >= run->batch_base && run->wanted < run->batch_base + count)
        return ST_REPLAY;
    return batch_load(text);
}

static int batch_stats(struct run *run, const char *text, long long count) {
    (void)count;
    int rc = batch_load(text);
    return rc != ST_OK ? rc : stats_add(run, STATS_BATCH);
}

static int batch_validate(struct run *run, const char *text, long long count) {
    (void)count;
    return validate_wrapped(run, text, strlen(text), run->p.n);
}

/* to-csv: the columns of a batch's objects ("$[K].key", "$[K][\"key\"]";
 * "$[K][J]" is an array's element), then its rows after the full row. */
static int batch_column_row(struct args *a, const kivrane_row *row) {
    (void)a;
    if (row->path == NULL || row->path_len < 4)
        return fail_msg("internal: a query row without a path");
    size_t at = 2 + strspn(row->path + 2, "0123456789") + 1; /* past "$[K]" */
    if (at < row->path_len && row->path[at] == '[' && at + 1 < row->path_len && row->path[at + 1] != '"')
        return ST_OK; /* an element of an array: no column */
    return column_of(row->path, row->path_len, at);
}

static int batch_columns(struct run *run, const char *text, long long count) {
    (void)count;
    int rc = batch_load(text);
    if (rc != ST_OK)
        return rc;
    return each_row(run->a, query_each, (void *)"$[][]", batch_column_row, NULL);
}

static int batch_csv_rows(struct run *run, const char *text, long long count) {
    (void)count;
    int rc = run->batch_base == 0 ? csv_header_line(run) : ST_OK;
    if (rc != ST_OK)
        return rc;
    /* [HEADER, elements...]: csv_text puts the header first */
    return csv_text(run, text + 1, strlen(text) - 2, 1, 0);
}

/* ---- the loop --------------------------------------------------------------- */

/* The message of a snippet that fails as the text fails at this place:
 * "[null" and what came after the element, or "[" and what opens one. */
static int structure_error(struct run *run, const char *snippet, size_t at_comma, size_t at_char, int has_char) {
    if (read_text(snippet) == 0)
        return fail_msg("internal: a syntax error the parser does not see");
    const char *m = kivrane_error(doc), *open = strrchr(m, '(');
    size_t l, c;
    if (strncmp(m, "parse error: ", 13) != 0 || open == NULL || sscanf(open, "(line %zu col %zu)", &l, &c) != 2)
        return fail_lib("cannot load");
    int n = (int)(open - (m + 13));
    while (n > 0 && m[13 + n - 1] == ' ')
        n--;
    snprintf(run->msg, sizeof run->msg, "%.*s", n, m + 13);
    size_t snip_len = strlen(snippet);
    size_t at = c - 1 >= snip_len ? run->r.len /* the end of the text */
                : has_char && c - 1 == snip_len - 1 ? at_char
                                                    : at_comma;
    pos_at(&run->r, at, &run->line, &run->col);
    return ST_SYNTAX;
}

static int value_start(unsigned char c) {
    return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

/* Runs the elements held for a batch: together, or one by one (through
 * run->each, with the messages of each) when the library will not read
 * them together. */
static int spread_batch(struct run *run);

static int flush(struct run *run) {
    if (run->spread)
        return spread_batch(run);
    if (run->npending == 0)
        return ST_OK;
    long long count = (long long)run->npending, base = run->index - count;
    /* The elements stand in the buffer as an array's do (white space and a
     * comma between them): a bracket in the byte before the first and after
     * the last makes them one, read where it is. Else a copy. */
    char *buf = run->r.buf, keep[3] = {0, 0, 0};
    size_t first = run->pending_at[0][0], last = run->pending_at[run->npending - 1][0] + run->pending_at[run->npending - 1][1];
    int in_place = first > 0 && last < run->r.cap;
    const char *text;
    if (in_place) {
        keep[0] = buf[first - 1], keep[1] = buf[last], keep[2] = buf[last + 1];
        buf[first - 1] = '[', buf[last] = ']', buf[last + 1] = '\0';
        text = buf + first - 1;
    } else {
        struct sbuf *b = &run->batch_text;
        b->len = 0;
        sb_char(b, '[');
        for (size_t i = 0; i < run->npending; i++) {
            if (i)
                sb_char(b, ',');
            sb_add(b, run->r.buf + run->pending_at[i][0], run->pending_at[i][1]);
        }
        sb_char(b, ']');
        if (b->failed) {
            run->npending = 0;
            return fail_msg("out of memory");
        }
        text = b->s;
    }
    run->npending = 0;
    run->batch_base = base;
    int rc = run->batch(run, text, count);
    if (in_place)
        buf[first - 1] = keep[0], buf[last] = keep[1], buf[last + 1] = keep[2];
    if (rc != ST_SYNTAX && rc != ST_REPLAY)
        return rc;
    /* One of them is no JSON: each alone, up to it (or, ST_REPLAY, each
     * alone). */
    int replay = rc == ST_REPLAY;
    run->index = base;
    size_t n = (size_t)count;
    for (size_t i = 0; i < n; i++) {
        char *text = run->r.buf + run->pending_at[i][0];
        size_t len = run->pending_at[i][1];
        char saved = text[len];
        text[len] = '\0';
        rc = run->each(run, text, len);
        text[len] = saved;
        if (rc != ST_OK)
            return rc;
        run->index++;
    }
    return replay ? ST_OK : fail_msg("internal: elements the library read alone but not together");
}

/* ---- batches on the workers (-j) --------------------------------------------- */

/* A batch as a task: its text (copied out of the reader's buffer by the
 * worker, the buffer kept for it meanwhile) with its place in the whole
 * text, and a run of its own that gathers what the batch adds (hits,
 * members, stats, the first repeated key, the pretty bytes), summed into
 * the run in input order when it is written out. */
struct btask {
    struct run run; /* the run as the batch found it, its buffers its own */
    struct args a;
    struct query_out q;
    struct sbuf text, work;
    const char *from; /* the elements in the reader's buffer, until text holds them */
    size_t from_len;
    struct piece *piece;
    size_t n;         /* the elements in text */
    size_t line, col; /* the place of text[0], at its turn */
    size_t gap_line, gap_col;   /* what the bytes before it (since the batch before) add */
    size_t span_line, span_col; /* what its bytes add, counted by its worker */
    int at_end;       /* the last element ends the input */
    const char *where;
    long long input_bytes;
    long long members0; /* the members the batch's run started from */
    int rc;
    struct btask *next;
};

static void batch_task(void *ctx, long i) {
    (void)i;
    struct btask *t = ctx;
    where = t->where;
    input_bytes = t->input_bytes;
    small_outputs(1); /* as on the main thread: small texts through a memory file */
    struct run *was = cur_run;
    cur_run = &t->run;
    t->run.work = t->work;
    delta_of(t->from, t->from_len, &t->span_line, &t->span_col);
    t->text.len = 0;
    sb_char(&t->text, '[');
    sb_add(&t->text, t->from, t->from_len);
    sb_char(&t->text, ']');
    /* format in colour: a printer of the batch's own. Without reindenting,
     * one that starts between two elements writes what the run's printer
     * would (the elements' nesting is their own). */
    if (t->text.failed) {
        t->run.printer = NULL;
        t->rc = fail_msg("out of memory");
    } else if (t->run.printer != NULL && (t->run.printer = printer_new(0, &t->a.layout)) == NULL)
        t->rc = fail_msg("out of memory");
    else
        t->rc = t->run.batch(&t->run, t->text.s, (long long)t->n);
    printer_end(t->run.printer);
    t->run.printer = NULL;
    t->work = t->run.work;
    memset(&t->run.work, 0, sizeof t->run.work);
    cur_run = was;
}

/* What a task's run made its own, freed (the rest of it is the run's). */
static void task_release(struct btask *t) {
    struct run *b = &t->run;
    if (b->each == each_column) {
        for (size_t i = 0; i < b->cols_cap; i++)
            free(b->cols[i]);
        free(b->cols);
        sb_free(&b->header);
        sb_free(&b->order);
    }
    sb_free(&b->part);
    memset(b, 0, sizeof *b);
}

static void task_free(struct btask *t) {
    sb_free(&t->text);
    sb_free(&t->work);
    free(t);
}

static int batch_replay(struct run *run, struct btask *t);

/* At the task's turn: its counts summed into the run, or its failure the
 * run's (a batch that did not read run again here element by element, for
 * the output before the element and its message). Whether the batch's own
 * output is written out: not when refused here, nor after its replay. */
static int batch_done(struct run *run, struct btask *t) {
    struct run *b = &t->run;
    struct reader *r = &run->r;
    t->line = r->chain_line, t->col = r->chain_col;
    add_delta(&t->line, &t->col, t->gap_line, t->gap_col);
    r->chain_line = t->line, r->chain_col = t->col;
    add_delta(&r->chain_line, &r->chain_col, t->span_line, t->span_col);
    t->col--; /* text[0] is the '[' before the first */
    if (run->spread_rc != ST_OK)
        return 0;
    if (t->rc == ST_OK && b->input_size >= 0 && b->pretty_written > 0) {
        /* The pretty bytes so far and the batch's under the bound of the
         * input, as one thread counts them. */
        long long bound = bound_for(b->input_size);
        if (run->pretty_written + b->pretty_written > bound) {
            /* The bound crossed in this batch: the elements before the
             * one that crosses it written, then the refusal, as one
             * thread does. */
            run->spread_rc = batch_replay(run, t);
            return 0;
        }
    }
    if (t->rc == ST_SYNTAX || t->rc == ST_REPLAY) {
        run->spread_rc = batch_replay(run, t);
        printer_settle(run->printer); /* the next batch's printer takes over */
        return 0;
    }
    if (t->rc != ST_OK) {
        run->spread_rc = t->rc;
        return 1; /* its messages */
    }
    run->pretty_written += b->pretty_written;
    run->hits += b->hits;
    /* to-csv's first pass: the batch's new columns after those before it,
     * in the order one thread meets them */
    for (size_t at = 0; run->each == each_column && at < b->order.len;) {
        size_t n;
        memcpy(&n, b->order.s + at, sizeof n);
        if (add_column(run, b->order.s + at + sizeof n, n) != ST_OK) {
            run->spread_rc = ST_FAIL;
            return 1;
        }
        at += sizeof n + n;
    }
    if (run->cmd == cmd_flatten)
        run->members += b->members - t->members0;
    if (run->cmd == cmd_stats) {
        run->stats[0] += b->stats[0];
        if (b->stats[1] > run->stats[1])
            run->stats[1] = b->stats[1];
        for (int k = 2; k < 7; k++)
            run->stats[k] += b->stats[k];
    }
    if (run->cmd == cmd_validate && !run->dup_seen) {
        run->too_deep |= b->too_deep;
        if (b->dup_seen) {
            memcpy(run->dup, b->dup, sizeof run->dup);
            run->dup_seen = 1;
        }
    }
    if (t->a.last != -2)
        run->a->last = t->a.last;
    if (t->q.rc == ST_FAIL && run->a->state)
        ((struct query_out *)run->a->state)->rc = ST_FAIL;
    return 1;
}


static int task_keep(void *ctx, long i) {
    (void)i;
    struct btask *t = ctx;
    struct run *run = spread_run;
    long long members = run->members;
    int keep = batch_done(run, t);
    /* The rows of a flattened batch each start with a comma: the first
     * row of all with a brace instead. */
    if (keep && t->rc == ST_OK && run->cmd == cmd_flatten && !run->a->jsonl && members == 0 && run->members > 0)
        held_trim_consumed(1, 0, "{");
    return keep;
}

static void task_done(void *ctx, long i) {
    (void)i;
    struct btask *t = ctx;
    task_release(t);
    piece_release(t->piece);
    t->next = spread_run->spare;
    spread_run->spare = t;
}

/* With -j, before a read error's message: the batches before it written
 * out; whether one failed other than by its syntax (one thread would not
 * have read on; a syntax error's report reads the rest first). */
static int spread_failed(void) {
    if (spread_run == NULL)
        return 0;
    jobs_settle();
    spans_end(&spread_run->r);
    return spread_run->spread_rc != ST_OK && spread_run->spread_rc != ST_SYNTAX;
}

/* Every batch handed out written out; the first failure among them. */
static int spread_settle(struct run *run) {
    jobs_settle();
    return run->spread_rc;
}

/* The n elements in the reader's buffer from first to last (what is between
 * them included) as a task, the index past them run->index. */
static int spread_span(struct run *run, size_t first, size_t last, size_t n) {
    if (run->spread_rc != ST_OK)
        return run->spread_rc;
    struct btask *t = run->spare;
    if (t)
        run->spare = t->next;
    else if ((t = calloc(1, sizeof *t)) == NULL)
        return fail_msg("out of memory");
    t->from = run->r.buf + first;
    t->from_len = last - first;
    t->piece = run->r.piece;
    t->piece->refs++;
    t->n = n;
    struct reader *r = &run->r;
    if (!r->spans) { /* the first batch of a run of them: its place from here */
        pos_on(r, first, &r->chain_line, &r->chain_col);
        t->gap_line = t->gap_col = 0;
        r->pend_line = r->pend_col = 0;
        r->spans = 1;
    } else {
        delta_of(r->buf + r->acct, first - r->acct, &t->gap_line, &t->gap_col);
        add_delta(&r->pend_line, &r->pend_col, t->gap_line, t->gap_col);
        t->gap_line = r->pend_line, t->gap_col = r->pend_col;
        r->pend_line = r->pend_col = 0;
    }
    r->acct = last;
    t->at_end = run->r.eof && last == run->r.len;
    t->where = where;
    t->input_bytes = input_bytes;
    struct sbuf work = t->work;
    t->run = *run;
    t->run.work = work;
    t->work = work;
    memset(&t->run.work, 0, sizeof t->run.work);
    t->run.batch_base = run->index - (long long)n;
    t->run.hits = t->run.pretty_written = 0;
    t->run.members = t->members0 = 1; /* a row of the batch is never the first */
    memset(t->run.stats, 0, sizeof t->run.stats);
    t->run.dup_seen = t->run.too_deep = 0;
    t->run.task = 1;
    memset(&t->run.part, 0, sizeof t->run.part);
    if (run->each == each_column) { /* the columns the batch meets, its own */
        t->run.cols = NULL;
        t->run.ncols = t->run.cols_cap = 0;
        memset(&t->run.header, 0, sizeof t->run.header);
        memset(&t->run.order, 0, sizeof t->run.order);
    }
    t->a = *run->a;
    t->a.last = -2;
    t->run.a = &t->a;
    t->q.array = NULL;
    t->q.rc = 0;
    t->a.state = run->a->state ? &t->q : NULL;
    spread_run = run;
    if (jobs_task(batch_task, task_keep, task_done, t) != 0) {
        /* No task to be had: the batch here, after those in flight. */
        int rc = spread_settle(run);
        if (rc == ST_OK) {
            t->run.members = t->members0 = run->members;
            batch_task(t, 0);
            batch_done(run, t);
            rc = run->spread_rc;
        }
        task_release(t);
        piece_release(t->piece);
        t->next = run->spare;
        run->spare = t;
        return rc;
    }
    return run->spread_rc;
}

static int spread_batch(struct run *run) {
    if (run->npending == 0)
        return run->spread_rc;
    size_t n = run->npending, first = run->pending_at[0][0];
    size_t last = run->pending_at[n - 1][0] + run->pending_at[n - 1][1];
    run->npending = 0;
    return spread_span(run, first, last, n);
}

/* The elements of a batch that did not read, from s[from] up to s[end]
 * (the bracket or comma after the last), each through run->each as the
 * element scan finds them, the message of what stands between two of them
 * included; run->index is the first one's. Their syntax error, or another
 * failure: the batch read, so one of them fails. */
static int replay_span(struct run *run, char *s, size_t from, size_t end, int replay) {
    int rc = ST_OK, after = 0;
    size_t i = from, comma = 0;
    for (;;) {
        size_t j = skip_ws(s, i, end);
        if (j >= end)
            break;
        unsigned char c = (unsigned char)s[j];
        if (after && c == ',') {
            comma = j;
            after = 0;
            i = j + 1;
            continue;
        }
        if (after || !value_start(c)) {
            char m[8];
            snprintf(m, sizeof m, "%s%c", after ? "[null" : "[null,", c);
            rc = structure_error(run, m, comma, j, 1);
            break;
        }
        size_t e = skip_value(s, j, end, 1);
        char kept = s[e];
        s[e] = '\0';
        rc = run->each(run, s + j, e - j);
        s[e] = kept;
        if (rc != ST_OK)
            break;
        run->index++;
        after = 1;
        i = e;
    }
    if (rc != ST_OK || replay)
        return rc;
    return fail_msg("internal: elements the library read alone but not together");
}

/* A batch that did not read, on this thread: its elements one by one, found
 * again as the element scan finds them (the message of what stands between
 * two of them included), in a reader over the batch's text placed where it
 * stood. */
static int batch_replay(struct run *run, struct btask *t) {
    struct reader saved = run->r;
    memset(&run->r, 0, sizeof run->r);
    run->r.buf = t->text.s;
    run->r.len = t->at_end ? t->text.len - 1 : t->text.len;
    run->r.cap = t->text.len;
    run->r.eof = saved.eof;
    run->r.line0 = t->line;
    run->r.col0 = t->col;
    run->r.file = saved.file;
    run->index = t->run.batch_base;
    /* a batch that read but must run one element at a time (ST_REPLAY, or
     * the bound crossed in it) may read whole again */
    int rc = replay_span(run, t->text.s, 1, t->text.len - 1, t->rc != ST_SYNTAX);
    run->r = saved;
    return rc;
}

static int hold(struct run *run, size_t at, size_t len) {
    if (run->npending == run->pending_cap) {
        size_t cap = run->pending_cap ? run->pending_cap * 2 : 1024;
        size_t(*grown)[2] = realloc(run->pending_at, cap * sizeof *grown);
        if (grown == NULL)
            return fail_msg("out of memory");
        run->pending_at = grown;
        run->pending_cap = cap;
    }
    run->pending_at[run->npending][0] = at;
    run->pending_at[run->npending][1] = len;
    run->npending++;
    return ST_OK;
}

/* The commands that take a batch cut at a comma between elements (up to
 * the last in the buffer) on one thread: those whose batches the workers
 * take, every element wanted. Measured by bench/elements.sh (type on 1 GB
 * of records, perf: the scan for each element's end 17 % of the time, the
 * cut 12.6 %; user time 2035 to 1778 ms, paired medians). */
static int cut_whole(const struct run *run) {
    if (run->batch == NULL || comments_on || run->wanted >= 0)
        return 0;
    int (*c)(struct args *) = run->cmd;
    return c == cmd_type || c == cmd_stats || c == cmd_validate || c == cmd_search || c == cmd_flatten ||
           c == cmd_query || c == cmd_jsonpath;
}

/* The n elements from first up to last (a comma after them) in the reader's
 * buffer as one batch, read where they stand; one by one when they do not
 * read together. */
static int run_span(struct run *run, size_t first, size_t last, size_t n) {
    long long base = run->index - (long long)n;
    run->batch_base = base;
    char *buf = run->r.buf;
    int rc;
    if (first == 0) { /* no byte before the first for the bracket: a copy */
        struct sbuf *b = &run->batch_text;
        b->len = 0;
        sb_char(b, '[');
        sb_add(b, buf, last);
        sb_char(b, ']');
        if (b->failed)
            return fail_msg("out of memory");
        rc = run->batch(run, b->s, (long long)n);
    } else {
        char keep[3] = {buf[first - 1], buf[last], buf[last + 1]};
        buf[first - 1] = '[', buf[last] = ']', buf[last + 1] = '\0';
        rc = run->batch(run, buf + first - 1, (long long)n);
        buf[first - 1] = keep[0], buf[last] = keep[1], buf[last + 1] = keep[2];
    }
    if (rc != ST_SYNTAX && rc != ST_REPLAY)
        return rc;
    run->index = base;
    return replay_span(run, buf, first, last, rc == ST_REPLAY);
}

/* Every element in turn through run->each; then the suffix read whole. */
/* A batch goes to a worker at this many bytes: enough that its hand-over
 * costs little beside its reading, few enough that every worker soon has
 * one, and that the library's values for it (about 2.7 times the text) stay
 * under the size it maps a block of its own for, so that they come from the
 * worker's heap, already faulted in (see spread_heap). KIVRANE_TASK_BYTES
 * forces another size, as for the lines. */
#define SPREAD_BATCH ((size_t)128 << 10)

/* With -j, the heap the workers' batches are read into is kept rather than
 * given back after each (glibc trims a thread's heap as soon as its top
 * holds 128 KiB free, and maps a block of 128 KiB or more of its own): else
 * each batch's blocks are fresh pages, a fault every 4 KiB. Measured by
 * bench/elements_jobs.sh (type on 1 GB, -j 8: 148,000 page faults and
 * 0.75 s of system time, then 7,000 and 0.25 s). What is kept is what the
 * batches in flight hold at most. */
static void spread_heap(void) {
#if defined(__GLIBC__) && !defined(KR_SIMPLE)
    static int done;
    if (!__atomic_exchange_n(&done, 1, __ATOMIC_RELAXED)) {
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        mallopt(M_MMAP_THRESHOLD, 4 << 20);
    }
#endif
}

/* The elements held, run, and with -j every batch handed out written out. */
static int flush_all(struct run *run) {
    int rc = flush(run);
    if (!run->spread)
        return rc;
    rc = spread_settle(run);
    spans_end(&run->r);
    return rc;
}

static int scan_elements(struct run *run) {
    struct reader *r = &run->r;
    enum { FIRST, AFTER, VALUE } state = FIRST;
    size_t i = 0, comma = 0;
    for (;;) {
        size_t j = skip_ws(r->buf, i, r->len);
        if (j >= r->len) {
            if (r->eof) {
                int held = flush_all(run);
                if (held != ST_OK)
                    return held;
                const char *s = state == FIRST ? "[" : state == AFTER ? "[null" : "[null,";
                return structure_error(run, s, comma, j, 0);
            }
            size_t keep = state == VALUE ? comma : j;
            int held = flush(run);
            if (held != ST_OK)
                return held;
            if (more(r, keep) != 0)
                return ST_FAIL;
            comma -= state == VALUE ? keep : 0;
            i = j - keep;
            continue;
        }
        unsigned char c = (unsigned char)r->buf[j];
        if (state == AFTER) {
            if (c == ',') {
                comma = j;
                state = VALUE;
                i = j + 1;
                continue;
            }
            if (c == ']') {
                i = j + 1;
                int held = flush_all(run);
                if (held != ST_OK)
                    return held;
                break;
            }
            int held = c == ',' ? ST_OK : flush_all(run);
            if (held != ST_OK)
                return held;
            char s[8] = "[null";
            s[5] = (char)c;
            return structure_error(run, s, comma, j, 1);
        }
        if (c == ']' && (state == FIRST || (state == VALUE && comments_on))) {
            i = j + 1; /* (a comma before the bracket, under --comments) */
            int held = flush_all(run);
            if (held != ST_OK)
                return held;
            break;
        }
        if (!value_start(c)) {
            int held = flush_all(run);
            if (held != ST_OK)
                return held;
            char s[8];
            snprintf(s, sizeof s, "%s%c", state == FIRST ? "[" : "[null,", c);
            return structure_error(run, s, comma, j, 1);
        }
        if (run->npending == 0 && ((run->spread && run->each != each_column) || cut_whole(run))) {
            /* A batch cut without finding each element's end: of the
             * buffer's elements on this thread, of a task's size with -j.
             * Not to-csv's: it names the first element that is no object,
             * which only the element scan sees. */
            long long n;
            size_t cut = elements_cut(r->buf, j, r->len, run->spread ? task_bytes(SPREAD_BATCH) : r->len - j, &n);
            if (cut > j) {
                run->index += n;
                int rc = run->spread ? spread_span(run, j, cut, (size_t)n) : run_span(run, j, cut, (size_t)n);
                if (rc != ST_OK)
                    return rc;
                if (ferror(out))
                    return ST_FAIL;
                comma = cut;
                state = VALUE;
                i = cut + 1;
                continue;
            }
        }
        size_t e = skip_value(r->buf, j, r->len, r->eof);
        if (e == NEED) {
            int held = flush(run);
            if (held != ST_OK)
                return held;
            if (more(r, j) != 0)
                return ST_FAIL;
            i = 0;
            state = FIRST; /* past the comma: the element comes first again */
            continue;
        }
        if (run->each == each_column && c != '{' && run->not_object < 0)
            run->not_object = run->index; /* refused once the whole text proved JSON */
        int rc;
        if (run->batch) {
            rc = hold(run, j, e - j);
        } else {
            char saved = r->buf[e];
            r->buf[e] = '\0';
            rc = run->each(run, r->buf + j, e - j);
            r->buf[e] = saved;
        }
        if (rc != ST_OK)
            return rc;
        if (ferror(out))
            return ST_FAIL;
        run->index++;
        if (run->spread && run->npending > 0 &&
            run->pending_at[run->npending - 1][0] + run->pending_at[run->npending - 1][1] - run->pending_at[0][0] >=
                task_bytes(SPREAD_BATCH)) {
            rc = flush(run);
            if (rc != ST_OK)
                return rc;
        }
        state = AFTER;
        i = e;
    }
    /* The rest of the text: kept whole, up to where its nesting closes when
     * another text may follow (the cut of texts the tool makes without the
     * option), else to the end of the input. */
    size_t line, col;
    pos_at(r, i, &line, &col);
    run->line = line;
    run->col = col;
    size_t depth = (size_t)run->p.n;
    int in_str = 0, esc = 0;
    for (;;) {
        size_t end = NEED;
        if (run->multi && depth == 0)
            end = i;
        for (size_t k = i; run->multi && end == NEED && k < r->len; k++) {
            char c = r->buf[k];
            if (in_str) {
                if (esc)
                    esc = 0;
                else if (c == '\\')
                    esc = 1;
                else if (c == '"')
                    in_str = 0;
            } else if (c == '"') {
                in_str = 1;
            } else if (c == '{' || c == '[') {
                depth++;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                end = k + 1;
            }
        }
        sb_add(&run->suffix, r->buf + i, (end == NEED ? r->len : end) - i);
        if (run->suffix.failed)
            return fail_msg("out of memory");
        if (end != NEED || r->eof) {
            run->rest = end == NEED ? r->len : end;
            break;
        }
        if (more(r, r->len) != 0) /* the bytes' lines counted: a text may follow */
            return ST_FAIL;
        i = 0;
    }
    return ST_OK;
}

/* Every element in turn through run->each; then the suffix read whole.
 * With -j, nothing of the batches is in flight after it. */
static int each_element(struct run *run) {
    int rc = scan_elements(run);
    if (run->spread) {
        int held = spread_settle(run);
        spans_end(&run->r);
        rc = rc == ST_OK ? held : rc;
        spread_run = NULL;
    }
    return rc;
}

/* After a syntax error: the rest of the input, for a NUL byte or a read
 * error that a load would report first. */
static int drain(struct reader *r) {
    while (!r->eof) {
        r->off0 += r->len;
        r->len = 0;
        r->seen = 0;
        if (fill(r) != 0)
            return -1;
    }
    return 0;
}

static int report_syntax(struct run *run) {
    if (drain(&run->r) != 0)
        return ST_FAIL;
    if (run->cmd == cmd_validate) {
        char reason[700];
        snprintf(reason, sizeof reason, "invalid JSON: %s (line %zu col %zu)", run->msg, run->line, run->col);
        kivrane_validate(doc, "[");
        const char *tmpl = strstr(kivrane_validate_report_json(doc), "},{");
        struct sbuf rep = {0};
        sb_str(&rep, "[{\"rule\":\"syntax\",\"ok\":false,\"detail\":\"");
        sb_json(&rep, run->msg, strlen(run->msg));
        char lc[64];
        snprintf(lc, sizeof lc, "\",\"line\":%zu,\"col\":%zu", run->line, run->col);
        sb_str(&rep, lc);
        sb_str(&rep, tmpl ? tmpl : "}]");
        int rc = rep.failed ? fail_msg("out of memory") : print_validation(run->a, 0, rep.s, reason);
        sb_free(&rep);
        return rc;
    }
    const char *saved = where;
    where = where ? where : input_name(run->a->file);
    fail_msg("parse error: %s (line %zu col %zu)", run->msg, run->line, run->col);
    where = saved;
    return ST_FAIL;
}

/* ---- per command: what comes before the elements, and after ------------------ */

static int refuse(const struct run *run, const char *what) {
    return fail_msg("--elements '%s': %s", run->a->elements, what);
}

static int refuse_query(const struct run *run) {
    const char *p = run->p.text.s;
    return fail_msg("--elements '%s': the query does not run element by element: it must start with %s[], %s[N] or "
                    "%s[?FILTER] (one that needs the whole array, or other parts of the document, cannot)",
                    run->a->elements, p, p, p);
}

/* The query of one element ("$" FILTER REST, or "$[0]" REST without a
 * filter) and, when every element is wanted, that of a batch ("$" FILTER
 * REST, or "$" ALL REST): the selector at PATH read as the element's place. */
static void plan_relative(struct run *run, const char *filter, size_t flen, const char *all, const char *rest) {
    run->rel.len = 0;
    sb_char(&run->rel, '$');
    if (filter)
        sb_add(&run->rel, filter, flen);
    else
        sb_str(&run->rel, "[0]");
    sb_str(&run->rel, rest);
    query_of_element = run->rel.s;
    run->wrap = 1;
    if (run->wanted < 0) {
        run->brel.len = 0;
        sb_char(&run->brel, '$');
        if (filter)
            sb_add(&run->brel, filter, flen);
        else
            sb_str(&run->brel, all);
        sb_str(&run->brel, rest);
        run->batch = batch_rows;
    }
}

/* A query that starts PATH[], PATH[N] or PATH[?FILTER]: the same steps
 * after them on each element. */
static int plan_query(struct run *run) {
    const char *q = run->a->operand[0], *at = after_path(q, &run->p, 1);
    if (at && at[0] == '.' && at[1] == '[')
        at++;
    if (at == NULL || at[0] != '[')
        return refuse_query(run);
    const char *shut = NULL;
    if (at[1] == ']') {
        shut = at + 1;
    } else if (at[1] >= '0' && at[1] <= '9') {
        size_t n = strspn(at + 1, "0123456789");
        if (at[1 + n] == ']') {
            shut = at + 1 + n;
            run->wanted = strtoll(at + 1, NULL, 10);
        }
    } else if (at[1] == '?') {
        int depth = 0;
        for (const char *p = at; *p && !shut; p++) {
            if (*p == '"') {
                for (p++; *p && *p != '"'; p++)
                    if (*p == '\\' && p[1])
                        p++;
                if (!*p)
                    break;
            } else if (*p == '[' || *p == '(') {
                depth++;
            } else if ((*p == ']' || *p == ')') && --depth == 0) {
                shut = p;
            }
        }
    }
    if (shut == NULL)
        return refuse_query(run);
    plan_relative(run, at[1] == '?' ? at : NULL, (size_t)(shut + 1 - at), "[]", shut + 1);
    /* A query the library cannot read fails as it would on the document. */
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return fail_sys("cannot open", "/dev/null");
    kivrane_parse(doc, "null");
    long long ok = kivrane_query_fd(doc, fd, q);
    close(fd);
    return ok < 0 ? fail_lib("the route failed") : ST_OK;
}

/* A JSONPath name at p: ".NAME" (the shorthand: letters, digits, "_" and
 * the bytes of other characters) or "['NAME']" / "[\"NAME\"]", blanks
 * around. Past it, the name unescaped in k; NULL for no name. */
static const char *jp_blanks(const char *p) { return p + strspn(p, " \t\r\n"); }

static const char *jp_name(const char *p, struct sbuf *k) {
    k->len = 0;
    sb_add(k, "", 0);
    if (*p == '.') {
        const char *s = p + 1;
        unsigned char c = (unsigned char)*s;
        if (!(c >= 0x80 || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return NULL;
        while ((c = (unsigned char)*s) >= 0x80 || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9'))
            s++;
        sb_add(k, p + 1, (size_t)(s - p - 1));
        return s;
    }
    if (*p != '[')
        return NULL;
    p = jp_blanks(p + 1);
    char q = *p;
    if (q != '\'' && q != '"')
        return NULL;
    /* The string as a JSON one: a \' is a quote, a " inside '...' needs its
     * backslash. */
    struct sbuf json = {0};
    sb_char(&json, '"');
    for (p++; *p && *p != q; p++) {
        if (*p == '\\' && p[1] == '\'') {
            sb_char(&json, '\'');
            p++;
        } else if (*p == '\\' && p[1]) {
            sb_add(&json, p, 2);
            p++;
        } else if (*p == '"') {
            sb_str(&json, "\\\"");
        } else {
            sb_char(&json, *p);
        }
    }
    sb_char(&json, '"');
    const char *ok = *p == q && !json.failed ? unquote(json.s, json.s + json.len, k) : NULL;
    sb_free(&json);
    if (ok == NULL)
        return NULL;
    p = jp_blanks(p + 1);
    return *p == ']' ? p + 1 : NULL;
}

/* Whether text (to its end) holds a "$" outside strings: a query of the
 * whole document inside a filter. */
static int jp_absolute(const char *t) {
    for (; *t; t++) {
        if (*t == '"' || *t == '\'') {
            char q = *t;
            for (t++; *t && *t != q; t++)
                if (*t == '\\' && t[1])
                    t++;
            if (!*t)
                return 1;
        } else if (*t == '$') {
            return 1;
        }
    }
    return 0;
}

static int refuse_jsonpath(const struct run *run) {
    const char *p = run->p.norm.s;
    return fail_msg("--elements '%s': the expression does not run element by element: it must start with %s[*], "
                    "%s[N] or %s[?FILTER] (the array's path in any notation, one selector; none that needs the whole "
                    "array, as a slice or a negative index, or the document, as $ inside a filter)",
                    run->a->elements, p, p, p);
}

/* An expression that starts PATH[*], PATH.*, PATH[N] or PATH[?FILTER]: the
 * same segments after it on each element. */
static int plan_jsonpath(struct run *run) {
    const char *at = jp_blanks(run->a->operand[0]);
    if (*at++ != '$')
        return refuse_jsonpath(run);
    for (int i = 0; i < run->p.n && at; i++) {
        at = jp_name(jp_blanks(at), &run->work);
        if (at && (run->work.failed || run->work.len != run->p.k[i].len || memcmp(run->work.s, run->p.k[i].s, run->work.len)))
            at = NULL;
    }
    if (at == NULL)
        return refuse_jsonpath(run);
    at = jp_blanks(at);
    const char *sel = at, *shut = NULL; /* the selector, and its last byte */
    int filter = 0;
    if (at[0] == '.' && jp_blanks(at + 1)[0] == '*') {
        shut = jp_blanks(at + 1);
    } else if (at[0] == '[') {
        const char *in = jp_blanks(at + 1);
        if (in[0] == '*' && jp_blanks(in + 1)[0] == ']') {
            shut = jp_blanks(in + 1);
        } else if (in[0] >= '0' && in[0] <= '9') {
            size_t n = strspn(in, "0123456789");
            if (jp_blanks(in + n)[0] == ']' && (n == 1 || in[0] != '0') && n < 16) {
                shut = jp_blanks(in + n);
                run->wanted = strtoll(in, NULL, 10);
            }
        } else if (in[0] == '?') {
            int depth = 0;
            for (const char *p = at; *p && !shut; p++) {
                if (*p == '"' || *p == '\'') {
                    char q = *p;
                    for (p++; *p && *p != q; p++)
                        if (*p == '\\' && p[1])
                            p++;
                    if (!*p)
                        break;
                } else if (*p == '[' || *p == '(') {
                    depth++;
                } else if ((*p == ']' || *p == ')') && --depth == 0) {
                    shut = *p == ']' ? p : NULL;
                    if (!shut)
                        break;
                }
            }
            filter = shut != NULL;
        }
    }
    if (shut == NULL || jp_absolute(filter ? sel + 1 : shut + 1) || (filter && jp_absolute(shut + 1)))
        return refuse_jsonpath(run);
    plan_relative(run, filter ? sel : NULL, (size_t)(shut + 1 - sel), "[*]", shut + 1);
    return run->rel.failed || run->brel.failed ? fail_msg("out of memory") : ST_OK;
}

static int plan_get(struct run *run) {
    const char *at = after_path(given_path(run, run->a->operand[0]), &run->p, 0);
    size_t n = at && at[0] == '[' ? strspn(at + 1, "0123456789") : 0;
    if (n == 0 || at[1 + n] != ']')
        return refuse(run, "the path does not go into one of the array's elements (it must start with PATH[N])");
    run->wanted = strtoll(at + 1, NULL, 10);
    run->rel.len = 0;
    sb_char(&run->rel, '$');
    sb_str(&run->rel, at + 2 + n);
    return run->rel.failed ? fail_msg("out of memory") : ST_OK;
}

/* A key on PATH that search would find holds the whole array as its value. */
static int plan_search(struct run *run) {
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return fail_sys("cannot open", "/dev/null");
    char mode[32];
    snprintf(mode, sizeof mode, "%s%s", run->a->search_mode, run->a->ignore_case ? ",ignore-case" : "");
    int rc = ST_OK;
    kivrane_parse(doc, "null");
    if (kivrane_search_fd(doc, fd, mode, run->a->operand[0]) < 0)
        rc = fail_lib("the route failed");
    for (int i = 0; i < run->p.n && rc == ST_OK; i++) {
        run->work.len = 0;
        sb_char(&run->work, '{');
        size_t end = i + 1 < run->p.n ? run->key_at[i + 1] : run->keys.len;
        sb_add(&run->work, run->keys.s + run->key_at[i], end - run->key_at[i]);
        sb_str(&run->work, ":0}");
        if (read_text(run->work.s) == 0 && kivrane_search_fd(doc, fd, mode, run->a->operand[0]) > 0)
            rc = refuse(run, "the pattern finds a key on the way to the array, whose value would be the whole array");
    }
    close(fd);
    return rc;
}

static int part_rows(struct run *run, int before) {
    int rc = load_part(run, before, run->line, run->col);
    if (rc != ST_OK)
        return rc;
    if (run->cmd == cmd_search)
        return search_rows_of(run);
    return each_row(run->a, flat_each, NULL, flat_row, NULL);
}

/* The whole text is in the buffer (no array at PATH): the command as it runs
 * without --elements. */
static int run_whole(struct run *run) {
    while (!run->r.eof)
        if (more(&run->r, 0) != 0)
            return ST_FAIL;
    struct args *a = run->a;
    a->text = run->r.buf;
    int rc;
    if (run->cmd == cmd_validate)
        rc = cmd_validate(a);
    else if (run->cmd == cmd_to_csv)
        rc = cmd_to_csv(a); /* it reads the file itself */
    else
        rc = parse_text(run->r.buf, a->file) == ST_OK ? run->cmd(a) : ST_FAIL;
    a->text = NULL;
    return rc;
}

/* A text with no array at PATH, one of several: cut as the tool cuts the
 * texts of an input (brackets counted, strings skipped), read whole, run as
 * without the option. Its parse error is placed in the whole input. */
static int run_cut(struct run *run) {
    struct reader *r = &run->r;
    size_t end;
    for (;;) {
        const char *t = r->buf;
        size_t len = r->len, i = skip_ws(t, bom_of(r), len);
        end = NEED;
        if (i >= len) {
            end = r->eof ? len : NEED; /* a mark alone: the load says what it makes of it */
        } else if (t[i] == '{' || t[i] == '[') {
            size_t depth = 0;
            while (i < len && end == NEED) {
                char c = t[i];
                if (c == '"') {
                    size_t e = skip_string(t, i, len);
                    i = e == NEED ? len : e;
                    continue;
                }
                i++;
                if (c == '{' || c == '[')
                    depth++;
                else if ((c == '}' || c == ']') && --depth == 0)
                    end = i;
            }
        } else if (t[i] == '"') {
            end = skip_string(t, i, len);
        } else {
            for (i++; i < len && !strchr(" \t\r\n{}[]\",", t[i]); i++)
                ;
            end = i < len ? i : NEED;
        }
        if (end != NEED || r->eof)
            break;
        if (more(r, 0) != 0)
            return ST_FAIL;
    }
    if (end == NEED)
        end = r->len;
    run->rest = end;
    char saved = r->buf[end];
    r->buf[end] = '\0';
    input_bytes = (long long)end;
    int rc;
    if (r->line0 == 1 && r->col0 == 1) {
        rc = parse_text(r->buf, run->a->file); /* the input's first text: its places are the input's */
    } else if (read_text(r->buf) == 0) {
        rc = ST_OK;
    } else {
        const char *m = kivrane_error(doc), *open = strrchr(m, '(');
        size_t l, c;
        const char *saved_where = where;
        where = where ? where : input_name(run->a->file);
        if (open == NULL || open == m || sscanf(open, "(line %zu col %zu)", &l, &c) != 2)
            fail_lib("cannot load");
        else
            fail_msg("%.*s (line %zu col %zu)", (int)(open - 1 - m), m, r->line0 + l - 1, l == 1 ? r->col0 + c - 1 : c);
        where = saved_where;
        rc = ST_SYNTAX;
    }
    if (rc == ST_OK) {
        run->a->text = r->buf;
        rc = run->cmd(run->a);
        run->a->text = NULL;
    } else if (rc == ST_FAIL) {
        rc = ST_STOP;
    }
    if (rc == ST_SYNTAX)
        rc = ST_STOP; /* written already */
    r->buf[end] = saved;
    return rc;
}

/* The skeleton with the array empty, as the current document. */
static int load_skeleton(struct run *run) {
    skeleton(run, &run->work, "[]", 1, 1);
    return read_text(run->work.s) == 0 ? ST_OK : fail_lib("cannot load");
}

static int finish(struct run *run) {
    struct args *a = run->a;
    if (run->cmd == cmd_type)
        return load_skeleton(run) == ST_OK ? cmd_type(a) : ST_FAIL;
    if (run->cmd == cmd_stats) {
        if (load_skeleton(run) != ST_OK || stats_add(run, STATS_WHOLE) != ST_OK)
            return ST_FAIL;
        char s[400];
        unsigned long long *v = run->stats;
        snprintf(s, sizeof s,
                 "{\"bytes\":%llu,\"depth\":%llu,\"keys\":%llu,\"numbers\":%llu,\"strings\":%llu,\"arrays\":%llu,"
                 "\"objects\":%llu}",
                 v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
        return print_stats(a, s);
    }
    if (run->cmd == cmd_validate) {
        /* Before the elements, then in them, then after: the first repeated
         * key in that order, as the walk of the whole finds it. */
        skeleton(run, &run->work, "[]", 1, 0);
        int pre_dup = kivrane_validate(doc, run->work.s) != 0 && !strncmp(kivrane_error(doc), "duplicate key: ", 15);
        if (pre_dup || !run->dup_seen) {
            skeleton(run, &run->work, "[]", 1, 1);
            if (kivrane_validate(doc, run->work.s) != 0) {
                const char *m = kivrane_error(doc);
                if (!strncmp(m, "duplicate key: ", 15)) {
                    snprintf(run->dup, sizeof run->dup, "%s", m + 15);
                    run->dup_seen = 1;
                }
                if (strstr(kivrane_validate_report_json(doc), "\"depth\",\"ok\":false"))
                    run->too_deep = 1;
            }
        }
        /* A small text that fails the same rules, with the same key. */
        struct sbuf t = {0};
        sb_char(&t, '[');
        if (run->too_deep) {
            for (int i = 0; i < 513; i++)
                sb_char(&t, '[');
            for (int i = 0; i < 513; i++)
                sb_char(&t, ']');
        }
        if (run->dup_seen) {
            if (run->too_deep)
                sb_char(&t, ',');
            for (int k = 0; k < 2; k++) {
                sb_str(&t, k ? ",\"" : "{\"");
                sb_json(&t, run->dup, strlen(run->dup));
                sb_str(&t, "\":0");
            }
            sb_char(&t, '}');
        }
        sb_char(&t, ']');
        if (t.failed) {
            sb_free(&t);
            return fail_msg("out of memory");
        }
        int valid = kivrane_validate(doc, t.s) == 0;
        sb_free(&t);
        return print_validation(a, valid, kivrane_validate_report_json(doc), kivrane_error(doc));
    }
    if (run->cmd == cmd_get) {
        if (run->pending_rc == ST_FAIL && run->pending.len) {
            fail_msg("%s", run->pending.s);
            return ST_FAIL;
        }
        if (run->index <= run->wanted) {
            fail_msg("path not found: %s", run->given.s);
            return ST_FAIL;
        }
        return run->pending_rc;
    }
    if (run->cmd == cmd_format)
        return format_part(run, 0);
    if (run->cmd == cmd_to_csv) {
        if (run->index == 0)
            putc('\n', out); /* an empty array: the empty header line */
        return ST_OK;
    }
    if (run->cmd == cmd_jsonpath) {
        a->last = run->hits > 0;
        return a->exit_status && run->hits == 0 ? ST_NO : ST_OK;
    }
    if (run->cmd == cmd_search || run->cmd == cmd_flatten) {
        if (run->cmd == cmd_flatten && run->index == 0 && run->p.n > 0) {
            /* An empty array is a leaf of its own, where it stands. */
            kivrane_row empty = {KIVRANE_ROW_FLATTEN, run->p.text.s, run->p.text.len, NULL, 0, "[]", 2, NULL, 0, NULL, 0};
            int rc = flat_row(a, &empty);
            if (rc != ST_OK)
                return rc;
        }
        int rc = part_rows(run, 0);
        if (rc != ST_OK)
            return rc;
        if (run->cmd == cmd_search)
            return run->hits > 0 ? ST_OK : ST_NO;
        if (run->members == 0) /* the whole document is an empty array: one row holds it */
            return load_skeleton(run) == ST_OK ? cmd_flatten(a) : ST_FAIL;
        if (!a->jsonl)
            put_out("}\n", 2);
        return ST_OK;
    }
    return ST_OK;
}

static int plan(struct run *run) {
    struct args *a = run->a;
    run->wanted = -1;
    run->each = each_parse;
    if (run->cmd == cmd_query) {
        run->each = each_query;
        return plan_query(run);
    }
    if (run->cmd == cmd_jsonpath) {
        run->each = each_query;
        return plan_jsonpath(run);
    }
    if (run->cmd == cmd_get) {
        run->each = each_get;
        run->batch = batch_get;
        return plan_get(run);
    }
    if (run->cmd == cmd_search) {
        run->each = each_search;
        run->batch = batch_rows;
        return plan_search(run);
    }
    if (run->cmd == cmd_flatten) {
        run->each = each_flatten;
        run->batch = batch_rows;
        cur_run = run;
    }
    if (run->cmd == cmd_stats) {
        run->each = each_stats;
        run->batch = batch_stats;
    }
    if (run->cmd == cmd_validate) {
        run->each = each_validate;
        run->batch = batch_validate;
        run->wrap = run->p.n + 1;
    }
    if (run->cmd == cmd_format) {
        if (a->layout.sort_keys && run->p.n > 0)
            return refuse(run, "--sort-keys may put keys after the array before it; it goes with --elements '$' only");
        run->each = each_format;
        run->batch = batch_format;
        cur_run = run;
        return ST_OK;
    }
    if (run->cmd == cmd_to_csv)
        return plan_csv(run);
    if (run->cmd == cmd_type)
        run->batch = batch_parse;
    if (run->cmd == cmd_type || run->cmd == cmd_search || run->cmd == cmd_flatten || run->cmd == cmd_stats ||
        run->cmd == cmd_validate)
        return ST_OK;
    (void)a;
    return refuse(run, "this command does not run element by element yet");
}

/* The status of several texts, as the tool gives it without the option:
 * trouble wins; search and jsonpath found something when any text did. */
/* Whether the batches go to the workers (-j): for the commands whose
 * batches stand on their own, what they add summed in order (type, stats,
 * validate, search, flatten, query and jsonpath over every element; format,
 * its comma and indentation known from the batch's place; to-csv's two
 * passes, the columns of each batch added in order to those before; get,
 * the batches without its element read to prove the text JSON). Output
 * through one printer (--array, flatten in colour) and a pretty output's
 * bound from a pipe, which grows with what was read, stay on this thread
 * (format in colour gives each batch a printer of its own). */
static int spread_ok(const struct run *run) {
    const struct args *a = run->a;
    if (jobs < 2 || run->batch == NULL || jobs_on_worker())
        return 0; /* (a worker runs a small FILE of several whole) */
    if (run->cmd == cmd_type || run->cmd == cmd_stats || run->cmd == cmd_validate || run->cmd == cmd_search ||
        run->cmd == cmd_to_csv || run->cmd == cmd_get)
        return 1;
    if (run->cmd == cmd_format)
        return !a->layout.pretty || a->force || run->input_size >= 0;
    if (run->cmd == cmd_flatten)
        return !color_on || a->jsonl;
    if (run->cmd == cmd_query || run->cmd == cmd_jsonpath) {
        int counted = a->layout.pretty && !a->force && !a->array && !a->jsonl;
        return !a->array && (!counted || run->input_size >= 0);
    }
    return 0;
}

static int worse_of(int (*cmd)(struct args *a), int so_far, int rc) {
    if (so_far == ST_FAIL || rc == ST_FAIL)
        return ST_FAIL;
    if (cmd == cmd_search || cmd == cmd_jsonpath)
        return so_far == ST_OK || rc == ST_OK ? ST_OK : ST_NO;
    return so_far == ST_NO || rc == ST_NO ? ST_NO : ST_OK;
}

int run_elements(struct args *a, int (*cmd)(struct args *a)) {
    struct run run;
    memset(&run, 0, sizeof run);
    run.passes = 1;
    run.not_object = -1;
    run.a = a;
    run.cmd = cmd;
    if (parse_path(a->elements, &run.p) != 0) {
        free_path(&run.p);
        return fail_msg("--elements takes the path of an array by its keys, as $.items or $[\"a b\"].list, not '%s'",
                        a->elements);
    }
    run.key_at = calloc((size_t)run.p.n + 1, sizeof *run.key_at);
    int rc = run.key_at ? ST_OK : fail_msg("out of memory");
    /* The keys of PATH, as a text may write them, for the refusals that
     * depend on them: the text's own come later. */
    for (int i = 0; i < run.p.n && rc == ST_OK; i++) {
        run.key_at[i] = run.keys.len;
        sb_char(&run.keys, '"');
        sb_json(&run.keys, run.p.k[i].s, run.p.k[i].len);
        sb_char(&run.keys, '"');
    }
    if (rc == ST_OK)
        rc = plan(&run);
    int fd = rc == ST_OK ? open_input(a->file) : -1;
    if (fd < 0 && rc == ST_OK)
        rc = ST_FAIL;
    struct sbuf *parts[] = {&run.given, &run.keys,   &run.prefix, &run.suffix, &run.work,  &run.rel,
                            &run.from, &run.to,      &run.pending, &run.header, &run.csv, &run.part,
                            &run.batch_text, &run.bfrom, &run.brel, &run.order, &run.hline};
    FILE *saved_out = out, *held = NULL;
    if (rc == ST_OK) {
        run.input_size = input_size(fd);
        input_bytes = run.input_size; /* as the load of the input sets it */
        run.spread = spread_ok(&run);
        piece_bytes = (size_t)1 << 20;
        if (run.spread) {
            spread_heap();
#ifndef KR_SIMPLE
            piece_bytes = (size_t)256 << 10;
#endif
        }
        run.r.fd = fd;
        run.r.file = a->file;
        run.r.cap = PIECE;
        run.r.line0 = run.r.col0 = 1;
        run.r.buf = malloc(PIECE + 1);
        if (run.spread && run.r.buf != NULL && (run.r.piece = calloc(1, sizeof *run.r.piece)) != NULL)
            run.r.piece->buf = run.r.buf, run.r.piece->cap = PIECE;
        if (run.r.buf == NULL || (run.spread && run.r.piece == NULL))
            rc = fail_msg("out of memory");
        else if (fill(&run.r) != 0)
            rc = ST_FAIL;
    }
    if (rc == ST_OK && cmd == cmd_get) {
        /* The value waits in a memory file until the whole text proved JSON. */
        int mfd = memfd_create("kivrane-get", MFD_CLOEXEC);
        held = mfd >= 0 ? fdopen(mfd, "w+") : NULL;
        if (held == NULL)
            rc = fail_sys("cannot make", "a memory file");
        else
            out = held;
    }
    /* The commands that run on every text of an input take each in turn;
     * validate and to-csv read one. */
    run.multi = cmd != cmd_validate && cmd != cmd_to_csv;
    marks_skipped = (read_flags & KIVRANE_PARSE_BOM) && cmd != cmd_validate;
    comments_on = (read_flags & KIVRANE_PARSE_COMMENTS) && cmd != cmd_validate;
    int worst = -1;
    long texts = 0;
    for (int pass = 0; rc == ST_OK && pass < run.passes; pass++) {
    if (pass > 0) { /* the columns are known: the text again, from its start */
        run.r.len = run.r.eof = run.r.seen = run.r.spans = 0;
        run.r.off0 = 0;
        run.r.line0 = run.r.col0 = 1;
        run.each = run.each2;
        run.batch = run.batch2;
        if (run.spread) /* the tasks write it, the first before its rows */
            rc = csv_header_known(&run);
        if (rc != ST_OK)
            break;
        if (lseek(fd, 0, SEEK_SET) != 0)
            rc = fail_sys("cannot read", input_name(a->file));
        else if (fill(&run.r) != 0)
            rc = ST_FAIL;
    }
    while (rc == ST_OK) {
        if (run.multi) { /* the white space before a text dropped; none left: done */
            size_t j;
            while (rc == ST_OK && (j = skip_ws(run.r.buf, 0, run.r.len)) > 0)
                rc = more(&run.r, j) == 0 ? ST_OK : ST_FAIL;
            if (rc != ST_OK || run.r.len == 0)
                break;
        }
        /* What a text gathers, anew. */
        run.index = 0;
        run.prefix.len = run.suffix.len = 0;
        run.hits = run.members = 0;
        memset(run.stats, 0, sizeof run.stats);
        run.dup_seen = run.too_deep = 0;
        run.pending_rc = ST_OK;
        run.pending.len = 0;
        run.not_object = -1;
        run.npending = 0;
        size_t at = NEED;
        while (rc == ST_OK) {
            run.keys.len = 0;
            at = find_array(&run.r, &run.p, &run.keys, run.key_at);
            if (at != NEED)
                break;
            if (more(&run.r, 0) != 0)
                rc = ST_FAIL;
        }
        if (rc != ST_OK)
            break;
        small_outputs(1);
        int text_rc;
        if (at == ABSENT && !run.multi) {
            out = saved_out;
            rc = run_whole(&run);
            break;
        } else if (at == ABSENT) {
            FILE *was = out;
            out = saved_out;
            text_rc = run_cut(&run);
            out = was;
            if (text_rc == ST_STOP) {
                rc = ST_FAIL;
                break;
            }
        } else {
            sb_add(&run.prefix, run.r.buf, at);
            text_rc = run.prefix.failed ? fail_msg("out of memory") : load_part(&run, 1, 0, 0);
            if (text_rc == ST_OK && (cmd == cmd_flatten || cmd == cmd_format) && color_on && !a->jsonl)
                run.printer = printer_new(0, &a->layout);
            if (text_rc == ST_OK && (cmd == cmd_search || cmd == cmd_flatten))
                text_rc = part_rows(&run, 1);
            if (text_rc == ST_OK && cmd == cmd_format)
                text_rc = format_part(&run, 1);
            if (text_rc == ST_OK)
                text_rc = more(&run.r, at + 1) == 0 ? ST_OK : ST_FAIL;
            struct query_out q;
            int querying = text_rc == ST_OK && (cmd == cmd_query || cmd == cmd_jsonpath) && !a->jsonl;
            if (querying)
                query_begin(a, &q);
            if (text_rc == ST_OK)
                text_rc = each_element(&run);
            if (text_rc == ST_OK)
                text_rc = load_part(&run, 0, run.line, run.col);
            if (held && (text_rc == ST_OK || text_rc == ST_SYNTAX)) {
                out = saved_out;
                if (text_rc == ST_OK) { /* the value held, now out */
                    fflush(held);
                    rewind(held);
                    char piece[65536];
                    size_t n;
                    while ((n = fread(piece, 1, sizeof piece, held)) > 0)
                        fwrite(piece, 1, n, out);
                }
            }
            int stop = text_rc != ST_OK; /* the text failed to read: no text after it */
            if (text_rc == ST_OK && pass + 1 == run.passes)
                text_rc = finish(&run);
            else if (text_rc == ST_OK && run.not_object >= 0)
                text_rc = fail_msg("element %lld is not an object", run.not_object);
            else if (text_rc == ST_SYNTAX)
                text_rc = report_syntax(&run);
            if (run.printer)
                printer_end(run.printer);
            run.printer = NULL;
            if (querying) {
                int end = query_end(a, text_rc == ST_SYNTAX ? ST_FAIL : text_rc);
                text_rc = text_rc == ST_OK ? end : text_rc;
            }
            if (held) { /* emptied for the next text */
                fflush(held);
                if (ftruncate(fileno(held), 0) != 0 || fseek(held, 0, SEEK_SET) != 0)
                    text_rc = fail_sys("cannot reset", "a memory file");
                out = held;
            }
            if (stop || !run.multi) {
                worst = worst < 0 ? text_rc : worse_of(cmd, worst, text_rc);
                break;
            }
        }
        texts++;
        worst = worst < 0 ? text_rc : worse_of(cmd, worst, text_rc);
        if (run.rest > 0 && more(&run.r, run.rest) != 0)
            rc = ST_FAIL;
    }
    if (pass + 1 < run.passes) { /* a first pass that failed has the last word */
        if (worst >= 0 && worst != ST_OK)
            break;
        worst = -1;
    }
    }
    if (rc == ST_OK && worst >= 0)
        rc = worst;
    else if (rc == ST_OK && run.multi && texts == 0) /* no text: nothing to do, nothing found */
        rc = cmd == cmd_search || cmd == cmd_jsonpath ? ST_NO : ST_OK;
    small_outputs(0);
    rows_off();
    out = saved_out;
    if (held)
        fclose(held);
    if (fd >= 0 && fd != STDIN_FILENO)
        close(fd);
    if (run.r.piece)
        piece_drop(run.r.piece); /* no batch reads it now: its buffer with it */
    else
        free(run.r.buf);
    pieces_free();
    free(run.key_at);
    free(run.pending_at);
    while (run.spare) {
        struct btask *t = run.spare;
        run.spare = t->next;
        task_free(t);
    }
    for (size_t i = 0; i < run.cols_cap; i++)
        free(run.cols[i]);
    free(run.cols);
    for (size_t i = 0; i < sizeof parts / sizeof parts[0]; i++)
        sb_free(parts[i]);
    free_path(&run.p);
    return rc == ST_SYNTAX ? ST_FAIL : rc;
}

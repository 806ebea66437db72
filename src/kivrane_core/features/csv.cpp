// SPDX-License-Identifier: MIT
// CSV export of an array of objects and CSV import into a new document. Both
// directions live here because they share one dialect: comma separated (or
// by the one byte the flags name, a tab for TSV), line feed written, fields
// quoted with doubled inner quotes. Each direction has one walk (export) or
// one reader (import) that both of its routes use: the capped entry points of
// kivrane.h and the uncapped ones of kivrane_stream.h, whatever the delimiter.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#if defined(__SSE2__) && !defined(KR_SIMPLE)
#include <emmintrin.h>
#endif

#include "output/fdout.h"
#include "paths/keyset.h"
#include "kivrane_stream.h"
#include "csv.h"
#include "output/forms.h"
#include "output/print.h"

// ---- the dialect written ----

// Bytes of note to the dialect, looked up rather than compared: every byte
// of every field passes through this test. The delimiter is a comma unless
// the flags name another (a tab for TSV); the quoting follows it.
namespace { // records of this file only
struct kr_csv_byte_table {
    bool special[256]; // the delimiter, a double quote or a line end: the field needs quoting
    constexpr explicit kr_csv_byte_table(char delim = ',') : special() {
        special[(unsigned char)delim] = special[(unsigned char)'"'] = true;
        special[(unsigned char)'\n'] = special[(unsigned char)'\r'] = true;
    }
};
constexpr kr_csv_byte_table kr_csv_bytes;
} // namespace

static bool kr_csv_special(const kr_csv_byte_table &t, const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (t.special[(unsigned char)s[i]]) return true;
    return false;
}

// The delimiter the flags name (KIVRANE_CSV_DELIMITER), a comma where they
// name none, into *delim; false with the message written for a byte that
// would make the text ambiguous: a double quote or a line end (they shape
// quoted fields and records), a letter, a digit, '+', '-' or '.' (numbers,
// true, false and null are written unquoted, so such a byte would split
// them), or a byte past 0x7F (it would split a UTF-8 character).
static bool kr_csv_delimiter_of(int flags, char *delim) {
    unsigned c = ((unsigned)flags & KIVRANE_CSV_DELIMITER_MASK) >> 8;
    if (c == 0) c = ',';
    bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (c == '"' || c == '\n' || c == '\r' || alnum || c == '+' || c == '-' || c == '.' || c > 0x7F) {
        kr_failf(KIVRANE_ERR_ARGUMENT,
                 "bad delimiter: byte 0x%02X (not the double quote, CR, LF, a letter, a digit, '+', '-', '.' or past 0x7F)",
                 c);
        return false;
    }
    *delim = (char)c;
    return true;
}

// Where the text goes: the growing text of json_to_csv, or a descriptor.
// The walk below writes through this alone, so both routes write one text.
namespace { // records of this file only
struct kr_csv_sink {
    kr_buf *buf = nullptr;   // the capped text, or
    kr_fdout *out = nullptr; // the descriptor
    // false once the text can grow no more (memory, or a write that failed).
    bool put(const char *s, size_t n) {
        if (out) return kr_fdout_put(out, s, n);
        kr_buf_append(buf, s, n);
        return !buf->failed;
    }
    bool putc(char c) { return out ? kr_fdout_putc(out, c) : put(&c, 1); }
};
} // namespace

static void kr_csv_quoted(kr_csv_sink *o, const char *s, size_t n) {
    o->putc('"');
    size_t from = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] != '"') continue;
        o->put(s + from, i + 1 - from); // through the quote, which then repeats
        from = i;
    }
    o->put(s + from, n - from);
    o->putc('"');
}

// ---- export ----

namespace { // records of this file only
// What differs between the two export routes; the walk is one.
struct kr_csv_export_opts {
    // json_to_csv's fixed form: at most 256 columns, header names cut to 255
    // bytes and strings to their first NUL, a cell that cannot be written
    // left empty. Without it, every key is a column and every byte is written.
    bool capped;
    bool shortest_reals; // reals as the JSON writer gives them (34.99, 3.0)
    char delim;                     // between fields: a comma unless told
    const kr_csv_byte_table *bytes; // the bytes that quote a field, the delimiter's among them
};

// A column stands for its whole key, so keys longer than a header name may
// hold, or holding a NUL byte, still find their cells.
struct kr_csv_column {
    const char *key;
    size_t len;
};

// The columns in first-seen order, and the index that finds a key's column
// in one probe or a few, so that a row costs its members rather than columns
// times members.
struct kr_csv_columns {
    kr_vec<kr_csv_column> list;
    kr_keyset index = {nullptr, 0};
    size_t room = 0; // keys the index was made for
    kr_csv_columns() = default;
    kr_csv_columns(const kr_csv_columns &) = delete;
    kr_csv_columns &operator=(const kr_csv_columns &) = delete;
    ~kr_csv_columns() { kr_keyset_free(&index); }
};
} // namespace

// The column of the key at place j of an object: tables mostly hold their
// keys in the same order in every row, so column j is tried first (the same
// text, often the same copy, as in an imported table), then the index, or
// while the columns are few, each of them.
static size_t kr_csv_column_of(const kr_csv_columns *cs, size_t j, const char *key, size_t len) {
    if (j < cs->list.len) {
        const kr_csv_column &c = cs->list[j];
        if (c.len == len && (c.key == key || memcmp(c.key, key, len) == 0)) return j;
    }
    if (cs->room) return kr_keyset_find(&cs->index, key, len);
    for (size_t c = 0; c < cs->list.len; c++)
        if (cs->list[c].len == len && memcmp(cs->list[c].key, key, len) == 0) return c;
    return KR_KEY_ABSENT;
}

// Adds the key at place j of an object as the next column unless it is one
// already; false when memory runs out. The index is made once the columns
// outnumber KR_KEYSET_MIN, and again, twice the size, whenever it is full.
static bool kr_csv_column_add(kr_csv_columns *cs, size_t j, const char *key, size_t len) {
    if (kr_csv_column_of(cs, j, key, len) != KR_KEY_ABSENT) return true;
    if (!cs->list.push({key, len})) return false;
    size_t n = cs->list.len;
    if (n <= KR_KEYSET_MIN) return true;
    if (n > cs->room) {
        size_t room = cs->room ? cs->room * 2 : 4 * KR_KEYSET_MIN;
        kr_keyset bigger;
        if (!kr_keyset_init(&bigger, room)) return false;
        for (size_t c = 0; c + 1 < n; c++) kr_keyset_add(&bigger, cs->list[c].key, cs->list[c].len, c);
        kr_keyset_free(&cs->index);
        cs->index = bigger;
        cs->room = room;
    }
    kr_keyset_add(&cs->index, key, len, n - 1);
    return true;
}

// The union of the objects' keys in first-seen order, every one of them:
// the capped export takes the first 256 and counts the rest as left out.
// false when memory runs out.
template <typename K> static bool kr_csv_collect(typename K::val *arr, kr_csv_columns *cs) {
    bool ok = true;
    kr_each_element<K>(arr, [&](typename K::val *el) {
        if (!ok || !kr_val_is_obj(el)) return;
        kr_each_member<K>(el, [&](size_t j, typename K::val *key, typename K::val *) {
            if (ok) ok = kr_csv_column_add(cs, j, kr_val_str(key), kr_val_len(key));
        });
    });
    return ok;
}

// A header name: the whole key, or when capped its bytes up to a NUL, at
// most 255. A line end in a name would split the header line, so it quotes
// as the delimiter does.
static void kr_csv_header_name(kr_csv_sink *o, const kr_csv_column &c, const kr_csv_export_opts &opts) {
    size_t n = c.len;
    if (opts.capped) n = strnlen(c.key, c.len < KR_CSV_FIELD_SIZE - 1 ? c.len : KR_CSV_FIELD_SIZE - 1);
    if (kr_csv_special(*opts.bytes, c.key, n))
        kr_csv_quoted(o, c.key, n);
    else
        o->put(c.key, n);
}

// Writes one cell. false only where the uncapped route must stop: a value
// that has no JSON text (the message says where), or memory for it.
template <typename K>
static bool kr_csv_cell(kr_csv_sink *o, typename K::val *v, const kr_csv_export_opts &opts, uint64_t row,
                        size_t column) {
    char num[64];
    switch (kr_val_type(v)) {
    case YYJSON_TYPE_STR: {
        const char *s = kr_val_str(v);
        size_t n = opts.capped ? strlen(s) : kr_val_len(v);
        if (n && (kr_csv_special(*opts.bytes, s, n) || s[0] == ' ' || s[n - 1] == ' '))
            kr_csv_quoted(o, s, n);
        else
            o->put(s, n);
        return true;
    }
    case YYJSON_TYPE_BOOL:
        if (kr_val_bool(v))
            o->put("true", 4);
        else
            o->put("false", 5);
        return true;
    case YYJSON_TYPE_NUM: {
        char *end;
        bool real = kr_val_subtype(v) == YYJSON_SUBTYPE_REAL;
        if (real && (!opts.shortest_reals || !isfinite(kr_val_real(v))))
            end = num + snprintf(num, sizeof num, "%.17g", kr_val_real(v));
        else
            end = kr_val_write_number(v, num); // an integer in full, or the shortest real
        o->put(num, (size_t)(end - num));
        return true;
    }
    case YYJSON_TYPE_RAW: // a number kept as written: digits, a sign, a point, an exponent
        o->put(kr_val_str(v), kr_val_len(v));
        return true;
    case YYJSON_TYPE_ARR:
    case YYJSON_TYPE_OBJ: {
        size_t len = 0;
        if (opts.capped) {
            // A failed write leaves its message and an empty cell; the export goes on.
            bool too_large = false;
            char *text = K::write_capped(v, &len, &too_large);
            if (text)
                kr_csv_quoted(o, text, len);
            else
                kr_fail(too_large ? KIVRANE_ERR_TOO_LARGE : KIVRANE_ERR_INTERNAL,
                        too_large ? "output too large (>64MB)" : "internal: json write failed");
            free(text);
            return true;
        }
        yyjson_write_err err;
        char *text = K::write(v, &len, &err);
        if (!text) {
            if (err.code == YYJSON_WRITE_ERROR_MEMORY_ALLOCATION)
                kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            else
                kr_failf(KIVRANE_ERR_TYPE, "row %llu, column %zu: the value has no JSON text (%s)", (unsigned long long)row,
                              column + 1, err.msg ? err.msg : "write failed");
            return false;
        }
        kr_csv_quoted(o, text, len);
        free(text);
        return true;
    }
    default: // null
        return true;
    }
}

// The walk of both export routes: the header line and one line per element
// of arr, each element's cells found through the column index. Memory: the
// columns and one row's cells (and the JSON text of one array or object cell
// at a time). false with the message written.
template <typename K>
static bool kr_csv_export(typename K::val *arr, const kr_csv_export_opts &opts, kr_csv_sink *o, uint64_t *rows) {
    typedef typename K::val val;
    *rows = 0;
    kr_csv_columns cs;
    if (!kr_csv_collect<K>(arr, &cs)) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return false;
    }
    size_t ncols = cs.list.len, left_out = 0;
    if (opts.capped && ncols > KR_CSV_MAX_COLUMNS) {
        left_out = ncols - KR_CSV_MAX_COLUMNS;
        ncols = KR_CSV_MAX_COLUMNS;
    }
    for (size_t c = 0; c < ncols; c++) {
        if (c) o->putc(opts.delim);
        kr_csv_header_name(o, cs.list[c], opts);
    }
    if (ncols) o->putc('\n');

    kr_vec<val *> cells;
    if (!cells.reserve(ncols)) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return false;
    }
    size_t n = kr_val_len(arr);
    val *el = n ? K::first(arr) : nullptr;
    for (size_t i = 0; i < n; i++, el = K::next_elem(el)) {
        for (size_t c = 0; c < ncols; c++) cells[c] = nullptr;
        if (kr_val_is_obj(el)) {
            kr_each_member<K>(el, [&](size_t j, val *key, val *v) {
                size_t c = kr_csv_column_of(&cs, j, kr_val_str(key), kr_val_len(key));
                if (c < ncols && !cells[c]) cells[c] = v; // the first member of a key
            });
        }
        for (size_t c = 0; c < ncols; c++) {
            if (c) o->putc(opts.delim);
            if (cells[c] && !kr_csv_cell<K>(o, cells[c], opts, *rows + 1, c)) return false;
        }
        if (!o->putc('\n')) break; // the capped text reports it as it moves on
        ++*rows;
        // Rows of empty cells cost little to store but add up; stop once the
        // text can no longer be a result rather than filling memory first.
        if (o->buf && o->buf->len > KR_BIGBUF_MAX) {
            kr_fail(KIVRANE_ERR_TOO_LARGE, "output too large (>64MB)");
            return false;
        }
    }
    // The text is whole but for those keys: the call succeeds, and says so
    // (unless a cell that could not be written has said so first).
    if (left_out && !*kr_err)
        kr_failf(KIVRANE_ERR_TOO_LARGE, "csv has more than %d columns: %zu %s left out", KR_CSV_MAX_COLUMNS, left_out,
                      left_out == 1 ? "key" : "keys");
    return o->out ? kr_fdout_flush(o->out) : true;
}

namespace { // records of this file only
// The array an export reads, in whichever form the document is.
struct kr_csv_array {
    yyjson_val *imut = nullptr;
    yyjson_mut_val *mut = nullptr;
};
} // namespace

// The array at path for an export, or false with the message written.
static bool kr_csv_array_at(const char *path, kr_csv_array *a) {
    if (!kr_need_doc_read()) return false;
    if (!path || !*path) path = "$";
    if (!kr_parse_path(path)) return false;
    bool is_arr;
    if (yyjson_val *root = kr_doc_imut_root()) {
        a->imut = kr_nav(root);
        is_arr = yyjson_is_arr(a->imut);
    } else {
        a->mut = kr_nav_mut(yyjson_mut_doc_get_root(kr_doc));
        is_arr = yyjson_mut_is_arr(a->mut);
    }
    if (!is_arr) {
        kr_failf(KIVRANE_ERR_TYPE, "path %s is not an array", path);
        return false;
    }
    return true;
}

// Whether every element is an object, as a table of records needs: else
// false with "element N is not an object" (N from 0), before anything is
// written.
static bool kr_csv_all_records(const kr_csv_array &a) {
    size_t i = 0, bad = SIZE_MAX;
    if (a.imut) {
        size_t n;
        yyjson_val *e;
        yyjson_arr_foreach(a.imut, i, n, e) if (!yyjson_is_obj(e) && bad == SIZE_MAX) bad = i;
    } else {
        size_t n;
        yyjson_mut_val *e;
        yyjson_mut_arr_foreach(a.mut, i, n, e) if (!yyjson_mut_is_obj(e) && bad == SIZE_MAX) bad = i;
    }
    if (bad == SIZE_MAX) return true;
    kr_failf(KIVRANE_ERR_TYPE, "element %zu is not an object", bad);
    return false;
}

static bool kr_csv_export_array(const kr_csv_array &a, const kr_csv_export_opts &opts, kr_csv_sink *o,
                                uint64_t *rows) {
    return a.imut ? kr_csv_export<kr_imut_kind>(a.imut, opts, o, rows)
                  : kr_csv_export<kr_mut_kind>(a.mut, opts, o, rows);
}

const char *kr_impl_to_csv(const char *path) {
    kr_err_clear();
    kr_csv_array arr;
    if (!kr_csv_array_at(path, &arr)) return kr_empty;
    kr_buf b;
    kr_buf_init(&b, 4096);
    kr_csv_sink o;
    o.buf = &b;
    uint64_t rows;
    if (!kr_csv_export_array(arr, {true, false, ',', &kr_csv_bytes}, &o, &rows)) {
        kr_buf_free(&b);
        return kr_empty;
    }
    return kr_buf_to_big(&b);
}

long long kr_impl_to_csv_fd(int fd, const char *path, int flags) {
    kr_err_clear();
    if (flags & ~(KIVRANE_CSV_SHORTEST_REALS | KIVRANE_CSV_RECORDS | KIVRANE_CSV_DELIMITER_MASK)) {
        kr_failf(KIVRANE_ERR_ARGUMENT, "unknown flags: %d", flags);
        return -1;
    }
    char delim;
    if (!kr_csv_delimiter_of(flags, &delim)) return -1;
    const kr_csv_byte_table bytes(delim);
    kr_csv_array arr;
    if (!kr_csv_array_at(path, &arr)) return -1;
    if ((flags & KIVRANE_CSV_RECORDS) && !kr_csv_all_records(arr)) return -1;
    kr_fdout out;
    if (!kr_fdout_open(&out, fd)) return -1;
    kr_csv_sink o;
    o.out = &out;
    uint64_t rows;
    if (!kr_csv_export_array(arr, {false, (flags & KIVRANE_CSV_SHORTEST_REALS) != 0, delim, &bytes}, &o, &rows))
        return -1;
    return (long long)rows;
}

// ---- import ----

// Every import route reads its whole text into one block first, and parses
// it there in place, as yyjson's in-place reading does: a field's bytes stay
// where they lie (a doubled quote closes up the bytes after it) and are
// NUL-terminated there, and the document's strings are those bytes, never
// copied. The document is built in yyjson's immutable form, 16 bytes a value
// in one block, a record's values side by side, with no allocation per row or
// field; an edit later makes the mutable copy, as for a loaded JSON text.

// Zero bytes after the text: the field that ends it is NUL-terminated there.
#define KR_CSV_PAD ((size_t)8)
// The record ahead of the values in their block, rounded to a value's size.
#define KR_CSV_DOC_SIZE KR_BUILT_DOC_HEADER
// Values the block first has room for at most (64 MiB): a guess from the
// header line's length could be far too large for a text of short lines.
#define KR_CSV_FIRST_VALS ((size_t)4 * 1024 * 1024)
// Bytes a renamed name may add to its name: "_" and a number, and a NUL.
#define KR_CSV_RENAME_ROOM ((size_t)22)

enum kr_csv_end { KR_CSV_DELIM, KR_CSV_LINE, KR_CSV_TEXT_END };

namespace { // records of this file only
// Three bytes a scan stops at, and where SSE2 is at hand each of them in
// every byte of a vector, made once rather than for every field.
struct kr_csv_stops {
    char a, b, c;
#if defined(__SSE2__) && !defined(KR_SIMPLE)
    __m128i va, vb, vc;
#endif
};
} // namespace

static inline __attribute__((always_inline)) kr_csv_stops kr_csv_stops_of(char a, char b, char c) {
#if defined(__SSE2__) && !defined(KR_SIMPLE)
    return {a, b, c, _mm_set1_epi8(a), _mm_set1_epi8(b), _mm_set1_epi8(c)};
#else
    return {a, b, c};
#endif
}

namespace { // records of this file only
struct kr_csv_reader {
    char *p = nullptr, *lim = nullptr; // the read position, the end of the text
    size_t max = SIZE_MAX;             // bytes kept of a field (json_from_csv: 255)
    // What ends an unquoted field: the delimiter (ends.a, a comma unless
    // told) and the line ends.
    kr_csv_stops ends = kr_csv_stops_of(',', '\n', '\r');
    char *field = nullptr;             // the field read last, in place, NUL-terminated
    size_t len = 0;                    // its length
    uint64_t line = 1;                 // the line of the read position (LF, CRLF and CR end a line)
    uint64_t field_line = 1;           // the line the last field began on
    bool unclosed = false;             // the last field's quote was never closed
    bool utf8_known = false;           // the whole text is UTF-8, so no field needs checking
    // The text goes on past lim (a window of it, kr_csv_print_text): what
    // reaches lim may be cut there, and is read again from a wider window.
    bool more = false;
    bool cut = false; // the header ran into lim with more text after it
};
} // namespace

#if defined(__SSE2__) && !defined(KR_SIMPLE)
// Which of the 16 bytes at p (loaded into *x) are a, b or c, one bit each.
static inline unsigned kr_csv_hits16(const char *p, __m128i a, __m128i b, __m128i c, __m128i *x) {
    *x = _mm_loadu_si128((const __m128i *)p);
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(*x, a), _mm_cmpeq_epi8(*x, b)), _mm_cmpeq_epi8(*x, c));
    return (unsigned)_mm_movemask_epi8(hit);
}
#endif

// The first of the bytes s stops at in [p, lim), or lim. Sixteen bytes at a
// time where SSE2 is at hand (every x86-64 has it), one at a time otherwise
// and for the last few, never reading past lim. The wide scan buys the CSV
// import (bench/compare.sh's csv-import row) its field splitting; KR_SIMPLE
// takes the byte loop.
static inline __attribute__((always_inline)) char *kr_csv_find3(char *p, char *lim, const kr_csv_stops &s) {
    const char a = s.a, b = s.b, c = s.c;
#if defined(__SSE2__) && !defined(KR_SIMPLE)
    const __m128i va = s.va, vb = s.vb, vc = s.vc; // in registers, which no store below can reach
    __m128i x;
    while (lim - p >= 16) {
        if (unsigned mask = kr_csv_hits16(p, va, vb, vc, &x)) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (p < lim && *p != a && *p != b && *p != c) p++;
    return p;
}

// The same, the bytes before it moved down to *w (w <= p) when a doubled
// quote has opened a gap, and *w moved past them. A run without the bytes
// sought is stored sixteen bytes at a time: the store reaches no byte not yet
// read, as *w trails p.
static inline __attribute__((always_inline)) char *kr_csv_copy_to3(char *p, char *lim, char **w,
                                                                   const kr_csv_stops &s) {
    char *to = *w;
    if (to == p) {
        p = kr_csv_find3(p, lim, s);
        *w = p;
        return p;
    }
    const char a = s.a, b = s.b, c = s.c;
#if defined(__SSE2__) && !defined(KR_SIMPLE)
    const __m128i va = s.va, vb = s.vb, vc = s.vc;
    __m128i x;
    while (lim - p >= 16) {
        if (unsigned mask = kr_csv_hits16(p, va, vb, vc, &x)) {
            // The k bytes before the hit, in pieces of 8, 4, 2 and 1: each
            // piece is read before it is stored, and stores trail the reads.
            unsigned k = (unsigned)__builtin_ctz(mask);
            if (k & 8) memmove(to, p, 8), to += 8, p += 8;
            if (k & 4) memmove(to, p, 4), to += 4, p += 4;
            if (k & 2) memmove(to, p, 2), to += 2, p += 2;
            if (k & 1) *to++ = *p++;
            *w = to;
            return p;
        }
        _mm_storeu_si128((__m128i *)to, x);
        to += 16;
        p += 16;
    }
#endif
    while (p < lim && *p != a && *p != b && *p != c) *to++ = *p++;
    *w = to;
    return p;
}

// The length of s without a last character that a cut split (a lead byte
// followed by fewer continuation bytes than it announces).
static size_t kr_utf8_whole(const char *s, size_t n) {
    size_t k = n, back = 0;
    while (k > 0 && back < 3 && ((unsigned char)s[k - 1] & 0xC0) == 0x80) k--, back++;
    if (k == 0) return n;
    unsigned c = (unsigned char)s[k - 1];
    size_t need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    return back < need ? k - 1 : n;
}

// Reads the next field into r->field and consumes its terminator: the
// delimiter (a comma unless told), a line feed, or a carriage return with an
// optional line feed after it. At the end of the text it gives the empty
// field and KR_CSV_TEXT_END.
//
// A field whose first byte is a double quote is quoted: its bytes are taken
// as they are, line ends and delimiters included, up to a single double quote
// (a doubled one gives one quote); bytes after the closing quote continue the
// field unquoted. Unquoted bytes run up to a delimiter, a line end or the end.
// A field longer than r->max is cut there, never in the middle of a character.
static inline __attribute__((always_inline)) kr_csv_end kr_csv_next(kr_csv_reader *r) {
    char *p = r->p, *lim = r->lim;
    r->unclosed = false;
    r->field_line = r->line;
    char *start = p, *w = p; // the field's first byte; where its next byte goes
    if (p < lim && *p == '"') {
        start = w = ++p;
        bool after_cr = false; // a line feed right after a carriage return ends no second line
        for (;;) {
            p = kr_csv_copy_to3(p, lim, &w, kr_csv_stops_of('"', '\n', '\r'));
            if (p == lim) {
                r->unclosed = true;
                break;
            }
            char c = *p++;
            if (c != '"') { // a line end inside the quotes
                r->line += c == '\r' || !after_cr;
                after_cr = c == '\r';
                *w++ = c;
                continue;
            }
            after_cr = false;
            if (p == lim || *p != '"') break;
            *w++ = '"';
            p++;
        }
    }
    const char delim = r->ends.a;
    p = kr_csv_copy_to3(p, lim, &w, r->ends);
    kr_csv_end end = KR_CSV_TEXT_END;
    if (p < lim) {
        char c = *p++;
        if (c == delim) {
            end = KR_CSV_DELIM;
        } else {
            end = KR_CSV_LINE;
            r->line++;
            if (c == '\r' && p < lim && *p == '\n') p++;
        }
    }
    size_t len = (size_t)(w - start);
    if (len > r->max) len = kr_utf8_whole(start, r->max);
    start[len] = '\0'; // a byte of the field or its terminator, read already, or the zero bytes after the text
    r->field = start;
    r->len = len;
    r->p = p;
    return end;
}

// Skips line ends, so blank lines between records vanish.
static void kr_csv_skip_blank_lines(kr_csv_reader *r) {
    bool after_cr = false;
    for (; r->p < r->lim; r->p++) {
        char c = *r->p;
        if (c == '\n')
            r->line += !after_cr;
        else if (c == '\r')
            r->line++;
        else
            return;
        after_cr = c == '\r';
    }
}

const char *kr_csv_field(const char **pos, char *out) {
    // The reader works in place, so it reads a copy of the rest of the text.
    size_t n = strlen(*pos);
    char *copy = (char *)malloc(n + KR_CSV_PAD);
    if (!copy) {
        out[0] = '\0';
        return *pos;
    }
    memcpy(copy, *pos, n);
    memset(copy + n, 0, KR_CSV_PAD);
    kr_csv_reader r;
    r.p = copy;
    r.lim = copy + n;
    r.max = KR_CSV_FIELD_SIZE - 1;
    kr_csv_next(&r);
    memcpy(out, r.field, r.len + 1);
    *pos += r.p - copy;
    free(copy);
    return *pos;
}

namespace { // records of this file only
// What differs between the import routes; the reader is one.
struct kr_csv_import_opts {
    // json_from_csv's fixed form: at most 256 names, fields cut to 255
    // bytes, a record the next N fields across line ends, duplicate names
    // kept as duplicate keys. Without it a record is one line (a line end
    // inside quotes belongs to the field): a short one is filled with null, a
    // long one, a quote never closed and a repeated header name are errors.
    bool capped;
    bool strings;           // every field a string
    bool rename_duplicates; // a repeated name becomes NAME_2, NAME_3, ...
    bool json_types;        // a field types only as the JSON literal it is whole; no records give []
    char delim;             // between fields: a comma unless told
};

struct kr_csv_name {
    const char *key;
    size_t len;
};
} // namespace

static inline void kr_csv_set(yyjson_val *v, uint8_t type, uint64_t payload) { kr_val_init(v, type, payload); }
static inline void kr_csv_set_str(yyjson_val *v, const char *s, size_t n) { kr_val_init_str(v, s, n); }

// A header name, marked as yyjson's reader marks a string (YYJSON_SUBTYPE_NOESC)
// when it holds no byte a JSON string escapes (the quote, the backslash, the
// control characters; DEL and non-ASCII, checked as UTF-8 already, go out
// unchanged either way): the printer then writes it as it is, unlooked at.
// Every record repeats the names, so this saves a check per key printed.
// Values are left unmarked: looking at each string field here costs the
// import more than it saves the printer.
static void kr_csv_set_name(yyjson_val *v, const char *s, size_t n) {
    bool plain = true;
    for (size_t i = 0; i < n && plain; i++) {
        unsigned char c = (unsigned char)s[i];
        plain = c >= 0x20 && c != '"' && c != '\\';
    }
    kr_csv_set_str(v, s, n);
    if (plain) kr_val_mark_plain(v);
}

// Types a field's text, NUL-terminated in place, into v: true, false, null
// (also the empty text), an integer, a finite real, or else the text itself
// as a string; with strings, always the text. Numbers read as strtoll and
// strtod read them; the common forms are read here and by yyjson (whose reals
// are correctly rounded, as strtod's are) without the C library's cost.
static inline __attribute__((always_inline)) void kr_csv_value(yyjson_val *v, const char *s, size_t n, bool strings) {
    if (strings) return kr_csv_set_str(v, s, n);
    if (!n || (n == 4 && memcmp(s, "null", 4) == 0)) return kr_csv_set(v, YYJSON_TYPE_NULL, 0);
    if (n == 4 && memcmp(s, "true", 4) == 0) return kr_csv_set(v, YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_TRUE, 0);
    if (n == 5 && memcmp(s, "false", 5) == 0) return kr_csv_set(v, YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_FALSE, 0);
    // An optional minus and digits: up to 18 of them always fit.
    size_t k = s[0] == '-', digits;
    uint64_t x = 0;
    while (k < n && (unsigned)(s[k] - '0') < 10) x = x * 10 + (unsigned)(s[k++] - '0');
    digits = k - (s[0] == '-');
    if (k == n && digits && digits <= 18) {
        kr_val_init_sint(v, s[0] == '-' ? -(int64_t)x : (int64_t)x);
        return;
    }
    // A decimal of at most 15 digits and 22 after the point: both parts are
    // exact as doubles, so one division rounds it as strtod does.
    if (digits && k + 1 < n && s[k] == '.' && digits <= 15) {
        size_t f = ++k, total = digits;
        while (k < n && (unsigned)(s[k] - '0') < 10 && ++total <= 15) x = x * 10 + (unsigned)(s[k++] - '0');
        if (k == n && k - f <= 22) {
            static const double kr_pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                              1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
            double d = (double)x / kr_pow10[k - f];
            kr_val_init_real(v, s[0] == '-' ? -d : d);
            return;
        }
        k = f - 1;
    }
    // A real in JSON's form; any other form, or one yyjson refuses (out of
    // range, say), goes the C library's way below.
    if (digits && k < n && (s[k] == '.' || s[k] == 'e' || s[k] == 'E')) {
        yyjson_val num;
        if (yyjson_read_number(s, &num, 0, nullptr, nullptr) == s + n &&
            kr_val_subtype(&num) == YYJSON_SUBTYPE_REAL) {
            *v = num;
            return;
        }
    }
    // Past the whitespace strtoll and strtod skip, a number starts with a
    // digit, a sign or a point; the words strtod knows besides (inf, nan)
    // would stay strings anyway. Most text is told apart here, unconverted.
    size_t lead = 0;
    while (lead < n && (s[lead] == ' ' || (s[lead] >= '\t' && s[lead] <= '\r'))) lead++;
    if (lead == n || !(((unsigned)(s[lead] - '0') < 10) || s[lead] == '-' || s[lead] == '+' || s[lead] == '.'))
        return kr_csv_set_str(v, s, n);
    // The conversions stop at a NUL byte, which a descriptor's text may hold:
    // only a whole text converts.
    char *end;
    errno = 0;
    long long ll = strtoll(s, &end, 10);
    if (end == s + n) {
        if (errno != ERANGE) {
            kr_val_init_sint(v, ll);
            return;
        }
        // Beyond the signed range: up to 2^64-1 an unsigned integer, as the
        // export writes them and as JSON reading stores them; beyond that a real.
        if (ll == LLONG_MAX) {
            errno = 0;
            unsigned long long ull = strtoull(s, &end, 10);
            if (errno != ERANGE) return kr_csv_set(v, YYJSON_TYPE_NUM | YYJSON_SUBTYPE_UINT, ull);
        }
    }
    double d = strtod(s, &end);
    // nan, inf and the like are names more often than numbers, and no JSON
    // text could hold them: they stay strings.
    if (end == s + n && isfinite(d)) {
        kr_val_init_real(v, d);
        return;
    }
    kr_csv_set_str(v, s, n);
}

// Types a field the way that brings back what an export wrote: a number,
// true, false or null only where the whole text is that JSON literal (so
// 007, +3, 0x1F, " 5", 1e400 and NaN stay strings), null also for the empty
// field (a missing member, or a null, exported).
static inline __attribute__((always_inline)) void kr_csv_value_json(yyjson_val *v, const char *s, size_t n) {
    if (!n || (n == 4 && memcmp(s, "null", 4) == 0)) return kr_csv_set(v, YYJSON_TYPE_NULL, 0);
    if (n == 4 && memcmp(s, "true", 4) == 0) return kr_csv_set(v, YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_TRUE, 0);
    if (n == 5 && memcmp(s, "false", 5) == 0) return kr_csv_set(v, YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_FALSE, 0);
    yyjson_val num;
    // The strict number grammar; the text is NUL-terminated in place, and a
    // NUL byte inside it ends the number short of n.
    if ((s[0] == '-' || (unsigned)(s[0] - '0') < 10) && yyjson_read_number(s, &num, 0, nullptr, nullptr) == s + n) {
        *v = num;
        return;
    }
    kr_csv_set_str(v, s, n);
}

// The field just read, refused unless it is UTF-8 (a Latin-1 export, say),
// for no JSON text could hold it. false with the message written.
static bool kr_csv_field_ok(const kr_csv_reader *r, size_t column) {
    if (r->utf8_known || kr_utf8_bad_at(r->field, r->len) == r->len) return true;
    kr_failf(KIVRANE_ERR_PARSE, "csv line %llu, column %zu: not valid UTF-8", (unsigned long long)r->field_line, column + 1);
    return false;
}

namespace { // records of this file only
// A set of names: scanned while few (KR_KEYSET_MIN at most), indexed beyond.
struct kr_csv_name_set {
    const kr_csv_name *few; // the names, when few
    size_t nfew;
    kr_keyset index = {nullptr, 0};
    kr_csv_name_set() = default;
    kr_csv_name_set(const kr_csv_name_set &) = delete;
    kr_csv_name_set &operator=(const kr_csv_name_set &) = delete;
    ~kr_csv_name_set() { kr_keyset_free(&index); }
    // Which of names[0..n) the set holds, scanned or indexed; room keys may
    // be added to an index. false when memory runs out.
    bool init(const kr_csv_name *names, size_t n, size_t room) {
        few = names;
        nfew = n;
        if (room <= KR_KEYSET_MIN) return true;
        if (!kr_keyset_init(&index, room)) return false;
        nfew = 0;
        for (size_t i = 0; i < n; i++) kr_keyset_add(&index, names[i].key, names[i].len, i);
        return true;
    }
    size_t find(const char *key, size_t len) const {
        if (index.slots) return kr_keyset_find(&index, key, len);
        for (size_t i = 0; i < nfew; i++)
            if (few[i].len == len && memcmp(few[i].key, key, len) == 0) return i;
        return KR_KEY_ABSENT;
    }
};
} // namespace

// A repeated header name: an error naming it, or with rename the next
// NAME_K (K from 2) that no other column is called, written into pool (which
// has room for it: the caller reserves KR_CSV_RENAME_ROOM more bytes than a
// name's for each). false with the message written.
static bool kr_csv_distinct_names(kr_vec<kr_csv_name> &names, bool rename, kr_vec<char> &pool) {
    size_t n = names.len;
    // The names of the columns before the one at hand (as given, renamed or
    // not), and once one repeats, every name as read.
    kr_csv_name_set before, read;
    kr_vec<kr_csv_name> as_read;
    kr_vec<size_t> next_k; // by a name's first column, the K to try next
    if (!before.init(names.data, 0, n > KR_KEYSET_MIN ? 2 * n : 0)) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        size_t first = before.find(names[i].key, names[i].len);
        if (first != KR_KEY_ABSENT && !rename) {
            kr_failf(KIVRANE_ERR_PARSE, "csv line 1: duplicate column name \"%.*s\" (columns %zu and %zu)", (int)names[i].len,
                          names[i].key, first + 1, i + 1);
            return false;
        }
        if (first != KR_KEY_ABSENT) {
            if (!as_read.len) {
                bool ok = as_read.reserve(n) && next_k.reserve(n);
                for (size_t j = 0; ok && j < n; j++) {
                    as_read[j] = names[j];
                    next_k[j] = 2;
                }
                if (ok) as_read.len = n;
                if (!ok || !read.init(as_read.data, n, n)) {
                    kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
                    return false;
                }
            }
            char *cand = pool.data + pool.len; // NAME_K
            if (names[i].len) memcpy(cand, names[i].key, names[i].len);
            size_t len = 0;
            for (size_t k = next_k[first];; k++) {
                len = names[i].len + (size_t)snprintf(cand + names[i].len, KR_CSV_RENAME_ROOM, "_%zu", k);
                if (read.find(cand, len) == KR_KEY_ABSENT && before.find(cand, len) == KR_KEY_ABSENT) {
                    next_k[first] = k + 1;
                    break;
                }
            }
            pool.len += len + 1;
            names[i] = {cand, len};
        }
        // Column i joins the names before the next one.
        if (before.index.slots)
            kr_keyset_add(&before.index, names[i].key, names[i].len, i);
        else
            before.nfew = i + 1;
    }
    return true;
}

namespace { // records of this file only
// The block of a document being built: the document record, then its values.
struct kr_csv_vals {
    char *block = nullptr;
    size_t cap = 0, len = 0; // values
    kr_csv_vals() = default;
    kr_csv_vals(const kr_csv_vals &) = delete;
    kr_csv_vals &operator=(const kr_csv_vals &) = delete;
    ~kr_csv_vals() { kr_alc.free(kr_alc.ctx, block); }
    yyjson_val *at(size_t i) { return (yyjson_val *)(block + KR_CSV_DOC_SIZE) + i; }
    // Room for more values; the block grows by half again at least (a large
    // one is remapped, not copied). false when memory runs out.
    bool room(size_t more) {
        if (more <= cap - len) return true;
        size_t want = len + more, grown = cap + cap / 2;
        if (want < grown) want = grown;
        if (want < len || want > (SIZE_MAX - KR_CSV_DOC_SIZE) / sizeof(yyjson_val)) return false;
        size_t old_size = block ? KR_CSV_DOC_SIZE + cap * sizeof(yyjson_val) : 0;
        char *b = (char *)kr_alc.realloc(kr_alc.ctx, block, old_size, KR_CSV_DOC_SIZE + want * sizeof(yyjson_val));
        if (!b) return false;
        block = b;
        cap = want;
        return true;
    }
};

// The text an import reads, in a kr_alc block with KR_CSV_PAD zero bytes
// after it; the document's strings once it is built.
struct kr_csv_text {
    char *data = nullptr;
    size_t len = 0;
    kr_csv_text() = default;
    kr_csv_text(const kr_csv_text &) = delete;
    kr_csv_text &operator=(const kr_csv_text &) = delete;
    ~kr_csv_text() { kr_alc.free(kr_alc.ctx, data); }
};
} // namespace

// The header: the first line's fields (at most 256 when capped), their
// bytes in pool (with room to rename them when asked). A field that is empty
// and ends the text is no name. false with the message written.
static bool kr_csv_header(kr_csv_reader *r, const kr_csv_import_opts &opts, kr_vec<kr_csv_name> &names,
                          kr_vec<char> &pool) {
    kr_vec<kr_csv_name> at; // where each name lies in the text, until pool has them
    for (;;) {
        kr_csv_end end = kr_csv_next(r);
        bool at_end = r->p == r->lim;
        if (at_end && r->more) {
            r->cut = true; // no message: the header is read again from a wider window
            return false;
        }
        if (!opts.capped && r->unclosed) {
            kr_failf(KIVRANE_ERR_PARSE, "csv line %llu, column %zu: quoted field not closed", (unsigned long long)r->field_line,
                          at.len + 1);
            return false;
        }
        if (at_end && r->len == 0) {
            if (at.len == 0) {
                kr_fail(KIVRANE_ERR_PARSE, "empty csv (no header)");
                return false;
            }
            break;
        }
        // A name past the table's columns would be read as the first
        // record's field, and every later field would land one column off.
        if (opts.capped && at.len == KR_CSV_MAX_COLUMNS) {
            kr_failf(KIVRANE_ERR_TOO_LARGE, "csv header has more than %d columns", KR_CSV_MAX_COLUMNS);
            return false;
        }
        if (!kr_csv_field_ok(r, at.len)) return false;
        if (!at.push({r->field, r->len})) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return false;
        }
        if (end == KR_CSV_LINE || at_end) break;
    }
    size_t bytes = 0;
    for (size_t i = 0; i < at.len; i++) bytes += (at[i].len + 1) * (opts.rename_duplicates ? 2 : 1);
    if (opts.rename_duplicates) bytes += at.len * KR_CSV_RENAME_ROOM;
    if (!pool.reserve(bytes) || !names.reserve(at.len)) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return false;
    }
    for (size_t i = 0; i < at.len; i++) {
        char *copy = pool.data + pool.len;
        memcpy(copy, at[i].key, at[i].len + 1);
        pool.len += at[i].len + 1;
        names[i] = {copy, at[i].len};
    }
    names.len = at.len;
    return opts.capped || kr_csv_distinct_names(names, opts.rename_duplicates, pool);
}

enum kr_csv_rec { KR_CSV_REC_DONE, KR_CSV_REC_FAILED, KR_CSV_REC_CUT };

// Reads the record at r->p into the next 1 + 2n values of vals (n the
// header's names, keys their values), a string's bytes added to *str_bytes.
// KR_CSV_REC_FAILED with the message written; KR_CSV_REC_CUT, with nothing
// written, when the record ran into the end of a window that the text goes on
// past (r->more): it is read again from a wider one.
static kr_csv_rec kr_csv_record(kr_csv_reader *r, const kr_csv_import_opts &opts, const yyjson_val *keys, size_t n,
                                kr_csv_vals *vals, size_t *str_bytes) {
    size_t width = 1 + 2 * n;
    uint64_t record_line = r->line;
    if (!vals->room(width)) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return KR_CSV_REC_FAILED;
    }
    yyjson_val *obj = vals->at(vals->len);
    kr_val_init_ctn(obj, YYJSON_TYPE_OBJ, n, width);
    yyjson_val *kv = obj + 1;
    size_t i = 0, strs = 0;
#define KR_CSV_CUT_HERE (r->more && r->p == r->lim)
    for (; i < n; i++, kv += 2) {
        kr_csv_end end = kr_csv_next(r);
        if (KR_CSV_CUT_HERE) return KR_CSV_REC_CUT;
        if (!opts.capped) {
            if (r->unclosed) {
                kr_failf(KIVRANE_ERR_PARSE, "csv line %llu, column %zu: quoted field not closed",
                              (unsigned long long)r->field_line, i + 1);
                return KR_CSV_REC_FAILED;
            }
            if (i + 1 == n && end == KR_CSV_DELIM) {
                uint64_t fields = n + 1;
                while (kr_csv_next(r) == KR_CSV_DELIM && !KR_CSV_CUT_HERE) fields++;
                if (KR_CSV_CUT_HERE) return KR_CSV_REC_CUT;
                kr_failf(KIVRANE_ERR_PARSE, "csv line %llu: %llu fields where the header has %zu",
                              (unsigned long long)record_line, (unsigned long long)fields, n);
                return KR_CSV_REC_FAILED;
            }
        }
        if (!kr_csv_field_ok(r, i)) return KR_CSV_REC_FAILED;
        kv[0] = keys[i];
        if (opts.json_types && !opts.strings) kr_csv_value_json(&kv[1], r->field, r->len);
        else kr_csv_value(&kv[1], r->field, r->len, opts.strings);
        if (kr_val_type(&kv[1]) == YYJSON_TYPE_STR) strs += r->len + 1;
        if (!opts.capped && end != KR_CSV_DELIM) {
            i++, kv += 2;
            break;
        }
    }
#undef KR_CSV_CUT_HERE
    // A short line's missing fields (the capped reader read them as empty).
    for (; i < n; i++, kv += 2) {
        kv[0] = keys[i];
        kr_csv_set(&kv[1], YYJSON_TYPE_NULL, 0);
    }
    vals->len += width;
    *str_bytes += strs;
    return KR_CSV_REC_DONE;
}

// The reader of every import route: the header, then the records, then the
// new document installed. text is the whole input, which the document's
// strings are kept in. Memory: the text (with the header names once more
// after it) and 16 bytes a value, the record of a table of N columns taking
// 1 + 2N. -1 with the message written, and the current document as it was.
static int kr_csv_import(kr_csv_text *text, const kr_csv_import_opts &opts) {
    kr_csv_reader r;
    r.p = text->data;
    r.lim = text->data + text->len;
    if (opts.capped) r.max = KR_CSV_FIELD_SIZE - 1;
    r.ends = kr_csv_stops_of(opts.delim, '\n', '\r');
    if (r.lim - r.p >= 3 && memcmp(r.p, "\xEF\xBB\xBF", 3) == 0) r.p += 3;
    if (r.p == r.lim) {
        kr_fail(KIVRANE_ERR_PARSE, "empty csv (no header)");
        return -1;
    }
    // Bytes that are UTF-8 as a whole are so in every field (the dialect's
    // own bytes are ASCII, and a cut keeps whole characters): one pass over
    // the text spares every field its check.
    r.utf8_known = kr_utf8_bad_at(r.p, (size_t)(r.lim - r.p)) == (size_t)(r.lim - r.p);

    kr_vec<kr_csv_name> names;
    kr_vec<char> pool;
    if (!kr_csv_header(&r, opts, names, pool)) return -1;
    size_t n = names.len;

    // The names go after the text, past every value's bytes (a mutable copy
    // gives the text's pages back behind the values it has copied), and each
    // record's keys point at them.
    size_t done = (size_t)(r.p - text->data);
    char *grown = (char *)kr_alc.realloc(kr_alc.ctx, text->data, text->len + KR_CSV_PAD,
                                         text->len + KR_CSV_PAD + pool.len);
    if (!grown) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return -1;
    }
    text->data = grown;
    r.p = grown + done;
    r.lim = grown + text->len;
    char *stored = grown + text->len + KR_CSV_PAD;
    memcpy(stored, pool.data, pool.len);
    kr_vec<yyjson_val> keys;
    if (!keys.reserve(n)) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return -1;
    }
    size_t key_bytes = 0; // a record's keys, as a mutable copy stores them
    for (size_t i = 0; i < n; i++) {
        kr_csv_set_name(&keys[i], stored + (names[i].key - pool.data), names[i].len);
        key_bytes += names[i].len + 1;
    }

    // Room for as many records as the rest holds if they are as long as the
    // header line, up to KR_CSV_FIRST_VALS; the block grows past that as needed.
    kr_csv_vals vals;
    size_t width = 1 + 2 * n, left = (size_t)(r.lim - r.p), guess = left / (done + 1) + 1;
    guess = guess < KR_CSV_FIRST_VALS / width ? guess * width : KR_CSV_FIRST_VALS;
    if (n > (SIZE_MAX / sizeof(yyjson_val) - 1) / 2 || !vals.room(1 + guess)) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return -1;
    }
    vals.len = 1; // the root array
    uint64_t records = 0;
    size_t str_bytes = 0; // the values' strings, as a mutable copy stores them
    for (;;) {
        kr_csv_skip_blank_lines(&r);
        if (r.p == r.lim) break;
        kr_csv_rec got = kr_csv_record(&r, opts, keys.data, n, &vals, &str_bytes);
        if (got != KR_CSV_REC_DONE) return -1; // the whole text is at hand: never KR_CSV_REC_CUT
        records++;
    }
    if (!records && opts.json_types) {
        // A header alone is the export of an array of no objects: [].
        kr_mut_doc_ptr empty(yyjson_mut_doc_new(&kr_alc));
        yyjson_mut_val *arr = empty ? yyjson_mut_arr(empty.get()) : nullptr;
        if (!arr) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return -1;
        }
        yyjson_mut_doc_set_root(empty.get(), arr);
        kr_doc_install(empty.release(), 1);
        return 0;
    }
    if (!records) {
        kr_fail(KIVRANE_ERR_PARSE, "csv has no data rows");
        return -1;
    }
    // The block shrinks to what the values take (a large one without a copy).
    size_t used = KR_CSV_DOC_SIZE + vals.len * sizeof(yyjson_val);
    if (char *b = (char *)kr_alc.realloc(kr_alc.ctx, vals.block, KR_CSV_DOC_SIZE + vals.cap * sizeof(yyjson_val), used)) {
        vals.block = b;
        vals.cap = vals.len;
    }
    yyjson_val *root = vals.at(0);
    kr_val_init_ctn(root, YYJSON_TYPE_ARR, records, vals.len);
    // A mutable copy sizes its string block by the strings' bytes: every
    // string's bytes and NUL, each record's keys included.
    yyjson_doc *doc = kr_built_doc_finish(vals.block, &kr_alc, vals.len, text->data,
                                          str_bytes + (size_t)records * key_bytes);
    vals.block = nullptr;
    text->data = nullptr;
    // An array of objects of scalars: two levels deep.
    kr_doc_install_imut(doc, nullptr, 2);
    return 0;
}

int kr_impl_from_csv(const char *csv) {
    kr_err_clear();
    if (!csv) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "null csv");
        return -1;
    }
    kr_csv_text text;
    text.len = strlen(csv);
    text.data = (char *)kr_alc.malloc(kr_alc.ctx, text.len + KR_CSV_PAD);
    if (!text.data) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return -1;
    }
    memcpy(text.data, csv, text.len);
    memset(text.data + text.len, 0, KR_CSV_PAD);
    return kr_csv_import(&text, {true, false, false, false, ','});
}

// The uncapped import from fd, which the caller has checked.
static int kr_csv_import_fd(int fd, int flags) {
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
        kr_failf(KIVRANE_ERR_ARGUMENT, "bad file descriptor: %d", fd);
        return -1;
    }
    kr_csv_text text;
    text.data = kr_read_fd(fd, KR_CSV_PAD, &text.len, nullptr, (flags & KIVRANE_CSV_TEXT) != 0);
    if (!text.data) return -1;
    char delim = ',';
    (void)kr_csv_delimiter_of(flags, &delim); // checked by the caller, so no message
    return kr_csv_import(&text, {false, (flags & KIVRANE_CSV_STRINGS) != 0, (flags & KIVRANE_CSV_RENAME_DUPLICATES) != 0,
                                 (flags & KIVRANE_CSV_JSON_TYPES) != 0, delim});
}

static bool kr_csv_flags_ok(int flags) {
    char delim;
    if (!(flags & ~(KIVRANE_CSV_STRINGS | KIVRANE_CSV_RENAME_DUPLICATES | KIVRANE_CSV_TEXT | KIVRANE_CSV_JSON_TYPES |
                    KIVRANE_CSV_DELIMITER_MASK)))
        return kr_csv_delimiter_of(flags, &delim);
    kr_failf(KIVRANE_ERR_ARGUMENT, "unknown flags: %d", flags);
    return false;
}

int kr_impl_from_csv_fd(int fd, int flags) {
    kr_err_clear();
    if (!kr_csv_flags_ok(flags)) return -1;
    return kr_csv_import_fd(fd, flags);
}

int kr_impl_from_csv_file(const char *path, int flags) {
    kr_err_clear();
    if (!kr_csv_flags_ok(flags)) return -1;
    if (!kr_need_file_path(path)) return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    // A directory opens for reading; it is no file to load.
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        kr_failf(KIVRANE_ERR_IO, "cannot open file: %s", path);
        return -1;
    }
    int rc = kr_csv_import_fd(fd, flags);
    close(fd);
    return rc;
}

// ---- CSV straight to JSON text ----

// The text of kr_impl_from_csv_write_fd, in two parts read as one.
namespace { // records of this file only
struct kr_csv_parts {
    const char *head, *text;
    size_t head_len, len;
    size_t size() const { return head_len + len; }
    // Bytes [at, at + n) of the whole to out.
    void copy(size_t at, size_t n, char *out) const {
        if (at < head_len) {
            size_t k = head_len - at < n ? head_len - at : n;
            memcpy(out, head + at, k);
            out += k, at += k, n -= k;
        }
        if (n) memcpy(out, text + (at - head_len), n);
    }
};
} // namespace

// A window of this many bytes is read at a time, widened for a record (or a
// header) that does not fit: the window and its values (16 bytes each) stay
// in the cache while they are printed, and no memory grows with the text.
// from-csv -j 8 --minify of the 21.6 MB records' CSV, paired medians, ready
// memory: 64 KiB against 256 KiB 1.15x, against 1 MiB 1.12x, against 32 KiB
// 1.06x, 128 KiB the same.
#define KR_CSV_WINDOW ((size_t)64 * 1024)

// The CSV text t read as json_from_csv_fd reads it and written as
// json_write_fd writes the document it makes, a window of records at a time:
// each window's records are made into values as the import makes them (the
// same reader) and printed as elements of the one array (the same printer),
// and the next window starts at the first record not read whole. The number
// of records, or -1 with the message written.
static long long kr_csv_write(const kr_csv_parts &t, kr_fdout *o, const kr_print_style &st,
                              const kr_csv_import_opts &opts) {
    size_t cap = KR_CSV_WINDOW, base = 0; // the window's size and where it starts in the text
    kr_csv_text window;
    kr_csv_reader r;
    r.ends = kr_csv_stops_of(opts.delim, '\n', '\r');
    // Reads the window from at; false when memory runs out.
    auto fill = [&](size_t at) -> bool {
        if (at == base && window.data && cap < t.size() - base) { // not one record read whole: wider
            char *wider = (char *)kr_alc.realloc(kr_alc.ctx, window.data, cap + KR_CSV_PAD, 2 * cap + KR_CSV_PAD);
            if (!wider) return false;
            window.data = wider;
            cap *= 2;
        }
        if (!window.data && !(window.data = (char *)kr_alc.malloc(kr_alc.ctx, cap + KR_CSV_PAD))) return false;
        size_t n = t.size() - at < cap ? t.size() - at : cap;
        t.copy(at, n, window.data);
        memset(window.data + n, 0, KR_CSV_PAD);
        base = at;
        r.p = window.data;
        r.lim = window.data + n;
        r.more = at + n < t.size();
        r.utf8_known = kr_utf8_bad_at(r.p, n) == n;
        return true;
    };
    if (!fill(0)) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return -1;
    }
    size_t start = t.size() >= 3 && r.lim - r.p >= 3 && memcmp(r.p, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    if (start == t.size()) {
        kr_fail(KIVRANE_ERR_PARSE, "empty csv (no header)");
        return -1;
    }
    kr_vec<kr_csv_name> names;
    kr_vec<char> pool;
    for (;;) {
        r.p = window.data + start;
        r.line = 1;
        r.cut = false;
        names.len = pool.len = 0;
        if (kr_csv_header(&r, opts, names, pool)) break;
        if (!r.cut) return -1;
        if (!fill(0)) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return -1;
        }
    }
    size_t n = names.len;
    kr_vec<yyjson_val> keys;
    if (!keys.reserve(n) || n > (SIZE_MAX / sizeof(yyjson_val) - 1) / 2) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return -1;
    }
    for (size_t i = 0; i < n; i++) kr_csv_set_name(&keys[i], names[i].key, names[i].len);

    kr_print_style elements = st; // the array's line feed comes after its last window
    elements.newline = false;
    kr_csv_vals vals;
    if (!vals.room(1 + 2 * n + 4096)) { // grown as needed, then kept for every window
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return -1;
    }
    vals.len = 1; // the batch's array
    uint64_t records = 0, batch = 0;
    size_t str_bytes = 0; // unused here: no mutable copy is made
    // The batch's records printed, as elements of the one array.
    auto flush = [&]() -> bool {
        if (!batch) return true;
        if (!records && !kr_fdout_putc(o, '[')) return false;
        kr_val_init_ctn(vals.at(0), YYJSON_TYPE_ARR, batch, vals.len);
        if (!kr_print_imut_elements(o, vals.at(0), &elements, records > 0, true)) return false;
        records += batch;
        batch = 0;
        vals.len = 1;
        return true;
    };
    for (;;) {
        char *mark = r.p; // after the last record read whole
        uint64_t mark_line = r.line;
        kr_csv_skip_blank_lines(&r);
        kr_csv_rec got;
        if (r.p < r.lim) got = kr_csv_record(&r, opts, keys.data, n, &vals, &str_bytes);
        else if (r.more) got = KR_CSV_REC_CUT;
        else break; // the text's end
        if (got == KR_CSV_REC_FAILED) return -1;
        if (got == KR_CSV_REC_DONE) {
            batch++;
            continue;
        }
        // Cut by the window's end: what was read whole printed, the rest read anew.
        r.line = mark_line;
        if (!flush()) return -1;
        if (!fill(base + (size_t)(mark - window.data))) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return -1;
        }
    }
    if (!flush()) return -1;
    if (!records && !opts.json_types) {
        kr_fail(KIVRANE_ERR_PARSE, "csv has no data rows");
        return -1;
    }
    if (!records) {
        if (!kr_fdout_put(o, "[]", 2)) return -1;
    } else if ((st.pretty && !kr_fdout_putc(o, '\n')) || !kr_fdout_putc(o, ']')) {
        return -1;
    }
    if (st.newline && !kr_fdout_putc(o, '\n')) return -1;
    return (long long)records;
}

long long kr_impl_from_csv_write_fd(int fd, const char *head, size_t head_len, const char *text, size_t len,
                                    const char *style, int flags) {
    kr_err_clear();
    if (!kr_csv_flags_ok(flags)) return -1;
    if ((!head && head_len) || (!text && len)) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "null csv");
        return -1;
    }
    kr_print_style st;
    if (!kr_print_style_parse(style, &st)) return -1;
    kr_fdout o;
    if (!kr_fdout_open(&o, fd)) return -1;
    if (flags & KIVRANE_CSV_TEXT) {
        // As the descriptor's reading stops at a NUL byte, the offset counted from the text's start.
        const char *nul = head_len ? (const char *)memchr(head, 0, head_len) : nullptr;
        size_t at = nul ? (size_t)(nul - head) : 0;
        if (!nul && len && (nul = (const char *)memchr(text, 0, len))) at = head_len + (size_t)(nul - text);
        if (nul) {
            kr_failf(KIVRANE_ERR_PARSE, "NUL byte at offset %zu (not a text)", at);
            return -1;
        }
    }
    char delim = ',';
    (void)kr_csv_delimiter_of(flags, &delim);
    kr_csv_parts t = {head ? head : "", text ? text : "", head_len, len};
    kr_csv_import_opts opts = {false, (flags & KIVRANE_CSV_STRINGS) != 0, (flags & KIVRANE_CSV_RENAME_DUPLICATES) != 0,
                               (flags & KIVRANE_CSV_JSON_TYPES) != 0, delim};
    long long records = kr_csv_write(t, &o, st, opts);
    if (records < 0 || !kr_fdout_flush(&o)) return -1;
    return records;
}

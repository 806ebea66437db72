// SPDX-License-Identifier: MIT
// CSV export of an array of objects and CSV import into a new document. Both
// directions live here because they share one dialect: comma separated, line
// feed written, fields quoted with doubled inner quotes. Each direction has
// one walk (export) or one reader (import) that both of its routes use: the
// capped entry points of kivrane.h and the uncapped ones of kivrane_stream.h.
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

#include "fdout.h"
#include "keyset.h"
#include "kivrane_stream.h"
#include "csv.h"

// ---- the dialect written ----

// Bytes of note to the dialect, looked up rather than compared: every byte
// of every field passes through these tests.
namespace { // records of this file only
struct kr_csv_byte_table {
    bool special[256]; // a comma, a double quote or a line end: the field needs quoting
    bool stop[256];    // a comma or a line end: an unquoted field ends
    constexpr kr_csv_byte_table() : special(), stop() {
        special[(unsigned char)','] = special[(unsigned char)'"'] = true;
        special[(unsigned char)'\n'] = special[(unsigned char)'\r'] = true;
        stop[(unsigned char)','] = stop[(unsigned char)'\n'] = stop[(unsigned char)'\r'] = true;
    }
};
constexpr kr_csv_byte_table kr_csv_bytes;
} // namespace

static bool kr_csv_special(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (kr_csv_bytes.special[(unsigned char)s[i]]) return true;
    return false;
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

namespace { // records of this file only
// The two forms a document may be in, seen through one interface so that
// one walk exports both: a loaded document is read in the reader's form, an
// edited one in its mutable form, and neither is copied for an export.
struct kr_csv_imut_kind {
    typedef yyjson_val val;
    static val *first(val *ctn) { return unsafe_yyjson_get_first(ctn); }
    static val *next_elem(val *e) { return unsafe_yyjson_get_next(e); }
    static val *key_value(val *key) { return key + 1; }
    static val *next_key(val *key) { return unsafe_yyjson_get_next(key + 1); }
    static char *write_capped(val *v, size_t *len, bool *too_large) { return kr_write_imut(v, 0, len, too_large); }
    static char *write(val *v, size_t *len, yyjson_write_err *err) {
        return yyjson_val_write_opts(v, 0, nullptr, len, err);
    }
};
struct kr_csv_mut_kind {
    typedef yyjson_mut_val val;
    static val *first(val *ctn) {
        val *last = (val *)ctn->uni.ptr;
        return unsafe_yyjson_get_type(ctn) == YYJSON_TYPE_OBJ ? last->next->next : last->next;
    }
    static val *next_elem(val *e) { return e->next; }
    static val *key_value(val *key) { return key->next; }
    static val *next_key(val *key) { return key->next->next; }
    static char *write_capped(val *v, size_t *len, bool *too_large) { return kr_write_mut(v, 0, len, too_large); }
    static char *write(val *v, size_t *len, yyjson_write_err *err) {
        return yyjson_mut_val_write_opts(v, 0, nullptr, len, err);
    }
};
} // namespace

// Scalars of both forms share the tag and payload these read.
static inline yyjson_type kr_csv_type(const void *v) { return unsafe_yyjson_get_type((void *)v); }
static inline bool kr_csv_is_obj(const void *v) { return kr_csv_type(v) == YYJSON_TYPE_OBJ; }
static inline const char *kr_csv_str(const void *v) { return ((const yyjson_val *)v)->uni.str; }
static inline size_t kr_csv_len(const void *v) { return unsafe_yyjson_get_len((void *)v); }

// Calls f(j, key, value) for each member of obj, in order.
template <typename K, typename F> static inline void kr_csv_members(typename K::val *obj, F f) {
    size_t n = kr_csv_len(obj);
    typename K::val *key = n ? K::first(obj) : nullptr;
    for (size_t j = 0; j < n; j++, key = K::next_key(key)) f(j, key, K::key_value(key));
}
// Calls f(element) for each element of arr, in order.
template <typename K, typename F> static inline void kr_csv_elements(typename K::val *arr, F f) {
    size_t n = kr_csv_len(arr);
    typename K::val *el = n ? K::first(arr) : nullptr;
    for (size_t i = 0; i < n; i++, el = K::next_elem(el)) f(el);
}

// The union of the objects' keys in first-seen order (the first 256 when
// capped, also when one object holds more). false when memory runs out.
template <typename K> static bool kr_csv_collect(typename K::val *arr, bool capped, kr_csv_columns *cs) {
    bool ok = true, full = false;
    kr_csv_elements<K>(arr, [&](typename K::val *el) {
        if (!ok || full || !kr_csv_is_obj(el)) return;
        kr_csv_members<K>(el, [&](size_t j, typename K::val *key, typename K::val *) {
            if (!ok || full) return;
            if (capped && cs->list.len == KR_CSV_MAX_COLUMNS) {
                full = true;
                return;
            }
            ok = kr_csv_column_add(cs, j, kr_csv_str(key), kr_csv_len(key));
        });
    });
    return ok;
}

// A header name: the whole key, or when capped its bytes up to a NUL, at
// most 255. A line end in a name would split the header line, so it quotes
// as a comma does.
static void kr_csv_header_name(kr_csv_sink *o, const kr_csv_column &c, bool capped) {
    size_t n = c.len;
    if (capped) n = strnlen(c.key, c.len < KR_CSV_FIELD_SIZE - 1 ? c.len : KR_CSV_FIELD_SIZE - 1);
    if (kr_csv_special(c.key, n))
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
    const yyjson_val *sv = (const yyjson_val *)v; // the scalar view
    switch (kr_csv_type(v)) {
    case YYJSON_TYPE_STR: {
        const char *s = kr_csv_str(v);
        size_t n = opts.capped ? strlen(s) : kr_csv_len(v);
        if (n && (kr_csv_special(s, n) || s[0] == ' ' || s[n - 1] == ' '))
            kr_csv_quoted(o, s, n);
        else
            o->put(s, n);
        return true;
    }
    case YYJSON_TYPE_BOOL:
        if (unsafe_yyjson_get_bool((void *)sv))
            o->put("true", 4);
        else
            o->put("false", 5);
        return true;
    case YYJSON_TYPE_NUM: {
        char *end;
        bool real = unsafe_yyjson_get_subtype((void *)sv) == YYJSON_SUBTYPE_REAL;
        if (real && (!opts.shortest_reals || !isfinite(sv->uni.f64)))
            end = num + snprintf(num, sizeof num, "%.17g", sv->uni.f64);
        else
            end = yyjson_write_number(sv, num); // an integer in full, or the shortest real
        o->put(num, (size_t)(end - num));
        return true;
    }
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
                kr_set_error(too_large ? "output too large (>64MB)" : "internal: json write failed");
            free(text);
            return true;
        }
        yyjson_write_err err;
        char *text = K::write(v, &len, &err);
        if (!text) {
            if (err.code == YYJSON_WRITE_ERROR_MEMORY_ALLOCATION)
                kr_set_error("out of memory");
            else
                kr_set_errorf("row %llu, column %zu: the value has no JSON text (%s)", (unsigned long long)row,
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
    if (!kr_csv_collect<K>(arr, opts.capped, &cs)) {
        kr_set_error("out of memory");
        return false;
    }
    size_t ncols = cs.list.len;
    for (size_t c = 0; c < ncols; c++) {
        if (c) o->putc(',');
        kr_csv_header_name(o, cs.list[c], opts.capped);
    }
    if (ncols) o->putc('\n');

    kr_vec<val *> cells;
    if (!cells.reserve(ncols)) {
        kr_set_error("out of memory");
        return false;
    }
    size_t n = kr_csv_len(arr);
    val *el = n ? K::first(arr) : nullptr;
    for (size_t i = 0; i < n; i++, el = K::next_elem(el)) {
        for (size_t c = 0; c < ncols; c++) cells[c] = nullptr;
        if (kr_csv_is_obj(el)) {
            kr_csv_members<K>(el, [&](size_t j, val *key, val *v) {
                size_t c = kr_csv_column_of(&cs, j, kr_csv_str(key), kr_csv_len(key));
                if (c != KR_KEY_ABSENT && !cells[c]) cells[c] = v; // the first member of a key
            });
        }
        for (size_t c = 0; c < ncols; c++) {
            if (c) o->putc(',');
            if (cells[c] && !kr_csv_cell<K>(o, cells[c], opts, *rows + 1, c)) return false;
        }
        if (!o->putc('\n')) break; // the capped text reports it as it moves on
        ++*rows;
        // Rows of empty cells cost little to store but add up; stop once the
        // text can no longer be a result rather than filling memory first.
        if (o->buf && o->buf->len > KR_BIGBUF_MAX) {
            kr_set_error("output too large (>64MB)");
            return false;
        }
    }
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
        kr_set_errorf("path %s is not an array", path);
        return false;
    }
    return true;
}

static bool kr_csv_export_array(const kr_csv_array &a, const kr_csv_export_opts &opts, kr_csv_sink *o,
                                uint64_t *rows) {
    return a.imut ? kr_csv_export<kr_csv_imut_kind>(a.imut, opts, o, rows)
                  : kr_csv_export<kr_csv_mut_kind>(a.mut, opts, o, rows);
}

extern "C" KR_API const char *json_to_csv(const char *path) {
    kr_err_clear();
    kr_csv_array arr;
    if (!kr_csv_array_at(path, &arr)) return kr_empty;
    kr_buf b;
    kr_buf_init(&b, 4096);
    kr_csv_sink o;
    o.buf = &b;
    uint64_t rows;
    if (!kr_csv_export_array(arr, {true, false}, &o, &rows)) {
        kr_buf_free(&b);
        return kr_empty;
    }
    return kr_buf_to_big(&b);
}

extern "C" KR_API long long json_to_csv_fd(int fd, const char *path, int flags) {
    kr_err_clear();
    if (flags & ~KIVRANE_CSV_SHORTEST_REALS) {
        kr_set_errorf("unknown flags: %d", flags);
        return -1;
    }
    kr_csv_array arr;
    if (!kr_csv_array_at(path, &arr)) return -1;
    kr_fdout out;
    if (!kr_fdout_open(&out, fd)) return -1;
    kr_csv_sink o;
    o.out = &out;
    uint64_t rows;
    if (!kr_csv_export_array(arr, {false, (flags & KIVRANE_CSV_SHORTEST_REALS) != 0}, &o, &rows)) return -1;
    return (long long)rows;
}

// ---- import ----

// Bytes asked of a descriptor at a time: few system calls, and a block that
// stays in cache while its fields are copied out. A smaller file gets a
// block of its own size, and a pipe one of its usual capacity.
#define KR_CSV_READ_SIZE ((size_t)256 * 1024)
#define KR_CSV_PIPE_READ_SIZE ((size_t)64 * 1024)

enum kr_csv_end { KR_CSV_COMMA, KR_CSV_LINE, KR_CSV_TEXT_END };

namespace { // records of this file only
// Where CSV bytes come from: a text held whole, or a descriptor read a block
// at a time (the text is then never held twice).
struct kr_csv_src {
    const char *p = nullptr, *lim = nullptr; // the bytes at hand
    int fd = -1;                             // -1: nothing more to read
    char *block = nullptr;                   // the descriptor's read block
    size_t size = 0;                         // its size
    bool failed = false;                     // a read failed; the message is written
    kr_csv_src() = default;
    kr_csv_src(const kr_csv_src &) = delete;
    kr_csv_src &operator=(const kr_csv_src &) = delete;
    ~kr_csv_src() { free(block); }
};

// One field's text. The capped reader keeps at most max bytes in a fixed
// buffer; the uncapped one grows its own.
struct kr_csv_text {
    char *data = nullptr;
    size_t len = 0, cap = 0, max = 0;
    bool cut = false;    // bytes beyond max were dropped
    bool failed = false; // memory ran out
    kr_vec<char> heap;   // the storage of a growing text
};

struct kr_csv_reader {
    kr_csv_src src;
    kr_csv_text field;       // the field read last, NUL-terminated
    uint64_t line = 1;       // the line of the read position (LF, CRLF and CR end a line)
    uint64_t field_line = 1; // the line the last field began on
    bool unclosed = false;   // the last field's quote was never closed
};
} // namespace

// Reads the next block; false at the end or when the read fails.
static bool kr_csv_refill(kr_csv_src *s) {
    if (s->fd < 0) return false;
    for (;;) {
        ssize_t n = read(s->fd, s->block, s->size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            s->failed = true;
            kr_set_errorf("read failed: %s", strerror(errno));
        }
        if (n <= 0) {
            s->fd = -1; // a terminal could deliver more after an end: read no further
            return false;
        }
        s->p = s->block;
        s->lim = s->block + n;
        return true;
    }
}

// Whether a byte is at hand at s->p.
static inline bool kr_csv_have(kr_csv_src *s) { return s->p < s->lim || kr_csv_refill(s); }

// Starts reading fd: its first bytes, at least three of them where the text
// has them (a pipe may deliver them one at a time), so that a byte-order mark
// can be seen whole. false with the message written.
static bool kr_csv_src_open(kr_csv_src *s, int fd) {
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
        kr_set_errorf("bad file descriptor: %d", fd);
        return false;
    }
    struct stat st;
    s->size = KR_CSV_PIPE_READ_SIZE;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        s->size = st.st_size < (off_t)KR_CSV_READ_SIZE ? (size_t)st.st_size + 3 : KR_CSV_READ_SIZE;
    s->block = (char *)malloc(s->size);
    if (!s->block) {
        kr_set_error("out of memory");
        return false;
    }
    size_t got = 0;
    while (got < 3) {
        ssize_t n = read(fd, s->block + got, s->size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            kr_set_errorf("read failed: %s", strerror(errno));
            return false;
        }
        if (n == 0) break;
        got += (size_t)n;
    }
    s->fd = got < 3 ? -1 : fd;
    s->p = s->block;
    s->lim = s->block + got;
    return true;
}

static void kr_csv_put(kr_csv_text *t, const char *s, size_t n) {
    if (n > t->max - t->len) {
        n = t->max - t->len;
        t->cut = true;
    }
    if (!n) return;
    if (t->len + n + 1 > t->cap) {
        if (!t->heap.reserve(t->len + n + 1)) {
            t->failed = true;
            return;
        }
        t->data = t->heap.data;
        t->cap = t->heap.cap;
    }
    memcpy(t->data + t->len, s, n);
    t->len += n;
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

// Reads the next field into r->field and consumes its terminator: a comma,
// a line feed, or a carriage return with an optional line feed after it. At
// the end of the text it gives the empty field and KR_CSV_TEXT_END.
//
// A field whose first byte is a double quote is quoted: its bytes are taken
// as they are, line ends and commas included, up to a single double quote (a
// doubled one gives one quote); bytes after the closing quote continue the
// field unquoted. Unquoted bytes run up to a comma, a line end or the end.
// A cut field never ends in a split character.
static kr_csv_end kr_csv_next(kr_csv_reader *r) {
    kr_csv_src *s = &r->src;
    kr_csv_text *t = &r->field;
    t->len = 0;
    t->cut = false;
    r->unclosed = false;
    r->field_line = r->line;
    kr_csv_end end = KR_CSV_TEXT_END;
    if (kr_csv_have(s) && *s->p == '"') {
        s->p++;
        bool after_cr = false; // a line feed right after a carriage return ends no second line
        for (;;) {
            if (!kr_csv_have(s)) {
                r->unclosed = true;
                break;
            }
            const char *q = (const char *)memchr(s->p, '"', (size_t)(s->lim - s->p));
            if (!q) q = s->lim;
            size_t run = (size_t)(q - s->p);
            if (run && (memchr(s->p, '\n', run) || memchr(s->p, '\r', run))) {
                for (const char *at = s->p; at < q; at++) { // the line ends inside the quotes
                    bool cr = *at == '\r';
                    if (cr || *at == '\n') r->line += cr || !after_cr;
                    after_cr = cr;
                }
            } else if (run) {
                after_cr = false;
            }
            kr_csv_put(t, s->p, (size_t)(q - s->p));
            s->p = q;
            if (q == s->lim) continue;
            s->p++; // the quote
            after_cr = false;
            if (!kr_csv_have(s) || *s->p != '"') break;
            kr_csv_put(t, "\"", 1);
            s->p++;
        }
    }
    for (;;) {
        if (!kr_csv_have(s)) goto done;
        const char *q = s->p;
        while (q < s->lim && !kr_csv_bytes.stop[(unsigned char)*q]) q++;
        kr_csv_put(t, s->p, (size_t)(q - s->p));
        s->p = q;
        if (q < s->lim) break;
    }
    if (*s->p++ == ',') {
        end = KR_CSV_COMMA;
    } else {
        end = KR_CSV_LINE;
        r->line++;
        if (s->p[-1] == '\r' && kr_csv_have(s) && *s->p == '\n') s->p++;
    }
done:
    if (t->cut) t->len = kr_utf8_whole(t->data, t->len);
    if (t->data) t->data[t->len] = '\0';
    return end;
}

// Skips line ends, so blank lines between records vanish.
static void kr_csv_skip_blank_lines(kr_csv_reader *r) {
    bool after_cr = false;
    while (kr_csv_have(&r->src)) {
        char c = *r->src.p;
        if (c == '\n')
            r->line += !after_cr;
        else if (c == '\r')
            r->line++;
        else
            return;
        after_cr = c == '\r';
        r->src.p++;
    }
}

const char *kr_csv_field(const char **pos, char *out) {
    kr_csv_reader r;
    r.src.p = *pos;
    r.src.lim = *pos + strlen(*pos);
    r.field.data = out;
    r.field.cap = KR_CSV_FIELD_SIZE;
    r.field.max = KR_CSV_FIELD_SIZE - 1;
    kr_csv_next(&r);
    return *pos = r.src.p;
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
};

struct kr_csv_name {
    const char *key; // the document's copy
    size_t len;
};
} // namespace

// Types a field's text: true, false, null (also the empty text), an integer,
// a finite real, or else the text itself as a string; with strings, always
// the text. NULL when memory runs out.
static yyjson_mut_val *kr_csv_value(yyjson_mut_doc *doc, const char *s, size_t n, bool strings) {
    if (strings) return yyjson_mut_strncpy(doc, s, n);
    if (!n || (n == 4 && memcmp(s, "null", 4) == 0)) return yyjson_mut_null(doc);
    if (n == 4 && memcmp(s, "true", 4) == 0) return yyjson_mut_true(doc);
    if (n == 5 && memcmp(s, "false", 5) == 0) return yyjson_mut_false(doc);
    // Past the whitespace strtoll and strtod skip, a number starts with a
    // digit, a sign or a point; the words strtod knows besides (inf, nan)
    // would stay strings anyway. Most text is told apart here, unconverted.
    size_t lead = 0;
    while (lead < n && (s[lead] == ' ' || (s[lead] >= '\t' && s[lead] <= '\r'))) lead++;
    if (lead == n || !(((unsigned)(s[lead] - '0') < 10) || s[lead] == '-' || s[lead] == '+' || s[lead] == '.'))
        return yyjson_mut_strncpy(doc, s, n);
    // The conversions stop at a NUL byte, which a descriptor's text may hold:
    // only a whole text converts.
    char *end;
    errno = 0;
    long long ll = strtoll(s, &end, 10);
    if (end == s + n) {
        if (errno != ERANGE) return yyjson_mut_sint(doc, ll);
        // Beyond the signed range: up to 2^64-1 an unsigned integer, as the
        // export writes them and as JSON reading stores them; beyond that a real.
        if (ll == LLONG_MAX) {
            errno = 0;
            unsigned long long ull = strtoull(s, &end, 10);
            if (errno != ERANGE) return yyjson_mut_uint(doc, ull);
        }
    }
    double d = strtod(s, &end);
    // nan, inf and the like are names more often than numbers, and no JSON
    // text could hold them: they stay strings.
    if (end == s + n && isfinite(d)) return yyjson_mut_real(doc, d);
    return yyjson_mut_strncpy(doc, s, n);
}

// The field just read, refused unless it is UTF-8 (a Latin-1 export, say),
// for no JSON text could hold it. false with the message written.
static bool kr_csv_field_ok(const kr_csv_reader *r, size_t column) {
    if (r->field.failed) {
        kr_set_error("out of memory");
        return false;
    }
    if (kr_utf8_bad_at(r->field.data, r->field.len) == r->field.len) return true;
    kr_set_errorf("csv line %llu, column %zu: not valid UTF-8", (unsigned long long)r->field_line, column + 1);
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
// NAME_K (K from 2) that no other column is called. false with the message
// written.
static bool kr_csv_distinct_names(yyjson_mut_doc *doc, kr_vec<kr_csv_name> &names, bool rename) {
    size_t n = names.len;
    // The names of the columns before the one at hand (as given, renamed or
    // not), and once one repeats, every name as read.
    kr_csv_name_set before, read;
    kr_vec<kr_csv_name> as_read;
    kr_vec<size_t> next_k; // by a name's first column, the K to try next
    kr_vec<char> cand;     // NAME_K
    if (!before.init(names.data, 0, n > KR_KEYSET_MIN ? 2 * n : 0)) {
        kr_set_error("out of memory");
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        size_t first = before.find(names[i].key, names[i].len);
        if (first != KR_KEY_ABSENT && !rename) {
            kr_set_errorf("csv line 1: duplicate column name \"%.*s\" (columns %zu and %zu)", (int)names[i].len,
                          names[i].key, first + 1, i + 1);
            return false;
        }
        if (first != KR_KEY_ABSENT) {
            bool ok = true;
            if (!as_read.len) {
                ok = as_read.reserve(n) && next_k.reserve(n);
                for (size_t j = 0; ok && j < n; j++) {
                    as_read[j] = names[j];
                    next_k[j] = 2;
                }
                if (ok) as_read.len = n;
                ok = ok && read.init(as_read.data, n, n);
            }
            size_t len = 0;
            if (ok && cand.reserve(names[i].len + 24)) {
                if (names[i].len) memcpy(cand.data, names[i].key, names[i].len);
                for (size_t k = next_k[first];; k++) {
                    len = names[i].len + (size_t)snprintf(cand.data + names[i].len, 24, "_%zu", k);
                    if (read.find(cand.data, len) == KR_KEY_ABSENT && before.find(cand.data, len) == KR_KEY_ABSENT) {
                        next_k[first] = k + 1;
                        break;
                    }
                }
            }
            yyjson_mut_val *copy = len ? yyjson_mut_strncpy(doc, cand.data, len) : nullptr;
            if (!copy) {
                kr_set_error("out of memory");
                return false;
            }
            names[i] = {yyjson_mut_get_str(copy), len};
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
struct kr_csv_doc_free {
    void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
} // namespace

// The reader of every import route: the header, then the records, then the
// new document installed. Memory: the document built and the longest field.
// -1 with the message written, and the current document as it was.
static int kr_csv_import(kr_csv_reader *r, const kr_csv_import_opts &opts) {
    kr_csv_src *s = &r->src;
    if (s->lim - s->p >= 3 && memcmp(s->p, "\xEF\xBB\xBF", 3) == 0) s->p += 3;
    if (!kr_csv_have(s)) {
        if (!s->failed) kr_set_error("empty csv (no header)");
        return -1;
    }

    // The header: the first line's fields, or the first 256 when capped. A
    // field that is empty and ends the text is no name.
    std::unique_ptr<yyjson_mut_doc, kr_csv_doc_free> doc;
    kr_vec<kr_csv_name> names;
    for (;;) {
        if (opts.capped && names.len == KR_CSV_MAX_COLUMNS) break;
        kr_csv_end end = kr_csv_next(r);
        bool at_end = !kr_csv_have(s);
        if (s->failed) return -1;
        if (!opts.capped && r->unclosed) {
            kr_set_errorf("csv line %llu, column %zu: quoted field not closed", (unsigned long long)r->field_line,
                          names.len + 1);
            return -1;
        }
        if (at_end && r->field.len == 0 && !r->field.failed) {
            if (names.len == 0) {
                kr_set_error("empty csv (no header)");
                return -1;
            }
            break;
        }
        if (!kr_csv_field_ok(r, names.len)) return -1;
        if (!doc) doc.reset(yyjson_mut_doc_new(&kr_alc));
        // Each name is copied into the document once; every record's key
        // refers to that copy.
        yyjson_mut_val *copy = doc ? yyjson_mut_strncpy(doc.get(), r->field.data, r->field.len) : nullptr;
        if (!copy || !names.push({yyjson_mut_get_str(copy), r->field.len})) {
            kr_set_error("out of memory");
            return -1;
        }
        if (end == KR_CSV_LINE || at_end) break;
    }
    if (!opts.capped && !kr_csv_distinct_names(doc.get(), names, opts.rename_duplicates)) return -1;
    yyjson_mut_val *root = yyjson_mut_arr(doc.get());
    if (!root) {
        kr_set_error("out of memory");
        return -1;
    }
    yyjson_mut_doc_set_root(doc.get(), root);

    size_t n = names.len;
    uint64_t records = 0;
    for (;;) {
        kr_csv_skip_blank_lines(r);
        if (!kr_csv_have(s)) break;
        uint64_t record_line = r->line;
        yyjson_mut_val *obj = yyjson_mut_obj(doc.get());
        if (!obj || !yyjson_mut_arr_append(root, obj)) {
            kr_set_error("out of memory");
            return -1;
        }
        size_t i = 0;
        for (; i < n; i++) {
            kr_csv_end end = kr_csv_next(r);
            if (!opts.capped) {
                if (r->unclosed) {
                    kr_set_errorf("csv line %llu, column %zu: quoted field not closed",
                                  (unsigned long long)r->field_line, i + 1);
                    return -1;
                }
                if (i + 1 == n && end == KR_CSV_COMMA) {
                    uint64_t fields = n + 1;
                    while (kr_csv_next(r) == KR_CSV_COMMA) fields++;
                    kr_set_errorf("csv line %llu: %llu fields where the header has %zu",
                                  (unsigned long long)record_line, (unsigned long long)fields, n);
                    return -1;
                }
            }
            if (!kr_csv_field_ok(r, i)) return -1;
            yyjson_mut_val *key = yyjson_mut_strn(doc.get(), names[i].key, names[i].len);
            yyjson_mut_val *val = kr_csv_value(doc.get(), r->field.data, r->field.len, opts.strings);
            if (!key || !val || !yyjson_mut_obj_add(obj, key, val)) {
                kr_set_error("out of memory");
                return -1;
            }
            if (!opts.capped && end != KR_CSV_COMMA) {
                i++;
                break;
            }
        }
        // A short line's missing fields (the capped reader read them as empty).
        for (; i < n; i++) {
            yyjson_mut_val *key = yyjson_mut_strn(doc.get(), names[i].key, names[i].len);
            yyjson_mut_val *val = yyjson_mut_null(doc.get());
            if (!key || !val || !yyjson_mut_obj_add(obj, key, val)) {
                kr_set_error("out of memory");
                return -1;
            }
        }
        records++;
    }
    if (s->failed) return -1;
    if (!records) {
        kr_set_error("csv has no data rows");
        return -1;
    }
    // An array of objects of scalars: two levels deep.
    kr_doc_install(doc.release(), 2);
    return 0;
}

extern "C" KR_API int json_from_csv(const char *csv) {
    kr_err_clear();
    if (!csv) {
        kr_set_error("null csv");
        return -1;
    }
    kr_csv_reader r;
    r.src.p = csv;
    r.src.lim = csv + strlen(csv);
    char field[KR_CSV_FIELD_SIZE];
    r.field.data = field;
    r.field.cap = KR_CSV_FIELD_SIZE;
    r.field.max = KR_CSV_FIELD_SIZE - 1;
    return kr_csv_import(&r, {true, false, false});
}

// The uncapped import from fd, which the caller has checked.
static int kr_csv_import_fd(int fd, int flags) {
    kr_csv_reader r;
    if (!kr_csv_src_open(&r.src, fd)) return -1;
    r.field.max = SIZE_MAX / 2;
    if (!r.field.heap.reserve(KR_CSV_FIELD_SIZE)) {
        kr_set_error("out of memory");
        return -1;
    }
    r.field.data = r.field.heap.data;
    r.field.cap = r.field.heap.cap;
    return kr_csv_import(&r, {false, (flags & KIVRANE_CSV_STRINGS) != 0, (flags & KIVRANE_CSV_RENAME_DUPLICATES) != 0});
}

static bool kr_csv_flags_ok(int flags) {
    if (!(flags & ~(KIVRANE_CSV_STRINGS | KIVRANE_CSV_RENAME_DUPLICATES))) return true;
    kr_set_errorf("unknown flags: %d", flags);
    return false;
}

extern "C" KR_API int json_from_csv_fd(int fd, int flags) {
    kr_err_clear();
    if (!kr_csv_flags_ok(flags)) return -1;
    return kr_csv_import_fd(fd, flags);
}

extern "C" KR_API int json_from_csv_file(const char *path, int flags) {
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
        kr_set_errorf("cannot open file: %s", path);
        return -1;
    }
    int rc = kr_csv_import_fd(fd, flags);
    close(fd);
    return rc;
}

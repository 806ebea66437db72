// SPDX-License-Identifier: MIT
// CSV export of an array of objects and CSV import into a new document. Both
// directions live here because they share one dialect: comma separated, line
// feed written, fields quoted with doubled inner quotes. Each direction has
// one walk (export) or one reader (import) that both of its routes use: the
// capped entry points of kivrane.h and the uncapped ones of kivrane_stream.h.
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fdout.h"
#include "keyset.h"
#include "kivrane_stream.h"
#include "views.h"

// ---- the dialect written ----

// A comma, a double quote or a line end inside a field needs quoting.
static bool kr_csv_special(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (s[i] == ',' || s[i] == '"' || s[i] == '\n' || s[i] == '\r') return true;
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

// Adds key as the next column unless it is one already; false when memory
// runs out. The index is made again, twice the size, whenever it is full.
static bool kr_csv_column_add(kr_csv_columns *cs, const char *key, size_t len) {
    if (kr_keyset_find(&cs->index, key, len) != KR_KEY_ABSENT) return true;
    if (cs->list.len == cs->room) {
        size_t room = cs->room ? cs->room * 2 : KR_CSV_MAX_COLUMNS;
        kr_keyset bigger;
        if (!kr_keyset_init(&bigger, room)) return false;
        for (size_t c = 0; c < cs->list.len; c++) kr_keyset_add(&bigger, cs->list[c].key, cs->list[c].len, c);
        kr_keyset_free(&cs->index);
        cs->index = bigger;
        cs->room = room;
    }
    if (!cs->list.push({key, len})) return false;
    kr_keyset_add(&cs->index, key, len, cs->list.len - 1);
    return true;
}

// The union of the objects' keys in first-seen order (the first 256 when
// capped, also when one object holds more). false when memory runs out.
static bool kr_csv_collect(yyjson_mut_val *arr, bool capped, kr_csv_columns *cs) {
    size_t i, max, j, mmax;
    yyjson_mut_val *el, *key, *val;
    yyjson_mut_arr_foreach(arr, i, max, el) {
        if (!yyjson_mut_is_obj(el)) continue;
        yyjson_mut_obj_foreach(el, j, mmax, key, val) {
            (void)val;
            if (capped && cs->list.len == KR_CSV_MAX_COLUMNS) return true;
            if (!kr_csv_column_add(cs, yyjson_mut_get_str(key), yyjson_mut_get_len(key))) return false;
        }
    }
    return true;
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
static bool kr_csv_cell(kr_csv_sink *o, yyjson_mut_val *v, const kr_csv_export_opts &opts, uint64_t row,
                        size_t column) {
    char num[64];
    switch (yyjson_mut_get_type(v)) {
    case YYJSON_TYPE_STR: {
        const char *s = yyjson_mut_get_str(v);
        size_t n = opts.capped ? strlen(s) : yyjson_mut_get_len(v);
        if (n && (kr_csv_special(s, n) || s[0] == ' ' || s[n - 1] == ' '))
            kr_csv_quoted(o, s, n);
        else
            o->put(s, n);
        return true;
    }
    case YYJSON_TYPE_BOOL:
        if (yyjson_mut_get_bool(v))
            o->put("true", 4);
        else
            o->put("false", 5);
        return true;
    case YYJSON_TYPE_NUM: {
        char *end;
        if (yyjson_mut_is_real(v) && (!opts.shortest_reals || !isfinite(yyjson_mut_get_real(v))))
            end = num + snprintf(num, sizeof num, "%.17g", yyjson_mut_get_real(v));
        else
            end = yyjson_mut_write_number(v, num); // an integer in full, or the shortest real
        o->put(num, (size_t)(end - num));
        return true;
    }
    case YYJSON_TYPE_ARR:
    case YYJSON_TYPE_OBJ: {
        size_t len = 0;
        if (opts.capped) {
            // A failed write leaves its message and an empty cell; the export goes on.
            bool too_large = false;
            char *text = kr_write_mut(v, 0, &len, &too_large);
            if (text)
                kr_csv_quoted(o, text, len);
            else
                kr_set_error(too_large ? "output too large (>64MB)" : "internal: json write failed");
            free(text);
            return true;
        }
        yyjson_write_err err;
        char *text = yyjson_mut_val_write_opts(v, 0, nullptr, &len, &err);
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
static bool kr_csv_export(yyjson_mut_val *arr, const kr_csv_export_opts &opts, kr_csv_sink *o, uint64_t *rows) {
    *rows = 0;
    kr_csv_columns cs;
    if (!kr_csv_collect(arr, opts.capped, &cs)) {
        kr_set_error("out of memory");
        return false;
    }
    size_t ncols = cs.list.len;
    for (size_t c = 0; c < ncols; c++) {
        if (c) o->putc(',');
        kr_csv_header_name(o, cs.list[c], opts.capped);
    }
    if (ncols) o->putc('\n');

    kr_vec<yyjson_mut_val *> cells;
    if (!cells.reserve(ncols)) {
        kr_set_error("out of memory");
        return false;
    }
    size_t i, max;
    yyjson_mut_val *el;
    yyjson_mut_arr_foreach(arr, i, max, el) {
        for (size_t c = 0; c < ncols; c++) cells[c] = nullptr;
        if (yyjson_mut_is_obj(el)) {
            size_t j, mmax;
            yyjson_mut_val *key, *val;
            yyjson_mut_obj_foreach(el, j, mmax, key, val) {
                size_t c = kr_keyset_find(&cs.index, yyjson_mut_get_str(key), yyjson_mut_get_len(key));
                if (c != KR_KEY_ABSENT && !cells[c]) cells[c] = val; // the first member of a key
            }
        }
        for (size_t c = 0; c < ncols; c++) {
            if (c) o->putc(',');
            if (cells[c] && !kr_csv_cell(o, cells[c], opts, *rows + 1, c)) return false;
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

// The array at path for an export, or NULL with the message written.
static yyjson_mut_val *kr_csv_array_at(const char *path) {
    if (!kr_need_doc()) return nullptr;
    if (!path || !*path) path = "$";
    if (!kr_parse_path(path)) return nullptr;
    yyjson_mut_val *arr = kr_nav_mut(yyjson_mut_doc_get_root(kr_doc));
    if (!yyjson_mut_is_arr(arr)) {
        kr_set_errorf("path %s is not an array", path);
        return nullptr;
    }
    return arr;
}

extern "C" KR_API const char *json_to_csv(const char *path) {
    kr_err_clear();
    yyjson_mut_val *arr = kr_csv_array_at(path);
    if (!arr) return kr_empty;
    kr_buf b;
    kr_buf_init(&b, 4096);
    kr_csv_sink o;
    o.buf = &b;
    uint64_t rows;
    if (!kr_csv_export(arr, {true, false}, &o, &rows)) {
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
    yyjson_mut_val *arr = kr_csv_array_at(path);
    if (!arr) return -1;
    kr_fdout out;
    if (!kr_fdout_open(&out, fd)) return -1;
    kr_csv_sink o;
    o.out = &out;
    uint64_t rows;
    if (!kr_csv_export(arr, {false, (flags & KIVRANE_CSV_SHORTEST_REALS) != 0}, &o, &rows)) return -1;
    return (long long)rows;
}

// ---- import ----

enum kr_csv_end { KR_CSV_COMMA, KR_CSV_LINE, KR_CSV_TEXT_END };

// Consumes the terminator at p: a comma, a line feed, or a carriage return
// with an optional line feed after it.
static const char *kr_csv_terminator(const char *p, kr_csv_end *end) {
    if (*p == ',') {
        *end = KR_CSV_COMMA;
        return p + 1;
    }
    if (*p == '\n') {
        *end = KR_CSV_LINE;
        return p + 1;
    }
    if (*p == '\r') {
        *end = KR_CSV_LINE;
        return p[1] == '\n' ? p + 2 : p + 1;
    }
    *end = KR_CSV_TEXT_END;
    return p;
}

static const char *kr_csv_read(const char *p, char *out, kr_csv_end *end) {
    size_t n = 0;
    auto put = [&](char c) {
        if (n < KR_CSV_FIELD_SIZE - 1) out[n++] = c;
    };
    if (*p == '"') {
        p++;
        for (;;) {
            if (!*p) break; // no closing quote: the field runs to the end
            if (*p == '"') {
                if (p[1] == '"') {
                    put('"');
                    p += 2;
                    continue;
                }
                p++;
                break;
            }
            put(*p++);
        }
    }
    // Unquoted text, or what follows a closing quote on the same field.
    while (*p && *p != ',' && *p != '\n' && *p != '\r') put(*p++);
    out[n] = '\0';
    return kr_csv_terminator(p, end);
}

const char *kr_csv_field(const char **pos, char *out) {
    kr_csv_end end;
    *pos = kr_csv_read(*pos, out, &end);
    return *pos;
}

// Types a field's text: true, false, null (also the empty text), an integer,
// a finite real, or else the text itself as a string.
static yyjson_mut_val *kr_csv_value(yyjson_mut_doc *doc, const char *s) {
    if (!*s || strcmp(s, "null") == 0) return yyjson_mut_null(doc);
    if (strcmp(s, "true") == 0) return yyjson_mut_true(doc);
    if (strcmp(s, "false") == 0) return yyjson_mut_false(doc);
    char *end;
    errno = 0;
    long long ll = strtoll(s, &end, 10);
    if (*end == '\0' && end != s) {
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
    if (*end == '\0' && end != s && isfinite(d)) return yyjson_mut_real(doc, d);
    return yyjson_mut_strcpy(doc, s);
}

extern "C" KR_API int json_from_csv(const char *csv) {
    kr_err_clear();
    if (!csv) {
        kr_set_error("null csv");
        return -1;
    }
    const char *p = csv;
    if ((unsigned char)p[0] == 0xEF && (unsigned char)p[1] == 0xBB && (unsigned char)p[2] == 0xBF) p += 3;
    if (!*p) {
        kr_set_error("empty csv (no header)");
        return -1;
    }

    static char names[KR_CSV_MAX_COLUMNS][KR_CSV_FIELD_SIZE];
    size_t nnames = 0;
    while (nnames < KR_CSV_MAX_COLUMNS) {
        kr_csv_end end;
        p = kr_csv_read(p, names[nnames], &end);
        bool at_end = !*p;
        if (at_end && !names[nnames][0]) {
            if (nnames == 0) {
                kr_set_error("empty csv (no header)");
                return -1;
            }
            break;
        }
        nnames++;
        if (end == KR_CSV_LINE || at_end) break;
    }

    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = doc ? yyjson_mut_arr(doc) : nullptr;
    if (!root) {
        yyjson_mut_doc_free(doc);
        kr_set_error("out of memory");
        return -1;
    }
    yyjson_mut_doc_set_root(doc, root);

    // Each name is copied into the document once; every record's key refers
    // to that copy.
    const char *keys[KR_CSV_MAX_COLUMNS];
    size_t klens[KR_CSV_MAX_COLUMNS];
    bool ok = true;
    for (size_t i = 0; i < nnames && ok; i++) {
        klens[i] = strlen(names[i]);
        yyjson_mut_val *k = yyjson_mut_strncpy(doc, names[i], klens[i]);
        keys[i] = k ? yyjson_mut_get_str(k) : nullptr;
        ok = k != nullptr;
    }

    size_t records = 0;
    char field[KR_CSV_FIELD_SIZE];
    while (ok) {
        while (*p == '\n' || *p == '\r') p++;
        if (!*p) break;
        yyjson_mut_val *obj = yyjson_mut_obj(doc);
        ok = obj && yyjson_mut_arr_append(root, obj);
        for (size_t i = 0; i < nnames && ok; i++) {
            kr_csv_field(&p, field);
            yyjson_mut_val *key = yyjson_mut_strn(doc, keys[i], klens[i]);
            yyjson_mut_val *val = kr_csv_value(doc, field);
            ok = key && val && yyjson_mut_obj_add(obj, key, val);
        }
        records++;
    }
    if (!ok) {
        yyjson_mut_doc_free(doc);
        kr_set_error("out of memory");
        return -1;
    }
    if (!records) {
        yyjson_mut_doc_free(doc);
        kr_set_error("csv has no data rows");
        return -1;
    }
    kr_doc_install(doc, KR_DEPTH_UNKNOWN);
    return 0;
}

// CSV export of an array of objects and CSV import into a new document. Both
// directions live here because they share one dialect: comma separated, line
// feed written, fields quoted with doubled inner quotes.
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "views.h"

// ---- export ----

// A column is identified by its whole key, so keys longer than a header name
// may hold, or holding a NUL byte, still find their cells.
namespace { // records of this file only
struct kr_csv_column {
    const char *key;
    size_t len;
};
} // namespace

// A comma, a double quote or a line end inside a field needs quoting.
static bool kr_csv_special(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (s[i] == ',' || s[i] == '"' || s[i] == '\n' || s[i] == '\r') return true;
    return false;
}

static void kr_csv_quoted(kr_buf *b, const char *s, size_t n) {
    kr_buf_append(b, "\"", 1);
    size_t from = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] != '"') continue;
        kr_buf_append(b, s + from, i + 1 - from); // through the quote, which then repeats
        from = i;
    }
    kr_buf_append(b, s + from, n - from);
    kr_buf_append(b, "\"", 1);
}

// The header name of a column: the key's bytes up to a NUL, at most 255.
static void kr_csv_header_name(kr_buf *b, const kr_csv_column &c) {
    size_t n = strnlen(c.key, c.len < KR_CSV_FIELD_SIZE - 1 ? c.len : KR_CSV_FIELD_SIZE - 1);
    // A line end in a name would split the header line, so it quotes as a comma does.
    if (kr_csv_special(c.key, n))
        kr_csv_quoted(b, c.key, n);
    else
        kr_buf_append(b, c.key, n);
}

static void kr_csv_cell(kr_buf *b, yyjson_val *v) {
    char num[64];
    switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_STR: {
        const char *s = yyjson_get_str(v);
        size_t n = strlen(s);
        if (n && (kr_csv_special(s, n) || s[0] == ' ' || s[n - 1] == ' '))
            kr_csv_quoted(b, s, n);
        else
            kr_buf_append(b, s, n);
        break;
    }
    case YYJSON_TYPE_BOOL:
        if (yyjson_get_bool(v))
            kr_buf_append(b, "true", 4);
        else
            kr_buf_append(b, "false", 5);
        break;
    case YYJSON_TYPE_NUM:
        if (yyjson_is_real(v))
            snprintf(num, sizeof num, "%.17g", yyjson_get_real(v));
        else if (yyjson_is_sint(v))
            snprintf(num, sizeof num, "%lld", (long long)yyjson_get_sint(v));
        else
            snprintf(num, sizeof num, "%llu", (unsigned long long)yyjson_get_uint(v));
        kr_buf_append(b, num, strlen(num));
        break;
    case YYJSON_TYPE_ARR:
    case YYJSON_TYPE_OBJ: {
        // A failed write leaves its message and an empty cell; the export goes on.
        char *text = kr_val_write_text(v, 0);
        if (text) {
            kr_csv_quoted(b, text, strlen(text));
            free(text);
        }
        break;
    }
    default: // null
        break;
    }
}

static size_t kr_csv_collect(yyjson_val *arr, kr_csv_column *cols) {
    size_t ncols = 0;
    size_t i, max, j, mmax;
    yyjson_val *el, *key, *val;
    yyjson_arr_foreach(arr, i, max, el) {
        if (ncols == KR_CSV_MAX_COLUMNS) break;
        if (!yyjson_is_obj(el)) continue;
        yyjson_obj_foreach(el, j, mmax, key, val) {
            (void)val;
            const char *k = yyjson_get_str(key);
            size_t n = yyjson_get_len(key);
            bool held = false;
            for (size_t c = 0; c < ncols && !held; c++) held = cols[c].len == n && memcmp(cols[c].key, k, n) == 0;
            if (held) continue;
            cols[ncols++] = {k, n};
            if (ncols == KR_CSV_MAX_COLUMNS) break;
        }
    }
    return ncols;
}

// Finds a member's column in one probe or a few, so that a row costs its
// members rather than columns times members.
#define KR_CSV_SLOTS 512 // a power of two, twice the columns

namespace { // records of this file only
struct kr_csv_index {
    int16_t slot[KR_CSV_SLOTS]; // a column number, or -1
};
} // namespace

static size_t kr_csv_hash(const char *s, size_t n) {
    uint32_t h = 2166136261u; // FNV-1a
    for (size_t i = 0; i < n; i++) h = (h ^ (unsigned char)s[i]) * 16777619u;
    return h & (KR_CSV_SLOTS - 1);
}

static void kr_csv_index_build(kr_csv_index *ix, const kr_csv_column *cols, size_t ncols) {
    for (size_t i = 0; i < KR_CSV_SLOTS; i++) ix->slot[i] = -1;
    for (size_t c = 0; c < ncols; c++) {
        size_t h = kr_csv_hash(cols[c].key, cols[c].len);
        while (ix->slot[h] >= 0) h = (h + 1) & (KR_CSV_SLOTS - 1);
        ix->slot[h] = (int16_t)c;
    }
}

static int kr_csv_index_find(const kr_csv_index *ix, const kr_csv_column *cols, const char *key, size_t len) {
    for (size_t h = kr_csv_hash(key, len);; h = (h + 1) & (KR_CSV_SLOTS - 1)) {
        int c = ix->slot[h];
        if (c < 0) return -1;
        if (cols[c].len == len && memcmp(cols[c].key, key, len) == 0) return c;
    }
}

// The cells of one row: for each column the first member with its key.
static void kr_csv_row_cells(yyjson_val *obj, const kr_csv_index *ix, const kr_csv_column *cols, size_t ncols,
                             yyjson_val **cells) {
    for (size_t c = 0; c < ncols; c++) cells[c] = nullptr;
    if (!yyjson_is_obj(obj)) return;
    size_t j, max;
    yyjson_val *key, *val;
    yyjson_obj_foreach(obj, j, max, key, val) {
        int c = kr_csv_index_find(ix, cols, yyjson_get_str(key), yyjson_get_len(key));
        if (c >= 0 && !cells[c]) cells[c] = val;
    }
}

extern "C" KR_API const char *json_to_csv(const char *path) {
    kr_err_clear();
    if (!kr_need_doc()) return kr_empty;
    if (!path || !*path) path = "$";
    if (!kr_parse_path(path)) return kr_empty;
    yyjson_doc *snap = kr_take_snapshot();
    if (!snap) return kr_empty;
    yyjson_val *arr = kr_nav(yyjson_doc_get_root(snap));
    if (!yyjson_is_arr(arr)) {
        yyjson_doc_free(snap);
        kr_set_errorf("path %s is not an array", path);
        return kr_empty;
    }

    kr_csv_column cols[KR_CSV_MAX_COLUMNS];
    size_t ncols = kr_csv_collect(arr, cols);
    kr_buf b;
    kr_buf_init(&b, 4096);
    for (size_t c = 0; c < ncols; c++) {
        if (c) kr_buf_append(&b, ",", 1);
        kr_csv_header_name(&b, cols[c]);
    }
    if (ncols) kr_buf_append(&b, "\n", 1);

    kr_csv_index ix;
    kr_csv_index_build(&ix, cols, ncols);
    yyjson_val *cells[KR_CSV_MAX_COLUMNS];
    bool too_large = false;
    size_t i, max;
    yyjson_val *el;
    yyjson_arr_foreach(arr, i, max, el) {
        kr_csv_row_cells(el, &ix, cols, ncols, cells);
        for (size_t c = 0; c < ncols; c++) {
            if (c) kr_buf_append(&b, ",", 1);
            if (cells[c]) kr_csv_cell(&b, cells[c]);
        }
        kr_buf_append(&b, "\n", 1);
        // Rows of empty cells cost little to store but add up; stop once the
        // text can no longer be a result rather than filling memory first.
        if (b.len > KR_BIGBUF_MAX) {
            too_large = true;
            break;
        }
        if (b.failed) break;
    }
    yyjson_doc_free(snap);
    if (too_large) {
        kr_buf_free(&b);
        kr_set_error("output too large (>64MB)");
        return kr_empty;
    }
    return kr_buf_to_big(&b);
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

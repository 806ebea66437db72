// SPDX-License-Identifier: MIT
// The descriptor and callback sides of the row sinks: JSON Lines fields, or
// the fields of a kivrane_row.
#include "rows.h"

#include <string.h>

// Passes a step's result through while latching a failure in failed, which kr_rows_each_result
// later reads to tell an error already reported here from one that still needs a message.
static bool kr_rows_ok(kr_rows *r, bool ok) {
    if (!ok) r->failed = true;
    return ok;
}

bool kr_rows_open(kr_rows *r, kr_fdout *o, int fd) {
    r->out = o;
    r->count = 0;
    r->failed = false;
    r->strict = false;
    return kr_rows_ok(r, kr_fdout_open(o, fd));
}

// Must come before kr_rows_begin, which picks the callback route by each; neither it nor
// kr_rows_open resets these fields.
void kr_rows_each(kr_rows *r, int kind, kivrane_row_fn fn, void *ctx) {
    r->each = true;
    r->kind = kind;
    r->fn = fn;
    r->ctx = ctx;
}

bool kr_rows_begin(kr_rows *r, kr_fdout *o, int fd) {
    if (!r->each) return kr_rows_open(r, o, fd);
    r->out = o;
    r->count = 0;
    r->failed = false;
    r->strict = false;
    // Refused up front because the later calls pick their route by testing fn, so a null one would
    // send them down the JSON Lines branch.
    if (!r->fn) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "null callback");
        r->failed = true;
        return false;
    }
    return kr_rows_ok(r, kr_fdout_open_memory(o));
}

// A stop by the callback outranks ok: the count includes the row that stopped the walk, so
// stopping at the third row gives -5, and -1 is left for failures.
long long kr_rows_each_result(kr_rows *r, bool ok) {
    if (r->stopped) {
        kr_err_clear();
        return -2 - r->count;
    }
    if (ok) return r->count;
    // Neither the rows nor the writer failed, so the false came from the walk itself and is
    // reported as lack of memory.
    if (!r->failed && !r->out->failed) kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
    return -1;
}

// The callback's fields by the names the JSON Lines rows give them.
static int kr_row_field_of(const char *name) {
    // The first letter alone decides, so a new field name sharing an initial would land in the
    // wrong slot.
    switch (name[0]) {
    case 'p': return KR_ROW_PATH;
    case 'k': return KR_ROW_KEY;
    case 'v': return KR_ROW_VALUE;
    case 'a': return KR_ROW_A;
    case 'b': return KR_ROW_B;
    default: return KR_ROW_TYPE;
    }
}

// A field's bytes from where the writer's buffer stood at its start.
static void kr_row_field_gathered(kr_rows *r, size_t from) {
    kr_row_field &f = r->fields[r->field];
    // Kept as an offset, since the buffer may move as later fields grow it; kr_row_end adds the
    // base. Started at 12 with the buffer now at 20: offset 12, length 8.
    f = {nullptr, from, r->out->len - from, true};
}

static bool kr_row_text(kr_rows *r, const char *s, size_t n) {
    if (r->field == KR_ROW_TYPE) {
        r->kind = s[0] == 'a' ? KIVRANE_ROW_DIFF_ADDED : s[0] == 'r' ? KIVRANE_ROW_DIFF_REMOVED : KIVRANE_ROW_DIFF_CHANGED;
        return true;
    }
    // A value hit's key: the row has no key.
    if (r->field == KR_ROW_KEY && n == 0) return true;
    size_t from = r->out->len;
    if (!kr_rows_ok(r, kr_fdout_put(r->out, s, n))) return false;
    kr_row_field_gathered(r, from);
    return true;
}

// Fields resolve to pointers only now, when nothing more is appended for this row.
static bool kr_row_end(kr_rows *r) {
    kivrane_row row;
    const char *base = r->out->buf;
    const char **ptrs[KR_ROW_FIELDS] = {&row.path, &row.key, &row.value, &row.a, &row.b};
    size_t *lens[KR_ROW_FIELDS] = {&row.path_len, &row.key_len, &row.value_len, &row.a_len, &row.b_len};
    for (int i = 0; i < KR_ROW_FIELDS; i++) {
        const kr_row_field &f = r->fields[i];
        *ptrs[i] = !f.set ? nullptr : f.ptr ? f.ptr : base + f.off;
        *lens[i] = f.set ? f.len : 0;
        // Cleared so that a field the next row leaves out comes through as null, not as this row's
        // bytes.
        r->fields[i].set = false;
    }
    // A search hit counts as a key hit only if a key was set; kr_row_text leaves empty ones unset.
    row.kind = r->kind == KIVRANE_ROW_SEARCH_VALUE && row.key ? KIVRANE_ROW_SEARCH_KEY : r->kind;
    r->count++;
    int stop = r->fn(r->ctx, &row);
    // Rewinds the buffer for the next row, so gathered pointers hold only during the callback.
    r->out->len = 0;
    if (stop) {
        r->stopped = true;
        return false;
    }
    return true;
}

// The name is written unescaped, so it must need no escaping.
bool kr_rows_field(kr_rows *r, const char *name, bool first) {
    if (r->fn) {
        r->field = kr_row_field_of(name);
        return true;
    }
    kr_fdout *o = r->out;
    return kr_rows_ok(r, kr_fdout_put(o, first ? "{\"" : ",\"", 2) && kr_fdout_put(o, name, strlen(name)) &&
                             kr_fdout_put(o, "\":", 2));
}

static const kr_print_style kr_rows_minified = {false, false, 0, false, false};

// For a callback, a key is given as its bare string bytes, other values as minified JSON.
bool kr_rows_value(kr_rows *r, yyjson_val *v) {
    if (r->fn) {
        if (!v) return true; // the side a diff row has not
        if (r->field == KR_ROW_KEY) return kr_row_text(r, kr_val_str(v), kr_val_len(v));
        size_t from = r->out->len;
        if (!kr_rows_ok(r, kr_print_imut_styled(r->out, v, &kr_rows_minified, r->strict))) return false;
        kr_row_field_gathered(r, from);
        return true;
    }
    return kr_rows_ok(r, v ? kr_print_imut_styled(r->out, v, &kr_rows_minified, r->strict)
                           : kr_fdout_put(r->out, "null", 4));
}

bool kr_rows_text(kr_rows *r, const char *s, size_t n) {
    if (r->fn) return kr_row_text(r, s, n);
    return kr_rows_ok(r, kr_print_str(r->out, s, n));
}

bool kr_rows_path(kr_rows *r, const kr_path *p, bool first) {
    if (p->failed) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        r->failed = true;
        return false;
    }
    if (r->fn) { // the walk's path stays as it is until the row is given
        // Borrowed, not copied into the buffer.
        r->fields[KR_ROW_PATH] = {p->text, 0, p->len, true};
        return true;
    }
    return kr_rows_field(r, "path", first) && kr_rows_text(r, p->text, p->len);
}

bool kr_rows_put(kr_rows *r, const char *s, size_t n) { return kr_rows_ok(r, kr_fdout_put(r->out, s, n)); }

bool kr_rows_end(kr_rows *r) {
    if (r->fn) return kr_row_end(r);
    if (!kr_rows_ok(r, kr_fdout_put(r->out, "}\n", 2))) return false;
    // Counted only once its closing bytes are accepted.
    r->count++;
    return true;
}

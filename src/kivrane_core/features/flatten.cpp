// SPDX-License-Identifier: MIT
// Flattening: every scalar of the document under its path, in one JSON object.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "flatten.h"
#include "kivrane_stream.h"
#include "output/rows.h"

// A document's table of leaves, made at its first json_flatten.
#define kr_flatlist ((kr_flat_entry *)kr_feature_peek(KR_FEAT_FLATTEN))

static void kr_flat_add(const char *path, size_t len, yyjson_val *val) {
    kr_flat_entry *e = &kr_flatlist[kr_nflat++];
    memcpy(e->path, path, len);
    e->path[len] = '\0';
    e->val = val;
}

// The path as the text of a JSON string, without its quotes.
static void kr_flat_path(kr_buf *b, const char *path) {
    const char *run = path;
    for (const char *p = path; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c != '"' && c != '\\' && c >= 0x20) continue;
        kr_buf_append(b, run, (size_t)(p - run));
        if (c == '"')
            kr_buf_append(b, "\\\"", 2);
        else if (c == '\\')
            kr_buf_append(b, "\\\\", 2);
        else
            kr_buf_appendf(b, "\\u%04x", c);
        run = p + 1;
    }
    kr_buf_append(b, run, strlen(run));
}

// One member of the flattened object on a descriptor: "PATH":VALUE. The path
// comes already escaped as the text of a JSON string (kr_flat_escape_step).
static bool kr_flat_member(kr_rows *r, const char *path, size_t len, yyjson_val *val) {
    kr_fdout *o = r->out;
    const char *open = r->count ? ",\"" : "\"";
    size_t n = r->count ? 2 : 1;
    bool ok;
    if (len <= KR_FDOUT_SIZE - 4) {
        char *at = kr_fdout_room(o, len + 4);
        ok = at != nullptr;
        if (ok) {
            memcpy(at, open, n);
            memcpy(at + n, path, len);
            memcpy(at + n + len, "\":", 2);
            o->len += n + len + 2;
        }
    } else {
        ok = kr_fdout_put(o, open, n) && kr_fdout_put(o, path, len) && kr_fdout_put(o, "\":", 2);
    }
    if (!ok || !kr_rows_value(r, val)) {
        r->failed = true;
        return false;
    }
    r->count++;
    return true;
}

// The flattened object's keys are the paths as JSON string texts. Escaping
// is byte by byte, so the path is kept escaped as it grows: each step is
// escaped once when the walk enters it, not once per leaf below it. A quoted
// step holds no control byte (its own escapes stand for them), so only the
// quote and the backslash are left. The path's new length.
static size_t kr_flat_escape_step(kr_path *path, size_t from) {
    const char *step = path->text + from;
    size_t n = path->len - from, extra = 0;
    for (size_t i = 0; i < n; i++) extra += step[i] == '"' || step[i] == '\\';
    if (!extra) return path->len;
    kr_buf raw;
    kr_buf_init(&raw, n + 1);
    kr_buf_append(&raw, step, n);
    if (raw.failed) {
        path->failed = true;
        kr_buf_free(&raw);
        return path->len;
    }
    kr_path_cut_to(path, from);
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        char c = raw.data[i];
        if (c != '"' && c != '\\') continue;
        kr_path_put(path, raw.data + run, i - run);
        kr_path_put(path, c == '"' ? "\\\"" : "\\\\", 2);
        run = i + 1;
    }
    kr_path_put(path, raw.data + run, n - run);
    kr_buf_free(&raw);
    return path->len;
}

// Hands one leaf to the sink: the table (up to KR_MAX_FLAT leaves), a JSON
// Lines row, or a member of the flattened object.
static bool kr_flat_emit(kr_rows *r, const kr_path *path, yyjson_val *val) {
    if (kr_rows_table(r)) {
        kr_flat_add(path->text, path->len, val);
        return true;
    }
    if (path->failed) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        r->failed = true;
        return false;
    }
    if (r->object) return kr_flat_member(r, path->text, path->len, val);
    return kr_rows_path(r, path, true) && kr_rows_field(r, "value", false) && kr_rows_value(r, val) &&
           kr_rows_end(r);
}

// Appends a bare key's step (with its point when dot): in place while the
// path has room, which is nearly always; else as kr_path_put grows it.
static size_t kr_flat_put_key(kr_path *path, const char *key, size_t len, bool dot) {
    if (!path->failed && len + dot < path->cap - path->len) {
        char *at = path->text + path->len;
        *at = '.';
        memcpy(at + dot, key, len);
        path->len += len + dot;
        path->text[path->len] = '\0';
        return path->len;
    }
    if (dot) kr_path_put(path, ".", 1);
    return kr_path_put(path, key, len);
}

// The walk runs in a function of its own so that its path (a fixed block of
// KR_PATH_SIZE bytes, or a heap text) is freed on every return.
static bool kr_flatten_leaves(kr_path *path, yyjson_val *value, kr_rows *r) {
    size_t plen = path->len;
    bool table = kr_rows_table(r);
    if (table && kr_nflat >= KR_MAX_FLAT) return true;
    if (!yyjson_is_ctn(value)) return kr_flat_emit(r, path, value);
    kr_view_walker w;
    if (!w.enter(value, plen)) return false;
    kr_view_item it;
    while ((!table || kr_nflat < KR_MAX_FLAT) && w.next(&it)) {
        if (it.close) continue;
        kr_path_cut_to(path, it.mark);
        // Below an empty path (the root's, or an empty key's) a key stands alone.
        size_t len;
        if (!it.key) {
            len = kr_path_index(path, (int64_t)it.index);
        } else if (r->keep_empty && it.mark == 0 && kr_val_len(it.key) == 1 && kr_val_str(it.key)[0] == '$') {
            // A first key "$" would read as the whole document's path.
            len = kr_path_put(path, r->object ? "[\\\"$\\\"]" : "[\"$\"]", r->object ? 7 : 5);
        } else if (r->object) {
            const char *k = kr_val_str(it.key);
            size_t klen = kr_val_len(it.key);
            if (kr_key_is_bare(k, klen)) { // the common key: as it is, no escape to make
                len = kr_flat_put_key(path, k, klen, it.mark > 0);
            } else {
                kr_path_key(path, k, klen, it.mark > 0);
                len = kr_flat_escape_step(path, it.mark);
            }
        } else {
            len = kr_path_key(path, kr_val_str(it.key), kr_val_len(it.key), it.mark > 0);
        }
        if (yyjson_is_ctn(it.val) && !(r->keep_empty && !kr_val_len(it.val))) {
            if (!w.enter(it.val, len)) return false;
        } else if (!kr_flat_emit(r, path, it.val)) {
            return false;
        }
    }
    return true;
}

bool kr_flatten_walk(const char *prefix, yyjson_val *value, kr_rows *r) {
    kr_path path;
    kr_path_init(&path, kr_rows_rule(r, KR_PATH_CUT));
    kr_path_start(&path, prefix, kr_rows_table(r) ? strnlen(prefix, KR_PATH_SIZE) : strlen(prefix));
    bool ok = kr_flatten_leaves(&path, value, r);
    kr_path_free(&path);
    return ok;
}

// A value's JSON text, or null when it cannot be written (the writer's
// message stays and the call goes on). The scalars whose text is plainly
// the writer's (literals, finite numbers through yyjson's own number writer,
// strings the reader marked free of escapes, which the writer puts out as
// they are) are written here, without a heap text for each leaf.
static void kr_flat_value(kr_buf *b, yyjson_val *val) {
    switch (kr_val_type(val)) {
    case YYJSON_TYPE_NULL: kr_buf_append(b, "null", 4); return;
    case YYJSON_TYPE_BOOL:
        if (kr_val_bool(val)) kr_buf_append(b, "true", 4);
        else kr_buf_append(b, "false", 5);
        return;
    case YYJSON_TYPE_NUM:
        if (kr_val_subtype(val) != YYJSON_SUBTYPE_REAL || isfinite(kr_val_real(val))) {
            char num[48];
            if (char *end = yyjson_write_number(val, num)) {
                kr_buf_append(b, num, (size_t)(end - num));
                return;
            }
        }
        break;
    case YYJSON_TYPE_STR:
        if (kr_val_subtype(val) == YYJSON_SUBTYPE_NOESC) {
            kr_buf_append(b, "\"", 1);
            kr_buf_append(b, kr_val_str(val), kr_val_len(val));
            kr_buf_append(b, "\"", 1);
            return;
        }
        break;
    default: break;
    }
    size_t len = 0;
    char *text = kr_write_imut_text(val, 0, &len);
    if (text) {
        kr_buf_append(b, text, len);
        free(text);
    } else {
        kr_buf_append(b, "null", 4);
    }
}

const char *kr_impl_flatten(void) {
    kr_err_clear();
    if (!kr_need_doc_read()) return kr_empty;
    kr_snapshot_ptr snap(kr_take_snapshot());
    if (!snap) return kr_empty;
    yyjson_val *root = yyjson_doc_get_root(snap.get());
    kr_nflat = 0;
    if (!kr_feature_get(KR_FEAT_FLATTEN, sizeof(kr_flat_entry) * KR_MAX_FLAT, nullptr)) return kr_empty;
    kr_rows table;
    if (yyjson_is_ctn(root) && !kr_flatten_walk("", root, &table)) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return kr_empty;
    }
    kr_buf b;
    kr_buf_init(&b, 8192);
    kr_buf_append(&b, "{", 1);
    if (kr_nflat == 0) {
        // Nothing to list: the whole root stands under "$".
        kr_buf_append(&b, "\"$\":", 4);
        kr_flat_value(&b, root);
    }
    for (int i = 0; i < kr_nflat; i++) {
        if (i) kr_buf_append(&b, ",", 1);
        kr_buf_append(&b, "\"", 1);
        kr_flat_path(&b, kr_flatlist[i].path);
        kr_buf_append(&b, "\":", 2);
        kr_flat_value(&b, kr_flatlist[i].val);
    }
    kr_buf_append(&b, "}", 1);
    return kr_buf_to_big(&b);
}

// The uncapped routes: the same walk with its leaves written to fd, as JSON
// Lines ("$"-rooted paths) or as the flattened object (bare paths), or given
// to a callback as the JSON Lines rows are (r readied by kr_rows_each).
static long long kr_flatten_route(kr_rows *rows, int fd, bool object, bool keep_empty = false) {
    kr_err_clear();
    if (!kr_need_doc_read()) return -1;
    kr_fdout o;
    kr_rows &r = *rows;
    if (!kr_rows_begin(&r, &o, fd)) return -1;
    r.object = object;
    r.keep_empty = keep_empty;
    kr_snapshot_ptr snap(kr_take_snapshot());
    if (!snap) return -1;
    yyjson_val *root = yyjson_doc_get_root(snap.get());
    r.strict = snap.get() == kr_doc_imut();
    bool ok = (!object || kr_fdout_putc(&o, '{')) &&
              (!yyjson_is_ctn(root) || kr_flatten_walk(object ? "" : "$", root, &r));
    if (ok && r.count == 0) {
        // Nothing to list: the whole root stands under "$", as in json_flatten.
        kr_path whole;
        kr_path_init(&whole, KR_PATH_QUOTED);
        kr_path_start(&whole, "$", 1);
        ok = object ? kr_flat_member(&r, "$", 1, root) : kr_flat_emit(&r, &whole, root);
        kr_path_free(&whole);
    }
    if (ok && object) ok = kr_fdout_put(&o, "}\n", 2);
    if (ok) ok = kr_fdout_flush(&o);
    if (r.each) return kr_rows_each_result(&r, ok);
    if (!ok) {
        if (!r.failed && !o.failed) kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return -1;
    }
    return r.count;
}

long long kr_impl_flatten_fd(int fd) {
    kr_rows r;
    return kr_flatten_route(&r, fd, false);
}

long long kr_impl_flatten_object_fd(int fd) {
    kr_rows r;
    return kr_flatten_route(&r, fd, true);
}

long long kr_impl_flatten_each(kivrane_row_fn fn, void *ctx) {
    kr_rows r;
    kr_rows_each(&r, KIVRANE_ROW_FLATTEN, fn, ctx);
    return kr_flatten_route(&r, -1, false);
}

long long kr_impl_flatten_flags_fd(int fd, int flags) {
    if (flags & ~(KIVRANE_FLATTEN_KEEP_EMPTY | KIVRANE_FLATTEN_LINES)) {
        kr_err_clear();
        kr_failf(KIVRANE_ERR_ARGUMENT, "unknown flags: %d", flags);
        return -1;
    }
    kr_rows r;
    return kr_flatten_route(&r, fd, !(flags & KIVRANE_FLATTEN_LINES), flags & KIVRANE_FLATTEN_KEEP_EMPTY);
}

long long kr_impl_flatten_flags_each(int flags, kivrane_row_fn fn, void *ctx) {
    if (flags & ~KIVRANE_FLATTEN_KEEP_EMPTY) {
        kr_err_clear();
        kr_failf(KIVRANE_ERR_ARGUMENT, "unknown flags: %d", flags);
        return -1;
    }
    kr_rows r;
    kr_rows_each(&r, KIVRANE_ROW_FLATTEN, fn, ctx);
    return kr_flatten_route(&r, -1, false, flags & KIVRANE_FLATTEN_KEEP_EMPTY);
}

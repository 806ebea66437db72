// Flattening: every scalar of the document under its path, in one JSON object.
#include <stdio.h>
#include <string.h>

#include "flatten.h"

extern "C" {
kr_flat_entry kr_flatlist[KR_MAX_FLAT];
int kr_nflat;
}

static void kr_flat_add(const char *path, size_t len, yyjson_val *val) {
    kr_flat_entry *e = &kr_flatlist[kr_nflat++];
    memcpy(e->path, path, len);
    e->path[len] = '\0';
    e->val = val;
}

bool kr_flatten_walk(const char *prefix, yyjson_val *value) {
    kr_path path;
    kr_path_init(&path, KR_PATH_CUT);
    size_t plen = kr_path_start(&path, prefix, strnlen(prefix, KR_PATH_SIZE));
    if (kr_nflat >= KR_MAX_FLAT) return true;
    if (!yyjson_is_ctn(value)) {
        kr_flat_add(path.text, plen, value);
        return true;
    }
    kr_view_walker w;
    if (!w.enter(value, plen)) return false;
    kr_view_item it;
    while (kr_nflat < KR_MAX_FLAT && w.next(&it)) {
        if (it.close) continue;
        kr_path_cut_to(&path, it.mark);
        // Below an empty path (the root's, or an empty key's) a key stands alone.
        size_t len = it.key ? kr_path_key(&path, it.key->uni.str, unsafe_yyjson_get_len(it.key), it.mark > 0)
                            : kr_path_index(&path, (int64_t)it.index);
        if (yyjson_is_ctn(it.val)) {
            if (!w.enter(it.val, len)) return false;
        } else {
            kr_flat_add(path.text, len, it.val);
        }
    }
    return true;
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

// A value's JSON text, or null when it cannot be written (the writer's
// message stays and the call goes on).
static void kr_flat_value(kr_buf *b, yyjson_val *val) {
    char *text = kr_val_write_text(val, 0);
    if (text) {
        kr_buf_append(b, text, strlen(text));
        free(text);
    } else {
        kr_buf_append(b, "null", 4);
    }
}

extern "C" KR_API const char *json_flatten(void) {
    kr_err_clear();
    if (!kr_need_doc_read()) return kr_empty;
    kr_snapshot_ptr snap(kr_take_snapshot());
    if (!snap) return kr_empty;
    yyjson_val *root = yyjson_doc_get_root(snap.get());
    kr_nflat = 0;
    KR_ADVISE_TABLE(kr_flatlist);
    if (yyjson_is_ctn(root) && !kr_flatten_walk("", root)) {
        kr_set_error("out of memory");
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

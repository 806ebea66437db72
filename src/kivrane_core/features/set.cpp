// SPDX-License-Identifier: MIT
// Writing a value at a path, in place. Missing objects on the way are created
// (and stay when a later step fails). The last index inserts (json_set) or
// replaces (json_replace); json_append walks to an array and adds at its end.
#include <string.h>

#include "features.h"

// The mutable key for a path step, all its bytes.
static yyjson_mut_val *kr_step_key(const kr_step *s) { return yyjson_mut_strncpy(kr_doc, s->key, s->key_len); }

// Checks what a set needs before its value is read: a document, a well-formed
// path, and keys the writer can print later (a key of bytes that are not
// UTF-8 would leave a document that can never be printed again). false after
// writing the message. The message names the step rather than quoting the
// path, so that the error text itself stays UTF-8.
static bool kr_set_begin(const char *path) {
    if (!kr_need_doc_read()) return false;
    if (!kr_parse_path(path)) return false;
    for (int i = 0; i < kr_nsteps; i++) {
        const kr_step *s = &kr_steps[i];
        if (s->kind != 0) continue;
        size_t bad = kr_utf8_bad_at(s->key, s->key_len);
        if (bad < s->key_len) {
            kr_failf(KIVRANE_ERR_ARGUMENT, "path step %d: key is not valid UTF-8 (byte 0x%02x at offset %zu)", i + 1,
                          (unsigned char)s->key[bad], bad);
            return false;
        }
    }
    return true;
}

// What the last step of a path does with the value.
enum kr_set_how { KR_SET_INSERT, KR_SET_REPLACE, KR_SET_APPEND };

// Puts value, made in kr_doc, at the parsed path.
static int kr_set_place(const char *path, yyjson_mut_val *value, kr_set_how how) {
    if (kr_nsteps == 0 && how != KR_SET_APPEND) {
        yyjson_mut_doc_set_root(kr_doc, value);
        kr_doc_changed();
        return 0;
    }

    bool changed = false; // objects made on the way stay even if a later step fails
    int rc = -1;
    yyjson_mut_val *cur = yyjson_mut_doc_get_root(kr_doc);
    // An append walks every step to the array; the others stop before the last.
    int walked = how == KR_SET_APPEND ? kr_nsteps : kr_nsteps - 1;
    for (int i = 0; i < walked; i++) {
        const kr_step *s = &kr_steps[i];
        if (s->kind == 0) {
            if (!yyjson_mut_is_obj(cur)) {
                kr_failf(KIVRANE_ERR_NOT_FOUND, "path %s: element missing (not an object)", path);
                goto done;
            }
            yyjson_mut_val *next = yyjson_mut_obj_getn(cur, s->key, s->key_len);
            if (!next && how == KR_SET_APPEND) {
                // An object made here could never hold the array: nothing is made.
                kr_failf(KIVRANE_ERR_NOT_FOUND, "path %s: element missing", path);
                goto done;
            }
            if (!next) {
                yyjson_mut_val *key = kr_step_key(s);
                next = yyjson_mut_obj(kr_doc);
                if (!key || !next || !yyjson_mut_obj_put(cur, key, next)) {
                    kr_fail(KIVRANE_ERR_INTERNAL, "internal: failed to create intermediate object");
                    goto done;
                }
                changed = true;
            }
            cur = next;
        } else {
            if (!yyjson_mut_is_arr(cur) || s->index < 0 || (size_t)s->index >= yyjson_mut_arr_size(cur)) {
                kr_failf(KIVRANE_ERR_NOT_FOUND, "path %s: element missing", path);
                goto done;
            }
            cur = kr_mut_arr_at(cur, (size_t)s->index);
        }
    }

    if (how == KR_SET_APPEND) {
        if (!yyjson_mut_is_arr(cur)) {
            kr_failf(KIVRANE_ERR_TYPE, "path %s: not an array", path);
            goto done;
        }
        if (!yyjson_mut_arr_append(cur, value)) {
            kr_fail(KIVRANE_ERR_INTERNAL, "internal: array append failed");
            goto done;
        }
        changed = true;
        rc = 0;
    } else {
        const kr_step *last = &kr_steps[kr_nsteps - 1];
        if (last->kind == 0) {
            if (!yyjson_mut_is_obj(cur)) {
                kr_failf(KIVRANE_ERR_TYPE, "path %s: parent is not an object", path);
                goto done;
            }
            yyjson_mut_val *key = kr_step_key(last);
            if (!key) {
                kr_fail(KIVRANE_ERR_INTERNAL, "internal: object set failed");
                goto done;
            }
            // Replaces the first member with this key in place and drops any later ones.
            yyjson_mut_obj_put(cur, key, value);
        } else {
            if (!yyjson_mut_is_arr(cur)) {
                kr_failf(KIVRANE_ERR_TYPE, "path %s: parent is not an array", path);
                goto done;
            }
            size_t size = yyjson_mut_arr_size(cur);
            if (last->index < 0 || (size_t)last->index >= size) {
                kr_failf(KIVRANE_ERR_NOT_FOUND, "path %s: array index %lld out of range (size %zu)", path, (long long)last->index,
                              size);
                goto done;
            }
            if (how == KR_SET_REPLACE)
                yyjson_mut_arr_replace(cur, (size_t)last->index, value);
            else
                yyjson_mut_arr_insert(cur, value, (size_t)last->index);
        }
        changed = true;
        rc = 0;
    }
done:
    if (changed) kr_doc_changed();
    return rc;
}

// A loaded document stays in the reader's form through the commonest edit,
// a scalar written over a scalar member (a price, a flag, a name): the value
// is written into the member's own record, and a string into the old one's
// bytes when it fits there, so no mutable copy of the whole document is made.
// The member must be the only one with its key (the mutable route would drop
// the later ones); scalars for scalars leave the depth as it was.

// The member the parsed path names, when a scalar may be written over it in
// place; NULL when the edit needs the mutable form.
// Buys bench/kivrane_bench's set row (and compare.sh's) the whole mutable
// copy of a loaded document; KR_SIMPLE always takes the mutable route.
static yyjson_val *kr_set_slot(kr_set_how how) {
#ifdef KR_SIMPLE
    (void)how;
    return nullptr;
#endif
    if (how == KR_SET_APPEND) return nullptr;
    yyjson_val *root = kr_doc_imut_root();
    // Not in a form that views share: they read it on other threads.
    if (!root || kr_nsteps == 0 || !kr_doc_imut_sole()) return nullptr;
    const kr_step *last = &kr_steps[kr_nsteps - 1];
    if (last->kind != 0) return nullptr; // an index inserts
    yyjson_val *obj = kr_nav(root, kr_nsteps - 1);
    if (!yyjson_is_obj(obj)) return nullptr;
    yyjson_val *slot = nullptr, *key, *val;
    size_t i, n;
    yyjson_obj_foreach(obj, i, n, key, val) {
        if (!kr_key_equal(kr_val_str(key), kr_val_len(key), last->key, last->key_len)) continue;
        if (slot) return nullptr;
        slot = val;
    }
    switch (slot ? kr_val_type(slot) : YYJSON_TYPE_NONE) {
    case YYJSON_TYPE_NULL:
    case YYJSON_TYPE_BOOL:
    case YYJSON_TYPE_NUM:
    case YYJSON_TYPE_STR: return slot;
    default: return nullptr;
    }
}

// Writes the scalar value over slot when it can; false leaves slot as it was.
static bool kr_set_over(yyjson_val *slot, const yyjson_val *value) {
    switch (kr_val_type(value)) {
    case YYJSON_TYPE_NULL:
    case YYJSON_TYPE_BOOL:
    case YYJSON_TYPE_NUM: break;
    case YYJSON_TYPE_STR: {
        size_t n = kr_val_len(value);
        if (!kr_val_is_str(slot)) return false;
        size_t room = kr_val_len(slot);
        if (n > room) return false;
        // Two empty strings: nothing to write (an empty one may share its byte).
        if (room) {
            char *dst = (char *)kr_val_str(slot);
            memcpy(dst, kr_val_str(value), n);
            dst[n] = '\0';
        }
        kr_val_copy_tag(slot, value); // the length, and the reader's no-escape mark for these bytes
        return true;
    }
    default: return false;
    }
    kr_val_copy_node(slot, value);
    return true;
}

// json_set, json_replace and json_append: one route, the last step's work apart.
static int kr_set_value(const char *path, const char *value_json, kr_set_how how) {
    if (!kr_set_begin(path)) return -1;
    yyjson_val *slot = kr_set_slot(how);
    if (!slot) {
        if (!kr_doc_make_mut()) return -1;
        yyjson_mut_val *value = kr_parse_arg(kr_doc, value_json, "value");
        return value ? kr_set_place(path, value, how) : -1;
    }
    kr_doc_ptr parsed(kr_read_arg(value_json, "value"));
    if (!parsed) return -1;
    yyjson_val *root = yyjson_doc_get_root(parsed.get());
    if (kr_set_over(slot, root)) return 0;
    if (!kr_doc_make_mut()) return -1;
    yyjson_mut_val *value = yyjson_val_mut_copy(kr_doc, root);
    if (!value) {
        kr_fail(KIVRANE_ERR_MEMORY, "value: out of memory");
        return -1;
    }
    return kr_set_place(path, value, how);
}

// Each edit leaves the document's storage settled, whether it succeeded or
// not (a failed one may have made objects or read its value into the pools).
static int kr_set_settled(const char *path, const char *value_json, kr_set_how how) {
    kr_err_clear();
    int rc = kr_set_value(path, value_json, how);
    kr_doc_settle();
    return rc;
}

int kr_impl_set(const char *path, const char *value_json) { return kr_set_settled(path, value_json, KR_SET_INSERT); }

int kr_impl_replace(const char *path, const char *value_json) {
    return kr_set_settled(path, value_json, KR_SET_REPLACE);
}

int kr_impl_append(const char *path, const char *value_json) {
    return kr_set_settled(path, value_json, KR_SET_APPEND);
}

static int kr_set_string(const char *path, const char *text) {
    if (!kr_set_begin(path)) return -1;
    yyjson_val *slot = kr_set_slot(KR_SET_INSERT);
    if (!slot && !kr_doc_make_mut()) return -1;
    if (!text) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "text: null text");
        return -1;
    }
    size_t len = strlen(text);
    size_t bad = kr_utf8_bad_at(text, len);
    if (bad < len) {
        kr_failf(KIVRANE_ERR_ARGUMENT, "text: not valid UTF-8 (byte 0x%02x at offset %zu)", (unsigned char)text[bad], bad);
        return -1;
    }
    if (slot) {
        // The record yyjson's reader would make of these bytes; its no-escape
        // mark is left off, so the printer checks them as it writes.
        yyjson_val str;
        kr_val_init_str(&str, text, len);
        if (kr_set_over(slot, &str)) return 0;
        if (!kr_doc_make_mut()) return -1;
    }
    yyjson_mut_val *value = yyjson_mut_strncpy(kr_doc, text, len);
    if (!value) {
        kr_fail(KIVRANE_ERR_MEMORY, "text: out of memory");
        return -1;
    }
    return kr_set_place(path, value, KR_SET_INSERT);
}

int kr_impl_set_text(const char *path, const char *text) {
    kr_err_clear();
    int rc = kr_set_string(path, text);
    kr_doc_settle();
    return rc;
}

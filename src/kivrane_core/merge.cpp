// SPDX-License-Identifier: MIT
// Deep merge of a JSON text into the current document; the patch wins.
#include <stdio.h>
#include <string.h>

#include "keyset.h"
#include "merge.h"

// Members of a mutable container form a ring whose last element (or last key)
// the container points at; in an object each key is followed by its value.
static yyjson_mut_val *kr_first_child(yyjson_mut_val *ctn) {
    if (!unsafe_yyjson_get_len(ctn)) return nullptr;
    yyjson_mut_val *last = (yyjson_mut_val *)ctn->uni.ptr;
    return yyjson_mut_is_obj(ctn) ? last->next->next : last->next;
}

yyjson_mut_val *kr_mut_copy(yyjson_mut_doc *doc, yyjson_mut_val *val) {
    // yyjson's own copy recurses once per level: it is used where the depth
    // is known to be safe, and is faster than the walk below.
    if (!yyjson_mut_is_ctn(val) || kr_mut_depth(val) < KR_SAFE_RECURSION_DEPTH)
        return yyjson_mut_val_mut_copy(doc, val);
    struct frame {
        yyjson_mut_val *src, *next, *dst; // next: the child (or key) to copy next
        size_t left;
    };
    kr_vec<frame> stack;
    auto open = [&](yyjson_mut_val *src) -> yyjson_mut_val * {
        yyjson_mut_val *dst = yyjson_mut_is_obj(src) ? yyjson_mut_obj(doc) : yyjson_mut_arr(doc);
        if (!dst) return nullptr;
        size_t n = unsafe_yyjson_get_len(src);
        if (n && !stack.push({src, kr_first_child(src), dst, n})) return nullptr;
        return dst;
    };
    yyjson_mut_val *root = open(val);
    if (!root) return nullptr;
    while (stack.len) {
        frame &f = stack.back();
        if (!f.left) {
            stack.len--;
            continue;
        }
        bool obj = yyjson_mut_is_obj(f.src);
        yyjson_mut_val *key = obj ? f.next : nullptr;
        yyjson_mut_val *child = obj ? f.next->next : f.next;
        yyjson_mut_val *dst = f.dst;
        f.next = child->next;
        f.left--;
        // open() may move the stack: f is not used after it.
        yyjson_mut_val *copy = yyjson_mut_is_ctn(child) ? open(child) : yyjson_mut_val_mut_copy(doc, child);
        if (!copy) return nullptr;
        if (key) {
            yyjson_mut_val *k = yyjson_mut_val_mut_copy(doc, key);
            if (!k || !yyjson_mut_obj_add(dst, k, copy)) return nullptr;
        } else if (!yyjson_mut_arr_append(dst, copy)) {
            return nullptr;
        }
    }
    return root;
}

// One key of the object being built, with where its value comes from.
namespace { // this file only
struct kr_merge_key {
    yyjson_mut_val *key;   // its first occurrence
    yyjson_mut_val *bval;  // the base's value: its last occurrence
    yyjson_mut_val *pval;  // the patch's value: its first occurrence when the
                           // base has the key, else its last
    bool in_base;
};
} // namespace

// An object made for base and patch, already in place, to be filled.
namespace { // this file only
struct kr_merge_task {
    yyjson_mut_val *dst, *base, *patch;
};
} // namespace

namespace { // this file only
struct kr_merge_keys {
    kr_vec<kr_merge_key> list;
    kr_keyset idx; // of list's keys, for large objects; empty otherwise
};
} // namespace

static const char *kr_key_str(yyjson_mut_val *key) { return unsafe_yyjson_get_str(key); }
static size_t kr_key_len(yyjson_mut_val *key) { return unsafe_yyjson_get_len(key); }

static size_t kr_merge_find(kr_merge_keys *keys, yyjson_mut_val *key) {
    const char *s = kr_key_str(key);
    size_t len = kr_key_len(key);
    if (keys->idx.slots) return kr_keyset_find(&keys->idx, s, len);
    for (size_t i = 0; i < keys->list.len; i++) {
        yyjson_mut_val *k = keys->list[i].key;
        if (kr_key_equal(kr_key_str(k), kr_key_len(k), s, len)) return i;
    }
    return KR_KEY_ABSENT;
}

static bool kr_merge_new_key(kr_merge_keys *keys, const kr_merge_key &entry) {
    if (!keys->list.push(entry)) return false;
    if (keys->idx.slots)
        kr_keyset_add(&keys->idx, kr_key_str(entry.key), kr_key_len(entry.key), keys->list.len - 1);
    return true;
}

// The keys of the merged object in their order, each once: the base's, then
// those only the patch has.
static bool kr_merge_collect(kr_merge_keys *keys, yyjson_mut_val *base, yyjson_mut_val *patch) {
    keys->list.len = 0;
    size_t nb = unsafe_yyjson_get_len(base), np = unsafe_yyjson_get_len(patch);
    keys->idx.slots = nullptr;
    if (nb + np > KR_KEYSET_MIN) kr_keyset_init(&keys->idx, nb + np); // a scan when that fails
    yyjson_mut_val *key = kr_first_child(base);
    for (size_t i = 0; i < nb; i++, key = key->next->next) {
        size_t at = kr_merge_find(keys, key);
        if (at != KR_KEY_ABSENT)
            keys->list[at].bval = key->next;
        else if (!kr_merge_new_key(keys, {key, key->next, nullptr, true}))
            return false;
    }
    key = kr_first_child(patch);
    for (size_t i = 0; i < np; i++, key = key->next->next) {
        size_t at = kr_merge_find(keys, key);
        if (at == KR_KEY_ABSENT) {
            if (!kr_merge_new_key(keys, {key, nullptr, key->next, false})) return false;
        } else if (!keys->list[at].in_base || !keys->list[at].pval) {
            keys->list[at].pval = key->next;
        }
    }
    return true;
}

// Fills one merged object; member objects met on both sides become new
// tasks, so the merge needs no recursion.
static bool kr_merge_fill(yyjson_mut_doc *doc, const kr_merge_task &t, kr_merge_keys *keys,
                          kr_vec<kr_merge_task> &tasks) {
    bool ok = kr_merge_collect(keys, t.base, t.patch);
    for (size_t i = 0; ok && i < keys->list.len; i++) {
        const kr_merge_key &m = keys->list[i];
        yyjson_mut_val *key = yyjson_mut_strncpy(doc, kr_key_str(m.key), kr_key_len(m.key));
        yyjson_mut_val *val;
        if (m.bval && m.pval && yyjson_mut_is_obj(m.bval) && yyjson_mut_is_obj(m.pval)) {
            val = yyjson_mut_obj(doc);
            ok = val && tasks.push({val, m.bval, m.pval});
        } else {
            val = kr_mut_copy(doc, m.pval ? m.pval : m.bval);
        }
        ok = ok && key && val && yyjson_mut_obj_add(t.dst, key, val);
    }
    kr_keyset_free(&keys->idx);
    return ok;
}

yyjson_mut_val *kr_merge_build(yyjson_mut_doc *doc, yyjson_mut_val *base, yyjson_mut_val *patch) {
    if (!yyjson_mut_is_obj(base) || !yyjson_mut_is_obj(patch)) return patch ? kr_mut_copy(doc, patch) : nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    kr_vec<kr_merge_task> tasks;
    if (!root || !tasks.push({root, base, patch})) return nullptr;
    kr_merge_keys keys;
    while (tasks.len) {
        kr_merge_task t = tasks.back();
        tasks.len--;
        if (!kr_merge_fill(doc, t, &keys, tasks)) return nullptr;
    }
    return root;
}

extern "C" KR_API int json_merge(const char *text) {
    kr_err_clear();
    if (!kr_need_doc()) return -1;
    yyjson_mut_val *patch = kr_parse_arg(kr_doc, text, "merge target");
    if (!patch) return -1;
    // Everything is built beside the current tree, which becomes unreachable
    // only once the whole merge has succeeded.
    yyjson_mut_val *merged = kr_merge_build(kr_doc, yyjson_mut_doc_get_root(kr_doc), patch);
    if (!merged) {
        kr_set_error("merge failed (memory)");
        return -1;
    }
    yyjson_mut_doc_set_root(kr_doc, merged);
    kr_doc_changed();
    return 0;
}

// SPDX-License-Identifier: MIT
// Deep merge of a JSON text into the current document; the patch wins.
#include <stdio.h>
#include <string.h>

#include "paths/keyrun.h"
#include "paths/keyset.h"
#include "merge.h"

// Members of a mutable container form a ring whose last element (or last key)
// the container points at; in an object each key is followed by its value.
static yyjson_mut_val *kr_first_child(yyjson_mut_val *ctn) {
    if (!kr_val_len(ctn)) return nullptr;
    yyjson_mut_val *last = kr_val_last(ctn);
    return yyjson_mut_is_obj(ctn) ? kr_val_next_key(last) : kr_val_link(last);
}

// A new node in doc for val: the same scalar, or the same container holding
// the very members of val. A container's node points at its members' ring and
// nothing in the ring points back at it, so the two nodes may share the
// ring; the merged tree takes a member it does not change this way, in
// constant time at any size and depth, rather than copying it. Neither
// the base nor the patch is reachable once the merge is installed, and none
// of their nodes is changed, so a merge that fails leaves both as they were.
// Quiet: NULL when memory runs out.
static yyjson_mut_val *kr_mut_share(yyjson_mut_doc *doc, yyjson_mut_val *val) { return kr_mut_node_like(doc, val); }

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
    kr_keyset idx;  // of list's keys, for large objects; empty otherwise
    bool idx_tried; // idx was asked for (and is empty only if memory was short)
};
} // namespace

static const char *kr_key_str(yyjson_mut_val *key) { return kr_val_str(key); }
static size_t kr_key_len(yyjson_mut_val *key) { return kr_val_len(key); }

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

// Whether key is the first of base's keys with its bytes (a scan of the
// keys before it).
static bool kr_first_in(yyjson_mut_val *base, yyjson_mut_val *key) {
    for (yyjson_mut_val *k = kr_first_child(base); k != key; k = kr_val_next_key(k))
        if (kr_same_key(k, key)) return false;
    return true;
}

// Indexes the keys placed so far, once, when the object pair is large
// enough for an index to beat a scan (a scan stays when memory is short).
static void kr_merge_index(kr_merge_keys *keys, size_t cap) {
    if (keys->idx.slots || keys->idx_tried || cap <= KR_KEYSET_MIN) return;
    keys->idx_tried = true;
    if (!kr_keyset_init(&keys->idx, cap)) return;
    for (size_t j = 0; j < keys->list.len; j++)
        kr_keyset_add(&keys->idx, kr_key_str(keys->list[j].key), kr_key_len(keys->list[j].key), j);
}

// A patch key is mostly found among the few keys after the one found last
// (two versions of one object keep their order): that many are tried first.
#define KR_MERGE_AHEAD ((size_t)4)
// With no more patch keys than this left, one not found beside is looked for
// by a scan of the keys placed; with more, they are indexed.
#define KR_MERGE_SCANS ((size_t)8)

// The keys of the merged object in their order, each once: the base's, then
// those only the patch has. While both objects hold the same keys at the
// same places, each the first of its bytes, the members are paired in step;
// past that, base keys that are certainly new (keyrun.h) take the next
// places without a lookup, and the rest are looked up.
static bool kr_merge_collect(kr_merge_keys *keys, yyjson_mut_val *base, yyjson_mut_val *patch) {
    keys->list.len = 0;
    keys->idx.slots = nullptr;
    keys->idx_tried = false;
    size_t nb = kr_val_len(base), np = kr_val_len(patch);
    yyjson_mut_val *bkey = kr_first_child(base), *pkey = kr_first_child(patch);
    kr_key_run run;
    kr_key_run_start(&run, nb);
    auto certainly_new = [&](yyjson_mut_val *key) {
        return kr_key_run_new(&run, nb, kr_key_str(key), kr_key_len(key)) ||
               (nb <= KR_KEY_RUN_MARKED && kr_first_in(base, key));
    };
    size_t i = 0;
    for (; i < nb && i < np && kr_same_key(bkey, pkey) && certainly_new(bkey); i++) {
        if (!keys->list.push({bkey, kr_val_link(bkey), kr_val_link(pkey), true})) return false;
        bkey = kr_val_next_key(bkey);
        pkey = kr_val_next_key(pkey);
    }
    if (i == nb && i == np) return true;
    size_t patch_from = i;
    for (; i < nb && certainly_new(bkey); i++, bkey = kr_val_next_key(bkey))
        if (!keys->list.push({bkey, kr_val_link(bkey), nullptr, true})) return false;
    if (i < nb) kr_merge_index(keys, nb + np);
    for (; i < nb; i++, bkey = kr_val_next_key(bkey)) {
        size_t at = kr_merge_find(keys, bkey);
        if (at != KR_KEY_ABSENT)
            keys->list[at].bval = kr_val_link(bkey);
        else if (!kr_merge_new_key(keys, {bkey, kr_val_link(bkey), nullptr, true}))
            return false;
    }
    // The patch's members before patch_from have their places already, as
    // the first occurrences of their keys. The keys placed are all
    // different, so one found beside is the one a lookup would find.
    size_t beside = patch_from;
    for (size_t j = patch_from; j < np; j++, pkey = kr_val_next_key(pkey)) {
        size_t at = KR_KEY_ABSENT;
        for (size_t w = beside; w < keys->list.len && w < beside + KR_MERGE_AHEAD; w++) {
            if (kr_same_key(keys->list[w].key, pkey)) {
                at = w;
                break;
            }
        }
        if (at == KR_KEY_ABSENT) {
            if (np - j > KR_MERGE_SCANS) kr_merge_index(keys, nb + np);
            at = kr_merge_find(keys, pkey);
        }
        if (at == KR_KEY_ABSENT) {
            if (!kr_merge_new_key(keys, {pkey, nullptr, kr_val_link(pkey), false})) return false;
            continue;
        }
        if (!keys->list[at].in_base || !keys->list[at].pval) keys->list[at].pval = kr_val_link(pkey);
        beside = at + 1;
    }
    return true;
}

// Fills one merged object; member objects met on both sides become new
// tasks, so the merge needs no recursion.
// Under KR_MERGE_NULL_REMOVES a null in the patch takes its member out, and
// a patch object met where the base has no object is merged into an empty
// one (empty, an object of doc's that stays empty), which drops its nulls too.
static bool kr_merge_fill(yyjson_mut_doc *doc, const kr_merge_task &t, kr_merge_keys *keys,
                          kr_vec<kr_merge_task> &tasks, yyjson_mut_val *empty) {
    bool ok = kr_merge_collect(keys, t.base, t.patch);
    for (size_t i = 0; ok && i < keys->list.len; i++) {
        const kr_merge_key &m = keys->list[i];
        if (empty && m.pval && yyjson_mut_is_null(m.pval)) continue;
        yyjson_mut_val *key = kr_mut_share(doc, m.key);
        yyjson_mut_val *val;
        if (m.bval && m.pval && yyjson_mut_is_obj(m.bval) && yyjson_mut_is_obj(m.pval)) {
            val = yyjson_mut_obj(doc);
            ok = val && tasks.push({val, m.bval, m.pval});
        } else if (empty && m.pval && yyjson_mut_is_obj(m.pval)) {
            val = yyjson_mut_obj(doc);
            ok = val && tasks.push({val, empty, m.pval});
        } else {
            val = kr_mut_share(doc, m.pval ? m.pval : m.bval);
        }
        ok = ok && key && val && yyjson_mut_obj_add(t.dst, key, val);
    }
    if (keys->idx.slots) kr_keyset_free(&keys->idx);
    return ok;
}

yyjson_mut_val *kr_merge_build(yyjson_mut_doc *doc, yyjson_mut_val *base, yyjson_mut_val *patch, kr_merge_rule rule) {
    yyjson_mut_val *empty = nullptr;
    if (rule == KR_MERGE_NULL_REMOVES && yyjson_mut_is_obj(patch)) {
        empty = yyjson_mut_obj(doc);
        if (!empty) return nullptr;
        if (!yyjson_mut_is_obj(base)) base = empty;
    }
    if (!yyjson_mut_is_obj(base) || !yyjson_mut_is_obj(patch)) return patch ? kr_mut_share(doc, patch) : nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    kr_vec<kr_merge_task> tasks;
    if (!root || !tasks.push({root, base, patch})) return nullptr;
    kr_merge_keys keys;
    while (tasks.len) {
        kr_merge_task t = tasks.back();
        tasks.len--;
        if (!kr_merge_fill(doc, t, &keys, tasks, empty)) return nullptr;
    }
    return root;
}

// Both merges: the patch read into the document, then merged beside it.
static int kr_merge_run(const char *text, const char *what, kr_merge_rule rule) {
    if (!kr_need_doc()) return -1;
    yyjson_mut_val *patch = kr_parse_arg(kr_doc, text, what);
    if (!patch) return -1;
    // Everything is built beside the current tree, which becomes unreachable
    // only once the whole merge has succeeded.
    yyjson_mut_val *merged = kr_merge_build(kr_doc, yyjson_mut_doc_get_root(kr_doc), patch, rule);
    if (!merged) {
        kr_fail(KIVRANE_ERR_MEMORY, "merge failed (memory)");
        return -1;
    }
    yyjson_mut_doc_set_root(kr_doc, merged);
    kr_doc_changed();
    return 0;
}

// The replaced base, and on a failure the patch and what was built of the
// merge, stay in the pools until the storage is settled.
static int kr_merge_settled(const char *text, const char *what, kr_merge_rule rule) {
    kr_err_clear();
    int rc = kr_merge_run(text, what, rule);
    kr_doc_settle();
    return rc;
}

int kr_impl_merge(const char *text) { return kr_merge_settled(text, "merge target", KR_MERGE_KEEP_NULLS); }

int kr_impl_merge_patch(const char *patch) { return kr_merge_settled(patch, "patch", KR_MERGE_NULL_REMOVES); }

// SPDX-License-Identifier: MIT
// Patches of operations (add, remove, replace, move, copy, test) addressed by
// JSON Pointers, applied to the current document as one change.
//
// The operations edit the document itself, each change to its links noted
// before it is made; when one fails, the notes are put back, last first, so
// a failure leaves the current document exactly as it was (kr_impl_patch).
// Everything here is iterative: pointers are walked token by token, and the
// copies and the equality test run on explicit stacks, so documents of any
// depth are safe.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "paths/keyrun.h"
#include "paths/keyset.h"
#include "patch.h"
#include "pointer.h"

// ---- array elements by index ----

// A mutable array is a ring of its elements with no index, so reaching
// element N walks N links. A patch of many operations on one long array
// would walk it once per operation: quadratic (bench/patch_peers.py's 3,610
// operations on 120,000 records took 16 s in the order fast-json-patch
// writes them, last index first). So each array longer than KR_ARR_WALK
// that a patch reaches by index gets an index of its own at first use: its
// elements in order, in blocks of at most KR_ARR_BLOCK, so that finding,
// inserting and removing cost a walk over the blocks from the one met last
// and a move inside one block, in whatever order the operations come (0.2 s
// there). The index is an aid alone: when memory for it runs out the array
// is walked instead, which is slower, never different. KR_SIMPLE walks every
// array from its start.
#define KR_ARR_WALK 32
#define KR_ARR_BLOCK 512
namespace { // this file only
struct kr_arr_block {
    size_t n;             // elements held, 1 to KR_ARR_BLOCK
    yyjson_mut_val **v;   // room for KR_ARR_BLOCK
};
// A member of an indexed object: its key, and the key before it in the ring
// (the last one's for the first), which unlinking it needs; key NULL once
// the member is gone.
struct kr_obj_member {
    yyjson_mut_val *key, *prev;
};
struct kr_ctn_index {
    yyjson_mut_val *ctn;  // the array or object; NULL for a free slot of the table
    // Arrays: the blocks in order; NULL when the array is walked instead.
    kr_arr_block *b;
    size_t nb, cap;       // blocks used and room for them
    size_t cur, start;    // the block met last and the index of its first element
    // Objects: each key once, to its member's record in m; no slots when
    // the object is walked instead (it holds some key twice, or memory ran out).
    kr_keyset keys;
    kr_obj_member *m;
    size_t nm, room;      // records made, and keys the set has room for
};
// The containers indexed so far, a table open by their addresses (no value of
// the working document is freed during a patch, so none is reused).
// What one change to the document's links was, noted before it is made: a
// container's last member and length, and one value's link (node NULL for
// none); with ctn NULL, one value's link alone, or with node NULL as well,
// the root (in next).
struct kr_undo {
    yyjson_mut_val *ctn, *last;
    size_t len;
    yyjson_mut_val *node, *next;
};
struct kr_ctn_indexes {
    kr_ctn_index *slot = nullptr;
    size_t cap = 0, used = 0; // cap a power of two, at least twice used
    kr_vec<kr_undo> undo;     // the changes made so far, in order
    kr_ctn_indexes() = default;
    kr_ctn_indexes(const kr_ctn_indexes &) = delete;
    kr_ctn_indexes &operator=(const kr_ctn_indexes &) = delete;
    ~kr_ctn_indexes();
};
struct kr_arr_spot {
    yyjson_mut_val *prev, *node; // node NULL at the end (index == size), prev then the last
};
} // namespace

static void kr_ctn_index_drop(kr_ctn_index *x) {
    for (size_t i = 0; i < x->nb; i++) free(x->b[i].v);
    free(x->b);
    x->b = nullptr;
    x->nb = x->cap = 0;
    if (x->keys.slots) kr_keyset_free(&x->keys);
    free(x->m);
    x->m = nullptr;
    x->nm = x->room = 0;
}

kr_ctn_indexes::~kr_ctn_indexes() {
    for (size_t i = 0; i < cap; i++) kr_ctn_index_drop(&slot[i]);
    free(slot);
}

static size_t kr_arr_hash(const yyjson_mut_val *arr, size_t cap) {
    return (size_t)(((uint64_t)(uintptr_t)arr >> 3) * 0x9E3779B97F4A7C15ull >> 20) & (cap - 1);
}

// The slot of arr in the table, or the free slot where it would go.
static kr_ctn_index *kr_ctn_slot(kr_ctn_indexes *t, const yyjson_mut_val *arr) {
    size_t i = kr_arr_hash(arr, t->cap);
    while (t->slot[i].ctn && t->slot[i].ctn != arr) i = (i + 1) & (t->cap - 1);
    return &t->slot[i];
}

// Notes the change about to be made to ctn: its last member, its length and
// the link of node (NULL when no link of an existing value changes). false
// when memory for the note runs out: the change must not be made.
static bool kr_note(kr_ctn_indexes *t, yyjson_mut_val *ctn, yyjson_mut_val *node) {
    return t->undo.push({ctn, kr_val_last(ctn), kr_val_len(ctn), node, node ? kr_val_link(node) : nullptr});
}

// Notes the link of a value about to be linked in: one a patch made, or one
// it took out before (a move), whose old link the undoing of that needs.
static bool kr_note_link(kr_ctn_indexes *t, yyjson_mut_val *val) {
    return t->undo.push({nullptr, nullptr, 0, val, kr_val_link(val)});
}

// Makes val the root of doc, noted.
static bool kr_set_root(kr_ctn_indexes *t, yyjson_mut_doc *doc, yyjson_mut_val *val) {
    if (!t->undo.push({nullptr, nullptr, 0, nullptr, yyjson_mut_doc_get_root(doc)})) return false;
    yyjson_mut_doc_set_root(doc, val);
    return true;
}

// Puts every noted change back, the last first: the document is then what
// it was before the first. The indexes are stale afterwards.
static void kr_undo_all(kr_ctn_indexes *t, yyjson_mut_doc *doc) {
    while (t->undo.len) {
        const kr_undo &u = t->undo[--t->undo.len];
        if (!u.ctn) {
            if (u.node) kr_val_set_link(u.node, u.next);
            else yyjson_mut_doc_set_root(doc, u.next);
            continue;
        }
        if (u.node) kr_val_set_link(u.node, u.next);
        kr_val_set_last(u.ctn, u.last);
        kr_val_set_len(u.ctn, u.len);
    }
}

// Room in the directory for one block more.
static bool kr_arr_room(kr_ctn_index *x) {
    if (x->nb < x->cap) return true;
    size_t cap = x->cap ? 2 * x->cap : 4;
    kr_arr_block *b = (kr_arr_block *)realloc(x->b, cap * sizeof *b);
    if (!b) return false;
    x->b = b;
    x->cap = cap;
    return true;
}

// Fills x with arr's elements; false (x empty) when memory runs out.
static bool kr_arr_build(kr_ctn_index *x, yyjson_mut_val *arr) {
    size_t n = kr_val_len(arr);
    yyjson_mut_val *e = kr_val_first(arr);
    x->cur = x->start = 0;
    for (size_t done = 0; done < n;) {
        yyjson_mut_val **v = (yyjson_mut_val **)malloc(KR_ARR_BLOCK * sizeof *v);
        if (!v || !kr_arr_room(x)) {
            free(v);
            kr_ctn_index_drop(x);
            return false;
        }
        size_t k = 0;
        for (; k < KR_ARR_BLOCK && done < n; k++, done++, e = kr_val_next_elem(e)) v[k] = e;
        x->b[x->nb++] = {k, v};
    }
    return true;
}

static bool kr_obj_build(kr_ctn_index *x, yyjson_mut_val *obj);

// ctn's index, made when ctn is long and has none yet (make), or NULL: the
// container is walked.
static kr_ctn_index *kr_ctn_index_of(kr_ctn_indexes *t, yyjson_mut_val *ctn, bool make) {
#ifdef KR_SIMPLE
    (void)t, (void)ctn, (void)make;
    return nullptr;
#endif
    if (!t->cap && (!make || kr_val_len(ctn) <= KR_ARR_WALK)) return nullptr;
    if (t->cap) {
        kr_ctn_index *x = kr_ctn_slot(t, ctn);
        if (x->ctn) return x->b || x->keys.slots ? x : nullptr;
    }
    if (!make || kr_val_len(ctn) <= KR_ARR_WALK) return nullptr;
    if (2 * (t->used + 1) > t->cap) {
        size_t cap = t->cap ? 2 * t->cap : 16;
        kr_ctn_index *slot = (kr_ctn_index *)calloc(cap, sizeof *slot);
        if (!slot) return nullptr;
        kr_ctn_indexes grown;
        grown.slot = slot;
        grown.cap = cap;
        for (size_t i = 0; i < t->cap; i++)
            if (t->slot[i].ctn) *kr_ctn_slot(&grown, t->slot[i].ctn) = t->slot[i];
        free(t->slot);
        t->slot = grown.slot;
        t->cap = cap;
        grown.slot = nullptr;
        grown.cap = 0;
    }
    kr_ctn_index *x = kr_ctn_slot(t, ctn);
    memset(x, 0, sizeof *x);
    x->ctn = ctn;
    t->used++;
    // A failed one stays, marked walked.
    return (yyjson_mut_is_obj(ctn) ? kr_obj_build(x, ctn) : kr_arr_build(x, ctn)) ? x : nullptr;
}

// The block holding element i of x's array (i below its size), which
// becomes the one met last.
static size_t kr_arr_block_of(kr_ctn_index *x, size_t i, size_t size) {
    size_t b = x->cur, s = x->start;
    if (b >= x->nb) {
        b = x->nb - 1;
        s = size - x->b[b].n;
    }
    while (i < s) s -= x->b[--b].n;
    while (i >= s + x->b[b].n) s += x->b[b++].n;
    x->cur = b;
    x->start = s;
    return b;
}

static yyjson_mut_val *kr_arr_index_at(kr_ctn_index *x, size_t i, size_t size) {
    size_t b = kr_arr_block_of(x, i, size);
    return x->b[b].v[i - x->start];
}

// Records val inserted at i (at most size, the length before); a block that
// cannot be split drops the index.
static void kr_arr_index_insert(kr_ctn_index *x, size_t i, size_t size, yyjson_mut_val *val) {
    size_t b, off;
    if (!x->nb) {
        yyjson_mut_val **v = (yyjson_mut_val **)malloc(KR_ARR_BLOCK * sizeof *v);
        if (!v || !kr_arr_room(x)) {
            free(v);
            kr_ctn_index_drop(x);
            return;
        }
        x->b[x->nb++] = {0, v};
        x->cur = x->start = 0;
    }
    if (i == size) { // at the end: the last block
        b = x->nb - 1;
        x->cur = b;
        x->start = size - x->b[b].n;
    } else {
        b = kr_arr_block_of(x, i, size);
    }
    off = i - x->start;
    if (x->b[b].n == KR_ARR_BLOCK) { // full: its upper half becomes a block of its own
        yyjson_mut_val **v = (yyjson_mut_val **)malloc(KR_ARR_BLOCK * sizeof *v);
        if (!v || !kr_arr_room(x)) {
            free(v);
            kr_ctn_index_drop(x);
            return;
        }
        const size_t half = KR_ARR_BLOCK / 2;
        memcpy(v, x->b[b].v + half, (KR_ARR_BLOCK - half) * sizeof *v);
        x->b[b].n = half;
        memmove(x->b + b + 2, x->b + b + 1, (x->nb - b - 1) * sizeof *x->b);
        x->b[b + 1] = {KR_ARR_BLOCK - half, v};
        x->nb++;
        if (off > half) {
            b++;
            off -= half;
            x->cur = b;
            x->start += half;
        }
    }
    kr_arr_block &k = x->b[b];
    memmove(k.v + off + 1, k.v + off, (k.n - off) * sizeof *k.v);
    k.v[off] = val;
    k.n++;
}

// Records the removal of element i (below size, the length before).
static void kr_arr_index_erase(kr_ctn_index *x, size_t i, size_t size) {
    size_t b = kr_arr_block_of(x, i, size), off = i - x->start;
    kr_arr_block &k = x->b[b];
    memmove(k.v + off, k.v + off + 1, (k.n - off - 1) * sizeof *k.v);
    if (--k.n == 0) { // no block stays empty; the next one starts where it did
        free(k.v);
        memmove(x->b + b, x->b + b + 1, (x->nb - b - 1) * sizeof *x->b);
        x->nb--;
    }
}

// Where index (at most the size) lies in arr.
static kr_arr_spot kr_arr_find(kr_ctn_indexes *t, yyjson_mut_val *arr, size_t index) {
    size_t n = kr_val_len(arr);
    yyjson_mut_val *last = n ? kr_val_last(arr) : nullptr;
    if (index >= n) return {last, nullptr};
    if (kr_ctn_index *x = kr_ctn_index_of(t, arr, true))
        return {index ? kr_arr_index_at(x, index - 1, n) : last, kr_arr_index_at(x, index, n)};
    yyjson_mut_val *prev = last, *node = kr_val_link(last);
    for (size_t at = 0; at < index; at++) {
        prev = node;
        node = kr_val_link(node);
    }
    return {prev, node};
}

// The element at index (below the size).
static yyjson_mut_val *kr_arr_at(kr_ctn_indexes *t, yyjson_mut_val *arr, size_t index) {
    if (kr_ctn_index *x = kr_ctn_index_of(t, arr, true)) return kr_arr_index_at(x, index, kr_val_len(arr));
    yyjson_mut_val *node = kr_val_first(arr);
    while (index--) node = kr_val_link(node);
    return node;
}

// Links val in at the spot of index (before its element, or at the end).
// false (nothing done) when memory for the note runs out.
static bool kr_arr_link(kr_ctn_indexes *t, yyjson_mut_val *arr, size_t index, yyjson_mut_val *val) {
    size_t n = kr_val_len(arr);
    if (!n) {
        if (!kr_note(t, arr, nullptr) || !kr_note_link(t, val)) return false;
        kr_mut_arr_link_after(arr, nullptr, val, true);
    } else {
        kr_arr_spot s = kr_arr_find(t, arr, index);
        if (!kr_note(t, arr, s.prev) || !kr_note_link(t, val)) return false;
        kr_mut_arr_link_after(arr, s.prev, val, !s.node); // appended: the new last
    }
    if (kr_ctn_index *x = kr_ctn_index_of(t, arr, false)) kr_arr_index_insert(x, index, n, val);
    return true;
}

// Unlinks the element at index (below the size) and hands it back; NULL
// (nothing done) when memory for the note runs out.
static yyjson_mut_val *kr_arr_unlink(kr_ctn_indexes *t, yyjson_mut_val *arr, size_t index) {
    size_t n = kr_val_len(arr);
    kr_arr_spot s = kr_arr_find(t, arr, index);
    if (!kr_note(t, arr, s.prev)) return nullptr;
    kr_mut_arr_unlink(arr, s.prev, s.node);
    if (kr_ctn_index *x = kr_ctn_index_of(t, arr, false)) kr_arr_index_erase(x, index, n);
    return s.node;
}

// Puts val in the place of the element at index (below the size); false
// (nothing done) when memory for the note runs out.
static bool kr_arr_swap(kr_ctn_indexes *t, yyjson_mut_val *arr, size_t index, yyjson_mut_val *val) {
    size_t n = kr_val_len(arr);
    kr_arr_spot s = kr_arr_find(t, arr, index);
    if (!kr_note(t, arr, n > 1 ? s.prev : nullptr) || !kr_note_link(t, val)) return false;
    kr_mut_arr_swap(arr, s.prev, s.node, val);
    if (kr_ctn_index *x = kr_ctn_index_of(t, arr, false)) {
        size_t b = kr_arr_block_of(x, index, n);
        x->b[b].v[index - x->start] = val;
    }
    return true;
}

// ---- object members by key ----

// The same for long objects: an operation on a member of an object of
// 120,000 (the records keyed by their ids) looked its key up along the ring
// and yyjson's put and remove walked all of it again: 45 s for the 3,612
// operations of such a pair's diff, 0.3 s with each key's member found in a
// hash set of the keys, which remembers the member before each so that
// unlinking one needs no walk. Objects that hold a key twice keep the
// walking routines (whose rules for repeated keys are the patch's).

// Fills x with the members of obj; false (x empty) when memory runs out or
// a key is there twice.
static bool kr_obj_build(kr_ctn_index *x, yyjson_mut_val *obj) {
    size_t n = kr_val_len(obj), room = n + n / 2 + 16;
    x->m = (kr_obj_member *)malloc(room * sizeof *x->m);
    if (!x->m || !kr_keyset_init(&x->keys, room)) {
        kr_ctn_index_drop(x);
        return false;
    }
    x->room = room;
    x->nm = 0;
    yyjson_mut_val *prev = kr_val_last(obj), *key = kr_val_next_key(prev);
    for (size_t i = 0; i < n; i++, prev = key, key = kr_val_next_key(key)) {
        if (kr_keyset_add(&x->keys, kr_val_str(key), kr_val_len(key), i) != i) {
            kr_ctn_index_drop(x);
            return false;
        }
        x->m[x->nm++] = {key, prev};
    }
    return true;
}

// The record of the member with these key bytes, or NULL.
static kr_obj_member *kr_obj_member_of(kr_ctn_index *x, const char *s, size_t len) {
    size_t id = kr_keyset_find(&x->keys, s, len);
    if (id == KR_KEY_ABSENT || !x->m[id].key) return nullptr;
    return &x->m[id];
}

// The value of obj's first member with the key, or NULL.
static yyjson_mut_val *kr_obj_get(kr_ctn_indexes *t, yyjson_mut_val *obj, const char *s, size_t len) {
    kr_ctn_index *x = kr_ctn_index_of(t, obj, true);
    if (!x) return yyjson_mut_obj_getn(obj, s, len);
    kr_obj_member *r = kr_obj_member_of(x, s, len);
    return r ? kr_val_key_value(r->key) : nullptr;
}

// Records key, just linked in after prev (itself when alone), and makes it
// the predecessor of the member after it. A set that is full is made again
// from the ring, larger; when that fails the object is walked from then on.
static void kr_obj_note(kr_ctn_index *x, yyjson_mut_val *obj, yyjson_mut_val *key, yyjson_mut_val *prev) {
    yyjson_mut_val *next = kr_val_next_key(key);
    if (next != key) kr_obj_member_of(x, kr_val_str(next), kr_val_len(next))->prev = key;
    if (x->nm == x->room) {
        kr_ctn_index_drop(x);
        kr_obj_build(x, obj);
        return;
    }
    size_t id = kr_keyset_add(&x->keys, kr_val_str(key), kr_val_len(key), x->nm);
    if (id == x->nm) x->nm++;
    x->m[id] = {key, prev}; // a key that was there before takes its old record
}

// The member edits, each noted. The value of the member with key k becomes val.
static bool kr_obj_swap(kr_ctn_indexes *t, yyjson_mut_val *obj, yyjson_mut_val *k, yyjson_mut_val *val) {
    if (!kr_note(t, obj, k) || !kr_note_link(t, val)) return false;
    kr_val_set_link(val, kr_val_link(kr_val_key_value(k)));
    kr_val_set_link(k, val);
    return true;
}

// key and val appended to obj.
static bool kr_obj_append(kr_ctn_indexes *t, yyjson_mut_val *obj, yyjson_mut_val *key, yyjson_mut_val *val) {
    size_t n = kr_val_len(obj);
    yyjson_mut_val *last_val = n ? kr_val_key_value(kr_val_last(obj)) : nullptr;
    if (!kr_note(t, obj, last_val) || !kr_note_link(t, key) || !kr_note_link(t, val)) return false;
    kr_val_set_link(key, val);
    kr_val_set_link(val, n ? kr_val_link(last_val) : key); // the first key
    if (n) kr_val_set_link(last_val, key);
    kr_val_set_last(obj, key);
    kr_val_set_len(obj, n + 1);
    return true;
}

// The member with key k, which follows the member with key prev (k itself
// when alone), unlinked.
static bool kr_obj_unlink(kr_ctn_indexes *t, yyjson_mut_val *obj, yyjson_mut_val *prev, yyjson_mut_val *k) {
    size_t n = kr_val_len(obj);
    yyjson_mut_val *prev_val = n > 1 ? kr_val_key_value(prev) : nullptr;
    if (!kr_note(t, obj, prev_val)) return false;
    if (n > 1) {
        kr_val_set_link(prev_val, kr_val_next_key(k));
        if (kr_val_last(obj) == k) kr_val_set_last(obj, prev);
    }
    kr_val_set_len(obj, n - 1);
    return true;
}

// As yyjson_mut_obj_put: val becomes the value of the first member with
// key's bytes (later ones go), or key and val are appended. false when
// memory for a note runs out (what was done is noted).
static bool kr_obj_put(kr_ctn_indexes *t, yyjson_mut_val *obj, yyjson_mut_val *key, yyjson_mut_val *val) {
    const char *s = kr_val_str(key);
    size_t len = kr_val_len(key);
    kr_ctn_index *x = kr_ctn_index_of(t, obj, true);
    if (!x) {
        size_t n = kr_val_len(obj);
        bool put = false;
        yyjson_mut_val *prev = n ? kr_val_last(obj) : nullptr;
        for (size_t i = 0; i < n; i++) {
            yyjson_mut_val *k = kr_val_next_key(prev);
            if (!kr_key_equal(kr_val_str(k), kr_val_len(k), s, len)) {
                prev = k;
            } else if (!put) {
                if (!kr_obj_swap(t, obj, k, val)) return false;
                put = true;
                prev = k;
            } else if (!kr_obj_unlink(t, obj, prev, k)) {
                return false;
            }
        }
        return put || kr_obj_append(t, obj, key, val);
    }
    if (kr_obj_member *r = kr_obj_member_of(x, s, len)) return kr_obj_swap(t, obj, r->key, val);
    yyjson_mut_val *last = kr_val_len(obj) ? kr_val_last(obj) : key;
    if (!kr_obj_append(t, obj, key, val)) return false;
    kr_obj_note(x, obj, key, last);
    return true;
}

// As yyjson_mut_obj_remove_keyn: every member with the key goes. false when
// memory for a note runs out (what was done is noted).
static bool kr_obj_remove(kr_ctn_indexes *t, yyjson_mut_val *obj, const char *s, size_t len) {
    kr_ctn_index *x = kr_ctn_index_of(t, obj, true);
    if (!x) {
        size_t n = kr_val_len(obj);
        yyjson_mut_val *prev = n ? kr_val_last(obj) : nullptr;
        for (size_t i = 0; i < n; i++) {
            yyjson_mut_val *k = kr_val_next_key(prev);
            if (!kr_key_equal(kr_val_str(k), kr_val_len(k), s, len)) prev = k;
            else if (!kr_obj_unlink(t, obj, prev, k)) return false;
        }
        return true;
    }
    kr_obj_member *r = kr_obj_member_of(x, s, len);
    if (!r) return true;
    yyjson_mut_val *key = r->key, *prev = r->prev;
    size_t n = kr_val_len(obj);
    if (!kr_obj_unlink(t, obj, prev, key)) return false;
    r->key = nullptr;
    if (n > 1) {
        yyjson_mut_val *next = kr_val_next_key(prev);
        kr_obj_member_of(x, kr_val_str(next), kr_val_len(next))->prev = prev;
    }
    return true;
}

// The value token i names in ctn: the first member with that key, or the
// element at that index; NULL when there is none (or ctn is a scalar).
static yyjson_mut_val *kr_ptr_step(kr_ctn_indexes *c, yyjson_mut_val *ctn, const kr_ptr &p, size_t i) {
    if (yyjson_mut_is_obj(ctn)) return kr_obj_get(c, ctn, p.tok(i), p.tok_len(i));
    size_t k;
    if (yyjson_mut_is_arr(ctn) && kr_ptr_index(p.tok(i), p.tok_len(i), &k) && k < kr_val_len(ctn))
        return kr_arr_at(c, ctn, k);
    return nullptr;
}

// The value the first n tokens of p name from root; NULL when missing.
static yyjson_mut_val *kr_ptr_walk(kr_ctn_indexes *c, yyjson_mut_val *root, const kr_ptr &p, size_t n) {
    yyjson_mut_val *cur = root;
    for (size_t i = 0; cur && i < n; i++) cur = kr_ptr_step(c, cur, p, i);
    return cur;
}

// ---- equality as JSON has it ----

// Numbers are equal by value, whatever their form: 1, 1.0 and 1e0 are one
// number; an integer and a real are equal only when the real is exactly
// that integer.
static bool kr_num_equal(uint8_t ta, yyjson_val_uni a, uint8_t tb, yyjson_val_uni b) {
    if (ta == YYJSON_SUBTYPE_REAL && tb == YYJSON_SUBTYPE_REAL) return a.f64 == b.f64;
    if (ta == YYJSON_SUBTYPE_REAL || tb == YYJSON_SUBTYPE_REAL) {
        double d = ta == YYJSON_SUBTYPE_REAL ? a.f64 : b.f64;
        uint8_t ti = ta == YYJSON_SUBTYPE_REAL ? tb : ta;
        yyjson_val_uni n = ta == YYJSON_SUBTYPE_REAL ? b : a;
        if (ti == YYJSON_SUBTYPE_SINT && n.i64 < 0)
            return d >= -9223372036854775808.0 && d < 0 && (double)(int64_t)d == d && (int64_t)d == n.i64;
        return d >= 0 && d < 18446744073709551616.0 && (double)(uint64_t)d == d && (uint64_t)d == n.u64;
    }
    bool na = ta == YYJSON_SUBTYPE_SINT && a.i64 < 0, nb = tb == YYJSON_SUBTYPE_SINT && b.i64 < 0;
    return na == nb && a.u64 == b.u64;
}

namespace { // this file only
struct kr_eq_pair {
    yyjson_mut_val *a;
    yyjson_val *b;
};
} // namespace

static yyjson_mut_val *kr_mut_first(yyjson_mut_val *ctn) {
    if (!kr_val_len(ctn)) return nullptr;
    return kr_val_first(ctn);
}

// One member of an object, for pairing the members of two large objects.
namespace { // this file only
struct kr_eq_member {
    const char *key;
    size_t len, order;
    void *val;
};
} // namespace

static bool kr_eq_member_before(const kr_eq_member &x, const kr_eq_member &y) {
    int c = kr_key_order(x.key, x.len, y.key, y.len);
    return c ? c < 0 : x.order < y.order;
}

// Queues the member pairs of two objects of one size: the k-th member with a
// key in a pairs with the k-th member with that key in b (so two objects
// holding a key twice compare their members in order). false (*equal false)
// when some member finds no partner, false (*equal true) when memory runs out.
static bool kr_eq_objects(yyjson_mut_val *a, yyjson_val *b, kr_vec<kr_eq_pair> &work, bool *equal) {
    size_t n = kr_val_len(a);
    if (n <= KR_KEYSET_MIN) {
        yyjson_mut_val *ka = kr_mut_first(a);
        for (size_t j = 0; j < n; j++, ka = kr_val_next_key(ka)) {
            const char *s = kr_val_str(ka);
            size_t len = kr_val_len(ka), rank = 0;
            for (yyjson_mut_val *e = kr_mut_first(a); e != ka; e = kr_val_next_key(e))
                rank += kr_key_equal(kr_val_str(e), kr_val_len(e), s, len);
            yyjson_val *kb = kr_val_first(b), *found = nullptr;
            for (size_t i = 0; i < n && !found; i++, kb = kr_val_next_key(kb))
                if (kr_key_equal(kr_val_str(kb), kr_val_len(kb), s, len) && rank-- == 0) found = kr_val_key_value(kb);
            if (!found) {
                *equal = false;
                return false;
            }
            if (!work.push({kr_val_key_value(ka), found})) return false;
        }
        return true;
    }
    // Larger objects: both sides' members in key order (equal keys in their
    // own order), paired one by one.
    kr_vec<kr_eq_member> ma, mb;
    if (!ma.reserve(n) || !mb.reserve(n)) return false;
    yyjson_mut_val *ka = kr_mut_first(a);
    yyjson_val *kb = kr_val_first(b);
    for (size_t j = 0; j < n; j++, ka = kr_val_next_key(ka), kb = kr_val_next_key(kb)) {
        ma.push({kr_val_str(ka), kr_val_len(ka), j, kr_val_key_value(ka)});
        mb.push({kr_val_str(kb), kr_val_len(kb), j, kr_val_key_value(kb)});
    }
    std::sort(ma.data, ma.data + n, kr_eq_member_before);
    std::sort(mb.data, mb.data + n, kr_eq_member_before);
    for (size_t j = 0; j < n; j++) {
        if (!kr_key_equal(ma[j].key, ma[j].len, mb[j].key, mb[j].len)) {
            *equal = false;
            return false;
        }
        if (!work.push({(yyjson_mut_val *)ma[j].val, (yyjson_val *)mb[j].val})) return false;
    }
    return true;
}

int kr_json_equal(yyjson_mut_val *a, yyjson_val *b) {
    kr_vec<kr_eq_pair> work;
    if (!work.push({a, b})) return -1;
    while (work.len) {
        kr_eq_pair pr = work[--work.len];
        uint8_t ta = kr_val_type(pr.a), tb = kr_val_type(pr.b);
        if (ta != tb) return 0;
        switch (ta) {
        case YYJSON_TYPE_NULL: break;
        case YYJSON_TYPE_BOOL:
            if (kr_val_bool(pr.a) != kr_val_bool(pr.b)) return 0;
            break;
        case YYJSON_TYPE_NUM:
            if (!kr_num_equal(kr_val_subtype(pr.a), kr_val_payload(pr.a), kr_val_subtype(pr.b), kr_val_payload(pr.b))) return 0;
            break;
        case YYJSON_TYPE_STR: {
            size_t len = kr_val_len(pr.a);
            if (len != kr_val_len(pr.b) || memcmp(kr_val_str(pr.a), kr_val_str(pr.b), len) != 0) return 0;
            break;
        }
        case YYJSON_TYPE_ARR: {
            size_t n = kr_val_len(pr.a);
            if (n != kr_val_len(pr.b)) return 0;
            yyjson_mut_val *x = kr_mut_first(pr.a);
            yyjson_val *y = n ? kr_val_first(pr.b) : nullptr;
            for (size_t i = 0; i < n; i++, x = kr_val_next_elem(x), y = kr_val_next_elem(y))
                if (!work.push({x, y})) return -1;
            break;
        }
        case YYJSON_TYPE_OBJ: {
            if (kr_val_len(pr.a) != kr_val_len(pr.b)) return 0;
            bool equal = true;
            if (!kr_eq_objects(pr.a, pr.b, work, &equal)) return equal ? -1 : 0;
            break;
        }
        default: return 0;
        }
    }
    return 1;
}

// ---- copies inside the working document ----

namespace { // this file only
struct kr_clone_frame {
    yyjson_mut_val *src, *dst;
};
} // namespace

// A copy of val in doc (val being doc's own): new containers and member
// nodes, scalars sharing their bytes, which no operation changes in place.
// Quiet: NULL when memory runs out. Any depth.
static yyjson_mut_val *kr_mut_clone(yyjson_mut_doc *doc, yyjson_mut_val *val) {
    if (!yyjson_mut_is_ctn(val)) return kr_mut_node_like(doc, val);
    kr_vec<kr_clone_frame> stack;
    yyjson_mut_val *root = yyjson_mut_is_obj(val) ? yyjson_mut_obj(doc) : yyjson_mut_arr(doc);
    if (!root || !stack.push({val, root})) return nullptr;
    while (stack.len) {
        kr_clone_frame f = stack[--stack.len];
        bool obj = yyjson_mut_is_obj(f.src);
        size_t n = kr_val_len(f.src);
        yyjson_mut_val *c = kr_mut_first(f.src);
        for (size_t i = 0; i < n; i++) {
            yyjson_mut_val *key = nullptr, *v = c;
            if (obj) {
                key = kr_mut_node_like(doc, c);
                v = kr_val_key_value(c);
                if (!key) return nullptr;
            }
            yyjson_mut_val *copy;
            if (yyjson_mut_is_ctn(v)) {
                copy = yyjson_mut_is_obj(v) ? yyjson_mut_obj(doc) : yyjson_mut_arr(doc);
                if (!copy || !stack.push({v, copy})) return nullptr;
            } else {
                copy = kr_mut_node_like(doc, v);
                if (!copy) return nullptr;
            }
            if (obj ? !yyjson_mut_obj_add(f.dst, key, copy) : !yyjson_mut_arr_append(f.dst, copy)) return nullptr;
            c = obj ? kr_val_link(v) : kr_val_next_elem(v);
        }
    }
    return root;
}

// ---- one patch ----

namespace { // this file only
struct kr_patcher {
    yyjson_mut_doc *doc; // the document edited (in KR_SIMPLE, a copy of it)
    size_t index;        // of the operation running
    const char *op;      // its name, for messages
    kr_ptr path, from;
    kr_ctn_indexes place; // the long containers reached, and the notes of the changes
};
} // namespace

// Writes "patch operation N (OP): REASON".
static bool kr_op_fail(const kr_patcher &k, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static bool kr_op_fail(const kr_patcher &k, const char *fmt, ...) {
    char why[KR_ERR_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
        // The kind of the reason: what the patch names is missing, of another
    // type, or memory ran out; any other is a patch that does not apply.
    int code = strstr(why, "out of memory")                                ? KIVRANE_ERR_MEMORY
               : strstr(why, "not found") || strstr(why, "out of range") ? KIVRANE_ERR_NOT_FOUND
               : strstr(why, "is not an")                                 ? KIVRANE_ERR_TYPE
                                                                          : KIVRANE_ERR_ARGUMENT;
    kr_failf(code, "patch operation %zu (%s): %s", k.index, k.op, why);
    return false;
}

// How a pointer is named in a message: its text, "" quoted for the root.
#define KR_PTR_SHOWN(p) (p).text_len ? (int)(p).text_len : 2, (p).text_len ? (p).text : "\"\""

// Reads member name of the operation as a pointer into *p.
static bool kr_op_pointer(kr_patcher &k, yyjson_val *opv, const char *name, kr_ptr *p) {
    yyjson_val *s = yyjson_obj_get(opv, name);
    if (!s) return kr_op_fail(k, "missing \"%s\"", name);
    if (!yyjson_is_str(s)) return kr_op_fail(k, "\"%s\" is not a string", name);
    switch (kr_ptr_parse(p, kr_val_str(s), kr_val_len(s))) {
    case KR_PTR_OK: return true;
    case KR_PTR_NO_SLASH: return kr_op_fail(k, "%s %.*s: a pointer is empty or starts with '/'", name, KR_PTR_SHOWN(*p));
    case KR_PTR_BAD_ESCAPE: return kr_op_fail(k, "%s %.*s: '~' stands only in ~0 or ~1", name, KR_PTR_SHOWN(*p));
    default: return kr_op_fail(k, "out of memory");
    }
}

// The value p names; NULL after "NAME P not found".
static yyjson_mut_val *kr_op_find(kr_patcher &k, const kr_ptr &p, const char *name) {
    yyjson_mut_val *v = kr_ptr_walk(&k.place, yyjson_mut_doc_get_root(k.doc), p, p.toks.len);
    if (!v) kr_op_fail(k, "%s %.*s not found", name, KR_PTR_SHOWN(p));
    return v;
}

// Puts val (doc's own, attached nowhere) where path names: the root, a
// member (the first with the key takes the value and later ones go, as
// json_set does; a new key is appended), or an element inserted before the
// one at its index ("-" or the size appends).
static bool kr_op_add(kr_patcher &k, yyjson_mut_val *val) {
    const kr_ptr &p = k.path;
    size_t n = p.toks.len;
    if (n == 0) return kr_set_root(&k.place, k.doc, val) || kr_op_fail(k, "out of memory");
    yyjson_mut_val *parent = kr_ptr_walk(&k.place, yyjson_mut_doc_get_root(k.doc), p, n - 1);
    if (!parent) return kr_op_fail(k, "path %.*s: parent not found", KR_PTR_SHOWN(p));
    const char *t = p.tok(n - 1);
    size_t tl = p.tok_len(n - 1);
    if (yyjson_mut_is_obj(parent)) {
        yyjson_mut_val *key = yyjson_mut_strncpy(k.doc, t, tl);
        if (!key || !kr_obj_put(&k.place, parent, key, val)) return kr_op_fail(k, "out of memory");
        return true;
    }
    if (!yyjson_mut_is_arr(parent)) return kr_op_fail(k, "path %.*s: parent is not an object or array", KR_PTR_SHOWN(p));
    size_t size = kr_val_len(parent), at;
    if (tl == 1 && t[0] == '-') {
        at = size;
    } else if (!kr_ptr_index(t, tl, &at)) {
        return kr_op_fail(k, "path %.*s: \"%.*s\" is not an array index", KR_PTR_SHOWN(p), (int)tl, t);
    } else if (at > size) {
        return kr_op_fail(k, "path %.*s: index %.*s out of range (size %zu)", KR_PTR_SHOWN(p), (int)tl, t, size);
    }
    return kr_arr_link(&k.place, parent, at, val) || kr_op_fail(k, "out of memory");
}

// Takes out the value p names (every member with its key, as json_delete
// does) and hands it back in *out; the root cannot go.
static bool kr_op_take(kr_patcher &k, const kr_ptr &p, const char *name, yyjson_mut_val **out) {
    size_t n = p.toks.len;
    if (n == 0) return kr_op_fail(k, "%s \"\": the root cannot be removed", name);
    yyjson_mut_val *parent = kr_ptr_walk(&k.place, yyjson_mut_doc_get_root(k.doc), p, n - 1);
    yyjson_mut_val *v = parent ? kr_ptr_step(&k.place, parent, p, n - 1) : nullptr;
    if (!v) return kr_op_fail(k, "%s %.*s not found", name, KR_PTR_SHOWN(p));
    if (yyjson_mut_is_obj(parent)) {
        if (!kr_obj_remove(&k.place, parent, p.tok(n - 1), p.tok_len(n - 1))) return kr_op_fail(k, "out of memory");
    } else {
        size_t at = 0;
        kr_ptr_index(p.tok(n - 1), p.tok_len(n - 1), &at);
        if (!kr_arr_unlink(&k.place, parent, at)) return kr_op_fail(k, "out of memory");
    }
    *out = v;
    return true;
}

// Whether pointer a is a proper prefix of b, token for token.
static bool kr_ptr_inside(const kr_ptr &outer, const kr_ptr &inner) {
    return inner.text_len > outer.text_len && memcmp(inner.text, outer.text, outer.text_len) == 0 &&
           inner.text[outer.text_len] == '/';
}

// Puts val in place of the value path names, which must be there: a member
// keeps its place (later members with its key go, as json_set does).
static bool kr_op_replace(kr_patcher &k, yyjson_mut_val *val) {
    const kr_ptr &p = k.path;
    size_t n = p.toks.len;
    if (!kr_op_find(k, p, "path")) return false;
    if (n == 0) return kr_set_root(&k.place, k.doc, val) || kr_op_fail(k, "out of memory");
    yyjson_mut_val *parent = kr_ptr_walk(&k.place, yyjson_mut_doc_get_root(k.doc), p, n - 1);
    if (yyjson_mut_is_arr(parent)) {
        size_t at = 0;
        kr_ptr_index(p.tok(n - 1), p.tok_len(n - 1), &at);
        return kr_arr_swap(&k.place, parent, at, val) || kr_op_fail(k, "out of memory");
    }
    yyjson_mut_val *key = yyjson_mut_strncpy(k.doc, p.tok(n - 1), p.tok_len(n - 1));
    if (!key || !kr_obj_put(&k.place, parent, key, val)) return kr_op_fail(k, "out of memory");
    return true;
}

static bool kr_op_value(kr_patcher &k, yyjson_val *opv, yyjson_mut_val **out) {
    yyjson_val *v = yyjson_obj_get(opv, "value");
    if (!v) return kr_op_fail(k, "missing \"value\"");
    *out = yyjson_val_mut_copy(k.doc, v); // iterative at any depth
    if (!*out) return kr_op_fail(k, "out of memory");
    return true;
}

static const char *const kr_op_names[] = {"add", "remove", "replace", "move", "copy", "test"};
enum { KR_OP_ADD, KR_OP_REMOVE, KR_OP_REPLACE, KR_OP_MOVE, KR_OP_COPY, KR_OP_TEST, KR_OP_COUNT };

static bool kr_op_run(kr_patcher &k, yyjson_val *opv) {
    k.op = "";
    if (!yyjson_is_obj(opv)) {
        kr_failf(KIVRANE_ERR_TYPE, "patch operation %zu: not an object", k.index);
        return false;
    }
    yyjson_val *name = yyjson_obj_get(opv, "op");
    if (!name || !yyjson_is_str(name)) {
        kr_failf(KIVRANE_ERR_ARGUMENT, "patch operation %zu: %s", k.index, name ? "\"op\" is not a string" : "missing \"op\"");
        return false;
    }
    int op = KR_OP_COUNT;
    for (int i = 0; i < KR_OP_COUNT; i++)
        if (strcmp(kr_op_names[i], kr_val_str(name)) == 0 &&
            strlen(kr_op_names[i]) == kr_val_len(name))
            op = i;
    if (op == KR_OP_COUNT) {
        kr_failf(KIVRANE_ERR_ARGUMENT, "patch operation %zu: unknown op \"%s\" (use add, remove, replace, move, copy or test)", k.index,
                      kr_val_str(name));
        return false;
    }
    k.op = kr_op_names[op];
    if (!kr_op_pointer(k, opv, "path", &k.path)) return false;
    if ((op == KR_OP_MOVE || op == KR_OP_COPY) && !kr_op_pointer(k, opv, "from", &k.from)) return false;
    yyjson_mut_val *val = nullptr, *old = nullptr;
    switch (op) {
    case KR_OP_ADD: return kr_op_value(k, opv, &val) && kr_op_add(k, val);
    case KR_OP_REMOVE: return kr_op_take(k, k.path, "path", &old);
    case KR_OP_REPLACE:
        // The target must be there; then it is an add over it.
        return kr_op_value(k, opv, &val) && kr_op_replace(k, val);
    case KR_OP_MOVE:
        if (!kr_op_find(k, k.from, "from")) return false;
        if (k.from.text_len == k.path.text_len && memcmp(k.from.text, k.path.text, k.path.text_len) == 0) return true;
        if (kr_ptr_inside(k.from, k.path))
            return kr_op_fail(k, "path %.*s lies inside from %.*s", KR_PTR_SHOWN(k.path), KR_PTR_SHOWN(k.from));
        return kr_op_take(k, k.from, "from", &old) && kr_op_add(k, old);
    case KR_OP_COPY: {
        yyjson_mut_val *src = kr_op_find(k, k.from, "from");
        if (!src) return false;
        val = kr_mut_clone(k.doc, src);
        return val ? kr_op_add(k, val) : kr_op_fail(k, "out of memory");
    }
    default: {
        yyjson_val *want = yyjson_obj_get(opv, "value");
        if (!want) return kr_op_fail(k, "missing \"value\"");
        yyjson_mut_val *have = kr_op_find(k, k.path, "path");
        if (!have) return false;
        int eq = kr_json_equal(have, want);
        if (eq < 0) return kr_op_fail(k, "out of memory");
        return eq ? true : kr_op_fail(k, "path %.*s does not hold the value", KR_PTR_SHOWN(k.path));
    }
    }
}

// The operations edit the document in place, each change noted first, and a
// failure puts the noted changes back: no copy of the document is made for
// the sake of a failure (a loaded one is copied once into its mutable form,
// giving its pages back as it goes, as any edit does). This buys
// bench/patch_peers.py's patch rows about 80 MB of memory touched (the
// second copy of the 30 MB records) and a patch of a few operations on a
// large edited document the copy of all of it. KR_SIMPLE works on a copy of
// the document instead, which a failure drops.
static int kr_patch_run(const char *patch) {
    if (!kr_need_doc_read()) return -1;
    kr_doc_ptr parsed(kr_read_arg(patch, "patch"));
    if (!parsed) return -1;
    yyjson_val *ops = yyjson_doc_get_root(parsed.get());
    if (!yyjson_is_arr(ops)) {
        kr_fail(KIVRANE_ERR_TYPE, "patch is not an array of operations");
        return -1;
    }
    if (!kr_val_len(ops)) return 0;
#ifdef KR_SIMPLE
    kr_mut_doc_ptr work;
    {
        kr_snapshot_ptr snap(kr_take_snapshot());
        if (!snap) return -1;
        work.reset(yyjson_doc_mut_copy(snap.get(), &kr_alc));
    }
    if (!work) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory (deep copy)");
        return -1;
    }
    yyjson_mut_doc *doc = work.get();
#else
    if (!kr_doc_make_mut()) return -1;
    yyjson_mut_doc *doc = kr_doc;
#endif
    kr_patcher k;
    k.doc = doc;
    k.index = 0;
    size_t i, n;
    yyjson_val *opv;
    yyjson_arr_foreach(ops, i, n, opv) {
        k.index = i;
        if (!kr_op_run(k, opv)) {
            kr_undo_all(&k.place, doc); // the document as it was (in KR_SIMPLE, a copy about to go)
            return -1;
        }
    }
#ifdef KR_SIMPLE
    kr_doc_install(work.release(), KR_DEPTH_UNKNOWN);
#else
    kr_doc_changed();
#endif
    return 0;
}

// What a patch leaves in the pools (the values it replaced or removed, and
// on a failure what it built) stays until the storage is settled.
int kr_impl_patch(const char *patch) {
    kr_err_clear();
    int rc = kr_patch_run(patch);
    kr_doc_settle();
    return rc;
}

// SPDX-License-Identifier: MIT
// The storage of an edited document. yyjson's mutable document never frees a
// value: one that an edit replaces or removes stays in the document's pools
// until the whole document goes, so a host editing one document for ever
// would grow for ever. After an edit, once the pools hold more bytes that no
// value uses than bytes in use, the live values are copied into fresh pools
// and the old ones freed.
#include "document.h"

// The pools are measured through yyjson 0.12's own fields (chunk lists and
// cursors); another version may lay them out otherwise.
#if YYJSON_VERSION_MAJOR != 0 || YYJSON_VERSION_MINOR != 12
#error "compact.cpp reads the pool fields of yyjson 0.12"
#endif

// What the current document's pools held when last looked at (document.h's
// kr_storage, a part of the document record), which kr_doc_install starts
// afresh (kr_storage_reset).
#define kr_store (kr_cur->store)

// Bytes the pools have handed out (yyjson_internal.cpp says how).
static size_t kr_pool_used(const yyjson_mut_doc *doc) { return kr_mut_pool_used(doc, &kr_store.vals, &kr_store.strs); }

static size_t kr_at_least_floor(size_t n) { return n > KR_COMPACT_FLOOR ? n : KR_COMPACT_FLOOR; }

void kr_storage_reset(const yyjson_mut_doc *doc) {
    kr_store.vals = {nullptr, 0};
    kr_store.strs = {nullptr, 0};
    // A document just installed was mostly just copied: what it uses is live.
    size_t used = doc ? kr_pool_used(doc) : 0;
    kr_store.live = used;
    kr_store.check_at = used + kr_at_least_floor(used);
}

// The figures of the live values: their count and their strings' bytes.
namespace { // this file only
struct kr_usage {
    size_t vals;
    size_t str_bytes; // each string's bytes and its NUL, keys included
};
// One container being walked, or being copied: the next member of src (its
// key in an object), how many are left, and in a copy the container made for
// it with the first and last members linked so far.
struct kr_copy_frame {
    const yyjson_mut_val *next;
    size_t left;
    yyjson_mut_val *dst, *first, *last;
    bool obj;
};
} // namespace

static size_t kr_usage_bytes(const kr_usage &u) { return u.vals * sizeof(yyjson_mut_val) + u.str_bytes; }

static bool kr_has_str(const yyjson_mut_val *v) {
    yyjson_type t = kr_val_type(v);
    return t == YYJSON_TYPE_STR || t == YYJSON_TYPE_RAW;
}

static kr_copy_frame kr_frame_of(const yyjson_mut_val *ctn, yyjson_mut_val *dst) {
    size_t n = kr_val_len(ctn);
    bool obj = kr_val_is_obj(ctn);
    const yyjson_mut_val *last = n ? kr_val_last(ctn) : nullptr;
    const yyjson_mut_val *first = last ? (obj ? kr_val_next_key(last) : kr_val_link(last)) : nullptr;
    return {first, n, dst, nullptr, nullptr, obj};
}

// Quiet. The figures of the values reachable from root, at any depth (a work
// stack of one record per open container); false when memory for the stack
// runs out.
static bool kr_mut_usage(const yyjson_mut_val *root, kr_usage *u) {
    *u = {0, 0};
    if (!root) return true;
    u->vals = 1;
    u->str_bytes = kr_has_str(root) ? kr_val_len(root) + 1 : 0;
    if (!kr_val_is_ctn(root)) return true;
    kr_vec<kr_copy_frame> stack;
    if (!stack.push(kr_frame_of(root, nullptr))) return false;
    while (stack.len) {
        kr_copy_frame &f = stack.back();
        if (!f.left) {
            stack.len--;
            continue;
        }
        const yyjson_mut_val *key = f.obj ? f.next : nullptr;
        const yyjson_mut_val *val = f.obj ? kr_val_link(f.next) : f.next;
        f.left--;
        f.next = kr_val_link(val);
        if (key) {
            u->vals++;
            u->str_bytes += kr_val_len(key) + 1;
        }
        u->vals++;
        if (kr_has_str(val)) u->str_bytes += kr_val_len(val) + 1;
        if (kr_val_is_ctn(val) && kr_val_len(val) &&
            !stack.push(kr_frame_of(val, nullptr)))
            return false;
    }
    return true;
}

size_t kr_mut_live_bytes(const yyjson_mut_val *root) {
    kr_usage u;
    return kr_mut_usage(root, &u) ? kr_usage_bytes(u) : SIZE_MAX;
}

// Quiet. A node of doc with v's tag and payload and a copy of its string; a
// container keeps its length, its members to be linked by the copy. NULL when
// memory runs out.
static yyjson_mut_val *kr_copy_node(yyjson_mut_doc *doc, const yyjson_mut_val *v) {
    yyjson_mut_val *m = kr_mut_node_like(doc, v);
    if (!m) return nullptr;
    if (kr_has_str(v)) {
        // The tag keeps the string's flags (the reader's no-escape mark), so
        // the copy prints as the original did.
        const char *copy = kr_mut_strncpy(doc, kr_val_str(v), kr_val_len(v));
        if (!copy) return nullptr;
        kr_val_set_str_ptr(m, copy);
    } else if (kr_val_is_ctn(v)) {
        kr_val_set_last(m, nullptr);
    }
    return m;
}

// Closes a copied container: the members' ring, and the container pointing
// at its last member (the last key in an object), as yyjson links them.
static void kr_close_copy(kr_copy_frame &f) {
    if (!f.last) return;
    kr_val_set_link(f.obj ? kr_val_link(f.last) : f.last, f.first);
    kr_val_set_last(f.dst, f.last);
}

// Quiet. A fresh document holding a copy of root (whose figures are u) in
// pools made to its size, at any depth; NULL when memory runs out, nothing
// of it left behind. The same values in the same order, every tag as it was
// (duplicate keys, raw numbers and non-finite ones included).
static yyjson_mut_doc *kr_mut_compact_copy(const yyjson_mut_val *root, const kr_usage &u) {
    kr_mut_doc_ptr owned(yyjson_mut_doc_new(&kr_alc));
    yyjson_mut_doc *doc = owned.get();
    if (!doc) return nullptr;
    // One chunk each, of the size the values need: a request the pool cannot
    // take (a size past its bounds) leaves it growing as it would.
    (void)yyjson_mut_doc_set_val_pool_size(doc, u.vals);
    if (u.str_bytes) (void)yyjson_mut_doc_set_str_pool_size(doc, u.str_bytes);
    yyjson_mut_val *copy = kr_copy_node(doc, root);
    if (!copy) return nullptr;
    kr_vec<kr_copy_frame> stack;
    if (kr_val_is_ctn(root) && kr_val_len(root) &&
        !stack.push(kr_frame_of(root, copy)))
        return nullptr;
    while (stack.len) {
        kr_copy_frame &f = stack.back();
        if (!f.left) {
            kr_close_copy(f);
            stack.len--;
            continue;
        }
        const yyjson_mut_val *key = f.obj ? f.next : nullptr;
        const yyjson_mut_val *val = f.obj ? kr_val_link(f.next) : f.next;
        f.left--;
        f.next = kr_val_link(val);
        yyjson_mut_val *k = nullptr;
        if (key && !(k = kr_copy_node(doc, key))) return nullptr;
        yyjson_mut_val *v = kr_copy_node(doc, val);
        if (!v) return nullptr;
        yyjson_mut_val *member = k ? k : v;
        if (k) kr_val_set_link(k, v);
        if (f.last) {
            kr_val_set_link(f.obj ? kr_val_link(f.last) : f.last, member);
        } else {
            f.first = member;
        }
        f.last = member;
        // f is not used after the push, which may move the stack.
        if (kr_val_is_ctn(val) && kr_val_len(val) &&
            !stack.push(kr_frame_of(val, v)))
            return nullptr;
    }
    yyjson_mut_doc_set_root(doc, copy);
    return owned.release();
}

void kr_doc_settle(void) {
    yyjson_mut_doc *doc = kr_doc;
    // A host holding values of the lent document would be left with pointers
    // into freed pools.
    if (!doc || kr_doc_is_lent()) return;
    size_t used = kr_pool_used(doc);
    if (used < kr_store.check_at) return;
    yyjson_mut_val *root = yyjson_mut_doc_get_root(doc);
    if (!root) return;
    kr_usage u;
    size_t live = kr_store.live, dropped = 0;
    if (kr_mut_usage(root, &u)) {
        live = kr_usage_bytes(u);
        // Strings that two values share count twice here, so the live figure
        // may pass the pools' own.
        dropped = used > live ? used - live : 0;
        // The looks lie a floor of growth apart at least, so a copy made
        // gives back half a floor or more.
        if (dropped > live) {
            if (yyjson_mut_doc *copy = kr_mut_compact_copy(root, u)) {
                kr_store.compactions++;
                kr_doc_replace_storage(copy); // starts the accounting afresh
                return;
            }
            // Out of memory: the document stays as it was, and the copy is
            // tried again after as much growth again.
        }
    }
    // The next look when the dropped bytes could first pass the live ones,
    // and not before the pools have grown by a quarter of the live size: a
    // walk of the live values is then paid for by that many bytes of edits.
    size_t gap = live > dropped ? live - dropped : 0;
    kr_store.live = live;
    kr_store.check_at = used + kr_at_least_floor(gap > live / 4 ? gap : live / 4);
}

kr_storage_figures kr_doc_storage(void) {
    kr_storage_figures f = {0, kr_store.live, kr_store.check_at, kr_store.compactions};
    if (kr_doc) f.used = kr_pool_used(kr_doc);
    return f;
}

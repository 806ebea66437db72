// SPDX-License-Identifier: MIT
// Nesting depths, and the immutable snapshots readers work on, taken by a
// route that survives any depth.
#include <stdlib.h>

#include "document.h"

size_t kr_imut_depth(const yyjson_val *root) {
    if (!root) return 0;
    // Values are stored in document order; a container's subtree ends where
    // its next sibling begins, so a stack of those ends gives the depth. Runs
    // of scalars (and keys) up to the innermost end are skipped in a tight
    // loop: this walk is part of every load.
    kr_vec<const yyjson_val *> ends;
    const yyjson_val *v = root;
    const yyjson_val *end = kr_val_after((yyjson_val *)root);
    size_t max = 0;
    for (;;) {
        const yyjson_val *stop = ends.len ? ends.back() : end;
        while (v < stop && !kr_val_is_ctn(v)) v = kr_val_step(v);
        if (v >= stop) {
            if (!ends.len) return max;
            ends.len--;
            continue;
        }
        if (!ends.push(kr_val_after((yyjson_val *)v))) return KR_DEPTH_UNKNOWN;
        if (ends.len > max) max = ends.len;
        v = kr_val_step(v);
    }
}

size_t kr_mut_depth(const yyjson_mut_val *root) {
    if (!root || !yyjson_mut_is_ctn((yyjson_mut_val *)root)) return 0;
    // One frame per open container: its last child (where the circular list
    // ends) and the child to visit next.
    struct frame {
        yyjson_mut_val *last, *next;
        bool obj;
    };
    kr_vec<frame> stack;
    size_t max = 0;
    auto open = [&](yyjson_mut_val *ctn) {
        bool obj = yyjson_mut_is_obj(ctn);
        yyjson_mut_val *last = kr_val_len(ctn) ? kr_val_last(ctn) : nullptr;
        yyjson_mut_val *first = last ? (obj ? kr_val_next_key(last) : kr_val_link(last)) : nullptr;
        if (!stack.push({last, first, obj})) return false;
        if (stack.len > max) max = stack.len;
        return true;
    };
    if (!open((yyjson_mut_val *)root)) return KR_DEPTH_UNKNOWN;
    while (stack.len) {
        frame &f = stack.back();
        if (!f.next) {
            stack.len--;
            continue;
        }
        // In an object the list runs key, value, key, ...; the container points at the last key.
        yyjson_mut_val *val = f.obj ? kr_val_link(f.next) : f.next;
        bool at_last = f.next == f.last;
        f.next = at_last ? nullptr : kr_val_link(val);
        if (yyjson_mut_is_ctn(val) && !open(val)) return KR_DEPTH_UNKNOWN;
    }
    return max;
}

yyjson_doc *kr_mut_doc_snapshot(yyjson_mut_doc *doc, size_t depth) {
    if (!doc || !yyjson_mut_doc_get_root(doc)) return nullptr;
    if (depth == KR_DEPTH_UNKNOWN) depth = kr_mut_depth(yyjson_mut_doc_get_root(doc));
    if (depth < KR_SAFE_RECURSION_DEPTH) return yyjson_mut_doc_imut_copy(doc, &kr_alc);
    // yyjson's copy recurses once per level; its writer and reader do not.
    // (An unknown depth, from a walk that ran out of memory, lands here too.)
    // The flags keep every value as it is (non-finite numbers, raw bytes,
    // numbers kept as written).
    size_t len = 0;
    char *text = yyjson_mut_write_opts(doc, YYJSON_WRITE_ALLOW_INF_AND_NAN | YYJSON_WRITE_ALLOW_INVALID_UNICODE,
                                       nullptr, &len, nullptr);
    if (!text) return nullptr;
    yyjson_doc *copy = yyjson_read_opts(
        text, len, YYJSON_READ_ALLOW_INF_AND_NAN | YYJSON_READ_ALLOW_INVALID_UNICODE | YYJSON_READ_BIGNUM_AS_RAW,
        &kr_alc, nullptr);
    free(text);
    return copy;
}

yyjson_doc *kr_doc_snapshot(void) {
    if (!kr_doc_ensure()) return nullptr;
    if (yyjson_doc *imut = kr_doc_imut()) return imut;
    return kr_mut_doc_snapshot(kr_doc, kr_doc_depth_now());
}

void kr_snapshot_free(yyjson_doc *snap) {
    if (snap != kr_doc_imut()) yyjson_doc_free(snap);
}

yyjson_doc *kr_take_snapshot(void) {
    yyjson_doc *snap = kr_doc_snapshot();
    if (!snap) kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
    return snap;
}

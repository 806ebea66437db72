// SPDX-License-Identifier: MIT
// The one place that knows how yyjson lays out its values and documents.
//
// yyjson's public functions check for NULL and for the type at every call;
// the walks here call these once per value, on values they know, so they
// read the fields directly. Everything that does so is below (inline: the
// printer and the readers call them per value, and a call across files
// would cost more than the read) or in yyjson_internal.cpp (whole-document
// work: pool accounting, documents built by hand). The rest of the library
// uses yyjson's public interface and these routines only, so an upgrade of
// yyjson is checked here and nowhere else.
//
// What the layout gives, and the routines rely on:
// - A value is a tag (type, subtype, and the length of a string or container
//   above the low byte) and a payload (a number, a string's bytes, or where
//   a container's members are).
// - An immutable document's values lie in one array in document order: a
//   container is followed by its members, an object's keys each followed by
//   their value, so the values of a subtree are contiguous and the next
//   value in document order is the next slot (kr_val_step).
// - A mutable container points at its last member; members are a ring
//   linked through next, an object's running key, value, key, value.
#ifndef KIVRANE_YYJSON_INTERNAL_H
#define KIVRANE_YYJSON_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <yyjson.h>

// Written for this yyjson: its value and document records and its unsafe
// routines are not a stable interface. A new version means reading its
// header's "Implementation" sections against this file and yyjson_internal.cpp.
static_assert(YYJSON_VERSION_HEX == 0x000C00,
              "yyjson_internal.h is written for yyjson 0.12.0: check its value layout before building");

// ---- reading a value of either form (v not NULL) ----

inline uint8_t kr_val_tag(const yyjson_val *v) { return unsafe_yyjson_get_tag((void *)v); }
inline uint8_t kr_val_tag(const yyjson_mut_val *v) { return unsafe_yyjson_get_tag((void *)v); }
inline yyjson_type kr_val_type(const yyjson_val *v) { return unsafe_yyjson_get_type((void *)v); }
inline yyjson_type kr_val_type(const yyjson_mut_val *v) { return unsafe_yyjson_get_type((void *)v); }
inline yyjson_subtype kr_val_subtype(const yyjson_val *v) { return unsafe_yyjson_get_subtype((void *)v); }
inline yyjson_subtype kr_val_subtype(const yyjson_mut_val *v) { return unsafe_yyjson_get_subtype((void *)v); }
// Members of a container, bytes of a string or raw number.
inline size_t kr_val_len(const yyjson_val *v) { return unsafe_yyjson_get_len((void *)v); }
inline size_t kr_val_len(const yyjson_mut_val *v) { return unsafe_yyjson_get_len((void *)v); }
inline bool kr_val_is_ctn(const yyjson_val *v) { return unsafe_yyjson_is_ctn((void *)v); }
inline bool kr_val_is_ctn(const yyjson_mut_val *v) { return unsafe_yyjson_is_ctn((void *)v); }
inline bool kr_val_is_obj(const yyjson_val *v) { return unsafe_yyjson_is_obj((void *)v); }
inline bool kr_val_is_obj(const yyjson_mut_val *v) { return unsafe_yyjson_is_obj((void *)v); }
inline bool kr_val_is_str(const yyjson_val *v) { return unsafe_yyjson_is_str((void *)v); }
// The bytes of a string, a key or a raw number (a number kept as written).
inline const char *kr_val_str(const yyjson_val *v) { return v->uni.str; }
inline const char *kr_val_str(const yyjson_mut_val *v) { return v->uni.str; }
inline bool kr_val_bool(const yyjson_val *v) { return unsafe_yyjson_get_bool((void *)v); }
inline uint64_t kr_val_uint(const yyjson_val *v) { return unsafe_yyjson_get_uint((void *)v); }
inline int64_t kr_val_sint(const yyjson_val *v) { return unsafe_yyjson_get_sint((void *)v); }
inline double kr_val_real(const yyjson_val *v) { return unsafe_yyjson_get_real((void *)v); }
inline bool kr_val_bool(const yyjson_mut_val *v) { return unsafe_yyjson_get_bool((void *)v); }
inline double kr_val_real(const yyjson_mut_val *v) { return unsafe_yyjson_get_real((void *)v); }
// A number's text as yyjson's writer gives it (public routines).
inline char *kr_val_write_number(const yyjson_val *v, char *buf) { return yyjson_write_number(v, buf); }
inline char *kr_val_write_number(const yyjson_mut_val *v, char *buf) { return yyjson_mut_write_number(v, buf); }
// Same tag (type, subtype, length) and same payload bits: for scalars of
// the same type, a cheap first test of equality.
inline bool kr_val_same_tag(const yyjson_val *a, const yyjson_val *b) { return a->tag == b->tag; }
inline bool kr_val_same_payload(const yyjson_val *a, const yyjson_val *b) { return a->uni.u64 == b->uni.u64; }
// The payload as it lies (a number's integer or real bits, per its subtype):
// both forms hold it in the same union, so a comparison can read either.
inline yyjson_val_uni kr_val_payload(const yyjson_val *v) { return v->uni; }
inline yyjson_val_uni kr_val_payload(const yyjson_mut_val *v) { return v->uni; }

// A scalar or key of either form seen as an immutable value: the two forms
// share a scalar's tag and payload (yyjson's own number writer reads a
// mutable value so), which lets one writer print both. Not for containers.
inline yyjson_val *kr_val_scalar_view(yyjson_val *v) { return v; }
inline yyjson_val *kr_val_scalar_view(yyjson_mut_val *v) { return (yyjson_val *)(void *)v; }

// ---- the immutable layout ----

// The first member of a non-empty container (its first key in an object).
inline yyjson_val *kr_val_first(yyjson_val *ctn) { return unsafe_yyjson_get_first(ctn); }
// The slot past v and everything inside it: its next sibling, or the end
// of its container.
inline yyjson_val *kr_val_after(yyjson_val *v) { return unsafe_yyjson_get_next(v); }
inline const yyjson_val *kr_val_after(const yyjson_val *v) { return unsafe_yyjson_get_next((yyjson_val *)v); }
// The next value in document order (into a container, past a scalar).
inline yyjson_val *kr_val_step(yyjson_val *v) { return v + 1; }
inline const yyjson_val *kr_val_step(const yyjson_val *v) { return v + 1; }
// Slots of v's subtree, v included.
inline size_t kr_val_slots(const yyjson_val *v) { return (size_t)(kr_val_after(v) - v); }
// A key's value, the key after it, the element after e.
inline yyjson_val *kr_val_key_value(yyjson_val *key) { return key + 1; }
inline yyjson_val *kr_val_next_key(yyjson_val *key) { return unsafe_yyjson_get_next(key + 1); }
inline yyjson_val *kr_val_next_elem(yyjson_val *e) { return unsafe_yyjson_get_next(e); }
// Whether an array holds scalars only, so element i lies at first + i (its
// subtree is its members' slots and its own, which 0.12 keeps as an offset).
inline bool kr_val_arr_is_flat(yyjson_val *arr) { return unsafe_yyjson_arr_is_flat(arr); }

// ---- the mutable layout ----

// The last member of a non-empty container (the last key in an object).
inline yyjson_mut_val *kr_val_last(const yyjson_mut_val *ctn) { return (yyjson_mut_val *)ctn->uni.ptr; }
inline yyjson_mut_val *kr_val_first(const yyjson_mut_val *ctn) {
    yyjson_mut_val *last = kr_val_last(ctn);
    return unsafe_yyjson_is_obj((void *)ctn) ? last->next->next : last->next;
}
inline yyjson_mut_val *kr_val_key_value(const yyjson_mut_val *key) { return key->next; }
inline yyjson_mut_val *kr_val_next_key(const yyjson_mut_val *key) { return key->next->next; }
inline yyjson_mut_val *kr_val_next_elem(const yyjson_mut_val *e) { return e->next; }
// The link from a member (or key) to the one after it.
inline yyjson_mut_val *kr_val_link(const yyjson_mut_val *v) { return v->next; }

// ---- editing a mutable array in place ----
// The ring and the length in the tag are all an array is in 0.12 (no index,
// no cached size elsewhere), so keeping both right keeps the array sound.

// Sets a container's member count in its tag, its type and subtype kept.
inline void kr_val_set_len(yyjson_mut_val *ctn, size_t n) { unsafe_yyjson_set_len(ctn, n); }
// Links val into arr's ring after prev (prev NULL: arr is empty and val
// goes alone), as arr's last member when at_end, and counts it.
inline void kr_mut_arr_link_after(yyjson_mut_val *arr, yyjson_mut_val *prev, yyjson_mut_val *val, bool at_end) {
    size_t n = kr_val_len(arr);
    if (!prev) {
        val->next = val;
        arr->uni.ptr = val;
    } else {
        val->next = prev->next;
        prev->next = val;
        if (at_end) arr->uni.ptr = val;
    }
    kr_val_set_len(arr, n + 1);
}
// Unlinks node, which follows prev in arr's ring (prev is node when node is
// alone), prev becoming the last when node was, and uncounts it.
inline void kr_mut_arr_unlink(yyjson_mut_val *arr, yyjson_mut_val *prev, yyjson_mut_val *node) {
    size_t n = kr_val_len(arr);
    prev->next = node->next;
    if (node == kr_val_last(arr)) arr->uni.ptr = prev;
    kr_val_set_len(arr, n - 1);
}
// Puts val in node's place in arr's ring (node follows prev; val goes alone
// when node was), the count kept.
inline void kr_mut_arr_swap(yyjson_mut_val *arr, yyjson_mut_val *prev, yyjson_mut_val *node, yyjson_mut_val *val) {
    if (kr_val_len(arr) == 1) {
        val->next = val;
    } else {
        val->next = node->next;
        prev->next = val;
    }
    if (node == kr_val_last(arr)) arr->uni.ptr = val;
}

// ---- building values by hand ----

// Links: v's next, a container's last member (NULL for an empty one).
inline void kr_val_set_link(yyjson_mut_val *v, yyjson_mut_val *next) { v->next = next; }
inline void kr_val_set_last(yyjson_mut_val *ctn, yyjson_mut_val *last) { ctn->uni.ptr = last; }
// A string's bytes (the tag and its length as they are).
inline void kr_val_set_str_ptr(yyjson_mut_val *v, const char *s) { v->uni.str = s; }
// dst becomes src's tag and payload: a scalar whose string bytes stay where
// src's are, or a container sharing src's members (either form from either).
template <typename D, typename S> inline void kr_val_copy_node(D *dst, const S *src) {
    dst->tag = src->tag;
    dst->uni.u64 = src->uni.u64;
}
// Only the tag: the type and length of src over dst, dst's payload kept
// (a string written over dst's own bytes).
inline void kr_val_copy_tag(yyjson_val *dst, const yyjson_val *src) { dst->tag = src->tag; }
// Quiet. A fresh node of doc with v's tag and payload (v of either form).
// NULL when memory runs out.
template <typename V> inline yyjson_mut_val *kr_mut_node_like(yyjson_mut_doc *doc, const V *v) {
    yyjson_mut_val *m = unsafe_yyjson_mut_val(doc, 1);
    if (m) kr_val_copy_node(m, v);
    return m;
}
// Quiet. A copy of n bytes at s (and a NUL) in doc's string pool; NULL
// when memory runs out.
inline char *kr_mut_strncpy(yyjson_mut_doc *doc, const char *s, size_t n) {
    return unsafe_yyjson_mut_strncpy(doc, s, n);
}
// Quiet. n fresh nodes of doc, contiguous; NULL when memory runs out.
inline yyjson_mut_val *kr_mut_nodes(yyjson_mut_doc *doc, size_t n) { return unsafe_yyjson_mut_val(doc, n); }

// Immutable scalars: type|subtype with a payload of 64 bits, a signed
// integer, a real, a string of n bytes; a string marked as needing no
// escapes, which the writer then copies unlooked at.
inline void kr_val_init(yyjson_val *v, uint8_t type, uint64_t payload) {
    v->tag = type;
    v->uni.u64 = payload;
}
inline void kr_val_init_sint(yyjson_val *v, int64_t i) {
    v->tag = YYJSON_TYPE_NUM | YYJSON_SUBTYPE_SINT;
    v->uni.i64 = i;
}
inline void kr_val_init_real(yyjson_val *v, double d) {
    v->tag = YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL;
    v->uni.f64 = d;
}
inline void kr_val_init_str(yyjson_val *v, const char *s, size_t n) {
    v->tag = ((uint64_t)n << YYJSON_TAG_BIT) | YYJSON_TYPE_STR;
    v->uni.str = s;
}
inline void kr_val_mark_plain(yyjson_val *v) { v->tag |= YYJSON_SUBTYPE_NOESC; }
// A string's bytes moved to s (its tag, length and marks as they are).
inline void kr_val_set_str_ptr(yyjson_val *v, const char *s) { v->uni.str = s; }
// An immutable container of n members whose subtree takes slots slots
// (itself included), its members laid out after it.
inline void kr_val_init_ctn(yyjson_val *v, yyjson_type type, size_t n, size_t slots) {
    v->tag = ((uint64_t)n << YYJSON_TAG_BIT) | type;
    v->uni.ofs = slots * sizeof(yyjson_val);
}

// ---- immutable documents built by hand (yyjson_internal.cpp) ----

// Bytes before the first value in a block holding a document and its
// values, aligned as yyjson's reader aligns them.
#define KR_BUILT_DOC_HEADER \
    ((sizeof(yyjson_doc) + sizeof(yyjson_val) - 1) / sizeof(yyjson_val) * sizeof(yyjson_val))
// The values of the document whose block is block.
inline yyjson_val *kr_built_doc_vals(void *block) { return (yyjson_val *)(void *)((char *)block + KR_BUILT_DOC_HEADER); }
// Makes block (KR_BUILT_DOC_HEADER bytes, then nvals values from root on,
// from alc) a document yyjson_doc_free frees through alc: strings, when
// not NULL, is a block of alc that it frees too; string_bytes is what its
// strings take with their NULs, which a mutable copy sizes its string pool
// by.
yyjson_doc *kr_built_doc_finish(void *block, const yyjson_alc *alc, size_t nvals, char *strings,
                                size_t string_bytes);

// The block an immutable document's strings lie in when the reader made one
// (NULL when they lie in the text read in place), and the bytes its strings
// take there.
const void *kr_doc_string_block(const yyjson_doc *doc);
size_t kr_doc_string_bytes(const yyjson_doc *doc);

// ---- a mutable document's pools (yyjson_internal.cpp) ----

// What a pool held when last summed: the newest chunk and the bytes of all.
struct kr_pool_sum {
    const void *head;
    size_t bytes;
};
// Bytes doc's pools have handed out: their chunks less what is left at the
// end of the newest of each. vals and strs keep the sums between calls.
size_t kr_mut_pool_used(const yyjson_mut_doc *doc, kr_pool_sum *vals, kr_pool_sum *strs);

#endif

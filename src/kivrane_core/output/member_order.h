// SPDX-License-Identifier: MIT
// The member order of the sorted forms (member_order.cpp); internal.
#ifndef KIVRANE_MEMBER_ORDER_H
#define KIVRANE_MEMBER_ORDER_H

#include "output.h"

// One member of an object, as the sorted forms visit them, in either
// document kind.
template <typename V> struct kr_member_of {
    V *key, *val;
};
typedef kr_member_of<yyjson_mut_val> kr_member;
typedef kr_member_of<yyjson_val> kr_imut_member;

// The memory of the sorted forms: a work area, and for each of the first
// KR_SORT_LEVELS nesting levels the orders the last two objects sorted there
// came out in. An object whose keys equal one of those objects' keys (same
// count, same bytes, same places) takes that order again without sorting:
// the records of an array mostly hold the same keys in the same order, and
// their nested objects sit one level down, so a level remembers its own
// shapes whatever happens between. Records live a few levels down; deeper
// objects are sorted each time, which keeps this memory fixed in count.
#define KR_SORT_LEVELS 32
template <typename V> struct kr_member_sorter {
    // One member's key, in document order. head holds its first eight bytes
    // big-endian, zero past the end, so that comparing heads as numbers
    // orders keys as their bytes do.
    struct key {
        uint64_t head;
        const char *str;
        size_t len;
        V *k;
    };
    // One remembered object: its keys in document order, and the order of
    // its members as indices into them, equal keys already collapsed.
    struct shape {
        kr_vec<key> keys;
        kr_vec<size_t> order;
        bool known = false;
    };
    kr_vec<key> cur;        // the object being sorted
    kr_vec<size_t> order;   // its order, for an object at no remembered level
    shape shapes[KR_SORT_LEVELS][2];
    unsigned char newer[KR_SORT_LEVELS] = {}; // which slot of each level was filled last
};

// Appends the members of object obj to out in the sorted forms' order: keys
// in byte order (a shorter key before a longer one it begins), equal keys
// collapsed to the last of them in document order. level is obj's nesting
// level (the root's is 0), for the memory of s. false when memory runs out
// (out then holds what it held before, perhaps more room). The sorted copy
// and the sorted print both order members through it.
bool kr_sorted_members(yyjson_mut_val *obj, kr_vec<kr_member> *out, kr_member_sorter<yyjson_mut_val> *s,
                       size_t level);
bool kr_sorted_members(yyjson_val *obj, kr_vec<kr_imut_member> *out, kr_member_sorter<yyjson_val> *s,
                       size_t level);
// The same without a memory of earlier objects.
bool kr_sorted_members(yyjson_mut_val *obj, kr_vec<kr_member> *out);
bool kr_sorted_members(yyjson_val *obj, kr_vec<kr_imut_member> *out);

#endif

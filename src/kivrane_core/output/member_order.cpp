// SPDX-License-Identifier: MIT
// The order the sorted forms give an object's members: keys in byte order,
// equal keys collapsed to the last. The printer's sorted style and the
// sorted copy (format.cpp) both take it from here.
#include <string.h>

#include <algorithm>

#include "member_order.h"

namespace {

inline uint32_t kr_load_be32(const unsigned char *s) {
    uint32_t x;
    memcpy(&x, s, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    x = __builtin_bswap32(x);
#endif
    return x;
}

// The first eight bytes of a key as a big-endian number, zero past its end.
// Read in two loads of four bytes (overlapping in a key of fewer than eight)
// or, in a key shorter than four, three single bytes: never byte by byte.
inline uint64_t kr_key_head(const char *str, size_t n) {
    const unsigned char *s = (const unsigned char *)str;
    if (n >= 4) {
        size_t m = n < 8 ? n : 8;
        return (uint64_t)kr_load_be32(s) << 32 | (uint64_t)kr_load_be32(s + m - 4) << (64 - 8 * m);
    }
    if (n == 0) return 0;
    return (uint64_t)s[0] << 56 | (uint64_t)s[n / 2] << (56 - 8 * (n / 2)) | (uint64_t)s[n - 1] << (56 - 8 * (n - 1));
}

template <typename V> using kr_sort_key = typename kr_member_sorter<V>::key;

// Byte order over the whole key, then length: a key holding a NUL is neither
// cut at it nor merged with a different key that shares its prefix. Heads
// that differ decide at once: where one key has ended, its zero is below the
// other's byte there, or the heads are equal.
template <typename V> inline int kr_key_cmp(const kr_sort_key<V> &a, const kr_sort_key<V> &b) {
    if (a.head != b.head) return a.head < b.head ? -1 : 1;
    size_t m = a.len < b.len ? a.len : b.len;
    if (m > 8) {
        int c = memcmp(a.str + 8, b.str + 8, m - 8);
        if (c) return c;
    }
    return a.len == b.len ? 0 : a.len < b.len ? -1 : 1;
}

template <typename V> inline bool kr_key_same(const kr_sort_key<V> &a, const kr_sort_key<V> &b) {
    return a.head == b.head && a.len == b.len && (a.len <= 8 || a.str == b.str || memcmp(a.str + 8, b.str + 8, a.len - 8) == 0);
}

template <typename T> void kr_vec_swap(kr_vec<T> &a, kr_vec<T> &b) {
    T *d = a.data;
    size_t l = a.len, c = a.cap;
    a.data = b.data, a.len = b.len, a.cap = b.cap;
    b.data = d, b.len = l, b.cap = c;
}

// Sorts the indices of keys into order, ties by index (so the result is the
// stable one whichever sort runs), and keeps the last of each run of equal
// keys.
template <typename V> void kr_sort_order(const kr_vec<kr_sort_key<V>> &keys, kr_vec<size_t> *order) {
    size_t n = keys.len;
    size_t *o = order->data;
    for (size_t i = 0; i < n; i++) o[i] = i;
    const kr_sort_key<V> *k = keys.data;
    auto less = [k](size_t a, size_t b) {
        int c = kr_key_cmp<V>(k[a], k[b]);
        return c ? c < 0 : a < b;
    };
    if (n <= 16) {
        // Small objects, the common case.
        for (size_t i = 1; i < n; i++) {
            size_t m = o[i], j = i;
            for (; j > 0 && less(m, o[j - 1]); j--) o[j] = o[j - 1];
            o[j] = m;
        }
    } else {
        std::sort(o, o + n, less);
    }
    size_t kept = 0;
    for (size_t i = 0; i < n; i++)
        if (i + 1 == n || !kr_key_same<V>(k[o[i]], k[o[i + 1]])) o[kept++] = o[i];
    order->len = kept;
}

template <typename V> bool kr_sorted_members_of(V *obj, kr_vec<kr_member_of<V>> *out, kr_member_sorter<V> *s,
                                                size_t level) {
    typedef typename kr_member_sorter<V>::shape shape;
    size_t n = kr_val_len(obj), base = out->len;
    if (!out->reserve(base + n) || !s->cur.reserve(n)) return false;
    kr_sort_key<V> *cur = s->cur.data;
    V *k = n ? kr_val_first(obj) : nullptr;
    for (size_t i = 0; i < n; i++, k = kr_val_next_key(k)) {
        const char *str = kr_val_str(k);
        size_t len = kr_val_len(k);
        cur[i] = {kr_key_head(str, len), str, len, k};
    }
    s->cur.len = n;
    // The remembered orders buy bench/kivrane_bench's format sorted row on
    // records (one sort per shape, not per object); KR_SIMPLE sorts each.
#ifdef KR_SIMPLE
    shape *slots = nullptr;
    (void)level;
#else
    shape *slots = level < KR_SORT_LEVELS ? s->shapes[level] : nullptr;
#endif
    const shape *hit = nullptr;
    for (int j = 0; slots && j < 2 && !hit; j++) {
        const shape &sh = slots[s->newer[level] ^ j];
        if (!sh.known || sh.keys.len != n) continue;
        size_t i = 0;
        while (i < n && kr_key_same<V>(cur[i], sh.keys.data[i])) i++;
        if (i == n) hit = &sh;
    }
    const kr_vec<size_t> *order = hit ? &hit->order : nullptr;
    shape *fill = nullptr;
    if (!hit) {
        // Remembered in the older slot, in place of what it held.
        if (slots) fill = &slots[s->newer[level] ^ 1];
        kr_vec<size_t> *o = fill ? &fill->order : &s->order;
        if (!o->reserve(n)) return false;
        if (fill) fill->known = false;
        kr_sort_order<V>(s->cur, o);
        order = o;
    }
    kr_member_of<V> *dst = out->data + base;
    for (size_t i = 0; i < order->len; i++) {
        V *key = cur[order->data[i]].k;
        dst[i] = {key, kr_val_key_value(key)};
    }
    out->len = base + order->len;
    if (fill) {
        // The work area's keys become the slot's; its old ones the next work area.
        kr_vec_swap(fill->keys, s->cur);
        fill->known = true;
        s->newer[level] ^= 1;
    }
    return true;
}

} // namespace

bool kr_sorted_members(yyjson_mut_val *obj, kr_vec<kr_member> *out, kr_member_sorter<yyjson_mut_val> *s,
                       size_t level) {
    return kr_sorted_members_of(obj, out, s, level);
}

bool kr_sorted_members(yyjson_val *obj, kr_vec<kr_imut_member> *out, kr_member_sorter<yyjson_val> *s,
                       size_t level) {
    return kr_sorted_members_of(obj, out, s, level);
}

bool kr_sorted_members(yyjson_mut_val *obj, kr_vec<kr_member> *out) {
    kr_member_sorter<yyjson_mut_val> s;
    return kr_sorted_members_of(obj, out, &s, KR_SORT_LEVELS);
}

bool kr_sorted_members(yyjson_val *obj, kr_vec<kr_imut_member> *out) {
    kr_member_sorter<yyjson_val> s;
    return kr_sorted_members_of(obj, out, &s, KR_SORT_LEVELS);
}

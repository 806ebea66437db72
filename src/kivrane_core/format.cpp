// SPDX-License-Identifier: MIT
// Printing the whole document: pretty, minified, or minified with the keys of
// every object sorted (from a sorted deep copy; the document is never touched).
#include <string.h>

#include <algorithm>

#include "format.h"
#include "forms.h"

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
    shape *slots = level < KR_SORT_LEVELS ? s->shapes[level] : nullptr;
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

namespace {

// How the copy makes what it adds, for each kind it reads.
struct kr_from_mut : kr_mut_kind {
    static yyjson_mut_val *scalar(yyjson_mut_doc *doc, val *v) { return yyjson_mut_val_mut_copy(doc, v); }
    static yyjson_mut_val *key(yyjson_mut_doc *doc, val *k) {
        return yyjson_mut_strncpy(doc, kr_val_str(k), kr_val_len(k));
    }
};

// A scalar's tag and payload are all of it; a string's payload points at its
// bytes, which the source keeps, so sharing them copies nothing (the tag keeps
// the reader's mark of strings that need no escapes, which the writer uses).
struct kr_from_imut : kr_imut_kind {
    static yyjson_mut_val *scalar(yyjson_mut_doc *doc, val *v) { return kr_mut_node_like(doc, v); }
    static yyjson_mut_val *key(yyjson_mut_doc *doc, val *k) { return scalar(doc, k); }
};

// One open container of the copy. Objects take their sorted members from
// a shared stack (members[pos..end), released down to base when done);
// arrays walk their source elements directly.
template <typename K> struct kr_sort_frame {
    yyjson_mut_val *dst;
    bool obj;
    size_t pos, end, base;   // object
    typename K::val *next;   // array: next source element
    size_t left;             // array: elements still to copy
};

template <typename K> struct kr_sorter {
    typedef typename K::val val;
    yyjson_mut_doc *doc;
    kr_vec<kr_sort_frame<K>> stack;
    kr_vec<kr_member_of<val>> members;
    kr_member_sorter<val> sorter;
    size_t depth = 0;

    // Creates the empty copy of container src and pushes its frame.
    yyjson_mut_val *open(val *src) {
        kr_sort_frame<K> f = {};
        if (K::is_obj(src)) {
            f.dst = yyjson_mut_obj(doc);
            f.obj = true;
            f.base = f.pos = members.len;
            if (!f.dst || !kr_sorted_members(src, &members, &sorter, stack.len)) return nullptr;
            f.end = members.len;
        } else {
            size_t n = kr_val_len(src);
            f.dst = yyjson_mut_arr(doc);
            f.left = n;
            f.next = n ? K::first(src) : nullptr;
            if (!f.dst) return nullptr;
        }
        if (!stack.push(f)) return nullptr;
        if (stack.len > depth) depth = stack.len;
        return f.dst;
    }

    yyjson_mut_val *copy(val *root_src) {
        if (!root_src) return nullptr;
        if (!K::is_ctn(root_src)) return K::scalar(doc, root_src);
        yyjson_mut_val *root = open(root_src);
        if (!root) return nullptr;
        while (stack.len) {
            kr_sort_frame<K> &f = stack.back();
            yyjson_mut_val *parent = f.dst, *key = nullptr;
            val *src;
            if (f.obj) {
                if (f.pos == f.end) {
                    members.len = f.base;
                    stack.len--;
                    continue;
                }
                const kr_member_of<val> &m = members[f.pos++];
                src = m.val;
                key = K::key(doc, m.key);
                if (!key) return nullptr;
            } else {
                if (!f.left) {
                    stack.len--;
                    continue;
                }
                src = f.next;
                f.next = K::next_elem(src);
                f.left--;
            }
            // f is not used past this point: open() may move the stack.
            yyjson_mut_val *dst = K::is_ctn(src) ? open(src) : K::scalar(doc, src);
            if (!dst) return nullptr;
            if (key ? !yyjson_mut_obj_add(parent, key, dst) : !yyjson_mut_arr_append(parent, dst)) return nullptr;
        }
        return root;
    }
};

} // namespace

yyjson_mut_val *kr_sorted_mut(yyjson_mut_doc *doc, yyjson_mut_val *val) {
    if (!doc) return nullptr;
    kr_sorter<kr_from_mut> s;
    s.doc = doc;
    return s.copy(val);
}

yyjson_mut_val *kr_sorted_from_imut(yyjson_mut_doc *doc, yyjson_val *val) {
    if (!doc) return nullptr;
    kr_sorter<kr_from_imut> s;
    s.doc = doc;
    return s.copy(val);
}

// The number of values of an immutable value, for the copy's one block of
// values; a mutable value does not keep it.
static size_t kr_value_count(yyjson_mut_val *) { return 0; }
static size_t kr_value_count(yyjson_val *v) { return kr_val_slots(v); }

// A scratch document whose root is the sorted copy of root, or NULL; its
// nesting depth goes to *depth. The caller frees it (before the source, whose
// strings an immutable source's copy shares).
template <typename K> static yyjson_mut_doc *kr_sorted_scratch(typename K::val *root, size_t *depth) {
    if (!root) return nullptr;
    // As large as the document: the library's allocator keeps its page
    // faults few.
    kr_mut_doc_ptr scratch(yyjson_mut_doc_new(&kr_alc));
    if (!scratch) return nullptr;
    if (size_t n = kr_value_count(root)) (void)yyjson_mut_doc_set_val_pool_size(scratch.get(), n);
    kr_sorter<K> s;
    s.doc = scratch.get();
    yyjson_mut_val *copy = s.copy(root);
    if (!copy) return nullptr;
    yyjson_mut_doc_set_root(scratch.get(), copy);
    *depth = s.depth;
    return scratch.release();
}

extern "C" KR_API yyjson_doc *kr_sorted_copy_doc(yyjson_mut_val *root) {
    size_t depth = 0;
    kr_mut_doc_ptr scratch(kr_sorted_scratch<kr_from_mut>(root, &depth));
    if (!scratch) return nullptr;
    // The walk measured the depth, so the snapshot need not measure it again.
    return kr_mut_doc_snapshot(scratch.get(), depth);
}

const char *kr_impl_format(const char *mode) {
    kr_err_clear();
    if (!kr_need_doc_read()) return kr_empty;
    bool sorted = false;
    yyjson_write_flag flags;
    if (!mode || strcmp(mode, "pretty") == 0) {
        flags = YYJSON_WRITE_PRETTY;
    } else if (strcmp(mode, "minify") == 0) {
        flags = YYJSON_WRITE_NOFLAG;
    } else if (strcmp(mode, "sorted") == 0) {
        flags = YYJSON_WRITE_NOFLAG;
        sorted = true;
    } else {
        kr_failf(KIVRANE_ERR_ARGUMENT, "unknown format mode: %s (use pretty|minify|sorted)", mode);
        return kr_empty;
    }
    bool too_large = false;
    char *text;
    // A loaded document prints from the reader's form; so does its sorted
    // copy, which shares the document's strings.
    yyjson_val *iroot = kr_doc_imut_root();
    if (!iroot && !kr_doc_make_mut()) return kr_empty;
    yyjson_mut_val *root = iroot ? nullptr : yyjson_mut_doc_get_root(kr_doc);
    if (sorted) {
        // The scratch copy is written as it is: an immutable copy of it (what
        // kr_sorted_copy_doc adds) would print the same bytes at a third more cost.
        size_t depth;
        kr_mut_doc_ptr copy(iroot ? kr_sorted_scratch<kr_from_imut>(iroot, &depth)
                                  : kr_sorted_scratch<kr_from_mut>(root, &depth));
        if (!copy) {
            kr_fail(KIVRANE_ERR_MEMORY, "sort copy failed (memory)");
            return kr_empty;
        }
        text = kr_write_mut(yyjson_mut_doc_get_root(copy.get()), flags, nullptr, &too_large);
    } else {
        text = iroot ? kr_write_imut(iroot, flags, nullptr, &too_large) : kr_write_mut(root, flags, nullptr, &too_large);
    }
    // Otherwise a writer failure (memory, a non-finite number) leaves no message.
    if (!text) {
        if (too_large) kr_fail(KIVRANE_ERR_TOO_LARGE, "output too large (>64MB)");
        return kr_empty;
    }
    return kr_text_to_big(text);
}

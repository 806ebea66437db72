// SPDX-License-Identifier: MIT
// Printing the whole document: pretty, minified, or minified with the keys of
// every object sorted (from a sorted deep copy; the document is never touched).
#include <string.h>

#include <algorithm>

#include "format.h"

namespace {

// Byte order over the whole key, then length: a key holding a NUL is neither
// cut at it nor merged with a different key that shares its prefix.
template <typename M> bool kr_key_less(const M &a, const M &b) {
    size_t la = unsafe_yyjson_get_len(a.key), lb = unsafe_yyjson_get_len(b.key);
    int c = memcmp(a.key->uni.str, b.key->uni.str, la < lb ? la : lb);
    return c ? c < 0 : la < lb;
}

// Sorts the n members out holds from base on and keeps the last of each run
// of equal keys.
template <typename M> void kr_sort_segment(kr_vec<M> *out, size_t base, size_t n) {
    M *seg = out->data + base;
    // Stable, so among equal keys the last in document order comes
    // last; keeping only that one collapses duplicates to the last value.
    if (n <= 16) {
        // Small objects, the common case: no temporary buffer.
        for (size_t i = 1; i < n; i++) {
            M m = seg[i];
            size_t j = i;
            for (; j > 0 && kr_key_less(m, seg[j - 1]); j--) seg[j] = seg[j - 1];
            seg[j] = m;
        }
    } else {
        std::stable_sort(seg, seg + n, kr_key_less<M>);
    }
    size_t kept = 0;
    for (size_t i = 0; i < n; i++)
        if (i + 1 == n || !kr_same_key(seg[i].key, seg[i + 1].key)) seg[kept++] = seg[i];
    out->len = base + kept;
}

} // namespace

bool kr_sorted_members(yyjson_mut_val *obj, kr_vec<kr_member> *out) {
    size_t n = unsafe_yyjson_get_len(obj), base = out->len;
    if (!out->reserve(base + n)) return false;
    yyjson_mut_val *key = n ? ((yyjson_mut_val *)obj->uni.ptr)->next->next : nullptr;
    for (size_t i = 0; i < n; i++, key = key->next->next) out->push({key, key->next});
    kr_sort_segment(out, base, n);
    return true;
}

bool kr_sorted_members(yyjson_val *obj, kr_vec<kr_imut_member> *out) {
    size_t n = unsafe_yyjson_get_len(obj), base = out->len;
    if (!out->reserve(base + n)) return false;
    yyjson_val *key = n ? unsafe_yyjson_get_first(obj) : nullptr;
    for (size_t i = 0; i < n; i++, key = unsafe_yyjson_get_next(key + 1)) out->push({key, key + 1});
    kr_sort_segment(out, base, n);
    return true;
}

namespace {

// How the copy reads its source and makes what it adds, for each kind.
struct kr_from_mut {
    typedef yyjson_mut_val val;
    static bool is_ctn(val *v) { return yyjson_mut_is_ctn(v); }
    static bool is_obj(val *v) { return yyjson_mut_is_obj(v); }
    static val *first_elem(val *a) { return ((val *)a->uni.ptr)->next; }
    static val *next_elem(val *e) { return e->next; }
    static yyjson_mut_val *scalar(yyjson_mut_doc *doc, val *v) { return yyjson_mut_val_mut_copy(doc, v); }
    static yyjson_mut_val *key(yyjson_mut_doc *doc, val *k) {
        return yyjson_mut_strncpy(doc, k->uni.str, unsafe_yyjson_get_len(k));
    }
};

// A scalar's tag and payload are all of it; a string's payload points at its
// bytes, which the source keeps, so sharing them copies nothing (the tag keeps
// the reader's mark of strings that need no escapes, which the writer uses).
struct kr_from_imut {
    typedef yyjson_val val;
    static bool is_ctn(val *v) { return yyjson_is_ctn(v); }
    static bool is_obj(val *v) { return yyjson_is_obj(v); }
    static val *first_elem(val *a) { return unsafe_yyjson_get_first(a); }
    static val *next_elem(val *e) { return unsafe_yyjson_get_next(e); }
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
    size_t depth = 0;

    // Creates the empty copy of container src and pushes its frame.
    yyjson_mut_val *open(val *src) {
        kr_sort_frame<K> f = {};
        if (K::is_obj(src)) {
            f.dst = yyjson_mut_obj(doc);
            f.obj = true;
            f.base = f.pos = members.len;
            if (!f.dst || !kr_sorted_members(src, &members)) return nullptr;
            f.end = members.len;
        } else {
            size_t n = unsafe_yyjson_get_len(src);
            f.dst = yyjson_mut_arr(doc);
            f.left = n;
            f.next = n ? K::first_elem(src) : nullptr;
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
static size_t kr_value_count(yyjson_val *v) { return (size_t)(unsafe_yyjson_get_next(v) - v); }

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

extern "C" KR_API const char *json_format(const char *mode) {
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
        kr_set_errorf("unknown format mode: %s (use pretty|minify|sorted)", mode);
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
            kr_set_error("sort copy failed (memory)");
            return kr_empty;
        }
        text = kr_write_mut(yyjson_mut_doc_get_root(copy.get()), flags, nullptr, &too_large);
    } else {
        text = iroot ? kr_write_imut(iroot, flags, nullptr, &too_large) : kr_write_mut(root, flags, nullptr, &too_large);
    }
    // Otherwise a writer failure (memory, a non-finite number) leaves no message.
    if (!text) {
        if (too_large) kr_set_error("output too large (>64MB)");
        return kr_empty;
    }
    return kr_text_to_big(text);
}

// SPDX-License-Identifier: MIT
// Printing the whole document: pretty, minified, or minified with the keys of
// every object sorted (from a sorted deep copy; the document is never touched).
#include <string.h>

#include "format.h"
#include "output/forms.h"
#include "output/member_order.h"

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

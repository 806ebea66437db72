// SPDX-License-Identifier: MIT
// The two forms a document may be in, seen through one interface, so that
// one walk reads both: a loaded document is read in the reader's immutable
// form, an edited one in its mutable form, and neither is copied to be read.
// The readers that take either form (the printer, the CSV export, the sorted
// forms) are templates over these records and nothing else of the forms;
// every other reader takes the immutable view (kr_doc_snapshot).
#ifndef KIVRANE_FORMS_H
#define KIVRANE_FORMS_H

#include "output.h"

struct kr_imut_kind {
    typedef yyjson_val val;
    static bool is_ctn(val *v) { return yyjson_is_ctn(v); }
    static bool is_obj(val *v) { return yyjson_is_obj(v); }
    static size_t len(val *v) { return kr_val_len(v); }
    // The first element, or first key, of a non-empty container; then the
    // next of each in turn, and a key's value.
    static val *first(val *v) { return kr_val_first(v); }
    static val *key_value(val *key) { return kr_val_key_value(key); }
    static val *next_elem(val *e) { return kr_val_next_elem(e); }
    static val *next_key(val *key) { return kr_val_next_key(key); }
    // The JSON text of v: within the output limit (kr_write_imut), or
    // yyjson's writer as it is.
    static char *write_capped(val *v, size_t *len, bool *too_large) { return kr_write_imut(v, 0, len, too_large); }
    static char *write(val *v, size_t *len, yyjson_write_err *err) {
        return yyjson_val_write_opts(v, 0, nullptr, len, err);
    }
};

struct kr_mut_kind {
    typedef yyjson_mut_val val;
    static bool is_ctn(val *v) { return yyjson_mut_is_ctn(v); }
    static bool is_obj(val *v) { return yyjson_mut_is_obj(v); }
    static size_t len(val *v) { return kr_val_len(v); }
    static val *first(val *v) { return kr_val_first(v); }
    static val *key_value(val *key) { return kr_val_key_value(key); }
    static val *next_elem(val *e) { return kr_val_next_elem(e); }
    static val *next_key(val *key) { return kr_val_next_key(key); }
    static char *write_capped(val *v, size_t *len, bool *too_large) { return kr_write_mut(v, 0, len, too_large); }
    static char *write(val *v, size_t *len, yyjson_write_err *err) {
        return yyjson_mut_val_write_opts(v, 0, nullptr, len, err);
    }
};

// Calls f(j, key, value) for each member of object obj, in order.
template <typename K, typename F> inline void kr_each_member(typename K::val *obj, F f) {
    size_t n = K::len(obj);
    typename K::val *key = n ? K::first(obj) : nullptr;
    for (size_t j = 0; j < n; j++, key = K::next_key(key)) f(j, key, K::key_value(key));
}
// Calls f(element) for each element of array arr, in order.
template <typename K, typename F> inline void kr_each_element(typename K::val *arr, F f) {
    size_t n = K::len(arr);
    typename K::val *el = n ? K::first(arr) : nullptr;
    for (size_t i = 0; i < n; i++, el = K::next_elem(el)) f(el);
}

#endif

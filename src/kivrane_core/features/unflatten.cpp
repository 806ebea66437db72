// SPDX-License-Identifier: MIT
// Unflattening: a flattened object's members, each a path and its value,
// built back into the document they came from.
//
// The flattened object lists leaves in document order, so the members of
// any one object or array arrive together: a step only ever continues the
// container's last member or starts its next one. Looking at the last member
// alone keeps the build linear at any width and depth.
#include <stdio.h>
#include <string.h>

#include "features.h"
#include "kivrane_stream.h"

namespace { // this file only
struct kr_unflat_step {
    bool index;
    size_t n;         // the index
    const char *key;  // the key's bytes: in the member key, or in the decoded buffer
    size_t len;
};
} // namespace

// The steps of a bare path: a first key without its point (or a bracket
// step), then .key, [N] and ["key"] steps. Quoted keys are decoded into
// *decoded, which must not move while the steps are used: it is sized once
// for the whole path. false with the offset of the fault in *at.
static bool kr_unflat_steps(const char *s, size_t len, kr_vec<kr_unflat_step> *steps, kr_vec<char> *decoded,
                            size_t *at) {
    steps->len = 0;
    decoded->len = 0;
    if (!decoded->reserve(len + 1)) {
        *at = SIZE_MAX;
        return false;
    }
    size_t i = 0;
    while (i < len || steps->len == 0) {
        kr_unflat_step st = {false, 0, nullptr, 0};
        *at = i;
        if (i < len && s[i] == '[') {
            i++;
            if (i < len && s[i] == '"') {
                size_t klen = 0;
                bool cut = false;
                const char *end = nullptr, *bad = nullptr;
                char *out = decoded->data + decoded->len;
                int rc = kr_decode_quoted(s + i, out, len + 1 - decoded->len, &klen, &cut, &end, &bad);
                if (rc != KR_QUOTED_OK || cut || end > s + len) {
                    if (bad) *at = (size_t)(bad - s);
                    return false;
                }
                decoded->len += klen;
                st.key = out;
                st.len = klen;
                i = (size_t)(end - s);
            } else {
                size_t from = i;
                while (i < len && s[i] >= '0' && s[i] <= '9') {
                    size_t d = (size_t)(s[i] - '0');
                    st.n = st.n > (SIZE_MAX - d) / 10 ? SIZE_MAX : st.n * 10 + d;
                    i++;
                }
                if (i == from) {
                    *at = i;
                    return false;
                }
                st.index = true;
            }
            if (i >= len || s[i] != ']') {
                *at = i;
                return false;
            }
            i++;
        } else {
            if (steps->len) {
                if (i >= len || s[i] != '.') return false;
                i++;
            }
            size_t from = i;
            while (i < len && s[i] != '.' && s[i] != '[') i++;
            if (i == from) { // an empty key is written [""]
                *at = i;
                return false;
            }
            st.key = s + from;
            st.len = i - from;
        }
        if (!steps->push(st)) {
            *at = SIZE_MAX;
            return false;
        }
    }
    return true;
}

// The last member's value of an object (and its key in *key), or the last
// element of an array; NULL when empty.
static yyjson_mut_val *kr_last_of(yyjson_mut_val *ctn, yyjson_mut_val **key) {
    if (!kr_val_len(ctn)) return nullptr;
    yyjson_mut_val *last = kr_val_last(ctn);
    if (yyjson_mut_is_obj(ctn)) {
        *key = last;
        return kr_val_key_value(last);
    }
    return last;
}

static yyjson_mut_val *kr_new_ctn(yyjson_mut_doc *doc, const kr_unflat_step &next) {
    return next.index ? yyjson_mut_arr(doc) : yyjson_mut_obj(doc);
}

// Places one member's value. false after the message (or with *memory set).
static bool kr_unflat_place(yyjson_mut_doc *doc, yyjson_val *mkey, yyjson_val *value,
                            const kr_vec<kr_unflat_step> &steps, bool *memory) {
    const char *name = kr_val_str(mkey);
    yyjson_mut_val *cur = yyjson_mut_doc_get_root(doc);
    if (!cur) {
        cur = kr_new_ctn(doc, steps[0]);
        if (!cur) return !(*memory = true);
        yyjson_mut_doc_set_root(doc, cur);
    }
    for (size_t i = 0; i < steps.len; i++) {
        const kr_unflat_step &st = steps[i];
        bool last = i + 1 == steps.len;
        if (st.index != yyjson_mut_is_arr(cur)) {
            kr_failf(KIVRANE_ERR_ARGUMENT, "member \"%s\": an index step where an object is, or a key step where an array is", name);
            return false;
        }
        yyjson_mut_val *lkey = nullptr, *lval = kr_last_of(cur, &lkey);
        size_t size = kr_val_len(cur);
        bool same;
        if (st.index) {
            if (st.n > size || (st.n + 1 < size)) {
                if (st.n > size) {
                    kr_failf(KIVRANE_ERR_ARGUMENT, "member \"%s\": index %zu is not the next of its array (size %zu)", name, st.n, size);
                } else {
                    kr_failf(KIVRANE_ERR_ARGUMENT, "member \"%s\": names the value of an earlier member again", name);
                }
                return false;
            }
            same = st.n + 1 == size;
        } else {
            same = lkey && kr_key_equal(kr_val_str(lkey), kr_val_len(lkey), st.key, st.len);
        }
        if (same) {
            if (last) {
                kr_failf(KIVRANE_ERR_ARGUMENT, "member \"%s\": names the value of an earlier member again", name);
                return false;
            }
            if (!yyjson_mut_is_ctn(lval)) {
                kr_failf(KIVRANE_ERR_ARGUMENT, "member \"%s\": runs into the value of an earlier member", name);
                return false;
            }
            cur = lval;
            continue;
        }
        yyjson_mut_val *child = last ? yyjson_val_mut_copy(doc, value) : kr_new_ctn(doc, steps[i + 1]);
        if (!child) return !(*memory = true);
        bool ok;
        if (st.index) {
            ok = yyjson_mut_arr_append(cur, child);
        } else {
            yyjson_mut_val *k = yyjson_mut_strncpy(doc, st.key, st.len);
            ok = k && yyjson_mut_obj_add(cur, k, child);
        }
        if (!ok) return !(*memory = true);
        cur = child;
    }
    return true;
}

int kr_impl_unflatten(const char *text) {
    kr_err_clear();
    kr_doc_ptr parsed(kr_read_arg(text, "flattened"));
    if (!parsed) return -1;
    yyjson_val *flat = yyjson_doc_get_root(parsed.get());
    if (!yyjson_is_obj(flat)) {
        kr_fail(KIVRANE_ERR_TYPE, "flattened text is not an object");
        return -1;
    }
    kr_mut_doc_ptr doc(yyjson_mut_doc_new(&kr_alc));
    if (!doc) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return -1;
    }
    size_t n = yyjson_obj_size(flat);
    kr_vec<kr_unflat_step> steps;
    kr_vec<char> decoded;
    bool memory = false;
    size_t i, m;
    yyjson_val *key, *val;
    yyjson_obj_foreach(flat, i, m, key, val) {
        const char *s = kr_val_str(key);
        size_t len = kr_val_len(key), at = 0;
        if (len == 1 && s[0] == '$') {
            if (n != 1) {
                kr_fail(KIVRANE_ERR_ARGUMENT, "member \"$\": \"$\" stands for the whole document and goes alone");
                return -1;
            }
            yyjson_mut_val *whole = yyjson_val_mut_copy(doc.get(), val);
            if (!whole) {
                kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
                return -1;
            }
            yyjson_mut_doc_set_root(doc.get(), whole);
            break;
        }
        if (!kr_unflat_steps(s, len, &steps, &decoded, &at)) {
            if (at == SIZE_MAX) kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            else kr_failf(KIVRANE_ERR_ARGUMENT, "member \"%s\": not a path (at byte %zu)", s, at);
            return -1;
        }
        if (!kr_unflat_place(doc.get(), key, val, steps, &memory)) {
            if (memory) kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return -1;
        }
    }
    if (!yyjson_mut_doc_get_root(doc.get())) {
        yyjson_mut_val *empty = yyjson_mut_obj(doc.get());
        if (!empty) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return -1;
        }
        yyjson_mut_doc_set_root(doc.get(), empty);
    }
    kr_doc_install(doc.release(), KR_DEPTH_UNKNOWN);
    return 0;
}

// SPDX-License-Identifier: MIT
// JSON Pointers: their grammar, and reading the current document by one.
#include <stdio.h>
#include <string.h>

#include "pointer.h"

// Decodes text (len bytes, any of them NUL) into tokens: "" is the root,
// anything else is '/' followed by tokens separated by '/', with ~1 for '/'
// and ~0 for '~' and no other '~' escape.
kr_ptr_fault kr_ptr_parse(kr_ptr *p, const char *text, size_t len) {
    p->text = text;
    p->text_len = len;
    p->buf.len = 0;
    p->toks.len = 0;
    if (len == 0) return KR_PTR_OK;
    if (text[0] != '/') return KR_PTR_NO_SLASH;
    if (!p->buf.reserve(len)) return KR_PTR_MEMORY;
    size_t i = 1;
    for (;;) {
        kr_ptr_tok t = {p->buf.len, 0};
        while (i < len && text[i] != '/') {
            char c = text[i++];
            if (c == '~') {
                if (i >= len || (text[i] != '0' && text[i] != '1')) return KR_PTR_BAD_ESCAPE;
                c = text[i++] == '0' ? '~' : '/';
            }
            p->buf.data[p->buf.len++] = c; // never more bytes than the text
        }
        t.len = p->buf.len - t.off;
        if (!p->toks.push(t)) return KR_PTR_MEMORY;
        if (i >= len) return KR_PTR_OK;
        i++; // the '/'
    }
}

// An array index token: "0" or digits without a leading zero. *out is
// SIZE_MAX for one too large to be any index. false for anything else
// (including "-", which callers handle where it means the end).
bool kr_ptr_index(const char *t, size_t n, size_t *out) {
    if (n == 0 || (n > 1 && t[0] == '0')) return false;
    size_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (t[i] < '0' || t[i] > '9') return false;
        size_t d = (size_t)(t[i] - '0');
        v = v > (SIZE_MAX - d) / 10 ? SIZE_MAX : v * 10 + d;
    }
    *out = v;
    return true;
}

// ---- the current document by pointer ----

// The message for a pointer that does not parse; false.
static bool kr_ptr_refuse(const kr_ptr &p, kr_ptr_fault f) {
    if (f == KR_PTR_MEMORY) kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
    else if (f == KR_PTR_NO_SLASH) kr_failf(KIVRANE_ERR_ARGUMENT, "pointer %.*s: a pointer is empty or starts with '/'", (int)p.text_len, p.text);
    else kr_failf(KIVRANE_ERR_ARGUMENT, "pointer %.*s: '~' stands only in ~0 or ~1", (int)p.text_len, p.text);
    return false;
}

static bool kr_ptr_begin(kr_ptr *p, const char *pointer) {
    if (!kr_need_doc_read()) return false;
    if (!pointer) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "null pointer");
        return false;
    }
    kr_ptr_fault f = kr_ptr_parse(p, pointer, strlen(pointer));
    return f == KR_PTR_OK || kr_ptr_refuse(*p, f);
}

// A value of the current document in either of its forms.
namespace { // this file only
struct kr_any {
    yyjson_val *imut;
    yyjson_mut_val *mut;
    bool is_obj() const { return imut ? yyjson_is_obj(imut) : yyjson_mut_is_obj(mut); }
    bool is_arr() const { return imut ? yyjson_is_arr(imut) : yyjson_mut_is_arr(mut); }
    size_t size() const { return imut ? yyjson_get_len(imut) : yyjson_mut_get_len(mut); }
    explicit operator bool() const { return imut || mut; }
};
} // namespace

static kr_any kr_any_root(void) {
    yyjson_val *root = kr_doc_imut_root();
    return {root, root ? nullptr : yyjson_mut_doc_get_root(kr_doc)};
}

// The value token i names in v (the first member with its key, the element
// at its index), or nothing.
static kr_any kr_any_step(const kr_any &v, const kr_ptr &p, size_t i) {
    const char *t = p.tok(i);
    size_t n = p.tok_len(i), k;
    if (v.is_obj()) return {v.imut ? yyjson_obj_getn(v.imut, t, n) : nullptr, v.imut ? nullptr : yyjson_mut_obj_getn(v.mut, t, n)};
    if (v.is_arr() && kr_ptr_index(t, n, &k) && k < v.size())
        return {v.imut ? yyjson_arr_get(v.imut, k) : nullptr, v.imut ? nullptr : yyjson_mut_arr_get(v.mut, k)};
    return {nullptr, nullptr};
}

const char *kr_impl_pointer_get(const char *pointer) {
    kr_err_clear();
    kr_ptr p;
    if (!kr_ptr_begin(&p, pointer)) return kr_empty;
    kr_any v = kr_any_root();
    for (size_t i = 0; v && i < p.toks.len; i++) v = kr_any_step(v, p, i);
    if (!v) {
        kr_failf(KIVRANE_ERR_NOT_FOUND, "pointer %s not found", pointer);
        return kr_empty;
    }
    return kr_text_to_big(v.imut ? kr_write_imut_text(v.imut, YYJSON_WRITE_NOFLAG, nullptr)
                                 : kr_write_mut_text(v.mut, YYJSON_WRITE_NOFLAG, nullptr));
}

const char *kr_impl_pointer_path(const char *pointer) {
    kr_err_clear();
    kr_ptr p;
    if (!kr_ptr_begin(&p, pointer)) return kr_empty;
    kr_buf b;
    kr_buf_init(&b, 64);
    kr_buf_append(&b, "$", 1);
    kr_any v = kr_any_root();
    size_t n = p.toks.len;
    for (size_t i = 0; i < n; i++) {
        const char *t = p.tok(i);
        size_t len = p.tok_len(i), k = 0;
        bool last = i + 1 == n;
        if (v.is_obj()) {
            kr_buf_append_key_step(&b, t, len);
        } else if (v.is_arr() && last && len == 1 && t[0] == '-') {
            kr_buf_appendf(&b, "[%zu]", v.size()); // the end: no element there yet
        } else if (v.is_arr() && kr_ptr_index(t, len, &k)) {
            if (k > (size_t)INT64_MAX) k = (size_t)INT64_MAX; // named by no path either
            kr_buf_appendf(&b, "[%zu]", k);
        } else if (v.is_arr() && last) {
            kr_buf_free(&b);
            kr_failf(KIVRANE_ERR_TYPE, "pointer %s: \"%.*s\" is not an array index", pointer, (int)len, t);
            return kr_empty;
        } else {
            kr_buf_free(&b);
            kr_failf(KIVRANE_ERR_NOT_FOUND, "pointer %s not found", pointer);
            return kr_empty;
        }
        if (!last) v = kr_any_step(v, p, i);
    }
    return kr_buf_to_big(&b);
}

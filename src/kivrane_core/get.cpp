// SPDX-License-Identifier: MIT
// Reading one value by path: as minified JSON text, or a string as its own text.
#include <string.h>

#include "core.h"
#include "print.h"

// The value at path, in whichever form the current document is: a loaded
// document is read in the reader's form, with no copy at all.
struct kr_found {
    yyjson_val *imut;
    yyjson_mut_val *mut;
    explicit operator bool() const { return imut || mut; }
    bool is_str() const { return imut ? yyjson_is_str(imut) : yyjson_mut_is_str(mut); }
    const char *str() const { return imut ? yyjson_get_str(imut) : yyjson_mut_get_str(mut); }
    size_t len() const { return imut ? yyjson_get_len(imut) : yyjson_mut_get_len(mut); }
};

// The value at path in the current document, or nothing after writing the
// message (no document, a malformed path, nothing there). any: a path of any
// length, as the uncapped routes write them.
template <bool any = false> static kr_found kr_get_value(const char *path) {
    kr_found f = {nullptr, nullptr};
    if (!kr_need_doc_read()) return f;
    if (!(any ? kr_parse_path_any(path) : kr_parse_path(path))) return f;
    // One value needs no immutable copy of the whole document: the walk and
    // the writer find and print the same value in either form.
    if (yyjson_val *root = kr_doc_imut_root()) f.imut = kr_nav(root);
    else f.mut = kr_nav_mut(yyjson_mut_doc_get_root(kr_doc));
    if (!f) kr_failf(KIVRANE_ERR_NOT_FOUND, "path not found: %s", path);
    return f;
}

// The value as minified JSON text in the output buffer.
static const char *kr_get_json(const kr_found &f) {
    return kr_text_to_big(f.imut ? kr_write_imut_text(f.imut, YYJSON_WRITE_NOFLAG, nullptr)
                                 : kr_write_mut_text(f.mut, YYJSON_WRITE_NOFLAG, nullptr));
}

const char *kr_impl_get(const char *path) {
    kr_err_clear();
    kr_found val = kr_get_value(path);
    return val ? kr_get_json(val) : kr_empty;
}

const char *kr_impl_extract(const char *path) { return json_get(path); }

const char *kr_impl_get_long_path(const char *path) {
    kr_err_clear();
    kr_found val = kr_get_value<true>(path);
    return val ? kr_get_json(val) : kr_empty;
}

const char *kr_impl_get_text(const char *path) {
    kr_err_clear();
    kr_found val = kr_get_value(path);
    if (!val) return kr_empty;
    if (!val.is_str()) return kr_get_json(val);
    const char *str = val.str();
    size_t len = val.len();
    // A C string would end at the NUL and hand back less than the value.
    if (len && memchr(str, '\0', len)) {
        kr_failf(KIVRANE_ERR_TYPE, "path %s: string holds a NUL character", path);
        return kr_empty;
    }
    // The room kr_fill_big asks for, so the same 64 MiB rule holds.
    char *out = kr_bigbuf_get(len + 1);
    if (!out) return kr_empty;
    if (len) memcpy(out, str, len);
    out[len] = '\0';
    return out;
}

// The same value through the streaming printer: no 64 MiB ceiling, and the
// layouts of json_write_fd. The path is checked before the style, as
// json_save checks its own arguments before the style.
int kr_impl_get_fd(int fd, const char *path, const char *style) {
    kr_err_clear();
    kr_found val = kr_get_value<true>(path);
    if (!val) return -1;
    kr_print_style st;
    if (!kr_print_style_parse(style, &st)) return -1;
    kr_fdout o;
    if (!kr_fdout_open(&o, fd)) return -1;
    bool ok = val.imut ? kr_print_imut_styled(&o, val.imut, &st, true) : kr_print_mut(&o, val.mut, &st);
    if (!ok || !kr_fdout_flush(&o)) return -1;
    return 0;
}

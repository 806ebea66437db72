// SPDX-License-Identifier: MIT
// Reading one value by path: as minified JSON text, or a string as its own text.
#include <stdint.h>
#include <string.h>

#include "features.h"
#include "output/print.h"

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

const char *kr_impl_extract(const char *path) { return kr_impl_get(path); }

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
// The value at path printed in style into o, which open has started (a
// descriptor, or a counter): json_get_fd and json_printed_size are one walk.
template <typename Open>
static bool kr_get_print(kr_fdout *o, const char *path, const char *style, Open open) {
    kr_found val = kr_get_value<true>(path);
    if (!val) return false;
    kr_print_style st;
    if (!kr_print_style_parse(style, &st)) return false;
    if (!open(o)) return false;
    bool ok = val.imut ? kr_print_imut_styled(o, val.imut, &st, true) : kr_print_mut(o, val.mut, &st);
    return ok && kr_fdout_flush(o);
}

int kr_impl_get_fd(int fd, const char *path, const char *style) {
    kr_err_clear();
    kr_fdout o;
    return kr_get_print(&o, path, style, [fd](kr_fdout *out) { return kr_fdout_open(out, fd); }) ? 0 : -1;
}

// A bound on any printed form of the loaded document in style st, from
// figures known without walking the printer: the text it was read from
// (R bytes), its number of values (V) and its depth (D). Minified, no value
// takes more than 8 times the bytes it was read from (a string or a key
// never grows, escapes being no longer than the text's own; the longest
// growth of a number is "1e20" printed as "100000000000000000000.0"). The
// pretty form adds, for each value, at most a line end and its indent
// before it, ": " for a member and a line end and an indent before a
// container's closing bracket. 0 when there is no such bound (an edited
// document), or when it would not fit in 63 bits.
static uint64_t kr_printed_bound(const kr_print_style &st) {
    yyjson_doc *doc = kr_doc_imut();
    if (!doc) return 0;
    unsigned __int128 read = yyjson_doc_get_read_size(doc), values = yyjson_doc_get_val_count(doc);
    size_t depth = kr_doc_depth_now();
    if (depth == KR_DEPTH_UNKNOWN) return 0;
    unsigned __int128 unit = !st.pretty ? 0 : st.tab ? 1 : (unsigned)st.indent;
    unsigned __int128 bound = 8 * read + values * (3 + 2 * unit * depth) + 1;
    return bound > (unsigned __int128)INT64_MAX ? 0 : (uint64_t)bound;
}

long long kr_impl_printed_size(const char *path, const char *style, long long at_most) {
    kr_err_clear();
    if (at_most >= 0) {
        // Where the bound alone shows that the form fits, the printer need not
        // run: most documents are far from a form too large to write.
        kr_print_style st;
        if (kr_get_value<true>(path) && kr_print_style_parse(style, &st)) {
            uint64_t bound = kr_printed_bound(st);
            if (bound && bound <= (uint64_t)at_most) return (long long)bound;
        }
        kr_err_clear();
    }
    kr_fdout o;
    uint64_t bound = at_most < 0 ? UINT64_MAX : (uint64_t)at_most;
    bool ok = kr_get_print(&o, path, style, [bound](kr_fdout *out) { return kr_fdout_open_counter(out, bound); });
    return ok || o.stopped ? (long long)o.written : -1;
}

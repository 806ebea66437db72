// Reading one value by path, as minified JSON text.
#include "core.h"

extern "C" KR_API const char *json_get(const char *path) {
    kr_err_clear();
    if (!kr_need_doc_read()) return kr_empty;
    if (!kr_parse_path(path)) return kr_empty;
    // One value needs no immutable copy of the whole document: the walk and
    // the writer find and print the same value in whichever form it is.
    yyjson_val *ival = nullptr;
    yyjson_mut_val *val = nullptr;
    if (yyjson_val *iroot = kr_doc_imut_root()) ival = kr_nav(iroot);
    else val = kr_nav_mut(yyjson_mut_doc_get_root(kr_doc));
    if (!val && !ival) {
        kr_set_errorf("path not found: %s", path);
        return kr_empty;
    }
    bool too_large = false;
    char *text = ival ? kr_write_imut(ival, YYJSON_WRITE_NOFLAG, nullptr, &too_large)
                      : kr_write_mut(val, YYJSON_WRITE_NOFLAG, nullptr, &too_large);
    if (!text) {
        kr_set_error(too_large ? "output too large (>64MB)" : "internal: json write failed");
        return kr_empty;
    }
    return kr_text_to_big(text);
}

extern "C" KR_API const char *json_extract(const char *path) { return json_get(path); }

// Reading one value by path, as minified JSON text.
#include "core.h"

extern "C" KR_API const char *json_get(const char *path) {
    kr_err_clear();
    if (!kr_doc_ensure()) {
        kr_set_error("no document loaded");
        return kr_empty;
    }
    if (!kr_parse_path(path)) return kr_empty;
    yyjson_doc *snap = kr_doc_snapshot();
    if (!snap) {
        kr_set_error("out of memory");
        return kr_empty;
    }
    yyjson_val *val = kr_nav(yyjson_doc_get_root(snap));
    if (!val) {
        kr_set_errorf("path not found: %s", path);
        yyjson_doc_free(snap);
        return kr_empty;
    }
    char *text = kr_val_write_text(val, YYJSON_WRITE_NOFLAG);
    yyjson_doc_free(snap);
    if (!text) return kr_empty;
    bool ok = kr_fill_big(text);
    free(text);
    return ok ? kr_bigbuf.data : kr_empty;
}

extern "C" KR_API const char *json_extract(const char *path) { return json_get(path); }

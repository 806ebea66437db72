// SPDX-License-Identifier: MIT
// The JSONPath routes: a node a JSON Lines row on a descriptor.
#include "jsonpath.h"
#include "output/rows.h"

namespace {

int kr_jp_row(void *ctx, const char *path, size_t path_len, yyjson_val *val) {
    kr_rows *r = (kr_rows *)ctx;
    bool ok = kr_rows_field(r, "path", true) && kr_rows_text(r, path, path_len) && kr_rows_field(r, "value", false) &&
              kr_rows_value(r, val) && kr_rows_end(r);
    return !ok;
}

} // namespace

bool kr_jsonpath_start(const char *expr, kr_jp_prog *prog, kr_snapshot_ptr *snap) {
    if (!expr) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "jsonpath: no expression");
        return false;
    }
    if (!kr_jp_read(expr, strlen(expr), prog) || !kr_need_doc_read()) return false;
    snap->reset(kr_take_snapshot());
    return *snap != nullptr;
}

// One route for the descriptor and the callback: the rows go where r was
// readied to send them.
static long long kr_jsonpath_route(kr_rows *r, int fd, const char *expr) {
    kr_err_clear();
    kr_jp_prog prog;
    kr_snapshot_ptr snap;
    if (!kr_jsonpath_start(expr, &prog, &snap)) return -1;
    kr_fdout o;
    if (!kr_rows_begin(r, &o, fd)) return -1;
    // Strings of the reader's own form are known to be UTF-8.
    r->strict = snap.get() == kr_doc_imut();
    bool ok = kr_jp_run(&prog, yyjson_doc_get_root(snap.get()), true, kr_jp_row, r);
    if (r->each) {
        // A run that failed with a message of its own (a pattern too large
        // met in the document) keeps it.
        if (!ok && !r->stopped && !r->failed && kr_err[0]) return -1;
        return kr_rows_each_result(r, ok && kr_fdout_flush(&o));
    }
    if (!ok || r->failed || !kr_fdout_flush(&o)) return -1;
    return r->count;
}

long long kr_impl_jsonpath_fd(int fd, const char *expr) {
    kr_rows r;
    return kr_jsonpath_route(&r, fd, expr);
}

long long kr_impl_jsonpath_each(const char *expr, kivrane_row_fn fn, void *ctx) {
    kr_rows r;
    kr_rows_each(&r, KIVRANE_ROW_JSONPATH, fn, ctx);
    return kr_jsonpath_route(&r, -1, expr);
}

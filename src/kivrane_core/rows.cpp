// SPDX-License-Identifier: MIT
// The descriptor side of the row sinks: JSON Lines fields.
#include "rows.h"

#include <string.h>

// Writes JSON Lines rows piece by piece to a kr_fdout: kr_rows_open first, then fields and their
// values in turn, then kr_rows_end to close each line. Each write's result passes through
// kr_rows_ok, so one failure stays in failed until the next open, even if later writes succeed.
static bool kr_rows_ok(kr_rows *r, bool ok) {
    if (!ok) r->failed = true;
    return ok;
}

bool kr_rows_open(kr_rows *r, kr_fdout *o, int fd) {
    r->out = o;
    r->count = 0;
    r->failed = false;
    r->strict = false;
    return kr_rows_ok(r, kr_fdout_open(o, fd));
}

// name goes out unescaped, so it must need no JSON escaping; "path" as first field gives {"path":
// and later ,"path":.
bool kr_rows_field(kr_rows *r, const char *name, bool first) {
    kr_fdout *o = r->out;
    return kr_rows_ok(r, kr_fdout_put(o, first ? "{\"" : ",\"", 2) && kr_fdout_put(o, name, strlen(name)) &&
                             kr_fdout_put(o, "\":", 2));
}

static const kr_print_style kr_rows_minified = {false, false, 0, false, false};

// strict must be set after kr_rows_open, which clears it.
bool kr_rows_value(kr_rows *r, yyjson_val *v) {
    return kr_rows_ok(r, v ? kr_print_imut_styled(r->out, v, &kr_rows_minified, r->strict)
                           : kr_fdout_put(r->out, "null", 4));
}

bool kr_rows_text(kr_rows *r, const char *s, size_t n) { return kr_rows_ok(r, kr_print_str(r->out, s, n)); }

bool kr_rows_path(kr_rows *r, const kr_path *p, bool first) {
    if (p->failed) {
        kr_set_error("out of memory");
        r->failed = true;
        return false;
    }
    return kr_rows_field(r, "path", first) && kr_rows_text(r, p->text, p->len);
}

bool kr_rows_put(kr_rows *r, const char *s, size_t n) { return kr_rows_ok(r, kr_fdout_put(r->out, s, n)); }

bool kr_rows_end(kr_rows *r) {
    if (!kr_rows_ok(r, kr_fdout_put(r->out, "}\n", 2))) return false;
    r->count++;
    return true;
}

// SPDX-License-Identifier: MIT
// Removing a member or element by path, in place. Nothing is created, so a
// failed delete leaves the document as it was.
#include <string.h>

#include "features.h"

static int kr_delete(const char *path) {
    if (!kr_need_doc()) return -1;
    if (!kr_parse_path(path)) return -1;
    if (kr_nsteps == 0) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "cannot delete root '$'");
        return -1;
    }
    yyjson_mut_val *cur = kr_nav_mut(yyjson_mut_doc_get_root(kr_doc), kr_nsteps - 1);
    if (!cur) {
        kr_failf(KIVRANE_ERR_NOT_FOUND, "path %s: element missing", path);
        return -1;
    }
    const kr_step *last = &kr_steps[kr_nsteps - 1];
    if (last->kind == 0) {
        if (!yyjson_mut_is_obj(cur)) {
            kr_failf(KIVRANE_ERR_TYPE, "path %s: parent is not an object", path);
            return -1;
        }
        // Removes every member with the key, not only the first.
        if (!yyjson_mut_obj_remove_keyn(cur, last->key, last->key_len)) {
            kr_failf(KIVRANE_ERR_NOT_FOUND, "path %s: key not found", path);
            return -1;
        }
    } else {
        if (!yyjson_mut_is_arr(cur)) {
            kr_failf(KIVRANE_ERR_TYPE, "path %s: parent is not an array", path);
            return -1;
        }
        if (last->index < 0 || (size_t)last->index >= yyjson_mut_arr_size(cur)) {
            kr_failf(KIVRANE_ERR_NOT_FOUND, "path %s: index out of range", path);
            return -1;
        }
        if (!yyjson_mut_arr_remove(cur, (size_t)last->index)) {
            kr_fail(KIVRANE_ERR_INTERNAL, "internal: array delete failed");
            return -1;
        }
    }
    kr_doc_changed();
    return 0;
}

int kr_impl_delete(const char *path) {
    kr_err_clear();
    int rc = kr_delete(path);
    kr_doc_settle(); // what was removed stays in the pools until then
    return rc;
}

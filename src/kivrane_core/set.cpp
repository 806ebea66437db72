// Writing a value at a path, in place. Missing objects on the way are created
// (and stay when a later step fails); arrays are only ever inserted into.
#include <string.h>

#include "core.h"

// The mutable key for a path step (path keys never hold a NUL).
static yyjson_mut_val *kr_step_key(const kr_step *s) {
    return yyjson_mut_strncpy(kr_doc, s->key, strlen(s->key));
}

extern "C" KR_API int json_set(const char *path, const char *value_json) {
    kr_err_clear();
    if (!kr_need_doc()) return -1;
    if (!kr_parse_path(path)) return -1;
    const char *err = nullptr;
    yyjson_mut_val *value = kr_parse_val(kr_doc, value_json, &err);
    if (!value) {
        kr_set_errorf("value: %s", err ? err : "invalid JSON value");
        return -1;
    }
    if (kr_nsteps == 0) {
        yyjson_mut_doc_set_root(kr_doc, value);
        kr_doc_changed();
        return 0;
    }

    bool changed = false; // objects made on the way stay even if a later step fails
    int rc = -1;
    yyjson_mut_val *cur = yyjson_mut_doc_get_root(kr_doc);
    for (int i = 0; i + 1 < kr_nsteps; i++) {
        const kr_step *s = &kr_steps[i];
        if (s->kind == 0) {
            if (!yyjson_mut_is_obj(cur)) {
                kr_set_errorf("path %s: element missing (not an object)", path);
                goto done;
            }
            yyjson_mut_val *next = yyjson_mut_obj_getn(cur, s->key, strlen(s->key));
            if (!next) {
                yyjson_mut_val *key = kr_step_key(s);
                next = yyjson_mut_obj(kr_doc);
                if (!key || !next || !yyjson_mut_obj_put(cur, key, next)) {
                    kr_set_error("internal: failed to create intermediate object");
                    goto done;
                }
                changed = true;
            }
            cur = next;
        } else {
            if (!yyjson_mut_is_arr(cur) || s->index < 0 || (size_t)s->index >= yyjson_mut_arr_size(cur)) {
                kr_set_errorf("path %s: element missing", path);
                goto done;
            }
            cur = yyjson_mut_arr_get(cur, (size_t)s->index);
        }
    }

    {
        const kr_step *last = &kr_steps[kr_nsteps - 1];
        if (last->kind == 0) {
            if (!yyjson_mut_is_obj(cur)) {
                kr_set_errorf("path %s: parent is not an object", path);
                goto done;
            }
            yyjson_mut_val *key = kr_step_key(last);
            if (!key) {
                kr_set_error("internal: object set failed");
                goto done;
            }
            // Replaces the first member with this key in place and drops any later ones.
            yyjson_mut_obj_put(cur, key, value);
        } else {
            if (!yyjson_mut_is_arr(cur)) {
                kr_set_errorf("path %s: parent is not an array", path);
                goto done;
            }
            size_t size = yyjson_mut_arr_size(cur);
            if (last->index < 0 || (size_t)last->index >= size) {
                kr_set_errorf("path %s: array index %lld out of range (size %zu)", path, (long long)last->index,
                              size);
                goto done;
            }
            yyjson_mut_arr_insert(cur, value, (size_t)last->index);
        }
        changed = true;
        rc = 0;
    }
done:
    if (changed) kr_doc_changed();
    return rc;
}

// Path expressions ($.key[index]...) and navigation along them.
#include <stdlib.h>
#include <string.h>

#include "core.h"

extern "C" {
// Turns a path into a list of steps and walks a document along it. kr_parse_path fills these
// globals and both kr_nav and kr_nav_mut read them, so a parse must succeed before either walk,
// and the next parse overwrites its steps. Parsing "$.a[2]" leaves two: kind 0 with key "a", then
// kind 1 with index 2.
kr_step kr_steps[KR_MAX_STEPS];
int kr_nsteps;
}

static bool kr_is_digit(char c) { return c >= '0' && c <= '9'; }

// A step is counted before it is checked, so after false kr_nsteps may include a half-built one.
bool kr_parse_path(const char *path) {
    kr_nsteps = 0;
    if (!path) {
        kr_set_error("null path");
        return false;
    }
    if (path[0] == '$' && path[1] == '\0') return true;
    if (path[0] != '$') {
        kr_set_errorf("path must start with '$': %s", path);
        return false;
    }
    const char *p = path + 1;
    for (;;) {
        // Without this test "$.[0]" would pass with an empty key, since the key loop below stops
        // at '['.
        if (p[0] == '.' && p[1] == '[') {
            kr_set_error("expected key after '.'");
            return false;
        }
        if (*p == '.') {
            kr_step *s = &kr_steps[kr_nsteps++];
            s->kind = 0;
            s->index = 0;
            s->key[0] = '\0';
            p++;
            if (*p == '\0' || *p == '.') {
                kr_set_error("empty path key");
                return false;
            }
            size_t n = 0;
            while (*p && *p != '.' && *p != '[') {
                if (n == KR_KEY_SIZE - 1) {
                    kr_set_error("path key too long");
                    return false;
                }
                s->key[n++] = *p++;
            }
            s->key[n] = '\0';
        } else if (*p == '[') {
            kr_step *s = &kr_steps[kr_nsteps++];
            s->kind = 1;
            s->key[0] = '\0';
            s->index = 0;
            const char *num = p + 1;
            // strtol alone would take a sign or leading spaces; asking for a digit first rejects
            // "[-1]" and "[ 1]".
            if (!kr_is_digit(*num)) {
                kr_set_errorf("expected array index in path at: %s", num);
                return false;
            }
            char *end = nullptr;
            long v = strtol(num, &end, 10);
            if (!end || *end != ']') {
                kr_set_errorf("expected ']' in path at: %s", num);
                return false;
            }
            s->index = v;
            p = end + 1;
        } else {
            kr_set_errorf("unexpected character in path: '%c'", *p);
            return false;
        }
        if (*p == '\0') return true;
        // Tested only when more text follows, so exactly KR_MAX_STEPS steps still pass and the
        // next step always has a slot.
        if (kr_nsteps == KR_MAX_STEPS) {
            kr_set_error("path too deep");
            return false;
        }
    }
}

// With no steps ("$") the root comes back as it is, even null; a missing key, a wrong container
// type or an index past the end gives null.
yyjson_val *kr_nav(yyjson_val *root) {
    if (kr_nsteps == 0) return root;
    if (!root) return nullptr;
    yyjson_val *cur = root;
    for (int i = 0; i < kr_nsteps; i++) {
        const kr_step *s = &kr_steps[i];
        if (s->kind == 0) {
            if (!yyjson_is_obj(cur)) return nullptr;
            cur = yyjson_obj_getn(cur, s->key, strlen(s->key));
        } else {
            if (!yyjson_is_arr(cur) || s->index < 0) return nullptr;
            cur = yyjson_arr_get(cur, (size_t)s->index);
        }
        if (!cur) return nullptr;
    }
    return cur;
}

// nsteps caps the walk: for "$.a[2]", 1 stops at the array under "a", the parent of the last step.
yyjson_mut_val *kr_nav_mut(yyjson_mut_val *root, int nsteps) {
    yyjson_mut_val *cur = root;
    for (int i = 0; cur && i < kr_nsteps && i < nsteps; i++) {
        const kr_step *s = &kr_steps[i];
        if (s->kind == 0)
            cur = yyjson_mut_is_obj(cur) ? yyjson_mut_obj_getn(cur, s->key, strlen(s->key)) : nullptr;
        else
            cur = yyjson_mut_is_arr(cur) && s->index >= 0 ? yyjson_mut_arr_get(cur, (size_t)s->index) : nullptr;
    }
    return cur;
}

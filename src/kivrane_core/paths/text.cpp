// SPDX-License-Identifier: MIT
// Texts the features share: result paths, cut copies, read-error messages.
#include <string.h>

#include "paths.h"

// ---- result paths ----

void kr_path_init(kr_path *p, kr_path_rule rule) {
    p->text = p->fixed;
    p->cap = KR_PATH_SIZE;
    p->len = 0;
    p->rule = rule;
    p->failed = false;
    p->fixed[0] = '\0';
}

void kr_path_free(kr_path *p) {
    if (p->text != p->fixed) free(p->text);
    kr_path_init(p, p->rule);
}

// The cut rule, for every path: whether n more bytes may go in (a
// KR_PATH_CUT path takes any and keeps what fits; a KR_PATH_GROW or
// KR_PATH_QUOTED path makes
// room for them). room is what the step needs to fit (an index step under
// KR_PATH_SKIP asks for room for any index, whatever its own length).
static bool kr_path_fits(kr_path *p, size_t n, size_t room) {
    if (p->rule == KR_PATH_CUT) return true;
    if (p->rule == KR_PATH_SKIP) return room <= KR_PATH_SIZE - 1 - p->len;
    if (p->failed) return false;
    if (n < p->cap - p->len) return true;
    size_t cap = p->cap;
    while (cap - p->len <= n) {
        if (cap > SIZE_MAX / 2) {
            p->failed = true;
            return false;
        }
        cap *= 2;
    }
    bool fixed = p->text == p->fixed;
    char *t = (char *)(fixed ? malloc(cap) : realloc(p->text, cap));
    if (!t) {
        p->failed = true;
        return false;
    }
    if (fixed) memcpy(t, p->fixed, p->len + 1);
    p->text = t;
    p->cap = cap;
    return true;
}

// Appends n bytes that kr_path_fits has let in.
static void kr_path_add(kr_path *p, const char *s, size_t n) {
    size_t room = p->cap - 1 - p->len;
    if (n > room) n = room; // only a KR_PATH_CUT path gets here with too much
    memcpy(p->text + p->len, s, n);
    p->len += n;
    p->text[p->len] = '\0';
}

size_t kr_path_start(kr_path *p, const char *s, size_t n) {
    kr_path_cut_to(p, 0);
    // A starting text is cut to the bound by every bounded rule.
    if (p->rule != KR_PATH_GROW && p->rule != KR_PATH_QUOTED && p->rule != KR_PATH_POINTER) {
        if (n > KR_PATH_SIZE - 1) n = KR_PATH_SIZE - 1;
    } else if (!kr_path_fits(p, n, n)) {
        return 0;
    }
    kr_path_add(p, s, n);
    return p->len;
}

size_t kr_path_put(kr_path *p, const char *s, size_t n) {
    if (kr_path_fits(p, n, n)) kr_path_add(p, s, n);
    return p->len;
}

// A pointer's key step: "/" and the key with its two escapes.
static size_t kr_path_pointer_key(kr_path *p, const char *key, size_t len) {
    size_t n = 1 + len;
    for (size_t i = 0; i < len; i++) n += key[i] == '~' || key[i] == '/';
    if (!kr_path_fits(p, n, n)) return p->len;
    char *at = p->text + p->len;
    *at++ = '/';
    for (size_t i = 0; i < len; i++) {
        if (key[i] == '~' || key[i] == '/') {
            *at++ = '~';
            *at++ = key[i] == '~' ? '0' : '1';
        } else {
            *at++ = key[i];
        }
    }
    p->len += n;
    p->text[p->len] = '\0';
    return p->len;
}

size_t kr_path_key(kr_path *p, const char *key, size_t len, bool dot) {
    if (p->rule == KR_PATH_POINTER) return kr_path_pointer_key(p, key, len);
    if (p->rule == KR_PATH_QUOTED) {
        // The path grammar's own step, so the path reads back to this key.
        size_t n = kr_key_step_size(key, len);
        if (!kr_path_fits(p, n, n)) return p->len;
        char *at = p->text + p->len;
        kr_key_step_put(at, key, len);
        if (!dot && *at == '.') memmove(at, at + 1, --n); // a bare path's first key
        p->len += n;
        p->text[p->len] = '\0';
        return p->len;
    }
    // A C text ends at a NUL, and so does a key written into one.
    const char *nul = (const char *)memchr(key, '\0', len);
    if (nul) len = (size_t)(nul - key);
    if (!kr_path_fits(p, len + dot, len + dot)) return p->len;
    // The point and the key in one append, cut as two appends would be (only
    // a KR_PATH_CUT path can lack the room): a walk runs this once a member.
    char *at = p->text + p->len;
    size_t n = len + dot, room = p->cap - 1 - p->len;
    if (n > room) n = room;
    if (dot && n) {
        *at = '.';
        memcpy(at + 1, key, n - 1);
    } else {
        memcpy(at, key, n);
    }
    p->len += n;
    p->text[p->len] = '\0';
    return p->len;
}

size_t kr_path_index(kr_path *p, int64_t index) {
    // By hand rather than snprintf: this runs once per element walked.
    char step[32];
    char *at = step + sizeof step;
    bool pointer = p->rule == KR_PATH_POINTER; // "/N", N never negative there
    uint64_t u = index < 0 ? 0 - (uint64_t)index : (uint64_t)index;
    if (!pointer) *--at = ']';
    do *--at = (char)('0' + u % 10);
    while (u /= 10);
    if (index < 0) *--at = '-';
    *--at = pointer ? '/' : '[';
    size_t n = (size_t)(step + sizeof step - at);
    if (kr_path_fits(p, n, KR_PATH_INDEX_ROOM)) kr_path_add(p, at, n);
    return p->len;
}

// ---- cut copies ----

void kr_copy_cut(char *dst, size_t width, const char *src) {
    if (!src) src = "";
    // strnlen, not snprintf: a source may be megabytes long and only its
    // first bytes are kept.
    size_t n = strnlen(src, width - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

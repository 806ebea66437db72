// SPDX-License-Identifier: MIT
// yyjson's writers bounded by what any result can hold.
#include <stdlib.h>
#include <string.h>

#include "output.h"

namespace { // this file only
struct kr_write_bound {
    bool hit;
};
} // namespace

static void *kr_bounded_malloc(void *ctx, size_t size) {
    if (size > KR_WRITE_BOUND) {
        ((kr_write_bound *)ctx)->hit = true;
        return nullptr;
    }
    void *p = malloc(size);
    kr_advise_big(p, size);
    return p;
}

static void *kr_bounded_realloc(void *ctx, void *ptr, size_t old_size, size_t size) {
    if (size > KR_WRITE_BOUND) {
        ((kr_write_bound *)ctx)->hit = true;
        return nullptr;
    }
#ifdef KR_SIMPLE
    return realloc(ptr, size);
#endif
    if (size < KR_BIG_BLOCK) return realloc(ptr, size);
    // A large text grows into a block advised before the copy, so that the
    // copy faults in huge pages (realloc would copy into small ones): the
    // large print rows (bench/compare.sh's pretty and minify at 30 MB).
    void *p = malloc(size);
    if (!p) return nullptr;
    kr_advise_big(p, size);
    memcpy(p, ptr, old_size < size ? old_size : size);
    free(ptr);
    return p;
}

static void kr_bounded_free(void *ctx, void *ptr) {
    (void)ctx;
    free(ptr);
}

char *kr_write_imut(const yyjson_val *val, yyjson_write_flag flags, size_t *len, bool *too_large) {
    kr_write_bound bound = {false};
    yyjson_alc alc = {kr_bounded_malloc, kr_bounded_realloc, kr_bounded_free, &bound};
    char *text = yyjson_val_write_opts(val, flags, &alc, len, nullptr);
    if (too_large) *too_large = !text && bound.hit;
    return text;
}

char *kr_write_mut(const yyjson_mut_val *val, yyjson_write_flag flags, size_t *len, bool *too_large) {
    kr_write_bound bound = {false};
    yyjson_alc alc = {kr_bounded_malloc, kr_bounded_realloc, kr_bounded_free, &bound};
    char *text = yyjson_mut_val_write_opts(val, flags, &alc, len, nullptr);
    if (too_large) *too_large = !text && bound.hit;
    return text;
}

// The message of a failed write of a result.
static void kr_write_failed(bool too_large) {
    kr_fail(too_large ? KIVRANE_ERR_TOO_LARGE : KIVRANE_ERR_INTERNAL,
            too_large ? "output too large (>64MB)" : "internal: json write failed");
}

extern "C" KR_API char *kr_val_write_text(const yyjson_val *val, yyjson_write_flag flags) {
    bool too_large = false;
    char *text = kr_write_imut(val, flags, nullptr, &too_large);
    if (!text) kr_write_failed(too_large);
    return text;
}

char *kr_write_mut_text(const yyjson_mut_val *val, yyjson_write_flag flags, size_t *len) {
    bool too_large = false;
    char *text = kr_write_mut(val, flags, len, &too_large);
    if (!text) kr_write_failed(too_large);
    return text;
}

char *kr_write_imut_text(const yyjson_val *val, yyjson_write_flag flags, size_t *len) {
    bool too_large = false;
    char *text = kr_write_imut(val, flags, len, &too_large);
    if (!text) kr_write_failed(too_large);
    return text;
}

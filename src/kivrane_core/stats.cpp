// Size and shape figures of the current document.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "views.h"

extern "C" {
char kr_stats[1024];
}

static void kr_stats_count(yyjson_val *v, uint64_t level, kr_stats_counts *c) {
    if (level > c->depth) c->depth = level;
    switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_OBJ:
        c->objects++;
        c->keys += unsafe_yyjson_get_len(v);
        break;
    case YYJSON_TYPE_ARR: c->arrays++; break;
    case YYJSON_TYPE_NUM: c->numbers++; break;
    case YYJSON_TYPE_STR: c->strings++; break;
    default: break;
    }
}

bool kr_stats_walk2(yyjson_val *value, uint64_t level, kr_stats_counts *counts) {
    kr_stats_count(value, level, counts);
    kr_view_walker w;
    if (!w.enter(value, 0)) return false;
    kr_view_item it;
    while (w.next(&it)) {
        if (it.close) continue;
        kr_stats_count(it.val, level - 1 + it.level, counts);
        if (!w.enter(it.val, 0)) return false;
    }
    return true;
}

namespace {

// Scratch for the texts of single values while measuring: a slice of a string
// reserves about six times its length, so slices of 4096 bytes fit.
unsigned char kr_measure_pool[65536];
const size_t kr_measure_slice = 4096;

// Adds the length of yyjson's minified text of one scalar (a string in slices
// cut before a character's first byte, each slice's quotes not counted).
bool kr_measure_scalar(yyjson_val *v, uint64_t *bytes) {
    yyjson_alc alc;
    size_t n = 0;
    if (!yyjson_is_str(v)) {
        yyjson_alc_pool_init(&alc, kr_measure_pool, sizeof kr_measure_pool);
        char *t = yyjson_val_write_opts(v, 0, &alc, &n, nullptr);
        *bytes += n;
        return t != nullptr;
    }
    const char *s = yyjson_get_str(v);
    size_t len = yyjson_get_len(v), at = 0;
    *bytes += 2;
    while (at < len) {
        size_t k = len - at < kr_measure_slice ? len - at : kr_measure_slice;
        // Back to the start of a character (at most three continuation bytes).
        for (int back = 0; back < 3 && at + k < len && ((unsigned char)s[at + k] & 0xC0) == 0x80; back++) k--;
        yyjson_mut_val piece;
        yyjson_mut_set_strn(&piece, s + at, k);
        yyjson_alc_pool_init(&alc, kr_measure_pool, sizeof kr_measure_pool);
        if (!yyjson_mut_val_write_opts(&piece, 0, &alc, &n, nullptr)) return false;
        *bytes += n - 2;
        at += k;
    }
    return true;
}

// The length of v's minified text, measured without writing it whole: for a
// document whose text is too large for the bounded writer. Brackets, commas
// and colons are counted; scalars and keys are measured by yyjson's own text.
// false when a value cannot be written (or memory for the walk runs out).
bool kr_measure(yyjson_val *root, uint64_t *bytes) {
    *bytes = 0;
    if (!yyjson_is_ctn(root)) return kr_measure_scalar(root, bytes);
    kr_view_walker w;
    *bytes += 2;
    if (!w.enter(root, 0)) return false;
    kr_view_item it;
    while (w.next(&it)) {
        if (it.close) continue;
        if (it.index) *bytes += 1; // the comma before every member but the first
        if (it.key && !kr_measure_scalar(it.key, bytes)) return false;
        if (it.key) *bytes += 1; // the colon
        if (yyjson_is_ctn(it.val)) {
            *bytes += 2;
            if (!w.enter(it.val, 0)) return false;
        } else if (!kr_measure_scalar(it.val, bytes)) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" KR_API const char *json_stats_json(void) {
    kr_err_clear();
    if (!kr_need_doc()) return kr_empty;
    yyjson_doc *snap = kr_take_snapshot();
    if (!snap) return kr_empty;
    yyjson_val *root = yyjson_doc_get_root(snap);
    kr_stats_counts c = {0, 0, 0, 0, 0, 0};
    if (!kr_stats_walk2(root, 1, &c)) {
        yyjson_doc_free(snap);
        kr_set_error("out of memory");
        return kr_empty;
    }
    uint64_t bytes = 0;
    bool too_large = false;
    size_t len = 0;
    char *text = kr_write_imut(root, 0, &len, &too_large);
    if (text) {
        bytes = len;
        free(text);
    } else if (!too_large || !kr_measure(root, &bytes)) {
        bytes = 0; // a value that cannot be written
        kr_set_error("internal: json write failed");
    }
    yyjson_doc_free(snap);
    snprintf(kr_stats, sizeof kr_stats,
             "{\"bytes\":%llu,\"depth\":%llu,\"keys\":%llu,\"numbers\":%llu,\"strings\":%llu,\"arrays\":%llu,"
             "\"objects\":%llu}",
             (unsigned long long)bytes, (unsigned long long)c.depth, (unsigned long long)c.keys,
             (unsigned long long)c.numbers, (unsigned long long)c.strings, (unsigned long long)c.arrays,
             (unsigned long long)c.objects);
    return kr_stats;
}

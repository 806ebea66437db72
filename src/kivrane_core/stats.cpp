// Size and shape figures of the current document.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "views.h"

extern "C" {
// Counts the current document's values by kind, its keys and its depth, and returns the figures as
// JSON text. json_stats_json walks a snapshot with kr_stats_walk2, then formats into the shared
// kr_stats, so a returned text lasts only until the next successful call.
char kr_stats[1024];
}

// Object length is its number of members, so a repeated key counts each time.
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
        // A closing container was already counted, as a member or as the starting value.
        if (it.close) continue;
        // The walker gives the root's members level 2, so with level 1 they land on 1 - 1 + 2 = 2;
        // [[5]] reaches depth 3.
        kr_stats_count(it.val, level - 1 + it.level, counts);
        if (!w.enter(it.val, 0)) return false;
    }
    return true;
}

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
    size_t bytes = 0;
    char *text = kr_val_write_text(root, 0); // a failure leaves its message; bytes stays 0
    if (text) {
        bytes = strlen(text);
        free(text);
    }
    // root points into the snapshot, so this waits until the text is written.
    yyjson_doc_free(snap);
    snprintf(kr_stats, sizeof kr_stats,
             "{\"bytes\":%llu,\"depth\":%llu,\"keys\":%llu,\"numbers\":%llu,\"strings\":%llu,\"arrays\":%llu,"
             "\"objects\":%llu}",
             (unsigned long long)bytes, (unsigned long long)c.depth, (unsigned long long)c.keys,
             (unsigned long long)c.numbers, (unsigned long long)c.strings, (unsigned long long)c.arrays,
             (unsigned long long)c.objects);
    return kr_stats;
}

// SPDX-License-Identifier: MIT
// Size and shape figures of the current document.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stats.h"

extern "C" {
}

namespace {

// Extra bytes yyjson's minified writer (flags 0) spends on each ASCII byte of a
// string: a two-byte escape for the quote, the backslash and the five control
// characters with a short form, six bytes (\u00XX) for the other controls.
struct kr_escape_table {
    uint8_t extra[128];
    constexpr kr_escape_table() : extra() {
        for (int c = 0; c < 0x20; c++) extra[c] = 5;
        const unsigned char shorts[] = {'\b', '\f', '\n', '\r', '\t', '"', '\\'};
        for (unsigned char c : shorts) extra[c] = 1;
    }
};
constexpr kr_escape_table kr_escape;

// The length of a string's minified text, quotes included; false when yyjson
// would refuse to write it.
bool kr_string_size(const unsigned char *s, size_t n, uint64_t *bytes) {
    uint64_t size = n + 2;
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            size += kr_escape.extra[c];
            i++;
            continue;
        }
        size_t k = kr_utf8_seq(s + i, n - i);
        if (!k) return false;
        i += k;
    }
    *bytes += size;
    return true;
}

unsigned kr_digits(uint64_t u) {
    unsigned d = 1;
    while (u >= 10000) {
        u /= 10000;
        d += 4;
    }
    return d + (u >= 10) + (u >= 100) + (u >= 1000);
}

// The length of a scalar's minified text; false when it cannot be written.
bool kr_scalar_size(yyjson_val *v, uint64_t *bytes) {
    switch (kr_val_tag(v)) {
    case YYJSON_TYPE_NULL | YYJSON_SUBTYPE_NONE:
    case YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_TRUE: *bytes += 4; return true;
    case YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_FALSE: *bytes += 5; return true;
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_UINT: *bytes += kr_digits(kr_val_uint(v)); return true;
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_SINT: {
        int64_t i = kr_val_sint(v);
        *bytes += i < 0 ? 1 + kr_digits(0 - (uint64_t)i) : kr_digits((uint64_t)i);
        return true;
    }
    case YYJSON_TYPE_STR | YYJSON_SUBTYPE_NONE:
    case YYJSON_TYPE_STR | YYJSON_SUBTYPE_NOESC:
        return kr_string_size((const unsigned char *)kr_val_str(v), kr_val_len(v), bytes);
    case YYJSON_TYPE_RAW | YYJSON_SUBTYPE_NONE: *bytes += kr_val_len(v); return true;
    default: break;
    }
    if (!yyjson_is_real(v)) return false;
    // Reals, whatever per-value format they carry: yyjson's own text, which
    // the writer refuses for infinities and NaN.
    double d = kr_val_real(v);
    if (d - d != 0) return false;
    char text[48];
    char *end = yyjson_write_number(v, text);
    if (!end) return false;
    *bytes += (uint64_t)(end - text);
    return true;
}

} // namespace

// The values below a value of an immutable document are stored right after
// it, in document order, up to the value that follows it: one pass over them
// counts everything, with a stack of open containers' ends for the depth.
bool kr_stats_walk2(yyjson_val *value, uint64_t level, kr_stats_counts *counts, kr_stats_size *size) {
    yyjson_val *end = kr_val_after(value);
    kr_vec<yyjson_val *> open;
    // Keys are strings in this storage too; they are counted as keys only.
    uint64_t strings = 0, keys = 0, depth = counts->depth, bytes = 0;
    bool writable = true;
    for (yyjson_val *v = value; v < end; v = kr_val_step(v)) {
        while (open.len && v >= open.back()) open.len--;
        uint64_t at = level + open.len;
        if (at > depth) depth = at;
        uint8_t type = kr_val_type(v);
        if (type == YYJSON_TYPE_OBJ || type == YYJSON_TYPE_ARR) {
            size_t n = kr_val_len(v);
            // brackets, the commas between members and an object's colons
            bytes += 2 + (n ? n - 1 : 0);
            if (type == YYJSON_TYPE_OBJ) {
                counts->objects++;
                keys += n;
                bytes += n;
            } else {
                counts->arrays++;
            }
            if (n && !open.push(kr_val_after(v))) return false;
            continue;
        }
        if (type == YYJSON_TYPE_NUM || type == YYJSON_TYPE_RAW) counts->numbers++; // raw: a number kept as written
        if (type == YYJSON_TYPE_STR) strings++;
        if (size && writable) writable = kr_scalar_size(v, &bytes);
    }
    counts->keys += keys;
    counts->strings += strings - keys;
    counts->depth = depth;
    if (size) {
        size->bytes += bytes;
        size->writable = size->writable && writable;
    }
    return true;
}

const char *kr_impl_stats_json(void) {
    kr_err_clear();
    if (!kr_need_doc_read()) return kr_empty;
    kr_snapshot_ptr snap(kr_take_snapshot());
    if (!snap) return kr_empty;
    yyjson_val *root = yyjson_doc_get_root(snap.get());
    kr_stats_counts c = {0, 0, 0, 0, 0, 0};
    kr_stats_size size = {0, true};
    if (!kr_stats_walk2(root, 1, &c, &size)) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return kr_empty;
    }
    uint64_t bytes = size.bytes;
    if (!size.writable) {
        bytes = 0; // a value that cannot be written
        kr_fail(KIVRANE_ERR_INTERNAL, "internal: json write failed");
    }
    snprintf(kr_stats, sizeof kr_stats,
             "{\"bytes\":%llu,\"depth\":%llu,\"keys\":%llu,\"numbers\":%llu,\"strings\":%llu,\"arrays\":%llu,"
             "\"objects\":%llu}",
             (unsigned long long)bytes, (unsigned long long)c.depth, (unsigned long long)c.keys,
             (unsigned long long)c.numbers, (unsigned long long)c.strings, (unsigned long long)c.arrays,
             (unsigned long long)c.objects);
    return kr_stats;
}

// SPDX-License-Identifier: MIT
// Flatten internals, shared with the tests.
#ifndef KIVRANE_FLATTEN_H
#define KIVRANE_FLATTEN_H

#include "features.h"

#define KR_MAX_FLAT KIVRANE_FLATTEN_LEAVES_MAX

extern "C" {
typedef struct kr_flat_entry {
    char path[KR_PATH_SIZE];
    yyjson_val *val;
} kr_flat_entry;

}

// Hands the leaves below value to r, prefix being value's path: to
// kr_flatlist (kr_rows_table; up to KR_MAX_FLAT leaves, paths cut to 4095
// bytes) or to a descriptor (every leaf, whole paths with quoted key steps).
// false when memory for the walk runs out (quiet) or, for a descriptor, when
// a write fails (r->failed, message written).
struct kr_rows;
bool kr_flatten_walk(const char *prefix, yyjson_val *value, kr_rows *r);

#endif

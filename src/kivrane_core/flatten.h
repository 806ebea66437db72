// SPDX-License-Identifier: MIT
// Flatten internals, shared with the tests.
#ifndef KIVRANE_FLATTEN_H
#define KIVRANE_FLATTEN_H

#include "core.h"

#define KR_MAX_FLAT 10000

extern "C" {
typedef struct kr_flat_entry {
    char path[KR_PATH_SIZE];
    yyjson_val *val;
} kr_flat_entry;

extern kr_flat_entry kr_flatlist[KR_MAX_FLAT];
extern int kr_nflat;
}

// Appends the leaves below value to kr_flatlist, prefix being value's path.
// Quiet: false when memory for the walk runs out.
bool kr_flatten_walk(const char *prefix, yyjson_val *value);

#endif

// SPDX-License-Identifier: MIT
// Statistics internals, shared with the tests.
#ifndef KIVRANE_STATS_H
#define KIVRANE_STATS_H

#include "features.h"

extern "C" {
typedef struct kr_stats_counts {
    uint64_t keys, numbers, strings, arrays, objects, depth;
} kr_stats_counts;

}

// The length of a value's minified text as yyjson writes it (flags 0), and
// whether yyjson can write it at all (no NaN, no invalid UTF-8).
struct kr_stats_size {
    uint64_t bytes;
    bool writable;
};

// Adds the counts of value and everything below it, value sitting at level,
// and, when size is not NULL, the length of its minified text. value must be
// a value of an immutable document. Quiet: false when memory for the walk runs out.
bool kr_stats_walk2(yyjson_val *value, uint64_t level, kr_stats_counts *counts, kr_stats_size *size);

#endif

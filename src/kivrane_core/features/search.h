// SPDX-License-Identifier: MIT
// Search internals, shared with the tests.
#ifndef KIVRANE_SEARCH_H
#define KIVRANE_SEARCH_H

#include "features.h"

#define KR_MAX_HITS KIVRANE_SEARCH_ROWS_MAX

extern "C" {
typedef struct kr_hit {
    char path[KR_PATH_SIZE];
    char key[KR_KEY_SIZE];
    char value[KR_PATH_SIZE];
} kr_hit;

}

// What a search matches: keys, string values, or both; fold: ignoring
// case (Unicode's simple case folding on both sides).
struct kr_search_opts {
    const char *pattern;
    bool keys;
    bool values;
    bool fold;
};

// Hands the hits below value to r, path being value's path: to kr_hits
// (kr_rows_table; up to KR_MAX_HITS, texts cut) or to a descriptor as JSON
// Lines (every hit, whole). false when memory for the walk runs out (quiet)
// or a write fails (r->failed, message written).
struct kr_rows;
bool kr_search_walk(yyjson_val *value, const char *path, const kr_search_opts *opts, kr_rows *r);

#endif

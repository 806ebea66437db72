// SPDX-License-Identifier: MIT
// Search internals, shared with the tests.
#ifndef KIVRANE_SEARCH_H
#define KIVRANE_SEARCH_H

#include "core.h"

#define KR_MAX_HITS 10000

extern "C" {
typedef struct kr_hit {
    char path[KR_PATH_SIZE];
    char key[KR_KEY_SIZE];
    char value[KR_PATH_SIZE];
} kr_hit;

extern kr_hit kr_hits[KR_MAX_HITS];
extern int kr_nhits;
}

// What a search matches: keys, string values, or both.
struct kr_search_opts {
    const char *pattern;
    bool keys;
    bool values;
};

// Appends the hits below value to kr_hits, path being value's path.
// Quiet: false when memory for the walk runs out.
bool kr_search_walk(yyjson_val *value, const char *path, const kr_search_opts *opts);

#endif

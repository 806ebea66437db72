// SPDX-License-Identifier: MIT
// Diff internals, shared with the tests.
#ifndef KIVRANE_DIFF_H
#define KIVRANE_DIFF_H

#include "features.h"

#define KR_DIFF_MAX KIVRANE_DIFF_ROWS_MAX
#define KR_DIFF_TEXT KR_PATH_SIZE // width of path, a and b: texts are cut to 4095 bytes

extern "C" {
typedef struct kr_diff_entry {
    char path[KR_DIFF_TEXT];
    char type[16]; // "added", "removed" or "changed"
    char a[KR_DIFF_TEXT];
    char b[KR_DIFF_TEXT];
} kr_diff_entry;

}

// Appends one entry, each text cut to its field (NULL counts as ""); does
// nothing once the table is full.
void kr_diff_add(const char *path, const char *type, const char *a, const char *b);

// Hands the entries for the differences between a and b, found at path, in
// walk order, to r: into the table until it is full, or every one to a
// descriptor as JSON Lines. Iterative: any nesting depth. false when memory
// for the walk runs out (quiet: the entries added so far stay) or a row
// cannot be written (r->failed, message written).
struct kr_rows;
bool kr_diff_walk(const char *path, yyjson_val *a, yyjson_val *b, kr_rows *r);

#endif

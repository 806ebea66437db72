// SPDX-License-Identifier: MIT
// The features layer: what a feature reaches of the layers below, and the
// query result table (kivrane_query/results.cpp); each feature's own
// routines in its header in this folder.
#ifndef KIVRANE_FEATURES_H
#define KIVRANE_FEATURES_H

#include "output/output.h"

// C linkage as the routines that were once exported with them, for the
// tests that link the library's objects.
extern "C" {
// ---- query result table (kivrane_query/results.cpp) ----

/* One stored query result: a document of its own whose root is the value (it
 * shares nothing with the current document), and the "$"-rooted path where
 * the value was found, at most 4095 bytes. */
typedef struct kr_qresult {
    yyjson_doc *doc;
    char path[4096];
} kr_qresult;

/* Frees every stored result; the table is then empty. */
void kr_qreset(void);
/* Stores a copy of val (made through its JSON text) with path ("$" when NULL,
 * cut to 4095 bytes) as the next result. false without a message when the
 * table holds 4000 results or val is NULL; false with
 * "out of memory (query result)" or "internal: result reparse failed". */
bool kr_qadd(const yyjson_val *val, const char *path);
/* The number of stored results, 0 to 4000. */
int kr_qcount(void);
/* Result index (from 0), or NULL when there is none. Valid until the next
 * json_query or kr_qreset. */
kr_qresult *kr_qget(int index);
/* The path of result index, or "" when there is none. */
const char *kr_qpath(int index);
}

#endif

// SPDX-License-Identifier: MIT
// Validation internals, shared with the tests.
#ifndef KIVRANE_VALIDATE_H
#define KIVRANE_VALIDATE_H

#include "features.h"

#define KR_VALREPORT_SIZE 8192
#define KR_VALIDATE_DEPTH ((size_t)KIVRANE_VALIDATE_DEPTH_MAX)

extern "C" {
// The report of the latest json_validate, "" when it produced none.
static_assert(KR_VALREPORT_SIZE == sizeof(((kivrane_doc *)nullptr)->valreport), "report width");
}

// What one walk found. Zeroed before the walk.
struct kr_valstate {
    bool duplicate;   // two members of one object share a key
    char key[256];    // that key, at most its first 255 bytes
    size_t limit;     // deepest allowed value, the root being at depth 1
    bool too_deep;    // some value lies deeper than limit
    bool out_of_mem;  // the walk could not finish
};

// Appends one report entry {"rule","ok","detail","line","col"} to arr. An
// entry or member that cannot be allocated is left out, silently.
void kr_report_rule(yyjson_mut_doc *doc, yyjson_mut_val *arr, const char *rule, bool ok, const char *detail,
                    int64_t line, int64_t col);

// Walks val, which lies at depth, in document order, recording findings in st.
// Stops at the first duplicate key (false); depth findings never stop it.
// Iterative: any nesting depth. false with out_of_mem set when memory runs out.
bool kr_validate_walk(yyjson_val *val, size_t depth, kr_valstate *st);

// The allocator a validation reads a text of len bytes with: the library's
// large-block one from KR_VALIDATE_BIG bytes on, else malloc (NULL).
#define KR_VALIDATE_BIG KR_BIG_BLOCK
const yyjson_alc *kr_validate_alc(size_t len);

#endif

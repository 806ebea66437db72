// SPDX-License-Identifier: MIT
// Merge internals, shared with the tests.
#ifndef KIVRANE_MERGE_H
#define KIVRANE_MERGE_H

#include "core.h"

// A new value in doc: the deep merge of base and patch in which the patch
// wins (objects merged member by member, anything else replaced by a copy of
// the patch's value). Neither argument is changed. Quiet: NULL when memory runs out.
// Iterative: any nesting depth.
yyjson_mut_val *kr_merge_build(yyjson_mut_doc *doc, yyjson_mut_val *base, yyjson_mut_val *patch);

// A deep copy of val in doc, at any nesting depth. Quiet: NULL when memory runs out.
yyjson_mut_val *kr_mut_copy(yyjson_mut_doc *doc, yyjson_mut_val *val);

#endif

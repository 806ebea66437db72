// SPDX-License-Identifier: MIT
// Merge internals, shared with the tests.
#ifndef KIVRANE_MERGE_H
#define KIVRANE_MERGE_H

#include "features.h"

// A new value in doc: the deep merge of base and patch in which the patch
// wins (objects merged member by member, anything else replaced by the
// patch's value). Both must be values of doc. Neither argument is changed,
// but the result shares with them every member it takes whole (the same
// members under a new node), so an edit of one tree after the call can show
// in the other: the caller keeps only the result. Quiet: NULL when memory
// runs out. Iterative: any nesting depth; the new nodes are those of the
// objects met on both sides and of their members.
// rule: json_merge's (a null in the patch is a value like any other) or
// json_merge_patch's (a null removes the member; a patch object meeting
// anything but an object is merged into an empty one, losing its nulls).
enum kr_merge_rule { KR_MERGE_KEEP_NULLS, KR_MERGE_NULL_REMOVES };
yyjson_mut_val *kr_merge_build(yyjson_mut_doc *doc, yyjson_mut_val *base, yyjson_mut_val *patch,
                               kr_merge_rule rule = KR_MERGE_KEEP_NULLS);

#endif

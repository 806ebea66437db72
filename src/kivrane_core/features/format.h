// SPDX-License-Identifier: MIT
// The key-sorted deep copy behind json_format's "sorted" mode; internal.
#ifndef KIVRANE_FORMAT_H
#define KIVRANE_FORMAT_H

#include "features.h"

// A deep copy of val built in doc with the keys of every object in byte order
// (a shorter key before a longer one it begins), equal keys collapsed to one
// member holding the last of their values in document order, array order
// kept. Iterative: any nesting depth. NULL when val is NULL or memory runs out
// (whatever was built stays in doc's pools). Quiet.
yyjson_mut_val *kr_sorted_mut(yyjson_mut_doc *doc, yyjson_mut_val *val);

// The same copy of an immutable value. Its strings and keys are the
// source's own bytes, not copies: the copy must not outlive the source.
yyjson_mut_val *kr_sorted_from_imut(yyjson_mut_doc *doc, yyjson_val *val);

#endif

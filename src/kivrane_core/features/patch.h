// SPDX-License-Identifier: MIT
// Patch internals, shared with the tests.
#ifndef KIVRANE_PATCH_H
#define KIVRANE_PATCH_H

#include "features.h"

// Whether a and b are equal as JSON values: numbers by value (1 and 1.0 are
// equal), strings byte for byte, arrays element by element, objects with the
// same keys in any order (members of a key held twice paired in their order).
// 1 equal, 0 not, -1 when memory for the walk runs out. Iterative: any depth.
int kr_json_equal(yyjson_mut_val *a, yyjson_val *b);

#endif

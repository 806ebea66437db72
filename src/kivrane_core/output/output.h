// SPDX-License-Identifier: MIT
// The output layer: the bounded JSON writers here; the descriptor writer,
// the printer, rows and saves in this folder's own headers. Over the paths
// and document layers.
#ifndef KIVRANE_OUTPUT_H
#define KIVRANE_OUTPUT_H

#include "paths/paths.h"

// ---- bounded JSON writing (write.cpp) ----

// Quiet. yyjson's writers with an allocator that refuses any block no result
// within the 64 MiB output limit can need, so a pathological text such as a
// pretty print of a very deep document fails early instead of exhausting
// memory. On failure they return NULL and set *too_large (when not NULL) to
// whether it was the bound that stopped them. The text is freed with free().
char *kr_write_imut(const yyjson_val *val, yyjson_write_flag flags, size_t *len, bool *too_large);
char *kr_write_mut(const yyjson_mut_val *val, yyjson_write_flag flags, size_t *len, bool *too_large);
// yyjson reserves about six times a long string's length while writing it,
// so a 64 MiB result may pass through a block of some 400 MiB; the next power
// of two leaves room for that and nothing a result could not use.
#define KR_WRITE_BOUND ((size_t)512 * 1024 * 1024)
// kr_write_mut for an entry point's result: on failure writes
// "output too large (>64MB)" or "internal: json write failed".
char *kr_write_mut_text(const yyjson_mut_val *val, yyjson_write_flag flags, size_t *len);
char *kr_write_imut_text(const yyjson_val *val, yyjson_write_flag flags, size_t *len);

#endif

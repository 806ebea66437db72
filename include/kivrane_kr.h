// SPDX-License-Identifier: MIT
/*
 * kivrane's exported library routines and records, for hosts that work with
 * yyjson values directly. Includes <yyjson.h> and <kivrane.h>.
 *
 * These routines work on the state of the document of the call in progress
 * (in a row callback, the walk's own), else on the default document of the
 * json_ calls: its error text, output buffer and current document; the rules
 * of kivrane.h apply.
 */
#ifndef KIVRANE_KR_H
#define KIVRANE_KR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <yyjson.h>
#include "kivrane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- error slot -------------------------------------------------------- */

/* Empties the error text. */
KR_API void kr_err_clear(void);
/* Copies msg into the error text as it stands (a '%' is not a conversion),
 * cut to 1023 bytes; NULL writes the empty text. */
KR_API void kr_set_error(const char *msg);
/* printf-style message into the error text, cut to 1023 bytes. */
KR_API void kr_set_errorf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* ---- current document -------------------------------------------------- */

/* Frees the current document; afterwards none is loaded. */
KR_API void kr_doc_reset(void);
/* true when a document with a root is loaded. */
KR_API bool kr_doc_ensure(void);
/* The current document itself (NULL when none). Owned by the library; a host
 * that edits it through yyjson must not free it. A host may change it to any
 * depth between calls: once handed out, the document is measured again by
 * every call that reads it, until the next load replaces it.
 * The edits (json_set, json_set_text, json_delete, json_merge) otherwise copy
 * an edited document into fresh storage once the values they dropped
 * outweigh the live ones, which moves every value; a document handed out
 * here is never moved, so the host's yyjson pointers into it stay valid
 * until the next load, and its storage then grows with every edit, as
 * yyjson's own does. */
KR_API yyjson_mut_doc *kr_doc_mut(void);
/* Replaces the current document by a mutable deep copy of doc (doc is not
 * freed). false with "internal: null doc" or "out of memory (deep copy)";
 * the current document is then unchanged. */
KR_API bool kr_doc_set_from_imut(yyjson_doc *doc);
/* The whole file as a heap text with a NUL after it (free it with free());
 * its byte count goes to *out_len when out_len is not NULL. NULL on failure
 * with "empty file path", "cannot open file: PATH", "seek failed: PATH",
 * "tell failed: PATH", "out of memory" or "short read on PATH". */
KR_API char *kr_read_file(const char *path, size_t *out_len);
/* JSON text of val written with flags, as a heap text to free with free().
 * NULL on failure with "internal: json write failed" (or
 * "output too large (>64MB)" when the text could not fit any result). */
KR_API char *kr_val_write_text(const yyjson_val *val, yyjson_write_flag flags);

/* ---- sorted copy ------------------------------------------------------- */

/* An immutable deep copy of root with the keys of every object sorted as
 * json_format's "sorted" mode prints them (equal keys collapsed to the last
 * value). The caller frees it with yyjson_doc_free; root is not changed.
 * NULL for a NULL root or when memory runs out; writes no message.
 * Any nesting depth. */
KR_API yyjson_doc *kr_sorted_copy_doc(yyjson_mut_val *root);

#ifdef __cplusplus
}
#endif

#endif /* KIVRANE_KR_H */

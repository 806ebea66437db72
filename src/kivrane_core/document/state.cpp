// SPDX-License-Identifier: MIT
// Documents as handles: the record that holds everything a call changes,
// the default document of the flat calls, and the error slot's readers.
#include <stdlib.h>
#include <string.h>

#include "document.h"

// Zero-initialised, so it costs the library's image its size in BSS only
// (a few hundred KiB) and nothing until a call writes it.
kivrane_doc kr_default_doc;

__thread kivrane_doc *kr_cur __attribute__((tls_model("initial-exec"))) = &kr_default_doc;

void *kr_feature_get(kr_feature_id id, size_t size, void (*release)(void *data)) {
    kr_feature_slot &slot = kr_cur->feature[id];
    if (slot.data) return slot.data;
    // calloc: a block this large comes from a fresh mapping, whose pages are
    // zero until touched, so only the rows a result stores cost memory.
    slot.data = calloc(1, size);
    if (!slot.data) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    kr_advise_big(slot.data, size);
    slot.release = release;
    return slot.data;
}

void kr_feature_drop(kr_feature_id id) {
    kr_feature_slot &slot = kr_cur->feature[id];
    if (!slot.data) return;
    if (slot.release) slot.release(slot.data);
    free(slot.data);
    slot.data = nullptr;
    slot.release = nullptr;
}

extern "C" KR_API kivrane_doc *kivrane_doc_new(void) {
    // Zeroed is the empty state of every part, as for the default document;
    // the depth of a document set there is unknown until measured.
    kivrane_doc *d = (kivrane_doc *)calloc(1, sizeof(kivrane_doc));
    if (d) d->doc_depth = KR_DEPTH_UNKNOWN;
    return d;
}

// What a call on no document at all reads back: the call could not start.
static const char kr_null_doc_msg[] = "null document";

extern "C" KR_API const char *kivrane_error(const kivrane_doc *d) { return d ? d->err : kr_null_doc_msg; }

extern "C" KR_API int kivrane_error_code(const kivrane_doc *d) { return d ? d->err_code : KIVRANE_ERR_ARGUMENT; }

extern "C" KR_API const char *json_last_error(void) { return kr_default_doc.err; }

extern "C" KR_API int json_last_error_code(void) { return kr_default_doc.err_code; }

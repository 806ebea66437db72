// SPDX-License-Identifier: MIT
// Letting go of a document when the host has finished with it: the default
// one's contents (json_unload) or a handle whole (kivrane_doc_free). Here
// rather than beside the record, as freeing it reaches every layer's parts.
#include "features.h"

// The slot's own reset frees the document and forgets what was known of it;
// what is kept for the next call goes too, as the host is done.
void kr_impl_unload(void) {
    kr_doc_reset();
    kr_alc_trim();
    // The kept query program is a cache; the tables stay (kivrane.h).
    kr_feature_drop(KR_FEAT_QUERY);
    kr_path_forget();
}

void kr_doc_release(kivrane_doc *d) {
    kr_scope in(d);
    kr_doc_reset();
    kr_path_forget();
    kr_qreset();
    free(d->q);
    for (kr_feature_slot &slot : d->feature) {
        if (slot.data && slot.release) slot.release(slot.data);
        free(slot.data);
    }
    free(d->bigbuf.data);
    memset((void *)d, 0, sizeof *d);
    d->doc_depth = KR_DEPTH_UNKNOWN;
}

extern "C" KR_API void kivrane_doc_free(kivrane_doc *d) {
    if (!d || d == &kr_default_doc) return;
    kr_doc_release(d);
    free(d);
}

// SPDX-License-Identifier: MIT
// Letting go of the current document when the host has finished with it.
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

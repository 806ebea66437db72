// SPDX-License-Identifier: MIT
// Letting go of the current document when the host has finished with it.
#include "core.h"
#include "query.h"

// The slot's own reset frees the document and forgets what was known of it;
// what is kept for the next call goes too, as the host is done.
extern "C" KR_API void json_unload(void) {
    kr_doc_reset();
    kr_alc_trim();
    kr_query_forget();
    kr_path_forget();
}

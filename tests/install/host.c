// SPDX-License-Identifier: MIT
/* A host built against an installed kivrane: both headers, one call of each. */
#include <kivrane.h>
#include <kivrane_kr.h>
#include <stdio.h>

int main(void) {
    if (json_parse("{\"a\":[7]}") != 0) {
        fprintf(stderr, "host: %s\n", json_last_error());
        return 1;
    }
    yyjson_mut_doc *doc = kr_doc_mut(); /* kivrane_kr.h brings yyjson's types */
    printf("%s %zu\n", json_root_type(), yyjson_mut_obj_size(yyjson_mut_doc_get_root(doc)));
    return 0;
}

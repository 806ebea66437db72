// SPDX-License-Identifier: MIT
// Checking that bytes are well-formed UTF-8 before they enter a document,
// where the JSON writer would later refuse them.
#include <string.h>

#include "core.h"

size_t kr_utf8_bad_at(const char *text, size_t n) {
    const unsigned char *s = (const unsigned char *)text;
    size_t i = 0;
    while (i < n) {
        uint64_t w;
        if (n - i >= 8 && (memcpy(&w, s + i, 8), (w & 0x8080808080808080ull) == 0)) {
            i += 8; // eight ASCII bytes at once: most text is mostly ASCII
            continue;
        }
        size_t k = kr_utf8_seq(s + i, n - i);
        if (!k) return i;
        i += k;
    }
    return n;
}

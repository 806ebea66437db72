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
        unsigned char c = s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        // The sequence length and the range of its second byte (RFC 3629,
        // table 3-7 of the Unicode standard); later bytes are 0x80..0xBF.
        size_t k;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) k = 2;
        else if (c == 0xE0) k = 3, lo = 0xA0;
        else if (c == 0xED) k = 3, hi = 0x9F; // no surrogates
        else if (c >= 0xE1 && c <= 0xEF) k = 3;
        else if (c == 0xF0) k = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) k = 4;
        else if (c == 0xF4) k = 4, hi = 0x8F; // nothing beyond U+10FFFF
        else return i;
        if (n - i < k || s[i + 1] < lo || s[i + 1] > hi) return i;
        for (size_t j = 2; j < k; j++)
            if (s[i + j] < 0x80 || s[i + j] > 0xBF) return i;
        i += k;
    }
    return n;
}

// SPDX-License-Identifier: MIT
/* A JSON text 64 bytes at a time: its quotes, backslashes, brackets and
 * commas as bit masks (bit k for byte k), for the scans of --elements. */
#ifndef KIVRANE_SCAN_BLOCKS_H
#define KIVRANE_SCAN_BLOCKS_H

#if defined(__SSE2__) && !defined(KR_SIMPLE)
#define SCAN_BLOCKS 1
#include <emmintrin.h>
#include <stdint.h>

static inline uint64_t block_mask(const __m128i v[4], char c) {
    __m128i k = _mm_set1_epi8(c);
    uint64_t m = 0;
    for (int j = 0; j < 4; j++)
        m |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v[j], k)) << (16 * j);
    return m;
}

/* '{' and '[' differ in one bit (0x20), as '}' and ']' do: one compare each. */
static inline uint64_t bracket_mask(const __m128i v[4], char c) {
    __m128i k = _mm_set1_epi8(c), bit = _mm_set1_epi8(0x20);
    uint64_t m = 0;
    for (int j = 0; j < 4; j++)
        m |= (uint64_t)(unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v[j], bit), k)) << (16 * j);
    return m;
}

/* The bytes an odd run of backslashes escapes; *carry: the block's last
 * byte escapes the next block's first. */
static inline uint64_t escaped_bytes(uint64_t backslash, uint64_t *carry) {
    if (!backslash) {
        uint64_t e = *carry;
        *carry = 0;
        return e;
    }
    const uint64_t even = 0x5555555555555555ull;
    backslash &= ~*carry;
    uint64_t follows = backslash << 1 | *carry;
    uint64_t odd_starts = backslash & ~even & ~follows, from_even;
    *carry = __builtin_add_overflow(odd_starts, backslash, &from_even);
    return (even ^ (from_even << 1)) & follows;
}

/* The bytes inside strings (an opening quote included, a closing one not)
 * from the quotes no backslash escapes; *in_str: all ones when the block
 * ends inside a string. */
static inline uint64_t string_bytes(uint64_t quotes, uint64_t *in_str) {
    uint64_t str = quotes;
    str ^= str << 1, str ^= str << 2, str ^= str << 4, str ^= str << 8, str ^= str << 16, str ^= str << 32;
    str ^= *in_str;
    *in_str = (uint64_t)((int64_t)str >> 63);
    return str;
}

static inline void load_block(const unsigned char *u, __m128i v[4]) {
    for (int j = 0; j < 4; j++)
        v[j] = _mm_loadu_si128((const __m128i *)(const void *)(u + 16 * j));
}
#endif

#endif

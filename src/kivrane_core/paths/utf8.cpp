// SPDX-License-Identifier: MIT
// Checking that bytes are well-formed UTF-8 before they enter a document,
// where the JSON writer would later refuse them.
#include <string.h>

#include "paths.h"

// The 32-byte check is for long texts (a CSV import checks its whole text:
// bench/compare.sh's csv-import row); KR_SIMPLE keeps to the byte rule.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(KR_SIMPLE)
#include <immintrin.h>
#define KR_UTF8_AVX2 1
#endif

// The rule of kr_utf8_seq, one character at a time from i; eight ASCII bytes
// are taken at once, as most text is mostly ASCII.
static size_t kr_utf8_bad_from(const unsigned char *s, size_t i, size_t n) {
    while (i < n) {
        uint64_t w;
        if (n - i >= 8 && (memcpy(&w, s + i, 8), (w & 0x8080808080808080ull) == 0)) {
            i += 8;
            continue;
        }
        size_t k = kr_utf8_seq(s + i, n - i);
        if (!k) return i;
        i += k;
    }
    return n;
}

#ifdef KR_UTF8_AVX2
// The same rule 32 bytes at a time, for long texts (a whole CSV text, a long
// string): each byte is classified by three table lookups, on its own high
// nibble and on the high and low nibbles of the byte before it, whose AND is
// non-zero exactly where the pair is wrong (a lead byte without its
// continuation, a continuation without a lead, an overlong form, a surrogate,
// a character above U+10FFFF); the third and fourth bytes of a sequence are
// told from a stray continuation by the bytes two and three back. Each bit of
// the tables stands for one of those faults.
#define KR_U8_TOO_SHORT ((uint8_t)1 << 0)  // a lead byte followed by no continuation
#define KR_U8_TOO_LONG ((uint8_t)1 << 1)   // ASCII followed by a continuation
#define KR_U8_OVERLONG_3 ((uint8_t)1 << 2) // E0 80..9F
#define KR_U8_TOO_LARGE ((uint8_t)1 << 3)  // F4 90..BF, F5..FF
#define KR_U8_SURROGATE ((uint8_t)1 << 4)  // ED A0..BF
#define KR_U8_OVERLONG_2 ((uint8_t)1 << 5) // C0, C1
#define KR_U8_TOO_LARGE_1000 ((uint8_t)1 << 6) // F5..FF 80..8F
#define KR_U8_OVERLONG_4 ((uint8_t)1 << 6)     // F0 80..8F
#define KR_U8_TWO_CONTS ((uint8_t)1 << 7)      // a continuation after a continuation (fine in a sequence)
#define KR_U8_CARRY (KR_U8_TOO_SHORT | KR_U8_TOO_LONG | KR_U8_TWO_CONTS)

namespace { // records of this file only
struct kr_utf8_blocks {
    __m256i error, prev, prev_incomplete;
};
} // namespace

__attribute__((target("avx2"))) static inline __m256i kr_u8_table(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3,
                                                                   uint8_t a4, uint8_t a5, uint8_t a6, uint8_t a7,
                                                                   uint8_t a8, uint8_t a9, uint8_t a10, uint8_t a11,
                                                                   uint8_t a12, uint8_t a13, uint8_t a14, uint8_t a15) {
    return _mm256_setr_epi8((char)a0, (char)a1, (char)a2, (char)a3, (char)a4, (char)a5, (char)a6, (char)a7, (char)a8,
                            (char)a9, (char)a10, (char)a11, (char)a12, (char)a13, (char)a14, (char)a15, (char)a0,
                            (char)a1, (char)a2, (char)a3, (char)a4, (char)a5, (char)a6, (char)a7, (char)a8, (char)a9,
                            (char)a10, (char)a11, (char)a12, (char)a13, (char)a14, (char)a15);
}

// The block of in, shifted by k bytes (1 to 3) into the bytes of the block before.
#define KR_U8_PREV(in, prev, k) _mm256_alignr_epi8((in), _mm256_permute2x128_si256((prev), (in), 0x21), 16 - (k))

__attribute__((target("avx2"))) static inline void kr_u8_block(kr_utf8_blocks *b, __m256i in) {
    const __m256i low4 = _mm256_set1_epi8(0x0F);
    if (_mm256_movemask_epi8(in) == 0) {
        // ASCII: only a sequence left open by the block before can be wrong.
        b->error = _mm256_or_si256(b->error, b->prev_incomplete);
        b->prev = in;
        b->prev_incomplete = _mm256_setzero_si256();
        return;
    }
    const __m256i t1_high = kr_u8_table(
        KR_U8_TOO_LONG, KR_U8_TOO_LONG, KR_U8_TOO_LONG, KR_U8_TOO_LONG, KR_U8_TOO_LONG, KR_U8_TOO_LONG, KR_U8_TOO_LONG,
        KR_U8_TOO_LONG, KR_U8_TWO_CONTS, KR_U8_TWO_CONTS, KR_U8_TWO_CONTS, KR_U8_TWO_CONTS,
        KR_U8_TOO_SHORT | KR_U8_OVERLONG_2, KR_U8_TOO_SHORT, KR_U8_TOO_SHORT | KR_U8_OVERLONG_3 | KR_U8_SURROGATE,
        KR_U8_TOO_SHORT | KR_U8_TOO_LARGE | KR_U8_TOO_LARGE_1000 | KR_U8_OVERLONG_4);
    const uint8_t big = KR_U8_CARRY | KR_U8_TOO_LARGE | KR_U8_TOO_LARGE_1000;
    const __m256i t1_low = kr_u8_table(KR_U8_CARRY | KR_U8_OVERLONG_3 | KR_U8_OVERLONG_2 | KR_U8_OVERLONG_4,
                                       KR_U8_CARRY | KR_U8_OVERLONG_2, KR_U8_CARRY, KR_U8_CARRY,
                                       KR_U8_CARRY | KR_U8_TOO_LARGE, big, big, big, big, big, big, big, big,
                                       big | KR_U8_SURROGATE, big, big);
    const uint8_t cont = KR_U8_TOO_LONG | KR_U8_OVERLONG_2 | KR_U8_TWO_CONTS;
    const __m256i t2_high = kr_u8_table(
        KR_U8_TOO_SHORT, KR_U8_TOO_SHORT, KR_U8_TOO_SHORT, KR_U8_TOO_SHORT, KR_U8_TOO_SHORT, KR_U8_TOO_SHORT,
        KR_U8_TOO_SHORT, KR_U8_TOO_SHORT, cont | KR_U8_OVERLONG_3 | KR_U8_TOO_LARGE_1000 | KR_U8_OVERLONG_4,
        cont | KR_U8_OVERLONG_3 | KR_U8_TOO_LARGE, cont | KR_U8_SURROGATE | KR_U8_TOO_LARGE,
        cont | KR_U8_SURROGATE | KR_U8_TOO_LARGE, KR_U8_TOO_SHORT, KR_U8_TOO_SHORT, KR_U8_TOO_SHORT,
        KR_U8_TOO_SHORT);
    __m256i prev1 = KR_U8_PREV(in, b->prev, 1);
    __m256i b1_high = _mm256_shuffle_epi8(t1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low4));
    __m256i b1_low = _mm256_shuffle_epi8(t1_low, _mm256_and_si256(prev1, low4));
    __m256i b2_high = _mm256_shuffle_epi8(t2_high, _mm256_and_si256(_mm256_srli_epi16(in, 4), low4));
    __m256i special = _mm256_and_si256(_mm256_and_si256(b1_high, b1_low), b2_high);
    // Where a third or fourth byte is due (E0 and up two back, F0 and up
    // three back), the high bit says so; a continuation there is no fault.
    __m256i third = _mm256_subs_epu8(KR_U8_PREV(in, b->prev, 2), _mm256_set1_epi8((char)(0xE0 - 0x80)));
    __m256i fourth = _mm256_subs_epu8(KR_U8_PREV(in, b->prev, 3), _mm256_set1_epi8((char)(0xF0 - 0x80)));
    __m256i due = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8((char)0x80));
    b->error = _mm256_or_si256(b->error, _mm256_xor_si256(due, special));
    // A lead byte among the last three that the block does not complete.
    const __m256i max = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, (char)(0xF0 - 1), (char)(0xE0 - 1),
                                         (char)(0xC0 - 1));
    b->prev_incomplete = _mm256_subs_epu8(in, max);
    b->prev = in;
}

// Where s[0..n) stops being known good: n when it is all well-formed, else
// the start of the 32 bytes before the first block found wrong (the fault is
// there or after it).
__attribute__((target("avx2"))) static size_t kr_utf8_good_prefix(const unsigned char *s, size_t n) {
    kr_utf8_blocks b;
    b.error = b.prev = b.prev_incomplete = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        kr_u8_block(&b, _mm256_loadu_si256((const __m256i *)(s + i)));
        // Checked every 256 bytes, so a fault is looked for near where it is.
        if ((i & 255) == 224 && !_mm256_testz_si256(b.error, b.error)) return i >= 256 ? i - 256 : 0;
    }
    if (!_mm256_testz_si256(b.error, b.error)) return i >= 288 ? i - 288 : 0;
    // The rest in a block of its own, zeros after it: a character it leaves
    // open then faults on them.
    unsigned char tail[32] = {0};
    memcpy(tail, s + i, n - i);
    kr_u8_block(&b, _mm256_loadu_si256((const __m256i *)tail));
    kr_u8_block(&b, _mm256_setzero_si256());
    if (!_mm256_testz_si256(b.error, b.error)) return i >= 256 ? i - 256 : 0;
    return n;
}
#endif

size_t kr_utf8_bad_at(const char *text, size_t n) {
    const unsigned char *s = (const unsigned char *)text;
    size_t i = 0;
#ifdef KR_UTF8_AVX2
    if (n >= 128 && __builtin_cpu_supports("avx2")) {
        i = kr_utf8_good_prefix(s, n);
        if (i == n) return n;
        // The good prefix may end inside a character: start at its lead byte.
        for (int back = 0; back < 3 && i > 0 && (s[i] & 0xC0) == 0x80; back++) i--;
    }
#endif
    return kr_utf8_bad_from(s, i, n);
}

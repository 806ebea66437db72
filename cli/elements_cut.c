// SPDX-License-Identifier: MIT
/* Where --elements cuts the array into batches (of a task's size for the -j
 * workers, of the buffer's elements on one thread) without finding each
 * element's end: one pass over the bytes, 64 at a time, that follows
 * strings and nesting and stops at a comma between two elements.
 *
 * It reads the bytes as the element scan of elements.c does (a backslash
 * escapes the next byte inside a string; any closing bracket closes the
 * innermost container), so a comma it finds is one the element scan finds
 * between two elements. Where the two readings could part (a backslash
 * outside a string: never in JSON) it stops, and the caller goes on element
 * by element. The batch's parse proves what lies between the cuts; one
 * that does not read is scanned again element by element for its message. */
#include <stddef.h>

#include "cli.h"
#include "scan_blocks.h"

#ifdef SCAN_BLOCKS
/* Bits from (a block's byte) a up to b, none before a. */
static inline uint64_t span(int a, int b) {
    if (a >= 64)
        return 0;
    uint64_t upto = b >= 64 ? ~(uint64_t)0 : ((uint64_t)1 << b) - 1;
    return upto & ~(((uint64_t)1 << a) - 1);
}

/* What a block holds, as masks: its backslashes, quotes, opening and
 * closing brackets and commas. */
struct cut_masks {
    uint64_t bs, quote, open, close, comma;
};

static inline void sse2_masks(const unsigned char *u, struct cut_masks *m) {
    __m128i v[4];
    load_block(u, v);
    m->bs = block_mask(v, '\\');
    m->quote = block_mask(v, '"');
    m->open = bracket_mask(v, '{');
    m->close = bracket_mask(v, '}');
    m->comma = block_mask(v, ',');
}

#if defined(__x86_64__) && defined(__GNUC__)
/* Where the processor has them, 32 bytes a compare: the cut of the 30 MB
 * records in memory at 2.6 GB/s with 16 bytes a compare, 4.1 GB/s so (the
 * main thread's pace under -j, bench/elements_jobs.sh). */
#define CUT_AVX2 1
#include <immintrin.h>
__attribute__((target("avx2,popcnt,bmi"))) static inline uint64_t mask32(__m256i a, __m256i b, __m256i k) {
    return (uint64_t)(unsigned)_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, k)) |
           (uint64_t)(unsigned)_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, k)) << 32;
}

__attribute__((target("avx2,popcnt,bmi"))) static inline void avx2_masks(const unsigned char *u, struct cut_masks *m) {
    __m256i a = _mm256_loadu_si256((const __m256i *)(const void *)u);
    __m256i b = _mm256_loadu_si256((const __m256i *)(const void *)(u + 32));
    __m256i bit = _mm256_set1_epi8(0x20), a2 = _mm256_or_si256(a, bit), b2 = _mm256_or_si256(b, bit);
    m->bs = mask32(a, b, _mm256_set1_epi8('\\'));
    m->quote = mask32(a, b, _mm256_set1_epi8('"'));
    m->open = mask32(a2, b2, _mm256_set1_epi8('{'));
    m->close = mask32(a2, b2, _mm256_set1_epi8('}'));
    m->comma = mask32(a, b, _mm256_set1_epi8(','));
}
#endif

#define CUT_BODY(MASKS)                                                                                          \
    const unsigned char *u = (const unsigned char *)text;                                                        \
    size_t depth = 0, best = 0, goal = target < len - from ? from + target : len;                               \
    long long commas_before = 0, best_count = 0;                                                                 \
    uint64_t in_str = 0, carry = 0;                                                                              \
    for (size_t i = from; i + 64 <= len; i += 64) {                                                              \
        struct cut_masks m;                                                                                      \
        MASKS(u + i, &m);                                                                                        \
        uint64_t str = string_bytes(m.quote & ~escaped_bytes(m.bs, &carry), &in_str);                            \
        if (m.bs & ~str)                                                                                         \
            break; /* read otherwise by the element scan: left to it */                                          \
        uint64_t open = m.open & ~str, close = m.close & ~str;                                                   \
        uint64_t level = 0, stop = 0;                                                                            \
        int from_at = depth == 0 ? 0 : -1;                                                                       \
        if (depth > (size_t)__builtin_popcountll(close)) { /* never back to the array's level */               \
            depth += (size_t)__builtin_popcountll(open) - (size_t)__builtin_popcountll(close);                   \
            continue;                                                                                            \
        }                                                                                                        \
        for (uint64_t b = open | close; b; b &= b - 1) {                                                         \
            int at = __builtin_ctzll(b);                                                                         \
            if (open >> at & 1) {                                                                                \
                if (depth++ == 0)                                                                                \
                    level |= span(from_at, at);                                                                  \
            } else if (depth == 0) {                                                                             \
                level |= span(from_at, at);                                                                      \
                stop = 1;                                                                                        \
                break;                                                                                           \
            } else if (--depth == 0) {                                                                           \
                from_at = at + 1;                                                                                \
            }                                                                                                    \
        }                                                                                                        \
        if (depth == 0 && !stop)                                                                                 \
            level |= span(from_at, 64);                                                                          \
        uint64_t commas = m.comma & ~str & level;                                                                \
        if (commas) {                                                                                            \
            uint64_t past = i + 64 <= goal ? 0 : goal <= i ? commas : commas & ~(((uint64_t)1 << (goal - i)) - 1); \
            if (past) {                                                                                          \
                int at = __builtin_ctzll(past);                                                                  \
                best = i + (size_t)at;                                                                           \
                best_count = commas_before + __builtin_popcountll(commas & (((uint64_t)2 << at) - 1));           \
                break;                                                                                           \
            }                                                                                                    \
            best = i + 63 - (size_t)__builtin_clzll(commas);                                                     \
            best_count = commas_before += __builtin_popcountll(commas);                                          \
        }                                                                                                        \
        if (stop)                                                                                                \
            break;                                                                                               \
    }                                                                                                            \
    *count = best_count;                                                                                         \
    return best;

static size_t cut_sse2(const char *text, size_t from, size_t len, size_t target, long long *count) {
    CUT_BODY(sse2_masks)
}

#ifdef CUT_AVX2
__attribute__((target("avx2,popcnt,bmi"))) static size_t cut_avx2(const char *text, size_t from, size_t len, size_t target,
                                                      long long *count) {
    CUT_BODY(avx2_masks)
}
#endif
#endif

size_t elements_cut(const char *text, size_t from, size_t len, size_t target, long long *count) {
#ifdef SCAN_BLOCKS
#ifdef CUT_AVX2
    if (__builtin_cpu_supports("avx2"))
        return cut_avx2(text, from, len, target, count);
#endif
    return cut_sse2(text, from, len, target, count);
#else
    (void)text, (void)from, (void)len, (void)target;
    *count = 0;
    return 0;
#endif
}

// SPDX-License-Identifier: MIT
// Pairing the members of two objects in step. Two versions of one document
// mostly hold the same keys in the same order, so diff and merge walk both
// objects side by side and pair the members found at the same place,
// without looking keys up. That pairing is the one a lookup would make only
// while the key is the first of its bytes in the object walked (a repeated
// key pairs with the first occurrence on the other side); kr_key_run tells
// that cheaply, and where it cannot, the walk goes back to its lookups
// (keyset.h) from that member on.
#ifndef KIVRANE_KEYRUN_H
#define KIVRANE_KEYRUN_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Objects of at most this many members keep a 128-bit mark per key seen: a
// key whose mark is new was certainly not seen before, and one whose mark
// was (about one key in ten at 32 members) is settled by a scan of the
// members before it. Larger objects would fill the marks, so there a key is
// certainly new while the keys seen so far ascend (bytewise, as keys of
// sorted output do); the first one that does not ascend ends the run.
#define KR_KEY_RUN_MARKED ((size_t)32)

struct kr_key_run {
    union {
        uint64_t marks[2]; // members <= KR_KEY_RUN_MARKED
        struct {
            const char *s;
            size_t len;
        } last; // larger objects: the key seen last (s NULL before the first)
    };
};

inline void kr_key_run_start(kr_key_run *r, size_t members) {
    if (members <= KR_KEY_RUN_MARKED) {
        r->marks[0] = r->marks[1] = 0;
    } else {
        r->last.s = nullptr;
        r->last.len = 0;
    }
}

// Whether n bytes (sizeof(W) <= n <= 2 * sizeof(W)) at a and at b are the
// same, compared as two overlapping words W: the first and the last.
template <typename W> inline bool kr_words_same(const char *a, const char *b, size_t n) {
    W a0, a1, b0, b1;
    memcpy(&a0, a, sizeof a0);
    memcpy(&b0, b, sizeof b0);
    memcpy(&a1, a + n - sizeof a1, sizeof a1);
    memcpy(&b1, b + n - sizeof b1, sizeof b1);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// Whether n bytes at a and at b are the same. Keys and most strings are
// short, and for them a call of memcmp costs more than the comparison:
// up to 16 bytes are compared as two overlapping words, never read past n.
inline bool kr_bytes_same(const char *a, const char *b, size_t n) {
    if (n >= 8 && n <= 16) return kr_words_same<uint64_t>(a, b, n);
    if (n >= 4 && n < 8) return kr_words_same<uint32_t>(a, b, n);
    if (n < 4) {
        for (size_t i = 0; i < n; i++)
            if (a[i] != b[i]) return false;
        return true;
    }
    return memcmp(a, b, n) == 0;
}

// Bytewise order of two keys, a shorter key before the longer one it starts.
inline int kr_key_order(const char *a, size_t la, const char *b, size_t lb) {
    int c = memcmp(a, b, la < lb ? la : lb);
    return c ? c : (la < lb ? -1 : la > lb);
}

// The next key of an object of members members, in member order: true when
// it is certainly the first with its bytes; false when that is in doubt
// (the caller scans the keys before it in a marked object, or leaves the
// run in a larger one). Only the len bytes of the key are read.
// The run spares diff and merge (bench/kivrane_bench's diff and merge rows)
// a lookup per member; KR_SIMPLE always answers "in doubt".
inline bool kr_key_run_new(kr_key_run *r, size_t members, const char *s, size_t len) {
#ifdef KR_SIMPLE
    (void)r;
    (void)members;
    (void)s;
    (void)len;
    return false;
#endif
    if (members <= KR_KEY_RUN_MARKED) {
        // Length, first, middle and last byte: enough to tell apart the
        // keys of one object as a rule, and all read inline.
        uint64_t h = (uint64_t)len << 24;
        if (len)
            h |= (uint64_t)(unsigned char)s[0] << 16 | (uint64_t)(unsigned char)s[len >> 1] << 8 |
                 (unsigned char)s[len - 1];
        unsigned bit = (unsigned)((h * 0x9E3779B97F4A7C15ull) >> 57);
        uint64_t m = (uint64_t)1 << (bit & 63);
        uint64_t &w = r->marks[bit >> 6];
        bool fresh = !(w & m);
        w |= m;
        return fresh;
    }
    bool ascends = !r->last.s || kr_key_order(r->last.s, r->last.len, s, len) < 0;
    r->last.s = s;
    r->last.len = len;
    return ascends;
}

#endif

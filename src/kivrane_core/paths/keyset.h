// SPDX-License-Identifier: MIT
// A hash index of object keys, for the walks that look keys up in large
// objects (duplicate test, diff, merge). Scanning stays cheaper for small
// objects; callers switch to the index above KR_KEYSET_MIN members so that
// their cost stays near linear where a scan would be quadratic.
#ifndef KIVRANE_KEYSET_H
#define KIVRANE_KEYSET_H

#include <stddef.h>
#include <stdint.h>

#define KR_KEYSET_MIN ((size_t)16)
#define KR_KEY_ABSENT SIZE_MAX

// Keys are compared whole: same length, same bytes (NUL bytes included).
// The index keeps pointers to the key bytes, which must outlive it.
struct kr_keyset {
    struct slot {
        const char *key;
        size_t len;
        size_t id; // KR_KEY_ABSENT marks an empty slot
    } *slots;
    size_t mask;
};

// Room for n keys. false when memory runs out (the set is then empty and
// need not be freed; callers fall back to scanning).
bool kr_keyset_init(kr_keyset *s, size_t n);
void kr_keyset_free(kr_keyset *s);

// The id stored under key, or KR_KEY_ABSENT.
size_t kr_keyset_find(const kr_keyset *s, const char *key, size_t len);

// Stores id under key unless the key is there already; returns the id that
// the key holds afterwards (so the first one added wins). At most the n keys
// given to kr_keyset_init may be added.
size_t kr_keyset_add(kr_keyset *s, const char *key, size_t len, size_t id);

#endif

// SPDX-License-Identifier: MIT
// Open-addressing hash index of object keys (see keyset.h).
#include "keyset.h"

#include "paths.h"

#include <stdlib.h>
#include <string.h>

// Maps key bytes to a caller's id by linear probing. kr_keyset_init sizes the table, kr_keyset_add
// and kr_keyset_find share one probe, and kr_keyset_free releases the slots but not the keys,
// which are held as pointers and must stay valid while the set is used.
static uint64_t kr_key_hash(const char *key, size_t len) {
    // FNV-1a: keys are short, and this needs no alignment or tail handling.
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < len; i++) {
        h ^= (unsigned char)key[i];
        h *= 1099511628211ull;
    }
    return h ^ (h >> 29);
}

bool kr_keyset_init(kr_keyset *s, size_t n) {
    s->slots = nullptr;
    s->mask = 0;
    // At most half full, so probes stay short.
    size_t cap = 16;
    // Doubling keeps cap a power of two, which mask relies on: n = 20 goes 16, 32, 64.
    while (cap < n * 2) {
        if (cap > SIZE_MAX / 4 / sizeof(kr_keyset::slot)) return false;
        cap *= 2;
    }
    s->slots = (kr_keyset::slot *)malloc(cap * sizeof(kr_keyset::slot));
    if (!s->slots) return false;
    for (size_t i = 0; i < cap; i++) s->slots[i].id = KR_KEY_ABSENT;
    s->mask = cap - 1;
    return true;
}

void kr_keyset_free(kr_keyset *s) {
    free(s->slots);
    s->slots = nullptr;
    s->mask = 0;
}

// Ends only at a match or an empty slot, so the table must never fill: add no more distinct keys
// than init was given.
static size_t kr_keyset_probe(const kr_keyset *s, const char *key, size_t len) {
    size_t i = (size_t)kr_key_hash(key, len) & s->mask;
    for (;;) {
        const kr_keyset::slot &sl = s->slots[i];
        if (sl.id == KR_KEY_ABSENT) return i;
        if (kr_key_equal(sl.key, sl.len, key, len)) return i;
        i = (i + 1) & s->mask;
    }
}

size_t kr_keyset_find(const kr_keyset *s, const char *key, size_t len) {
    if (!s->slots) return KR_KEY_ABSENT;
    return s->slots[kr_keyset_probe(s, key, len)].id;
}

// A repeated key keeps its first id, which is returned in place of the new one. The slots must
// have been allocated by kr_keyset_init.
size_t kr_keyset_add(kr_keyset *s, const char *key, size_t len, size_t id) {
    kr_keyset::slot &sl = s->slots[kr_keyset_probe(s, key, len)];
    if (sl.id == KR_KEY_ABSENT) {
        sl.key = key;
        sl.len = len;
        sl.id = id;
    }
    return sl.id;
}

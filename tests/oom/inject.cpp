// SPDX-License-Identifier: MIT
// Replaces the allocator entry points of the process and forwards them to the
// next definition (libc, or the sanitizer runtime, which then still tracks
// leaks and misuse). dlsym may allocate before the real functions are known;
// those few early blocks come from a static area and are never freed.
#include "inject.h"

#include <dlfcn.h>
#include <stddef.h>
#include <string.h>

namespace {

typedef void *(*malloc_fn)(size_t);
typedef void *(*calloc_fn)(size_t, size_t);
typedef void *(*realloc_fn)(void *, size_t);
typedef void (*free_fn)(void *);

malloc_fn real_malloc;
calloc_fn real_calloc;
realloc_fn real_realloc;
free_fn real_free;
bool resolving;

alignas(16) char early[8192];
size_t early_used;

bool armed;
long attempts;
long fail_at;
kr_oom_mode fail_mode;
bool fired;

void resolve() {
    if (real_free || resolving) return;
    resolving = true;
    real_malloc = (malloc_fn)dlsym(RTLD_NEXT, "malloc");
    real_calloc = (calloc_fn)dlsym(RTLD_NEXT, "calloc");
    real_realloc = (realloc_fn)dlsym(RTLD_NEXT, "realloc");
    real_free = (free_fn)dlsym(RTLD_NEXT, "free");
    resolving = false;
}

void *early_alloc(size_t n) {
    n = (n + 15) & ~(size_t)15;
    if (n > sizeof early - early_used) return nullptr;
    void *p = early + early_used;
    early_used += n;
    memset(p, 0, n);
    return p;
}

bool is_early(const void *p) { return (const char *)p >= early && (const char *)p < early + sizeof early; }

// Counts one attempt; true when it is to fail.
bool refuse() {
    if (!armed) return false;
    attempts++;
    bool fail = fail_at > 0 && (attempts == fail_at || (fail_mode == KR_OOM_FROM_THEN && attempts > fail_at));
    if (fail) fired = true;
    return fail;
}

} // namespace

void kr_oom_arm(long n, kr_oom_mode mode) {
    resolve();
    attempts = 0;
    fail_at = n;
    fail_mode = mode;
    fired = false;
    armed = true;
}

long kr_oom_disarm(void) {
    armed = false;
    return attempts;
}

bool kr_oom_fired(void) { return fired; }

extern "C" void *malloc(size_t n) {
    resolve();
    if (!real_malloc) return early_alloc(n);
    if (refuse()) return nullptr;
    return real_malloc(n);
}

extern "C" void *calloc(size_t count, size_t size) {
    resolve();
    if (!real_calloc) return size && count > (size_t)-1 / size ? nullptr : early_alloc(count * size);
    if (refuse()) return nullptr;
    return real_calloc(count, size);
}

extern "C" void *realloc(void *p, size_t n) {
    resolve();
    if (refuse()) return nullptr;
    if (is_early(p)) {
        void *q = real_malloc(n);
        if (q) memcpy(q, p, n < (size_t)(early + sizeof early - (char *)p) ? n : (size_t)(early + sizeof early - (char *)p));
        return q;
    }
    return real_realloc(p, n);
}

extern "C" void free(void *p) {
    if (!p || is_early(p)) return;
    resolve();
    real_free(p);
}

// SPDX-License-Identifier: MIT
// Allocation failure injection for the out-of-memory sweep. This executable
// defines malloc, calloc, realloc and free itself, so every allocation in the
// process (yyjson's default allocator included) passes through here and on to
// the allocator behind it (the C library's, or the sanitizer's).
#ifndef KR_OOM_INJECT_H
#define KR_OOM_INJECT_H

enum kr_oom_mode {
    KR_OOM_ONCE,      // only the n-th allocation fails
    KR_OOM_FROM_THEN, // the n-th and every later allocation fail
};

// Starts counting allocation attempts; the n-th one from now fails (n = 0
// counts without failing any).
void kr_oom_arm(long n, kr_oom_mode mode);
// Stops failing and counting; returns the attempts made while armed.
long kr_oom_disarm(void);
// Whether an allocation was refused since the last kr_oom_arm.
bool kr_oom_fired(void);

#endif

// SPDX-License-Identifier: MIT
// The error slot, growable text buffers, the shared output buffer.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "document.h"

// Keeps the last error as a text and a code, builds texts in growable buffers and hands finished
// ones out through one shared block. The code goes into the record kr_cur points at, so that must
// be set before an error is stored or cleared. A kr_buf that runs out of memory only sets its
// failed flag; kr_buf_to_big reports it at the end. Each text put in the shared block overwrites
// the one before and may move the block.
const char kr_empty[1] = {0};

extern "C" KR_API void kr_err_clear(void) {
    kr_err[0] = '\0';
    kr_cur->err_code = KIVRANE_OK;
}

void kr_fail(int code, const char *msg) {
    // Copied through "%s", so a percent sign in msg is plain text; a message too long for kr_err
    // is cut.
    snprintf(kr_err, sizeof kr_err, "%s", msg ? msg : "");
    kr_cur->err_code = code;
}

void kr_failf(int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(kr_err, sizeof kr_err, fmt, ap);
    va_end(ap);
    kr_cur->err_code = code;
}

// A host's own message: the library cannot tell what it means, so it is
// KIVRANE_ERR_OTHER (the empty text clears the code with it).
extern "C" KR_API void kr_set_error(const char *msg) {
    kr_fail(msg && *msg ? KIVRANE_ERR_OTHER : KIVRANE_OK, msg);
}

extern "C" KR_API void kr_set_errorf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(kr_err, sizeof kr_err, fmt, ap);
    va_end(ap);
    // Judged by the formatted result: a format that yields no text clears the code.
    kr_cur->err_code = kr_err[0] ? KIVRANE_ERR_OTHER : KIVRANE_OK;
}

extern "C" void kr_buf_init(kr_buf *b, size_t initial) {
    b->cap = initial < 64 ? 64 : initial;
    b->len = 0;
    b->data = (char *)malloc(b->cap);
    b->failed = b->data == nullptr;
    if (b->data) b->data[0] = '\0';
}

extern "C" void kr_buf_free(kr_buf *b) {
    free(b->data);
    b->data = nullptr;
    b->len = 0;
    b->cap = 0;
}

// Makes room for n more bytes and the NUL; false (and failed set) when the
// block cannot grow.
static bool kr_buf_reserve(kr_buf *b, size_t n) {
    size_t need = b->len + n + 1;
    // An unsigned sum that wraps lands below n: len 10 and n SIZE_MAX - 5 give need 5.
    if (need < n) { // size overflow: no block can hold it
        b->failed = true;
        return false;
    }
    if (need <= b->cap) return true;
    size_t cap = b->cap;
    if (cap == 0) {
        cap = 64;
        while (cap < need) cap *= 2;
    } else {
        // With cap 64, len 60 and n 100, need is 161 and cap goes to 128, then 256.
        do {
            if (cap > SIZE_MAX / 2) { b->failed = true; return false; }
            cap *= 2;
        } while (cap < need);
    }
    char *p = (char *)realloc(b->data, cap);
    if (!p) {
        // A failed realloc leaves the old block alone, so b->data still has to be freed.
        b->failed = true;
        return false;
    }
    b->data = p;
    b->cap = cap;
    return true;
}

extern "C" void kr_buf_append(kr_buf *b, const char *src, size_t n) {
    // After a failure further appends do nothing, so a run of them can go unchecked until the end.
    if (b->failed || !b->data) return;
    if (!kr_buf_reserve(b, n)) return;
    if (n) memcpy(b->data + b->len, src, n);
    b->len += n;
    b->data[b->len] = '\0';
}

extern "C" void kr_buf_appendf(kr_buf *b, const char *fmt, ...) {
    if (b->failed) return;
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The measuring pass uses up ap, so the writing pass needs its own copy.
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0 || !kr_buf_reserve(b, (size_t)n)) {
        va_end(ap2);
        return;
    }
    vsnprintf(b->data + b->len, (size_t)n + 1, fmt, ap2);
    va_end(ap2);
    b->len += (size_t)n;
    b->data[b->len] = '\0';
}

extern "C" char *kr_bigbuf_get(size_t len) {
    if (len > KR_BIGBUF_MAX) {
        kr_fail(KIVRANE_ERR_TOO_LARGE, "output too large (>64MB)");
        return nullptr;
    }
    size_t need = len + 1;
    if (kr_bigbuf.cap >= need) return kr_bigbuf.data;
    size_t cap = kr_bigbuf.cap;
    if (cap == 0) {
        cap = 65536;
        while (cap < need) cap *= 2;
    } else {
        do cap *= 2;
        while (cap < need);
    }
    bool first = kr_bigbuf.data == nullptr;
    char *p = (char *)realloc(kr_bigbuf.data, cap);
    // The old block and its text survive a failed growth, as kr_bigbuf is updated only on success.
    if (!p) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    kr_advise_big(p, cap);
    // A new block holds no text until it is filled; kr_bigbuf_ptr reads its
    // first byte, which must not be left uninitialised.
    if (first) p[0] = '\0';
    kr_bigbuf.data = p;
    kr_bigbuf.cap = cap;
    return p;
}

extern "C" bool kr_fill_big(const char *text) {
    if (!text) return false;
    size_t n = strlen(text);
    char *dst = kr_bigbuf_get(n + 1);
    if (!dst) return false;
    memcpy(dst, text, n + 1);
    return true;
}

// An empty text and no block at all both give NULL.
extern "C" const char *kr_bigbuf_ptr(void) {
    if (!kr_bigbuf.data || kr_bigbuf.data[0] == '\0') return nullptr;
    return kr_bigbuf.data;
}

// Frees b's storage on every path; the returned pointer is not the caller's to free.
const char *kr_buf_to_big(kr_buf *b) {
    if (b->failed) {
        kr_buf_free(b);
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return kr_empty;
    }
    bool ok = kr_fill_big(b->data);
    kr_buf_free(b);
    return ok ? kr_bigbuf.data : kr_empty;
}

// Takes ownership of text, which must come from malloc, and frees it even when the copy fails.
const char *kr_text_to_big(char *text) {
    if (!text) return kr_empty;
    bool ok = kr_fill_big(text);
    free(text);
    return ok ? kr_bigbuf.data : kr_empty;
}

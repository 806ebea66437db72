// Declarations shared inside the library; not installed.
#ifndef KIVRANE_CORE_H
#define KIVRANE_CORE_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "kivrane_kr.h"

#define KR_ERR_SIZE 1024
#define KR_BIGBUF_MAX ((size_t)67108864) // 64 MiB
#define KR_MAX_STEPS 256
#define KR_KEY_SIZE 512

// ---- explicit work stacks ----

// A growable array of plain records on malloc/realloc. Unlike std::vector it
// reports running out of memory (push gives false) instead of throwing, which
// this library, built without exceptions, could not catch. Frees on scope exit.
template <typename T> struct kr_vec {
    T *data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    kr_vec() = default;
    kr_vec(const kr_vec &) = delete;
    kr_vec &operator=(const kr_vec &) = delete;
    ~kr_vec() { free(data); }
    bool reserve(size_t n) {
        if (n <= cap) return true;
        size_t c = cap ? cap : 16;
        while (c < n) {
            if (c > SIZE_MAX / 2 / sizeof(T)) return false;
            c *= 2;
        }
        T *p = (T *)realloc((void *)data, c * sizeof(T));
        if (!p) return false;
        data = p;
        cap = c;
        return true;
    }
    bool push(const T &v) {
        if (len == cap && !reserve(len + 1)) return false;
        data[len++] = v;
        return true;
    }
    T &back() { return data[len - 1]; }
    T &operator[](size_t i) { return data[i]; }
    const T &operator[](size_t i) const { return data[i]; }
};

// ---- error slot and output buffer (buffers.cpp) ----

extern "C" {
extern char kr_err[KR_ERR_SIZE];

struct kr_bigbuf_rec {
    char *data;
    size_t cap;
};
extern kr_bigbuf_rec kr_bigbuf;
}

// The static empty text every failing text entry point returns.
extern const char kr_empty[1];

// ---- current document (document.cpp) ----

extern "C" {
extern yyjson_mut_doc *kr_doc;
}

// Reads a host's JSON value text strictly and copies it into doc. NULL with a
// static reason in *err on failure; writes nothing into the error text.
yyjson_mut_val *kr_parse_val(yyjson_mut_doc *doc, const char *text, const char **err);

// The one door of the slot: makes doc (or NULL) the current document,
// freeing the one it replaces, and records what is known of its depth (a
// number, or KR_DEPTH_UNKNOWN for the next snapshot to measure). Nothing
// else writes kr_doc.
#define KR_DEPTH_UNKNOWN ((size_t)-1)
void kr_doc_install(yyjson_mut_doc *doc, size_t depth);

// Every in-place edit of kr_doc calls this so that the next snapshot measures
// the document's depth again.
void kr_doc_changed(void);

// An immutable copy of the current document, the same value as
// yyjson_mut_doc_imut_copy(kr_doc, NULL) gives, at any nesting depth.
// NULL when there is no document or memory runs out (no message written).
// The caller frees it with yyjson_doc_free.
yyjson_doc *kr_doc_snapshot(void);

// The same for any mutable document. depth is its nesting depth when known,
// or KR_DEPTH_UNKNOWN to have it measured.
yyjson_doc *kr_mut_doc_snapshot(yyjson_mut_doc *doc, size_t depth);

// Nesting depth: the number of containers around the deepest value, so a
// scalar is 0 and [] is 1. Iterative; works at any depth. KR_DEPTH_UNKNOWN
// when memory for the walk runs out.
size_t kr_mut_depth(const yyjson_mut_val *val);
size_t kr_imut_depth(const yyjson_val *val);

// Below this depth yyjson's recursive routines (copies, equality) are safe on
// any host stack of a few hundred KiB; at or beyond it take an iterative route.
#define KR_SAFE_RECURSION_DEPTH ((size_t)1000)

// ---- large blocks (document.cpp) ----

// An allocator for yyjson documents. Blocks of KR_BIG_BLOCK bytes and more
// come from anonymous mappings of their own, aligned to 2 MiB and advised for
// transparent huge pages: loading or copying a large document then costs a
// few hundred page faults instead of tens of thousands (most of a one-shot
// call's time), and a load can give back the pages of its source as it
// copies them (json_parse). Smaller blocks come from malloc, whose reuse of
// freed memory serves repeated small calls better. Documents made with it
// free their blocks through it (yyjson_doc_free, yyjson_mut_doc_free).
extern const yyjson_alc kr_alc;
#define KR_BIG_BLOCK ((size_t)4 * 1024 * 1024)

// Advises a malloc block of size bytes for huge pages when it is that large
// (glibc maps such blocks on their own); it stays a block for free().
void kr_advise_big(void *block, size_t size);

// ---- bounded JSON writing (document.cpp) ----

// yyjson's writers with an allocator that refuses any block no result within
// the 64 MiB output limit can need (yyjson reserves about six times a long
// string while writing it), so a pathological text such as a pretty print of a
// very deep document fails early instead of exhausting memory. On failure they
// return NULL and set *too_large when it was the bound that stopped them;
// they write no message. The text is freed with free().
char *kr_write_imut(const yyjson_val *val, yyjson_write_flag flags, size_t *len, bool *too_large);
char *kr_write_mut(const yyjson_mut_val *val, yyjson_write_flag flags, size_t *len, bool *too_large);
#define KR_WRITE_BOUND ((size_t)512 * 1024 * 1024)

// ---- paths (path.cpp) ----

extern "C" {
typedef struct kr_step {
    int32_t kind; // 0 key step, 1 index step
    char key[KR_KEY_SIZE];
    int64_t index;
} kr_step;

extern kr_step kr_steps[KR_MAX_STEPS];
extern int kr_nsteps;
}

// Parses path into kr_steps / kr_nsteps; false with one message on failure.
bool kr_parse_path(const char *path);
// Walks root along kr_steps; NULL on any miss. Writes no message.
yyjson_val *kr_nav(yyjson_val *root);
// The same walk over a mutable document, finding the same value (the first
// member with a key, the element at an index).
yyjson_mut_val *kr_nav_mut(yyjson_mut_val *root);

#endif

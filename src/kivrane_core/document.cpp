// The current document: loading, replacing, its root type, snapshots for
// readers, and the shared helpers for file reading, value writing and parsing.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core.h"

extern "C" {
yyjson_mut_doc *kr_doc;
}

// What is known of kr_doc's nesting depth: a number, or KR_DEPTH_UNKNOWN
// until the next snapshot measures it. Readers trust it to choose between
// yyjson's recursive copy and the deep route, so a stale value is a crash.
static size_t kr_doc_depth = KR_DEPTH_UNKNOWN;
// Set once kr_doc_mut has handed the document out: the host may change it
// through yyjson at any moment between our calls, so from then on every
// snapshot measures it and nothing measured is kept.
static bool kr_doc_lent;

void kr_doc_install(yyjson_mut_doc *doc, size_t depth) {
    if (kr_doc && kr_doc != doc) yyjson_mut_doc_free(kr_doc);
    kr_doc = doc;
    kr_doc_depth = depth;
    kr_doc_lent = false;
}

void kr_doc_changed(void) { kr_doc_depth = KR_DEPTH_UNKNOWN; }

extern "C" KR_API void kr_doc_reset(void) { kr_doc_install(nullptr, KR_DEPTH_UNKNOWN); }

extern "C" KR_API bool kr_doc_ensure(void) { return kr_doc && yyjson_mut_doc_get_root(kr_doc); }

bool kr_need_doc(void) {
    if (kr_doc_ensure()) return true;
    kr_set_error("no document loaded");
    return false;
}

extern "C" KR_API yyjson_mut_doc *kr_doc_mut(void) {
    kr_doc_depth = KR_DEPTH_UNKNOWN;
    kr_doc_lent = kr_doc != nullptr;
    return kr_doc;
}

extern "C" KR_API yyjson_val *kr_doc_root_imut(void) { return nullptr; }

// The mutable copy of doc installed as the current document, depth being
// what is known of it. false with the message when the copy cannot be made.
static bool kr_doc_copy_in(yyjson_doc *doc, size_t depth) {
    if (!doc) {
        kr_set_error("internal: null doc");
        return false;
    }
    yyjson_mut_doc *copy = yyjson_doc_mut_copy(doc, &kr_alc);
    if (!copy) {
        kr_set_error("out of memory (deep copy)");
        return false;
    }
    kr_doc_install(copy, depth);
    return true;
}

// A host's document is measured by the first snapshot that needs it.
extern "C" KR_API bool kr_doc_set_from_imut(yyjson_doc *doc) { return kr_doc_copy_in(doc, KR_DEPTH_UNKNOWN); }

static yyjson_mut_doc *kr_mut_copy_consuming(yyjson_doc *doc, const void *strings, size_t *depth);
static bool kr_is_mapped(const void *data);

// Installs what the reader made; strings is the block its strings lie in
// (its own pool, or the text of an in-place read). doc is freed.
static int kr_install_parsed(yyjson_doc *doc, const void *strings) {
    // A small document takes yyjson's own copy, which needs no stack; a
    // large one is copied while its source is given back.
    if (!kr_is_mapped(doc) && !kr_is_mapped(strings)) {
        // The immutable form is laid out flat, so its depth costs one linear
        // pass, cheaper than measuring the linked copy later.
        bool ok = kr_doc_copy_in(doc, kr_imut_depth(yyjson_doc_get_root(doc)));
        yyjson_doc_free(doc);
        return ok ? 0 : -1;
    }
    size_t depth = 0;
    yyjson_mut_doc *copy = kr_mut_copy_consuming(doc, strings, &depth);
    yyjson_doc_free(doc);
    if (!copy) {
        kr_set_error("out of memory (deep copy)");
        return -1;
    }
    kr_doc_install(copy, depth);
    return 0;
}

extern "C" KR_API int json_parse(const char *text) {
    kr_err_clear();
    if (!text) {
        kr_set_error("null input");
        return -1;
    }
    size_t len = strlen(text);
    yyjson_read_err err;
    yyjson_doc *doc = yyjson_read_opts((char *)text, len, 0, &kr_alc, &err);
    if (!doc) {
        kr_set_read_error("parse error", text, len, &err);
        return -1;
    }
    return kr_install_parsed(doc, doc->str_pool);
}

// Where the bytes of a text read into a buffer of our own came from, so that
// they can be read again: a file by name, or a descriptor at an offset.
struct kr_source {
    const char *path; // or NULL for fd
    int fd;
    off_t at;
};

static bool kr_read_again(const kr_source &src, char *buf, size_t len) {
    if (!src.path) {
        for (size_t got = 0; got < len;) {
            ssize_t n = pread(src.fd, buf + got, len - got, src.at + (off_t)got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += (size_t)n;
        }
        return true;
    }
    FILE *f = fopen(src.path, "rb");
    if (!f) return false;
    size_t got = fread(buf, 1, len, f);
    fclose(f);
    return got == len;
}

// Parses text, len bytes with YYJSON_PADDING_SIZE zero bytes after them in a
// block of kr_alc's that stays the caller's, in place: the strings stay where
// they are until the mutable copy takes them, so the text is never copied
// whole and the copy gives its pages back as it goes. The in-place read
// changes the text (unescaped strings), so a parse error is located in the
// bytes read again from src; where they cannot be had, in the text as it is.
static int kr_parse_in_place(char *text, size_t len, const kr_source &src) {
    yyjson_read_err err;
    yyjson_doc *doc = yyjson_read_opts(text, len, YYJSON_READ_INSITU, &kr_alc, &err);
    if (!doc) {
        if (err.pos) (void)kr_read_again(src, text, len);
        kr_set_read_error("parse error", text, len, &err);
        return -1;
    }
    return kr_install_parsed(doc, text);
}

static char *kr_read_file_as(const char *path, size_t *out_len, const yyjson_alc *alc, size_t pad);

extern "C" KR_API int json_parse_file(const char *path) {
    kr_err_clear();
    if (!path) {
        kr_set_error("null path");
        return -1;
    }
    size_t size = 0;
    char *text = kr_read_file_as(path, &size, &kr_alc, YYJSON_PADDING_SIZE);
    if (!text) return -1;
    // Parsed up to the first NUL byte, as json_parse would read the text; a
    // text cut short that way lacks the zero padding an in-place read needs.
    int rc = strlen(text) == size ? kr_parse_in_place(text, size, {path, -1, 0}) : json_parse(text);
    kr_alc.free(kr_alc.ctx, text);
    return rc;
}

extern "C" KR_API int json_parse_fd(int fd) {
    kr_err_clear();
    struct stat st;
    if (fstat(fd, &st) != 0) {
        kr_set_errorf("read failed: %s", strerror(errno));
        return -1;
    }
    // A regular file is read at once at its size and parsed in place; other
    // descriptors (pipes, terminals) are read as they come, in a block that
    // grows without copying (kr_alc remaps large blocks).
    off_t at = S_ISREG(st.st_mode) ? lseek(fd, 0, SEEK_CUR) : (off_t)-1;
    size_t cap = at >= 0 && st.st_size > at ? (size_t)(st.st_size - at) + 1 : 65536, len = 0;
    char *text = (char *)kr_alc.malloc(kr_alc.ctx, cap + YYJSON_PADDING_SIZE);
    for (;;) {
        if (!text) {
            kr_set_error("out of memory");
            return -1;
        }
        if (len == cap) {
            char *grown = cap > SIZE_MAX / 4 ? nullptr
                                             : (char *)kr_alc.realloc(kr_alc.ctx, text, cap + YYJSON_PADDING_SIZE,
                                                                      cap * 2 + YYJSON_PADDING_SIZE);
            if (!grown) kr_alc.free(kr_alc.ctx, text);
            text = grown;
            cap *= 2;
            continue;
        }
        ssize_t n = read(fd, text + len, cap - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            kr_set_errorf("read failed: %s", strerror(errno));
            kr_alc.free(kr_alc.ctx, text);
            return -1;
        }
        if (n == 0) break;
        len += (size_t)n;
    }
    memset(text + len, 0, YYJSON_PADDING_SIZE);
    int rc;
    // The whole input is the text: a NUL byte would end it early and drop the rest.
    if (const char *nul = (const char *)memchr(text, 0, len)) {
        kr_set_errorf("NUL byte at offset %zu (not a text)", (size_t)(nul - text));
        rc = -1;
    } else if (at >= 0) {
        rc = kr_parse_in_place(text, len, {nullptr, fd, at});
    } else {
        // What came from a pipe cannot be read again to place an error.
        yyjson_read_err err;
        yyjson_doc *doc = yyjson_read_opts(text, len, 0, &kr_alc, &err);
        if (!doc) kr_set_read_error("parse error", text, len, &err);
        rc = doc ? kr_install_parsed(doc, doc->str_pool) : -1;
    }
    kr_alc.free(kr_alc.ctx, text);
    return rc;
}

static void *kr_libc_malloc(void *, size_t size) { return malloc(size); }
static void *kr_libc_realloc(void *, void *ptr, size_t, size_t size) { return realloc(ptr, size); }
static void kr_libc_free(void *, void *ptr) { free(ptr); }
static const yyjson_alc kr_libc_alc = {kr_libc_malloc, kr_libc_realloc, kr_libc_free, nullptr};

extern "C" KR_API char *kr_read_file(const char *path, size_t *out_len) {
    return kr_read_file_as(path, out_len, &kr_libc_alc, 1);
}

// The whole file in a block from alc with pad zero bytes after it.
static char *kr_read_file_as(const char *path, size_t *out_len, const yyjson_alc *alc, size_t pad) {
    if (!path || !*path) {
        kr_set_error("empty file path");
        return nullptr;
    }
    FILE *f = fopen(path, "rb");
    // A directory opens for reading on Linux and then claims a size of
    // LONG_MAX; it is no file to load, so it fails as one that cannot be opened.
    struct stat st;
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        f = nullptr;
    }
    if (!f) {
        kr_set_errorf("cannot open file: %s", path);
        return nullptr;
    }
    if (fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        kr_set_errorf("seek failed: %s", path);
        return nullptr;
    }
    long size = ftell(f);
    if (size < 0) {
        fclose(f);
        kr_set_errorf("tell failed: %s", path);
        return nullptr;
    }
    rewind(f);
    char *buf = (char *)alc->malloc(alc->ctx, (size_t)size + pad);
    if (!buf) {
        fclose(f);
        kr_set_error("out of memory");
        return nullptr;
    }
    size_t got = fread(buf, 1, (size_t)size, f);
    fclose(f);
    if (got != (size_t)size) {
        alc->free(alc->ctx, buf);
        kr_set_errorf("short read on %s", path);
        return nullptr;
    }
    memset(buf + size, 0, pad);
    if (out_len) *out_len = (size_t)size;
    return buf;
}

// ---- large blocks ----

// Every block starts with a header that says how it was made: the length of
// its mapping, or 0 for a malloc block. 16 bytes keep the data aligned as
// malloc's is.
struct kr_blk {
    size_t map;
    size_t pad; // KR_BLK_MAGIC in a mapping
};
#define KR_HUGE_PAGE ((size_t)2 * 1024 * 1024)
#define KR_PAGE ((size_t)4096)
#define KR_BLK_MAGIC ((size_t)0x6b72626c6b6d6170ULL)
#define KR_RELEASE_STEP ((size_t)1024 * 1024)

static size_t kr_map_len(size_t size) {
    if (size > SIZE_MAX - sizeof(kr_blk) - 2 * KR_HUGE_PAGE) return 0;
    return (size + sizeof(kr_blk) + KR_HUGE_PAGE - 1) & ~(KR_HUGE_PAGE - 1);
}

static void kr_advise(void *at, size_t len) {
    // Ignored where the kernel has no transparent huge pages.
    (void)madvise(at, len, MADV_HUGEPAGE);
}

void kr_advise_big(void *block, size_t size) {
    if (!block || size < KR_BIG_BLOCK) return;
    uintptr_t page = 4096, at = ((uintptr_t)block + page - 1) & ~(page - 1);
    uintptr_t end = ((uintptr_t)block + size) & ~(page - 1);
    if (end > at) kr_advise((void *)at, end - at);
}

static void *kr_map(size_t size) {
    size_t len = kr_map_len(size);
    if (!len) return nullptr;
    // One huge page more than needed, then the ends trimmed, so that the
    // block starts on a huge page boundary.
    char *raw = (char *)mmap(nullptr, len + KR_HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    char *at = (char *)(((uintptr_t)raw + KR_HUGE_PAGE - 1) & ~(uintptr_t)(KR_HUGE_PAGE - 1));
    if (at > raw) munmap(raw, (size_t)(at - raw));
    if (at + len < raw + len + KR_HUGE_PAGE) munmap(at + len, (size_t)(raw + len + KR_HUGE_PAGE - (at + len)));
    kr_advise(at, len);
    kr_blk *b = (kr_blk *)at;
    b->map = len;
    b->pad = KR_BLK_MAGIC;
    return b + 1;
}

static void *kr_alc_malloc(void *ctx, size_t size) {
    (void)ctx;
    if (size >= KR_BIG_BLOCK) return kr_map(size);
    if (size > SIZE_MAX - sizeof(kr_blk)) return nullptr;
    kr_blk *b = (kr_blk *)malloc(sizeof(kr_blk) + size);
    if (!b) return nullptr;
    b->map = 0;
    b->pad = 0;
    return b + 1;
}

static void kr_alc_free(void *ctx, void *ptr) {
    (void)ctx;
    if (!ptr) return;
    kr_blk *b = (kr_blk *)ptr - 1;
    if (b->map) munmap(b, b->map);
    else free(b);
}

static void *kr_alc_realloc(void *ctx, void *ptr, size_t old_size, size_t size) {
    if (!ptr) return kr_alc_malloc(ctx, size);
    kr_blk *b = (kr_blk *)ptr - 1;
    if (!b->map && size < KR_BIG_BLOCK) {
        if (size > SIZE_MAX - sizeof(kr_blk)) return nullptr;
        kr_blk *nb = (kr_blk *)realloc(b, sizeof(kr_blk) + size);
        return nb ? nb + 1 : nullptr;
    }
    if (b->map) {
        size_t len = kr_map_len(size);
        if (!len) return nullptr;
        if (len == b->map) return ptr;
        void *moved = mremap(b, b->map, len, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return nullptr;
        kr_advise(moved, len);
        b = (kr_blk *)moved;
        b->map = len;
        b->pad = KR_BLK_MAGIC;
        return b + 1;
    }
    // A malloc block grown into a large one.
    void *np = kr_map(size);
    if (!np) return nullptr;
    memcpy(np, ptr, old_size < size ? old_size : size);
    free(b);
    return np;
}

const yyjson_alc kr_alc = {kr_alc_malloc, kr_alc_realloc, kr_alc_free, nullptr};

// ---- loading with the source given back as it is copied ----

// Whether data starts a block of kr_alc's that is a mapping of its own.
static bool kr_is_mapped(const void *data) {
    const kr_blk *b = (const kr_blk *)data - 1;
    return data && b->map && b->pad == KR_BLK_MAGIC;
}

// The pages of a mapped block that a forward-moving reader has passed. For a
// block that is no mapping of ours (a small one) it does nothing.
struct kr_release {
    char *done, *end; // next page to give back; end of the mapping
    void init(const void *data) {
        done = end = nullptr;
        if (!kr_is_mapped(data)) return;
        char *b = (char *)data - sizeof(kr_blk);
        // The first page holds our header and whatever yyjson keeps at the
        // start of the block (a document's own record): it stays.
        done = b + KR_PAGE;
        end = b + ((const kr_blk *)data - 1)->map;
    }
    void upto(const void *at) {
        char *p = (char *)((uintptr_t)at & ~(uintptr_t)(KR_PAGE - 1));
        if (p < end && p >= done + KR_RELEASE_STEP) {
            (void)madvise(done, (size_t)(p - done), MADV_DONTNEED);
            done = p;
        }
    }
};

// The same mutable document as yyjson_doc_mut_copy makes (the values in the
// same order in one block, linked the same way), built in one forward pass
// over doc that gives back each part of doc's large blocks once it is
// copied: the peak of a load is then about the size of the result instead of
// the source and the result together. doc is spent (only yyjson_doc_free may
// follow). The pass also measures the depth.
static yyjson_mut_doc *kr_mut_copy_consuming(yyjson_doc *doc, const void *strings, size_t *depth) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    size_t n = (size_t)(unsafe_yyjson_get_next(root) - root);
    yyjson_mut_doc *m = yyjson_mut_doc_new(&kr_alc);
    yyjson_mut_val *mv = m ? unsafe_yyjson_mut_val(m, n) : nullptr;
    // One string chunk as large as the source's strings can be: only what is
    // written of it becomes resident.
    if (!mv || (strings && !yyjson_mut_doc_set_str_pool_size(m, doc->dat_read + 1))) {
        if (m) yyjson_mut_doc_free(m);
        return nullptr;
    }
    struct open {
        yyjson_mut_val *ctn, *last; // last: the last element, or key, linked so far
        const yyjson_val *end;
        bool obj, at_key;
    };
    kr_vec<open> st;
    auto close = [](open &o) {
        if (o.obj) o.last->next->next = o.ctn + 1;
        else o.last->next = o.ctn + 1;
        o.ctn->uni.ptr = o.last;
    };
    kr_release vals, strs;
    vals.init(doc);
    strs.init(strings);
    const char *last_str = nullptr;
    size_t max = 0;
    // The innermost open container and where it ends (the document's end
    // when none is open).
    const yyjson_val *doc_end = root + n, *top_end = doc_end;
    open *top = nullptr;
    for (size_t i = 0; i < n; i++) {
        const yyjson_val *iv = root + i;
        yyjson_mut_val *mval = mv + i;
        while (iv >= top_end) {
            close(*top);
            st.len--;
            top = st.len ? &st.back() : nullptr;
            top_end = top ? top->end : doc_end;
        }
        mval->tag = iv->tag;
        mval->uni.u64 = iv->uni.u64;
        yyjson_type type = unsafe_yyjson_get_type((void *)iv);
        if (type == YYJSON_TYPE_STR || type == YYJSON_TYPE_RAW) {
            mval->uni.str = unsafe_yyjson_mut_strncpy(m, iv->uni.str, unsafe_yyjson_get_len((void *)iv));
            if (!mval->uni.str) break;
            last_str = iv->uni.str;
        }
        if (top) {
            if (!top->obj) {
                if (top->last) top->last->next = mval;
                top->last = mval;
            } else if (top->at_key) {
                if (top->last) top->last->next->next = mval;
                top->last = mval;
                mval->next = mval + 1; // a key's value follows it
                top->at_key = false;
            } else {
                top->at_key = true;
            }
        }
        if (type == YYJSON_TYPE_ARR || type == YYJSON_TYPE_OBJ) {
            if (unsafe_yyjson_get_len((void *)iv)) {
                if (!st.push({mval, nullptr, unsafe_yyjson_get_next((yyjson_val *)iv), type == YYJSON_TYPE_OBJ, true}))
                    break;
                top = &st.back();
                top_end = top->end;
                if (st.len > max) max = st.len;
            } else if (st.len + 1 > max) {
                max = st.len + 1;
            }
        }
        if ((i & 4095) == 0) {
            vals.upto(iv);
            // Strings lie in the source's string block in document order.
            if (last_str) strs.upto(last_str);
        }
        if (i + 1 == n) {
            while (st.len) close(st[--st.len]);
            yyjson_mut_doc_set_root(m, mv);
            *depth = max;
            return m;
        }
    }
    yyjson_mut_doc_free(m);
    return nullptr;
}

// ---- bounded writing ----

namespace { // this file only
struct kr_write_bound {
    bool hit;
};
} // namespace

static void *kr_bounded_malloc(void *ctx, size_t size) {
    if (size > KR_WRITE_BOUND) {
        ((kr_write_bound *)ctx)->hit = true;
        return nullptr;
    }
    void *p = malloc(size);
    kr_advise_big(p, size);
    return p;
}

static void *kr_bounded_realloc(void *ctx, void *ptr, size_t old_size, size_t size) {
    if (size > KR_WRITE_BOUND) {
        ((kr_write_bound *)ctx)->hit = true;
        return nullptr;
    }
    if (size < KR_BIG_BLOCK) return realloc(ptr, size);
    // A large text grows into a block advised before the copy, so that the
    // copy faults in huge pages (realloc would copy into small ones).
    void *p = malloc(size);
    if (!p) return nullptr;
    kr_advise_big(p, size);
    memcpy(p, ptr, old_size < size ? old_size : size);
    free(ptr);
    return p;
}

static void kr_bounded_free(void *ctx, void *ptr) {
    (void)ctx;
    free(ptr);
}

char *kr_write_imut(const yyjson_val *val, yyjson_write_flag flags, size_t *len, bool *too_large) {
    kr_write_bound bound = {false};
    yyjson_alc alc = {kr_bounded_malloc, kr_bounded_realloc, kr_bounded_free, &bound};
    char *text = yyjson_val_write_opts(val, flags, &alc, len, nullptr);
    if (too_large) *too_large = !text && bound.hit;
    return text;
}

char *kr_write_mut(const yyjson_mut_val *val, yyjson_write_flag flags, size_t *len, bool *too_large) {
    kr_write_bound bound = {false};
    yyjson_alc alc = {kr_bounded_malloc, kr_bounded_realloc, kr_bounded_free, &bound};
    char *text = yyjson_mut_val_write_opts(val, flags, &alc, len, nullptr);
    if (too_large) *too_large = !text && bound.hit;
    return text;
}

extern "C" KR_API char *kr_val_write_text(const yyjson_val *val, yyjson_write_flag flags) {
    bool too_large = false;
    char *text = kr_write_imut(val, flags, nullptr, &too_large);
    if (!text) kr_set_error(too_large ? "output too large (>64MB)" : "internal: json write failed");
    return text;
}

yyjson_mut_val *kr_parse_val(yyjson_mut_doc *doc, const char *text, const char **err) {
    *err = nullptr;
    if (!text) {
        *err = "null value";
        return nullptr;
    }
    yyjson_read_err rerr;
    yyjson_doc *parsed = yyjson_read_opts((char *)text, strlen(text), 0, nullptr, &rerr);
    if (!parsed) {
        *err = rerr.msg ? rerr.msg : "invalid JSON value";
        return nullptr;
    }
    yyjson_mut_val *copy = yyjson_val_mut_copy(doc, yyjson_doc_get_root(parsed));
    yyjson_doc_free(parsed);
    if (!copy) {
        *err = "out of memory";
        return nullptr;
    }
    return copy;
}

extern "C" KR_API const char *json_root_type(void) {
    static char word[16];
    if (!kr_doc_ensure()) return kr_empty;
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc);
    const char *w;
    switch (yyjson_mut_get_type(root)) {
    case YYJSON_TYPE_OBJ: w = "object"; break;
    case YYJSON_TYPE_ARR: w = "array"; break;
    case YYJSON_TYPE_STR: w = "string"; break;
    case YYJSON_TYPE_NUM: w = "number"; break;
    case YYJSON_TYPE_BOOL: w = "bool"; break;
    default: w = "null"; break;
    }
    snprintf(word, sizeof word, "%s", w);
    return word;
}

// ---- depth and snapshots ----

size_t kr_imut_depth(const yyjson_val *root) {
    if (!root) return 0;
    // Values are stored in document order; a container's subtree ends where
    // its next sibling begins, so a stack of those ends gives the depth. Runs
    // of scalars (and keys) up to the innermost end are skipped in a tight
    // loop: this walk is part of every load.
    kr_vec<const yyjson_val *> ends;
    const yyjson_val *v = root;
    const yyjson_val *end = unsafe_yyjson_get_next((yyjson_val *)root);
    size_t max = 0;
    for (;;) {
        const yyjson_val *stop = ends.len ? ends.back() : end;
        while (v < stop && !unsafe_yyjson_is_ctn((yyjson_val *)v)) v++;
        if (v >= stop) {
            if (!ends.len) return max;
            ends.len--;
            continue;
        }
        if (!ends.push(unsafe_yyjson_get_next((yyjson_val *)v))) return KR_DEPTH_UNKNOWN;
        if (ends.len > max) max = ends.len;
        v++;
    }
}

size_t kr_mut_depth(const yyjson_mut_val *root) {
    if (!root || !yyjson_mut_is_ctn((yyjson_mut_val *)root)) return 0;
    // One frame per open container: its last child (where the circular list
    // ends) and the child to visit next.
    struct frame {
        yyjson_mut_val *last, *next;
        bool obj;
    };
    kr_vec<frame> stack;
    size_t max = 0;
    auto open = [&](yyjson_mut_val *ctn) {
        bool obj = yyjson_mut_is_obj(ctn);
        yyjson_mut_val *last = unsafe_yyjson_get_len(ctn) ? (yyjson_mut_val *)ctn->uni.ptr : nullptr;
        yyjson_mut_val *first = last ? (obj ? last->next->next : last->next) : nullptr;
        if (!stack.push({last, first, obj})) return false;
        if (stack.len > max) max = stack.len;
        return true;
    };
    if (!open((yyjson_mut_val *)root)) return KR_DEPTH_UNKNOWN;
    while (stack.len) {
        frame &f = stack.back();
        if (!f.next) {
            stack.len--;
            continue;
        }
        // In an object the list runs key, value, key, ...; uni.ptr is the last key.
        yyjson_mut_val *val = f.obj ? f.next->next : f.next;
        bool at_last = f.next == f.last;
        f.next = at_last ? nullptr : val->next;
        if (yyjson_mut_is_ctn(val) && !open(val)) return KR_DEPTH_UNKNOWN;
    }
    return max;
}

yyjson_doc *kr_mut_doc_snapshot(yyjson_mut_doc *doc, size_t depth) {
    if (!doc || !yyjson_mut_doc_get_root(doc)) return nullptr;
    if (depth == KR_DEPTH_UNKNOWN) depth = kr_mut_depth(yyjson_mut_doc_get_root(doc));
    if (depth < KR_SAFE_RECURSION_DEPTH) return yyjson_mut_doc_imut_copy(doc, &kr_alc);
    // yyjson's copy recurses once per level; its writer and reader do not.
    // (An unknown depth, from a walk that ran out of memory, lands here too.)
    // The flags keep every value as it is (non-finite numbers, raw bytes).
    size_t len = 0;
    char *text = yyjson_mut_write_opts(doc, YYJSON_WRITE_ALLOW_INF_AND_NAN | YYJSON_WRITE_ALLOW_INVALID_UNICODE,
                                       nullptr, &len, nullptr);
    if (!text) return nullptr;
    yyjson_doc *copy = yyjson_read_opts(text, len, YYJSON_READ_ALLOW_INF_AND_NAN | YYJSON_READ_ALLOW_INVALID_UNICODE,
                                        &kr_alc, nullptr);
    free(text);
    return copy;
}

yyjson_doc *kr_doc_snapshot(void) {
    if (!kr_doc_ensure()) return nullptr;
    size_t depth = kr_doc_depth;
    if (depth == KR_DEPTH_UNKNOWN) {
        depth = kr_mut_depth(yyjson_mut_doc_get_root(kr_doc));
        if (!kr_doc_lent) kr_doc_depth = depth;
    }
    return kr_mut_doc_snapshot(kr_doc, depth);
}

yyjson_doc *kr_take_snapshot(void) {
    yyjson_doc *snap = kr_doc_snapshot();
    if (!snap) kr_set_error("out of memory");
    return snap;
}

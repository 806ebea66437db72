// SPDX-License-Identifier: MIT
// The large-block allocator for yyjson documents, and the load that copies a
// large document while giving its source's pages back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>

#include "document.h"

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

#ifdef KR_SIMPLE
// The plain allocator of the simple build: malloc's blocks, nothing kept,
// no advice, and no block a consuming copy could give back.
static void *kr_plain_malloc(void *ctx, size_t size) {
    (void)ctx;
    return malloc(size);
}
static void *kr_plain_realloc(void *ctx, void *ptr, size_t old_size, size_t size) {
    (void)ctx;
    (void)old_size;
    return realloc(ptr, size);
}
static void kr_plain_free(void *ctx, void *ptr) {
    (void)ctx;
    free(ptr);
}
const yyjson_alc kr_alc = {kr_plain_malloc, kr_plain_realloc, kr_plain_free, nullptr};
void kr_advise_big(void *block, size_t size) {
    (void)block;
    (void)size;
}
void kr_alc_trim(void) {}
kr_fill_ahead::kr_fill_ahead() : own(false) {}
kr_fill_ahead::~kr_fill_ahead() {}
static bool kr_is_mapped(const void *data) {
    (void)data;
    return false;
}
#else
static size_t kr_map_len(size_t size) {
    if (size > SIZE_MAX - sizeof(kr_blk) - 2 * KR_HUGE_PAGE) return 0;
    return (size + sizeof(kr_blk) + KR_HUGE_PAGE - 1) & ~(KR_HUGE_PAGE - 1);
}

// Huge pages cut the page faults of a first touch of a large block 512-fold
// (a load of 30 MB or more: bench/compare.sh's type row, bench/parse_mem),
// but a huge page is resident whole once touched, and the reader reserves
// values for the worst case (a 1 MB text gets 2.7 MB, of which 1.9 MB are
// written). So only a block of KR_HUGE_MIN or more is advised, and whole
// (advice over part of a mapping splits it, and mremap cannot grow a
// mapping split in two): there the part of the last touched huge page left
// unwritten is small beside the block. Measured on 1 MB of records: the
// load's peak 4.2-4.3x the input with every block in huge pages, 2.9x with
// none under 4 MiB (bench/parse_mem); the price is the small pages' faults,
// `kivrane type` 4.6 to 6.2 ms with ready memory and 5.2 to 7.1 ms after
// idle (1.3 MB less to touch does not make up for 700 more faults). From
// 4 MiB on nothing changed.
#define KR_HUGE_MIN ((size_t)4 * 1024 * 1024)
// at: a mapping of len bytes made for a block of size bytes.
static void kr_advise(void *at, size_t len, size_t size) {
    // Ignored where the kernel has no transparent huge pages.
    if (size >= KR_HUGE_MIN) (void)madvise(at, len, MADV_HUGEPAGE);
}

// A malloc block of glibc's own mapping, from KR_BIG_BLOCK on (its rule is
// its own: these blocks are written from their start, and only the huge
// pages that lie whole inside one can become huge).
void kr_advise_big(void *block, size_t size) {
    if (!block || size < KR_BIG_BLOCK) return;
    uintptr_t page = 4096, at = ((uintptr_t)block + page - 1) & ~(page - 1);
    uintptr_t end = ((uintptr_t)block + size) & ~(page - 1);
    if (end > at) (void)madvise((void *)at, end - at, MADV_HUGEPAGE);
}

// Mappings freed and kept for the next block of their size, so that a host
// loading one small document after another reuses pages already faulted in
// (as malloc would) instead of zeroing fresh pages for each. Only small
// ones, and only two (a document's text and its values): the memory kept is
// bounded and json_unload gives it back. The two slots are the process's,
// shared by every document: a slot is taken or filled by one atomic
// exchange, so threads on different documents need no lock for them.
// Measured by bench/kivrane_bench's parse row, which repeats one load.
// KR_SIMPLE has none of this file's mappings: kr_alc is malloc.
#define KR_KEEP_MAX ((size_t)8 * 1024 * 1024)
static std::atomic<kr_blk *> kr_kept[2];

static void *kr_reuse(size_t len) {
    for (std::atomic<kr_blk *> &k : kr_kept) {
        kr_blk *b = k.exchange(nullptr, std::memory_order_acquire);
        if (!b) continue;
        if (b->map >= len && b->map - len <= KR_HUGE_PAGE) return b + 1; // the header is still ours
        // Not this size: back to its slot, or away when another block came meanwhile.
        kr_blk *none = nullptr;
        if (!k.compare_exchange_strong(none, b, std::memory_order_release)) munmap(b, b->map);
    }
    return nullptr;
}

static void kr_unmap(kr_blk *b) {
    if (b->map <= KR_KEEP_MAX) {
        for (std::atomic<kr_blk *> &k : kr_kept) {
            kr_blk *none = nullptr;
            if (k.compare_exchange_strong(none, b, std::memory_order_release)) return;
        }
    }
    munmap(b, b->map);
}

void kr_alc_trim(void) {
    for (std::atomic<kr_blk *> &k : kr_kept) {
        kr_blk *b = k.exchange(nullptr, std::memory_order_acquire);
        if (b) munmap(b, b->map);
    }
}

// ---- pages faulted in ahead of the writer ----
//
// The first touch of a fresh page costs the kernel's zeroing of it, and on
// a virtual machine that has handed its idle memory back, the host's
// supplying it: a load of a large text spends as long on its pages as on
// reading them (bench/jsonpath.sh, bench/compare.sh's type row). The
// reader writes its values from the front of their block, so a
// helper thread can fault the pages in just ahead of the writer
// (MADV_POPULATE_WRITE, which leaves what is there as it is) on another
// core. The helper must not run far ahead: the reader reserves values for
// the worst case, and pages it never writes would stay resident. So it
// leaves the first huge page of every KR_AHEAD_GROUP to the writer and fills
// the rest of a group only once that page is resident (mincore): never more
// than a group ahead of the writer, at most KR_AHEAD_GROUP - 1 huge pages
// touched that the writer would not have. Measured on the 30 MB records,
// `kivrane type` with ready memory, twelve runs paired with the same build
// without it: median 110 to 79 ms (best 57 to 56); a load's peak 2.94 to
// 3.02 times the input (bench/parse_mem).
#define KR_AHEAD_GROUP 4
struct kr_ahead {
    char *base;
    size_t len;
    std::atomic<bool> stop;
    pthread_t thread;
    bool running;
};
static thread_local kr_ahead *kr_ahead_now; // the scope of this thread, if any

static bool kr_resident(char *page) {
    unsigned char in = 0;
    return mincore(page, KR_PAGE, &in) == 0 && (in & 1);
}

static void *kr_ahead_run(void *arg) {
    kr_ahead *a = (kr_ahead *)arg;
    size_t chunks = a->len / KR_HUGE_PAGE;
    for (size_t g = 0; g * KR_AHEAD_GROUP < chunks; g++) {
        char *lead = a->base + g * KR_AHEAD_GROUP * KR_HUGE_PAGE;
        while (!kr_resident(lead)) {
            if (a->stop.load(std::memory_order_relaxed)) return nullptr;
            struct timespec pause = {0, 20000};
            nanosleep(&pause, nullptr);
        }
        for (size_t k = 1; k < KR_AHEAD_GROUP && g * KR_AHEAD_GROUP + k < chunks; k++) {
            if (a->stop.load(std::memory_order_relaxed)) return nullptr;
            // Ignored where the kernel has no such advice: the writer then faults as before.
            if (madvise(lead + k * KR_HUGE_PAGE, KR_HUGE_PAGE, MADV_POPULATE_WRITE) != 0) return nullptr;
        }
    }
    return nullptr;
}

static void kr_ahead_join(kr_ahead *a) {
    if (!a->running) return;
    a->stop.store(true, std::memory_order_relaxed);
    pthread_join(a->thread, nullptr);
    a->running = false;
}

static void kr_ahead_start(kr_ahead *a, char *base, size_t len) {
    a->base = base;
    a->len = len;
    a->stop.store(false, std::memory_order_relaxed);
    // The helper takes no signal: the host's handlers run on its own threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    a->running = pthread_create(&a->thread, nullptr, kr_ahead_run, a) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Before the helper's block is freed or moved.
static void kr_ahead_leave(kr_blk *b) {
    kr_ahead *a = kr_ahead_now;
    if (a && a->running && a->base == (char *)b) kr_ahead_join(a);
}

kr_fill_ahead::kr_fill_ahead() : own(false) {
    if (kr_ahead_now || !kr_load_helpers) return; // an outer scope has it, or no helper was asked for
    static thread_local kr_ahead slot;
    slot.base = nullptr;
    slot.running = false;
    kr_ahead_now = &slot;
    own = true;
}

kr_fill_ahead::~kr_fill_ahead() {
    if (!own) return;
    kr_ahead_join(kr_ahead_now);
    kr_ahead_now = nullptr;
}

static void *kr_map(size_t size) {
    size_t len = kr_map_len(size);
    if (!len) return nullptr;
    if (void *kept = kr_reuse(len)) return kept;
    // One huge page more than needed, then the ends trimmed, so that the
    // block starts on a huge page boundary.
    char *raw = (char *)mmap(nullptr, len + KR_HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    char *at = (char *)(((uintptr_t)raw + KR_HUGE_PAGE - 1) & ~(uintptr_t)(KR_HUGE_PAGE - 1));
    if (at > raw) munmap(raw, (size_t)(at - raw));
    if (at + len < raw + len + KR_HUGE_PAGE) munmap(at + len, (size_t)(raw + len + KR_HUGE_PAGE - (at + len)));
    kr_advise(at, len, size);
    kr_blk *b = (kr_blk *)at;
    b->map = len;
    b->pad = KR_BLK_MAGIC;
    kr_ahead *a = kr_ahead_now;
    if (a && !a->base && size >= KR_AHEAD_MIN) kr_ahead_start(a, at, len);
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
    if (b->map) kr_ahead_leave(b);
    if (b->map) kr_unmap(b);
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
        kr_ahead_leave(b);
        void *moved = mremap(b, b->map, len, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) return nullptr;
        kr_advise(moved, len, size);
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
#endif // KR_SIMPLE

bool kr_doc_is_mapped(const yyjson_doc *doc, const void *strings) { return kr_is_mapped(doc) || kr_is_mapped(strings); }

// The pages of a mapped block that a forward-moving reader has passed. For a
// block that is no mapping of ours (a small one) it does nothing.
struct kr_release {
    char *done, *end; // next page to give back; end of the mapping
    void init(const void *data) {
        done = end = nullptr;
        if (!kr_is_mapped(data)) return;
        const kr_blk *b = (const kr_blk *)data - 1;
        // The first page holds our header and whatever yyjson keeps at the
        // start of the block (a document's own record): it stays.
        done = (char *)b + KR_PAGE;
        end = (char *)b + b->map;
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
// KR_SIMPLE never comes here: no block of its is a mapping of ours.
yyjson_mut_doc *kr_mut_copy_consuming(yyjson_doc *doc, const void *strings, size_t *depth) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    size_t n = kr_val_slots(root);
    kr_mut_doc_ptr owned(yyjson_mut_doc_new(&kr_alc));
    yyjson_mut_doc *m = owned.get();
    yyjson_mut_val *mv = m ? kr_mut_nodes(m, n) : nullptr;
    // One string chunk as large as the source's strings can be (the text
    // read bounds them; a document built without a text records their bytes
    // there): only what is written of it becomes resident.
    if (!mv || (strings && !yyjson_mut_doc_set_str_pool_size(m, kr_doc_string_bytes(doc) + 1))) return nullptr;
    struct open {
        yyjson_mut_val *ctn, *last; // last: the last element, or key, linked so far
        const yyjson_val *end;
        bool obj, at_key;
    };
    kr_vec<open> st;
    // Everything the copy needs is taken before anything is given back (the
    // string chunk by a first copy, the stack to the known depth), so a
    // failure leaves doc whole.
    if ((strings && !kr_mut_strncpy(m, "", 0)) || (*depth != KR_DEPTH_UNKNOWN && !st.reserve(*depth + 1)))
        return nullptr;
    auto close = [](open &o) {
        kr_val_set_link(o.obj ? kr_val_link(o.last) : o.last, o.ctn + 1);
        kr_val_set_last(o.ctn, o.last);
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
        kr_val_copy_node(mval, iv);
        yyjson_type type = kr_val_type(iv);
        bool is_key = top && top->obj && top->at_key;
        if (type == YYJSON_TYPE_STR || type == YYJSON_TYPE_RAW) {
            const char *copy = kr_mut_strncpy(m, kr_val_str(iv), kr_val_len(iv));
            if (!copy) break;
            kr_val_set_str_ptr(mval, copy);
            // Values alone mark how far the strings are read: keys may share
            // one text stored after every value (an imported table's names).
            if (!is_key) last_str = kr_val_str(iv);
        }
        if (top) {
            if (!top->obj) {
                if (top->last) kr_val_set_link(top->last, mval);
                top->last = mval;
            } else if (top->at_key) {
                if (top->last) kr_val_set_link(kr_val_link(top->last), mval);
                top->last = mval;
                kr_val_set_link(mval, mval + 1); // a key's value follows it
                top->at_key = false;
            } else {
                top->at_key = true;
            }
        }
        if (type == YYJSON_TYPE_ARR || type == YYJSON_TYPE_OBJ) {
            if (kr_val_len(iv)) {
                if (!st.push({mval, nullptr, kr_val_after((yyjson_val *)iv), type == YYJSON_TYPE_OBJ, true}))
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
            return owned.release();
        }
    }
    return nullptr;
}

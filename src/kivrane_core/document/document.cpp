// SPDX-License-Identifier: MIT
// The current document: its slot, loading from texts and files, its root
// type, and the parsing of a host's value texts into it.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "document.h"

// What is known of kr_doc's nesting depth: a number, or KR_DEPTH_UNKNOWN
// until the next snapshot measures it. Readers trust it to choose between
// yyjson's recursive copy and the deep route, so a stale value is a crash.
#define kr_doc_depth (kr_cur->doc_depth)
// Set once kr_doc_mut has handed the document out: the host may change it
// through yyjson at any moment between our calls, so from then on every
// snapshot measures it and nothing measured is kept.
#define kr_doc_lent (kr_cur->doc_lent)

// A loaded text stays in the immutable form the reader made until something
// needs the mutable one (an edit, kr_doc_mut, or an entry point that works on
// the mutable form): then kr_doc_make_mut copies it into kr_doc and drops it.
// A load followed by reads pays no copy and holds one form of the document.
// kr_imut_text is the text an in-place read left the strings in (a kr_alc
// block that lives as long as kr_imut), or NULL. At most one of kr_doc and
// kr_imut is set; kr_doc_depth describes whichever it is, and an immutable
// document never changes, so its depth never goes stale.
#define kr_imut (kr_cur->imut)
#define kr_imut_text (kr_cur->imut_text)
// The reader's string block, held here as well: the document record that
// points at it may lie in a mapping of kr_alc's, which leak checkers do not
// search, and a loaded document lives until the process ends.
#define kr_imut_pool (kr_cur->imut_pool)
// What kr_doc_strings_checked says of kr_doc.
#define kr_doc_checked (kr_cur->doc_checked)
// Whether the current document came from a loader asked to keep every
// number as written (KIVRANE_PARSE_EXACT_NUMBERS): the texts read against
// it (a value set, a patch, a diff target) are then read the same way, so
// that one of its numbers compares and stays as the same text.
#define kr_doc_exact (kr_cur->doc_exact)

// A loaded form may be held by several records at once (a document and
// its views, which read it on other threads): the last to let go frees it.
struct kr_share {
    std::atomic<long> holders{1};
    // Where stretches printed on the holders began and ended, for a stretch
    // on any of them to start its walk from (kr_stretch_mark_find): threads
    // printing pieces of one array each walk little more than their own
    // pieces. The last few, under a lock held for a lookup or a store.
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    kr_stretch_mark marks[32];
    unsigned next = 0;
};

namespace {
struct kr_share_lock {
    kr_share *s;
    explicit kr_share_lock(kr_share *share) : s(share) {
        while (s->busy.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~kr_share_lock() { s->busy.clear(std::memory_order_release); }
    kr_share_lock(const kr_share_lock &) = delete;
    kr_share_lock &operator=(const kr_share_lock &) = delete;
};
} // namespace

bool kr_stretch_mark_find(const void *target, long long at_most, kr_stretch_mark *found) {
    const kr_stretch_mark &own = kr_cur->stretch_at;
    bool any = own.doc == kr_imut && own.target == target && own.index <= at_most;
    if (any) *found = own;
    if (kr_share *share = kr_cur->imut_share) {
        kr_share_lock lock(share);
        for (const kr_stretch_mark &m : share->marks)
            if (m.doc == kr_imut && m.target == target && m.index <= at_most && (!any || m.index > found->index)) {
                *found = m;
                any = true;
            }
    }
    return any;
}

void kr_stretch_mark_keep(const kr_stretch_mark &mark, bool own) {
    if (own) kr_cur->stretch_at = mark;
    if (kr_share *share = kr_cur->imut_share) {
        kr_share_lock lock(share);
        share->marks[share->next++ % (sizeof share->marks / sizeof share->marks[0])] = mark;
    }
}

bool kr_doc_imut_sole(void) {
    return !kr_cur->imut_share || kr_cur->imut_share->holders.load(std::memory_order_acquire) == 1;
}

void kr_doc_install(yyjson_mut_doc *doc, size_t depth) {
    if (kr_doc && kr_doc != doc) yyjson_mut_doc_free(kr_doc);
    kr_share *share = kr_cur->imut_share;
    if (!share || share->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (kr_imut) yyjson_doc_free(kr_imut);
        if (kr_imut_text) kr_alc.free(kr_alc.ctx, kr_imut_text);
        if (share) share->~kr_share();
        free(share);
    }
    kr_cur->imut_share = nullptr;
    kr_cur->stretch_at = kr_stretch_mark();
    kr_imut = nullptr;
    kr_imut_text = nullptr;
    kr_imut_pool = nullptr;
    kr_doc = doc;
    kr_doc_depth = depth;
    kr_doc_lent = false;
    kr_doc_checked = false;
    kr_storage_reset(doc);
}

bool kr_doc_is_lent(void) { return kr_doc_lent; }

void kr_doc_replace_storage(yyjson_mut_doc *copy) {
    size_t depth = kr_doc_depth;
    bool checked = kr_doc_checked;
    kr_doc_install(copy, depth);
    kr_doc_checked = checked;
}

void kr_doc_install_imut(yyjson_doc *doc, char *text, size_t depth) {
    kr_doc_install(nullptr, depth);
    kr_doc_exact = false;
    kr_imut = doc;
    kr_imut_text = text;
    kr_imut_pool = (void *)kr_doc_string_block(doc);
}

bool kr_doc_make_mut(void) {
    if (!kr_imut) return true;
    const void *strings = kr_imut_text ? (const void *)kr_imut_text : kr_doc_string_block(kr_imut);
    // The copy that gives pages back needs the depth first (a load leaves it
    // unmeasured); a walk of the values alone costs little beside the copy.
    size_t depth = kr_doc_depth_now();
    yyjson_mut_doc *copy;
    if (depth != KR_DEPTH_UNKNOWN && kr_doc_imut_sole() && kr_doc_is_mapped(kr_imut, strings)) {
        // Large: copied while its pages are given back. The copy takes all
        // its memory before it gives anything back, so running out of it
        // leaves the immutable form whole.
        copy = kr_mut_copy_consuming(kr_imut, strings, &depth);
    } else {
        copy = yyjson_doc_mut_copy(kr_imut, &kr_alc);
    }
    if (!copy) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory (deep copy)");
        return false;
    }
    kr_doc_install(copy, depth);
    kr_doc_checked = true;
    return true;
}

// The mark spares the print of a copied document a second UTF-8 check of
// every string; KR_SIMPLE checks them every time.
bool kr_doc_strings_checked(void) {
#ifdef KR_SIMPLE
    return false;
#endif
    return kr_doc && kr_doc_checked;
}

extern "C" KR_API kivrane_doc *kivrane_doc_view(kivrane_doc *d) {
    if (!d) return nullptr;
    kr_scope in(d);
    kr_err_clear();
    if (!kr_need_doc_read()) return nullptr;
    if (!kr_imut) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "the document has been edited: only a loaded one can be viewed");
        return nullptr;
    }
    if (!kr_cur->imut_share) {
        kr_share *share = (kr_share *)malloc(sizeof(kr_share));
        if (!share) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return nullptr;
        }
        new (share) kr_share();
        kr_cur->imut_share = share;
    }
    kivrane_doc *v = kivrane_doc_new();
    if (!v) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    kr_cur->imut_share->holders.fetch_add(1, std::memory_order_relaxed);
    v->imut = kr_imut;
    v->imut_text = kr_imut_text;
    v->imut_pool = kr_imut_pool;
    v->imut_share = kr_cur->imut_share;
    v->doc_depth = kr_cur->doc_depth;
    v->doc_exact = kr_doc_exact;
    return v;
}

yyjson_doc *kr_doc_imut(void) { return kr_imut; }
yyjson_val *kr_doc_imut_root(void) { return kr_imut ? yyjson_doc_get_root(kr_imut) : nullptr; }

void kr_doc_changed(void) { kr_doc_depth = KR_DEPTH_UNKNOWN; }

extern "C" KR_API void kr_doc_reset(void) {
    kr_doc_install(nullptr, KR_DEPTH_UNKNOWN);
    kr_doc_exact = false;
}

yyjson_read_flag kr_doc_read_flags(void) { return kr_doc_exact ? YYJSON_READ_BIGNUM_AS_RAW : 0; }

extern "C" KR_API bool kr_doc_ensure(void) {
    return (kr_doc && yyjson_mut_doc_get_root(kr_doc)) || (kr_imut && yyjson_doc_get_root(kr_imut));
}

bool kr_need_doc_read(void) {
    if (kr_doc_ensure()) return true;
    kr_fail(KIVRANE_ERR_NO_DOCUMENT, "no document loaded");
    return false;
}

bool kr_need_doc(void) { return kr_need_doc_read() && kr_doc_make_mut(); }

// The depth is measured once and remembered until an edit (a walk of every
// value saved on each later read); KR_SIMPLE measures it at every call.
size_t kr_doc_depth_now(void) {
    if (!kr_doc_ensure()) return 0;
#ifdef KR_SIMPLE
    size_t depth = KR_DEPTH_UNKNOWN;
#else
    size_t depth = kr_doc_depth;
#endif
    if (depth == KR_DEPTH_UNKNOWN) {
        depth = kr_imut ? kr_imut_depth(yyjson_doc_get_root(kr_imut)) : kr_mut_depth(yyjson_mut_doc_get_root(kr_doc));
        if (!kr_doc_lent) kr_doc_depth = depth;
    }
    return depth;
}

extern "C" KR_API yyjson_mut_doc *kr_doc_mut(void) {
    if (kr_doc_ensure() && !kr_doc_make_mut()) return nullptr;
    kr_doc_depth = KR_DEPTH_UNKNOWN;
    kr_doc_lent = kr_doc != nullptr;
    kr_doc_checked = false;
    return kr_doc;
}

// The mutable copy of doc installed as the current document, depth being
// what is known of it. false with the message when the copy cannot be made.
static bool kr_doc_copy_in(yyjson_doc *doc, size_t depth) {
    if (!doc) {
        kr_fail(KIVRANE_ERR_INTERNAL, "internal: null doc");
        return false;
    }
    yyjson_mut_doc *copy = yyjson_doc_mut_copy(doc, &kr_alc);
    if (!copy) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory (deep copy)");
        return false;
    }
    kr_doc_install(copy, depth);
    kr_doc_exact = false;
    return true;
}

// A host's document is measured by the first snapshot that needs it.
extern "C" KR_API bool kr_doc_set_from_imut(yyjson_doc *doc) { return kr_doc_copy_in(doc, KR_DEPTH_UNKNOWN); }

// Installs what the reader made as the current document, in its immutable
// form; text is the kr_alc block of an in-place read, which the document
// then owns, or NULL. The depth is measured by the first call that needs it
// (a mutable copy): a load followed by reads never walks the document.
static int kr_install_parsed(yyjson_doc *doc, char *text, yyjson_read_flag flags) {
    kr_doc_install_imut(doc, text, KR_DEPTH_UNKNOWN);
    kr_doc_exact = (flags & YYJSON_READ_BIGNUM_AS_RAW) != 0;
    return 0;
}

// The reader's flags for a loader's flags, or false with "unknown flags: N".
static bool kr_parse_flags(int flags, yyjson_read_flag *out) {
    if (flags & ~(KIVRANE_PARSE_EXACT_NUMBERS | KIVRANE_PARSE_BOM | KIVRANE_PARSE_COMMENTS | KIVRANE_PARSE_JSON5 |
                  KIVRANE_PARSE_THREADS)) {
        kr_failf(KIVRANE_ERR_ARGUMENT, "unknown flags: %d", flags);
        return false;
    }
    yyjson_read_flag f = 0;
    if (flags & KIVRANE_PARSE_EXACT_NUMBERS) f |= YYJSON_READ_BIGNUM_AS_RAW;
    if (flags & KIVRANE_PARSE_BOM) f |= YYJSON_READ_ALLOW_BOM;
    if (flags & KIVRANE_PARSE_COMMENTS) f |= YYJSON_READ_ALLOW_COMMENTS | YYJSON_READ_ALLOW_TRAILING_COMMAS;
    // NaN and Infinity no JSON text can hold: a document holding one could
    // never be written again, so they stay errors.
    if (flags & KIVRANE_PARSE_JSON5) f |= YYJSON_READ_JSON5 & ~YYJSON_READ_ALLOW_INF_AND_NAN;
    *out = f;
    return true;
}

int kr_parse_text(const char *text, yyjson_read_flag flags) {
    if (!text) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "null input");
        return -1;
    }
    size_t len = strlen(text);
    yyjson_read_err err;
    kr_doc_ptr doc(yyjson_read_opts((char *)text, len, flags, &kr_alc, &err));
    if (!doc) {
        kr_set_read_error("parse error", text, len, &err);
        return -1;
    }
    return kr_install_parsed(doc.release(), nullptr, flags);
}

int kr_impl_parse(const char *text) {
    kr_err_clear();
    return kr_parse_text(text, 0);
}

int kr_impl_parse_opts(const char *text, int flags) {
    kr_err_clear();
    yyjson_read_flag rf;
    if (!kr_parse_flags(flags, &rf)) return -1;
    return kr_parse_text(text, rf);
}

bool kr_read_again(const kr_source &src, char *buf, size_t len) {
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
// block of kr_alc's, in place, and takes the block: the document's strings
// stay in it, so the text is never copied whole (and a later mutable copy
// gives its pages back as it goes); on failure the block is freed. The in-place read
// changes the text (unescaped strings), so a parse error is located in the
// bytes read again from src; where they cannot be had, in the text as it is.
static int kr_parse_in_place(char *text, size_t len, const kr_source &src, yyjson_read_flag flags) {
    yyjson_read_err err;
    yyjson_doc *doc;
    {
        kr_fill_ahead ahead;
        doc = yyjson_read_opts(text, len, YYJSON_READ_INSITU | flags, &kr_alc, &err);
    }
    if (!doc) {
        if (err.pos) (void)kr_read_again(src, text, len);
        kr_set_read_error("parse error", text, len, &err);
        kr_alc.free(kr_alc.ctx, text);
        return -1;
    }
    return kr_install_parsed(doc, text, flags);
}

static char *kr_read_file_as(const char *path, size_t *out_len, const yyjson_alc *alc, size_t pad);

int kr_parse_file(const char *path, yyjson_read_flag flags) {
    if (!kr_need_file_path(path)) return -1;
    size_t size = 0;
    char *text = kr_read_file_as(path, &size, &kr_alc, YYJSON_PADDING_SIZE);
    if (!text) return -1;
    // Parsed up to the first NUL byte, as json_parse would read the text; a
    // text cut short that way lacks the zero padding an in-place read needs.
    if (strlen(text) == size) return kr_parse_in_place(text, size, {path, -1, 0}, flags);
    int rc = kr_parse_text(text, flags);
    kr_alc.free(kr_alc.ctx, text);
    return rc;
}

int kr_impl_parse_file(const char *path) {
    kr_err_clear();
    return kr_parse_file(path, 0);
}

// Whether the load in progress on this thread may start helper threads:
// only when its host asked (KIVRANE_PARSE_THREADS), as a library call never
// starts a thread behind its host's back.
thread_local bool kr_load_helpers;

namespace {
struct kr_helpers_scope {
    bool was;
    explicit kr_helpers_scope(int flags) : was(kr_load_helpers) { kr_load_helpers = (flags & KIVRANE_PARSE_THREADS) != 0; }
    ~kr_helpers_scope() { kr_load_helpers = was; }
    kr_helpers_scope(const kr_helpers_scope &) = delete;
    kr_helpers_scope &operator=(const kr_helpers_scope &) = delete;
};
} // namespace

int kr_impl_parse_file_opts(const char *path, int flags) {
    kr_err_clear();
    yyjson_read_flag rf;
    if (!kr_parse_flags(flags, &rf)) return -1;
    kr_helpers_scope helpers(flags);
    return kr_parse_file(path, rf);
}

#ifndef KR_SIMPLE
// A large regular file read by several threads at once, each its own part
// with pread: the copy out of the page cache and the first touch of the
// block's pages then take a fraction of the time one read takes: on the
// 30 MB records `kivrane type` with ready memory, twelve runs paired with
// one read, median 89 to 75 ms, best 63 to 54 (bench/jsonpath.sh's rows
// and bench/compare.sh's type row move alike). true when
// all want bytes at offset at came; else the caller reads them again its
// own way. KR_SIMPLE reads with one read.
#define KR_READ_PARTS 4
struct kr_read_part {
    int fd;
    char *buf;
    size_t len;
    off_t at;
    bool ok;
    pthread_t thread;
    bool started;
};

static void *kr_read_part_run(void *arg) {
    kr_read_part *p = (kr_read_part *)arg;
    size_t got = 0;
    while (got < p->len) {
        ssize_t n = pread(p->fd, p->buf + got, p->len - got, p->at + (off_t)got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    p->ok = got == p->len;
    return nullptr;
}

static bool kr_read_in_parts(int fd, char *buf, size_t want, off_t at) {
    if (!kr_load_helpers || want < KR_AHEAD_MIN) return false;
    const size_t step = (size_t)2 * 1024 * 1024;
    // The parts cover all want bytes: a quarter rounded up, then to whole huge pages.
    size_t part = ((want + KR_READ_PARTS - 1) / KR_READ_PARTS + step - 1) / step * step;
    kr_read_part parts[KR_READ_PARTS];
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (int i = 0; i < KR_READ_PARTS; i++) {
        size_t from = part * (size_t)i;
        parts[i] = {fd, buf + from, from < want ? std::min(part, want - from) : 0, at + (off_t)from, false, {}, false};
        if (i > 0 && parts[i].len) parts[i].started = pthread_create(&parts[i].thread, nullptr, kr_read_part_run, &parts[i]) == 0;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    bool ok = true;
    for (int i = 0; i < KR_READ_PARTS; i++) {
        kr_read_part &p = parts[i];
        if (!p.len) continue;
        if (i == 0 || !p.started) kr_read_part_run(&p); // in this thread when no helper could start
        else pthread_join(p.thread, nullptr);
        ok = ok && p.ok;
    }
    return ok;
}
#endif

char *kr_read_fd(int fd, size_t pad, size_t *out_len, off_t *at_out, bool only_text) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        kr_failf(KIVRANE_ERR_IO, "read failed: %s", strerror(errno));
        return nullptr;
    }
    // A regular file is read at once at its size; other descriptors (pipes,
    // terminals) are read as they come, in a block that grows without
    // copying (kr_alc remaps large blocks).
    off_t at = S_ISREG(st.st_mode) ? lseek(fd, 0, SEEK_CUR) : (off_t)-1;
    size_t cap = at >= 0 && st.st_size > at ? (size_t)(st.st_size - at) + 1 : 65536, len = 0;
    char *text = (char *)kr_alc.malloc(kr_alc.ctx, cap + pad);
#ifndef KR_SIMPLE
    // The loop below reads what is left (none, or what the file grew by)
    // and finds the end; NUL bytes are looked for in what the parts read.
    if (text && at >= 0 && kr_read_in_parts(fd, text, cap - 1, at) && lseek(fd, at + (off_t)(cap - 1), SEEK_SET) >= 0) {
        len = cap - 1;
        if (only_text) {
            if (const char *nul = (const char *)memchr(text, 0, len)) {
                kr_failf(KIVRANE_ERR_PARSE, "NUL byte at offset %zu (not a text)", (size_t)(nul - text));
                kr_alc.free(kr_alc.ctx, text);
                return nullptr;
            }
        }
    }
#endif
    for (;;) {
        if (!text) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return nullptr;
        }
        if (len == cap) {
            char *grown = cap > SIZE_MAX / 4 ? nullptr
                                             : (char *)kr_alc.realloc(kr_alc.ctx, text, cap + pad, cap * 2 + pad);
            if (!grown) kr_alc.free(kr_alc.ctx, text);
            text = grown;
            cap *= 2;
            continue;
        }
        ssize_t n = read(fd, text + len, cap - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            kr_failf(KIVRANE_ERR_IO, "read failed: %s", strerror(errno));
            kr_alc.free(kr_alc.ctx, text);
            return nullptr;
        }
        if (n == 0) break;
        if (only_text) {
            if (const char *nul = (const char *)memchr(text + len, 0, (size_t)n)) {
                kr_failf(KIVRANE_ERR_PARSE, "NUL byte at offset %zu (not a text)", (size_t)(nul - text));
                kr_alc.free(kr_alc.ctx, text);
                return nullptr;
            }
        }
        len += (size_t)n;
    }
    memset(text + len, 0, pad);
    *out_len = len;
    if (at_out) *at_out = at;
    return text;
}

int kr_parse_fd(int fd, yyjson_read_flag flags) {
    // A regular file is parsed in place; what came from a pipe is parsed
    // from a copy, since it cannot be read again to place an error.
    size_t len;
    off_t at;
    // The whole input is the text: a NUL byte would end it early and drop the
    // rest, so the reading stops at the first one.
    char *text = kr_read_fd(fd, YYJSON_PADDING_SIZE, &len, &at, true);
    if (!text) return -1;
    int rc;
    if (at >= 0) return kr_parse_in_place(text, len, {nullptr, fd, at}, flags);
    yyjson_read_err err;
    yyjson_doc *doc = yyjson_read_opts(text, len, flags, &kr_alc, &err);
    if (!doc) kr_set_read_error("parse error", text, len, &err);
    rc = doc ? kr_install_parsed(doc, nullptr, flags) : -1;
    kr_alc.free(kr_alc.ctx, text);
    return rc;
}

int kr_impl_parse_fd(int fd) {
    kr_err_clear();
    return kr_parse_fd(fd, 0);
}

int kr_impl_parse_fd_opts(int fd, int flags) {
    kr_err_clear();
    yyjson_read_flag rf;
    if (!kr_parse_flags(flags, &rf)) return -1;
    kr_helpers_scope helpers(flags);
    return kr_parse_fd(fd, rf);
}

static void *kr_libc_malloc(void *, size_t size) { return malloc(size); }
static void *kr_libc_realloc(void *, void *ptr, size_t, size_t size) { return realloc(ptr, size); }
static void kr_libc_free(void *, void *ptr) { free(ptr); }
static const yyjson_alc kr_libc_alc = {kr_libc_malloc, kr_libc_realloc, kr_libc_free, nullptr};

extern "C" KR_API char *kr_read_file(const char *path, size_t *out_len) {
    return kr_read_file_as(path, out_len, &kr_libc_alc, 1);
}

bool kr_need_file_path(const char *path) {
    if (!path) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "null path");
        return false;
    }
    if (!*path) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "empty file path");
        return false;
    }
    return true;
}

// The whole file in a block from alc with pad zero bytes after it.
static char *kr_read_file_as(const char *path, size_t *out_len, const yyjson_alc *alc, size_t pad) {
    if (!path || !*path) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "empty file path");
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
        kr_failf(KIVRANE_ERR_IO, "cannot open file: %s", path);
        return nullptr;
    }
    if (fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        kr_failf(KIVRANE_ERR_IO, "seek failed: %s", path);
        return nullptr;
    }
    long size = ftell(f);
    if (size < 0) {
        fclose(f);
        kr_failf(KIVRANE_ERR_IO, "tell failed: %s", path);
        return nullptr;
    }
    rewind(f);
    char *buf = (char *)alc->malloc(alc->ctx, (size_t)size + pad);
    if (!buf) {
        fclose(f);
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return nullptr;
    }
    size_t got = fread(buf, 1, (size_t)size, f);
    fclose(f);
    if (got != (size_t)size) {
        alc->free(alc->ctx, buf);
        kr_failf(KIVRANE_ERR_IO, "short read on %s", path);
        return nullptr;
    }
    memset(buf + size, 0, pad);
    if (out_len) *out_len = (size_t)size;
    return buf;
}

yyjson_doc *kr_read_val(const char *text, const char **err) {
    *err = nullptr;
    if (!text) {
        *err = "null value";
        return nullptr;
    }
    yyjson_read_err rerr;
    // A large argument (a diff target, a merge patch) is read into huge
    // pages, as a loaded document is: it halves the read of a 30 MB text.
    yyjson_doc *parsed = yyjson_read_opts((char *)text, strlen(text), kr_doc_read_flags(), &kr_alc, &rerr);
    if (!parsed) *err = kr_read_err_is_memory(&rerr) ? "out of memory" : rerr.msg ? rerr.msg : "invalid JSON value";
    return parsed;
}

yyjson_mut_val *kr_parse_val(yyjson_mut_doc *doc, const char *text, const char **err) {
    kr_doc_ptr parsed(kr_read_val(text, err));
    if (!parsed) return nullptr;
    yyjson_mut_val *copy = yyjson_val_mut_copy(doc, yyjson_doc_get_root(parsed.get()));
    if (!copy) *err = "out of memory";
    return copy;
}

// The code of a reason kr_read_val gives: its two fixed words, else the
// reader's message about the text.
int kr_read_reason_code(const char *why) {
    if (strcmp(why, "out of memory") == 0) return KIVRANE_ERR_MEMORY;
    if (strcmp(why, "null value") == 0) return KIVRANE_ERR_ARGUMENT;
    return KIVRANE_ERR_PARSE;
}

yyjson_mut_val *kr_parse_arg(yyjson_mut_doc *doc, const char *text, const char *what) {
    const char *why = nullptr;
    yyjson_mut_val *val = kr_parse_val(doc, text, &why);
    if (!val) kr_failf(kr_read_reason_code(why), "%s: %s", what, why);
    return val;
}

yyjson_doc *kr_read_arg(const char *text, const char *what) {
    const char *why = nullptr;
    yyjson_doc *doc = kr_read_val(text, &why);
    if (!doc) kr_failf(kr_read_reason_code(why), "%s: %s", what, why);
    return doc;
}

const char *kr_impl_root_type(void) {
    char *word = kr_cur->root_type;
    if (!kr_doc_ensure()) return kr_empty;
    kr_err_clear(); // a type word is a success: no earlier failure's message stays
    yyjson_val *iroot = kr_doc_imut_root();
    const char *w;
    switch (iroot ? yyjson_get_type(iroot) : yyjson_mut_get_type(yyjson_mut_doc_get_root(kr_doc))) {
    case YYJSON_TYPE_OBJ: w = "object"; break;
    case YYJSON_TYPE_ARR: w = "array"; break;
    case YYJSON_TYPE_STR: w = "string"; break;
    case YYJSON_TYPE_NUM:
    case YYJSON_TYPE_RAW: w = "number"; break; // a number kept as written
    case YYJSON_TYPE_BOOL: w = "bool"; break;
    default: w = "null"; break;
    }
    snprintf(word, sizeof kr_cur->root_type, "%s", w);
    return word;
}

// ---- read errors ----

void kr_read_err_pos(const char *text, size_t len, const yyjson_read_err *err, size_t *line, size_t *col) {
    *line = 1;
    *col = 1;
    if (err->pos != 0) yyjson_locate_pos(text, len, err->pos, line, col, nullptr);
}

bool kr_read_err_is_memory(const yyjson_read_err *err) { return err->code == YYJSON_READ_ERROR_MEMORY_ALLOCATION; }

void kr_set_read_error(const char *prefix, const char *text, size_t len, const yyjson_read_err *err) {
    // No fault of the text, so no place in it to show.
    if (kr_read_err_is_memory(err)) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return;
    }
    size_t line, col;
    kr_read_err_pos(text, len, err, &line, &col);
    kr_failf(KIVRANE_ERR_PARSE, "%s: %s (line %zu col %zu)", prefix, err->msg ? err->msg : "unknown", line, col);
}

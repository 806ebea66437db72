// SPDX-License-Identifier: MIT
// The lowest layer: the document record, the current document and its
// memory (buffers, allocator, snapshots, storage), which every other layer
// builds on; not installed. Layers above: paths/paths.h, output/output.h,
// features/features.h, each including the ones below it.
//
// The error rule, which every routine of every layer follows:
// a kr_ routine that returns false, NULL or -1 has written its one message
// into the error text, and its caller returns at once without adding to it
// or replacing it; unless the routine's comment says "Quiet", in which case
// it writes nothing and hands its reason back (an out-parameter or a
// documented result) for the caller to word. Success writes nothing.
//
// Ownership: a yyjson document belongs to the routine that made it, which
// frees it on every path by holding it in a kr_doc_ptr or kr_mut_doc_ptr;
// a routine that hands one out says so. The current document and the query
// results belong to the library.
#ifndef KIVRANE_DOCUMENT_H
#define KIVRANE_DOCUMENT_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <memory>

#include "kivrane_kr.h"
#include "yyjson_internal.h"

// The text buffers: internal, C linkage as the routines that were once
// exported with them, for the tests and the fuzz targets that link the
// library's objects.
extern "C" {
// ---- growable text buffer (buffers.cpp) ----

/* A heap text assembled by appending. While failed is false, data holds len
 * bytes followed by a NUL. A failed allocation sets failed for good; data then
 * keeps the text assembled before it and later appends do nothing. */
typedef struct kr_buf {
    char *data;  /* heap block, NULL after kr_buf_free */
    size_t len;  /* bytes of text, not counting the NUL */
    size_t cap;  /* bytes allocated */
    bool failed; /* an allocation failed; sticky */
} kr_buf;

/* Allocates max(initial, 64) bytes; failed is set when that fails. */
void kr_buf_init(kr_buf *b, size_t initial);
/* Frees data; data NULL, len and cap 0; failed is left as it is. */
void kr_buf_free(kr_buf *b);
/* Appends n bytes of any value, growing the block by doubling. */
void kr_buf_append(kr_buf *b, const char *src, size_t n);
/* Appends printf-style formatted text. */
void kr_buf_appendf(kr_buf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- output buffer (buffers.cpp) ----

/* Room for len + 1 bytes in the shared output buffer; returns its block.
 * NULL with "output too large (>64MB)" when len > 64 MiB, or "out of memory".
 * The block may move: earlier returned texts are invalid afterwards. */
char *kr_bigbuf_get(size_t len);
/* Copies text and its NUL into the output buffer. false for NULL (no message)
 * or when kr_bigbuf_get fails (its message stands). */
bool kr_fill_big(const char *text);
/* The output buffer's text, or NULL when there is none or it is empty. */
const char *kr_bigbuf_ptr(void);
}

// The query result table the record points to (features/features.h).
extern "C" {
typedef struct kr_qresult kr_qresult;
}

// The limits are the public header's (kivrane.h says why each is what it is).
#define KR_ERR_SIZE KIVRANE_ERROR_SIZE
#define KR_BIGBUF_MAX ((size_t)KIVRANE_OUTPUT_MAX)
#define KR_MAX_STEPS KIVRANE_PATH_STEPS_MAX
#define KR_KEY_SIZE (KIVRANE_PATH_KEY_MAX + 1) // with its NUL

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

// ---- owning handles ----

struct kr_doc_free {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
struct kr_mut_doc_free {
    void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); }
};
struct kr_text_free {
    void operator()(char *t) const { free(t); }
};
// An immutable document, a mutable document, a heap text (from a writer),
// each freed when its handle goes out of scope.
typedef std::unique_ptr<yyjson_doc, kr_doc_free> kr_doc_ptr;
typedef std::unique_ptr<yyjson_mut_doc, kr_mut_doc_free> kr_mut_doc_ptr;
typedef std::unique_ptr<char, kr_text_free> kr_text_ptr;
// What kr_doc_snapshot hands out: a copy, freed, or the current document's
// own immutable form, left as it is.
void kr_snapshot_free(yyjson_doc *snap);
struct kr_snapshot_give_back {
    void operator()(yyjson_doc *d) const { kr_snapshot_free(d); }
};
typedef std::unique_ptr<yyjson_doc, kr_snapshot_give_back> kr_snapshot_ptr;

// ---- the document record (state.cpp) ----

#include "kivrane_doc.h"

// The count of records holding one loaded form (document.cpp).
struct kr_share;

// Where a stretch of a print began or ended (output/print.cpp): element
// index of the array target of the loaded form doc is elem.
struct kr_stretch_mark {
    const void *doc, *target;
    long long index;
    const void *elem;
};
// The mark of target in the current document's loaded form nearest before
// or at element at_most: the record's own (where its last stretch ended) or
// one a holder of the same form kept; false when none is known.
bool kr_stretch_mark_find(const void *target, long long at_most, kr_stretch_mark *found);
// Keeps mark for the holders of the current document's form, and as the
// record's own when own says.
void kr_stretch_mark_keep(const kr_stretch_mark &mark, bool own);

struct kr_bigbuf_rec {
    char *data;
    size_t cap;
};

extern "C" {
typedef struct kr_step {
    int32_t kind; // 0 key step, 1 index step
    // NUL-terminated; empty only for an index step or [""]. The parser's own
    // storage: a capped path's keys have a slot of KR_KEY_SIZE bytes each.
    char *key;
    int64_t index;
    // Bytes of key: a quoted step may name a key holding a NUL, so keys are
    // compared whole by this length, never by strlen.
    size_t key_len;
} kr_step;
}

// What a feature keeps in a document beyond its counts: its row table and
// the texts its field readers hand out, made at its first call and freed
// with the document through the release it gave (NULL: a plain free).
enum kr_feature_id { KR_FEAT_DIFF, KR_FEAT_SEARCH, KR_FEAT_FLATTEN, KR_FEAT_QUERY, KR_FEATURES };
struct kr_feature_slot {
    void *data;
    void (*release)(void *data);
};

// What an edited document's pools held when last looked at (compact.cpp;
// kr_pool_sum is yyjson_internal.h's).
struct kr_storage {
    kr_pool_sum vals, strs;
    size_t live;        // bytes the live values used when last measured
    size_t check_at;    // pool bytes in use at which they are measured again
    size_t compactions; // copies made of this document's storage (for tests)
};

// Everything a call changes lives here, so two documents share nothing
// mutable and two threads on two of them need no lock. The record is plain
// (zero is its empty state, no constructor, no destructor): the default
// document is a static one, ready before any call and never failing to be
// made; every large part (row tables, the output buffer, a query's program)
// is allocated when first needed and freed with the document.
struct kivrane_doc {
    // The error slot: the message of the latest failure and its code.
    char err[KR_ERR_SIZE];
    int err_code;
    // The output buffer of the unbounded text results.
    kr_bigbuf_rec bigbuf;
    // The current document: its mutable form, or its immutable one (imut,
    // with the text an in-place read left its strings in, and the reader's
    // string block), and what is known of it (document.cpp says why).
    yyjson_mut_doc *doc;
    size_t doc_depth;
    bool doc_lent;
    bool doc_checked;
    // Whether it came from a loader asked to keep every number as written
    // (document.cpp).
    bool doc_exact;
    yyjson_doc *imut;
    char *imut_text;
    void *imut_pool;
    // The holders of imut (this record and its views, kivrane_doc_view), or
    // NULL while this record alone holds it, never having been viewed.
    kr_share *imut_share;
    kr_stretch_mark stretch_at; // dropped by every install
    kr_storage store; // the mutable form's pools, for compact.cpp
    // The steps of the path read last (path.cpp): the fixed table and its
    // keys' slots for a capped path, or a table and keys of a long path's
    // own size (grown_), held until the next parse.
    kr_step *steps;
    int nsteps;
    bool steps_ready; // each fixed step points at its slot
    kr_step fixed_steps[KR_MAX_STEPS];
    char fixed_keys[KR_MAX_STEPS][KR_KEY_SIZE];
    kr_step *grown_steps;
    char *grown_keys;
    // Row counts of the fixed tables (the tables are the features' own).
    int ndiff, nhits, nflat, qn;
    kr_qresult *q; // the query results, KIVRANE_QUERY_ROWS_MAX of them once made
    kr_feature_slot feature[KR_FEATURES];
    // Short texts of their entry points.
    char root_type[16];
    char stats[1024];
    char valreport[8192];
};

// The document of the call in progress on this thread: the one a kivrane_
// call names, the default document during a json_ call and outside any call.
// Internal code reads its state through it. C-style thread storage with a
// constant initializer, so reaching it costs no initialization check; and
// in the initial-exec model, a load from the thread pointer instead of a call
// to __tls_get_addr at every use (json_get 901 to 850 instructions a call).
// Its 8 bytes come from the static TLS block, whose surplus glibc keeps for
// libraries loaded later with dlopen (the bindings load it so).
extern __thread kivrane_doc *kr_cur __attribute__((tls_model("initial-exec")));
extern kivrane_doc kr_default_doc;

// Makes d the current document for a scope and restores the previous one on
// leaving it, so that a row callback may call another document (or the
// default one) and return to the walk that called it.
struct kr_scope {
    kivrane_doc *prev;
    explicit kr_scope(kivrane_doc *d) : prev(kr_cur) { kr_cur = d; }
    ~kr_scope() { kr_cur = prev; }
    kr_scope(const kr_scope &) = delete;
    kr_scope &operator=(const kr_scope &) = delete;
};

// The state the library's routines read, under the names they had when it
// was process-wide.
#define kr_err (kr_cur->err)
#define kr_bigbuf (kr_cur->bigbuf)
#define kr_doc (kr_cur->doc)
#define kr_steps (kr_cur->steps)
#define kr_nsteps (kr_cur->nsteps)
#define kr_ndiff (kr_cur->ndiff)
#define kr_nhits (kr_cur->nhits)
#define kr_nflat (kr_cur->nflat)
#define kr_qn (kr_cur->qn)
#define kr_stats (kr_cur->stats)
#define kr_valreport (kr_cur->valreport)

// A feature's block of the current document: made (size bytes, zeroed, and
// advised for huge pages when large: its rows lie kilobytes apart, and each
// would otherwise fault in pages of its own) at the first call, with release
// to free what it points to. NULL with "out of memory".
void *kr_feature_get(kr_feature_id id, size_t size, void (*release)(void *data));
// The block when it has been made, else NULL. Never allocates.
inline void *kr_feature_peek(kr_feature_id id) { return kr_cur->feature[id].data; }
// Frees a feature's block now (through its release); the next call makes it
// again.
void kr_feature_drop(kr_feature_id id);
// Frees everything d holds; d is then as a zeroed record (features/unload.cpp,
// as it reaches the parts every layer keeps there).
void kr_doc_release(kivrane_doc *d);

// The failure routine: the message and its code, together.
void kr_fail(int code, const char *msg);
void kr_failf(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The static empty text every failing text entry point returns.
extern const char kr_empty[1];

// The finish of a text entry point: copies a finished buffer into the output
// buffer, frees it and returns the output buffer's text. "" with
// "out of memory" when the buffer failed to grow (an empty text alone could
// not be told from a successful empty result), or with the message of
// kr_fill_big.
const char *kr_buf_to_big(kr_buf *b);
// The same for a heap text (freed here); "" when text is NULL, whose maker
// has written the message.
const char *kr_text_to_big(char *text);

// ---- current document (document.cpp) ----


// The one door of the slot: makes doc (or NULL) the current document,
// freeing the one it replaces, and records what is known of its depth (a
// number, or KR_DEPTH_UNKNOWN for the next snapshot to measure). Nothing
// else writes kr_doc.
#define KR_DEPTH_UNKNOWN ((size_t)-1)
void kr_doc_install(yyjson_mut_doc *doc, size_t depth);

// The same door for a document in its immutable form: doc, and the kr_alc
// block its strings lie in (text, owned from then on), or NULL when they lie
// in the reader's string block, which yyjson_doc_free frees with it.
void kr_doc_install_imut(yyjson_doc *doc, char *text, size_t depth);

// Whether every string of kr_doc is known to be well-formed UTF-8: it was
// copied from the reader's form (read strictly) and changed since only by
// the library's edits, which check what they add. Not for a host's document,
// nor once kr_doc_mut has lent it out.
bool kr_doc_strings_checked(void);

// Reads fd from its offset to its end into a kr_alc block, with pad zero
// bytes after the len bytes read; *at is the offset reading began at for a
// regular file (which can be read again), else -1. NULL with "read failed:
// REASON" or "out of memory". With text, the input must be a text: the first
// NUL byte ends the reading at once, with "NUL byte at offset N (not a
// text)" (N from where reading began), so that an input with no end such as
// /dev/zero fails at its first block instead of when memory runs out. The
// caller frees the block with kr_alc.
char *kr_read_fd(int fd, size_t pad, size_t *len, off_t *at, bool text);

// Where the bytes of a text read into a buffer of our own came from, so that
// they can be read again after an in-place read changed them: a file by
// name, or a descriptor at an offset.
struct kr_source {
    const char *path; // or NULL for fd
    int fd;
    off_t at;
};
bool kr_read_again(const kr_source &src, char *buf, size_t len);

// Every in-place edit of kr_doc calls this so that the next snapshot measures
// the document's depth again.
void kr_doc_changed(void);

// The current document's depth (0 when there is none), measured when not
// known; what is measured is kept unless the document has been handed out.
size_t kr_doc_depth_now(void);

// The start of every entry point that needs a document: true when one is
// loaded, else false with "no document loaded". kr_need_doc also gives the
// document its mutable form, kr_doc (false with "out of memory (deep copy)"
// when it cannot); kr_need_doc_read leaves it in whichever form it is, for
// entry points that read it through kr_doc_snapshot or kr_doc_imut_root.
bool kr_need_doc(void);
bool kr_need_doc_read(void);

// true when path names a file at all; else false with "null path" or "empty
// file path", the checks every entry point taking a file name makes first.
bool kr_need_file_path(const char *path);

// Makes kr_doc the current document's form: a document loaded from a text
// stays in the reader's immutable form until this copies it. false with
// "out of memory (deep copy)" when the copy cannot be made (the document
// stays as it was).
bool kr_doc_make_mut(void);
// The current document while it is in its immutable form (the library's
// own, never to be freed or changed by the caller), and its root; else NULL
// (no document, or the mutable form in kr_doc).
yyjson_doc *kr_doc_imut(void);
yyjson_val *kr_doc_imut_root(void);
// Whether no other record (a view, kivrane_doc_view) holds the current
// document's loaded form, so that it may be changed in place or given back
// as it is copied. None can start to: only a call on a holder makes
// another, and this one's calls are serialised.
bool kr_doc_imut_sole(void);

// Quiet. Reads a host's JSON value text strictly (read flags 0, and numbers
// kept as written where the current document keeps them) into a document of
// its own, which the caller frees. NULL with a static reason in
// *err: "null value", the reader's message, or "out of memory".
yyjson_doc *kr_read_val(const char *text, const char **err);

// The loaders behind json_parse, json_parse_file, json_parse_fd and their
// _opts forms (the handle loaders share them): flags are the reader's, 0 or
// YYJSON_READ_BIGNUM_AS_RAW to keep every number that no double or 64-bit
// integer holds as the raw text it is; the current document remembers it.
// The caller clears the error text. 0, or -1 with the message written.
int kr_parse_text(const char *text, yyjson_read_flag flags);
int kr_parse_fd(int fd, yyjson_read_flag flags);
int kr_parse_file(const char *path, yyjson_read_flag flags);
// The reader's flags for texts read against the current document (values,
// patches, diff targets): YYJSON_READ_BIGNUM_AS_RAW where it keeps numbers
// as written, else 0.
yyjson_read_flag kr_doc_read_flags(void);
// Quiet. The same, the value then copied into doc (not yet attached to
// anything there). NULL with the reason in *err, as kr_read_val gives it.
yyjson_mut_val *kr_parse_val(yyjson_mut_doc *doc, const char *text, const char **err);
// The error code of a reason kr_read_val gives.
int kr_read_reason_code(const char *why);
// kr_parse_val for an entry point's argument: on failure writes
// "WHAT: REASON" (what being "value", "merge target", ...).
yyjson_mut_val *kr_parse_arg(yyjson_mut_doc *doc, const char *text, const char *what);
// kr_read_val for an entry point's argument, with kr_parse_arg's message.
yyjson_doc *kr_read_arg(const char *text, const char *what);

// Whether kr_doc_mut has handed the current document out (until the next
// install): the host may hold yyjson pointers into it.
bool kr_doc_is_lent(void);
// Installs copy, a copy of kr_doc in fresh storage, in its place: the same
// values, so what is known of the depth and of the strings stays.
void kr_doc_replace_storage(yyjson_mut_doc *copy);

// Where a failed read of text (len bytes) stopped: line and column from 1,
// the column counting UTF-8 characters; 1 and 1 when the reader gave no
// position.
void kr_read_err_pos(const char *text, size_t len, const yyjson_read_err *err, size_t *line, size_t *col);
// Whether the reader failed for want of memory rather than for the text.
bool kr_read_err_is_memory(const yyjson_read_err *err);
// Writes "PREFIX: REASON (line L col C)" for a failed read of text, or
// "out of memory" when the reader ran out of memory.
void kr_set_read_error(const char *prefix, const char *text, size_t len, const yyjson_read_err *err);

// ---- storage of an edited document (compact.cpp) ----

// Starts the accounting of the current document's storage afresh for doc
// (NULL for none); kr_doc_install calls it.
void kr_storage_reset(const yyjson_mut_doc *doc);
// The last act of every edit of kr_doc, failed or not: once the pools hold
// more bytes that no value uses than bytes in use, copies the live document
// into fresh storage and frees the old, through kr_doc_replace_storage.
// Amortised O(1) an edit: the live values are measured only after the pools
// have grown by a quarter of their size (and by KR_COMPACT_FLOOR at least).
// Quiet, and never
// a failure: a copy that runs out of memory leaves the document as it was.
// Not while the document is lent out (kr_doc_is_lent). Any depth. Every
// yyjson pointer into kr_doc is stale afterwards, so callers hold none.
void kr_doc_settle(void);
// The least growth of the pools between two looks at the live values: below
// it a copy would cost more than the memory it gives back, and a small
// document edited many times copies itself once per megabyte of edits, not
// once per edit. So the pools of a document hold at most about two and a
// half times its live bytes and two of these.
#define KR_COMPACT_FLOOR ((size_t)1024 * 1024)
// Quiet. The bytes of values and strings reachable from root (each string
// with its NUL), as the pools of a fresh copy would hold them; SIZE_MAX
// when memory for the walk runs out. Any depth.
size_t kr_mut_live_bytes(const yyjson_mut_val *root);
// What the accounting knows of the current document, for tests.
struct kr_storage_figures {
    size_t used;        // bytes its pools have handed out
    size_t live;        // bytes its live values used when last measured
    size_t check_at;    // pool bytes at which they are measured again
    size_t compactions; // copies into fresh storage since the process began
};
kr_storage_figures kr_doc_storage(void);

// ---- depths and snapshots (snapshot.cpp) ----

// Quiet. An immutable copy of the current document, the same value as
// yyjson_mut_doc_imut_copy(kr_doc, NULL) gives, at any nesting depth; or,
// while the document is in its immutable form, that document itself.
// NULL when there is no document or memory runs out.
// The caller gives it back with kr_snapshot_free (a kr_snapshot_ptr) before it returns.
yyjson_doc *kr_doc_snapshot(void);
// The same with the message: NULL with "out of memory".
yyjson_doc *kr_take_snapshot(void);

// Quiet. The same for any mutable document. depth is its nesting depth when known,
// or KR_DEPTH_UNKNOWN to have it measured.
yyjson_doc *kr_mut_doc_snapshot(yyjson_mut_doc *doc, size_t depth);

// Quiet. Nesting depth: the number of containers around the deepest value, so a
// scalar is 0 and [] is 1. Iterative; works at any depth. KR_DEPTH_UNKNOWN
// when memory for the walk runs out.
size_t kr_mut_depth(const yyjson_mut_val *val);
size_t kr_imut_depth(const yyjson_val *val);

// Below this depth yyjson's recursive routines (copies, equality) are safe on
// any host stack of a few hundred KiB; at or beyond it take an iterative route.
#define KR_SAFE_RECURSION_DEPTH ((size_t)1000)

// ---- large blocks (alloc.cpp) ----

// An allocator for yyjson documents. Blocks of KR_BIG_BLOCK bytes and more
// come from anonymous mappings of their own, aligned to 2 MiB and, from
// 4 MiB on, advised for transparent huge pages: loading or copying a large
// document then costs a
// few hundred page faults instead of tens of thousands (most of a one-shot
// call's time), and a load can give back the pages of its source as it
// copies them (json_parse). From half a megabyte on: a short run on a
// document of that size spends more on page faults than on reading it. Small
// freed mappings are kept for the next block of their size, so repeated
// calls reuse their pages; smaller blocks come from malloc. Documents made
// with it free their blocks through it (yyjson_doc_free, yyjson_mut_doc_free).
// In KR_SIMPLE it is malloc, realloc and free, and nothing is advised.
extern const yyjson_alc kr_alc;
#define KR_BIG_BLOCK ((size_t)512 * 1024)
// Gives back the mappings kr_alc keeps for reuse (json_unload).
void kr_alc_trim(void);

// While one lives on a thread, the first block of KR_AHEAD_MIN bytes or
// more that kr_alc maps there has its pages faulted in by a helper thread a
// little ahead of the thread writing it from its start (the reader's values
// during a load), and the helper is joined when the block is freed or moved
// or the scope ends. Nothing in KR_SIMPLE.
struct kr_fill_ahead {
    kr_fill_ahead();
    ~kr_fill_ahead();
    kr_fill_ahead(const kr_fill_ahead &) = delete;
    kr_fill_ahead &operator=(const kr_fill_ahead &) = delete;

  private:
    bool own; // the outermost scope on its thread
};
#define KR_AHEAD_MIN ((size_t)16 * 1024 * 1024)
// Whether the load in progress on this thread may start helper threads
// (KIVRANE_PARSE_THREADS); the fill-ahead and the read in parts start none
// without it.
extern thread_local bool kr_load_helpers;

// Advises a malloc block of size bytes for huge pages when it is that large
// (glibc maps such blocks on their own); it stays a block for free(). Used
// for the blocks a large result is written into (the output buffer, the
// writer's text, the result table), whose first touch it makes cheaper the
// way kr_alc's advice does for a load. Nothing in KR_SIMPLE.
void kr_advise_big(void *block, size_t size);

// Whether doc, read with kr_alc, lies in mappings of its own (a large
// document), whose pages a consuming copy can give back. strings is the block
// its strings lie in: the reader's string block (kr_doc_string_block), or the text of an in-place read.
bool kr_doc_is_mapped(const yyjson_doc *doc, const void *strings);
// Quiet. The same mutable document as yyjson_doc_mut_copy(doc, &kr_alc) makes,
// built in one forward pass that gives back doc's large blocks (and the
// block strings, as for kr_doc_is_mapped) as they are copied, and measures
// the depth into *depth. On success doc is spent: only yyjson_doc_free may
// follow. NULL when memory runs out; when *depth held doc's depth on entry,
// all memory is taken before any page is given back, so doc is whole after
// a failure. Any depth; a work stack of one record per open container.
yyjson_mut_doc *kr_mut_copy_consuming(yyjson_doc *doc, const void *strings, size_t *depth);

// ---- an explicit-stack walk over an immutable value ----

// Documents may nest far deeper than the call stack allows, so every walk of
// these views runs on a heap stack of open containers. A walker yields the
// members of each container in document order, depth first; after the last
// member it yields the container once more with close set, for walks that
// need to know where a container ends. (The names are this header's own:
// another record of the same name elsewhere in the library would silently
// break kr_vec's shared template code.)
struct kr_view_frame {
    yyjson_val *ctn;  // the open container
    yyjson_val *next; // its next member (the key in an object)
    size_t left;      // members not yet yielded
    size_t index;     // index of the next member
    size_t mark;      // the caller's note for this container (a path length)
};

struct kr_view_item {
    yyjson_val *key;  // the member's key in an object, else NULL
    yyjson_val *val;  // the member (or, with close, the container that ends)
    size_t index;     // the member's index within its container
    size_t level;     // nesting level of val, the walk's root being 1
    size_t mark;      // the mark of val's container
    bool close;       // val is a container whose members have all been yielded
};

struct kr_view_walker {
    kr_vec<kr_view_frame> stack;

    // Opens a container so that its members are yielded next; false when
    // memory for the stack runs out. Scalars are not opened (true).
    bool enter(yyjson_val *val, size_t mark) {
        if (!yyjson_is_ctn(val)) return true;
        size_t n = kr_val_len(val);
        return stack.push({val, n ? kr_val_first(val) : nullptr, n, 0, mark});
    }

    // The next member or close; false when every opened container has ended.
    bool next(kr_view_item *it) {
        if (!stack.len) return false;
        kr_view_frame &f = stack.back();
        it->mark = f.mark;
        if (!f.left) {
            it->key = nullptr;
            it->val = f.ctn;
            it->index = 0;
            it->level = stack.len;
            it->close = true;
            stack.len--;
            return true;
        }
        bool obj = yyjson_is_obj(f.ctn);
        it->key = obj ? f.next : nullptr;
        it->val = obj ? kr_val_key_value(f.next) : f.next;
        it->index = f.index++;
        it->level = stack.len + 1;
        it->close = false;
        f.left--;
        f.next = f.left ? kr_val_after(it->val) : nullptr;
        return true;
    }
};

// kr_impl_VERB for each line of the entry table, for whichever layer defines
// it (document.cpp the loaders, output/ the printer's and the save's, the
// rest features/ and the query and JSONPath folders).
#include "entry.h"

#endif

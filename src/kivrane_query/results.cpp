// SPDX-License-Identifier: MIT
// The query entry points and the result table they fill.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "query.h"
#include "output/rows.h"

#define kr_q (kr_cur->q)

// The document's result table, made at its first use. NULL with "out of
// memory".
static kr_qresult *kr_qtable(void) {
    if (!kr_q) {
        kr_q = (kr_qresult *)calloc(KR_QMAX, sizeof(kr_qresult));
        if (!kr_q) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return nullptr;
        }
        kr_advise_big(kr_q, KR_QMAX * sizeof(kr_qresult));
    }
    return kr_q;
}

extern "C" void kr_qreset(void) {
    for (int i = 0; i < kr_qn; i++) {
        yyjson_doc_free(kr_q[i].doc);
        kr_q[i].doc = nullptr;
    }
    kr_qn = 0;
}

#ifndef KR_SIMPLE
// A copy of val as a document of its own made by hand: its values copied as
// they lie (a subtree is contiguous in the immutable form, its containers'
// offsets relative) and its strings after them in the same block. One block
// and two passes over the slots, where writing the value and reading its
// text back takes three blocks and a parse: buys bench/kivrane_bench's query
// chain, filter and map rows most of the copy of each result (off in
// KR_SIMPLE). It stores what that round trip stores, so it is taken only
// where the round trip could not fail or change a value: a value of the
// loaded form (read strictly, so its strings are UTF-8), holding no real the
// writer refuses (infinity, NaN) and no number kept as written (read again
// from its text), and far below the writer's bound. NULL with *oom false
// where it does not apply, with *oom true when memory ran out.
static yyjson_doc *kr_qcopy(const yyjson_val *val, bool *oom) {
    *oom = false;
    const yyjson_val *end = kr_val_after(val);
    size_t n = (size_t)(end - val), bytes = 0;
    for (const yyjson_val *v = val; v < end; v++) {
        switch (kr_val_type(v)) {
        case YYJSON_TYPE_STR: bytes += kr_val_len(v) + 1; break;
        case YYJSON_TYPE_RAW: return nullptr;
        case YYJSON_TYPE_NUM:
            if (kr_val_subtype(v) == YYJSON_SUBTYPE_REAL && !isfinite(kr_val_real(v))) return nullptr;
            break;
        default: break;
        }
    }
    // What the writer could need at most (every byte of a string escaped as
    // \u00XX, every value a 40-byte number and its separator), with room to spare.
    if (n > KR_WRITE_BOUND / 256 || bytes > KR_WRITE_BOUND / 32) return nullptr;
    const size_t hdr = KR_BUILT_DOC_HEADER;
    void *block = kr_alc.malloc(kr_alc.ctx, hdr + n * sizeof(yyjson_val) + bytes);
    if (!block) {
        *oom = true;
        return nullptr;
    }
    yyjson_val *root = kr_built_doc_vals(block);
    memcpy((void *)root, (const void *)val, n * sizeof(yyjson_val));
    char *at = (char *)(void *)(root + n);
    for (size_t k = 0; k < n; k++) {
        yyjson_val *v = root + k;
        if (kr_val_type(v) != YYJSON_TYPE_STR) continue;
        size_t len = kr_val_len(v);
        memcpy(at, kr_val_str(v), len);
        at[len] = '\0';
        kr_val_set_str_ptr(v, at);
        at += len + 1;
    }
    return kr_built_doc_finish(block, &kr_alc, n, nullptr, bytes);
}
#endif

// kr_qadd, for a value of the loaded form when loaded is true.
static bool kr_qadd_from(const yyjson_val *val, const char *path, bool loaded) {
    if (kr_qn >= KR_QMAX || !val) return false;
    if (!kr_qtable()) return false;
#ifndef KR_SIMPLE
    if (loaded) {
        bool oom = false;
        yyjson_doc *doc = kr_qcopy(val, &oom);
        if (oom) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory (query result)");
            return false;
        }
        if (doc) {
            kr_qresult *r = &kr_q[kr_qn++];
            r->doc = doc;
            kr_copy_cut(r->path, sizeof r->path, path ? path : "$");
            return true;
        }
    }
#else
    (void)loaded;
#endif
    // Through text, so the stored document shares nothing with the snapshot
    // or the pool; yyjson's writer and reader do not recurse.
    // The bounded writer: a value too large for any output is refused, rather
    // than reserving six times a long string's length for its copy.
    size_t len = 0;
    char *text = kr_write_imut(val, 0, &len, nullptr);
    if (!text) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory (query result)");
        return false;
    }
    // Numbers kept as written stay so (the writer gives their texts back).
    yyjson_doc *doc = yyjson_read_opts(text, len, YYJSON_READ_BIGNUM_AS_RAW, nullptr, nullptr);
    free(text);
    if (!doc) {
        kr_fail(KIVRANE_ERR_INTERNAL, "internal: result reparse failed");
        return false;
    }
    kr_qresult *r = &kr_q[kr_qn++];
    r->doc = doc;
    kr_copy_cut(r->path, sizeof r->path, path ? path : "$");
    return true;
}

extern "C" bool kr_qadd(const yyjson_val *val, const char *path) { return kr_qadd_from(val, path, false); }

extern "C" int kr_qcount(void) { return kr_qn; }

extern "C" kr_qresult *kr_qget(int index) { return index >= 0 && index < kr_qn ? &kr_q[index] : nullptr; }

extern "C" const char *kr_qpath(int index) {
    kr_qresult *r = kr_qget(index);
    return r ? r->path : kr_empty;
}

// Reads the whole query into prog: false with one message when it does not
// read; prog then holds what was read so far, for the caller to free.
static bool kr_query_read(const char *query, kr_prog *prog) {
    // Only what is read before the lexer writes it: the record is mostly its
    // two token buffers, which are filled before they are read.
    kr_parser p;
    p.cur = query;
    p.kind = KR_TOK_END;
    p.str_len = 0;
    p.str_cut = false;
    p.num = 0;
    p.depth = 0;
    if (!kr_p_next(&p) || !kr_parse_prog(&p, prog)) return false;
    if (p.kind != KR_TOK_END) {
        kr_failf(KIVRANE_ERR_ARGUMENT, "query: trailing garbage near: %.16s", p.cur);
        return false;
    }
    return true;
}

// The last program read, kept with its text: hosts run one query again and
// again (a poll, the same question of many documents), and for a short query
// reading it costs more than running it. A program holds nothing of a
// document, so it stays right across loads and edits; only a text that read
// without fault is kept, so a failing query fails the same way every time.
// Texts up to this length are kept: a program takes up to a few hundred
// times its text's bytes (a step of 184 bytes for each ".a"), and this keeps
// what stays between calls to some hundreds of kilobytes. Buys the repeated
// short query (bench/kivrane_bench's query filter, chain and map rows) the
// reading of its text; off in KR_SIMPLE.
#define KR_QKEEP_TEXT_MAX 1024
namespace { // records of this file only
struct kr_query_state {
    char kept_text[KR_QKEEP_TEXT_MAX];
    size_t kept_len; // 0 when no program is kept
    kr_prog kept;
    // The pairs a run finds, its blocks kept for the next run (kr_es_clear;
    // not in KR_SIMPLE).
    kr_es pairs;
    // What json_query_field hands out.
    char out_path[KR_QTEXT_SIZE];
    char out_value[KR_QTEXT_SIZE];
};
} // namespace

static void kr_query_release(void *data) {
    kr_query_state *st = (kr_query_state *)data;
    kr_ast_free_prog(&st->kept);
    kr_es_free(&st->pairs);
}

static kr_query_state *kr_query_st() {
    return (kr_query_state *)kr_feature_get(KR_FEAT_QUERY, sizeof(kr_query_state), kr_query_release);
}

void kr_query_forget(void) { kr_feature_drop(KR_FEAT_QUERY); }

// Runs prog on a snapshot of the current document: into the result table,
// or, with a sink, writing each result as a row to fd as it is found.
static int kr_query_run(const kr_prog *prog, kr_rows *sink, kr_fdout *o, int fd) {
    if (sink && !kr_rows_begin(sink, o, fd)) return -1;
    kr_snapshot_ptr snap(kr_take_snapshot());
    if (!snap) return -1;
    // Every value found lies in the snapshot or in documents made from its
    // values (lengths, a map's arrays): the loaded form's when it is the snapshot.
    bool loaded = snap.get() == kr_doc_imut();
#ifndef KR_SIMPLE
    // A chain of field and index steps ("$.meta.title") into the table: its
    // one value followed and stored with its path, without the set, the
    // walk's stack and the pool a general program needs. Buys
    // bench/kivrane_bench's query chain row a third of its time; off in
    // KR_SIMPLE.
    if (!sink && kr_prog_is_chain(prog)) {
        kr_path p;
        kr_path_init(&p, KR_PATH_SKIP);
        kr_path_start(&p, "$", 1);
        const yyjson_val *v = kr_eval_chain(prog, yyjson_doc_get_root(snap.get()), &p);
        if (v) kr_qadd_from(v, p.text, loaded);
        return 0;
    }
#endif
    kr_es *set = &((kr_query_state *)kr_feature_peek(KR_FEAT_QUERY))->pairs;
    set->uncapped = sink != nullptr;
    set->sink = sink;
    kr_pool pool = {};
    int rc = 0;
    if (kr_eval_prog(prog, yyjson_doc_get_root(snap.get()), "$", set, &pool)) {
        for (int k = 0; k < set->count; k++) {
            if (!kr_qadd_from(set->items[k], kr_es_path(set, k), loaded)) break;
        }
    } else {
        if (!kr_err[0]) kr_fail(KIVRANE_ERR_INTERNAL, "query evaluation failed");
        rc = -1;
    }
    kr_es_clear(set);
    set->sink = nullptr; // the caller's, gone when it returns
    kr_pool_free(&pool);
    return rc;
}

// The checks both query routes make, in their order; then the run, of the
// kept program when the text is the one it was read from.
static int kr_query_start(const char *query, kr_rows *sink, kr_fdout *o, int fd) {
    if (!query || !*query) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "empty query");
        return -1;
    }
    if (!kr_need_doc_read()) return -1;
    kr_query_state *st = kr_query_st();
    if (!st) return -1;
    size_t len = strnlen(query, KR_QKEEP_TEXT_MAX + 1);
#ifdef KR_SIMPLE
    len = KR_QKEEP_TEXT_MAX + 1; // every text read again, nothing kept
#endif
    if (len == st->kept_len && memcmp(query, st->kept_text, len) == 0) return kr_query_run(&st->kept, sink, o, fd);
    kr_prog prog = {};
    if (!kr_query_read(query, &prog)) {
        kr_ast_free_prog(&prog);
        return -1;
    }
    if (len > KR_QKEEP_TEXT_MAX) {
        int rc = kr_query_run(&prog, sink, o, fd);
        kr_ast_free_prog(&prog);
        return rc;
    }
    kr_ast_free_prog(&st->kept);
    st->kept = prog;
    memcpy(st->kept_text, query, len);
    st->kept_len = len;
    return kr_query_run(&st->kept, sink, o, fd);
}

int kr_impl_query(const char *query) {
    kr_err_clear();
    kr_qreset();
    if (!kr_qtable()) return -1;
    return kr_query_start(query, nullptr, nullptr, -1);
}

long long kr_impl_query_fd(int fd, const char *query) {
    kr_err_clear();
    kr_fdout o;
    kr_rows r;
    if (kr_query_start(query, &r, &o, fd) != 0 || !kr_fdout_flush(&o)) return -1;
    return r.count;
}

long long kr_impl_query_each(const char *query, kivrane_row_fn fn, void *ctx) {
    kr_err_clear();
    kr_fdout o;
    kr_rows r;
    kr_rows_each(&r, KIVRANE_ROW_QUERY, fn, ctx);
    int rc = kr_query_start(query, &r, &o, -1);
    if (rc != 0 && !r.stopped) return -1; // its message stands
    return kr_rows_each_result(&r, rc == 0);
}

int kr_impl_query_count(void) { return kr_qn; }

// The minified text of a stored result, bounded like every text for the host.
static char *kr_qtext(const kr_qresult *r, size_t *len, bool *too_large) {
    return kr_write_imut(yyjson_doc_get_root(r->doc), 0, len, too_large);
}

const char *kr_impl_query_field(int index, const char *name) {
    kr_qresult *r = kr_qget(index);
    kr_query_state *st = r || kr_feature_peek(KR_FEAT_QUERY) ? kr_query_st() : nullptr;
    if (!st) return kr_empty; // nothing handed out yet: nothing to empty
    char *out_path = st->out_path, *out_value = st->out_value;
    if (!r || !name) {
        out_path[0] = '\0';
        out_value[0] = '\0';
        return kr_empty;
    }
    if (strcmp(name, "path") == 0) {
        snprintf(out_path, sizeof st->out_path, "%s", r->path);
        return out_path;
    }
    if (strcmp(name, "value") != 0) return kr_empty;
    // The field keeps at most 12287 bytes of any value, so a value too long for
    // the bounded writer is still written (its size is the document's own).
    size_t len = 0;
    char *text = yyjson_val_write_opts(yyjson_doc_get_root(r->doc), 0, nullptr, &len, nullptr);
    out_value[0] = '\0';
    if (text) {
        if (len > sizeof st->out_value - 1) len = sizeof st->out_value - 1;
        memcpy(out_value, text, len);
        out_value[len] = '\0';
        free(text);
    }
    return out_value;
}

const char *kr_impl_query_raw(void) {
    kr_err_clear(); // a result, even "[]", leaves no earlier failure's message
    if (kr_qn == 0) return "[]";
    kr_buf b;
    kr_buf_init(&b, 1024);
    kr_buf_append(&b, "[", 1);
    for (int i = 0; i < kr_qn; i++) {
        if (i) kr_buf_append(&b, ",", 1);
        size_t len = 0;
        bool too_large = false;
        char *text = kr_qtext(&kr_q[i], &len, &too_large);
        // Stop as soon as the array cannot fit the output buffer, rather than
        // assembling up to 4000 large texts only to refuse them.
        if (too_large || b.len + len > KR_BIGBUF_MAX) {
            free(text);
            kr_buf_free(&b);
            kr_fail(KIVRANE_ERR_TOO_LARGE, "output too large (>64MB)");
            return kr_empty;
        }
        // A record that cannot be written fails the call: printing it as null
        // would hand the host a value the query never found.
        if (!text) b.failed = true;
        else kr_buf_append(&b, text, len);
        free(text);
        if (b.failed) break;
    }
    kr_buf_append(&b, "]", 1);
    if (b.failed) {
        kr_buf_free(&b);
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return kr_empty;
    }
    return kr_buf_to_big(&b);
}

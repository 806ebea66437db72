// SPDX-License-Identifier: MIT
// Query evaluation: a program run over read-only values into an ordered set of
// (value, path) pairs. Values made on the way (literals, lengths, map arrays)
// live in small immutable documents held by the query's pool.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "query.h"
#include "output/rows.h"

// ---- path texts ----

// A query path that does not fit leaves the step out whole (KR_PATH_SKIP);
// these two apply that rule to a path held in a KR_QPATH_SIZE buffer.
static void kr_path_in_place(char *path, const char *key, int64_t index) {
    kr_path p;
    kr_path_init(&p, KR_PATH_SKIP);
    kr_path_start(&p, path, strnlen(path, KR_QPATH_SIZE - 1));
    if (key) kr_path_key(&p, key, strlen(key), true);
    else kr_path_index(&p, index);
    memcpy(path, p.text, p.len + 1);
}

void kr_path_idx(char *path, long index) { kr_path_in_place(path, nullptr, index); }

void kr_path_field(char *path, const char *key) { kr_path_in_place(path, key, 0); }

// ---- value sets and the pool ----

void kr_es_free(kr_es *set) {
    free(set->items);
    free(set->offs);
    free(set->paths);
    bool uncapped = set->uncapped, pathless = set->pathless;
    kr_rows *sink = set->sink;
    memset(set, 0, sizeof *set);
    set->uncapped = uncapped;
    set->sink = sink;
    set->pathless = pathless;
}

// Keeps blocks up to KR_ES_KEEP_BYTES for the next run: a repeated query
// then allocates nothing (bench/kivrane_bench's query filter, chain and map rows). KR_SIMPLE frees
// them every time.
void kr_es_clear(kr_es *set) {
#ifdef KR_SIMPLE
    if (true) {
#else
    if ((size_t)set->cap * (sizeof *set->items + sizeof *set->offs) + set->pcap > KR_ES_KEEP_BYTES) {
#endif
        kr_es_free(set);
        return;
    }
    set->count = 0;
    set->plen = 0;
}

// An empty set of the same kind as like (capped or not, with paths or
// without), keeping nothing.
static kr_es kr_es_like(const kr_es *like) {
    kr_es set = {};
    set.uncapped = like->uncapped;
    set.pathless = like->pathless;
    return set;
}

// The rule for the paths a walk into set builds, and the length of a path
// it starts from.
static kr_path_rule kr_es_rule(const kr_es *set) { return set->uncapped ? KR_PATH_QUOTED : KR_PATH_SKIP; }
static size_t kr_es_path_len(const kr_es *set, const char *path) {
    if (set->pathless) return 0;
    return set->uncapped ? strlen(path) : strnlen(path, KR_QPATH_SIZE - 1);
}

// A pair written as a row: {"path":...,"value":...}.
static bool kr_es_row(kr_rows *r, const yyjson_val *val, const char *path, size_t plen) {
    return kr_rows_field(r, "path", true) && kr_rows_text(r, path, plen) && kr_rows_field(r, "value", false) &&
           kr_rows_value(r, (yyjson_val *)val) && kr_rows_end(r);
}

// Appends (val, the first plen bytes of path); plen is at most 4095 unless
// the set is uncapped. A sink's set writes the pair instead.
static bool kr_es_push_n(kr_es *set, const yyjson_val *val, const char *path, size_t plen) {
    if (set->sink) return kr_es_row(set->sink, val, path, plen);
    if (set->count == set->cap) {
        int c = set->cap ? set->cap * 2 : 16;
        const yyjson_val **items = nullptr;
        size_t *offs = nullptr;
        if (set->cap <= INT32_MAX / 2) {
            items = (const yyjson_val **)realloc((void *)set->items, (size_t)c * sizeof *items);
            if (items) set->items = items;
            offs = items ? (size_t *)realloc(set->offs, (size_t)c * sizeof *offs) : nullptr;
            if (offs) set->offs = offs;
        }
        if (!offs) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return false;
        }
        set->cap = c;
    }
    if (set->plen + plen + 1 > set->pcap) {
        size_t c = set->pcap ? set->pcap : 1024;
        while (c < set->plen + plen + 1) c *= 2;
        char *paths = (char *)realloc(set->paths, c);
        if (!paths) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return false;
        }
        set->paths = paths;
        set->pcap = c;
    }
    memcpy(set->paths + set->plen, path, plen);
    set->paths[set->plen + plen] = '\0';
    set->items[set->count] = val;
    set->offs[set->count] = set->plen;
    set->plen += plen + 1;
    set->count++;
    return true;
}

bool kr_es_push(kr_es *set, const yyjson_val *val, const char *path) {
    if (!val) return true;
    return kr_es_push_n(set, val, path, kr_es_path_len(set, path));
}

// Moves or appends every pair of from to the end of to; from is left empty.
static bool kr_es_take(kr_es *to, kr_es *from) {
    bool ok = true;
    if (to->count == 0 && !to->sink) {
        kr_es_free(to);
        *to = *from;
        memset(from, 0, sizeof *from);
        return true;
    }
    for (int k = 0; ok && k < from->count; k++) {
        const char *p = kr_es_path(from, k);
        ok = kr_es_push_n(to, from->items[k], p, strlen(p));
    }
    kr_es_free(from);
    return ok;
}

bool kr_pool_add(kr_pool *pool, yyjson_doc *doc) {
    if (!doc) return true;
    if (pool->count == pool->cap) {
        int c = pool->cap ? pool->cap * 2 : 64;
        yyjson_doc **items =
            pool->cap > INT32_MAX / 2 ? nullptr : (yyjson_doc **)realloc(pool->items, (size_t)c * sizeof *items);
        if (!items) {
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
            return false;
        }
        pool->items = items;
        pool->cap = c;
    }
    pool->items[pool->count++] = doc;
    return true;
}

void kr_pool_free(kr_pool *pool) {
    for (int i = 0; i < pool->count; i++) yyjson_doc_free(pool->items[i]);
    free(pool->items);
    memset(pool, 0, sizeof *pool);
}

// Turns a one-value mutable document into an immutable one and frees the
// mutable one. NULL after "out of memory".
static yyjson_doc *kr_imut_of(yyjson_mut_doc *mdoc, yyjson_mut_val *root) {
    kr_mut_doc_ptr owned(mdoc);
    yyjson_doc *doc = nullptr;
    if (mdoc && root) {
        yyjson_mut_doc_set_root(mdoc, root);
        doc = yyjson_mut_doc_imut_copy(mdoc, nullptr); // a scalar: no depth to fear
    }
    if (!doc) kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
    return doc;
}

// The same, the immutable document then held by the pool.
static const yyjson_val *kr_pool_adopt(yyjson_mut_doc *mdoc, yyjson_mut_val *root, kr_pool *pool) {
    kr_doc_ptr doc(kr_imut_of(mdoc, root));
    if (!doc || !kr_pool_add(pool, doc.get())) return nullptr;
    return yyjson_doc_get_root(doc.release());
}

const yyjson_val *kr_make_numdoc(uint64_t n, kr_pool *pool) {
    yyjson_mut_doc *mdoc = yyjson_mut_doc_new(nullptr);
    return kr_pool_adopt(mdoc, mdoc ? yyjson_mut_uint(mdoc, n) : nullptr, pool);
}

yyjson_doc *kr_make_lit(const kr_operand *lit) {
    yyjson_mut_doc *mdoc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *v = nullptr;
    if (mdoc) {
        switch (lit->lit_kind) {
        case KR_LIT_NUM: {
            double d = lit->num;
            bool whole = d >= -9223372036854775808.0 && d < 9223372036854775808.0 && (double)(int64_t)d == d;
            v = whole ? yyjson_mut_sint(mdoc, (int64_t)d) : yyjson_mut_real(mdoc, d);
            break;
        }
        case KR_LIT_STR: v = yyjson_mut_strn(mdoc, lit->str, strlen(lit->str)); break;
        case KR_LIT_BOOL: v = yyjson_mut_bool(mdoc, lit->boolean); break;
        default: v = yyjson_mut_null(mdoc); break;
        }
    }
    return kr_imut_of(mdoc, v);
}

// ---- filter conditions ----

static uint64_t kr_length_of(const yyjson_val *v) {
    yyjson_val *m = (yyjson_val *)v;
    if (yyjson_is_str(m)) return yyjson_get_len(m);
    if (yyjson_is_arr(m)) return yyjson_arr_size(m);
    if (yyjson_is_obj(m)) return yyjson_obj_size(m);
    return 0;
}

// The first member of object v whose key has exactly these bytes, or NULL.
// Straight over the members, without an iterator's bookkeeping: a filter
// runs this for every element it tests.
static inline __attribute__((always_inline)) const yyjson_val *kr_member(const yyjson_val *v, const char *name,
                                                                         size_t n) {
    yyjson_val *obj = (yyjson_val *)v;
    if (!yyjson_is_obj(obj)) return nullptr;
    yyjson_val *key = kr_val_first(obj);
    for (size_t left = kr_val_len(obj); left; left--) {
        if (kr_key_equal(kr_val_str(key), kr_val_len(key), name, n)) return kr_val_key_value(key);
        key = kr_val_next_key(key);
    }
    return nullptr;
}

static const yyjson_val *kr_element(const yyjson_val *v, int64_t index) {
    yyjson_val *arr = (yyjson_val *)v;
    if (!yyjson_is_arr(arr) || index < 0 || (uint64_t)index >= yyjson_arr_size(arr)) return nullptr;
    return yyjson_arr_get(arr, (size_t)index);
}

// Resolves an operand against candidate v: 1 with *out set, 0 when it does not
// resolve, -1 when memory ran out ("out of memory" written).
static int kr_resolve(kr_operand *op, const yyjson_val *v, kr_pool *pool, const yyjson_val **out) {
    if (op->kind == KR_OPND_LIT) {
        if (!op->lit_doc) op->lit_doc = kr_make_lit(op);
        if (!op->lit_doc) return -1;
        *out = yyjson_doc_get_root(op->lit_doc);
        return 1;
    }
    for (int i = 0; v && i < op->nsteps; i++) {
        const kr_qstep *s = &op->steps[i];
        switch (s->kind) {
        case KR_QSTEP_FIELD: v = kr_member(v, kr_qstep_name(s), s->name_len); break;
        case KR_QSTEP_INDEX: v = kr_element(v, s->index); break;
        case KR_QSTEP_LENGTH:
            // A length ends the operand; later steps are not walked.
            *out = kr_make_numdoc(kr_length_of(v), pool);
            return *out ? 1 : -1;
        default: return 0; // all and filter steps pick no single value
        }
    }
    *out = v;
    return v ? 1 : 0;
}

static bool kr_truthy(const yyjson_val *v) {
    yyjson_val *m = (yyjson_val *)v;
    switch (yyjson_get_type(m)) {
    case YYJSON_TYPE_NULL: return false;
    case YYJSON_TYPE_BOOL: return yyjson_get_bool(m);
    case YYJSON_TYPE_NUM: return yyjson_get_num(m) != 0; // NaN != 0 holds: NaN is true
    case YYJSON_TYPE_RAW: return true; // a number kept as written: beyond 64 bits or a double's range, never 0
    case YYJSON_TYPE_STR: return yyjson_get_len(m) != 0;
    default: return true;
    }
}

static int kr_rank(const yyjson_val *v) {
    yyjson_val *m = (yyjson_val *)v;
    switch (yyjson_get_type(m)) {
    case YYJSON_TYPE_NULL: return 0;
    case YYJSON_TYPE_BOOL: return yyjson_get_bool(m) ? 2 : 1;
    case YYJSON_TYPE_NUM:
    case YYJSON_TYPE_RAW: return 2;
    case YYJSON_TYPE_STR: return 3;
    case YYJSON_TYPE_ARR: return 4;
    case YYJSON_TYPE_OBJ: return 5;
    default: return 0;
    }
}

static int kr_sign(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); } // NaN gives 0

// A number or a bool as a double; a number kept as written (raw) as its
// nearest double.
static double kr_num_value(yyjson_val *m) {
    if (yyjson_is_bool(m)) return yyjson_get_bool(m) ? 1 : 0;
    if (yyjson_is_raw(m)) return kr_strtod_c(yyjson_get_raw(m), nullptr);
    return yyjson_get_num(m);
}

// Order of l against r. Containers compare by size only, so this never
// descends into values however deep they are.
static int kr_compare(const yyjson_val *l, const yyjson_val *r) {
    yyjson_val *a = (yyjson_val *)l, *b = (yyjson_val *)r;
    bool an = yyjson_is_num(a) || yyjson_is_bool(a) || yyjson_is_raw(a);
    bool bn = yyjson_is_num(b) || yyjson_is_bool(b) || yyjson_is_raw(b);
    if (an && bn) {
        int c = kr_sign(kr_num_value(a), kr_num_value(b));
        // Two numbers kept as written that one double stands for are equal
        // only when their texts are: the digits past a double's are real.
        if (c == 0 && yyjson_is_raw(a) && yyjson_is_raw(b)) {
            size_t na = yyjson_get_len(a), nb = yyjson_get_len(b);
            int m = memcmp(yyjson_get_raw(a), yyjson_get_raw(b), na < nb ? na : nb);
            c = m ? (m < 0 ? -1 : 1) : (na < nb ? -1 : (na > nb ? 1 : 0));
        }
        return c;
    }
    if (yyjson_is_str(a) && yyjson_is_str(b)) {
        int c = strcmp(yyjson_get_str(a), yyjson_get_str(b));
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    int ra = kr_rank(a), rb = kr_rank(b);
    if (ra != rb) return ra - rb;
    if (yyjson_is_arr(a)) return kr_sign((double)yyjson_arr_size(a), (double)yyjson_arr_size(b));
    if (yyjson_is_obj(a)) return kr_sign((double)yyjson_obj_size(a), (double)yyjson_obj_size(b));
    return 0;
}

// Whether order h (kr_compare's) satisfies op.
static inline int kr_holds(uint32_t op, int h) {
    switch (op) {
    case KR_OP_EQ: return h == 0;
    case KR_OP_NE: return h != 0;
    case KR_OP_LT: return h < 0;
    case KR_OP_LE: return h <= 0;
    case KR_OP_GT: return h > 0;
    default: return h >= 0;
    }
}

// 1 when the filter holds for v, 0 when not, -1 when memory ran out.
static int kr_cond(const yyjson_val *v, kr_qstep *filter, kr_pool *pool) {
    const yyjson_val *l = nullptr, *r = nullptr;
    int got = kr_resolve(filter->left, v, pool, &l);
    if (got <= 0) return got;
    if (!filter->has_cmp) return kr_truthy(l) ? 1 : 0;
    got = kr_resolve(filter->right, v, pool, &r);
    if (got <= 0) return got;
    return kr_holds(filter->op, kr_compare(l, r));
}

#ifndef KR_SIMPLE
// What field and index steps reach from v, as kr_resolve follows them.
static inline const yyjson_val *kr_follow(const kr_qstep *steps, int n, const yyjson_val *v) {
    for (int i = 0; v && i < n; i++) {
        const kr_qstep *s = &steps[i];
        v = s->kind == KR_QSTEP_FIELD ? kr_member(v, kr_qstep_name(s), s->name_len) : kr_element(v, s->index);
    }
    return v;
}
#endif

// kr_cond, with the filter that compares a member with a number in the query
// ([?.price > 990], num_cmp) decided in line where the member is a number:
// kr_compare would order the two doubles (the literal's document holds the
// query's double), so neither the literal is resolved nor the types ranked.
// Buys bench/kivrane_bench's query filter row most of the test of each
// element; off in KR_SIMPLE.
static inline int kr_test(const yyjson_val *v, kr_qstep *filter, kr_pool *pool) {
#ifndef KR_SIMPLE
    if (filter->num_cmp) {
        const yyjson_val *l = kr_follow(filter->left->steps, filter->left->nsteps, v);
        if (!l) return 0;
        if (yyjson_is_num((yyjson_val *)l)) return kr_holds(filter->op, kr_sign(yyjson_get_num((yyjson_val *)l), filter->right->num));
    }
#endif
    return kr_cond(v, filter, pool);
}

bool kr_cond_eval(const yyjson_val *val, kr_qstep *filter, kr_pool *pool) { return kr_test(val, filter, pool) > 0; }

// ---- the step walk ----

// The walk is iterative: steps that reach one value are followed in a loop,
// and each all or filter step over a container keeps a frame on an explicit
// stack, so neither many steps nor deep documents touch the call stack. The
// path is one buffer; a frame remembers its length to cut back to.
namespace { // this file only
struct kr_walk_frame {
    const yyjson_val *next; // next element, or next key of an object
    size_t k, n;            // index of next and the container's size
    size_t plen;            // path length at the container
    int step;               // the all or filter step being applied
    bool obj;
};
} // namespace

namespace { // this file only
struct kr_walk {
    const kr_qstep *steps;
    int nsteps;
    kr_es *out;
    kr_pool *pool;
    bool paths; // out keeps paths: build them
    kr_vec<kr_walk_frame> stack;
    kr_path path;
    kr_walk() = default;
    kr_walk(const kr_walk &) = delete;
    kr_walk &operator=(const kr_walk &) = delete;
    ~kr_walk() { kr_path_free(&path); } // an uncapped path's heap text
};
} // namespace

// Follows v from step i for as long as each step reaches one value; a
// container under an all or filter step becomes a frame instead.
static bool kr_walk_from(kr_walk *w, const yyjson_val *v, int i) {
    for (; v; i++) {
        if (i == w->nsteps) {
            if (w->path.failed) {
                kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
                return false;
            }
            return kr_es_push_n(w->out, v, w->path.text, w->path.len);
        }
        const kr_qstep *s = &w->steps[i];
        yyjson_val *m = (yyjson_val *)v;
        switch (s->kind) {
        case KR_QSTEP_FIELD:
            v = kr_member(v, kr_qstep_name(s), s->name_len);
            if (v && w->paths) kr_path_key(&w->path, kr_qstep_name(s), s->name_len, true);
            break;
        case KR_QSTEP_INDEX:
            v = kr_element(v, s->index);
            if (v && w->paths) kr_path_index(&w->path, s->index);
            break;
        case KR_QSTEP_LENGTH:
            v = kr_make_numdoc(kr_length_of(v), w->pool);
            if (!v) return false;
            break;
        case KR_QSTEP_FILTER:
            if (!yyjson_is_arr(m)) {
                int c = kr_test(v, (kr_qstep *)s, w->pool);
                if (c < 0) return false;
                if (!c) return true;
                break;
            }
            // An array is walked like an all step, testing each element.
            [[fallthrough]];
        default: { // all
            bool obj = yyjson_is_obj(m);
            if (!obj && !yyjson_is_arr(m)) return true;
            size_t n = kr_val_len(m);
            if (n == 0) return true;
            kr_walk_frame f = {kr_val_first(m), 0, n, w->path.len, i, obj};
            if (!w->stack.push(f)) {
                kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
                return false;
            }
            return true;
        }
        }
    }
    return true;
}

#ifndef KR_SIMPLE
// Passes over the elements of frame f's array whose number fails filter fs
// (num_cmp, its operator OP), stopping at the first that may hold. OP is a
// constant so that each test is one comparison of doubles.
template <uint32_t OP> static void kr_skip_failing(kr_walk_frame *f, const kr_qstep *fs) {
    const kr_operand *left = fs->left;
    double num = fs->right->num;
    // One member (the usual [?.key > N]): its name read once.
    bool one = left->nsteps == 1 && left->steps[0].kind == KR_QSTEP_FIELD;
    const char *name = one ? kr_qstep_name(&left->steps[0]) : nullptr;
    size_t name_len = one ? left->steps[0].name_len : 0;
    while (f->k < f->n) {
        const yyjson_val *l = one ? kr_member(f->next, name, name_len) : kr_follow(left->steps, left->nsteps, f->next);
        if (l && (!yyjson_is_num((yyjson_val *)l) || kr_holds(OP, kr_sign(yyjson_get_num((yyjson_val *)l), num))))
            return;
        f->next = kr_val_after(f->next);
        f->k++;
    }
}
#endif

bool kr_eval_steps(const kr_qstep *steps, int nsteps, int i, const yyjson_val *val, const char *path, kr_es *out,
                   kr_pool *pool) {
    kr_walk w;
    w.steps = steps;
    w.nsteps = nsteps;
    w.out = out;
    w.pool = pool;
    w.paths = !out->pathless;
    kr_path_init(&w.path, kr_es_rule(out));
    kr_path_start(&w.path, path, kr_es_path_len(out, path));
    if (!kr_walk_from(&w, val, i)) return false;
    while (w.stack.len) {
        kr_walk_frame &f = w.stack.back();
#ifndef KR_SIMPLE
        // An array under a filter kr_test decides in line: the elements whose
        // number fails it are passed over here, without a turn of this loop
        // each; the first that may hold goes the usual way (and is tested
        // again there). Buys bench/kivrane_bench's query filter row the
        // walk's bookkeeping for the elements it drops; off in KR_SIMPLE.
        if (!f.obj && steps[f.step].kind == KR_QSTEP_FILTER && steps[f.step].num_cmp) {
            const kr_qstep *fs = &steps[f.step];
            switch (fs->op) {
            case KR_OP_EQ: kr_skip_failing<KR_OP_EQ>(&f, fs); break;
            case KR_OP_NE: kr_skip_failing<KR_OP_NE>(&f, fs); break;
            case KR_OP_LT: kr_skip_failing<KR_OP_LT>(&f, fs); break;
            case KR_OP_LE: kr_skip_failing<KR_OP_LE>(&f, fs); break;
            case KR_OP_GT: kr_skip_failing<KR_OP_GT>(&f, fs); break;
            default: kr_skip_failing<KR_OP_GE>(&f, fs); break;
            }
        }
#endif
        if (f.k == f.n) {
            w.stack.len--;
            continue;
        }
        kr_path_cut_to(&w.path, f.plen);
        size_t k = f.k++;
        int step = f.step;
        yyjson_val *child = (yyjson_val *)f.next;
        if (f.obj) {
            yyjson_val *key = child;
            child = kr_val_key_value(key);
            if (w.paths) kr_path_key(&w.path, kr_val_str(key), kr_val_len(key), true);
        }
        f.next = kr_val_after(child);
        if (steps[step].kind == KR_QSTEP_FILTER) {
            int c = kr_test(child, (kr_qstep *)&steps[step], pool);
            if (c < 0) return false;
            if (!c) continue;
        }
        if (!f.obj && w.paths) kr_path_index(&w.path, (int64_t)k);
        // f may move from here on: the walk below can push frames.
        if (!kr_walk_from(&w, child, step + 1)) return false;
    }
    return true;
}

// ---- programs ----

// One map stage over input v at path p: the sub-program's results over every
// element, collected into one new array.
// The values as one new array in yyjson's immutable form, in one block: the
// subtree of each value lies contiguous in its own document, so it is copied
// whole, with no per-value allocation and no recursion (any depth is safe).
// Strings stay where they are, in the loaded document or in this query's
// pool, both of which outlive every document of the pool. NULL when memory
// runs out (no message).
static yyjson_doc *kr_imut_array(const yyjson_val *const *items, int count) {
    size_t n = 1;
    for (int k = 0; k < count; k++) {
        yyjson_val *v = (yyjson_val *)items[k];
        n += kr_val_slots(v);
    }
    // The values start after the header, aligned as yyjson's reader aligns them.
    const size_t hdr = KR_BUILT_DOC_HEADER;
    if (n > (SIZE_MAX - hdr) / sizeof(yyjson_val)) return nullptr;
    void *block = kr_alc.malloc(kr_alc.ctx, hdr + n * sizeof(yyjson_val));
    if (!block) return nullptr;
    yyjson_val *root = kr_built_doc_vals(block);
    kr_val_init_ctn(root, YYJSON_TYPE_ARR, (size_t)count, n);
    yyjson_val *at = root + 1;
    for (int k = 0; k < count; k++) {
        yyjson_val *v = (yyjson_val *)items[k];
        size_t len = kr_val_slots(v);
        memcpy((void *)at, (const void *)v, len * sizeof(yyjson_val));
        at += len;
    }
    return kr_built_doc_finish(block, &kr_alc, n, nullptr, 0);
}

#ifndef KR_SIMPLE
// Whether prog is one path of field and index steps, each reaching at most
// one value: what kr_eval_steps then finds is what kr_follow finds.
bool kr_prog_is_chain(const kr_prog *prog) {
    if (prog->count != 1 || prog->items[0].kind != KR_STAGE_PATH) return false;
    for (int i = 0; i < prog->items[0].nsteps; i++) {
        uint32_t k = prog->items[0].steps[i].kind;
        if (k != KR_QSTEP_FIELD && k != KR_QSTEP_INDEX) return false;
    }
    return true;
}


// A map whose program is such a chain ("map(.id)"): each element's value
// followed and copied at once into the block the array is made in (while
// it is in the cache: the values of a large document lie far apart), with
// no walk, no set and no path per element, and no second pass over the
// values as kr_imut_array makes. Buys bench/kivrane_bench's query map row
// most of its time per element; off in KR_SIMPLE.
static bool kr_eval_map_chain(const kr_prog *sub, yyjson_val *arr, const char *p, kr_es *next, kr_pool *pool) {
    const size_t hdr = KR_BUILT_DOC_HEADER, most = (SIZE_MAX - hdr) / sizeof(yyjson_val);
    size_t n = yyjson_arr_size(arr), cap = n < most ? n + 1 : most, used = 1;
    char *block = (char *)kr_alc.malloc(kr_alc.ctx, hdr + cap * sizeof(yyjson_val));
    if (!block) return false;
    const kr_qstep *steps = sub->items[0].steps;
    int nsteps = sub->items[0].nsteps;
    size_t count = 0;
    yyjson_val *e = n ? kr_val_first(arr) : nullptr;
    for (size_t k = 0; k < n; k++, e = kr_val_next_elem(e)) {
        const yyjson_val *got = kr_follow(steps, nsteps, e);
        if (!got) continue;
        size_t len = kr_val_slots(got);
        if (len > cap - used) {
            size_t c = cap;
            while (len > c - used) c = c < most / 2 ? c * 2 : most;
            char *grown = len > most - used ? nullptr
                                            : (char *)kr_alc.realloc(kr_alc.ctx, block, hdr + cap * sizeof(yyjson_val),
                                                                     hdr + c * sizeof(yyjson_val));
            if (!grown) {
                kr_alc.free(kr_alc.ctx, block);
                return false;
            }
            block = grown;
            cap = c;
        }
        memcpy((void *)(kr_built_doc_vals(block) + used), (const void *)got, len * sizeof(yyjson_val));
        used += len;
        count++;
    }
    kr_val_init_ctn(kr_built_doc_vals(block), YYJSON_TYPE_ARR, count, used);
    kr_doc_ptr doc(kr_built_doc_finish(block, &kr_alc, used, nullptr, 0));
    if (!doc || !kr_pool_add(pool, doc.get())) return false;
    return kr_es_push_n(next, yyjson_doc_get_root(doc.release()), p, kr_es_path_len(next, p));
}

const yyjson_val *kr_eval_chain(const kr_prog *prog, const yyjson_val *v, kr_path *path) {
    const kr_stage *st = &prog->items[0];
    for (int i = 0; v && i < st->nsteps; i++) {
        const kr_qstep *s = &st->steps[i];
        if (s->kind == KR_QSTEP_FIELD) {
            v = kr_member(v, kr_qstep_name(s), s->name_len);
            if (v) kr_path_key(path, kr_qstep_name(s), s->name_len, true);
        } else {
            v = kr_element(v, s->index);
            if (v) kr_path_index(path, s->index);
        }
    }
    return v;
}
#endif

static bool kr_eval_map(const kr_prog *sub, const yyjson_val *v, const char *p, kr_es *next, kr_pool *pool) {
    yyjson_val *arr = (yyjson_val *)v;
    if (!yyjson_is_arr(arr)) return true;
#ifndef KR_SIMPLE
    if (kr_prog_is_chain(sub)) return kr_eval_map_chain(sub, arr, p, next, pool);
#endif
    // Only the values are collected, so neither the elements' paths nor any
    // made below them are built.
    kr_es got = kr_es_like(next);
    got.pathless = true;
    yyjson_arr_iter it = yyjson_arr_iter_with(arr);
    yyjson_val *e;
    bool ok = true;
    while (ok && (e = yyjson_arr_iter_next(&it))) ok = kr_eval_prog(sub, e, "", &got, pool);
    if (!ok) {
        kr_es_free(&got);
        return false;
    }

    // The collected values, copied into one new array. A failure to make it
    // has no message of its own: the query entry point reports the
    // evaluation as failed.
    kr_doc_ptr doc(kr_imut_array(got.items, got.count));
    kr_es_free(&got);
    if (!doc || !kr_pool_add(pool, doc.get())) return false;
    return kr_es_push_n(next, yyjson_doc_get_root(doc.release()), p, kr_es_path_len(next, p));
}

bool kr_eval_prog(const kr_prog *prog, const yyjson_val *val, const char *path, kr_es *out, kr_pool *pool) {
    // One path stage appends straight to out: the same pairs in the same
    // order, without the two sets per call that a map over many elements
    // would otherwise allocate for each one. (On failure callers discard out.)
    if (prog->count == 1 && prog->items[0].kind != KR_STAGE_MAP && val)
        return kr_eval_steps(prog->items[0].steps, prog->items[0].nsteps, 0, val, path, out, pool);
    kr_es cur = kr_es_like(out);
    if (!kr_es_push(&cur, val, path)) {
        kr_es_free(&cur); // the first of its blocks may have been made
        return false;
    }
    for (int s = 0; s < prog->count; s++) {
        const kr_stage *stage = &prog->items[s];
        // The last stage of a pipeline that writes rows writes them as it goes.
        if (out->sink && s + 1 == prog->count) {
            bool ok = true;
            for (int k = 0; ok && k < cur.count; k++) {
                const char *p = kr_es_path(&cur, k);
                ok = stage->kind == KR_STAGE_MAP ? kr_eval_map(stage->sub, cur.items[k], p, out, pool)
                                                 : kr_eval_steps(stage->steps, stage->nsteps, 0, cur.items[k], p, out,
                                                                 pool);
            }
            kr_es_free(&cur);
            return ok;
        }
        kr_es next = kr_es_like(out);
        for (int k = 0; k < cur.count; k++) {
            const char *p = kr_es_path(&cur, k);
            bool ok = stage->kind == KR_STAGE_MAP ? kr_eval_map(stage->sub, cur.items[k], p, &next, pool)
                                                  : kr_eval_steps(stage->steps, stage->nsteps, 0, cur.items[k], p,
                                                                  &next, pool);
            if (!ok) {
                kr_es_free(&next);
                kr_es_free(&cur);
                return false;
            }
        }
        kr_es_free(&cur);
        cur = next;
    }
    return kr_es_take(out, &cur);
}

// SPDX-License-Identifier: MIT
// The JSONPath evaluator. The nodelist is produced depth first: the result
// of segment s on a node is carried through the later segments before the
// next result of s is made, which gives the nodelist's own order (each
// segment's results concatenated in the order of its input) without holding
// any nodelist. Descendant segments visit a node before its descendants and
// arrays in order. One heap stack of frames, a frame per node on the way
// down, so a document of any depth is walked without recursion; only
// filters recurse, as deep as the expression nests (KR_JP_NEST_MAX).
#include "jsonpath.h"

#include <algorithm>

namespace {

struct jp_frame {
    yyjson_val *node;
    yyjson_val *key;  // the step from the frame below: a member's key, or NULL for an index
    size_t index;     // the step's index
    size_t path_len;  // path text through this frame's step, once built
    uint32_t seg;     // the segment this frame applies to node
    uint32_t sel;     // the selector being applied
    bool children;    // a descendant frame whose selectors are done: walking node's children
    bool started;     // the current selector (or walk) has begun
    size_t left;      // members or elements still to visit
    size_t pos;       // index of the next element or member
    yyjson_val *it;   // the next element, or the next member's key
    int64_t i;        // a slice's next index
    yyjson_val **tab; // a slice going backwards over an array that is not flat: its elements
};

// A level of the walk costs one frame: 88 bytes, 88 MB at 1,000,000 levels.
static_assert(sizeof(jp_frame) <= 88, "the header states a frame's size");

typedef kr_vec<jp_frame> jp_stack;

struct jp_ctx {
    yyjson_val *root;
    bool failed;
    // One stack per nesting level: a filter's query runs on the stack of the
    // level above its own, which is reused from one node to the next.
    jp_stack *stacks[KR_JP_NEST_MAX + 2];
    // The normalized path of the top-level run.
    kr_vec<char> path;
    size_t valid; // frames of the top-level stack whose steps the path holds
    // The last pattern read from the document, compiled.
    char *dyn_text;
    size_t dyn_len;
    kr_re *dyn_re;
    int dyn_rc;
};

bool jp_nomem(jp_ctx *c) {
    if (!c->failed) kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
    c->failed = true;
    return false;
}

// ---- values of filter expressions ----

enum { V_NOTHING, V_NULL, V_TRUE, V_FALSE, V_INT, V_UINT, V_REAL, V_STR, V_ARR, V_OBJ };

struct jp_v {
    int kind;
    int64_t i;
    uint64_t u;
    double d;
    const char *s;
    size_t len;
    yyjson_val *ctn;
};

jp_v jp_of_val(yyjson_val *v) {
    jp_v r = {};
    switch (yyjson_get_type(v)) {
    case YYJSON_TYPE_NULL: r.kind = V_NULL; break;
    case YYJSON_TYPE_BOOL: r.kind = yyjson_get_bool(v) ? V_TRUE : V_FALSE; break;
    case YYJSON_TYPE_NUM:
        switch (yyjson_get_subtype(v)) {
        case YYJSON_SUBTYPE_UINT:
            r.kind = V_UINT;
            r.u = yyjson_get_uint(v);
            break;
        case YYJSON_SUBTYPE_SINT:
            r.kind = V_INT;
            r.i = yyjson_get_sint(v);
            break;
        default:
            r.kind = V_REAL;
            r.d = yyjson_get_real(v);
            break;
        }
        break;
    case YYJSON_TYPE_STR:
        r.kind = V_STR;
        r.s = yyjson_get_str(v);
        r.len = yyjson_get_len(v);
        break;
    case YYJSON_TYPE_ARR:
        r.kind = V_ARR;
        r.ctn = v;
        break;
    case YYJSON_TYPE_OBJ:
        r.kind = V_OBJ;
        r.ctn = v;
        break;
    default: r.kind = V_NOTHING; break; // a raw value, which the reader never makes
    }
    return r;
}

jp_v jp_of_lit(const kr_jp_lit &l) {
    jp_v r = {};
    switch (l.kind) {
    case KR_JP_L_NULL: r.kind = V_NULL; break;
    case KR_JP_L_TRUE: r.kind = V_TRUE; break;
    case KR_JP_L_FALSE: r.kind = V_FALSE; break;
    case KR_JP_L_INT:
        r.kind = V_INT;
        r.i = l.i;
        break;
    case KR_JP_L_UINT:
        r.kind = V_UINT;
        r.u = l.u;
        break;
    case KR_JP_L_REAL:
        r.kind = V_REAL;
        r.d = l.d;
        break;
    default:
        r.kind = V_STR;
        r.s = l.s;
        r.len = l.len;
        break;
    }
    return r;
}

jp_v jp_of_count(uint64_t n) {
    jp_v r = {};
    r.kind = V_UINT;
    r.u = n;
    return r;
}

bool jp_is_num(const jp_v &v) { return v.kind == V_INT || v.kind == V_UINT || v.kind == V_REAL; }

// -1, 0 or 1; 2 when unordered (a NaN, which only a host's own value holds).
// Integers compare exactly; against a real, both as long double, whose 64-bit
// mantissa holds every 64-bit integer.
int jp_num_cmp(const jp_v &a, const jp_v &b) {
    if (a.kind != V_REAL && b.kind != V_REAL) {
        if (a.kind == V_INT && b.kind == V_INT) return a.i < b.i ? -1 : a.i > b.i;
        if (a.kind == V_UINT && b.kind == V_UINT) return a.u < b.u ? -1 : a.u > b.u;
        if (a.kind == V_INT) return a.i < 0 ? -1 : ((uint64_t)a.i < b.u ? -1 : (uint64_t)a.i > b.u);
        return b.i < 0 ? 1 : (a.u < (uint64_t)b.i ? -1 : a.u > (uint64_t)b.i);
    }
    long double x = a.kind == V_REAL ? a.d : a.kind == V_INT ? (long double)a.i : (long double)a.u;
    long double y = b.kind == V_REAL ? b.d : b.kind == V_INT ? (long double)b.i : (long double)b.u;
    if (x < y) return -1;
    if (x > y) return 1;
    return x == y ? 0 : 2;
}

// UTF-8 keeps the order of the scalar values, so bytes compare as they do.
int jp_str_cmp(const char *a, size_t la, const char *b, size_t lb) {
    int c = memcmp(a, b, la < lb ? la : lb);
    if (c) return c < 0 ? -1 : 1;
    return la < lb ? -1 : la > lb;
}

bool jp_key_less(yyjson_val *a, yyjson_val *b) {
    return jp_str_cmp(kr_val_str(a), kr_val_len(a), kr_val_str(b),
                      kr_val_len(b)) < 0;
}

bool jp_scalar_eq(const jp_v &a, const jp_v &b) {
    if (jp_is_num(a) && jp_is_num(b)) return jp_num_cmp(a, b) == 0;
    if (a.kind != b.kind) return false;
    if (a.kind == V_STR) return a.len == b.len && memcmp(a.s, b.s, a.len) == 0;
    return true; // null, true, false (structures are compared by jp_deep_eq)
}

// Structures equal by value, numbers by their value (1 == 1.0), members
// whatever their order: a walk on a heap stack of value pairs, so any depth.
// An object's members are matched by sorted key, so comparing two large
// objects costs n log n, not n squared.
bool jp_deep_eq(jp_ctx *c, yyjson_val *x, yyjson_val *y) {
    struct pair {
        yyjson_val *a, *b;
    };
    kr_vec<pair> todo;
    kr_vec<yyjson_val *> ka, kb;
    if (!todo.push({x, y})) return jp_nomem(c);
    while (todo.len) {
        pair p = todo[--todo.len];
        jp_v a = jp_of_val(p.a), b = jp_of_val(p.b);
        if (a.kind != V_ARR && a.kind != V_OBJ) {
            if (!jp_scalar_eq(a, b)) return false;
            continue;
        }
        if (a.kind != b.kind) return false;
        size_t n = kr_val_len(p.a);
        if (n != kr_val_len(p.b)) return false;
        if (!n) continue;
        if (a.kind == V_ARR) {
            if (!todo.reserve(todo.len + n)) return jp_nomem(c);
            yyjson_val *ea = kr_val_first(p.a), *eb = kr_val_first(p.b);
            for (size_t k = 0; k < n; k++) {
                todo.push({ea, eb});
                ea = kr_val_next_elem(ea);
                eb = kr_val_next_elem(eb);
            }
            continue;
        }
        ka.len = kb.len = 0;
        if (!ka.reserve(n) || !kb.reserve(n) || !todo.reserve(todo.len + n)) return jp_nomem(c);
        yyjson_val *k1 = kr_val_first(p.a), *k2 = kr_val_first(p.b);
        for (size_t k = 0; k < n; k++) {
            ka.push(k1);
            kb.push(k2);
            k1 = kr_val_next_key(k1);
            k2 = kr_val_next_key(k2);
        }
        std::stable_sort(ka.data, ka.data + n, jp_key_less);
        std::stable_sort(kb.data, kb.data + n, jp_key_less);
        for (size_t k = 0; k < n; k++) {
            if (!kr_same_key(ka[k], kb[k])) return false;
            todo.push({ka[k] + 1, kb[k] + 1});
        }
    }
    return true;
}

bool jp_eq(jp_ctx *c, const jp_v &a, const jp_v &b) {
    if (a.kind == V_NOTHING || b.kind == V_NOTHING) return a.kind == b.kind;
    if ((a.kind == V_ARR || a.kind == V_OBJ) && a.kind == b.kind) return jp_deep_eq(c, a.ctn, b.ctn);
    return jp_scalar_eq(a, b);
}

bool jp_lt(const jp_v &a, const jp_v &b) {
    if (jp_is_num(a) && jp_is_num(b)) return jp_num_cmp(a, b) == -1;
    if (a.kind == V_STR && b.kind == V_STR) return jp_str_cmp(a.s, a.len, b.s, b.len) < 0;
    return false;
}

// ---- the walk ----

yyjson_val *jp_member(yyjson_val *obj, const char *name, size_t len) {
    if (!yyjson_is_obj(obj)) return nullptr;
    size_t n = kr_val_len(obj);
    yyjson_val *k = n ? kr_val_first(obj) : nullptr;
    for (size_t i = 0; i < n; i++) {
        if (kr_key_equal(kr_val_str(k), kr_val_len(k), name, len)) return k;
        k = kr_val_next_key(k);
    }
    return nullptr;
}

// The value after v among its siblings. Along a large array of containers
// each hop reads a value some hundred bytes on, in memory the reader wrote
// long before, and waits for it. So the lines JP_AHEAD bytes on are asked
// for as the walk passes, and the hops find them in the cache: on the 30 MB
// records of bench/jsonpath.sh (by profile of the tool) the walk of
// `$.records[-1]` 13 to 3 ms, `[::100]` 15 to 4 ms, the match() filter 23
// to 8 ms. KR_SIMPLE hops plainly.
#define JP_AHEAD 2048
inline yyjson_val *jp_hop(yyjson_val *v) {
    yyjson_val *n = kr_val_after(v);
#ifndef KR_SIMPLE
    uintptr_t p = ((uintptr_t)v + JP_AHEAD) & ~(uintptr_t)63, to = ((uintptr_t)n + JP_AHEAD) & ~(uintptr_t)63;
    for (; p < to; p += 64) __builtin_prefetch((const void *)p);
#endif
    return n;
}

// The element at a possibly negative index, and its index from 0.
yyjson_val *jp_element(yyjson_val *arr, int64_t index, size_t *at) {
    if (!yyjson_is_arr(arr)) return nullptr;
    int64_t n = (int64_t)kr_val_len(arr);
    int64_t i = index < 0 ? n + index : index;
    if (i < 0 || i >= n) return nullptr;
    *at = (size_t)i;
    yyjson_val *e = kr_val_first(arr);
    if (kr_val_arr_is_flat(arr)) return e + i;
    while (i--) e = jp_hop(e);
    return e;
}

// A singular query's node, or NULL: the query is names and indexes only.
yyjson_val *jp_singular(const kr_jp_query *q, yyjson_val *root, yyjson_val *cur) {
    yyjson_val *v = q->rel ? cur : root;
    for (size_t s = 0; s < q->n && v; s++) {
        const kr_jp_sel &sel = q->segs[s].sels[0];
        if (sel.kind == KR_JP_NAME) {
            yyjson_val *k = jp_member(v, sel.name, sel.name_len);
            v = k ? k + 1 : nullptr;
        } else {
            size_t at;
            v = jp_element(v, sel.index, &at);
        }
    }
    return v;
}

bool jp_run(jp_ctx *c, const kr_jp_query *q, yyjson_val *cur, int level, kr_jp_sink_fn fn, void *fctx);
bool jp_test(jp_ctx *c, const kr_jp_expr *e, yyjson_val *cur, int level);

// Sinks of nested queries: stop at the first node, or at the second, or count.
struct jp_gather {
    size_t n;
    size_t stop_at;
    yyjson_val *first;
};
int jp_gather_node(void *ctx, const char *, size_t, yyjson_val *v) {
    jp_gather *g = (jp_gather *)ctx;
    if (!g->n) g->first = v;
    g->n++;
    return g->stop_at && g->n >= g->stop_at;
}

// The nodes of a query inside a filter, gathered up to stop_at (0: all).
bool jp_nodes(jp_ctx *c, const kr_jp_query *q, yyjson_val *cur, int level, size_t stop_at, jp_gather *g) {
    g->n = 0;
    g->first = nullptr;
    g->stop_at = stop_at;
    if (q->singular) {
        yyjson_val *v = jp_singular(q, c->root, cur);
        if (v) jp_gather_node(g, nullptr, 0, v);
        return true;
    }
    return jp_run(c, q, cur, level + 1, jp_gather_node, g);
}

bool jp_regex(jp_ctx *c, const kr_jp_expr *e, const jp_v &text, const jp_v &pat, bool *out) {
    *out = false;
    if (text.kind != V_STR || pat.kind != V_STR) return true;
    const kr_re *re = e->re;
    if (!re) {
        if (e->b->kind == KR_JP_LIT) return true; // a literal that is not I-Regexp
        if (!c->dyn_text || c->dyn_len != pat.len || memcmp(c->dyn_text, pat.s, pat.len) != 0) {
            kr_re_free(c->dyn_re);
            c->dyn_re = nullptr;
            free(c->dyn_text);
            c->dyn_text = (char *)malloc(pat.len + 1);
            if (!c->dyn_text) return jp_nomem(c);
            memcpy(c->dyn_text, pat.s, pat.len);
            c->dyn_len = pat.len;
            c->dyn_rc = kr_re_compile(pat.s, pat.len, &c->dyn_re);
        }
        if (c->dyn_rc == KR_RE_NOMEM) {
            free(c->dyn_text);
            c->dyn_text = nullptr;
            return jp_nomem(c);
        }
        if (c->dyn_rc == KR_RE_TOO_LARGE) {
            if (!c->failed)
                kr_failf(KIVRANE_ERR_TOO_LARGE, "jsonpath: regular expression too large (over 65,536 states or 256 nested groups) "
                              "for the function at offset %zu",
                              e->at);
            c->failed = true;
            return false;
        }
        re = c->dyn_re;
        if (!re) return true;
    }
    int m = kr_re_match(re, text.s, text.len, e->op == KR_JP_MATCH);
    if (m < 0) return jp_nomem(c);
    *out = m == 1;
    return true;
}

// A comparable's value: a literal, a singular query's node (or Nothing), a
// function's value. false only on failure (c->failed).
bool jp_value(jp_ctx *c, const kr_jp_expr *e, yyjson_val *cur, int level, jp_v *out) {
    out->kind = V_NOTHING;
    if (e->kind == KR_JP_LIT) {
        *out = jp_of_lit(e->lit);
        return true;
    }
    if (e->kind == KR_JP_QUERY) {
        yyjson_val *v = jp_singular(e->q, c->root, cur);
        if (v) *out = jp_of_val(v);
        return true;
    }
    // KR_JP_CALL of a function giving a value
    jp_gather g;
    switch (e->op) {
    case KR_JP_LENGTH: {
        jp_v a;
        if (!jp_value(c, e->a, cur, level, &a)) return false;
        if (a.kind == V_STR) {
            uint64_t n = 0;
            for (size_t k = 0; k < a.len; k++) n += ((unsigned char)a.s[k] & 0xC0) != 0x80;
            *out = jp_of_count(n);
        } else if (a.kind == V_ARR || a.kind == V_OBJ) {
            *out = jp_of_count(kr_val_len(a.ctn));
        }
        return true;
    }
    case KR_JP_COUNT:
        if (!jp_nodes(c, e->a->q, cur, level, 0, &g)) return false;
        *out = jp_of_count(g.n);
        return true;
    case KR_JP_VALUE:
        if (!jp_nodes(c, e->a->q, cur, level, 2, &g)) return false;
        if (g.n == 1) *out = jp_of_val(g.first);
        return true;
    default: return true;
    }
}

// A logical expression on the node cur. false also on failure: callers
// look at c->failed.
bool jp_test(jp_ctx *c, const kr_jp_expr *e, yyjson_val *cur, int level) {
    switch (e->kind) {
    case KR_JP_OR:
        for (const kr_jp_expr *x = e->a; x; x = x->next)
            if (jp_test(c, x, cur, level)) return true;
        return false;
    case KR_JP_AND:
        for (const kr_jp_expr *x = e->a; x; x = x->next)
            if (!jp_test(c, x, cur, level) || c->failed) return false;
        return true;
    case KR_JP_NOT: return !jp_test(c, e->a, cur, level) && !c->failed;
    case KR_JP_QUERY: {
        jp_gather g;
        return jp_nodes(c, e->q, cur, level, 1, &g) && g.n > 0;
    }
    case KR_JP_CALL: {
        jp_v a, b;
        bool r;
        if (!jp_value(c, e->a, cur, level, &a) || !jp_value(c, e->b, cur, level, &b)) return false;
        return jp_regex(c, e, a, b, &r) && r;
    }
    case KR_JP_CMP: {
        jp_v a, b;
        if (!jp_value(c, e->a, cur, level, &a) || !jp_value(c, e->b, cur, level, &b)) return false;
        bool r;
        switch (e->op) {
        case KR_JP_EQ: r = jp_eq(c, a, b); break;
        case KR_JP_NE: r = !jp_eq(c, a, b); break;
        case KR_JP_LT: r = jp_lt(a, b); break;
        case KR_JP_GT: r = jp_lt(b, a); break;
        case KR_JP_LE: r = jp_lt(a, b) || jp_eq(c, a, b); break;
        default: r = jp_lt(b, a) || jp_eq(c, a, b); break;
        }
        return r && !c->failed;
    }
    default: return false;
    }
}

// ---- normalized paths ----

bool jp_path_put(jp_ctx *c, const char *s, size_t n) {
    if (!c->path.reserve(c->path.len + n + 1)) return jp_nomem(c);
    memcpy(c->path.data + c->path.len, s, n);
    c->path.len += n;
    return true;
}

// ['key'] with the escapes of a normalized path: \b \f \n \r \t \' \\ by
// name, other control characters as \u00xx, everything else as it is.
bool jp_path_key(jp_ctx *c, const char *k, size_t n) {
    if (!c->path.reserve(c->path.len + 6 * n + 4)) return jp_nomem(c);
    char *d = c->path.data + c->path.len;
    *d++ = '[';
    *d++ = '\'';
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = (unsigned char)k[i];
        const char *esc = nullptr;
        switch (ch) {
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        case '\'': esc = "\\'"; break;
        case '\\': esc = "\\\\"; break;
        default: break;
        }
        if (esc) {
            *d++ = esc[0];
            *d++ = esc[1];
        } else if (ch < 0x20) {
            static const char hex[] = "0123456789abcdef";
            memcpy(d, "\\u00", 4);
            d[4] = hex[ch >> 4];
            d[5] = hex[ch & 15];
            d += 6;
        } else {
            *d++ = (char)ch;
        }
    }
    *d++ = '\'';
    *d++ = ']';
    c->path.len = (size_t)(d - c->path.data);
    return true;
}

bool jp_path_step(jp_ctx *c, yyjson_val *key, size_t index) {
    if (key) return jp_path_key(c, kr_val_str(key), kr_val_len(key));
    char num[32];
    char *d = num + sizeof num;
    *--d = ']';
    do *--d = (char)('0' + index % 10);
    while (index /= 10);
    *--d = '[';
    return jp_path_put(c, d, (size_t)(num + sizeof num - d));
}

// Brings the path up to the top frame of the top-level stack: only the steps
// of frames not yet written are added, so a walk that finds nothing writes
// no path at all.
bool jp_path_build(jp_ctx *c, jp_stack *st) {
    c->path.len = c->valid ? (*st)[c->valid - 1].path_len : 0;
    for (size_t f = c->valid; f < st->len; f++) {
        jp_frame &fr = (*st)[f];
        if (f == 0) {
            if (!jp_path_put(c, "$", 1)) return false;
        } else if (!jp_path_step(c, fr.key, fr.index)) {
            return false;
        }
        fr.path_len = c->path.len;
    }
    c->valid = st->len;
    return true;
}

struct jp_runner {
    jp_ctx *c;
    const kr_jp_query *q;
    jp_stack *st;
    bool top; // the top-level run, which writes paths
    kr_jp_sink_fn fn;
    void *fctx;
    int level;
    bool stopped;
};

// A node that segment seg's frame (or the start) produced: handed on to
// segment seg + 1, or to the sink after the last.
bool jp_emit(jp_runner *r, uint32_t next_seg, yyjson_val *v, yyjson_val *key, size_t index) {
    jp_ctx *c = r->c;
    if (next_seg >= r->q->n) {
        const char *path = nullptr;
        size_t plen = 0;
        if (r->top) {
            if (!jp_path_build(c, r->st)) return false;
            if (r->st->len && !jp_path_step(c, key, index)) return false;
            if (!r->st->len && !jp_path_put(c, "$", 1)) return false;
            path = c->path.data;
            plen = c->path.len;
        }
        if (r->fn(r->fctx, path, plen, v)) r->stopped = true;
        return true;
    }
    jp_frame f = {};
    f.node = v;
    f.key = key;
    f.index = index;
    f.seg = next_seg;
    if (!r->st->push(f)) return jp_nomem(c);
    return true;
}

void jp_frame_pop(jp_runner *r) {
    jp_frame &f = r->st->back();
    free(f.tab);
    r->st->len--;
    if (r->top && r->c->valid > r->st->len) r->c->valid = r->st->len;
}

// The first member (key) or element of a container.
void jp_children_start(jp_frame *f) {
    f->left = yyjson_is_ctn(f->node) ? kr_val_len(f->node) : 0;
    f->it = f->left ? kr_val_first(f->node) : nullptr;
    f->pos = 0;
}

// The next child of the frame's container: its value, and its key or index.
bool jp_children_next(jp_frame *f, yyjson_val **v, yyjson_val **key, size_t *index) {
    if (!f->left) return false;
    bool obj = yyjson_is_obj(f->node);
    *key = obj ? f->it : nullptr;
    *v = obj ? f->it + 1 : f->it;
    *index = f->pos++;
    f->left--;
    f->it = f->left ? jp_hop(*v) : nullptr;
    return true;
}

// The element at index i of the frame's array, for a slice: in place for a
// flat array, by walking forward, or from a table for a backward slice.
bool jp_slice_at(jp_ctx *c, jp_frame *f, int64_t i, int64_t step, yyjson_val **v) {
    yyjson_val *arr = f->node;
    yyjson_val *first = kr_val_first(arr);
    if (kr_val_arr_is_flat(arr)) {
        *v = first + i;
        return true;
    }
    if (step > 0) {
        // f->it is the element at f->pos (or NULL before the first)
        if (!f->it) {
            f->it = first;
            f->pos = 0;
        }
        while ((int64_t)f->pos < i) {
            f->it = jp_hop(f->it);
            f->pos++;
        }
        *v = f->it;
        return true;
    }
    if (!f->tab) {
        size_t n = kr_val_len(arr);
        f->tab = (yyjson_val **)malloc(n * sizeof(yyjson_val *));
        if (!f->tab) return jp_nomem(c);
        yyjson_val *e = first;
        for (size_t k = 0; k < n; k++) {
            f->tab[k] = e;
            e = jp_hop(e);
        }
    }
    *v = f->tab[i];
    return true;
}

// The next node the frame's current selector gives, moving to the next
// selector when one is spent. false when all are spent (or on failure).
bool jp_next(jp_runner *r, jp_frame *f, yyjson_val **v, yyjson_val **key, size_t *index) {
    jp_ctx *c = r->c;
    const kr_jp_seg &seg = r->q->segs[f->seg];
    while (f->sel < seg.n) {
        const kr_jp_sel &s = seg.sels[f->sel];
        bool first = !f->started;
        f->started = true;
        switch (s.kind) {
        case KR_JP_NAME:
            if (first) {
                yyjson_val *k = jp_member(f->node, s.name, s.name_len);
                if (k) {
                    *v = k + 1;
                    *key = k;
                    return true;
                }
            }
            break;
        case KR_JP_INDEX:
            if (first) {
                *v = jp_element(f->node, s.index, index);
                if (*v) {
                    *key = nullptr;
                    return true;
                }
            }
            break;
        case KR_JP_WILD:
            if (first) jp_children_start(f);
            if (jp_children_next(f, v, key, index)) return true;
            break;
        case KR_JP_FILTER:
            if (first) jp_children_start(f);
            while (jp_children_next(f, v, key, index)) {
                // The frame may move when the filter's queries grow other
                // stacks, never this one; f stays valid.
                if (jp_test(c, s.filter, *v, r->level)) return true;
                if (c->failed) return false;
            }
            break;
        case KR_JP_SLICE: {
            if (!yyjson_is_arr(f->node) || s.step == 0) break;
            int64_t len = (int64_t)kr_val_len(f->node);
            int64_t step = s.step;
            int64_t start = s.has_start ? s.start : (step > 0 ? 0 : len - 1);
            int64_t end = s.has_end ? s.end : (step > 0 ? len : -len - 1);
            int64_t ns = start >= 0 ? start : len + start;
            int64_t ne = end >= 0 ? end : len + end;
            int64_t lower, upper;
            if (step > 0) {
                lower = std::min(std::max(ns, (int64_t)0), len);
                upper = std::min(std::max(ne, (int64_t)0), len);
                if (first) {
                    f->i = lower;
                    f->it = nullptr;
                }
                if (f->i < upper) {
                    if (!jp_slice_at(c, f, f->i, step, v)) return false;
                    *key = nullptr;
                    *index = (size_t)f->i;
                    f->i += step;
                    return true;
                }
            } else {
                upper = std::min(std::max(ns, (int64_t)-1), len - 1);
                lower = std::min(std::max(ne, (int64_t)-1), len - 1);
                if (first) f->i = upper;
                if (lower < f->i) {
                    if (!jp_slice_at(c, f, f->i, step, v)) return false;
                    *key = nullptr;
                    *index = (size_t)f->i;
                    f->i += step;
                    return true;
                }
            }
            break;
        }
        default: break;
        }
        f->sel++;
        f->started = false;
    }
    return false;
}

bool jp_run(jp_ctx *c, const kr_jp_query *q, yyjson_val *cur, int level, kr_jp_sink_fn fn, void *fctx) {
    if (level > KR_JP_NEST_MAX + 1) { // the reader caps nesting below this
        kr_fail(KIVRANE_ERR_TOO_LARGE, "jsonpath: expression nested too deeply");
        c->failed = true;
        return false;
    }
    jp_stack *st = c->stacks[level];
    if (!st) {
        st = (jp_stack *)calloc(1, sizeof(jp_stack));
        if (!st) return jp_nomem(c);
        c->stacks[level] = st;
    }
    size_t base = st->len; // 0: each level runs one query at a time
    jp_runner r = {c, q, st, level == 0, fn, fctx, level, false};
    if (r.top) c->valid = 0;
    bool ok = jp_emit(&r, 0, q->rel ? cur : c->root, nullptr, 0);
    while (ok && !r.stopped && st->len > base) {
        jp_frame *f = &st->back();
        yyjson_val *v, *key = nullptr;
        size_t index = 0;
        bool desc = q->segs[f->seg].desc;
        if (!f->children) {
            if (jp_next(&r, f, &v, &key, &index)) {
                ok = jp_emit(&r, f->seg + 1, v, key, index);
                continue;
            }
            if (c->failed) {
                ok = false;
                break;
            }
            if (desc) {
                f->children = true;
                jp_children_start(f);
            }
        }
        if (desc && jp_children_next(f, &v, &key, &index)) {
            // A descendant: the same segment applies to it, before the next sibling.
            if (yyjson_is_ctn(v)) {
                jp_frame d = {};
                d.node = v;
                d.key = key;
                d.index = index;
                d.seg = f->seg;
                if (!st->push(d)) ok = jp_nomem(c);
            }
            continue;
        }
        jp_frame_pop(&r);
    }
    while (st->len > base) jp_frame_pop(&r);
    return ok && !c->failed;
}

} // namespace

bool kr_jp_run(const kr_jp_prog *prog, yyjson_val *root, bool paths, kr_jp_sink_fn fn, void *fctx) {
    jp_ctx c = {};
    c.root = root;
    bool ok;
    if (paths) {
        ok = jp_run(&c, prog->query, root, 0, fn, fctx);
    } else {
        // No paths: the run is one level down, as a filter's query is.
        ok = jp_run(&c, prog->query, root, 1, fn, fctx);
    }
    for (jp_stack *st : c.stacks) {
        if (st) {
            st->~jp_stack();
            free(st);
        }
    }
    kr_re_free(c.dyn_re);
    free(c.dyn_text);
    return ok;
}

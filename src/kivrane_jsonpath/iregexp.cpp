// SPDX-License-Identifier: MIT
// I-Regexp (RFC 9485) for match() and search(): a checking reader of its
// grammar, a Thompson construction, and a Pike machine that keeps the set
// of states live after each character. The pattern comes from outside
// (the expression, or the document itself), so the engine never
// backtracks: a match costs at most one visit of each state per character
// of the text, whatever the pattern, and a pattern is refused once its
// program passes KR_RE_MAX_STATES (a{1000}{1000} would need a million).
// Our own engine rather than a library: I-Regexp is small, the library's
// runtime is linked in privately and built without exceptions, and what
// I-Regexp allows must be checked anyway, which a general engine would not.
#include "jsonpath.h"

#include "kr_ucat_table.h"

// The states a program may have: each costs 12 bytes, and while matching
// at most one visit per character of the text; a pattern written by hand
// stays far inside it, a{1000} takes 1,001.
#define KR_RE_MAX_STATES 65536
// Groups nest at most this deep; the reader and compiler recurse per group.
#define KR_RE_MAX_NEST 256

namespace {

enum { RE_CLS, RE_SPLIT, RE_JMP, RE_MATCH };

struct re_inst {
    int op;
    int x, y; // RE_SPLIT: both; RE_JMP: x; RE_CLS: x is the class
};

struct re_range {
    uint32_t lo, hi;
};

struct re_class {
    size_t first, n;  // ranges, sorted and merged, in the range table
    uint32_t cats;    // general categories in the class (one bit each)
    bool negated;
};

enum { N_CLS, N_SEQ, N_ALT, N_REP };

struct re_node {
    int kind;
    int cls;        // N_CLS
    int child;      // N_SEQ, N_ALT: first child; N_REP: the repeated node
    int next;       // the next sibling
    long min, max;  // N_REP; max -1: no bound
};

} // namespace

struct kr_re {
    kr_vec<re_inst> prog;
    kr_vec<re_class> classes;
    kr_vec<re_range> ranges;
};

namespace {

struct re_reader {
    const uint32_t *cp;
    size_t n, pos;
    int depth;
    int rc;
    kr_re *re;
    kr_vec<re_node> nodes;
    kr_vec<re_range> scratch; // a class's ranges as read
};

bool re_bad(re_reader *r, int rc) {
    if (r->rc == KR_RE_OK) r->rc = rc;
    return false;
}

int re_new_node(re_reader *r, int kind) {
    re_node nd = {kind, -1, -1, -1, 0, 0};
    if (!r->nodes.push(nd)) return re_bad(r, KR_RE_NOMEM), -1;
    return (int)r->nodes.len - 1;
}

uint32_t re_cat_of(uint32_t c) {
    size_t lo = 0, hi = KR_UCAT_RUNS;
    while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        if (kr_ucat_start[mid] <= c) lo = mid;
        else hi = mid;
    }
    return kr_ucat_cat[lo];
}

// Sorts and merges the scratch ranges into a new class.
int re_add_class(re_reader *r, uint32_t cats, bool negated) {
    kr_vec<re_range> &s = r->scratch;
    for (size_t i = 1; i < s.len; i++) { // insertion sort: classes are short
        re_range x = s[i];
        size_t j = i;
        while (j > 0 && s[j - 1].lo > x.lo) {
            s[j] = s[j - 1];
            j--;
        }
        s[j] = x;
    }
    re_class c = {r->re->ranges.len, 0, cats, negated};
    for (size_t i = 0; i < s.len; i++) {
        if (c.n && s[i].lo <= r->re->ranges.back().hi + 1) {
            if (s[i].hi > r->re->ranges.back().hi) r->re->ranges.back().hi = s[i].hi;
            continue;
        }
        if (!r->re->ranges.push(s[i])) return re_bad(r, KR_RE_NOMEM), -1;
        c.n++;
    }
    s.len = 0;
    if (!r->re->classes.push(c)) return re_bad(r, KR_RE_NOMEM), -1;
    return (int)r->re->classes.len - 1;
}

int re_peek(const re_reader *r, size_t k = 0) { return r->pos + k < r->n ? (int)r->cp[r->pos + k] : -1; }

// \p{..} or \P{..} after the backslash: the categories named, as a mask
// (the complement for \P, every code point having one category).
bool re_property(re_reader *r, uint32_t *mask) {
    bool compl_ = re_peek(r) == 'P';
    r->pos++;
    if (re_peek(r) != '{') return re_bad(r, KR_RE_INVALID);
    r->pos++;
    int major = re_peek(r);
    if (major < 0) return re_bad(r, KR_RE_INVALID);
    r->pos++;
    int minor = re_peek(r) == '}' ? 0 : re_peek(r);
    if (minor) r->pos++;
    if (re_peek(r) != '}') return re_bad(r, KR_RE_INVALID);
    r->pos++;
    static const char *const allowed[] = {"Llmotu", "Mcen", "Ndlo", "Pcdefios", "Zlps", "Sckmo", "Ccfno"};
    const char *set = nullptr;
    for (const char *a : allowed)
        if (a[0] == major) set = a + 1;
    if (!set || (minor && (minor > 0x7f || !strchr(set, minor)))) return re_bad(r, KR_RE_INVALID);
    uint32_t m = 0;
    for (int k = 0; k < 30; k++)
        if (kr_ucat_names[k][0] == major && (!minor || kr_ucat_names[k][1] == minor)) m |= 1u << k;
    *mask = compl_ ? (~m & ((1u << 30) - 1)) : m;
    return true;
}

// A SingleCharEsc after the backslash: its character, or -1.
int re_single_esc(int c) {
    switch (c) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case '(': case ')': case '*': case '+': case '-': case '.': case '?':
    case '[': case '\\': case ']': case '^': case '{': case '|': case '}':
        return c;
    default: return -1;
    }
}

// CCchar: any character but - [ \ ], or a SingleCharEsc. -1 when there is none.
bool re_cc_char(re_reader *r, uint32_t *out) {
    int c = re_peek(r);
    if (c < 0 || c == '-' || c == '[' || c == ']') return false;
    if (c == '\\') {
        int e = re_single_esc(re_peek(r, 1));
        if (e < 0) return false;
        r->pos += 2;
        *out = (uint32_t)e;
        return true;
    }
    r->pos++;
    *out = (uint32_t)c;
    return true;
}

// charClassExpr = "[" [ "^" ] ( "-" / CCE1 ) *CCE1 [ "-" ] "]", not "[^]".
int re_class_expr(re_reader *r) {
    r->pos++; // '['
    bool neg = false;
    if (re_peek(r) == '^') {
        neg = true;
        r->pos++;
    }
    uint32_t cats = 0;
    bool any = false;
    if (re_peek(r) == '-') {
        if (!r->scratch.push({'-', '-'})) return re_bad(r, KR_RE_NOMEM), -1;
        r->pos++;
        any = true;
    }
    for (;;) {
        int c = re_peek(r);
        if (c == ']') break;
        if (c == '-') { // only the last before "]"
            if (!any || re_peek(r, 1) != ']') return re_bad(r, KR_RE_INVALID), -1;
            if (!r->scratch.push({'-', '-'})) return re_bad(r, KR_RE_NOMEM), -1;
            r->pos++;
            continue;
        }
        if (c == '\\' && (re_peek(r, 1) == 'p' || re_peek(r, 1) == 'P')) {
            r->pos++;
            uint32_t m;
            if (!re_property(r, &m)) return -1;
            cats |= m;
            any = true;
            continue;
        }
        uint32_t lo, hi;
        if (!re_cc_char(r, &lo)) return re_bad(r, KR_RE_INVALID), -1;
        hi = lo;
        if (re_peek(r) == '-' && re_peek(r, 1) != ']') {
            r->pos++;
            if (!re_cc_char(r, &hi) || hi < lo) return re_bad(r, KR_RE_INVALID), -1;
        }
        if (!r->scratch.push({lo, hi})) return re_bad(r, KR_RE_NOMEM), -1;
        any = true;
    }
    if (!any) return re_bad(r, KR_RE_INVALID), -1; // "[]" and "[^]"
    r->pos++; // ']'
    return re_add_class(r, cats, neg);
}

int re_alt(re_reader *r);

// atom = NormalChar / charClass / "(" i-regexp ")"
int re_atom(re_reader *r) {
    int c = re_peek(r);
    int node = re_new_node(r, N_CLS);
    if (node < 0) return -1;
    int cls = -1;
    switch (c) {
    case '(': {
        if (++r->depth > KR_RE_MAX_NEST) return re_bad(r, KR_RE_TOO_LARGE), -1;
        r->pos++;
        int inner = re_alt(r);
        if (inner < 0) return -1;
        if (re_peek(r) != ')') return re_bad(r, KR_RE_INVALID), -1;
        r->pos++;
        r->depth--;
        return inner;
    }
    case '.': // any character but the line ends
        r->pos++;
        if (!r->scratch.push({'\n', '\n'}) || !r->scratch.push({'\r', '\r'})) return re_bad(r, KR_RE_NOMEM), -1;
        cls = re_add_class(r, 0, true);
        break;
    case '[': cls = re_class_expr(r); break;
    case '\\': {
        int e = re_peek(r, 1);
        if (e == 'p' || e == 'P') {
            r->pos++;
            uint32_t m;
            if (!re_property(r, &m)) return -1;
            cls = re_add_class(r, m, false);
            break;
        }
        int ch = re_single_esc(e);
        if (ch < 0) return re_bad(r, KR_RE_INVALID), -1;
        r->pos += 2;
        if (!r->scratch.push({(uint32_t)ch, (uint32_t)ch})) return re_bad(r, KR_RE_NOMEM), -1;
        cls = re_add_class(r, 0, false);
        break;
    }
    case -1: case ')': case '*': case '+': case '?': case ']': case '{': case '|': case '}':
        return re_bad(r, KR_RE_INVALID), -1;
    default:
        r->pos++;
        if (!r->scratch.push({(uint32_t)c, (uint32_t)c})) return re_bad(r, KR_RE_NOMEM), -1;
        cls = re_add_class(r, 0, false);
        break;
    }
    if (cls < 0) return -1;
    r->nodes[node].cls = cls;
    return node;
}

// QuantExact: 1*DIGIT, refused as too large beyond the states' cap.
bool re_quant_exact(re_reader *r, long *out) {
    if (re_peek(r) < '0' || re_peek(r) > '9') return re_bad(r, KR_RE_INVALID);
    long v = 0;
    while (re_peek(r) >= '0' && re_peek(r) <= '9') {
        v = v * 10 + (re_peek(r) - '0');
        if (v > KR_RE_MAX_STATES) return re_bad(r, KR_RE_TOO_LARGE);
        r->pos++;
    }
    *out = v;
    return true;
}

// piece = atom [ quantifier ]
int re_piece(re_reader *r) {
    int atom = re_atom(r);
    if (atom < 0) return -1;
    long min, max;
    int c = re_peek(r);
    if (c == '*') min = 0, max = -1;
    else if (c == '+') min = 1, max = -1;
    else if (c == '?') min = 0, max = 1;
    else if (c == '{') {
        r->pos++;
        if (!re_quant_exact(r, &min)) return -1;
        max = min;
        if (re_peek(r) == ',') {
            r->pos++;
            max = -1;
            if (re_peek(r) != '}' && !re_quant_exact(r, &max)) return -1;
            if (max != -1 && max < min) return re_bad(r, KR_RE_INVALID), -1;
        }
        if (re_peek(r) != '}') return re_bad(r, KR_RE_INVALID), -1;
    } else {
        return atom;
    }
    r->pos++;
    int rep = re_new_node(r, N_REP);
    if (rep < 0) return -1;
    r->nodes[rep].child = atom;
    r->nodes[rep].min = min;
    r->nodes[rep].max = max;
    return rep;
}

// branch = *piece
int re_seq(re_reader *r) {
    int seq = re_new_node(r, N_SEQ);
    if (seq < 0) return -1;
    int last = -1;
    while (re_peek(r) >= 0 && re_peek(r) != '|' && re_peek(r) != ')') {
        int p = re_piece(r);
        if (p < 0) return -1;
        if (last < 0) r->nodes[seq].child = p;
        else r->nodes[last].next = p;
        last = p;
    }
    return seq;
}

// i-regexp = branch *( "|" branch )
int re_alt(re_reader *r) {
    int alt = re_new_node(r, N_ALT);
    if (alt < 0) return -1;
    int last = -1;
    for (;;) {
        int b = re_seq(r);
        if (b < 0) return -1;
        if (last < 0) r->nodes[alt].child = b;
        else r->nodes[last].next = b;
        last = b;
        if (re_peek(r) != '|') return alt;
        r->pos++;
    }
}

int re_emit(re_reader *r, int op, int x, int y) {
    if (r->re->prog.len >= KR_RE_MAX_STATES) return re_bad(r, KR_RE_TOO_LARGE), -1;
    if (!r->re->prog.push({op, x, y})) return re_bad(r, KR_RE_NOMEM), -1;
    return (int)r->re->prog.len - 1;
}

// Thompson's construction; recursion as deep as the groups nest.
bool re_compile(re_reader *r, int node) {
    const re_node nd = r->nodes[node];
    switch (nd.kind) {
    case N_CLS: return re_emit(r, RE_CLS, nd.cls, 0) >= 0;
    case N_SEQ:
        for (int c = nd.child; c >= 0; c = r->nodes[c].next)
            if (!re_compile(r, c)) return false;
        return true;
    case N_ALT: {
        if (r->nodes[nd.child].next < 0) return re_compile(r, nd.child);
        // SPLIT to each branch in turn; every branch jumps to the end.
        kr_vec<int> jumps;
        for (int c = nd.child; c >= 0; c = r->nodes[c].next) {
            int split = -1;
            if (r->nodes[c].next >= 0) {
                split = re_emit(r, RE_SPLIT, 0, 0);
                if (split < 0) return false;
                r->re->prog[split].x = split + 1;
            }
            if (!re_compile(r, c)) return false;
            if (r->nodes[c].next >= 0) {
                int j = re_emit(r, RE_JMP, 0, 0);
                if (j < 0) return false;
                if (!jumps.push(j)) return re_bad(r, KR_RE_NOMEM);
                r->re->prog[split].y = (int)r->re->prog.len;
            }
        }
        for (size_t k = 0; k < jumps.len; k++) r->re->prog[jumps[k]].x = (int)r->re->prog.len;
        return true;
    }
    default: { // N_REP
        // A repeat of what matches only the empty text adds nothing; it is
        // left out whole, so ((){999}){999} costs no work.
        size_t before = r->re->prog.len;
        if (!re_compile(r, nd.child)) return false;
        if (r->re->prog.len == before) return true;
        r->re->prog.len = before;
        for (long k = 0; k < nd.min; k++)
            if (!re_compile(r, nd.child)) return false;
        if (nd.max < 0) {
            int split = re_emit(r, RE_SPLIT, 0, 0);
            if (split < 0 || !re_compile(r, nd.child)) return false;
            if (re_emit(r, RE_JMP, split, 0) < 0) return false;
            r->re->prog[split].x = split + 1;
            r->re->prog[split].y = (int)r->re->prog.len;
            return true;
        }
        kr_vec<int> splits;
        for (long k = nd.min; k < nd.max; k++) {
            int split = re_emit(r, RE_SPLIT, 0, 0);
            if (split < 0) return false;
            if (!splits.push(split)) return re_bad(r, KR_RE_NOMEM);
            r->re->prog[split].x = split + 1;
            if (!re_compile(r, nd.child)) return false;
        }
        for (size_t k = 0; k < splits.len; k++) r->re->prog[splits[k]].y = (int)r->re->prog.len;
        return true;
    }
    }
}

// Decodes UTF-8; false for bytes that are not (only a host's own value can
// hold such a string).
bool re_decode(const char *s, size_t len, kr_vec<uint32_t> *out) {
    if (!out->reserve(len + 1)) return false;
    const unsigned char *p = (const unsigned char *)s;
    size_t i = 0;
    while (i < len) {
        size_t k = kr_utf8_seq(p + i, len - i);
        if (!k) return false;
        uint32_t c = k == 1 ? p[i] : k == 2 ? (p[i] & 0x1Fu) : k == 3 ? (p[i] & 0x0Fu) : (p[i] & 0x07u);
        for (size_t j = 1; j < k; j++) c = (c << 6) | (p[i + j] & 0x3Fu);
        out->push(c);
        i += k;
    }
    return true;
}

bool re_class_has(const kr_re *re, const re_class &c, uint32_t ch) {
    bool in = false;
    size_t lo = 0, hi = c.n;
    const re_range *rg = re->ranges.data + c.first;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (rg[mid].hi < ch) lo = mid + 1;
        else hi = mid;
    }
    if (lo < c.n && rg[lo].lo <= ch) in = true;
    if (!in && c.cats) in = (c.cats >> re_cat_of(ch)) & 1;
    return in != c.negated;
}

// The state sets of a match: a sparse set over the program's states.
struct re_set {
    int *dense;
    int *sparse;
    size_t n;
    bool has(int pc) const {
        size_t i = (size_t)sparse[pc];
        return i < n && dense[i] == pc;
    }
    void add(int pc) {
        sparse[pc] = (int)n;
        dense[n++] = pc;
    }
};

// Adds pc and every state its jumps reach without a character; true when
// the match state is among them. work is room for one entry per state.
bool re_follow(const kr_re *re, re_set *s, int pc, int *work) {
    size_t top = 0;
    bool matched = false;
    work[top++] = pc;
    while (top) {
        int p = work[--top];
        if (s->has(p)) continue;
        s->add(p);
        const re_inst &in = re->prog[p];
        if (in.op == RE_JMP) work[top++] = in.x;
        else if (in.op == RE_SPLIT) {
            work[top++] = in.y;
            work[top++] = in.x;
        } else if (in.op == RE_MATCH) {
            matched = true;
        }
    }
    return matched;
}

} // namespace

int kr_re_compile(const char *pattern, size_t len, kr_re **out) {
    *out = nullptr;
    kr_vec<uint32_t> cps;
    if (!re_decode(pattern, len, &cps)) return cps.cap ? KR_RE_INVALID : KR_RE_NOMEM;
    kr_re *re = (kr_re *)calloc(1, sizeof(kr_re));
    if (!re) return KR_RE_NOMEM;
    re_reader r = {};
    r.cp = cps.data;
    r.n = cps.len;
    r.re = re;
    int top = re_alt(&r);
    if (top >= 0 && r.pos < r.n) re_bad(&r, KR_RE_INVALID); // an unmatched ")"
    if (r.rc == KR_RE_OK && re_compile(&r, top)) re_emit(&r, RE_MATCH, 0, 0);
    if (r.rc != KR_RE_OK) {
        kr_re_free(re);
        return r.rc;
    }
    *out = re;
    return KR_RE_OK;
}

void kr_re_free(kr_re *re) {
    if (!re) return;
    re->~kr_re();
    free(re);
}

int kr_re_match(const kr_re *re, const char *text, size_t len, bool anchored) {
    size_t n = re->prog.len;
    // Two sets (dense and sparse each) and the work stack of re_follow,
    // which holds at most two entries per state.
    int *mem = (int *)calloc(7 * n, sizeof(int));
    if (!mem) return -1;
    re_set cur = {mem, mem + n, 0}, next = {mem + 2 * n, mem + 3 * n, 0};
    int *work = mem + 4 * n;
    const unsigned char *p = (const unsigned char *)text;
    size_t i = 0;
    bool matched = re_follow(re, &cur, 0, work);
    int result = 0;
    for (;;) {
        if (matched && (!anchored || i == len)) {
            result = 1;
            break;
        }
        if (i >= len) break;
        size_t k = kr_utf8_seq(p + i, len - i);
        uint32_t ch;
        if (!k) { // a byte that starts no character matches none
            k = 1;
            ch = 0xFFFFFFFFu;
        } else {
            ch = k == 1 ? p[i] : k == 2 ? (p[i] & 0x1Fu) : k == 3 ? (p[i] & 0x0Fu) : (p[i] & 0x07u);
            for (size_t j = 1; j < k; j++) ch = (ch << 6) | (p[i + j] & 0x3Fu);
        }
        i += k;
        next.n = 0;
        matched = false;
        for (size_t s = 0; s < cur.n; s++) {
            const re_inst &in = re->prog[cur.dense[s]];
            if (in.op == RE_CLS && ch != 0xFFFFFFFFu && re_class_has(re, re->classes[in.x], ch))
                matched |= re_follow(re, &next, cur.dense[s] + 1, work);
        }
        if (!anchored) matched |= re_follow(re, &next, 0, work);
        re_set t = cur;
        cur = next;
        next = t;
        if (!cur.n) break; // anchored, and no state is live: no match
    }
    free(mem);
    return result;
}

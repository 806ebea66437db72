// SPDX-License-Identifier: MIT
// Substring search over object keys and string values into the hit table.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "output/rows.h"
#include "search.h"

// A document's search table and what its readers hand out, made at its
// first json_search.
namespace { // records of this file only
struct kr_search_state {
    kr_hit hits[KR_MAX_HITS];
    char out_path[8192], out_key[576], out_value[4160];
    // Scalar texts come from yyjson itself, so they match its full text byte
    // for byte; a pool saves an allocation per scalar, and the heap serves
    // what the pool cannot hold.
    unsigned char scalar_pool[65536];
};
} // namespace

static kr_search_state *kr_search_st() { return (kr_search_state *)kr_feature_peek(KR_FEAT_SEARCH); }
#define kr_hits (kr_search_st()->hits)

// ---- the first bytes of a value's JSON text ----

// A key hit keeps only the first 4095 bytes of its value's text, so only
// those are written: writing whole subtrees would cost the size of the
// subtree for every key hit above it, which on a deeply nested document is
// the square of its size. What yyjson refuses to write (a non-finite number,
// a string that is not UTF-8) must still fail the whole value, so the
// scalars it refuses are found once per search.
namespace { // records of this file only
struct kr_write_check {
    yyjson_val *root;
    bool known;
    bool all_ok;
    kr_vec<yyjson_val *> bad; // in document order
};
} // namespace

static bool kr_scalar_writable(yyjson_val *v) {
    if (yyjson_is_real(v)) return isfinite(yyjson_get_real(v));
    if (!yyjson_is_str(v)) return true;
    const unsigned char *s = (const unsigned char *)yyjson_get_str(v);
    size_t n = yyjson_get_len(v);
    size_t i = 0;
    while (i < n && s[i] < 0x80) i++;
    if (i == n) return true;
    // Beyond ASCII, yyjson itself decides what it accepts.
    char *text = kr_write_imut(v, 0, nullptr, nullptr);
    free(text);
    return text != nullptr;
}

static bool kr_check_prepare(kr_write_check *c) {
    c->known = true;
    char *text = kr_write_imut(c->root, 0, nullptr, nullptr);
    c->all_ok = text != nullptr;
    free(text);
    if (c->all_ok) return true;
    // The immutable form lays every value (keys included) out in document
    // order, so one linear pass visits them all.
    yyjson_val *end = kr_val_after(c->root);
    for (yyjson_val *v = c->root; v < end; v = kr_val_step(v))
        if (!yyjson_is_ctn(v) && !kr_scalar_writable(v) && !c->bad.push(v)) return false;
    return true;
}

// A small subtree is checked on its own: the pass over the whole document
// pays off only for large or many key hits.
#define KR_CHECK_ALONE 64

static bool kr_check_alone(yyjson_val *v, bool *ok) {
    yyjson_val *end = kr_val_after(v);
    if (end - v > KR_CHECK_ALONE) return false;
    *ok = true;
    for (; v < end && *ok; v = kr_val_step(v))
        if (!yyjson_is_ctn(v)) *ok = kr_scalar_writable(v);
    return true;
}

// Whether the subtree of v, which occupies [v, next of v), holds no scalar
// the writer refuses.
static bool kr_check_subtree(const kr_write_check *c, yyjson_val *v) {
    if (c->all_ok) return true;
    size_t lo = 0, hi = c->bad.len;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (c->bad[mid] < v)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo == c->bad.len || c->bad[lo] >= kr_val_after(v);
}

namespace { // records of this file only
struct kr_prefix {
    char *out;  // KR_PATH_SIZE bytes
    size_t len; // bytes written, at most KR_PATH_SIZE - 1
};
} // namespace

static bool kr_prefix_full(const kr_prefix *p) { return p->len == KR_PATH_SIZE - 1; }

static void kr_prefix_put(kr_prefix *p, const char *s, size_t n) {
    size_t room = KR_PATH_SIZE - 1 - p->len;
    if (n > room) n = room;
    memcpy(p->out + p->len, s, n);
    p->len += n;
    p->out[p->len] = '\0';
}

static void kr_prefix_scalar(kr_prefix *p, yyjson_val *v) {
    yyjson_alc alc;
    yyjson_alc_pool_init(&alc, kr_search_st()->scalar_pool, sizeof kr_search_st()->scalar_pool);
    yyjson_mut_val part;
    bool cut = false;
    if (yyjson_is_str(v)) {
        // Only as many bytes as can still show, ended at a character boundary
        // so that the shortened string stays valid UTF-8.
        const char *s = yyjson_get_str(v);
        size_t len = yyjson_get_len(v);
        size_t k = KR_PATH_SIZE - 1 - p->len;
        if (k < len) {
            while (k < len && ((unsigned char)s[k] & 0xC0) == 0x80) k++;
            cut = k < len;
        } else {
            k = len;
        }
        yyjson_mut_set_strn(&part, s, k);
    }
    size_t n = 0;
    bool heap = false;
    char *text = cut ? yyjson_mut_val_write_opts(&part, 0, &alc, &n, nullptr)
                     : yyjson_val_write_opts(v, 0, &alc, &n, nullptr);
    if (!text) {
        heap = true;
        text = cut ? kr_write_mut(&part, 0, &n, nullptr) : kr_write_imut(v, 0, &n, nullptr);
    }
    if (!text) return; // only memory can fail here: the subtree was checked
    // A shortened string's closing quote is not part of the value's text.
    kr_prefix_put(p, text, cut ? n - 1 : n);
    if (heap) free(text);
}

// Writes the first bytes of v's minified JSON text into p. false when memory
// for the walk runs out.
static bool kr_prefix_value(kr_prefix *p, yyjson_val *v) {
    if (!yyjson_is_ctn(v)) {
        kr_prefix_scalar(p, v);
        return true;
    }
    kr_view_walker w;
    kr_prefix_put(p, yyjson_is_obj(v) ? "{" : "[", 1);
    if (!w.enter(v, 0)) return false;
    kr_view_item it;
    while (!kr_prefix_full(p) && w.next(&it)) {
        if (it.close) {
            kr_prefix_put(p, yyjson_is_obj(it.val) ? "}" : "]", 1);
            continue;
        }
        if (it.index) kr_prefix_put(p, ",", 1);
        if (it.key) {
            kr_prefix_scalar(p, it.key);
            kr_prefix_put(p, ":", 1);
        }
        if (yyjson_is_ctn(it.val)) {
            kr_prefix_put(p, yyjson_is_obj(it.val) ? "{" : "[", 1);
            if (!w.enter(it.val, 0)) return false;
        } else {
            kr_prefix_scalar(p, it.val);
        }
    }
    return true;
}

// ---- matching ----

#include "paths/casefold_table.h"

// The simple case folding of code point c (itself when it has none).
static uint32_t kr_fold_code(uint32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
    size_t lo = 0, hi = sizeof kr_casefold_table / sizeof kr_casefold_table[0];
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (kr_casefold_table[mid][0] < c)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < sizeof kr_casefold_table / sizeof kr_casefold_table[0] && kr_casefold_table[lo][0] == c
               ? kr_casefold_table[lo][1]
               : c;
}

static char *kr_put_utf8(char *out, uint32_t c) {
    if (c < 0x80) {
        *out++ = (char)c;
    } else if (c < 0x800) {
        *out++ = (char)(0xC0 | c >> 6);
        *out++ = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = (char)(0xE0 | c >> 12);
        *out++ = (char)(0x80 | (c >> 6 & 0x3F));
        *out++ = (char)(0x80 | (c & 0x3F));
    } else {
        *out++ = (char)(0xF0 | c >> 18);
        *out++ = (char)(0x80 | (c >> 12 & 0x3F));
        *out++ = (char)(0x80 | (c >> 6 & 0x3F));
        *out++ = (char)(0x80 | (c & 0x3F));
    }
    return out;
}

namespace { // records of this file only
// What the walk matches against: the pattern as given, or, ignoring case,
// the folded pattern and a scratch block each text is folded into.
struct kr_matcher {
    const char *pattern;
    bool fold;
    char *folded;  // fold only: the folded pattern; heap
    char *scratch; // fold only; heap
    size_t cap;
};
} // namespace

// Folds the text s (up to its NUL) into m->scratch, NUL-terminated. A byte
// that starts no well-formed character stays as it is. A folded character
// takes at most twice the bytes of its original (ASCII folds to ASCII), so
// 2n + 1 bytes hold any fold. false when memory runs out.
static bool kr_fold_into(kr_matcher *m, const char *s) {
    size_t n = strlen(s);
    if (m->cap < 2 * n + 1) {
        char *grown = (char *)realloc(m->scratch, 2 * n + 1);
        if (!grown) return false;
        m->scratch = grown;
        m->cap = 2 * n + 1;
    }
    const unsigned char *u = (const unsigned char *)s;
    char *out = m->scratch;
    size_t i = 0;
    while (i < n) {
        unsigned char c = u[i];
        if (c < 0x80) {
            *out++ = c >= 'A' && c <= 'Z' ? (char)(c + 32) : (char)c;
            i++;
            continue;
        }
        size_t k = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (n - i < k || kr_utf8_bad_at(s + i, k) != k) {
            *out++ = (char)c;
            i++;
            continue;
        }
        uint32_t code = k == 2   ? (uint32_t)(c & 0x1F) << 6 | (u[i + 1] & 0x3F)
                        : k == 3 ? (uint32_t)(c & 0x0F) << 12 | (uint32_t)(u[i + 1] & 0x3F) << 6 | (u[i + 2] & 0x3F)
                                 : (uint32_t)(c & 0x07) << 18 | (uint32_t)(u[i + 1] & 0x3F) << 12 |
                                       (uint32_t)(u[i + 2] & 0x3F) << 6 | (u[i + 3] & 0x3F);
        out = kr_put_utf8(out, kr_fold_code(code));
        i += k;
    }
    *out = '\0';
    return true;
}

// Sets up m for opts; the folded pattern gets a block of its own. false
// when memory runs out.
static bool kr_matcher_init(kr_matcher *m, const kr_search_opts *opts) {
    *m = {opts->pattern, opts->fold, nullptr, nullptr, 0};
    if (!m->fold) return true;
    if (!kr_fold_into(m, opts->pattern)) return false;
    m->pattern = m->folded = m->scratch;
    m->scratch = nullptr;
    m->cap = 0;
    return true;
}

static void kr_matcher_free(kr_matcher *m) {
    free(m->scratch);
    free(m->folded);
}

// Whether string value s holds the pattern (up to its first NUL, as a C
// text), into *hit; ignoring case, both sides folded. false when memory
// runs out.
static bool kr_search_match(kr_matcher *m, yyjson_val *s, bool *hit) {
    const char *text = yyjson_get_str(s);
    if (m->fold) {
        if (!kr_fold_into(m, text)) return false;
        text = m->scratch;
    }
    *hit = strstr(text, m->pattern) != nullptr;
    return true;
}

// ---- the walk ----

static kr_hit *kr_hit_add(const char *path, const char *key) {
    kr_hit *h = &kr_hits[kr_nhits++];
    kr_copy_cut(h->path, sizeof h->path, path);
    kr_copy_cut(h->key, sizeof h->key, key);
    h->value[0] = '\0';
    return h;
}

// A key hit into the table: the key cut to 511 bytes and the first 4095
// bytes of its value's text, or no text (and a message) when yyjson refuses
// some scalar of the value. false when memory for the walk runs out.
static bool kr_key_hit_table(kr_write_check *check, const kr_path *p, yyjson_val *key, yyjson_val *val) {
    kr_hit *h = kr_hit_add(p->text, yyjson_get_str(key));
    bool writable;
    if (check->known || !kr_check_alone(val, &writable)) {
        if (!check->known && !kr_check_prepare(check)) return false;
        writable = kr_check_subtree(check, val);
    }
    if (writable) {
        kr_prefix out = {h->value, 0};
        if (!kr_prefix_value(&out, val)) return false;
    } else {
        kr_fail(KIVRANE_ERR_INTERNAL, "internal: json write failed");
    }
    return true;
}

// A hit as a JSON Lines row: its path, the key (whole, as a JSON string; ""
// for a string value's hit) and the value, whole (the member's value for a
// key hit, the string for a value hit).
static bool kr_hit_row(kr_rows *r, const kr_path *p, yyjson_val *key, yyjson_val *val) {
    if (!kr_rows_path(r, p, true) || !kr_rows_field(r, "key", false)) return false;
    if (!(key ? kr_rows_value(r, key) : kr_rows_text(r, "", 0))) return false;
    return kr_rows_field(r, "value", false) && kr_rows_value(r, val) && kr_rows_end(r);
}

// A string value's hit.
static bool kr_value_hit(kr_rows *r, const kr_path *p, yyjson_val *val) {
    if (!kr_rows_table(r)) return kr_hit_row(r, p, nullptr, val);
    kr_copy_cut(kr_hit_add(p->text, "")->value, KR_PATH_SIZE, yyjson_get_str(val));
    return true;
}

static bool kr_search_full(const kr_rows *r) { return kr_rows_table(r) && kr_nhits >= KR_MAX_HITS; }

static bool kr_search_hits(kr_path *p, yyjson_val *value, const kr_search_opts *opts, kr_matcher *m, kr_rows *r) {
    size_t plen = p->len;
    bool hit = false;
    if (kr_search_full(r)) return true;
    if (!yyjson_is_ctn(value)) {
        if (opts->values && yyjson_is_str(value)) {
            if (!kr_search_match(m, value, &hit)) return false;
            if (hit) return kr_value_hit(r, p, value);
        }
        return true;
    }
    kr_write_check check;
    check.root = value;
    check.known = false;
    check.all_ok = false;
    kr_view_walker w;
    if (!w.enter(value, plen)) return false;
    kr_view_item it;
    while (!kr_search_full(r) && w.next(&it)) {
        if (it.close) continue;
        // A member's path is built only when something needs it (a hit, or
        // the members below it): most scalars are passed by without one.
        size_t len = 0;
        bool built = false;
        auto path = [&]() {
            if (built) return len;
            kr_path_cut_to(p, it.mark);
            len = it.key ? kr_path_key(p, kr_val_str(it.key), kr_val_len(it.key), true)
                         : kr_path_index(p, (int64_t)it.index);
            built = true;
            return len;
        };
        if (it.key && opts->keys) {
            if (!kr_search_match(m, it.key, &hit)) return false;
            if (hit) {
                path();
                if (!(kr_rows_table(r) ? kr_key_hit_table(&check, p, it.key, it.val) : kr_hit_row(r, p, it.key, it.val)))
                    return false;
            }
            if (kr_search_full(r)) break;
        }
        if (yyjson_is_ctn(it.val)) {
            if (!w.enter(it.val, path())) return false;
        } else if (opts->values && yyjson_is_str(it.val)) {
            if (!kr_search_match(m, it.val, &hit)) return false;
            if (hit) {
                path();
                if (!kr_value_hit(r, p, it.val)) return false;
            }
        }
    }
    return true;
}

bool kr_search_walk(yyjson_val *value, const char *path, const kr_search_opts *opts, kr_rows *r) {
    kr_path p;
    kr_path_init(&p, kr_rows_rule(r, KR_PATH_CUT));
    kr_path_start(&p, path, kr_rows_table(r) ? strnlen(path, KR_PATH_SIZE) : strlen(path));
    kr_matcher m;
    bool ok = kr_matcher_init(&m, opts) && kr_search_hits(&p, value, opts, &m, r);
    kr_matcher_free(&m);
    kr_path_free(&p);
    return ok;
}

// ---- entry points ----

// A mode is comma-separated words: at most one of key, value and both (both
// when none is given), and the option ignore-case, each word at most once.
static bool kr_search_mode(const char *mode, kr_search_opts *opts) {
    bool kind = false;
    const char *word = mode;
    for (;;) {
        const char *comma = strchr(word, ',');
        size_t n = comma ? (size_t)(comma - word) : strlen(word);
        auto is = [word, n](const char *w) { return strlen(w) == n && memcmp(word, w, n) == 0; };
        if (is("key") || is("value") || is("both")) {
            if (kind) return false;
            kind = true;
            opts->keys = !is("value");
            opts->values = !is("key");
        } else if (is("ignore-case") && !opts->fold) {
            opts->fold = true;
        } else {
            return false;
        }
        if (!comma) break;
        word = comma + 1;
    }
    if (!kind) opts->keys = opts->values = true;
    return true;
}

// The arguments of both search routes, in their checking order.
static bool kr_search_args(const char *mode, const char *pattern, kr_search_opts *opts) {
    if (!kr_need_doc_read()) return false;
    if (!pattern || !*pattern) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "empty search pattern");
        return false;
    }
    if (!mode) mode = "both";
    *opts = {pattern, false, false, false};
    if (!kr_search_mode(mode, opts)) {
        kr_failf(KIVRANE_ERR_ARGUMENT, "unknown search mode: %s (use key|value|both)", mode);
        return false;
    }
    return true;
}

int kr_impl_search(const char *mode, const char *pattern) {
    kr_err_clear();
    kr_nhits = 0;
    if (!kr_feature_get(KR_FEAT_SEARCH, sizeof(kr_search_state), nullptr)) return -1;
    kr_search_opts opts;
    if (!kr_search_args(mode, pattern, &opts)) return -1;
    kr_snapshot_ptr snap(kr_take_snapshot());
    if (!snap) return -1;
    kr_rows table;
    if (!kr_search_walk(yyjson_doc_get_root(snap.get()), "$", &opts, &table)) {
        kr_nhits = 0;
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return -1;
    }
    return 0;
}

// The uncapped routes: every hit, whole, to a descriptor or a callback.
static long long kr_search_route(kr_rows *r, int fd, const char *mode, const char *pattern) {
    kr_err_clear();
    kr_search_opts opts;
    if (!kr_search_args(mode, pattern, &opts)) return -1;
    kr_fdout o;
    if (!kr_rows_begin(r, &o, fd)) return -1;
    kr_snapshot_ptr snap(kr_take_snapshot());
    if (!snap) return -1;
    bool ok = kr_search_walk(yyjson_doc_get_root(snap.get()), "$", &opts, r) && kr_fdout_flush(&o);
    if (r->each) return kr_rows_each_result(r, ok);
    if (!ok) {
        if (!r->failed && !o.failed) kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return -1;
    }
    return r->count;
}

long long kr_impl_search_fd(int fd, const char *mode, const char *pattern) {
    kr_rows r;
    return kr_search_route(&r, fd, mode, pattern);
}

long long kr_impl_search_each(const char *mode, const char *pattern, kivrane_row_fn fn, void *ctx) {
    kr_rows r;
    kr_rows_each(&r, KIVRANE_ROW_SEARCH_VALUE, fn, ctx);
    return kr_search_route(&r, -1, mode, pattern);
}

int kr_impl_search_count(void) { return kr_nhits; }

const char *kr_impl_search_field(int index, const char *field) {
    if (index < 0 || index >= kr_nhits || !field) return kr_empty;
    kr_search_state *st = kr_search_st();
    char *out_path = st->out_path, *out_key = st->out_key, *out_value = st->out_value;
    const kr_hit *h = &st->hits[index];
    if (strcmp(field, "path") == 0) {
        kr_copy_cut(out_path, sizeof st->out_path, h->path);
        return out_path;
    }
    if (strcmp(field, "key") == 0) {
        kr_copy_cut(out_key, sizeof st->out_key, h->key);
        return out_key;
    }
    if (strcmp(field, "value") == 0) {
        kr_copy_cut(out_value, sizeof st->out_value, h->value);
        return out_value;
    }
    return kr_empty;
}

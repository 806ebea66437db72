// SPDX-License-Identifier: MIT
// Structural diff of the current document against a JSON text, into a table.
#include <stdio.h>
#include <string.h>

#include "diff.h"
#include "paths/keyrun.h"
#include "paths/keyset.h"
#include "output/rows.h"

// A document's diff table and what json_diff_field hands out, made at its
// first json_diff.
namespace { // records of this file only
struct kr_diff_state {
    kr_diff_entry rows[KR_DIFF_MAX];
    char out_path[8192], out_type[64], out_a[8192], out_b[8192];
};
} // namespace

static kr_diff_state *kr_diff_st() {
    return (kr_diff_state *)kr_feature_get(KR_FEAT_DIFF, sizeof(kr_diff_state), nullptr);
}

void kr_diff_add(const char *path, const char *type, const char *a, const char *b) {
    if (kr_ndiff >= KR_DIFF_MAX) return;
    kr_diff_state *st = kr_diff_st();
    if (!st) return; // made before any walk starts; this is its message
    kr_diff_entry &e = st->rows[kr_ndiff++];
    kr_copy_cut(e.path, sizeof e.path, path);
    kr_copy_cut(e.type, sizeof e.type, type);
    kr_copy_cut(e.a, sizeof e.a, a);
    kr_copy_cut(e.b, sizeof e.b, b);
}

// Hands one entry to the sink. Into the table: the minified texts of a and b
// (either may be NULL), a value the writer cannot write shown as "". As a
// JSON Lines row: path, type, and a and b as JSON values, null for the side
// that has none. false only when a row could not be written.
static bool kr_diff_emit(kr_rows *r, const kr_path *p, const char *type, yyjson_val *a, yyjson_val *b) {
    if (r->patch) {
        // The operation that makes a's value there b's: one a line.
        const char *op = !b ? "remove" : !a ? "add" : "replace";
        bool ok = kr_rows_put(r, r->count ? ",\n" : "[\n", 2) && kr_rows_field(r, "op", true) &&
                  kr_rows_text(r, op, strlen(op)) && kr_rows_path(r, p, false);
        if (ok && b) ok = kr_rows_field(r, "value", false) && kr_rows_value(r, b);
        if (!ok || !kr_rows_put(r, "}", 1)) return false;
        r->count++;
        return true;
    }
    if (kr_rows_table(r)) {
        if (kr_ndiff >= KR_DIFF_MAX) return true;
        char *ta = a ? kr_write_imut(a, 0, nullptr, nullptr) : nullptr;
        char *tb = b ? kr_write_imut(b, 0, nullptr, nullptr) : nullptr;
        kr_diff_add(p->text, type, ta, tb);
        free(ta);
        free(tb);
        return true;
    }
    return kr_rows_path(r, p, true) && kr_rows_field(r, "type", false) && kr_rows_text(r, type, strlen(type)) &&
           kr_rows_field(r, "a", false) && kr_rows_value(r, a) && kr_rows_field(r, "b", false) &&
           kr_rows_value(r, b) && kr_rows_end(r);
}

// Keys of a large object, hashed, each to the value of its first member.
// Left empty for small objects (and when memory is short): those are scanned.
// true when the index was made and found no key twice.
static bool kr_index_keys(kr_keyset *idx, yyjson_val *obj) {
    idx->slots = nullptr;
    size_t n = yyjson_obj_size(obj);
    if (n <= KR_KEYSET_MIN || !kr_keyset_init(idx, n)) return false;
    bool unique = true;
    yyjson_val *key = kr_val_first(obj);
    for (size_t i = 0; i < n; i++, key = kr_val_next_key(key)) {
        size_t id = (size_t)(uintptr_t)(kr_val_key_value(key));
        if (kr_keyset_add(idx, kr_val_str(key), kr_val_len(key), id) != id) unique = false;
    }
    return unique;
}

// The value of obj's first member whose key has these bytes, among the
// members before stop (all of them when stop is NULL). Keys mostly differ in
// length or in their first byte, which are compared inline.
static yyjson_val *kr_scan(yyjson_val *obj, const char *s, size_t len, yyjson_val *stop = nullptr) {
    size_t n = kr_val_len(obj);
    yyjson_val *key = n ? kr_val_first(obj) : nullptr;
    for (; n-- && key != stop; key = kr_val_next_key(key))
        if (kr_val_len(key) == len && (!len || (kr_val_str(key)[0] == s[0] && !memcmp(kr_val_str(key), s, len))))
            return kr_val_key_value(key);
    return nullptr;
}

// The value of obj's first member whose key equals key (whole keys compared).
static yyjson_val *kr_lookup(yyjson_val *obj, const kr_keyset *idx, yyjson_val *key) {
    const char *s = kr_val_str(key);
    size_t len = kr_val_len(key);
    if (!idx->slots) return kr_scan(obj, s, len);
    size_t id = kr_keyset_find(idx, s, len);
    return id == KR_KEY_ABSENT ? nullptr : (yyjson_val *)(uintptr_t)id;
}

// Whether two keys have the same bytes (kr_same_key, inline for short keys).
static inline bool kr_key_same(const yyjson_val *a, const yyjson_val *b) {
    size_t len = kr_val_len(a);
    return len == kr_val_len(b) && kr_bytes_same(kr_val_str(a), kr_val_str(b), len);
}

// The key of obj's member after the one whose key is key, or NULL after the
// last: a container's members end where the container does.
static yyjson_val *kr_next_key(yyjson_val *obj, yyjson_val *key) {
    yyjson_val *next = kr_val_next_key(key);
    return next < kr_val_after(obj) ? next : nullptr;
}

// The key of obj's k-th member (k below its size).
static yyjson_val *kr_key_at(yyjson_val *obj, size_t k) {
    yyjson_val *key = kr_val_first(obj);
    while (k--) key = kr_val_next_key(key);
    return key;
}

// Two containers of one kind being compared member by member.
namespace { // this file only
struct kr_diff_frame {
    yyjson_val *a, *b;
    // Arrays: the next element of each side. Objects, a's turn: a's next
    // key, and the key of b expected beside it (after the member of b paired
    // last); b's turn: b's next key, and the key of a expected beside it.
    // NULL when there is none.
    yyjson_val *ca, *cb;
    size_t k;        // index of the next element, or member of the side in turn
    size_t plen;     // length of this pair's path
    size_t step;     // objects: how many leading members both sides hold at the same places, once known
    kr_keyset idx;   // objects: keys of the side looked up, when large
    kr_key_run run;  // objects, a's turn: the keys of a seen in step
    bool in_step;    // objects, a's turn: members still paired by place
    bool b_unique;   // objects, a's turn after the step: idx holds b's keys, none twice
    bool indexed;    // objects, b's turn: idx holds a's keys
    bool obj;
    bool b_turn; // objects: the members of b are in turn (those a lacks are "added")
    // The step from the parent pair's path to this one's: a key's bytes, or
    // an index when skey is NULL. built: the path holds it (and plen is
    // set); the frames built are the bottom ones. See kr_diff_build.
    const char *skey;
    size_t slen;
    int64_t sidx;
    bool built;
};

// A step from a pair's path to a member's: key's len bytes, or index when
// key is NULL; none for the first pair, whose path is the start.
struct kr_diff_step {
    const char *key;
    size_t len;
    int64_t index;
    bool none;
};
} // namespace

static void kr_diff_step_put(kr_path *p, const kr_diff_step &s) {
    if (s.none) return;
    if (s.key) kr_path_key(p, s.key, s.len, true);
    else kr_path_index(p, s.index);
}

// A pair of containers takes its step into the path only when a difference
// is found below it: before a row is written, the frames not yet built add
// their steps, bottom up, the path then being the deepest built one's (the
// walk cuts back only to a built frame's length). Most containers of two
// similar documents turn out equal, and their paths are never built: buys
// bench/kivrane_bench's diff rows the path bookkeeping of every pair of
// containers entered (about a quarter of the walk on the 1 MB records).
// KR_SIMPLE builds each frame's path as it is entered, as the walk did
// before.
static void kr_diff_build(kr_path *p, kr_vec<kr_diff_frame> &stack) {
    size_t i = stack.len;
    while (i && !stack[i - 1].built) i--;
    for (; i < stack.len; i++) {
        kr_diff_frame &f = stack[i];
        kr_diff_step_put(p, kr_diff_step{f.skey, f.slen, f.sidx, false});
        f.plen = p->len;
        f.built = true;
    }
}

// The row of a difference at step s below the current pair.
static bool kr_diff_emit_at(kr_rows *r, kr_path *p, kr_vec<kr_diff_frame> &stack, const kr_diff_step &s,
                            const char *type, yyjson_val *a, yyjson_val *b);

// Whether obj holds some key twice. A pointer names only the first member
// with a key, so a patch replaces such an object whole rather than reach
// into it. Quiet: when memory for the index runs out the answer is yes,
// which costs a larger patch, never a wrong one.
static bool kr_holds_key_twice(yyjson_val *obj) {
    size_t n = kr_val_len(obj);
    if (n < 2) return false;
    yyjson_val *key = kr_val_first(obj);
    if (n <= KR_KEYSET_MIN) {
        // Only a key whose mark was seen before is scanned for (diff --patch
        // of bench/patch_peers.py: a tenth of its walk).
        kr_key_run run;
        kr_key_run_start(&run, n);
        for (size_t j = 0; j < n; j++, key = kr_val_next_key(key))
            if (!kr_key_run_new(&run, n, kr_val_str(key), kr_val_len(key)) && kr_scan(obj, kr_val_str(key), kr_val_len(key), key))
                return true; // an earlier one
        return false;
    }
    kr_keyset idx;
    if (!kr_keyset_init(&idx, n)) return true;
    bool twice = false;
    for (size_t i = 0; i < n && !twice; i++, key = kr_val_next_key(key))
        twice = kr_keyset_add(&idx, kr_val_str(key), kr_val_len(key), i) != i;
    kr_keyset_free(&idx);
    return twice;
}

// Whether the pair would open a frame (two objects or two arrays).
static inline bool kr_pair_opens(yyjson_val *a, yyjson_val *b) {
    return (yyjson_is_obj(a) && yyjson_is_obj(b)) || (yyjson_is_arr(a) && yyjson_is_arr(b));
}

// Whether the pair is two equal scalars, which add nothing, so that their
// path need not be built: most pairs of two similar documents are such
// pairs. Told inline where the tags (type, subtype and length) are the same;
// other pairs of scalars go to yyjson_equals, which never recurses for
// them (it returns false at once for values of different types).
static inline __attribute__((always_inline)) bool kr_pair_settled(yyjson_val *a, yyjson_val *b) {
    if (kr_val_same_tag(a, b)) {
        switch (kr_val_type(a)) {
        case YYJSON_TYPE_NULL:
        case YYJSON_TYPE_BOOL: return true;
        case YYJSON_TYPE_STR:
        case YYJSON_TYPE_RAW: // numbers kept as written are the texts they are
            return kr_bytes_same(kr_val_str(a), kr_val_str(b), kr_val_len(a));
        case YYJSON_TYPE_NUM: return kr_val_same_payload(a, b) || yyjson_equals(a, b);
        default: return false; // two containers of one kind: a frame
        }
    }
    return !kr_pair_opens(a, b) && yyjson_equals(a, b);
}

static bool kr_diff_emit_at(kr_rows *r, kr_path *p, kr_vec<kr_diff_frame> &stack, const kr_diff_step &s,
                            const char *type, yyjson_val *a, yyjson_val *b) {
    kr_diff_build(p, stack);
    kr_diff_step_put(p, s);
    return kr_diff_emit(r, p, type, a, b);
}

// Compares one pair, at step s below the current pair: two objects or two
// arrays open a frame; anything else is compared whole (kr_pair_settled,
// safe at any depth).
static bool kr_diff_pair(kr_rows *r, kr_path *p, yyjson_val *a, yyjson_val *b, kr_vec<kr_diff_frame> &stack,
                         const kr_diff_step &s) {
    bool objs = yyjson_is_obj(a) && yyjson_is_obj(b);
    if (!objs && !(yyjson_is_arr(a) && yyjson_is_arr(b)))
        return kr_pair_settled(a, b) || kr_diff_emit_at(r, p, stack, s, "changed", a, b);
    if (objs && r->patch && (kr_holds_key_twice(a) || kr_holds_key_twice(b)))
        return kr_diff_emit_at(r, p, stack, s, "changed", a, b);
    kr_diff_frame f;
    f.a = a;
    f.b = b;
    f.ca = kr_val_len(a) ? kr_val_first(a) : nullptr;
    f.cb = kr_val_len(b) ? kr_val_first(b) : nullptr;
    f.k = 0;
    f.plen = p->len;
    f.step = 0;
    f.obj = objs;
    f.b_turn = false;
    f.idx.slots = nullptr;
    f.indexed = false;
    f.in_step = objs;
    f.b_unique = false;
    f.skey = s.key;
    f.slen = s.len;
    f.sidx = s.index;
    f.built = s.none;
    if (objs) kr_key_run_start(&f.run, kr_val_len(a));
    if (!stack.push(f)) return false;
#ifdef KR_SIMPLE
    kr_diff_build(p, stack);
#endif
    return true;
}

// Moves a side on to its next element or member after cur (its k-th).
static yyjson_val *kr_after(yyjson_val *ctn, yyjson_val *cur, size_t k, bool obj) {
    if (k + 1 >= kr_val_len(ctn)) return nullptr;
    return kr_val_after(obj ? cur + 1 : cur);
}

// The member of b that a's next member, key, pairs with: b's first member
// with the same key, or NULL. While the frame is in step the member of b
// beside it is that one, if it has the same key and key is the first of its
// bytes in a (the members before it having the same keys on both sides);
// the first member where that fails ends the step, and from there b's keys
// are looked up, indexed when b is large. Even then the member beside is
// the one when b holds no key twice.
static yyjson_val *kr_pair_member(kr_diff_frame &f, yyjson_val *key) {
    yyjson_val *beside = f.cb;
    if (f.in_step) {
        if (beside && kr_key_same(beside, key)) {
            const char *s = kr_val_str(key);
            size_t len = kr_val_len(key), na = kr_val_len(f.a);
            bool first = kr_key_run_new(&f.run, na, s, len) ||
                         (na <= KR_KEY_RUN_MARKED && !kr_scan(f.a, s, len, key));
            if (first) {
                f.cb = kr_next_key(f.b, beside);
                return beside + 1;
            }
        }
        f.in_step = false;
        f.step = f.k;
        f.b_unique = kr_index_keys(&f.idx, f.b);
    }
    yyjson_val *y = f.b_unique && beside && kr_key_same(beside, key) ? beside + 1 : kr_lookup(f.b, &f.idx, key);
    if (y) f.cb = kr_next_key(f.b, y - 1);
    return y;
}

static bool kr_diff_pairs(kr_rows *r, kr_path &p, yyjson_val *a, yyjson_val *b);

bool kr_diff_walk(const char *path, yyjson_val *a, yyjson_val *b, kr_rows *r) {
    // Entries keep only the first 4095 bytes of a path, and a cut path's
    // children share that prefix, so nothing beyond it is ever built,
    // however deep the walk goes. Rows on a descriptor keep their paths whole.
    kr_path p;
    kr_path_init(&p, kr_rows_rule(r, KR_PATH_CUT));
    if (path) kr_path_start(&p, path, strlen(path));
    bool ok = kr_diff_pairs(r, p, a, b);
    kr_path_free(&p);
    return ok;
}

static bool kr_diff_pairs(kr_rows *r, kr_path &p, yyjson_val *a, yyjson_val *b) {
    kr_vec<kr_diff_frame> stack;
    bool ok = kr_diff_pair(r, &p, a, b, stack, kr_diff_step{nullptr, 0, 0, true});
    // Differences past the table's capacity would be dropped: stop there.
    while (ok && stack.len && (!kr_rows_table(r) || kr_ndiff < KR_DIFF_MAX)) {
        kr_diff_frame &f = stack.back();
        if (f.built) kr_path_cut_to(&p, f.plen);
        if (!f.obj) {
            if (!f.ca && !f.cb) {
                stack.len--;
                continue;
            }
            yyjson_val *x = f.ca, *y = f.cb;
            if (x) f.ca = kr_after(f.a, x, f.k, false);
            if (y) f.cb = kr_after(f.b, y, f.k, false);
            if (x && y && kr_pair_settled(x, y)) {
                f.k++;
                continue;
            }
            // A patch removes the elements past b's end one after the other
            // at b's size, where each next one has moved down to.
            kr_diff_step s = {nullptr, 0, (int64_t)(r->patch && !y ? kr_val_len(f.b) : f.k), false};
            f.k++;
            // f may move once kr_diff_pair pushes, so it is not used after.
            if (x && y)
                ok = kr_diff_pair(r, &p, x, y, stack, s);
            else
                ok = kr_diff_emit_at(r, &p, stack, s, x ? "removed" : "added", x, y);
        } else if (!f.b_turn) {
            if (!f.ca) {
                // Every member of a is done; now those only b has. The
                // members of b before the step's end have keys a holds, so
                // b's turn starts there; then a's members are walked
                // alongside as a's turn walked b's, and a's keys are indexed
                // only if one is not found beside.
                if (f.idx.slots) kr_keyset_free(&f.idx);
                if (f.in_step) {
                    f.step = f.k; // all of a; cb is b's key there already
                } else {
                    f.ca = kr_key_at(f.a, f.step);
                    f.cb = f.step < kr_val_len(f.b) ? kr_key_at(f.b, f.step) : nullptr;
                }
                f.b_turn = true;
                f.k = f.step;
                continue;
            }
            yyjson_val *key = f.ca;
            f.ca = kr_after(f.a, key, f.k, true);
            yyjson_val *y = kr_pair_member(f, key);
            f.k++;
            if (y && kr_pair_settled(kr_val_key_value(key), y)) continue;
            kr_diff_step s = {kr_val_str(key), kr_val_len(key), 0, false};
            if (y)
                ok = kr_diff_pair(r, &p, kr_val_key_value(key), y, stack, s);
            else
                ok = kr_diff_emit_at(r, &p, stack, s, "removed", kr_val_key_value(key), nullptr);
        } else {
            if (!f.cb) {
                if (f.idx.slots) kr_keyset_free(&f.idx);
                stack.len--;
                continue;
            }
            yyjson_val *key = f.cb, *beside = f.ca;
            f.cb = kr_after(f.b, key, f.k++, true);
            if (beside && kr_key_same(beside, key)) {
                f.ca = kr_next_key(f.a, beside);
                continue;
            }
            if (!f.indexed) {
                kr_index_keys(&f.idx, f.a);
                f.indexed = true;
            }
            yyjson_val *x = kr_lookup(f.a, &f.idx, key);
            if (x) {
                f.ca = kr_next_key(f.a, x - 1);
            } else {
                ok = kr_diff_emit_at(r, &p, stack, kr_diff_step{kr_val_str(key), kr_val_len(key), 0, false}, "added",
                                     nullptr, kr_val_key_value(key));
            }
        }
    }
    for (size_t i = 0; i < stack.len; i++)
        if (stack[i].idx.slots) kr_keyset_free(&stack[i].idx);
    return ok;
}

// Both diff routes: the checks in their order, the target read, the walk.
// A descriptor's rows (o not NULL) start on fd once the target is read.
// true when the walk ran; false with the message otherwise.
static bool kr_diff_run(const char *text, kr_rows *r, kr_fdout *o, int fd) {
    if (!kr_need_doc_read()) return false;
    // The target is read straight into an immutable document of its own, the
    // same strict read as every value argument; nothing of it is left behind
    // in the current document's storage.
    const char *why = nullptr;
    kr_doc_ptr target(kr_read_val(text, &why));
    if (!target) {
        kr_failf(kr_read_reason_code(why), "diff target: %s", why);
        return false;
    }
    if (o && !kr_rows_begin(r, o, fd)) return false;
    kr_snapshot_ptr current(kr_take_snapshot());
    if (!current) return false;
    bool ok = kr_diff_walk(r->patch ? nullptr : "$", yyjson_doc_get_root(current.get()),
                           yyjson_doc_get_root(target.get()), r);
    if (!ok && !r->failed) kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
    return ok;
}

int kr_impl_diff(const char *text) {
    kr_err_clear();
    kr_ndiff = 0;
    if (!kr_diff_st()) return -1;
    kr_rows table;
    if (!kr_diff_run(text, &table, nullptr, -1)) {
        kr_ndiff = 0;
        return -1;
    }
    return 0;
}

long long kr_impl_diff_fd(int fd, const char *text) {
    kr_err_clear();
    kr_fdout o;
    kr_rows r;
    if (!kr_diff_run(text, &r, &o, fd)) return -1;
    if (!kr_fdout_flush(&o)) return -1;
    return r.count;
}

long long kr_impl_diff_each(const char *text, kivrane_row_fn fn, void *ctx) {
    kr_err_clear();
    kr_fdout o;
    kr_rows r;
    kr_rows_each(&r, KIVRANE_ROW_DIFF_CHANGED, fn, ctx);
    if (!kr_diff_run(text, &r, &o, -1)) {
        if (!r.stopped && !r.out) return -1; // failed before the rows began
        return kr_rows_each_result(&r, false);
    }
    return kr_rows_each_result(&r, true);
}

long long kr_impl_diff_patch_fd(int fd, const char *text) {
    kr_err_clear();
    kr_fdout o;
    kr_rows r;
    r.patch = true;
    if (!kr_diff_run(text, &r, &o, fd)) return -1;
    const char *close = r.count ? "\n]\n" : "[]\n"; // both three bytes
    if (!kr_rows_put(&r, close, 3)) return -1;
    if (!kr_fdout_flush(&o)) return -1;
    return r.count;
}

int kr_impl_diff_count(void) { return kr_ndiff; }

const char *kr_impl_diff_field(int index, const char *field) {
    if (index < 0 || index >= kr_ndiff || !field) return kr_empty;
    kr_diff_state *st = kr_diff_st();
    char *out_path = st->out_path, *out_type = st->out_type, *out_a = st->out_a, *out_b = st->out_b;
    const kr_diff_entry &e = st->rows[index];
    char *out;
    size_t size;
    const char *src;
    if (strcmp(field, "path") == 0) {
        out = out_path, size = sizeof st->out_path, src = e.path;
    } else if (strcmp(field, "type") == 0) {
        out = out_type, size = sizeof st->out_type, src = e.type;
    } else if (strcmp(field, "a") == 0) {
        out = out_a, size = sizeof st->out_a, src = e.a;
    } else if (strcmp(field, "b") == 0) {
        out = out_b, size = sizeof st->out_b, src = e.b;
    } else {
        return kr_empty;
    }
    snprintf(out, size, "%s", src);
    return out;
}

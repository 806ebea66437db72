// SPDX-License-Identifier: MIT
// Raw yyjson floors; see floor.h. Plain code, no error paths beyond what
// the benchmark documents need: they are well-formed and fit in memory.
#include "floor.h"

#include "features/features.h"
#include "features/validate.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

// ---- output ----

struct obuf {
    // One heap buffer, owned through data. Every add reserves a byte beyond len, so end() can
    // place the terminator, which len does not count. Setting len back to 0 or to a shorter length
    // reuses the memory.
    char *data = nullptr;
    size_t len = 0, cap = 0;
    void reserve(size_t n) {
        if (n <= cap) return;
        // Capacity starts at 65536 and doubles until it fits: a first request of 70000 bytes gets
        // 131072. realloc may move the block, so pointers into data do not survive an add, and
        // code that must remember a place keeps an offset.
        size_t c = cap ? cap : 65536;
        while (c < n) c *= 2;
        data = (char *)realloc(data, c);
        if (!data) abort();
        cap = c;
    }
    void add(const char *s, size_t n) {
        reserve(len + n + 1);
        memcpy(data + len, s, n);
        len += n;
    }
    void add(char c) {
        reserve(len + 2);
        data[len++] = c;
    }
    void add(const char *s) { add(s, strlen(s)); }
    void end() {
        reserve(len + 1);
        data[len] = '\0';
    }
};

static obuf out;

// The pointer is into the shared output buffer, so it holds only until the next call that writes
// there. Before the first write there is no buffer, and the empty string stands in.
const char *fl_text(void) { return out.data ? out.data : ""; }
size_t fl_len(void) { return out.len; }

static void out_set(const char *s, size_t n) {
    out.len = 0;
    out.add(s, n);
    out.end();
}

// Documents as large as the library's current document come from the
// library's own allocator on both sides, so that the ratios measure the
// library's work, not the allocator (which alone makes a large load about
// twice as fast as with malloc).
static const yyjson_alc *const big = &kr_alc;

// With no allocator given, yyjson takes the text from malloc, which is why plain free releases it.
// A value it cannot write, such as an infinite real under flags 0, goes out as null so the
// surrounding JSON stays well formed.
static void write_into(obuf &b, yyjson_val *v) {
    size_t len = 0;
    char *t = yyjson_val_write_opts(v, 0, nullptr, &len, nullptr);
    if (t) b.add(t, len);
    else b.add("null", 4);
    free(t);
}

static void write_into(obuf &b, yyjson_mut_val *v) {
    size_t len = 0;
    char *t = yyjson_mut_val_write_opts(v, 0, nullptr, &len, nullptr);
    if (t) b.add(t, len);
    else b.add("null", 4);
    free(t);
}

// ---- parse ----

static yyjson_doc *fl_doc;

// The host's text is read where it lies (no copy), strictly, as a load
// reads it.
void fl_parse(const char *text) {
    // The cast only satisfies the signature: without YYJSON_READ_INSITU yyjson leaves the text
    // unmodified. The new document is read before the old one is freed, so both exist for a
    // moment, and a failed read leaves fl_doc null.
    yyjson_doc *d = yyjson_read_opts((char *)text, strlen(text), 0, big, nullptr);
    if (fl_doc) yyjson_doc_free(fl_doc);
    fl_doc = d;
}

yyjson_doc *fl_current(void) { return fl_doc; }

// Resetting the pointer lets this be called twice, or before a first parse, and keeps a later
// fl_parse from freeing the same document again.
void fl_parse_release(void) {
    if (fl_doc) yyjson_doc_free(fl_doc);
    fl_doc = nullptr;
}

// ---- access and editing ----

void fl_get(yyjson_doc *doc, const char *pointer) {
    yyjson_val *v = yyjson_doc_ptr_get(doc, pointer);
    size_t len = 0;
    char *t = yyjson_val_write_opts(v, 0, nullptr, &len, nullptr);
    out_set(t, len);
    free(t);
}

void fl_set(yyjson_mut_doc *doc, const char *parent_pointer, const char *key, const char *value_json) {
    yyjson_doc *p = yyjson_read_opts((char *)value_json, strlen(value_json), 0, nullptr, nullptr);
    // The copy takes its strings into doc's own memory, so the parsed value can be freed at once.
    // The key is copied below for the same reason: the caller's string need not outlive the call.
    yyjson_mut_val *v = yyjson_val_mut_copy(doc, yyjson_doc_get_root(p));
    yyjson_doc_free(p);
    yyjson_mut_val *parent = yyjson_mut_doc_ptr_get(doc, parent_pointer);
    yyjson_mut_obj_put(parent, yyjson_mut_strcpy(doc, key), v);
}

// Removes every member named key, not just the first, and hands the last one removed back through
// k and v; both are null when nothing matched. The removed nodes stay in doc's memory, so they
// remain usable until doc is freed.
void fl_delete(yyjson_mut_doc *doc, const char *parent_pointer, const char *key, yyjson_mut_val **k,
               yyjson_mut_val **v) {
    yyjson_mut_val *parent = yyjson_mut_doc_ptr_get(doc, parent_pointer);
    size_t klen = strlen(key);
    yyjson_mut_obj_iter it = yyjson_mut_obj_iter_with(parent);
    yyjson_mut_val *kk;
    *k = *v = nullptr;
    while ((kk = yyjson_mut_obj_iter_next(&it))) {
        if (yyjson_mut_equals_strn(kk, key, klen)) {
            *k = kk;
            *v = yyjson_mut_obj_iter_get_val(kk);
            yyjson_mut_obj_iter_remove(&it);
        }
    }
}

void fl_format(yyjson_doc *doc, yyjson_write_flag flags) {
    size_t len = 0;
    char *t = yyjson_write_opts(doc, flags, nullptr, &len, nullptr);
    out_set(t, len);
    free(t);
}

struct kv {
    yyjson_mut_val *k, *v;
};

// Sorts a mutable copy, since a read document cannot be reordered. Containers wait on a list
// instead of a recursion, so nesting depth costs no stack, and the order they are taken in does
// not matter because each is sorted on its own.
void fl_format_sorted(yyjson_doc *doc) {
    yyjson_mut_doc *s = yyjson_doc_mut_copy(doc, big);
    yyjson_mut_val *root = yyjson_mut_doc_get_root(s);
    std::vector<yyjson_mut_val *> todo{root};
    std::vector<kv> m;
    while (!todo.empty()) {
        yyjson_mut_val *c = todo.back();
        todo.pop_back();
        if (yyjson_mut_is_arr(c)) {
            yyjson_mut_arr_iter it = yyjson_mut_arr_iter_with(c);
            yyjson_mut_val *e;
            while ((e = yyjson_mut_arr_iter_next(&it)))
                if (yyjson_mut_is_ctn(e)) todo.push_back(e);
        } else if (yyjson_mut_is_obj(c)) {
            m.clear();
            yyjson_mut_obj_iter it = yyjson_mut_obj_iter_with(c);
            // All pairs are gathered before the object is emptied, because adding a pair relinks
            // its nodes and would derail an iterator still walking them. Clearing only detaches
            // the pairs; their memory belongs to the document.
            yyjson_mut_val *k;
            while ((k = yyjson_mut_obj_iter_next(&it))) m.push_back({k, yyjson_mut_obj_iter_get_val(k)});
            // Stability is what makes the last duplicate win. {"b":1,"a":2,"b":3} sorts to a:2,
            // b:1, b:3; the loop below skips b:1 because its neighbour has the same key, and the
            // result is {"a":2,"b":3}.
            std::stable_sort(m.begin(), m.end(), [](const kv &a, const kv &b) {
                return strcmp(yyjson_mut_get_str(a.k), yyjson_mut_get_str(b.k)) < 0;
            });
            yyjson_mut_obj_clear(c);
            for (size_t i = 0; i < m.size(); i++) {
                // Equal keys collapse into one member holding the last value.
                if (i + 1 < m.size() && !strcmp(yyjson_mut_get_str(m[i].k), yyjson_mut_get_str(m[i + 1].k))) continue;
                yyjson_mut_obj_add(c, m[i].k, m[i].v);
                // Only members that were kept are queued, so no work goes into sorting the inside
                // of a dropped duplicate.
                if (yyjson_mut_is_ctn(m[i].v)) todo.push_back(m[i].v);
            }
        }
    }
    size_t len = 0;
    char *t = yyjson_mut_write_opts(s, 0, nullptr, &len, nullptr);
    out_set(t, len);
    free(t);
    yyjson_mut_doc_free(s);
}

// ---- validation ----

static bool same_key(yyjson_val *a, yyjson_val *b) {
    // Lengths are compared first, then bytes, so a key holding an escaped NUL is compared whole.
    // Both arguments must be strings, as the unsafe accessors check nothing.
    return unsafe_yyjson_get_len(a) == unsafe_yyjson_get_len(b) &&
           !memcmp(unsafe_yyjson_get_str(a), unsafe_yyjson_get_str(b), unsafe_yyjson_get_len(a));
}

// Compares each pair of keys, at most 120 comparisons for the 16 keys fl_validate allows here,
// without allocating or hashing.
static bool dup_scan(const std::vector<yyjson_val *> &keys) {
    for (size_t i = 0; i < keys.size(); i++)
        for (size_t j = i + 1; j < keys.size(); j++)
            if (same_key(keys[i], keys[j])) return true;
    return false;
}

// Open addressing over FNV-1a hashes, for objects too large to scan.
static bool dup_hash(const std::vector<yyjson_val *> &keys) {
    // The table is a power of two at least twice the number of keys: 17 keys need 34 slots and get
    // 64. At most half the slots fill, so a probe is sure to meet an empty one and stop, and
    // masking with cap - 1 can replace a division.
    size_t cap = 32;
    while (cap < keys.size() * 2) cap *= 2;
    std::vector<yyjson_val *> slots(cap, nullptr);
    for (yyjson_val *k : keys) {
        uint64_t h = 1469598103934665603ULL;
        const unsigned char *s = (const unsigned char *)unsafe_yyjson_get_str(k);
        for (size_t i = 0, n = unsafe_yyjson_get_len(k); i < n; i++) h = (h ^ s[i]) * 1099511628211ULL;
        for (size_t at = h & (cap - 1);; at = (at + 1) & (cap - 1)) {
            if (!slots[at]) {
                slots[at] = k;
                break;
            }
            // A taken slot may hold a different key that hashed nearby, so the keys themselves are
            // compared before a duplicate is reported; otherwise the probe moves on, wrapping at
            // the end.
            if (same_key(slots[at], k)) return true;
        }
    }
    return false;
}

// Duplicate keys are looked for in objects of every size, as the library does.
int fl_validate(const char *text) {
    // Returns 0 for a valid text and -1 for one that does not parse, repeats a key within one
    // object, or nests past 512 levels.
    size_t len = strlen(text);
    yyjson_doc *d = yyjson_read_opts((char *)text, len, 0, kr_validate_alc(len), nullptr);
    if (!d) return -1;
    // Values lie in document order and a container ends where its next
    // sibling begins, so one linear pass sees every object and every level.
    yyjson_val *root = yyjson_doc_get_root(d), *end = unsafe_yyjson_get_next(root);
    // The ends of the containers open around v, innermost last. Their number plus one is v's
    // level, so a scalar root is at level 1 and anything inside 512 open containers is too deep.
    std::vector<yyjson_val *> ends;
    std::vector<yyjson_val *> keys;
    bool dup = false, deep = false;
    for (yyjson_val *v = root; v < end && !dup; v++) {
        while (!ends.empty() && v >= ends.back()) ends.pop_back();
        if (ends.size() + 1 > 512) deep = true;
        if (!yyjson_is_ctn(v)) continue;
        ends.push_back(unsafe_yyjson_get_next(v));
        size_t n = yyjson_obj_size(v);
        if (!yyjson_is_obj(v)) continue;
        keys.clear();
        // A key's value is the node right after it, and the next key follows that value's whole
        // subtree, hence the step from k + 1. Counting to n stops the loop before it reads a node
        // past the object.
        for (yyjson_val *k = v + 1; keys.size() < n; k = unsafe_yyjson_get_next(k + 1)) keys.push_back(k);
        dup = n <= 16 ? dup_scan(keys) : dup_hash(keys);
    }
    yyjson_doc_free(d);
    return dup || deep ? -1 : 0;
}

// ---- diff and merge ----

int fl_diff_equal(yyjson_doc *doc, const char *text) {
    // The comparison ignores the order of object members. A text that does not parse gives a null
    // root, which equals nothing, so the result is 1 as for a real difference.
    yyjson_doc *b = yyjson_read_opts((char *)text, strlen(text), 0, nullptr, nullptr);
    bool eq = yyjson_equals(yyjson_doc_get_root(doc), yyjson_doc_get_root(b));
    yyjson_doc_free(b);
    return eq ? 0 : 1;
}

// Members that are objects on both sides merge recursively; any other patch value replaces the
// base's, null included. {"a":{"x":1},"b":2} with {"a":{"y":3},"b":null} gives
// {"a":{"x":1,"y":3},"b":null}.
static void merge_into(yyjson_mut_doc *doc, yyjson_mut_val *base, yyjson_mut_val *patch) {
    yyjson_mut_obj_iter it = yyjson_mut_obj_iter_with(patch);
    yyjson_mut_val *k;
    while ((k = yyjson_mut_obj_iter_next(&it))) {
        // A mutable node carries a single link to its sibling, so it can sit in only one
        // container. That is why the key and value are copied before going into base: linking the
        // patch's own nodes would break the iteration over patch.
        yyjson_mut_val *pv = yyjson_mut_obj_iter_get_val(k);
        yyjson_mut_val *bv = yyjson_mut_obj_getn(base, yyjson_mut_get_str(k), yyjson_mut_get_len(k));
        if (bv && yyjson_mut_is_obj(bv) && yyjson_mut_is_obj(pv))
            merge_into(doc, bv, pv);
        else
            yyjson_mut_obj_put(base, yyjson_mut_strncpy(doc, yyjson_mut_get_str(k), yyjson_mut_get_len(k)),
                               yyjson_mut_val_mut_copy(doc, pv));
    }
}

void fl_merge(yyjson_mut_doc *doc, const char *patch_json) {
    yyjson_doc *p = yyjson_read_opts((char *)patch_json, strlen(patch_json), 0, nullptr, nullptr);
    yyjson_mut_val *patch = yyjson_val_mut_copy(doc, yyjson_doc_get_root(p));
    yyjson_doc_free(p);
    // The library's merge builds a whole new tree; so does its floor.
    yyjson_mut_val *copy = yyjson_mut_val_mut_copy(doc, yyjson_mut_doc_get_root(doc));
    // Unless both roots are objects there is nothing to merge into, and the patch becomes the
    // whole document. The old root is only unlinked; its memory stays with doc until doc is freed,
    // so repeated merges make it grow.
    if (yyjson_mut_is_obj(copy) && yyjson_mut_is_obj(patch))
        merge_into(doc, copy, patch);
    else
        copy = patch;
    yyjson_mut_doc_set_root(doc, copy);
}

// ---- statistics ----

void fl_stats(yyjson_doc *doc) {
    // One linear pass over the value array, with a stack of open containers instead of a
    // recursion. {"a":[1,"x"]} gives depth 3, one key, one number, one string, one array, one
    // object and 13 bytes.
    yyjson_val *root = yyjson_doc_get_root(doc), *end = unsafe_yyjson_get_next(root);
    struct open {
        yyjson_val *end;
        // at_key is used for objects only and says whether the next direct child is a key. Keys
        // and string values are both string nodes, so their position is all that tells them apart.
        bool obj, at_key;
    };
    std::vector<open> st;
    unsigned long long keys = 0, nums = 0, strs = 0, arrs = 0, objs = 0, depth = 0;
    for (yyjson_val *v = root; v < end;) {
        while (!st.empty() && v >= st.back().end) st.pop_back();
        if (!st.empty() && st.back().obj) {
            if (st.back().at_key) {
                keys++;
                st.back().at_key = false;
                v++;
                continue;
            }
            // Set before the value is examined, so that if the value is itself a container, the
            // object already expects a key when that container has been popped.
            st.back().at_key = true;
        }
        if (st.size() + 1 > depth) depth = st.size() + 1;
        switch (yyjson_get_type(v)) {
        case YYJSON_TYPE_OBJ: objs++; st.push_back({unsafe_yyjson_get_next(v), true, true}); break;
        case YYJSON_TYPE_ARR: arrs++; st.push_back({unsafe_yyjson_get_next(v), false, false}); break;
        case YYJSON_TYPE_NUM: nums++; break;
        case YYJSON_TYPE_STR: strs++; break;
        default: break;
        }
        v++;
    }
    size_t bytes = 0;
    // Written out only to learn the length of the compact text; the text itself is thrown away.
    free(yyjson_val_write_opts(root, 0, nullptr, &bytes, nullptr));
    char t[256];
    int n = snprintf(t, sizeof t,
                     "{\"bytes\":%llu,\"depth\":%llu,\"keys\":%llu,\"numbers\":%llu,\"strings\":%llu,\"arrays\":%llu,"
                     "\"objects\":%llu}",
                     (unsigned long long)bytes, depth, keys, nums, strs, arrs, objs);
    out_set(t, (size_t)n);
}

// ---- walks with paths (flatten, search) ----

// One open container of a depth-first walk: its iterator and the length of
// its path, which the walk appends to and cuts back in one buffer.
struct frame {
    // The path belongs to the container itself, so each child cuts the shared buffer back to plen
    // before adding its own step. max counts members or elements, not nodes.
    yyjson_val *ctn;
    size_t idx, max, plen;
    yyjson_val *cur; // next key (object) or element (array)
};

// The dot is left out only for the first key of an unrooted walk: flatten writes a.b[0] where
// search, whose buffer starts with "$", writes $.a.b[0].
static void path_key(obuf &p, size_t plen, bool rooted, yyjson_val *k) {
    p.len = plen;
    if (plen || rooted) p.add('.');
    p.add(unsafe_yyjson_get_str(k), unsafe_yyjson_get_len(k));
}

static void path_idx(obuf &p, size_t plen, size_t i) {
    char t[32];
    int n = snprintf(t, sizeof t, "[%zu]", i);
    p.len = plen;
    p.add(t, (size_t)n);
}

// Moves the walk on to the next member or element: *k (NULL in an array)
// and *v, with its path left in p. false when the walk is done.
static bool walk_next(std::vector<frame> &st, obuf &p, bool rooted, yyjson_val **k, yyjson_val **v) {
    while (!st.empty()) {
        frame &f = st.back();
        // A finished container is dropped and its parent resumes; the parent's idx and cur were
        // already moved past this child when the child was returned.
        if (f.idx == f.max) {
            st.pop_back();
            continue;
        }
        if (yyjson_is_obj(f.ctn)) {
            *k = f.cur;
            *v = f.cur + 1;
            path_key(p, f.plen, rooted, *k);
        } else {
            *k = nullptr;
            *v = f.cur;
            path_idx(p, f.plen, f.idx);
        }
        // The frame is advanced before returning because the caller may push v's own frame, which
        // can move the vector's storage and leave f dangling. Taking the next of *v skips its
        // whole subtree, so entering v or not does not affect the siblings.
        f.idx++;
        f.cur = unsafe_yyjson_get_next(*v);
        return true;
    }
    return false;
}

static void walk_enter(std::vector<frame> &st, yyjson_val *ctn, size_t plen) {
    // Empty containers get no frame, as the node after them is not their child. An empty object or
    // array therefore never shows up as a leaf of flatten.
    if (yyjson_get_len(ctn)) st.push_back({ctn, 0, yyjson_get_len(ctn), plen, ctn + 1});
}

// Works in two steps: collect up to 10000 leaves with their paths, then write them as one flat
// object. {"a":{"b":1},"c":[]} becomes {"a.b":1}. The static buffers keep their capacity from call
// to call and are emptied first.
void fl_flatten(yyjson_doc *doc) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    static obuf paths;
    static std::vector<size_t> offs;
    static std::vector<yyjson_val *> leaves;
    paths.len = 0;
    offs.clear();
    leaves.clear();
    obuf p;
    std::vector<frame> st;
    if (yyjson_is_ctn(root)) walk_enter(st, root, 0);
    yyjson_val *k, *v;
    while (leaves.size() < 10000 && walk_next(st, p, false, &k, &v)) {
        if (yyjson_is_ctn(v)) {
            walk_enter(st, v, p.len);
        } else {
            // An offset rather than a pointer, since paths may move as it grows. The NUL added
            // after each path marks where the writing loop stops.
            offs.push_back(paths.len);
            paths.add(p.data, p.len);
            paths.add('\0');
            leaves.push_back(v);
        }
    }
    out.len = 0;
    out.add('{');
    // A root that is a scalar, or that holds nothing but empty containers, has no leaves and is
    // written whole under the key "$".
    if (leaves.empty()) {
        out.add("\"$\":");
        write_into(out, root);
    }
    for (size_t i = 0; i < leaves.size(); i++) {
        if (i) out.add(',');
        out.add('"');
        for (const char *c = paths.data + offs[i]; *c; c++) {
            if (*c == '"' || *c == '\\') {
                out.add('\\');
                out.add(*c);
            } else if ((unsigned char)*c < 0x20) {
                char t[8];
                snprintf(t, sizeof t, "\\u%04x", (unsigned char)*c);
                out.add(t, 6);
            } else {
                out.add(*c);
            }
        }
        out.add("\":", 2);
        write_into(out, leaves[i]);
    }
    out.add('}');
    out.end();
}

struct hit {
    // For a key hit, value holds the member's JSON text; for a value hit, key is empty and value
    // is the bare string without quotes.
    char path[4096], key[512], value[4096];
};
static hit hits[10000];

// Copies at most cap - 1 bytes and always terminates: 5000 bytes into a field of 4096 leave 4095
// and the NUL. The cut is by bytes and may fall inside a UTF-8 character. cap must be at least 1.
static void bounded(char *dst, size_t cap, const char *src, size_t n) {
    if (n > cap - 1) n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Returns the number of hits, at most 10000. One member can give two: with both switches on,
// "name" in {"name":"a name"} hits $.name first for its key, then for its value. Only strings are
// searched as values, and matching is by case-sensitive substring.
int fl_search(yyjson_doc *doc, bool keys, bool values, const char *pattern) {
    yyjson_val *root = yyjson_doc_get_root(doc);
    int n = 0;
    obuf p;
    p.add('$');
    auto value_hit = [&](yyjson_val *v) {
        if (values && yyjson_is_str(v) && strstr(unsafe_yyjson_get_str(v), pattern) && n < 10000) {
            bounded(hits[n].path, 4096, p.data, p.len);
            hits[n].key[0] = '\0';
            bounded(hits[n].value, 4096, unsafe_yyjson_get_str(v), strlen(unsafe_yyjson_get_str(v)));
            n++;
        }
    };
    std::vector<frame> st;
    if (yyjson_is_ctn(root)) walk_enter(st, root, 1);
    else value_hit(root);
    yyjson_val *k, *v;
    while (n < 10000 && walk_next(st, p, true, &k, &v)) {
        if (k && keys && strstr(unsafe_yyjson_get_str(k), pattern)) {
            bounded(hits[n].path, 4096, p.data, p.len);
            bounded(hits[n].key, 512, unsafe_yyjson_get_str(k), unsafe_yyjson_get_len(k));
            size_t len = 0;
            char *t = yyjson_val_write_opts(v, 0, nullptr, &len, nullptr);
            bounded(hits[n].value, 4096, t ? t : "", t ? len : 0);
            free(t);
            // The key hit may have taken the last entry, so the walk stops before anything else
            // looks at this member.
            if (++n == 10000) break;
        }
        if (yyjson_is_ctn(v)) {
            walk_enter(st, v, p.len);
        } else {
            p.end();
            value_hit(v);
        }
    }
    return n;
}

// ---- CSV ----

static void csv_quoted(obuf &b, const char *s, size_t n) {
    b.add('"');
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '"') b.add('"');
        b.add(s[i]);
    }
    b.add('"');
}

static void csv_cell(obuf &b, yyjson_val *v) {
    char t[64];
    // The tag joins type and subtype, so one switch separates true from false and the three number
    // forms. Null and the empty string both leave the cell empty.
    switch (yyjson_get_tag(v)) {
    case YYJSON_TYPE_NULL | YYJSON_SUBTYPE_NONE: return;
    case YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_TRUE: b.add("true", 4); return;
    case YYJSON_TYPE_BOOL | YYJSON_SUBTYPE_FALSE: b.add("false", 5); return;
    // Seventeen significant digits are enough to read the same double back, at the price of longer
    // text: 0.1 is written as 0.10000000000000001.
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_REAL: b.add(t, (size_t)snprintf(t, sizeof t, "%.17g", unsafe_yyjson_get_real(v))); return;
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_SINT: b.add(t, (size_t)snprintf(t, sizeof t, "%lld", (long long)unsafe_yyjson_get_sint(v))); return;
    case YYJSON_TYPE_NUM | YYJSON_SUBTYPE_UINT: b.add(t, (size_t)snprintf(t, sizeof t, "%llu", (unsigned long long)unsafe_yyjson_get_uint(v))); return;
    case YYJSON_TYPE_STR | YYJSON_SUBTYPE_NONE:
    case YYJSON_TYPE_STR | YYJSON_SUBTYPE_NOESC: {
        const char *s = unsafe_yyjson_get_str(v);
        size_t n = strlen(s);
        if (!n) return;
        // Quotes go only around text that needs them: a comma, a quote or a line end would break
        // the row apart, and a space at either edge could be lost to a reader that trims.
        if (s[0] == ' ' || s[n - 1] == ' ' || strpbrk(s, ",\"\n\r")) csv_quoted(b, s, n);
        else b.add(s, n);
        return;
    }
    default: {
        // Arrays and objects become one cell of compact JSON with its quotes doubled: [1,"x"] is
        // written as "[1,""x""]".
        size_t len = 0;
        char *j = yyjson_val_write_opts(v, 0, nullptr, &len, nullptr);
        if (j) csv_quoted(b, j, len);
        free(j);
        return;
    }
    }
}

// Two passes over the array: the first gathers column names in order of first appearance, the
// second writes the rows. [{"a":1},{"b":2}] gives the lines a,b then 1, then ,2. If pointer finds
// nothing, both passes are empty and so is the text.
void fl_to_csv(yyjson_doc *doc, const char *pointer) {
    yyjson_val *arr = yyjson_doc_ptr_get(doc, pointer);
    static char names[256][256];
    static size_t lens[256];
    int ncol = 0;
    yyjson_val *e;
    yyjson_arr_iter ai = yyjson_arr_iter_with(arr);
    while (ncol < 256 && (e = yyjson_arr_iter_next(&ai))) {
        if (!yyjson_is_obj(e)) continue;
        yyjson_obj_iter oi = yyjson_obj_iter_with(e);
        yyjson_val *k;
        while (ncol < 256 && (k = yyjson_obj_iter_next(&oi))) {
            const char *ks = unsafe_yyjson_get_str(k);
            int c = 0;
            while (c < ncol && strcmp(names[c], ks)) c++;
            if (c == ncol) {
                bounded(names[ncol], 256, ks, strlen(ks));
                lens[ncol] = strlen(names[ncol]);
                ncol++;
            }
        }
    }
    out.len = 0;
    for (int c = 0; c < ncol; c++) {
        if (c) out.add(',');
        if (strpbrk(names[c], ",\"")) csv_quoted(out, names[c], lens[c]);
        else out.add(names[c], lens[c]);
    }
    if (ncol) out.add('\n');
    ai = yyjson_arr_iter_with(arr);
    while ((e = yyjson_arr_iter_next(&ai))) {
        for (int c = 0; c < ncol; c++) {
            if (c) out.add(',');
            // An element that is not an object adds no columns but still takes a row, with every
            // cell empty, so rows and elements stay in step.
            if (yyjson_is_obj(e)) {
                yyjson_val *v = yyjson_obj_getn(e, names[c], lens[c]);
                if (v) csv_cell(out, v);
            }
        }
        out.add('\n');
    }
    out.end();
}

// Next field of the dialect into f (at most 255 bytes); *end says what
// ended it: 0 a comma, 1 a line end, 2 the end of the text.
static const char *csv_field(const char *p, char *f, int *end) {
    size_t n = 0;
    // Inside quotes, commas and line ends are data and a doubled quote stands for one, so "a
    // ""b""" yields a "b". Anything between the closing quote and the next separator is appended
    // by the loop below.
    if (*p == '"') {
        p++;
        while (*p) {
            if (*p == '"') {
                if (p[1] != '"') {
                    p++;
                    break;
                }
                p++;
            }
            if (n < 255) f[n++] = *p;
            p++;
        }
    }
    while (*p && *p != ',' && *p != '\n' && *p != '\r') {
        if (n < 255) f[n++] = *p;
        p++;
    }
    f[n] = '\0';
    *end = *p == ',' ? 0 : *p ? 1 : 2;
    // Steps over the separator, taking CR LF as one line end. The terminating NUL is never passed,
    // so a further call at the end of the text returns an empty field again.
    if (*p == ',' || *p == '\n') p++;
    else if (*p == '\r') p += p[1] == '\n' ? 2 : 1;
    return p;
}

// The order of the tests decides the type: fixed words, then integer, then real, then string. "12"
// becomes an integer; for "1.5" strtoll stops at the point and strtod takes the whole. Quotes are
// gone by now, so a quoted number is typed as a number too.
static yyjson_mut_val *csv_typed(yyjson_mut_doc *d, const char *f) {
    if (!strcmp(f, "true")) return yyjson_mut_true(d);
    if (!strcmp(f, "false")) return yyjson_mut_false(d);
    if (!*f || !strcmp(f, "null")) return yyjson_mut_null(d);
    char *end;
    long long i = strtoll(f, &end, 10);
    if (!*end) return yyjson_mut_sint(d, i);
    double r = strtod(f, &end);
    if (!*end) return yyjson_mut_real(d, r);
    return yyjson_mut_strcpy(d, f);
}

static yyjson_mut_doc *fl_csv_doc;

void fl_from_csv(const char *csv) {
    static char names[256][256];
    char f[256];
    int n = 0;
    const char *p = csv;
    // Skips a UTF-8 byte-order mark, which would otherwise become part of the first column's name.
    if (!memcmp(p, "\xEF\xBB\xBF", 3)) p += 3;
    int end = 0;
    while (n < 256 && end == 0) {
        p = csv_field(p, f, &end);
        // An empty field that ends the text is not taken as a column, so an empty text yields no
        // columns and the result is an empty array.
        if (!*f && end == 2) break;
        memcpy(names[n++], f, strlen(f) + 1);
    }
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_arr(d);
    yyjson_mut_doc_set_root(d, root);
    for (;;) {
        while (*p == '\n' || *p == '\r') p++;
        if (!*p) break;
        yyjson_mut_val *obj = yyjson_mut_obj(d);
        // Each row takes exactly as many fields as the header has. Names and fields are copied
        // into the document because both buffers are overwritten later.
        for (int c = 0; c < n; c++) {
            p = csv_field(p, f, &end);
            yyjson_mut_obj_add(obj, yyjson_mut_strcpy(d, names[c]), csv_typed(d, f));
        }
        yyjson_mut_arr_append(root, obj);
    }
    // The result is kept here for fl_doc_text until the next call replaces it.
    if (fl_csv_doc) yyjson_mut_doc_free(fl_csv_doc);
    fl_csv_doc = d;
}

// ---- queries ----

// A result as the query table keeps it: a document of its own and the path
// where the value was found, both for the host to read after the call.
struct fl_result {
    // Owned by the table: results_reset frees it when the next query starts, and that query may
    // overwrite the path too.
    yyjson_mut_doc *doc;
    char path[4096];
};
static fl_result *results; // 4000 of them, made once
static int nresults;

static void results_reset(void) {
    // The table is allocated once and reused, about 16 MB for 4000 entries. Only the first
    // nresults entries hold a live document, so only those are freed.
    if (!results) results = (fl_result *)calloc(4000, sizeof *results);
    for (int i = 0; i < nresults; i++) yyjson_mut_doc_free(results[i].doc);
    nresults = 0;
}

// The path of a value as the walk reaches it: "$", then ".key" or "[N]" per
// step (the benchmark's keys and indexes always fit).
struct fl_path {
    // Not terminated while being built; len marks the end, and whoever stores the path adds the
    // NUL. Cutting len back drops the last steps.
    char text[4096];
    size_t len;
    void start() {
        text[0] = '$';
        len = 1;
    }
    void key(const char *k, size_t n) {
        text[len] = '.';
        memcpy(text + len + 1, k, n);
        len += n + 1;
    }
    void index(size_t i) {
        char d[24], *at = d + sizeof d;
        // Digits come out lowest first, so they are written backwards from the end of d: 120 is
        // stored as 0, 2, 1 and reads forwards from at. Testing after the first digit makes 0
        // print as "0"; 24 bytes hold the 20 digits of the largest 64-bit index.
        do *--at = (char)('0' + i % 10);
        while (i /= 10);
        text[len++] = '[';
        memcpy(text + len, at, (size_t)(d + sizeof d - at));
        len += (size_t)(d + sizeof d - at);
        text[len++] = ']';
    }
};

// Each result becomes a document of its own, sharing nothing with the one
// queried, with its path copied beside it.
static void result_add(yyjson_val *v, const fl_path &p) {
    // Results past the table's 4000 entries are dropped, so a query's count stops there.
    if (nresults >= 4000) return;
    fl_result *r = &results[nresults++];
    // yyjson's own copy of a value (no text between), in a mutable document.
    r->doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_doc_set_root(r->doc, yyjson_val_mut_copy(r->doc, v));
    memcpy(r->path, p.text, p.len);
    r->path[p.len] = '\0';
}

int fl_query_chain(yyjson_doc *doc, const char *k1, const char *k2) {
    results_reset();
    fl_path p;
    p.start();
    size_t n1 = strlen(k1), n2 = strlen(k2);
    yyjson_val *v = yyjson_obj_getn(yyjson_doc_get_root(doc), k1, n1);
    if (v) p.key(k1, n1);
    // A lookup in a null value gives null again, so a missing k1 needs no test of its own and the
    // query returns 0.
    v = yyjson_obj_getn(v, k2, n2);
    if (v) {
        p.key(k2, n2);
        result_add(v, p);
    }
    return nresults;
}

int fl_query_filter(yyjson_doc *doc, const char *arr, const char *num_key, double above, const char *take) {
    results_reset();
    fl_path p;
    p.start();
    size_t na = strlen(arr), nn = strlen(num_key), nt = strlen(take);
    yyjson_val *a = yyjson_obj_getn(yyjson_doc_get_root(doc), arr, na), *e;
    if (!a) return 0;
    p.key(arr, na);
    // The length of the array's own path, to which every result cuts back: for "records" it is 9,
    // and the third element's "name" becomes $.records[2].name. i counts all elements, matching or
    // not, so it is the true position.
    size_t at = p.len, i = 0;
    yyjson_arr_iter it = yyjson_arr_iter_with(a);
    for (; (e = yyjson_arr_iter_next(&it)); i++) {
        yyjson_val *n = yyjson_obj_getn(e, num_key, nn);
        // The comparison is strict and made in doubles. Elements without the key, or with
        // something other than a number there, are passed over.
        if (yyjson_is_num(n) && yyjson_get_num(n) > above) {
            yyjson_val *t = yyjson_obj_getn(e, take, nt);
            if (t) {
                p.len = at;
                p.index(i);
                p.key(take, nt);
                result_add(t, p);
            }
        }
    }
    return nresults;
}

// The mapped array is built as the result's own document, the values copied
// into it: the one copy the result needs.
int fl_query_map(yyjson_doc *doc, const char *arr, const char *take) {
    results_reset();
    fl_path p;
    p.start();
    size_t na = strlen(arr), nt = strlen(take);
    yyjson_val *a = yyjson_obj_getn(yyjson_doc_get_root(doc), arr, na), *e;
    if (!a) return 0;
    p.key(arr, na);
    yyjson_mut_doc *m = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *list = yyjson_mut_arr(m);
    yyjson_mut_doc_set_root(m, list);
    yyjson_arr_iter it = yyjson_arr_iter_with(a);
    while ((e = yyjson_arr_iter_next(&it))) {
        yyjson_val *t = yyjson_obj_getn(e, take, nt);
        if (t) yyjson_mut_arr_append(list, yyjson_val_mut_copy(m, t));
    }
    // One result however many elements matched: the list, possibly empty, under the array's own
    // path. Elements without the key leave no gap in it. Writing to the table directly is fine, as
    // results_reset has just emptied it.
    fl_result *r = &results[nresults++];
    r->doc = m;
    memcpy(r->path, p.text, p.len);
    r->path[p.len] = '\0';
    return nresults;
}

const char *fl_query_path(int i) { return i >= 0 && i < nresults ? results[i].path : ""; }

// Joins the results of the last query into one JSON array in the shared output buffer; with no
// results it is [].
void fl_query_raw(void) {
    out.len = 0;
    out.add('[');
    for (int i = 0; i < nresults; i++) {
        if (i) out.add(',');
        write_into(out, yyjson_mut_doc_get_root(results[i].doc));
    }
    out.add(']');
    out.end();
}

// Writes the document left by the last fl_from_csv as compact JSON, which keeps building the
// document and writing it as separate steps.
void fl_doc_text(void) {
    size_t len = 0;
    char *t = yyjson_mut_write_opts(fl_csv_doc, 0, nullptr, &len, nullptr);
    out_set(t, len);
    free(t);
}

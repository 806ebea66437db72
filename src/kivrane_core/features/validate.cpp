// SPDX-License-Identifier: MIT
// Strict validation of a JSON text against six rules, with a JSON report.
#include <stdio.h>
#include <string.h>

#include "paths/keyset.h"
#include "validate.h"

extern "C" {
}

void kr_report_rule(yyjson_mut_doc *doc, yyjson_mut_val *arr, const char *rule, bool ok, const char *detail,
                    int64_t line, int64_t col) {
    yyjson_mut_val *entry = yyjson_mut_obj(doc);
    if (!entry) return;
    yyjson_mut_obj_add_str(doc, entry, "rule", rule);
    yyjson_mut_obj_add_bool(doc, entry, "ok", ok);
    yyjson_mut_obj_add_str(doc, entry, "detail", ok || !detail ? "" : detail);
    yyjson_mut_obj_add_int(doc, entry, "line", line);
    yyjson_mut_obj_add_int(doc, entry, "col", col);
    yyjson_mut_arr_append(arr, entry);
}

static yyjson_val *kr_next_key(yyjson_val *key) { return kr_val_next_key(key); }

// The first member, in member order, whose key some other member repeats.
// Testing only later members is enough: a key equal to an earlier one would
// have made that earlier member the answer.
static yyjson_val *kr_first_dup_scan(yyjson_val *obj) {
    size_t n = kr_val_len(obj);
    yyjson_val *kj = kr_val_first(obj);
    for (size_t j = 0; j + 1 < n; j++, kj = kr_next_key(kj)) {
        yyjson_val *kk = kr_next_key(kj);
        for (size_t k = j + 1; k < n; k++, kk = kr_next_key(kk))
            if (kr_same_key(kj, kk)) return kj;
    }
    return nullptr;
}

// A hash of a key's bytes a word at a time: the duplicate test of a large
// object hashes every key once, and byte-wise hashing dominated it.
static uint64_t kr_dup_hash(const char *s, size_t n) {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n, w;
    for (; n >= 8; s += 8, n -= 8) {
        memcpy(&w, s, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    if (n) {
        w = 0;
        memcpy(&w, s, n);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
    }
    h ^= h >> 29;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 32);
}

// The same answer in linear time: the earliest first occurrence among the
// keys that occur twice. The table holds the keys themselves (values lie in
// document order, so the lowest address is the earliest key) and is reused
// from object to object through slots.
static yyjson_val *kr_first_dup(yyjson_val *obj, kr_vec<yyjson_val *> *slots) {
    size_t n = kr_val_len(obj);
    if (n < 2) return nullptr;
    if (n <= KR_KEYSET_MIN) return kr_first_dup_scan(obj);
    size_t cap = 32; // at most half full, so probes stay short
    while (cap < n * 2 && cap <= SIZE_MAX / 4 / sizeof(yyjson_val *)) cap *= 2;
    if (cap < n * 2 || !slots->reserve(cap)) return kr_first_dup_scan(obj);
    yyjson_val **tab = slots->data;
    memset((void *)tab, 0, cap * sizeof *tab);
    size_t mask = cap - 1;
    yyjson_val *first = nullptr, *key = kr_val_first(obj);
    for (size_t j = 0; j < n; j++, key = kr_next_key(key)) {
        for (size_t at = (size_t)kr_dup_hash(kr_val_str(key), kr_val_len(key)) & mask;; at = (at + 1) & mask) {
            yyjson_val *seen = tab[at];
            if (!seen) {
                tab[at] = key;
                break;
            }
            if (kr_same_key(seen, key)) {
                if (!first || seen < first) first = seen;
                break;
            }
        }
    }
    return first;
}

bool kr_validate_walk(yyjson_val *val, size_t depth, kr_valstate *st) {
    if (!val) return true;
    // The immutable form lays values out in document order, keys before their
    // values, so one pass over them visits everything in walk order. A stack
    // of container ends gives each value's depth (a key counts at its value's
    // depth, which changes nothing: its value is visited right after it).
    // The duplicate test of a member comes before its value, so the walk
    // stops on reaching the earliest duplicated key any open object holds.
    yyjson_val *end = kr_val_after(val);
    yyjson_val *stop = end;
    kr_vec<yyjson_val *> ends, slots;
    for (yyjson_val *v = val; v < end; v = kr_val_step(v)) {
        if (v == stop) {
            size_t len = kr_val_len(v);
            if (len > sizeof st->key - 1) len = sizeof st->key - 1;
            memcpy(st->key, kr_val_str(v), len);
            st->key[len] = '\0';
            st->duplicate = true;
            return false;
        }
        while (ends.len && v >= ends.back()) ends.len--;
        if (depth + ends.len > st->limit) st->too_deep = true;
        if (!kr_val_is_ctn(v)) continue;
        if (kr_val_is_obj(v)) {
            yyjson_val *dup = kr_first_dup(v, &slots);
            if (dup && dup < stop) stop = dup;
        }
        if (!ends.push(kr_val_after(v))) {
            st->out_of_mem = true;
            return false;
        }
    }
    return true;
}

// Writes the report document into kr_valreport (left empty when the writer fails).
static void kr_report_finish(yyjson_mut_doc *doc) {
    size_t len = 0;
    kr_text_ptr text(kr_write_mut(yyjson_mut_doc_get_root(doc), 0, &len, nullptr));
    if (text) snprintf(kr_valreport, sizeof kr_valreport, "%s", text.get());
}

// The five entries after "syntax" for a text that was never walked.
static void kr_report_unwalked(yyjson_mut_doc *doc, yyjson_mut_val *arr) {
    static const char *const rules[] = {"root", "trailing", "duplicate-keys", "number-range", "depth"};
    for (const char *rule : rules) kr_report_rule(doc, arr, rule, true, nullptr, 0, 0);
}

// The report of a text that is not JSON: "syntax" fails at where, the rest
// were never tried.
static void kr_report_unread(yyjson_mut_doc *doc, yyjson_mut_val *arr, const char *detail, size_t line, size_t col) {
    kr_report_rule(doc, arr, "syntax", false, detail, (int64_t)line, (int64_t)col);
    kr_report_unwalked(doc, arr);
    kr_report_finish(doc);
}

const yyjson_alc *kr_validate_alc(size_t len) { return len >= KR_VALIDATE_BIG ? &kr_alc : nullptr; }

// Checks len bytes of text (NUL-free, YYJSON_PADDING_SIZE zero bytes after
// them when read in place) and writes the report. With src, the text is the
// caller's own buffer, read in place: no copy of it is made, and a syntax
// error is placed in the bytes read again from src, since the read changed
// the text before it (unescaped strings).
static int kr_validate_text(char *text, size_t len, const kr_source *src) {
    kr_valreport[0] = '\0';
    kr_mut_doc_ptr report(yyjson_mut_doc_new(nullptr));
    yyjson_mut_doc *doc = report.get();
    yyjson_mut_val *arr = doc ? yyjson_mut_arr(doc) : nullptr;
    if (!arr) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return -1;
    }
    yyjson_mut_doc_set_root(doc, arr);

    if (!text) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "null input");
        kr_report_unread(doc, arr, "null input", 1, 1);
        return -1;
    }

    yyjson_read_err err;
    // From half a megabyte on, malloc would hand out fresh small pages, each
    // page fault costing more than its page's work; the library's allocator
    // puts the copy and the values in huge pages (and keeps small mappings
    // for the next call). Smaller texts stay on malloc.
    kr_doc_ptr parsed(yyjson_read_opts(text, len, src ? YYJSON_READ_INSITU : 0, kr_validate_alc(len), &err));
    if (!parsed) {
        if (src && err.pos) (void)kr_read_again(*src, text, len);
        kr_set_read_error("invalid JSON", text, len, &err);
        // A read cut short by memory proves nothing about the text: no report.
        if (kr_read_err_is_memory(&err)) return -1;
        size_t line, col;
        kr_read_err_pos(text, len, &err, &line, &col);
        kr_report_unread(doc, arr, err.msg ? err.msg : "invalid JSON", line, col);
        return -1;
    }

    kr_valstate st;
    memset(&st, 0, sizeof st);
    st.limit = KR_VALIDATE_DEPTH;
    kr_validate_walk(yyjson_doc_get_root(parsed.get()), 1, &st);
    parsed.reset();
    if (st.out_of_mem) {
        // An unfinished walk proves nothing either way: no report.
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return -1;
    }

    // The strict read leaves nothing after the value and no non-finite
    // number, so "trailing" and "number-range" always pass here.
    kr_report_rule(doc, arr, "syntax", true, nullptr, 0, 0);
    kr_report_rule(doc, arr, "root", true, nullptr, 0, 0);
    kr_report_rule(doc, arr, "trailing", true, nullptr, 1, 1);
    kr_report_rule(doc, arr, "duplicate-keys", !st.duplicate, "duplicate object key", 0, 0);
    kr_report_rule(doc, arr, "number-range", true, nullptr, 0, 0);
    kr_report_rule(doc, arr, "depth", !st.too_deep, "nesting deeper than 512", 0, 0);
    kr_report_finish(doc);

    if (st.duplicate) {
        kr_failf(KIVRANE_ERR_PARSE, "duplicate key: %s", st.key);
        return -1;
    }
    if (st.too_deep) {
        kr_fail(KIVRANE_ERR_PARSE, "nesting exceeds 512 levels");
        return -1;
    }
    return 0;
}

int kr_impl_validate(const char *text) {
    kr_err_clear();
    // Read without INSITU, yyjson copies the text and leaves it as it is.
    return kr_validate_text((char *)text, text ? strlen(text) : 0, nullptr);
}

int kr_impl_validate_fd(int fd) {
    kr_err_clear();
    kr_valreport[0] = '\0';
    size_t len;
    off_t at;
    // A NUL byte would end the text early for json_validate; here every byte
    // read is the text, so it is refused as the load from a descriptor does.
    char *text = kr_read_fd(fd, YYJSON_PADDING_SIZE, &len, &at, true);
    if (!text) return -1;
    // A regular file is read in place; what came from a pipe cannot be read
    // again to place an error, so yyjson reads a copy of it.
    kr_source src = {nullptr, fd, at};
    int rc = kr_validate_text(text, len, at >= 0 ? &src : nullptr);
    kr_alc.free(kr_alc.ctx, text);
    return rc;
}

const char *kr_impl_validate_report_json(void) {
    return kr_valreport[0] ? kr_valreport : "[]";
}

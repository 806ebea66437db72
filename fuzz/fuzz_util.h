// SPDX-License-Identifier: MIT
// Shared by the fuzz targets: splitting an input into texts, and the checks
// that hold for every call whatever its input.
#ifndef KR_FUZZ_UTIL_H
#define KR_FUZZ_UTIL_H

#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "features/features.h"
#include "kivrane.h"
#include "kivrane_doc.h"
#include "kivrane_kr.h"

// Stops the run with a message; libFuzzer then saves the input.
#define KR_FUZZ_CHECK(cond, ...)                                                                                \
    do {                                                                                                        \
        if (!(cond)) {                                                                                          \
            fprintf(stderr, "invariant broken at %s:%d: %s\n  ", __FILE__, __LINE__, #cond);                    \
            fprintf(stderr, __VA_ARGS__);                                                                       \
            fprintf(stderr, "\n  last error: \"%s\"\n", json_last_error());                                      \
            abort();                                                                                            \
        }                                                                                                       \
    } while (0)

// The input cut at NUL bytes into exactly n texts (missing ones empty, the
// last one holding everything after the (n-1)-th NUL up to the next NUL):
// the library takes NUL-terminated texts, so a NUL can separate them.
inline std::vector<std::string> kr_fuzz_split(const uint8_t *data, size_t size, size_t n) {
    std::vector<std::string> parts(n);
    size_t k = 0;
    for (size_t i = 0; i < size && k < n; i++) {
        if (data[i] == 0)
            k++;
        else
            parts[k] += (char)data[i];
    }
    return parts;
}

// What a descriptor route writes, through a memory file: route(fd) runs and
// its result goes to *result.
template <typename Route> std::string kr_fuzz_route_text(Route route, long long *result) {
    int fd = memfd_create("kr_fuzz_route", 0);
    KR_FUZZ_CHECK(fd >= 0, "no memory file");
    *result = route(fd);
    std::string text;
    off_t end = lseek(fd, 0, SEEK_END);
    text.resize(end > 0 ? (size_t)end : 0);
    if (end > 0) KR_FUZZ_CHECK(pread(fd, &text[0], text.size(), 0) == end, "short read of a route's text");
    close(fd);
    return text;
}

inline std::string kr_fuzz_error() { return json_last_error(); }

// A text result: never NULL; "" comes with a message unless silent_ok.
inline std::string kr_fuzz_text(const char *what, const char *t, bool silent_ok = false) {
    KR_FUZZ_CHECK(t != nullptr, "%s returned NULL", what);
    if (!*t && !silent_ok) KR_FUZZ_CHECK(*json_last_error(), "%s returned \"\" without a message", what);
    return t;
}

// An int result: 0, or -1 with a message.
inline int kr_fuzz_rc(const char *what, int rc) {
    KR_FUZZ_CHECK(rc == 0 || rc == -1, "%s returned %d", what, rc);
    if (rc == -1) KR_FUZZ_CHECK(*json_last_error(), "%s returned -1 without a message", what);
    return rc;
}

// The current document, minified, every byte and number kept as it is ("" when
// none is loaded). Strings put in by a path key or a CSV field need not be
// UTF-8, and a CSV field can make a non-finite number; the strict writers of
// the entry points refuse both, without a message.
inline std::string kr_fuzz_doc() {
    if (!kr_doc_ensure()) return "";
    size_t len = 0;
    char *t = yyjson_mut_write_opts(kr_doc_mut(), YYJSON_WRITE_ALLOW_INVALID_UNICODE | YYJSON_WRITE_ALLOW_INF_AND_NAN, nullptr,
                                    &len, nullptr);
    KR_FUZZ_CHECK(t != nullptr, "the current document cannot be written");
    std::string s(t, len);
    free(t);
    return s;
}

// Whether the strict writer refuses the current document (see above).
inline bool kr_fuzz_doc_unprintable() {
    if (!kr_doc_ensure()) return false;
    char *t = yyjson_mut_write(kr_doc_mut(), 0, nullptr);
    free(t);
    return t == nullptr;
}

// json_format(mode): "" only with a message, or silently for a document the
// strict writer refuses.
inline std::string kr_fuzz_format(const char *mode) {
    const char *t = json_format(mode);
    return kr_fuzz_text("json_format", t, kr_fuzz_doc_unprintable() && !*json_last_error());
}

// text read strictly and written minified, as the library writes values;
// "" when it is not strict JSON.
inline std::string kr_fuzz_canonical(const std::string &text) {
    yyjson_doc *d = yyjson_read(text.data(), text.size(), 0);
    if (!d) return "";
    size_t len = 0;
    char *t = yyjson_write(d, 0, &len);
    yyjson_doc_free(d);
    if (!t) return "";
    std::string s(t, len);
    free(t);
    return s;
}

// What kr_fuzz_load loads when its text is not JSON.
const char *const kr_fuzz_fixed_doc = R"({"a":{"b":[1,2,{"c":"x"}]},"d":[[],{}],"e":"s","f":[{"g":1},{"g":"h"}]})";

// Loads text, or a small fixed document when text is not JSON; an empty text
// leaves no document at all.
inline void kr_fuzz_load(const std::string &text) {
    if (text.empty()) {
        kr_doc_reset();
        return;
    }
    if (json_parse(text.c_str()) == 0) return;
    KR_FUZZ_CHECK(json_parse(kr_fuzz_fixed_doc) == 0, "the fixed document does not load");
}

// ---- a handle against the default document ----

// One side of a twin run: the default document through the json_ calls (d
// NULL) or a handle through the kivrane_ calls, and a log of every outcome
// its calls gave, so that the two sides' logs can be compared whole.
struct kr_fuzz_side {
    kivrane_doc *d = nullptr;
    std::string log;

    const char *error() const { return d ? kivrane_error(d) : json_last_error(); }
    int code() const { return d ? kivrane_error_code(d) : json_last_error_code(); }
    // A call's result, then the message and code it left.
    void note(long long r) {
        log += std::to_string(r);
        after();
    }
    void note(const char *t) {
        if (t)
            log.append("\"").append(t).append("\"");
        else
            log += "NULL";
        after();
    }
    void after() {
        log.append(" | ").append(error()).append(" | ").append(std::to_string(code())).append("\n");
    }
    // What route(fd) writes to a descriptor, and its result.
    template <typename Route> void note_route(Route route) {
        long long r = 0;
        log += kr_fuzz_route_text(route, &r);
        note(r);
    }
    // The side's current document, every byte kept (kr_fuzz_doc).
    void note_doc() {
        kr_scope in(d ? d : &kr_default_doc);
        log.append("doc ").append(kr_fuzz_doc()).append("\n");
    }
};

// KR_FUZZ_ON(side, VERB, args...) is json_VERB(args...) on the default
// document and kivrane_VERB(d, args...) on a handle.
#define KR_FUZZ_ON(s, verb, ...) ((s).d ? kivrane_##verb((s).d, __VA_ARGS__) : json_##verb(__VA_ARGS__))
#define KR_FUZZ_ON0(s, verb) ((s).d ? kivrane_##verb((s).d) : json_##verb())

// kr_fuzz_load on one side: the text, else the fixed document, or no
// document for an empty text (which a get then says).
inline void kr_fuzz_load_on(kr_fuzz_side &s, const std::string &text) {
    if (text.empty()) {
        KR_FUZZ_ON0(s, unload);
        s.note(KR_FUZZ_ON(s, get, "$"));
        return;
    }
    int rc = KR_FUZZ_ON(s, parse, text.c_str());
    s.note(rc);
    if (rc != 0) s.note(KR_FUZZ_ON(s, parse, kr_fuzz_fixed_doc));
}

// A row callback that writes every field of each row into the side's log.
inline int kr_fuzz_log_row(void *ctx, const kivrane_row *r) {
    std::string &log = *(std::string *)ctx;
    log += "row " + std::to_string(r->kind);
    const char *p[] = {r->path, r->key, r->value, r->a, r->b};
    size_t n[] = {r->path_len, r->key_len, r->value_len, r->a_len, r->b_len};
    for (int i = 0; i < 5; i++) {
        log += '\t';
        if (p[i])
            log.append(p[i], n[i]);
        else
            log += n[i] ? "(NULL with a length)" : "(none)";
    }
    log += '\n';
    return 0;
}

// A handle and the default document give the same results, messages, codes,
// rows, descriptor texts and documents for the same calls: calls(side) runs
// on the default document, then on a handle, and the logs must match. The
// calls begin with one that sets the error text (a load, or a call that
// fails the same way on both), since each document keeps what earlier runs
// left. The handle is made at the first run and kept, as the default
// document is (so an input run alone meets a new one): a new handle makes
// its row tables at its first calls, which under the sanitizers costs tens
// of milliseconds, as calloc fills them.
template <typename Calls> void kr_fuzz_twins(const char *what, Calls calls) {
    static kivrane_doc *kept = kivrane_doc_new();
    kr_fuzz_side flat, own;
    calls(flat);
    if (!kept) return; // memory ran out: nothing to compare
    own.d = kept;
    calls(own);
    if (flat.log == own.log) return;
    // The first line that differs, with its number, on each side.
    size_t at = 0, line = 1;
    while (at < flat.log.size() && at < own.log.size() && flat.log[at] == own.log[at]) line += flat.log[at++] == '\n';
    size_t from = at ? flat.log.rfind('\n', at - 1) : std::string::npos;
    from = from == std::string::npos ? 0 : from + 1;
    auto line_of = [from](const std::string &log) { return log.substr(from, log.find('\n', from) - from).substr(0, 400); };
    KR_FUZZ_CHECK(flat.log == own.log, "%s: a handle gave another outcome than the default document at line %zu:\n"
                  "  default: %s\n  handle:  %s", what, line, line_of(flat.log).c_str(), line_of(own.log).c_str());
}

#endif

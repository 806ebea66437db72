// SPDX-License-Identifier: MIT
// The uncapped routes held against the capped entry points and yyjson's own
// writer. Input, separated by NUL bytes: a document, a query, a search
// pattern, a diff target, then raw bytes that become one more string member
// and key, which need not be UTF-8.
// - json_write_fd in a single json_format mode writes json_format's text,
//   and fails exactly when json_format fails;
// - its other styles write yyjson's layout of the same document (two-space
//   pretty, pretty of the sorted copy, one tab or N spaces a level);
// - json_save_file saves the same bytes (on some inputs: it syncs the disk);
// - query results, search hits, diff entries and flattened leaves as rows:
//   the table's rows where the table is complete and nothing in it is cut,
//   and every row's path, read back through json_get_long_path and
//   json_get_fd (keys of any length, any number of steps), gives the row's value
//   (in documents without duplicate keys, where a path names one value);
// - the flattened object is json_flatten's text where that is complete;
// - a root array printed in stretches (json_write_range_fd) joins into the
//   whole print;
// - a handle writes what the default document writes on every route, and
//   gives its callbacks the same rows.
#include <sys/mman.h>
#include <unistd.h>

#include "output/member_order.h"
#include "fuzz_util.h"
#include "kivrane_stream.h"

namespace {

int out_fd = -1;

// What write(out_fd) wrote; its result in *rc.
template <typename F> std::string captured(F write, int *rc) {
    if (out_fd < 0) out_fd = memfd_create("kr_stream_fuzz", 0);
    KR_FUZZ_CHECK(out_fd >= 0, "no memory file");
    KR_FUZZ_CHECK(ftruncate(out_fd, 0) == 0 && lseek(out_fd, 0, SEEK_SET) == 0, "cannot empty the memory file");
    *rc = kr_fuzz_rc("the route", write(out_fd));
    off_t size = lseek(out_fd, 0, SEEK_END);
    std::string out((size_t)size, '\0');
    if (size) KR_FUZZ_CHECK(pread(out_fd, &out[0], (size_t)size, 0) == size, "short read");
    return out;
}

std::string written(const char *style, int *rc) {
    return captured([style](int fd) { return json_write_fd(fd, style); }, rc);
}

// yyjson's text of the current document or its sorted copy; "" when refused.
std::string yyjson_text(yyjson_write_flag flags, bool sorted) {
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc_mut());
    yyjson_doc *copy = sorted ? kr_sorted_copy_doc(root) : nullptr;
    KR_FUZZ_CHECK(!sorted || copy, "no sorted copy");
    size_t len = 0;
    char *t = sorted ? yyjson_write(copy, flags, &len) : yyjson_mut_val_write_opts(root, flags, nullptr, &len, nullptr);
    std::string s = t ? std::string(t, len) : "";
    free(t);
    yyjson_doc_free(copy);
    return s;
}

// The minified sorted text of v built object by object through the order
// with no memory of earlier objects, so that a fault in that memory (an
// order reused for an object whose keys differ) shows against it. Empty for
// a document deeper than the stack here allows.
bool sorted_by_each(yyjson_val *v, std::string *out, size_t depth) {
    if (depth > 400) return false;
    if (yyjson_is_obj(v)) {
        kr_vec<kr_imut_member> members;
        KR_FUZZ_CHECK(kr_sorted_members(v, &members), "no memory to sort");
        *out += '{';
        for (size_t i = 0; i < members.len; i++) {
            if (i) *out += ',';
            if (!sorted_by_each(members.data[i].key, out, depth + 1)) return false;
            *out += ':';
            if (!sorted_by_each(members.data[i].val, out, depth + 1)) return false;
        }
        *out += '}';
    } else if (yyjson_is_arr(v)) {
        *out += '[';
        size_t i, n;
        yyjson_val *e;
        yyjson_arr_foreach(v, i, n, e) {
            if (i) *out += ',';
            if (!sorted_by_each(e, out, depth + 1)) return false;
        }
        *out += ']';
    } else {
        size_t len = 0;
        char *t = yyjson_val_write(v, 0, &len);
        if (!t) return false;
        out->append(t, len);
        free(t);
    }
    return true;
}

// Four-space pretty text with each level's indentation replaced by unit.
std::string reindent(const std::string &pretty, const std::string &unit) {
    std::string out;
    size_t i = 0;
    while (i < pretty.size()) {
        size_t spaces = 0;
        while (i + spaces < pretty.size() && pretty[i + spaces] == ' ') spaces++;
        for (size_t l = 0; l < spaces / 4; l++) out += unit;
        i += spaces;
        size_t nl = pretty.find('\n', i);
        if (nl == std::string::npos) nl = pretty.size() - 1;
        out.append(pretty, i, nl + 1 - i);
        i = nl + 1;
    }
    return out;
}

// Adds the raw bytes as a string to the root container, as a value and as a key.
void add_raw(const std::string &raw) {
    yyjson_mut_doc *d = kr_doc_mut();
    yyjson_mut_val *root = yyjson_mut_doc_get_root(d);
    yyjson_mut_val *s = yyjson_mut_strncpy(d, raw.data(), raw.size());
    KR_FUZZ_CHECK(s, "no memory for a string");
    if (yyjson_mut_is_arr(root)) {
        KR_FUZZ_CHECK(yyjson_mut_arr_append(root, s), "append failed");
    } else if (yyjson_mut_is_obj(root)) {
        KR_FUZZ_CHECK(yyjson_mut_obj_add(root, s, yyjson_mut_strncpy(d, raw.data(), raw.size())), "add failed");
    }
}

void document_out(bool save) {
    int rc = 0;
    written("pretty", &rc);
    if (!kr_doc_ensure()) {
        KR_FUZZ_CHECK(rc == -1 && kr_fuzz_error() == "no document loaded", "wrote without a document");
        return;
    }
    for (const char *mode : {"pretty", "minify", "sorted"}) {
        std::string want = kr_fuzz_format(mode);
        std::string got = written(mode, &rc);
        if (want.empty()) {
            KR_FUZZ_CHECK(rc == -1, "%s: json_format failed, json_write_fd did not", mode);
            continue;
        }
        KR_FUZZ_CHECK(rc == 0, "%s: json_format printed, json_write_fd failed", mode);
        KR_FUZZ_CHECK(got == want, "%s: json_write_fd wrote\n  %s\n  json_format gave\n  %s", mode, got.c_str(),
                      want.c_str());
    }
    // A root array printed in three stretches joins into the whole print.
    yyjson_val *iroot = kr_doc_imut() ? yyjson_doc_get_root(kr_doc_imut()) : nullptr;
    if (iroot && yyjson_is_arr(iroot)) {
        long long n = (long long)yyjson_arr_size(iroot), half = n / 2;
        for (const char *style : {"pretty,newline", "minify", "sort-keys,tab"}) {
            std::string want = written(style, &rc);
            if (rc != 0) continue;
            int r1, r2, r3;
            std::string got = captured([&](int fd) { return json_write_range_fd(fd, "$", -1, half, style); }, &r1);
            got += captured([&](int fd) { return json_write_range_fd(fd, "$", half, n, style); }, &r2);
            got += captured([&](int fd) { return json_write_range_fd(fd, "$", n, -1, style); }, &r3);
            KR_FUZZ_CHECK(r1 == 0 && r2 == 0 && r3 == 0 && got == want,
                          "%s: stretches cut at %lld joined into\n  %s\n  json_write_fd wrote\n  %s", style, half,
                          got.c_str(), want.c_str());
        }
    }
    // The sorted form of the loaded document against the order taken object
    // by object (json_format reads the loaded form while it is unchanged).
    if (kr_doc_imut()) {
        std::string each;
        std::string sorted = kr_fuzz_format("sorted");
        if (!sorted.empty() && sorted_by_each(yyjson_doc_get_root(kr_doc_imut()), &each, 0))
            KR_FUZZ_CHECK(sorted == each, "sorted: json_format gave\n  %s\n  object by object\n  %s", sorted.c_str(),
                          each.c_str());
    }
    std::string pretty = yyjson_text(YYJSON_WRITE_PRETTY, false);
    if (pretty.empty()) return;
    std::string sorted_pretty = yyjson_text(YYJSON_WRITE_PRETTY, true);
    struct {
        const char *style;
        std::string want;
    } cases[] = {
        {"pretty,indent=2,newline", yyjson_text(YYJSON_WRITE_PRETTY_TWO_SPACES, false) + "\n"},
        {"indent=0", reindent(pretty, "")},
        {"tab", reindent(pretty, "\t")},
        {"indent=7", reindent(pretty, "       ")},
        {"sort-keys", sorted_pretty},
        {"sort-keys,indent=2", yyjson_text(YYJSON_WRITE_PRETTY_TWO_SPACES, true)},
        {"sort-keys,tab", reindent(sorted_pretty, "\t")},
    };
    for (const auto &c : cases) {
        std::string got = written(c.style, &rc);
        KR_FUZZ_CHECK(rc == 0 && got == c.want, "%s: json_write_fd wrote\n  %s\n  yyjson gave\n  %s", c.style,
                      got.c_str(), c.want.c_str());
    }
    if (!save) return; // its fsync costs more than the rest of a run
    char path[] = "/tmp/kr_stream_fuzz_XXXXXX";
    int fd = mkstemp(path);
    KR_FUZZ_CHECK(fd >= 0, "no temporary file");
    close(fd);
    KR_FUZZ_CHECK(json_save_file(path, "sorted") == 0, "json_save_file failed");
    size_t len = 0;
    char *saved = kr_read_file(path, &len);
    unlink(path);
    KR_FUZZ_CHECK(saved && std::string(saved, len) == json_format("sorted"), "json_save_file saved another text");
    free(saved);
}

// ---- rows ----

std::string minified(yyjson_val *v) {
    size_t len = 0;
    char *t = yyjson_val_write_opts(v, 0, nullptr, &len, nullptr);
    KR_FUZZ_CHECK(t, "a row's value cannot be written");
    std::string s(t, len);
    free(t);
    return s;
}

struct rows {
    std::vector<yyjson_doc *> docs;
    ~rows() {
        for (auto *d : docs) yyjson_doc_free(d);
    }
    yyjson_val *get(size_t i, const char *field) const { return yyjson_obj_get(yyjson_doc_get_root(docs[i]), field); }
    std::string text(size_t i, const char *field) const {
        yyjson_val *v = get(i, field);
        KR_FUZZ_CHECK(yyjson_is_str(v), "row field %s is not a string", field);
        return std::string(yyjson_get_str(v), yyjson_get_len(v));
    }
};

// Runs a row route; false when it failed (with a message). Checks that the
// text is one JSON object per line, as many as counted.
template <typename F> bool run_rows(F route, rows *out, const char *fields) {
    int rc = 0;
    long long n = -2;
    std::string text = captured(
        [&](int fd) {
            n = route(fd);
            return n < 0 ? -1 : 0;
        },
        &rc);
    if (n < 0) return false;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        KR_FUZZ_CHECK(nl != std::string::npos, "rows do not end in a line feed");
        yyjson_doc *d = yyjson_read(text.data() + at, nl - at, 0);
        KR_FUZZ_CHECK(d && yyjson_is_obj(yyjson_doc_get_root(d)), "a line is no JSON object");
        out->docs.push_back(d);
        std::string keys;
        yyjson_obj_iter it = yyjson_obj_iter_with(yyjson_doc_get_root(d));
        while (yyjson_val *k = yyjson_obj_iter_next(&it)) keys += (keys.empty() ? "" : ",") + std::string(yyjson_get_str(k));
        KR_FUZZ_CHECK(keys == fields, "row fields %s, not %s", keys.c_str(), fields);
        at = nl + 1;
    }
    KR_FUZZ_CHECK((long long)out->docs.size() == n, "%zu rows, %lld counted", out->docs.size(), n);
    return true;
}

// Whether every key of the document is one a plain path step names (so the
// table's paths and the rows' are the same text), and none repeats in its
// object (so every path names one value).
void key_kinds(yyjson_val *root, bool *plain, bool *unique) {
    *plain = *unique = true;
    yyjson_val *end = unsafe_yyjson_get_next(root);
    for (yyjson_val *v = root; v < end; v++) {
        if (!yyjson_is_obj(v)) continue;
        yyjson_obj_iter it = yyjson_obj_iter_with(v);
        std::vector<std::string> seen;
        while (yyjson_val *k = yyjson_obj_iter_next(&it)) {
            std::string key(yyjson_get_str(k), yyjson_get_len(k));
            // A key the step writer quotes has another text in the rows.
            if (kr_key_step_size(key.data(), key.size()) != key.size() + 1) *plain = false;
            for (const auto &s : seen)
                if (s == key) *unique = false;
            seen.push_back(key);
        }
    }
}

void reads_back(const std::string &path, yyjson_val *value, const char *what) {
    std::string got = kr_fuzz_text("json_get_long_path", json_get_long_path(path.c_str()), true);
    std::string want = minified(value);
    KR_FUZZ_CHECK(got == want, "%s row path %s reads back %s, not %s", what, path.c_str(), got.c_str(), want.c_str());
    int rc = 0;
    std::string fd_got = captured([&](int fd) { return json_get_fd(fd, path.c_str(), "minify"); }, &rc);
    KR_FUZZ_CHECK(rc == 0 && fd_got == want, "%s row path %s reads back through json_get_fd as %s, not %s", what,
                  path.c_str(), fd_got.c_str(), want.c_str());
}

void rows_out(const std::string &query, const std::string &pattern, const std::string &target) {
    if (!kr_doc_ensure() || kr_fuzz_doc_unprintable()) return;
    yyjson_doc *snap = kr_doc_snapshot();
    KR_FUZZ_CHECK(snap, "no snapshot");
    bool plain, unique;
    key_kinds(yyjson_doc_get_root(snap), &plain, &unique);
    yyjson_doc_free(snap);

    // Query results.
    int qrc = json_query(query.c_str());
    std::string qerr = kr_fuzz_error();
    rows q;
    bool qok = run_rows([&](int fd) { return json_query_fd(fd, query.c_str()); }, &q, "path,value");
    KR_FUZZ_CHECK(qok == (qrc == 0), "json_query gave %d, json_query_fd %s", qrc, qok ? "rows" : "none");
    if (!qok) KR_FUZZ_CHECK(kr_fuzz_error() == qerr, "query messages differ: %s", qerr.c_str());
    if (qok && q.docs.size() < 4000) {
        KR_FUZZ_CHECK((int)q.docs.size() == json_query_count(), "%zu rows, %d results", q.docs.size(), json_query_count());
        for (size_t i = 0; i < q.docs.size(); i++) {
            std::string value = minified(q.get(i, "value")), path = q.text(i, "path");
            if (value.size() < 12287)
                KR_FUZZ_CHECK(value == json_query_field((int)i, "value"), "query row %zu value differs", i);
            if (plain && path.size() < 4000)
                KR_FUZZ_CHECK(path == json_query_field((int)i, "path"), "query row %zu path differs", i);
        }
    }
    // Steps and filters pick values of the document; length and map make new ones.
    bool picks = query.find("length") == std::string::npos && query.find("map") == std::string::npos;
    if (qok && unique && picks)
        for (size_t i = 0; i < q.docs.size(); i++) reads_back(q.text(i, "path"), q.get(i, "value"), "query");

    // Search hits.
    for (const char *mode : {"key", "value", "both"}) {
        int src = json_search(mode, pattern.c_str());
        rows h;
        bool hok = run_rows([&](int fd) { return json_search_fd(fd, mode, pattern.c_str()); }, &h, "path,key,value");
        KR_FUZZ_CHECK(hok == (src == 0), "json_search and json_search_fd disagree");
        if (!hok) continue;
        if (h.docs.size() < 10000) {
            KR_FUZZ_CHECK((int)h.docs.size() == json_search_count(), "%zu rows, %d hits", h.docs.size(),
                          json_search_count());
            for (size_t i = 0; i < h.docs.size(); i++) {
                std::string key = h.text(i, "key"), path = h.text(i, "path");
                yyjson_val *v = h.get(i, "value");
                std::string value = key.empty() ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : minified(v);
                if (plain && path.size() < 4000)
                    KR_FUZZ_CHECK(path == json_search_field((int)i, "path"), "search row %zu path differs", i);
                if (key.size() < 511 && key.find('\0') == std::string::npos)
                    KR_FUZZ_CHECK(key == json_search_field((int)i, "key"), "search row %zu key differs", i);
                if (value.size() < 4000 && value.find('\0') == std::string::npos)
                    KR_FUZZ_CHECK(value == json_search_field((int)i, "value"), "search row %zu value differs", i);
            }
        }
        if (unique)
            for (size_t i = 0; i < h.docs.size(); i++) reads_back(h.text(i, "path"), h.get(i, "value"), "search");
    }

    // Diff entries. Paths of added members hold the target's keys too.
    bool target_plain = plain, target_unique;
    if (yyjson_doc *t = yyjson_read(target.data(), target.size(), 0)) {
        key_kinds(yyjson_doc_get_root(t), &target_plain, &target_unique);
        target_plain = target_plain && plain;
        yyjson_doc_free(t);
    }
    int drc = json_diff(target.c_str());
    rows d;
    bool dok = run_rows([&](int fd) { return json_diff_fd(fd, target.c_str()); }, &d, "path,type,a,b");
    KR_FUZZ_CHECK(dok == (drc == 0), "json_diff and json_diff_fd disagree");
    if (dok && d.docs.size() < 10000) {
        KR_FUZZ_CHECK((int)d.docs.size() == json_diff_count(), "%zu rows, %d entries", d.docs.size(), json_diff_count());
        for (size_t i = 0; i < d.docs.size(); i++) {
            std::string type = d.text(i, "type"), path = d.text(i, "path");
            KR_FUZZ_CHECK(type == json_diff_field((int)i, "type"), "diff row %zu type differs", i);
            if (target_plain && path.size() < 4000)
                KR_FUZZ_CHECK(path == json_diff_field((int)i, "path"), "diff row %zu path differs", i);
            std::string a = type == "added" ? "" : minified(d.get(i, "a"));
            std::string b = type == "removed" ? "" : minified(d.get(i, "b"));
            if (a.size() < 4000) KR_FUZZ_CHECK(a == json_diff_field((int)i, "a"), "diff row %zu a differs", i);
            if (b.size() < 4000) KR_FUZZ_CHECK(b == json_diff_field((int)i, "b"), "diff row %zu b differs", i);
        }
    }
    if (dok && unique)
        for (size_t i = 0; i < d.docs.size(); i++)
            if (d.text(i, "type") != "added") reads_back(d.text(i, "path"), d.get(i, "a"), "diff");

    // Flattened leaves and the flattened object.
    std::string flat = kr_fuzz_text("json_flatten", json_flatten());
    int rc = 0;
    std::string object = captured([](int fd) { return json_flatten_object_fd(fd) < 0 ? -1 : 0; }, &rc);
    KR_FUZZ_CHECK(rc == 0, "json_flatten_object_fd failed");
    rows f;
    KR_FUZZ_CHECK(run_rows([](int fd) { return json_flatten_fd(fd); }, &f, "path,value"), "json_flatten_fd failed");
    bool whole = f.docs.size() < 10000;
    for (size_t i = 0; whole && i < f.docs.size(); i++) whole = f.text(i, "path").size() < 4000;
    if (plain && whole)
        KR_FUZZ_CHECK(object == flat + "\n", "the flattened objects differ:\n  %s\n  %s", object.c_str(), flat.c_str());
    if (unique)
        for (size_t i = 0; i < f.docs.size(); i++) reads_back(f.text(i, "path"), f.get(i, "value"), "flatten");
}

// The descriptor routes and the callbacks, on one side of a twin run.
void route_calls(kr_fuzz_side &s, const std::vector<std::string> &in) {
    kr_fuzz_load_on(s, in[0]);
    const char *q = in[1].empty() ? "$" : in[1].c_str(), *p = in[2].empty() ? "a" : in[2].c_str(),
               *t = in[3].empty() ? "{}" : in[3].c_str();
    for (const char *style : {"minify", "pretty", "sorted", "pretty,indent=2,newline", "indent=0", "sort-keys,tab"})
        s.note_route([&s, style](int fd) { return KR_FUZZ_ON(s, write_fd, fd, style); });
    s.note_route([&s, q](int fd) { return KR_FUZZ_ON(s, get_fd, fd, q, "minify"); });
    s.note_route([&s, q](int fd) { return KR_FUZZ_ON(s, write_range_fd, fd, q, 0, 1, "pretty,sort-keys"); });
    s.note_route([&s, q](int fd) { return KR_FUZZ_ON(s, query_fd, fd, q); });
    s.note(KR_FUZZ_ON(s, query_each, q, kr_fuzz_log_row, &s.log));
    s.note_route([&s, p](int fd) { return KR_FUZZ_ON(s, search_fd, fd, "both", p); });
    s.note(KR_FUZZ_ON(s, search_each, "both", p, kr_fuzz_log_row, &s.log));
    s.note_route([&s, t](int fd) { return KR_FUZZ_ON(s, diff_fd, fd, t); });
    s.note(KR_FUZZ_ON(s, diff_each, t, kr_fuzz_log_row, &s.log));
    s.note_route([&s, t](int fd) { return KR_FUZZ_ON(s, diff_patch_fd, fd, t); });
    s.note_route([&s](int fd) { return KR_FUZZ_ON(s, flatten_fd, fd); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> in = kr_fuzz_split(data, size, 5);
    kr_fuzz_twins("the descriptor routes and callbacks", [&in](kr_fuzz_side &s) { route_calls(s, in); });
    kr_fuzz_load(in[0]);
    bool save = size % 64 == 0;
    document_out(save);
    rows_out(in[1].empty() ? "$" : in[1], in[2].empty() ? "a" : in[2], in[3].empty() ? "{}" : in[3]);
    if (kr_doc_ensure() && !in[4].empty()) {
        add_raw(in[4]);
        document_out(save);
        rows_out("$[]", "a", "[]");
    }
    return 0;
}

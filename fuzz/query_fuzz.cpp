// SPDX-License-Identifier: MIT
// A query text and a document (separated by a NUL byte; a fixed document when
// the second text is no JSON) through json_query and its readers. A failed
// query leaves no results; results have "$" paths and JSON values, and the
// raw array holds exactly them; a query never changes the document, and run
// again gives the same outcome; the same value loaded again gives the same
// outcome, its callback the rows of the results, and a handle holding it
// what the default document gives.
#include "fuzz_util.h"
#include "kivrane_doc.h"
#include "query.h"

namespace {

// Counts the rows a callback is given.
int count_row(void *ctx, const kivrane_row *) {
    ++*(long long *)ctx;
    return 0;
}

// The query's every reader and route on one side of a twin run, on the
// document's text (as kr_fuzz_doc writes it; a text that does not load
// again stops the run there on both sides).
void query_calls(kr_fuzz_side &s, const std::string &doc, const std::string &query) {
    int rc = KR_FUZZ_ON(s, parse, doc.c_str());
    s.note(rc);
    if (rc != 0) return;
    const char *q = query.c_str();
    s.note(KR_FUZZ_ON(s, query, q));
    int n = KR_FUZZ_ON0(s, query_count);
    s.note(n);
    s.note(KR_FUZZ_ON0(s, query_raw));
    for (int i = 0; i < n && i < 8; i++)
        for (const char *f : {"path", "value"}) s.note(KR_FUZZ_ON(s, query_field, i, f));
    s.note(KR_FUZZ_ON(s, query_each, q, kr_fuzz_log_row, &s.log));
    s.note_route([&s, q](int fd) { return KR_FUZZ_ON(s, query_fd, fd, q); });
    // Run again, the kept program gives the same.
    s.note(KR_FUZZ_ON(s, query, q));
    s.note(KR_FUZZ_ON0(s, query_raw));
}

const char *const kDoc = R"({"items":[{"name":"a","price":5},{"name":"b","price":15},{"name":"c"}],)"
                         R"("tags":["x","yy"],"n":null,"deep":[[1,[2,[3]]],{"k":{"k":{"k":"v"}}}]})";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> in = kr_fuzz_split(data, size, 2);
    const std::string &query = in[0];
    if (in[1].empty() || json_parse(in[1].c_str()) != 0)
        KR_FUZZ_CHECK(json_parse(kDoc) == 0, "the fixed document does not load");
    std::string before = kr_fuzz_doc();

    // Every member key of the root object, as a quoted step, selects that
    // member: the same value as json_get of the key written as a path step.
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc_mut()), *key;
    yyjson_mut_obj_iter it = yyjson_mut_obj_iter_with(yyjson_mut_is_obj(root) ? root : nullptr);
    for (size_t seen = 0; seen < 16 && (key = yyjson_mut_obj_iter_next(&it)); seen++) {
        const char *k = yyjson_mut_get_str(key);
        size_t len = yyjson_mut_get_len(key);
        if (len >= KR_QSTR_SIZE) continue; // longer than a quoted key may be
        // The key as a JSON string, by yyjson's writer rather than ours.
        yyjson_mut_doc *one = yyjson_mut_doc_new(nullptr);
        if (!one) continue;
        yyjson_mut_doc_set_root(one, yyjson_mut_strn(one, k, len));
        char *lit = yyjson_mut_write(one, 0, nullptr);
        yyjson_mut_doc_free(one);
        if (!lit) continue;
        std::string q = std::string("$[") + lit + "]";
        free(lit);
        std::string path(1 + kr_key_step_size(k, len), '$');
        kr_key_step_put(&path[1], k, len);
        std::string want = kr_fuzz_text("json_get of a member", json_get(path.c_str()), true);
        KR_FUZZ_CHECK(kr_fuzz_rc("json_query", json_query(q.c_str())) == 0, "quoted key query %s failed", q.c_str());
        KR_FUZZ_CHECK(json_query_count() == 1, "quoted key query %s gave %d results", q.c_str(), json_query_count());
        std::string raw = json_query_raw();
        KR_FUZZ_CHECK(want.empty() || raw == "[" + want + "]", "quoted key query %s gave %s, json_get %s", q.c_str(),
                      raw.c_str(), want.c_str());
    }

    int rc = kr_fuzz_rc("json_query", json_query(query.c_str()));
    std::string err = kr_fuzz_error();
    int code = json_last_error_code();
    int n = json_query_count();
    KR_FUZZ_CHECK(kr_fuzz_doc() == before, "json_query changed the document");
    // The same text again runs the program kept from the first run (a
    // failure is read again): the same code, message and results.
    std::string first = json_query_raw();
    KR_FUZZ_CHECK(json_query(query.c_str()) == rc && kr_fuzz_error() == err && json_query_count() == n &&
                      first == json_query_raw(),
                  "the query run again gave another outcome than its first run");
    // The same calls on a handle loaded with the same value give the same,
    // and, where the value loads again, the same as here.
    kr_fuzz_twins("the query", [&before, &query](kr_fuzz_side &s) { query_calls(s, before, query); });
    if (json_parse(before.c_str()) == 0) {
        KR_FUZZ_CHECK(json_query(query.c_str()) == rc && kr_fuzz_error() == err && json_last_error_code() == code &&
                          json_query_count() == n && first == json_query_raw(),
                      "the value loaded again gave another outcome than the document");
        long long each = 0, given = json_query_each(query.c_str(), count_row, &each);
        KR_FUZZ_CHECK(given == each || (given < 0 && rc != 0), "%lld callback rows, %lld counted", given, each);
        KR_FUZZ_CHECK(rc != 0 || each >= n, "%lld callback rows for %d results", each, n);
    }
    KR_FUZZ_CHECK(json_query(query.c_str()) == rc && json_query_count() == n, "the query's results did not come back");
    if (rc != 0) {
        KR_FUZZ_CHECK(n == 0, "a failed query left %d results", n);
        KR_FUZZ_CHECK(std::string(json_query_raw()) == "[]", "a failed query left a raw array");
        return 0;
    }
    KR_FUZZ_CHECK(n >= 0 && n <= 4000, "result count %d", n);
    if (!err.empty())
        KR_FUZZ_CHECK(err == "out of memory (query result)" || err == "internal: result reparse failed",
                      "a query that succeeded left \"%s\"", err.c_str());

    std::string raw = kr_fuzz_text("json_query_raw", json_query_raw());
    yyjson_doc *d = yyjson_read(raw.data(), raw.size(), 0);
    KR_FUZZ_CHECK(d && yyjson_arr_size(yyjson_doc_get_root(d)) == (size_t)n, "raw array %s for %d results",
                  raw.c_str(), n);
    for (int i = 0; i < n; i++) {
        std::string path = json_query_field(i, "path"), value = json_query_field(i, "value");
        KR_FUZZ_CHECK(!path.empty() && path[0] == '$', "result %d at path %s", i, path.c_str());
        size_t len = 0;
        char *want = yyjson_val_write(yyjson_arr_get(yyjson_doc_get_root(d), (size_t)i), 0, &len);
        KR_FUZZ_CHECK(want && value == std::string(want, len).substr(0, 12287), "result %d value %s, raw %s", i,
                      value.c_str(), want ? want : "<none>");
        free(want);
    }
    yyjson_doc_free(d);
    return 0;
}

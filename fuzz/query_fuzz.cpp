// SPDX-License-Identifier: MIT
// A query text and a document (separated by a NUL byte; a fixed document when
// the second text is no JSON) through json_query and its readers. A failed
// query leaves no results; results have "$" paths and JSON values, and the
// raw array holds exactly them; a query never changes the document, and run
// again gives the same outcome; a document of its own holding the same value
// gives the same outcome, its callback the same rows as the results.
#include "fuzz_util.h"
#include "kivrane_doc.h"
#include "query.h"

namespace {

// Each row's path and value, as "PATH\tVALUE\n".
int gather_row(void *ctx, const kivrane_row *r) {
    std::string &out = *(std::string *)ctx;
    out.append(r->path, r->path_len).append("\t").append(r->value, r->value_len).append("\n");
    return 0;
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
    // The same query on a handle loaded with the same value.
    kivrane_doc *h = kivrane_doc_new();
    if (h && kivrane_parse(h, before.c_str()) == 0) {
        int hrc = kivrane_query(h, query.c_str());
        KR_FUZZ_CHECK(hrc == rc && err == kivrane_error(h) && kivrane_error_code(h) == code &&
                          kivrane_query_count(h) == n && first == kivrane_query_raw(h),
                      "a handle gave another outcome than the default document");
        std::string rows, again;
        long long each = kivrane_query_each(h, query.c_str(), gather_row, &rows);
        long long flat = json_query_each(query.c_str(), gather_row, &again);
        KR_FUZZ_CHECK(each == flat && rows == again && kivrane_error(h) == std::string(kr_fuzz_error()),
                      "the callback rows of a handle and of the default document differ");
        KR_FUZZ_CHECK(rc != 0 || each >= n, "%lld callback rows for %d results", each, n);
    }
    kivrane_doc_free(h);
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

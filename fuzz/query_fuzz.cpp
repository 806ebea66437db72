// A query text and a document (separated by a NUL byte; a fixed document when
// the second text is no JSON) through json_query and its readers. A failed
// query leaves no results; results have "$" paths and JSON values, and the
// raw array holds exactly them; a query never changes the document.
#include "fuzz_util.h"

namespace {

const char *const kDoc = R"({"items":[{"name":"a","price":5},{"name":"b","price":15},{"name":"c"}],)"
                         R"("tags":["x","yy"],"n":null,"deep":[[1,[2,[3]]],{"k":{"k":{"k":"v"}}}]})";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> in = kr_fuzz_split(data, size, 2);
    const std::string &query = in[0];
    if (in[1].empty() || json_parse(in[1].c_str()) != 0)
        KR_FUZZ_CHECK(json_parse(kDoc) == 0, "the fixed document does not load");
    std::string before = kr_fuzz_doc();

    int rc = kr_fuzz_rc("json_query", json_query(query.c_str()));
    std::string err = kr_fuzz_error();
    int n = json_query_count();
    KR_FUZZ_CHECK(kr_fuzz_doc() == before, "json_query changed the document");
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

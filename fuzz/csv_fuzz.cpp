// SPDX-License-Identifier: MIT
// CSV text into json_from_csv and back out through json_to_csv. A failed
// import keeps the document; an imported document always exports; once
// exported, a text only shortens in round trips until it comes back byte for
// byte, since every cell then already has the type its text reads as.
#include "fuzz_util.h"

namespace {

const char *const kKept = R"({"kept":true})";

// Imports csv; on failure the document must be the one before.
int import(const std::string &csv) {
    std::string before = kr_fuzz_doc();
    int rc = kr_fuzz_rc("json_from_csv", json_from_csv(csv.c_str()));
    if (rc != 0) KR_FUZZ_CHECK(kr_fuzz_doc() == before, "a failed import changed the document");
    return rc;
}

std::string export_all() {
    KR_FUZZ_CHECK(std::string(json_root_type()) == "array", "an import made a %s", json_root_type());
    std::string csv = kr_fuzz_text("json_to_csv", json_to_csv(nullptr));
    KR_FUZZ_CHECK(kr_fuzz_error().empty(), "the export of an import left a message");
    return csv;
}

// Whether the current document (an imported table) exports as one column of
// empty cells: all its keys are one name, and the first member of each row is
// null. Its text is then a header and empty lines, which reading skips.
bool exports_only_empty_rows() {
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc), *row, *key;
    const char *name = nullptr;
    size_t name_len = 0;
    yyjson_mut_arr_iter it = yyjson_mut_arr_iter_with(root);
    while ((row = yyjson_mut_arr_iter_next(&it))) {
        yyjson_mut_obj_iter mi = yyjson_mut_obj_iter_with(row);
        bool first = true;
        while ((key = yyjson_mut_obj_iter_next(&mi))) {
            if (!name) {
                name = yyjson_mut_get_str(key);
                name_len = yyjson_mut_get_len(key);
            }
            if (yyjson_mut_get_len(key) != name_len || memcmp(yyjson_mut_get_str(key), name, name_len) != 0) return false;
            if (first && !yyjson_mut_is_null(yyjson_mut_obj_iter_get_val(key))) return false;
            first = false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string csv = kr_fuzz_split(data, size, 1)[0];
    KR_FUZZ_CHECK(json_parse(kKept) == 0, "the fixed document does not load");
    if (import(csv) != 0) return 0;
    // Every imported document prints, whatever bytes its strings hold.
    kr_fuzz_format("minify");
    // Once exported, a text changes in a round trip only by losing bytes:
    // empty rows of a table of one column go (reading skips empty lines), a
    // first column whose name begins with the bytes of a byte-order mark loses
    // them (reading skips a mark), and columns of one name become one. So the
    // text settles.
    std::string text = export_all();
    for (;;) {
        bool empty_rows = exports_only_empty_rows();
        if (import(text) != 0) {
            KR_FUZZ_CHECK(empty_rows && kr_fuzz_error() == "csv has no data rows", "an export does not import:\n%s",
                          text.c_str());
            return 0;
        }
        std::string again = export_all();
        if (again == text) return 0;
        KR_FUZZ_CHECK(again.size() < text.size(), "the round trip changed the text without shortening it:\n%s\n---\n%s",
                      text.c_str(), again.c_str());
        text = again;
    }
    return 0;
}

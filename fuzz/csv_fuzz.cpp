// CSV text into json_from_csv and back out through json_to_csv. A failed
// import keeps the document; an imported document always exports; after one
// round trip the text settles (export, import, export gives the same text,
// or after one more round when empty rows of a one-column table went), since
// every cell then already has the type its text reads as.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string csv = kr_fuzz_split(data, size, 1)[0];
    KR_FUZZ_CHECK(json_parse(kKept) == 0, "the fixed document does not load");
    if (import(csv) != 0) return 0;
    // Every imported document prints, whatever bytes its strings hold.
    kr_fuzz_format("minify");
    std::string first = export_all();
    if (import(first) != 0) return 0;
    std::string second = export_all();
    KR_FUZZ_CHECK(import(second) == 0, "the export of an import does not import:\n%s", second.c_str());
    std::string third = export_all();
    // A first column whose name begins with the bytes of a byte-order mark is
    // written unquoted, and reading skips those bytes as the mark.
    if (second.compare(0, 3, "\xEF\xBB\xBF") == 0) return 0;
    // In a table of one column a row with an empty cell is an empty line,
    // which reading skips as blank: such rows go in one more round.
    if (third != second) {
        KR_FUZZ_CHECK(import(third) == 0, "the export of an import does not import:\n%s", third.c_str());
        std::string fourth = export_all();
        KR_FUZZ_CHECK(fourth == third, "the round trip does not settle:\n%s\n---\n%s", third.c_str(), fourth.c_str());
    }
    return 0;
}

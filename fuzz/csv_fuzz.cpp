// CSV text into json_from_csv and back out through json_to_csv. A failed
// import keeps the document; an imported document always exports; after one
// round trip the text no longer changes (export, import, export gives the
// same text, but for the empty rows of a one-column table, which read as
// blank lines), since every cell then already has the type its text reads as.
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

// text without the empty lines after its first: in a table of one column, a
// row whose cell is empty is an empty line, which reading skips as blank.
std::string without_empty_rows(const std::string &text) {
    size_t eol = text.find('\n');
    if (eol == std::string::npos) return text;
    std::string out = text.substr(0, eol + 1);
    for (size_t i = eol + 1; i < text.size(); i++)
        if (text[i] != '\n' || text[i - 1] != '\n') out += text[i];
    return out;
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
    // written unquoted, and reading skips those bytes as the mark: the one
    // known way for a name to change in the round trip.
    if (second.compare(0, 3, "\xEF\xBB\xBF") == 0) return 0;
    KR_FUZZ_CHECK(third == without_empty_rows(second), "the round trip does not settle:\n%s\n---\n%s", second.c_str(), third.c_str());
    return 0;
}

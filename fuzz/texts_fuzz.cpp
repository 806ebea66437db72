// SPDX-License-Identifier: MIT
// A document and a second JSON text (separated by a NUL byte) through
// json_validate, json_diff and json_merge. The report always has its six
// rules; a diff never changes the document and its rows are well formed; a
// failed merge leaves the document as it was, and a merge with a non-object
// on either side gives the patch itself. A handle gives what the default
// document gives for each of these calls.
#include "fuzz_util.h"

namespace {

const char *const kRules[] = {"syntax", "root", "trailing", "duplicate-keys", "number-range", "depth"};

void check_report(const std::string &text, int rc) {
    yyjson_doc *d = yyjson_read(json_validate_report_json(), strlen(json_validate_report_json()), 0);
    KR_FUZZ_CHECK(d != nullptr, "the report is no JSON: %s", json_validate_report_json());
    yyjson_val *arr = yyjson_doc_get_root(d);
    KR_FUZZ_CHECK(yyjson_arr_size(arr) == 6, "the report has no six entries");
    bool all_ok = true;
    for (size_t i = 0; i < 6; i++) {
        yyjson_val *e = yyjson_arr_get(arr, i);
        KR_FUZZ_CHECK(yyjson_equals_str(yyjson_obj_get(e, "rule"), kRules[i]), "entry %zu is no %s", i, kRules[i]);
        all_ok = all_ok && yyjson_is_true(yyjson_obj_get(e, "ok"));
    }
    yyjson_doc_free(d);
    KR_FUZZ_CHECK(all_ok == (rc == 0), "result %d with a report that says %s for %s", rc, all_ok ? "ok" : "not ok",
                  text.c_str());
}

bool is_object_text(const std::string &canonical) { return !canonical.empty() && canonical[0] == '{'; }

// Validation, the diff on its three routes and both merges, on one side of
// a twin run.
void text_calls(kr_fuzz_side &s, const std::string &doc, const std::string &other) {
    const char *t = other.c_str();
    s.note(KR_FUZZ_ON(s, validate, t));
    s.note(KR_FUZZ_ON0(s, validate_report_json));
    kr_fuzz_load_on(s, doc);
    s.note(KR_FUZZ_ON(s, diff, t));
    int n = KR_FUZZ_ON0(s, diff_count);
    s.note(n);
    for (int i = 0; i < n && i < 8; i++)
        for (const char *f : {"path", "type", "a", "b"}) s.note(KR_FUZZ_ON(s, diff_field, i, f));
    s.note(KR_FUZZ_ON(s, diff_each, t, kr_fuzz_log_row, &s.log));
    s.note_route([&s, t](int fd) { return KR_FUZZ_ON(s, diff_fd, fd, t); });
    s.note(KR_FUZZ_ON(s, merge, t));
    s.note_doc();
    s.note(KR_FUZZ_ON(s, merge_patch, t));
    s.note_doc();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> in = kr_fuzz_split(data, size, 2);
    kr_fuzz_twins("validation, diff and merge", [&in](kr_fuzz_side &s) { text_calls(s, in[0], in[1]); });
    const std::string &other = in[1];
    std::string patch = kr_fuzz_canonical(other);

    int valid = kr_fuzz_rc("json_validate", json_validate(other.c_str()));
    check_report(other, valid);
    if (patch.empty()) KR_FUZZ_CHECK(valid == -1, "json_validate passed a text the strict reader refuses");

    kr_fuzz_load(in[0]);
    std::string before = kr_fuzz_doc();
    bool loaded = kr_doc_ensure();

    int rc = kr_fuzz_rc("json_diff", json_diff(other.c_str()));
    int n = json_diff_count();
    if (rc != 0) KR_FUZZ_CHECK(n == 0, "a failed diff left %d rows", n);
    if (rc == 0) KR_FUZZ_CHECK(loaded && !patch.empty(), "json_diff passed without a document or a JSON text");
    KR_FUZZ_CHECK(n >= 0 && n <= 10000, "diff count %d", n);
    for (int i = 0; i < n; i++) {
        std::string type = json_diff_field(i, "type"), a = json_diff_field(i, "a"), b = json_diff_field(i, "b");
        KR_FUZZ_CHECK(json_diff_field(i, "path")[0] == '$', "diff path %s", json_diff_field(i, "path"));
        KR_FUZZ_CHECK((type == "added" && a.empty()) || (type == "removed" && b.empty()) || type == "changed",
                      "diff row %d: %s a=%s b=%s", i, type.c_str(), a.c_str(), b.c_str());
    }
    KR_FUZZ_CHECK(kr_fuzz_doc() == before, "json_diff changed the document");
    if (rc == 0 && before == patch && valid == 0)
        KR_FUZZ_CHECK(n == 0, "%d differences between equal documents", n);

    rc = kr_fuzz_rc("json_merge", json_merge(other.c_str()));
    std::string merged = kr_fuzz_doc();
    if (rc != 0) {
        KR_FUZZ_CHECK(merged == before, "a failed merge changed the document");
        return 0;
    }
    if (!is_object_text(before) || !is_object_text(patch))
        KR_FUZZ_CHECK(merged == patch, "merge with a non-object gave %s, not the patch %s", merged.c_str(),
                      patch.c_str());
    // Without repeated keys, merging the same patch again changes nothing.
    if (valid == 0) {
        KR_FUZZ_CHECK(json_merge(other.c_str()) == 0, "the second merge failed");
        KR_FUZZ_CHECK(kr_fuzz_doc() == merged, "merging the same patch twice gave another document");
    }
    return 0;
}

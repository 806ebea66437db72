// SPDX-License-Identifier: MIT
// A JSON text into json_parse, then through every entry point that reads the
// document. Loading agrees with validation; the printed forms read back as the
// same document; the figures match the text; nothing that only reads changes
// the document.
// Loaded keeping every number as written, the document prints back as
// yyjson's own reading of the text with big numbers as raw texts and compares
// equal to that text; where it holds no such number it is the document
// json_parse makes. A handle loaded with the text gives what the default
// document gives for every call here.
#include "fuzz_util.h"

namespace {

// The members of the statistics text as numbers, by name.
long long stat(const std::string &stats, const char *name) {
    std::string key = std::string("\"") + name + "\":";
    size_t at = stats.find(key);
    KR_FUZZ_CHECK(at != std::string::npos, "statistics without %s: %s", name, stats.c_str());
    return atoll(stats.c_str() + at + key.size());
}

bool reads_as_json(const std::string &text) {
    yyjson_doc *d = yyjson_read(text.data(), text.size(), 0);
    yyjson_doc_free(d);
    return d != nullptr;
}

// Whether the document holds a number kept as its raw text, and whether a
// key repeats in one of its objects.
void kinds(yyjson_doc *d, bool *raw, bool *repeats) {
    *raw = *repeats = false;
    yyjson_val *root = yyjson_doc_get_root(d), *end = unsafe_yyjson_get_next(root);
    for (yyjson_val *v = root; v < end; v++) {
        if (yyjson_is_raw(v)) *raw = true;
        if (!yyjson_is_obj(v)) continue;
        std::vector<std::string> seen;
        yyjson_obj_iter it = yyjson_obj_iter_with(v);
        while (yyjson_val *k = yyjson_obj_iter_next(&it)) {
            std::string key(yyjson_get_str(k), yyjson_get_len(k));
            for (const auto &s : seen) *repeats = *repeats || s == key;
            seen.push_back(key);
        }
    }
}

void exact_numbers(const std::string &text) {
    int rc = kr_fuzz_rc("json_parse_opts", json_parse_opts(text.c_str(), KIVRANE_PARSE_EXACT_NUMBERS));
    yyjson_doc *read = yyjson_read(text.data(), text.size(), YYJSON_READ_BIGNUM_AS_RAW);
    KR_FUZZ_CHECK((rc == 0) == (read != nullptr), "json_parse_opts gave %d where yyjson %s", rc,
                  read ? "reads the text" : "does not");
    if (!read) return;
    char *t = yyjson_write(read, 0, nullptr);
    std::string want = t ? t : "";
    free(t);
    bool raw, repeats;
    kinds(read, &raw, &repeats);
    yyjson_doc_free(read);
    std::string doc = kr_fuzz_doc();
    KR_FUZZ_CHECK(doc == want, "the exact document differs from the text:\n  %s\n  %s", doc.c_str(), want.c_str());
    KR_FUZZ_CHECK(kr_fuzz_format("minify") == want, "the exact document prints differently");
    std::string stats = kr_fuzz_text("json_stats_json", json_stats_json());
    KR_FUZZ_CHECK(stat(stats, "bytes") == (long long)want.size(), "bytes in %s", stats.c_str());
    kr_fuzz_rc("json_diff", json_diff(text.c_str()));
    if (!repeats) KR_FUZZ_CHECK(json_diff_count() == 0, "%d differences from its own text", json_diff_count());
    KR_FUZZ_CHECK(kr_fuzz_doc() == doc, "a reading call changed the exact document");
    if (!raw && json_parse(text.c_str()) == 0)
        KR_FUZZ_CHECK(kr_fuzz_doc() == doc, "with no big number the two loads differ");
}

// The reading calls of the run below, on one side of a twin run.
void reading_calls(kr_fuzz_side &s, const std::string &text) {
    s.note(KR_FUZZ_ON(s, validate, text.c_str()));
    s.note(KR_FUZZ_ON0(s, validate_report_json));
    // A failed load keeps the document before it, which is another one on
    // each side: the rest reads only what a load here made.
    int rc = KR_FUZZ_ON(s, parse_opts, text.c_str(), KIVRANE_PARSE_EXACT_NUMBERS);
    s.note(rc);
    if (rc == 0) {
        s.note(KR_FUZZ_ON(s, format, "minify"));
        s.note(KR_FUZZ_ON0(s, stats_json));
    }
    rc = KR_FUZZ_ON(s, parse, text.c_str());
    s.note(rc);
    if (rc != 0) return;
    s.note(KR_FUZZ_ON0(s, root_type));
    for (const char *mode : {"minify", "pretty", "sorted"}) s.note(KR_FUZZ_ON(s, format, mode));
    s.note(KR_FUZZ_ON(s, get, "$"));
    s.note(KR_FUZZ_ON(s, printed_size, "$", "pretty", 1 << 20));
    s.note(KR_FUZZ_ON0(s, stats_json));
    s.note(KR_FUZZ_ON0(s, flatten));
    s.note(KR_FUZZ_ON(s, flatten_each, kr_fuzz_log_row, &s.log));
    s.note(KR_FUZZ_ON(s, to_csv, nullptr));
    for (const char *mode : {"key", "value", "both"}) {
        s.note(KR_FUZZ_ON(s, search, mode, "a"));
        int n = KR_FUZZ_ON0(s, search_count);
        for (int i = 0; i < n && i < 8; i++)
            for (const char *f : {"path", "key", "value"}) s.note(KR_FUZZ_ON(s, search_field, i, f));
    }
    s.note(KR_FUZZ_ON(s, search_each, "both", "a", kr_fuzz_log_row, &s.log));
    for (const char *q : {"$", "$[]", "$[].a", "$[?.a] | length", "map(.) | $[0]"}) {
        s.note(KR_FUZZ_ON(s, query, q));
        s.note(KR_FUZZ_ON0(s, query_raw));
    }
    s.note(KR_FUZZ_ON(s, query_each, "$[]", kr_fuzz_log_row, &s.log));
    s.note(KR_FUZZ_ON(s, diff, text.c_str()));
    s.note(KR_FUZZ_ON0(s, diff_count));
    s.note(KR_FUZZ_ON(s, diff_each, text.c_str(), kr_fuzz_log_row, &s.log));
    s.note_doc();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text = kr_fuzz_split(data, size, 1)[0];
    kr_fuzz_twins("the reading calls", [&text](kr_fuzz_side &s) { reading_calls(s, text); });
    exact_numbers(text);
    int rc = kr_fuzz_rc("json_parse", json_parse(text.c_str()));
    int valid = kr_fuzz_rc("json_validate", json_validate(text.c_str()));
    std::string verdict = kr_fuzz_error();
    std::string report = json_validate_report_json();
    KR_FUZZ_CHECK(reads_as_json(report), "the validation report is no JSON: %s", report.c_str());
    KR_FUZZ_CHECK((rc == 0) == (verdict.compare(0, 13, "invalid JSON:") != 0),
                  "json_parse gave %d but json_validate said \"%s\"", rc, verdict.c_str());
    if (rc != 0) return 0;

    std::string doc = kr_fuzz_doc();
    KR_FUZZ_CHECK(doc == kr_fuzz_canonical(text), "the loaded document differs from the text");
    KR_FUZZ_CHECK(*json_root_type(), "no root type after a load");

    std::string minify = kr_fuzz_format("minify");
    KR_FUZZ_CHECK(minify == doc, "minified text differs: %s", minify.c_str());
    KR_FUZZ_CHECK(kr_fuzz_text("json_get", json_get("$")) == doc, "json_get(\"$\") differs from the document");
    std::string pretty = kr_fuzz_format("pretty");
    if (!pretty.empty()) KR_FUZZ_CHECK(kr_fuzz_canonical(pretty) == doc, "pretty text reads back differently");
    std::string sorted = kr_fuzz_format("sorted");
    KR_FUZZ_CHECK(kr_fuzz_canonical(sorted) == sorted, "sorted text is no minified JSON: %s", sorted.c_str());

    std::string stats = kr_fuzz_text("json_stats_json", json_stats_json());
    KR_FUZZ_CHECK(stat(stats, "bytes") == (long long)doc.size(), "bytes in %s", stats.c_str());

    std::string flat = kr_fuzz_text("json_flatten", json_flatten());
    KR_FUZZ_CHECK(flat.size() >= 2 && flat.front() == '{' && flat.back() == '}', "flat text %s", flat.c_str());

    std::string csv = kr_fuzz_text("json_to_csv", json_to_csv(nullptr), true);
    if (csv.empty() && kr_fuzz_error().empty())
        KR_FUZZ_CHECK(doc == "[]", "json_to_csv gave \"\" without a message for %s", doc.c_str());

    for (const char *mode : {"key", "value", "both"}) {
        kr_fuzz_rc("json_search", json_search(mode, "a"));
        int n = json_search_count();
        KR_FUZZ_CHECK(n >= 0 && n <= 10000, "hit count %d", n);
        for (int i = 0; i < n; i++)
            KR_FUZZ_CHECK(json_search_field(i, "path")[0] == '$', "hit path %s", json_search_field(i, "path"));
    }

    for (const char *q : {"$", "$[]", "$[][]", "$[].a", "$[?.a] | length", "map(.) | $[0]", "$[?$ == 1]"}) {
        if (kr_fuzz_rc("json_query", json_query(q)) != 0) continue;
        std::string raw = kr_fuzz_text("json_query_raw", json_query_raw());
        KR_FUZZ_CHECK(reads_as_json(raw), "json_query_raw of %s is no JSON: %s", q, raw.c_str());
    }

    // The document compared with its own text: no difference, unless a key
    // repeats (each occurrence meets the first one on the other side).
    kr_fuzz_rc("json_diff", json_diff(text.c_str()));
    if (valid == 0 || verdict == "nesting exceeds 512 levels")
        KR_FUZZ_CHECK(json_diff_count() == 0, "%d differences from itself, first at %s", json_diff_count(),
                      json_diff_field(0, "path"));

    KR_FUZZ_CHECK(kr_fuzz_doc() == doc, "a reading call changed the document");
    return 0;
}

// SPDX-License-Identifier: MIT
// Search over keys and string values, and reading the hits back.
#include <math.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"
#include "features/search.h"
#include "paths/casefold_table.h"
#include "kivrane_stream.h"

namespace {

class Search : public KrDocTest {};

struct Hit {
    std::string path, key, value;
    bool operator==(const Hit &o) const { return path == o.path && key == o.key && value == o.value; }
};

// The test library finds this operator through the namespace of Hit and uses it to print rows when
// a comparison fails.
std::ostream &operator<<(std::ostream &os, const Hit &h) {
    return os << "(" << h.path << ", " << h.key << ", " << h.value << ")";
}

std::vector<Hit> hits() {
    std::vector<Hit> v;
    // Each row is copied into strings before the next is read, since the accessor returns pointers
    // into buffers it keeps per field.
    for (int i = 0; i < json_search_count(); i++)
        v.push_back({json_search_field(i, "path"), json_search_field(i, "key"), json_search_field(i, "value")});
    return v;
}

// The minified JSON text of v, as the writer gives it whole.
std::string full_text(yyjson_val *v) {
    char *t = kr_val_write_text(v, 0);
    std::string s = t ? t : "";
    // The written text belongs to the caller. A null result gives an empty string, and free
    // accepts null.
    free(t);
    return s;
}

// The paths of json_search_fd's rows, in order; {"<failed>"} when it fails.
std::vector<std::string> row_paths(const char *mode, const char *pattern) {
    int fd = memfd_create("kr_search", 0);
    if (fd < 0) return {"<memfd failed>"};
    long long n = json_search_fd(fd, mode, pattern);
    std::string text((size_t)lseek(fd, 0, SEEK_END), '\0');
    if (!text.empty() && pread(fd, &text[0], text.size(), 0) != (ssize_t)text.size()) text = "";
    close(fd);
    if (n < 0) return {"<failed>"};
    std::vector<std::string> paths;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        yyjson_doc *d = yyjson_read(text.data() + at, nl - at, 0);
        yyjson_val *path = yyjson_obj_get(yyjson_doc_get_root(d), "path");
        paths.push_back(path ? std::string(yyjson_get_str(path), yyjson_get_len(path)) : "<bad row>");
        yyjson_doc_free(d);
    }
    return paths;
}

TEST_F(Search, FindsKeysAndStringsInWalkOrder) {
    const char *doc = "{\"name\":\"Ann\",\"tags\":[\"annual\",\"x\"],\"n\":{\"ann\":5}}";
    // The rows fix these rules: a null mode means both; case counts, so "ann" misses "Ann";
    // numbers are not searched, so "12" misses 123. A key hit carries its value as JSON text, a
    // value hit has an empty key and the bare string. For {"ann":"anna"} the key hit comes first
    // with "anna" in quotes, then the value hit without them, both at $.ann.
    struct {
        const char *doc, *mode, *pattern;
        std::vector<Hit> hits;
    } cases[] = {
        {doc, "both", "nn", {{"$.name", "", "Ann"}, {"$.tags[0]", "", "annual"}, {"$.n.ann", "ann", "5"}}},
        {doc, nullptr, "nn", {{"$.name", "", "Ann"}, {"$.tags[0]", "", "annual"}, {"$.n.ann", "ann", "5"}}},
        {doc, "key", "nn", {{"$.n.ann", "ann", "5"}}},
        {doc, "value", "nn", {{"$.name", "", "Ann"}, {"$.tags[0]", "", "annual"}}},
        {doc, "both", "ann", {{"$.tags[0]", "", "annual"}, {"$.n.ann", "ann", "5"}}},
        {"{\"ann\":\"anna\"}", "both", "ann", {{"$.ann", "ann", "\"anna\""}, {"$.ann", "", "anna"}}},
        {"{\"a\":123,\"b\":true,\"c\":null}", "both", "12", {}},
        {"\"root text\"", "value", "text", {{"$", "", "root text"}}},
        {"\"root text\"", "key", "text", {}},
        {"[[{\"k\":{\"kk\":[1,\"k\"]}}]]", "both", "k",
         {{"$[0][0].k", "k", "{\"kk\":[1,\"k\"]}"}, {"$[0][0].k.kk", "kk", "[1,\"k\"]"}, {"$[0][0].k.kk[1]", "", "k"}}},
        // keys go into paths unescaped; a value hit shows the string unquoted
        {"{\"a.b\\\"\":\"q\\\"\\n\"}", "both", "\"", {{"$.a.b\"", "a.b\"", "\"q\\\"\\n\""}, {"$.a.b\"", "", "q\"\n"}}},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc);
        ASSERT_EQ(json_search(c.mode, c.pattern), 0) << kr_test_error();
        EXPECT_EQ(hits(), c.hits) << c.doc << " " << (c.mode ? c.mode : "(null)") << " " << c.pattern;
        EXPECT_STREQ(json_last_error(), "");
    }
}

// Ignoring case folds both sides with Unicode's simple case folding; a hit
// still shows the original text.
TEST_F(Search, IgnoreCaseFoldsBothSides) {
    const char *doc = "{\"Name\":\"ANN\",\"tags\":[\"Annual\",\"x\"],\"n\":{\"aNn\":5}}";
    struct {
        const char *doc, *mode, *pattern;
        std::vector<Hit> hits;
    } cases[] = {
        {doc, "both,ignore-case", "nN",
         {{"$.Name", "", "ANN"}, {"$.tags[0]", "", "Annual"}, {"$.n.aNn", "aNn", "5"}}},
        {doc, "ignore-case", "NAME", {{"$.Name", "Name", "\"ANN\""}}},
        {doc, "ignore-case,key", "ann", {{"$.n.aNn", "aNn", "5"}}},
        {doc, "value,ignore-case", "ann", {{"$.Name", "", "ANN"}, {"$.tags[0]", "", "Annual"}}},
        {doc, "both", "ann", {}},
        // Beyond ASCII: Latin, Greek (both sigmas fold to one), Cyrillic, the
        // Kelvin sign and long s that fold to ASCII, a character that folds
        // to one of another length, and one outside the first plane.
        {"[\"CAF\u00c9\"]", "value,ignore-case", "caf\u00e9", {{"$[0]", "", "CAF\xc3\x89"}}},
        {"[\"\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3\"]", "value,ignore-case",
         "\u03c3\u03c3\u03b5\u03c5\u03c2",
         {{"$[0]", "", "\xce\x9f\xce\x94\xce\xa5\xce\xa3\xce\xa3\xce\x95\xce\xa5\xce\xa3"}}},
        {"[\"\u041c\u043e\u0441\u043a\u0432\u0430\"]", "value,ignore-case", "\u043c\u041e\u0421\u041a",
         {{"$[0]", "", "\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"}}},
        {"[\"5 \u212a\",\"lo\u017fe\"]", "value,ignore-case", "k",
         {{"$[0]", "", "5 \xe2\x84\xaa"}}},
        {"[\"5 \u212a\",\"lo\u017fe\"]", "value,ignore-case", "LOSE", {{"$[1]", "", "lo\xc5\xbf" "e"}}},
        {"[\"\u023a\"]", "value,ignore-case", "\u2c65", {{"$[0]", "", "\xc8\xba"}}},
        {"[\"\U00010400\"]", "value,ignore-case", "\U00010428", {{"$[0]", "", "\xf0\x90\x90\x80"}}},
        // Only simple folding: the sharp s does not become "ss".
        {"[\"STRASSE\",\"stra\u00dfe\"]", "value,ignore-case", "stra\u00dfe", {{"$[1]", "", "stra\xc3\x9f" "e"}}},
        // A pattern byte that starts no character is kept as it stands: bytes
        // match as they do without ignore-case.
        {"[\"A\u00c9\",\"b\"]", "value,ignore-case", "a\xc3", {{"$[0]", "", "A\xc3\x89"}}},
        {"[\"A\u00c9\",\"b\"]", "value,ignore-case", "\xff", {}},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc);
        ASSERT_EQ(json_search(c.mode, c.pattern), 0) << kr_test_error();
        EXPECT_EQ(hits(), c.hits) << c.doc << " " << c.mode << " " << c.pattern;
        // The descriptor route shares the matcher: the same hits, in order.
        std::vector<std::string> want;
        for (const Hit &h : c.hits) want.push_back(h.path);
        EXPECT_EQ(row_paths(c.mode, c.pattern), want) << c.doc << " " << c.mode << " " << c.pattern;
    }
}

// The fold table is binary-searched, so it must be strictly sorted; a folded
// form folds no further (simple folding is one step).
TEST(SearchFoldTable, SortedAndFoldedFormsAreFinal) {
    const size_t n = sizeof kr_casefold_table / sizeof kr_casefold_table[0];
    ASSERT_GT(n, 1000u);
    for (size_t i = 0; i < n; i++) {
        if (i) {
            EXPECT_LT(kr_casefold_table[i - 1][0], kr_casefold_table[i][0]) << i;
        }
        EXPECT_NE(kr_casefold_table[i][0], kr_casefold_table[i][1]) << i;
        uint32_t to = kr_casefold_table[i][1];
        for (size_t j = 0; j < n; j++) ASSERT_NE(kr_casefold_table[j][0], to) << std::hex << to;
    }
}

TEST_F(Search, FailuresLeaveNoHits) {
    KR_LOAD("{\"a\":\"a\"}");
    ASSERT_EQ(json_search("both", "a"), 0);
    ASSERT_EQ(json_search_count(), 2);
    struct {
        const char *mode, *pattern, *message;
    } cases[] = {
        {"both", nullptr, "empty search pattern"},
        {"both", "", "empty search pattern"},
        {"nope", "", "empty search pattern"},
        {"Key", "a", "unknown search mode: Key (use key|value|both)"},
        {"", "a", "unknown search mode:  (use key|value|both)"},
        {"key,value", "a", "unknown search mode: key,value (use key|value|both)"},
        {"both,ignore-case,ignore-case", "a", "unknown search mode: both,ignore-case,ignore-case (use key|value|both)"},
        {"both,", "a", "unknown search mode: both, (use key|value|both)"},
        {"both,Ignore-Case", "a", "unknown search mode: both,Ignore-Case (use key|value|both)"},
        {"both, ignore-case", "a", "unknown search mode: both, ignore-case (use key|value|both)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_search(c.mode, c.pattern), -1);
        EXPECT_EQ(kr_test_error(), c.message);
        EXPECT_EQ(json_search_count(), 0);
        EXPECT_STREQ(json_search_field(0, "path"), "");
    }
    kr_doc_reset();
    EXPECT_EQ(json_search("nope", ""), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
}

TEST_F(Search, FieldAccessorGivesEmptyForBadRowsAndNames) {
    KR_LOAD("{\"k\":\"v\"}");
    ASSERT_EQ(json_search("key", "k"), 0);
    // A marker in the last error shows that the accessor neither sets nor clears it, even for bad
    // rows and names.
    kr_set_error("untouched");
    EXPECT_STREQ(json_search_field(0, "path"), "$.k");
    // With one hit stored, row 0 is the only good one; 1 is the first index past the end.
    for (int index : {-1, 1, 1000000})
        for (const char *field : {"path", "key", "value"}) EXPECT_STREQ(json_search_field(index, field), "");
    // The cast gives the list elements one type, which the loop needs to deduce it.
    for (const char *field : {(const char *)nullptr, "Path", "", "values"}) EXPECT_STREQ(json_search_field(0, field), "");
    EXPECT_STREQ(json_last_error(), "untouched");
    // Each field has its own buffer: all three of one hit hold at once.
    const char *p = json_search_field(0, "path"), *k = json_search_field(0, "key"), *v = json_search_field(0, "value");
    EXPECT_STREQ(p, "$.k");
    EXPECT_STREQ(k, "k");
    EXPECT_STREQ(v, "\"v\"");
}

TEST_F(Search, CutsFieldsToTheirWidths) {
    std::string key = std::string(600, 'K'), val = std::string(5000, 'v');
    std::string doc = "{\"" + key + "\":\"" + val + "\"}";
    KR_LOAD(doc.c_str());
    ASSERT_EQ(json_search("both", "K"), 0);
    // The value holds only lower-case v, so "K" hits the key alone.
    ASSERT_EQ(json_search_count(), 1);
    // A key is cut to 511 bytes, a path or value to 4095. The path here is 602 bytes, so it shows
    // the full 600-byte key although the key field does not.
    EXPECT_EQ(std::string(json_search_field(0, "key")), key.substr(0, 511));
    EXPECT_EQ(std::string(json_search_field(0, "path")), ("$." + key).substr(0, 4095));
    // A key hit's value starts with its quote, leaving room for 4094 letters; the value hit below
    // has no quote and holds 4095.
    EXPECT_EQ(std::string(json_search_field(0, "value")), ("\"" + val).substr(0, 4095));
    ASSERT_EQ(json_search("value", "v"), 0);
    EXPECT_EQ(std::string(json_search_field(0, "value")), val.substr(0, 4095));
}

// Every value keyed k below v, as its whole text cut to 4095 bytes, in walk order.
void key_values(yyjson_val *v, std::vector<std::string> &out) {
    size_t i, max;
    yyjson_val *key, *val;
    if (yyjson_is_obj(v)) {
        yyjson_obj_foreach(v, i, max, key, val) {
            // The value is recorded before the descent into it, which gives the order of the
            // search. Whole keys are compared here while json_search matches parts of keys, so the
            // two lists agree only while no other key in the document contains a k.
            if (yyjson_equals_str(key, "k")) out.push_back(full_text(val).substr(0, 4095));
            key_values(val, out);
        }
    } else if (yyjson_is_arr(v)) {
        yyjson_arr_foreach(v, i, max, val) key_values(val, out);
    }
}

TEST_F(Search, KeyHitValuesAreTheFirstBytesOfTheWholeText) {
    // Scalars of every kind, escapes and multi-byte characters, shifted so
    // that the cut at 4095 bytes falls on every offset within them: each key
    // hit's value must be what a whole write gives, cut.
    std::vector<std::string> parts = {"1", "-7", "18446744073709551615", "2.5e-300", "0.1", "true", "null",
                                      "\"\\u00e9\\u20ac\\ud83d\\ude00\"", "\"tab\\there\\u0001\\\"\\\\/\"", "[]", "{}"};
    std::string escapes;
    // Each round is written as 14 bytes: 6 for the control character, 2 for the newline escape, 2
    // and 4 for the characters. 700 rounds make 9800 bytes, well past a field.
    for (int i = 0; i < 700; i++) escapes += "\\u0001\\n\\u00e9\\ud83d\\ude00";
    std::string doc = "[";
    for (int i = 0; i < 90; i++) {
        // The run of x grows by 5 bytes per element and the parts start one place further on, so
        // the text after it keeps moving against the cut. Each of the 90 elements gives two key
        // hits, the outer array and the object at its end.
        std::string inner = "{\"k\":[\"" + std::string(i * 5, 'x') + "\\u00e9\\n\"";
        for (size_t j = 0; j < parts.size(); j++) inner += "," + parts[(i + j) % parts.size()];
        const std::string tails[] = {"[[{\"a\":[]}]]", "\"" + std::string(4000 + i, 'y') + "\\u20ac\"",
                                     "\"" + escapes + "\""};
        inner += ",{\"k\":" + tails[i % 3] + "}]}";
        doc += (i ? "," : "") + inner;
    }
    // and one value far longer than a field, nested deeply, keyed k at every other level
    doc += ",{\"k\":" + kr_deep_mixed(3000, "\"end\"") + "}]";
    KR_LOAD(doc.c_str());
    ASSERT_EQ(json_search("key", "k"), 0);
    // The expected values come from a separate parse of the same text and whole writes, so they
    // owe nothing to the search under test. key_values copies the texts, and the parsed document
    // can be freed before the comparison.
    yyjson_doc *d = yyjson_read(doc.data(), doc.size(), 0);
    ASSERT_NE(d, nullptr);
    std::vector<std::string> want;
    key_values(yyjson_doc_get_root(d), want);
    yyjson_doc_free(d);
    // Equal counts are required first, since the loop below indexes both lists by the same number.
    ASSERT_EQ((size_t)json_search_count(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        ASSERT_EQ(std::string(json_search_field((int)i, "value")), want[i]) << "hit " << i;
    EXPECT_STREQ(json_last_error(), "");
}

TEST_F(Search, UnwritableKeyHitValuesAreEmpty) {
    KR_LOAD("{\"k1\":[1,{\"x\":2}],\"k2\":[3],\"k3\":\"s\"}");
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc_mut());
    yyjson_mut_val *inner = yyjson_mut_arr_get(yyjson_mut_obj_get(root, "k1"), 1);
    // The NaN sits two levels below k1, in the object at index 1 of its array, so k1's text fails
    // only after some of it could be written.
    yyjson_mut_obj_put(inner, yyjson_mut_str(kr_doc_mut(), "x"), yyjson_mut_real(kr_doc_mut(), NAN));
    kr_doc_changed();
    ASSERT_EQ(json_search("key", "k"), 0);
    // The search still succeeds and lists all three keys. Only the value that cannot be written is
    // empty; the failure shows in the last error.
    EXPECT_EQ(hits(), (std::vector<Hit>{{"$.k1", "k1", ""}, {"$.k2", "k2", "[3]"}, {"$.k3", "k3", "\"s\""}}));
    EXPECT_EQ(kr_test_error(), "internal: json write failed");

    // A string that is not UTF-8 (put in through the mutable document).
    KR_LOAD("[{\"k\":\"x\",\"k2\":\"ok\"}]");
    yyjson_mut_val *row = yyjson_mut_arr_get(yyjson_mut_doc_get_root(kr_doc_mut()), 0);
    // The byte 0xff cannot occur in UTF-8. It also does not contain the pattern, so k gives a key
    // hit alone, while k2 with "ok" gives two.
    yyjson_mut_obj_put(row, yyjson_mut_str(kr_doc_mut(), "k"), yyjson_mut_strncpy(kr_doc_mut(), "\xff", 1));
    kr_doc_changed();
    ASSERT_EQ(json_search("both", "k"), 0);
    EXPECT_EQ(hits(), (std::vector<Hit>{{"$[0].k", "k", ""}, {"$[0].k2", "k2", "\"ok\""}, {"$[0].k2", "", "ok"}}));
    EXPECT_EQ(kr_test_error(), "internal: json write failed");
}

TEST_F(Search, StopsAtTenThousandHits) {
    std::string doc = "[";
    // One string more than the table takes. The search still returns 0, and the last row, 9999, is
    // the element at index 9999.
    for (int i = 0; i < 10001; i++) doc += i ? ",\"x\"" : "\"x\"";
    KR_LOAD((doc + "]").c_str());
    ASSERT_EQ(json_search("value", "x"), 0);
    EXPECT_EQ(json_search_count(), 10000);
    EXPECT_STREQ(json_search_field(9999, "path"), "$[9999]");
    // A key hit that fills the table ends the walk before its own value.
    doc = "[";
    // The strings fill rows 0 to 9998 and the key x takes row 9999. Its value would be hit 10001.
    // The non-empty key checked below shows that the last row is the key hit.
    for (int i = 0; i < 9999; i++) doc += i ? ",\"x\"" : "\"x\"";
    KR_LOAD((doc + ",{\"x\":\"x\"}]").c_str());
    ASSERT_EQ(json_search("both", "x"), 0);
    EXPECT_EQ(json_search_count(), 10000);
    EXPECT_STREQ(json_search_field(9999, "key"), "x");
}

TEST_F(Search, SurvivesDeepDocuments) {
    // With a million levels, a walk that called itself once per level would be likely to run out
    // of stack.
    const size_t depth = 1000000;
    std::string doc = kr_deep_object(depth, "\"a\"");
    KR_LOAD(doc.c_str());
    ASSERT_EQ(json_search("both", "a"), 0) << kr_test_error();
    ASSERT_EQ(json_search_count(), 10000);
    std::string path = "$";
    while (path.size() < 4095) path += ".a";
    // Each step adds 2 bytes to the "$", so 2047 steps give exactly 4095. The real path of row
    // 9999 has 10000 steps, 20001 bytes, and is cut to the same text.
    path.resize(4095);
    EXPECT_EQ(std::string(json_search_field(0, "path")), "$.a");
    // Each level opens with 5 bytes, {"a":, so the value of row n starts at byte 5 * (n + 1): 5
    // for row 0 and 50000 for row 9999.
    EXPECT_EQ(std::string(json_search_field(0, "value")), doc.substr(5, 4095));
    EXPECT_EQ(std::string(json_search_field(9999, "path")), path);
    EXPECT_EQ(std::string(json_search_field(9999, "value")), doc.substr(5 * 10000, 4095));

    // The objects above fill the table after 10000 levels. Here the one match lies under all the
    // arrays, so the walk has to reach the very bottom.
    KR_LOAD(kr_deep_array(depth, "\"needle\"").c_str());
    ASSERT_EQ(json_search("value", "need"), 0);
    ASSERT_EQ(json_search_count(), 1);
    EXPECT_EQ(std::string(json_search_field(0, "value")), "needle");
}

} // namespace

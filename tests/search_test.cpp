// SPDX-License-Identifier: MIT
// Search over keys and string values, and reading the hits back.
#include <math.h>

#include <string>
#include <vector>

#include "support.h"
#include "search.h"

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

TEST_F(Search, FailuresLeaveNoHits) {
    KR_LOAD("{\"a\":\"a\"}");
    // One key hit and one value hit are stored first, so the zero count after the first failure
    // shows that old hits are dropped.
    ASSERT_EQ(json_search("both", "a"), 0);
    ASSERT_EQ(json_search_count(), 2);
    // The pattern is checked before the mode: "nope" with an empty pattern reports the pattern.
    // Modes are matched with case, so "Key" is unknown.
    struct {
        const char *mode, *pattern, *message;
    } cases[] = {
        {"both", nullptr, "empty search pattern"},
        {"both", "", "empty search pattern"},
        {"nope", "", "empty search pattern"},
        {"Key", "a", "unknown search mode: Key (use key|value|both)"},
        {"", "a", "unknown search mode:  (use key|value|both)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_search(c.mode, c.pattern), -1);
        EXPECT_EQ(kr_test_error(), c.message);
        EXPECT_EQ(json_search_count(), 0);
        EXPECT_STREQ(json_search_field(0, "path"), "");
    }
    kr_doc_reset();
    // Mode and pattern are both bad here, yet the missing document is what gets reported, so that
    // check comes first.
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

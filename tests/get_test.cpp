// SPDX-License-Identifier: MIT
// Reading values by path: json_get and its second name json_extract.
#include <string>

#include "support.h"

namespace {

class Get : public KrDocTest {};

// Both names give the same text and the same error for the same input.
void expect_get(const char *path, const std::string &text, const std::string &error) {
    for (auto fn : {json_get, json_extract}) {
        EXPECT_EQ(std::string(fn(path)), text) << (path ? path : "(null)");
        EXPECT_EQ(kr_test_error(), error) << (path ? path : "(null)");
    }
}

TEST_F(Get, ValuesAndMissesByPath) {
    KR_LOAD("{\"a\":{\"b\":[1,2,{\"c\":\"x\"}]},\"d\":{\"k\":1,\"k\":2},\"n\":null,\"t\":true,\"f\":-2.5e3}");
    struct {
        const char *path, *text, *error;
    } cases[] = {
        {"$.a.b[2].c", "\"x\"", ""},
        {"$.a.b", "[1,2,{\"c\":\"x\"}]", ""},
        {"$.a.b[0]", "1", ""},
        {"$.a.b[000]", "1", ""},
        {"$.d.k", "1", ""}, // the first of duplicate keys
        {"$.d", "{\"k\":1,\"k\":2}", ""},
        {"$.n", "null", ""},
        {"$.t", "true", ""},
        {"$.f", "-2500.0", ""},
        {"$.a.b[3]", "", "path not found: $.a.b[3]"},
        {"$.a.x", "", "path not found: $.a.x"},
        {"$.a.b.c", "", "path not found: $.a.b.c"},
        {"$[0]", "", "path not found: $[0]"},
        {"$.a.b[2].c.d", "", "path not found: $.a.b[2].c.d"},
        {"$.a.b[99999999999999999999]", "", "path not found: $.a.b[99999999999999999999]"},
        {"a.b", "", "path must start with '$': a.b"},
        {"$.a.", "", "empty path key"},
        {"$[-1]", "", "expected array index in path at: -1]"},
        {nullptr, "", "null path"},
    };
    for (const auto &c : cases) expect_get(c.path, c.text, c.error);
    expect_get("$", "{\"a\":{\"b\":[1,2,{\"c\":\"x\"}]},\"d\":{\"k\":1,\"k\":2},\"n\":null,\"t\":true,\"f\":-2500.0}",
               "");
}

TEST_F(Get, NoDocumentComesBeforeThePath) {
    expect_get("$", "", "no document loaded");
    expect_get("not a path", "", "no document loaded");
    expect_get(nullptr, "", "no document loaded");
}

TEST_F(Get, ResultIsMinifiedWithUtf8AndSlashesAsTheyAre) {
    KR_LOAD("{\n  \"s\" : [ 1 ,\n 2 ],\n  \"u\": \"caf\\u00e9 \xc3\xa9/\\/\",\n  \"c\": \"a\\nb\\t\\\"\\\\\\u0001\"\n}");
    expect_get("$.s", "[1,2]", "");
    expect_get("$.u", "\"caf\xc3\xa9 \xc3\xa9//\"", "");
    expect_get("$.c", "\"a\\nb\\t\\\"\\\\\\u0001\"", "");
}

TEST_F(Get, SuccessClearsAnEarlierErrorAndChangesNothing) {
    KR_LOAD("{\"b\":1,\"a\":[2]}");
    kr_set_error("stale");
    expect_get("$.a[0]", "2", "");
    EXPECT_STREQ(json_format("minify"), "{\"b\":1,\"a\":[2]}");
}

TEST_F(Get, DocumentsNestedAMillionLevels) {
    const size_t depth = 1000000;
    struct {
        std::string text, path, want;
    } cases[] = {
        {kr_deep_array(depth), "$[0][0]", kr_deep_array(depth - 2)},
        {kr_deep_object(depth), "$.a.a.a", kr_deep_object(depth - 3)},
        {kr_deep_mixed(depth), "$[0].k", kr_deep_mixed(depth - 2)},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.text.c_str());
        EXPECT_EQ(std::string(json_get("$")), c.text);
        std::string got = json_get(c.path.c_str());
        EXPECT_EQ(got.size(), c.want.size()) << c.path;
        EXPECT_TRUE(got == c.want) << c.path << " " << kr_test_error();
        EXPECT_STREQ(json_get("$[1]"), "");
        EXPECT_EQ(kr_test_error(), "path not found: $[1]");
    }
}

} // namespace

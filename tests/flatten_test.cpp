// SPDX-License-Identifier: MIT
// Flattening the document into one object of path-to-scalar members.
#include <math.h>

#include <string>

#include "support.h"
#include "flatten.h"

namespace {

class Flatten : public KrDocTest {};

TEST_F(Flatten, ListsEveryScalarUnderItsPath) {
    struct {
        const char *doc, *flat;
    } cases[] = {
        {"{\"a\":1,\"b\":{\"c\":[true,null]}}", "{\"a\":1,\"b.c[0]\":true,\"b.c[1]\":null}"},
        {"[{\"x\":\"s\"},[2]]", "{\"[0].x\":\"s\",\"[1][0]\":2}"},
        {"{\"a\":{},\"b\":1}", "{\"b\":1}"},
        {"{\"a\":{}}", "{\"$\":{\"a\":{}}}"},
        {"5", "{\"$\":5}"},
        {"\"s\"", "{\"$\":\"s\"}"},
        {"[]", "{\"$\":[]}"},
        {"[[],{\"e\":[]}]", "{\"$\":[[],{\"e\":[]}]}"},
        // keys are not escaped in the path, so different shapes can share one
        {"{\"a.b\":1,\"a\":{\"b\":2}}", "{\"a.b\":1,\"a.b\":2}"},
        // values keep their JSON form; path bytes are escaped for the output
        {"{\"q\\\"b\\\\n\\nt\\u0001\\u007f\\u00e9\":\"v\\n\\u00e9\",\"r\":2.50}",
         "{\"q\\\"b\\\\n\\u000at\\u0001\x7f\xc3\xa9\":\"v\\n\xc3\xa9\",\"r\":2.5}"},
        // below an empty key the next key stands alone
        {"{\"\":{\"b\":1,\"c\":[2]}}", "{\"b\":1,\"c[0]\":2}"},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc);
        EXPECT_STREQ(json_flatten(), c.flat) << c.doc;
        EXPECT_STREQ(json_last_error(), "") << c.doc;
    }
    kr_doc_reset();
    EXPECT_STREQ(json_flatten(), "");
    EXPECT_EQ(kr_test_error(), "no document loaded");
}

TEST_F(Flatten, CapsLeavesAndPathLengths) {
    std::string doc = "[0";
    for (int i = 1; i < 10001; i++) doc += "," + std::to_string(i);
    KR_LOAD((doc + "]").c_str());
    std::string flat = json_flatten();
    EXPECT_NE(flat.find("\"[9999]\":9999}"), std::string::npos);
    EXPECT_EQ(flat.find("[10000]"), std::string::npos);
    EXPECT_EQ(kr_nflat, 10000);
    EXPECT_STREQ(json_last_error(), "");

    // Paths are cut to 4095 bytes, and what lies below shares the cut path.
    std::string key(4090, 'k');
    KR_LOAD(("{\"" + key + "\":{\"abcdef\":[1,2]}}").c_str());
    std::string cut = key + ".abcd";
    EXPECT_EQ(std::string(json_flatten()), "{\"" + cut + "\":1,\"" + cut + "\":2}");
}

TEST_F(Flatten, SurvivesDeepDocuments) {
    const size_t depth = 1000000;
    std::string path;
    while (path.size() < 4095) path += "[0]";
    path.resize(4095);
    KR_LOAD(kr_deep_array(depth, "\"x\"").c_str());
    EXPECT_EQ(std::string(json_flatten()), "{\"" + path + "\":\"x\"}");

    std::string keys;
    while (keys.size() < 4095) keys += keys.empty() ? "a" : ".a";
    keys.resize(4095);
    KR_LOAD(kr_deep_object(depth, "[1,{\"z\":true}]").c_str());
    EXPECT_EQ(std::string(json_flatten()), "{\"" + keys + "\":1,\"" + keys + "\":true}");

    // With no scalar at all, the whole root is the one member.
    std::string empty = kr_deep_mixed(depth, "[]");
    KR_LOAD(empty.c_str());
    EXPECT_EQ(std::string(json_flatten()), "{\"$\":" + empty + "}");
}

TEST_F(Flatten, UnwritableValuesShowAsNull) {
    KR_LOAD("{\"a\":1,\"b\":2}");
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc_mut());
    yyjson_mut_obj_put(root, yyjson_mut_str(kr_doc_mut(), "a"), yyjson_mut_real(kr_doc_mut(), NAN));
    kr_doc_changed();
    EXPECT_STREQ(json_flatten(), "{\"a\":null,\"b\":2}");
    EXPECT_EQ(kr_test_error(), "internal: json write failed");

    // A string the host made that is not UTF-8, beside loaded scalars that
    // are written without the writer.
    KR_LOAD("{\"a\":\"x\\ny\",\"b\":[-0.0,1e300,18446744073709551615,true,null,\"\u00e9\"]}");
    root = yyjson_mut_doc_get_root(kr_doc_mut());
    yyjson_mut_obj_put(root, yyjson_mut_str(kr_doc_mut(), "c"), yyjson_mut_strncpy(kr_doc_mut(), "a\xff", 2));
    kr_doc_changed();
    EXPECT_STREQ(json_flatten(), "{\"a\":\"x\\ny\",\"b[0]\":-0.0,\"b[1]\":1e300,\"b[2]\":18446744073709551615,"
                                 "\"b[3]\":true,\"b[4]\":null,\"b[5]\":\"\u00e9\",\"c\":null}");
    EXPECT_EQ(kr_test_error(), "internal: json write failed");

    KR_LOAD("[]");
    yyjson_mut_doc_set_root(kr_doc_mut(), yyjson_mut_real(kr_doc_mut(), INFINITY));
    kr_doc_changed();
    EXPECT_STREQ(json_flatten(), "{\"$\":null}");
    EXPECT_EQ(kr_test_error(), "internal: json write failed");
}

} // namespace

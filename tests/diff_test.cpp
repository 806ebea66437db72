// SPDX-License-Identifier: MIT
// Structural diff: walk order, paths, entry texts, the table and its limits.
#include <stdio.h>

#include <string>
#include <vector>

#include "features/diff.h"
#include "kivrane_stream.h"
#include "support.h"

namespace {

// Every row of the table as "path|type|a|b".
std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (int i = 0; i < json_diff_count(); i++)
        out.push_back(std::string(json_diff_field(i, "path")) + "|" + json_diff_field(i, "type") + "|" +
                      json_diff_field(i, "a") + "|" + json_diff_field(i, "b"));
    return out;
}


class Diff : public KrDocTest {};

TEST_F(Diff, EntriesComeInWalkOrder) {
    struct {
        std::string doc, target;
        std::vector<std::string> rows;
    } cases[] = {
        {"{\"a\":1,\"b\":2}", "{\"b\":3,\"c\":4}", {"$.a|removed|1|", "$.b|changed|2|3", "$.c|added||4"}},
        {"[1,2]", "[1,2,3]", {"$[2]|added||3"}},
        {"[1,2,3]", "[0,1,2,3]", {"$[0]|changed|1|0", "$[1]|changed|2|1", "$[2]|changed|3|2", "$[3]|added||3"}},
        {"[1,[2,3]]", "[1]", {"$[1]|removed|[2,3]|"}},
        {"{\"n\":1}", "{\"n\":1.0}", {"$.n|changed|1|1.0"}},
        {"[100]", "[1e2]", {"$[0]|changed|100|100.0"}},
        {"{\"a\":[1]}", "{\"a\":{\"0\":1}}", {"$.a|changed|[1]|{\"0\":1}"}},
        {"5", "\"5\"", {"$|changed|5|\"5\""}},
        {"null", "false", {"$|changed|null|false"}},
        {"{\"x.y\":1}", "{}", {"$.x.y|removed|1|"}},
        {"{\"a\":{\"b\":[1,{\"c\":2}]},\"z\":0}", "{\"z\":0,\"a\":{\"d\":[],\"b\":[1,{\"c\":3}]}}",
         {"$.a.b[1].c|changed|2|3", "$.a.d|added||[]"}},
        // Differences beside, below and after equal containers, at several depths.
        {R"({"e":[{"a":[1,{"b":2}]},{"c":3}],"x":{"y":[[1],[2,{"z":1}]],"w":{"v":1}},"t":[[[]],[1]]})",
         R"({"e":[{"a":[1,{"b":2}]},{"c":3}],"x":{"y":[[1],[2,{"z":0}]],"w":{"v":1}},"t":[[[]],[2]]})",
         {"$.x.y[1][1].z|changed|1|0", "$.t[1][0]|changed|1|2"}},
        {R"({"a":{"b":{"c":1},"d":1},"f":[[0]]})", R"({"a":{"b":{"c":1},"d":2},"f":[[0],[]]})",
         {"$.a.d|changed|1|2", "$.f[1]|added||[]"}},
        {"{\"s\":\"\xc3\xa9/\\u0001\"}", "{\"s\":\"e\"}", {"$.s|changed|\"\xc3\xa9/\\u0001\"|\"e\""}},
        // Each occurrence on side a meets the first one on side b; b's later
        // occurrences are never compared.
        {"{\"k\":1,\"k\":2}", "{\"k\":1}", {"$.k|changed|2|1"}},
        {"{\"k\":1}", "{\"k\":1,\"k\":2}", {}},
        {"{\"k\":1}", "{\"j\":1,\"j\":2}", {"$.k|removed|1|", "$.j|added||1", "$.j|added||2"}},
        // Keys compare whole; a path shows a key up to its NUL.
        {"{\"a\\u0000b\":1}", "{\"a\\u0000b\":1}", {}},
        {"{\"a\\u0000b\":1}", "{\"a\\u0000c\":1}", {"$.a|removed|1|", "$.a|added||1"}},
        // Large objects are looked up by hash, with the same answers.
        {kr_keyed_object(40, false), kr_keyed_object(40, true), {}},
        {kr_keyed_object(20, false, ",\"k3\":\"again\",\"gone\":0"), kr_keyed_object(20, true, ",\"k3\":\"y\",\"extra\":1", "\"x\""),
         {"$.k3|changed|3|\"x\"", "$.k3|changed|\"again\"|\"x\"", "$.gone|removed|0|", "$.extra|added||1"}},
        {"[-1,0,18446744073709551615,1.5,true,null,\"\"]", "[-1,-0,18446744073709551615,1.5,true,null,\"\"]",
         {}},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc.c_str());
        EXPECT_EQ(json_diff(c.target.c_str()), 0) << c.doc << " vs " << c.target;
        EXPECT_STREQ(json_last_error(), "");
        EXPECT_EQ(rows(), c.rows) << c.doc << " vs " << c.target;
    }
}

// Two objects are walked side by side while they hold the same keys at the
// same places; where that stops (a key on one side only, a key repeated, an
// order that differs), the pairs are the ones a lookup of each key makes.
TEST_F(Diff, PairsMembersInStepAsALookupWould) {
    struct {
        std::string doc, target;
        std::vector<std::string> rows;
    } cases[] = {
        // In step, then a key only b has, then in step again.
        {"{\"a\":1,\"b\":2,\"c\":3,\"d\":4}", "{\"a\":1,\"b\":2,\"x\":0,\"c\":3,\"d\":5}", {"$.d|changed|4|5", "$.x|added||0"}},
        // A key repeated on side a, at the same places on both sides: its
        // second occurrence still meets b's first.
        {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":1,\"b\":2,\"a\":3}", {"$.a|changed|3|1"}},
        {"{\"a\":1,\"b\":2,\"c\":3}", "{\"a\":1,\"b\":2,\"b\":9,\"c\":4}", {"$.c|changed|3|4"}},
        {"{\"a\":1,\"b\":2,\"c\":3}", "{\"a\":1,\"c\":4}", {"$.b|removed|2|", "$.c|changed|3|4"}},
        {"{\"a\":1,\"c\":3}", "{\"a\":1,\"b\":2,\"c\":4}", {"$.c|changed|3|4", "$.b|added||2"}},
        {"{\"a\":1,\"b\":2,\"c\":3}", "{\"c\":3,\"b\":5,\"a\":1}", {"$.b|changed|2|5"}},
        // In step through all of a; b goes on, repeating a's key.
        {"{\"a\":1}", "{\"a\":2,\"b\":2,\"a\":3}", {"$.a|changed|1|2", "$.b|added||2"}},
        {"{\"o\":{\"x\":1,\"y\":2,\"x\":3},\"p\":[1,{\"q\":1}]}", "{\"o\":{\"x\":1,\"y\":2,\"x\":4},\"p\":[1,{\"q\":2}]}",
         {"$.o.x|changed|3|1", "$.p[1].q|changed|1|2"}},
        // Thirty keys (some sharing the marks that tell a new key), one repeated.
        {kr_keyed_object(30, false, ",\"k7\":\"dup\""), kr_keyed_object(30, false, ",\"k7\":\"other\""), {"$.k7|changed|\"dup\"|7"}},
        // Larger objects whose keys ascend: one key gone, one new; a key
        // repeated on side a; a key repeated on side b.
        {"{" + kr_padded_members(0, 40) + "}", "{" + kr_padded_members(0, 40, false, 20) + ",\"z\":1}", {"$.k020|removed|20|", "$.z|added||1"}},
        {"{" + kr_padded_members(0, 40) + ",\"k005\":\"again\"}", "{" + kr_padded_members(0, 40) + ",\"k005\":5}", {"$.k005|changed|\"again\"|5"}},
        {"{" + kr_padded_members(0, 40) + "}", "{" + kr_padded_members(0, 30) + ",\"k010\":\"late\"," + kr_padded_members(30, 40) + "}", {}},
        // Keys that do not ascend, one repeated.
        {"{" + kr_padded_members(0, 40, true) + ",\"k001\":\"x\"}", "{" + kr_padded_members(0, 40, true) + "}", {"$.k001|changed|\"x\"|1"}},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc.c_str());
        EXPECT_EQ(json_diff(c.target.c_str()), 0) << c.doc << " vs " << c.target;
        EXPECT_EQ(rows(), c.rows) << c.doc << " vs " << c.target;
    }
}

TEST_F(Diff, FailuresEmptyTheTable) {
    struct {
        const char *target, *message;
    } cases[] = {
        {nullptr, "diff target: null value"},
        {"{", "diff target: unexpected end of data"},
        {"", "diff target: input length is 0"},
        {"[1,]", "diff target: trailing comma is not allowed"},
        {"1 2", "diff target: unexpected content after document"},
        {"NaN", "diff target: unexpected character, expected a JSON value"},
        {"/*c*/1", "diff target: unexpected character, expected a JSON value"},
        {"1e999", "diff target: number is infinity when parsed as double"},
    };
    KR_LOAD("[1]");
    for (const auto &c : cases) {
        ASSERT_EQ(json_diff("[2]"), 0);
        ASSERT_EQ(json_diff_count(), 1);
        EXPECT_EQ(json_diff(c.target), -1);
        EXPECT_EQ(kr_test_error(), c.message);
        EXPECT_EQ(json_diff_count(), 0);
    }
    ASSERT_EQ(json_diff("[2]"), 0);
    kr_doc_reset();
    EXPECT_EQ(json_diff("[2]"), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
    EXPECT_EQ(json_diff_count(), 0);
}

TEST_F(Diff, FieldAccessorsRefuseBadRowsAndNames) {
    KR_LOAD("{\"a\":1}");
    ASSERT_EQ(json_diff("{\"a\":2}"), 0);
    kr_set_error("kept");
    const char *bad_fields[] = {"A", "", "paths", "typ", nullptr};
    for (const char *f : bad_fields) EXPECT_STREQ(json_diff_field(0, f), "");
    EXPECT_STREQ(json_diff_field(-1, "path"), "");
    EXPECT_STREQ(json_diff_field(json_diff_count(), "path"), "");
    EXPECT_STREQ(json_last_error(), "kept") << "accessors never touch the error";
    // Each field name has its own buffer.
    const char *a = json_diff_field(0, "a");
    const char *b = json_diff_field(0, "b");
    EXPECT_STREQ(a, "1");
    EXPECT_STREQ(b, "2");
}

TEST_F(Diff, RowsOutliveTheDocument) {
    KR_LOAD("[1]");
    ASSERT_EQ(json_diff("[]"), 0);
    KR_LOAD("{}");
    kr_doc_reset();
    EXPECT_EQ(rows(), std::vector<std::string>{"$[0]|removed|1|"});
}

TEST_F(Diff, NeitherSideChanges) {
    KR_LOAD("{\"a\":[1,2],\"b\":{\"c\":null}}");
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc_mut());
    ASSERT_EQ(json_diff("{\"b\":1}"), 0);
    EXPECT_EQ(yyjson_mut_doc_get_root(kr_doc), root);
    char *text = kr_write_mut(root, 0, nullptr, nullptr);
    EXPECT_STREQ(text, "{\"a\":[1,2],\"b\":{\"c\":null}}");
    free(text);
}

TEST_F(Diff, KeepsTheFirst10000Differences) {
    std::string zeros = "[", ones = "[";
    for (int i = 0; i < 10005; i++) {
        zeros += i ? ",0" : "0";
        ones += i ? ",1" : "1";
    }
    KR_LOAD((zeros + "]").c_str());
    EXPECT_EQ(json_diff((ones + "]").c_str()), 0);
    EXPECT_STREQ(json_last_error(), "");
    EXPECT_EQ(json_diff_count(), 10000);
    EXPECT_STREQ(json_diff_field(9999, "path"), "$[9999]");
    EXPECT_STREQ(json_diff_field(9999, "b"), "1");
}

TEST_F(Diff, LongTextsAreCutTo4095Bytes) {
    std::string big(5000, 'x'), key(5000, 'k');
    KR_LOAD(("{\"s\":\"" + big + "\",\"" + key + "\":1}").c_str());
    ASSERT_EQ(json_diff(("{\"s\":\"y\",\"" + key + "\":2}").c_str()), 0);
    ASSERT_EQ(json_diff_count(), 2);
    EXPECT_EQ(json_diff_field(0, "a"), ("\"" + big).substr(0, 4095));
    EXPECT_EQ(json_diff_field(1, "path"), ("$." + key).substr(0, 4095));

    // A deep path keeps its first 4095 bytes.
    std::string full = "$";
    for (int i = 0; i < 3000; i++) full += "[0]";
    KR_LOAD(kr_deep_array(3000, "1").c_str());
    ASSERT_EQ(json_diff(kr_deep_array(3000, "2").c_str()), 0);
    EXPECT_EQ(rows(), std::vector<std::string>{full.substr(0, 4095) + "|changed|1|2"});
}

TEST_F(Diff, SurvivesAMillionLevels) {
    std::string deep = kr_deep_mixed(1000000);
    KR_LOAD(deep.c_str());
    EXPECT_EQ(json_diff(deep.c_str()), 0);
    EXPECT_EQ(json_diff_count(), 0);

    EXPECT_EQ(json_diff(kr_deep_mixed(1000000, "2").c_str()), 0);
    ASSERT_EQ(json_diff_count(), 1);
    EXPECT_STREQ(json_diff_field(0, "type"), "changed");
    EXPECT_STREQ(json_diff_field(0, "b"), "2");
    EXPECT_EQ(strlen(json_diff_field(0, "path")), 4095u);

    // A whole deep value in an entry is cut like any text.
    EXPECT_EQ(json_diff("{}"), 0);
    ASSERT_EQ(json_diff_count(), 1);
    EXPECT_EQ(json_diff_field(0, "a"), deep.substr(0, 4095));
}

TEST_F(Diff, AddIgnoresAFullTable) {
    kr_ndiff = 0;
    kr_diff_add("$", "changed", nullptr, "x");
    EXPECT_EQ(rows(), std::vector<std::string>{"$|changed||x"});
    kr_ndiff = KR_DIFF_MAX;
    kr_diff_add("$.late", "added", "", "1");
    EXPECT_EQ(kr_ndiff, KR_DIFF_MAX);
    kr_ndiff = 0;
}

// The patch route: the patch written for A and B, and A patched by it.
struct patch_run {
    long long ops;
    std::string patch, result, error;
};

patch_run diff_patch_and_apply(const std::string &a, const std::string &b) {
    patch_run r;
    if (json_parse(a.c_str()) != 0) return {-2, "", "", kr_test_error()};
    FILE *f = tmpfile();
    r.ops = json_diff_patch_fd(fileno(f), b.c_str());
    r.error = kr_test_error();
    r.patch = kr_test_file_text(fileno(f));
    fclose(f);
    if (r.ops < 0) return r;
    if (json_patch(r.patch.c_str()) != 0) {
        r.error = kr_test_error();
        return r;
    }
    r.result = json_format("minify");
    return r;
}

TEST_F(Diff, PatchTurnsAIntoB) {
    struct case_ {
        std::string a, b, patch, result; // result "" when it is b itself
    } cases[] = {
        {R"({"a":1,"b":[1,2,3],"c":{"x/y~":1}})", R"({"a":2,"b":[1],"c":{"x/y~":[1]},"d":null})",
         "[\n" R"({"op":"replace","path":"/a","value":2},)" "\n" R"({"op":"remove","path":"/b/1"},)" "\n"
         R"({"op":"remove","path":"/b/1"},)" "\n" R"({"op":"replace","path":"/c/x~1y~0","value":[1]},)" "\n"
         R"({"op":"add","path":"/d","value":null})" "\n]\n",
         ""},
        {R"({"a":{"b":[1,{"c":1}],"d":[1]},"e":{}})", R"({"a":{"b":[1,{"c":1}],"d":[2]},"e":{"f":{}}})",
         "[\n" R"({"op":"replace","path":"/a/d/0","value":2},)" "\n" R"({"op":"add","path":"/e/f","value":{}})" "\n]\n", ""},
        {"[1,2]", "[1,2,3,[4]]", "[\n" R"({"op":"add","path":"/2","value":3},)" "\n" R"({"op":"add","path":"/3","value":[4]})" "\n]\n", ""},
        {R"({"a":1})", R"({"a":1})", "[]\n", ""},
        {"1", R"("x")", "[\n" R"({"op":"replace","path":"","value":"x"})" "\n]\n", ""},
        {R"({"a":1.0,"b":"1"})", R"({"a":1,"b":1})",
         "[\n" R"({"op":"replace","path":"/a","value":1},)" "\n" R"({"op":"replace","path":"/b","value":1})" "\n]\n", ""},
        // Keys held twice on either side: the object is replaced whole.
        {R"({"a":{"x":1,"x":2}})", R"({"a":{"x":1}})", "[\n" R"({"op":"replace","path":"/a","value":{"x":1}})" "\n]\n", ""},
        {R"({"a":{"x":1}})", R"({"a":{"x":1,"x":2}})", "[\n" R"({"op":"replace","path":"/a","value":{"x":1,"x":2}})" "\n]\n", ""},
        {R"({"x":1,"x":1})", R"({"x":1,"x":1})", "[\n" R"({"op":"replace","path":"","value":{"x":1,"x":1}})" "\n]\n", ""},
        // Keys a pointer escapes, the empty key, a NUL byte in a key.
        {R"({"":{"~":[1]},"a\u0000b":1})", R"({"":{"~":[2]},"a\u0000b":2})",
         "[\n" R"({"op":"replace","path":"//~0/0","value":2},)" "\n" R"({"op":"replace","path":"/a\u0000b","value":2})" "\n]\n", ""},
        // B's order of members is kept only where it is A's.
        {R"({"a":1,"b":2})", R"({"c":3,"b":2})", "", R"({"b":2,"c":3})"},
    };
    for (const auto &c : cases) {
        patch_run r = diff_patch_and_apply(c.a, c.b);
        ASSERT_GE(r.ops, 0) << c.a << " to " << c.b << ": " << r.error;
        if (!c.patch.empty()) {
            EXPECT_EQ(r.patch, c.patch) << c.a << " to " << c.b;
        }
        EXPECT_EQ(r.error, "") << c.a << " to " << c.b;
        EXPECT_EQ(r.result, c.result.empty() ? c.b : c.result) << c.a << " to " << c.b << " by " << r.patch;
        EXPECT_EQ(r.ops == 0, r.patch == "[]\n");
    }
    // Large objects, reordered and with one key held twice, through the index.
    std::string a = kr_keyed_object(100), b = kr_keyed_object(100, true, ",\"k5\":0", "\"three\"");
    patch_run r = diff_patch_and_apply(a, b);
    EXPECT_EQ(r.patch, "[\n" R"({"op":"replace","path":"","value":)" + b + "}\n]\n");
    EXPECT_EQ(r.result, b);
    r = diff_patch_and_apply(a, kr_keyed_object(100, true, "", "\"three\""));
    EXPECT_EQ(r.patch, "[\n" R"({"op":"replace","path":"/k3","value":"three"})" "\n]\n");
}

TEST_F(Diff, PatchFailures) {
    EXPECT_EQ(json_diff_patch_fd(1, "{}"), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
    KR_LOAD("{}");
    EXPECT_EQ(json_diff_patch_fd(1, "{"), -1);
    EXPECT_EQ(kr_test_error(), "diff target: unexpected end of data");
    EXPECT_EQ(json_diff_patch_fd(-1, "{}"), -1);
    EXPECT_EQ(kr_test_error(), "bad file descriptor: -1");
}

} // namespace

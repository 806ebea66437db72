// SPDX-License-Identifier: MIT
// Writing values by path in place: json_set.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "kivrane_stream.h"
#include "support.h"

namespace {

class Set : public KrDocTest {};

std::string doc_text() { return json_format("minify"); }

TEST_F(Set, ResultsAndFailuresOnSmallDocuments) {
    struct {
        const char *doc, *path, *value;
        int rc;
        const char *after, *error;
    } cases[] = {
        // members: appended when new, replaced in place, duplicates collapsed
        {"{\"a\":1}", "$.b", "2", 0, "{\"a\":1,\"b\":2}", ""},
        {"{\"a\":1,\"z\":0}", "$.a", "\"x\"", 0, "{\"a\":\"x\",\"z\":0}", ""},
        {"{\"a\":1,\"b\":2,\"a\":3}", "$.a", "9", 0, "{\"a\":9,\"b\":2}", ""},
        {"{\"a\":1}", "$.a", "null", 0, "{\"a\":null}", ""},
        {"{\"a\":1}", "$.a", " {\"x\" : [1, \"\xc3\xa9\"]} ", 0, "{\"a\":{\"x\":[1,\"\xc3\xa9\"]}}", ""},
        // missing objects on the way are created; existing values are walked into
        {"{}", "$.a.b.c", "1", 0, "{\"a\":{\"b\":{\"c\":1}}}", ""},
        {"{\"a\":[{\"x\":1}]}", "$.a[0].y", "2", 0, "{\"a\":[{\"x\":1,\"y\":2}]}", ""},
        {"{\"a\":{\"k\":1},\"a\":{\"k\":2}}", "$.a.k", "3", 0, "{\"a\":{\"k\":3},\"a\":{\"k\":2}}", ""},
        // an index inserts, it never replaces or extends
        {"[1,2,3]", "$[1]", "9", 0, "[1,9,2,3]", ""},
        {"[1,2,3]", "$[0]", "0", 0, "[0,1,2,3]", ""},
        {"[1,2,3]", "$[2]", "9", 0, "[1,2,9,3]", ""},
        {"[1,2,3]", "$[3]", "4", -1, "[1,2,3]", "path $[3]: array index 3 out of range (size 3)"},
        {"[]", "$[0]", "1", -1, "[]", "path $[0]: array index 0 out of range (size 0)"},
        {"[1]", "$[99999999999999999999]", "1", -1, "[1]",
         "path $[99999999999999999999]: array index 9223372036854775807 out of range (size 1)"},
        // the root is replaced whatever its type
        {"{\"a\":1}", "$", "[1,2]", 0, "[1,2]", ""},
        {"[1]", "$", "\"s\"", 0, "\"s\"", ""},
        // wrong container types
        {"{\"a\":1}", "$.a.b", "2", -1, "{\"a\":1}", "path $.a.b: parent is not an object"},
        {"[1]", "$.a", "2", -1, "[1]", "path $.a: parent is not an object"},
        {"{\"a\":1}", "$.a.b.c", "2", -1, "{\"a\":1}", "path $.a.b.c: element missing (not an object)"},
        {"{\"a\":{\"x\":1}}", "$.a[0]", "2", -1, "{\"a\":{\"x\":1}}", "path $.a[0]: parent is not an array"},
        {"{\"a\":[1]}", "$.a[5].x", "1", -1, "{\"a\":[1]}", "path $.a[5].x: element missing"},
        {"{\"a\":{}}", "$.a[0].x", "1", -1, "{\"a\":{}}", "path $.a[0].x: element missing"},
        // malformed values leave the document alone; a malformed path is reported first
        {"{\"a\":1}", "$.a", "abc", -1, "{\"a\":1}", "value: unexpected character, expected a JSON value"},
        {"{\"a\":1}", "$.a", "1 2", -1, "{\"a\":1}", "value: unexpected content after document"},
        {"{\"a\":1}", "$.a", "", -1, "{\"a\":1}", "value: input length is 0"},
        {"{\"a\":1}", "$.a", "\"unterminated", -1, "{\"a\":1}", "value: unexpected end of data"},
        {"{\"a\":1}", "$.a", nullptr, -1, "{\"a\":1}", "value: null value"},
        {"{\"a\":1}", "$.a.", "abc", -1, "{\"a\":1}", "empty path key"},
        {"{\"a\":1}", "a", nullptr, -1, "{\"a\":1}", "path must start with '$': a"},
        {"{\"a\":1}", nullptr, "1", -1, "{\"a\":1}", "null path"},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc);
        std::string label = std::string(c.doc) + " " + (c.path ? c.path : "(null)");
        EXPECT_EQ(json_set(c.path, c.value), c.rc) << label;
        EXPECT_EQ(kr_test_error(), c.error) << label;
        EXPECT_EQ(doc_text(), c.after) << label;
    }
}

// json_replace and json_append: the last step's work is theirs, the walk and
// the messages json_set's.
TEST_F(Set, ReplaceAndAppendOnSmallDocuments) {
    struct {
        int (*call)(const char *, const char *);
        const char *name, *doc, *path, *value;
        int rc;
        const char *after, *error;
    } cases[] = {
        // an index replaces; keys, "$" and the objects made on the way as json_set
        {json_replace, "replace", "{\"a\":[1,2]}", "$.a[0]", "5", 0, "{\"a\":[5,2]}", ""},
        {json_replace, "replace", "[1,2,3]", "$[2]", "{\"x\":[]}", 0, "[1,2,{\"x\":[]}]", ""},
        {json_replace, "replace", "[[1],[2]]", "$[1][0]", "\"s\"", 0, "[[1],[\"s\"]]", ""},
        {json_replace, "replace", "{\"a\":1,\"b\":2,\"a\":3}", "$.a", "9", 0, "{\"a\":9,\"b\":2}", ""},
        {json_replace, "replace", "{}", "$.a.b", "1", 0, "{\"a\":{\"b\":1}}", ""},
        {json_replace, "replace", "[1]", "$", "2", 0, "2", ""},
        {json_replace, "replace", "[1,2]", "$[2]", "3", -1, "[1,2]", "path $[2]: array index 2 out of range (size 2)"},
        {json_replace, "replace", "[]", "$[0]", "3", -1, "[]", "path $[0]: array index 0 out of range (size 0)"},
        {json_replace, "replace", "{\"a\":{}}", "$.a[0]", "3", -1, "{\"a\":{}}", "path $.a[0]: parent is not an array"},
        {json_replace, "replace", "[1]", "$[0]", "x", -1, "[1]", "value: unexpected character, expected a JSON value"},
        {json_replace, "replace", "[1]", "$[", "1", -1, "[1]", nullptr},
        // an append adds at the end of the array the path names, and makes nothing
        {json_append, "append", "{\"a\":[1,2]}", "$.a", "3", 0, "{\"a\":[1,2,3]}", ""},
        {json_append, "append", "[]", "$", "[1]", 0, "[[1]]", ""},
        {json_append, "append", "{\"a\":[{\"b\":[]}]}", "$.a[0].b", "null", 0, "{\"a\":[{\"b\":[null]}]}", ""},
        {json_append, "append", "{\"a\":1}", "$.a", "3", -1, "{\"a\":1}", "path $.a: not an array"},
        {json_append, "append", "{}", "$", "3", -1, "{}", "path $: not an array"},
        {json_append, "append", "{}", "$.a", "3", -1, "{}", "path $.a: element missing"},
        {json_append, "append", "{}", "$.a.b", "3", -1, "{}", "path $.a.b: element missing"},
        {json_append, "append", "[[]]", "$[1]", "3", -1, "[[]]", "path $[1]: element missing"},
        {json_append, "append", "{\"a\":1}", "$.a.b", "3", -1, "{\"a\":1}", "path $.a.b: element missing (not an object)"},
        {json_append, "append", "[]", "$", "1 2", -1, "[]", "value: unexpected content after document"},
        {json_append, "append", "[]", "$", nullptr, -1, "[]", "value: null value"},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc);
        std::string label = std::string(c.name) + " " + c.doc + " " + c.path;
        EXPECT_EQ(c.call(c.path, c.value), c.rc) << label;
        if (c.error)
            EXPECT_EQ(kr_test_error(), c.error) << label;
        else
            EXPECT_NE(kr_test_error(), "") << label;
        EXPECT_EQ(doc_text(), c.after) << label;
    }
    json_unload();
    EXPECT_EQ(json_replace("$", "1"), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
    EXPECT_EQ(json_append("$", "1"), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
}

// A deep array is appended to and replaced in without a recursive walk.
TEST_F(Set, ReplaceAndAppendOnDeepDocuments) {
    const size_t depth = 1000000;
    std::string deep = kr_deep_array(depth);
    KR_LOAD(deep.c_str());
    ASSERT_EQ(json_append("$", "1"), 0) << kr_test_error();
    ASSERT_EQ(json_replace("$[1]", "2"), 0) << kr_test_error();
    std::string want = deep.substr(0, deep.size() - 1) + ",2]";
    EXPECT_TRUE(std::string(json_format("minify")) == want);
}

// The edited document is written with its strings taken as checked (a copy
// of the reader's, and values set through the parser): the same text as
// json_format's. A string a host put in through kr_doc_mut is still checked,
// whatever edits follow it.
TEST_F(Set, EditedDocumentsWriteTheirStringsAsChecked) {
    auto written = [](int *rc) {
        int fd = memfd_create("kr_set", 0);
        *rc = json_write_fd(fd, "minify");
        std::string text = kr_test_file_text(fd);
        close(fd);
        return text;
    };
    const char *doc = R"({"s":"\u00e9 \"q\" \\ \u0001\u007f","k\u00fc":["plain","\ud83d\ude00"]})";
    KR_LOAD(doc);
    ASSERT_EQ(json_set("$.new", R"("ü \n \"")"), 0);
    ASSERT_EQ(json_set_text("$[\"t\\u00e9\"]", "a\"\x01\xc3\xa9"), 0);
    int rc = -2;
    std::string got = written(&rc);
    EXPECT_EQ(rc, 0) << kr_test_error();
    EXPECT_EQ(got, json_format("minify"));
    EXPECT_EQ(got, "{\"s\":\"\xc3\xa9 \\\"q\\\" \\\\ \\u0001\x7f\",\"k\xc3\xbc\":[\"plain\",\"\xf0\x9f\x98\x80\"],"
                   "\"new\":\"\xc3\xbc \\n \\\"\",\"t\xc3\xa9\":\"a\\\"\\u0001\xc3\xa9\"}");

    const char *edits[] = {"set", "delete", "merge"};
    for (const char *edit : edits) {
        KR_LOAD(doc);
        yyjson_mut_doc *m = kr_doc_mut();
        ASSERT_TRUE(yyjson_mut_obj_add_strn(m, yyjson_mut_doc_get_root(m), "bad", "a\xff", 2));
        std::string e = edit;
        ASSERT_EQ(e == "set" ? json_set("$.x", "1") : e == "delete" ? json_delete("$.s") : json_merge("{\"y\":2}"), 0);
        written(&rc);
        EXPECT_EQ(rc, -1) << edit;
        EXPECT_EQ(kr_test_error(), "cannot write JSON: invalid utf-8 encoding in string") << edit;
    }
}

// A scalar over the only scalar member with its key is written into the
// loaded form itself (no mutable copy); everything else takes the mutable
// form. Either way the results, messages and printed bytes are those of the
// mutable route, which each case also runs on a copy made beforehand.
TEST_F(Set, ScalarsOverScalarsKeepTheLoadedForm) {
    const char *doc = R"({"n":1,"s":"long string","e":"","o":{"b":true,"z":null,"d":1,"d":2},"a":[{"x":"\u00e9t\u00e9"}],"q":"a\"b"})";
    struct {
        const char *path, *value; // value: a JSON text, or with text set the plain text
        bool text, stays;         // stays: the loaded form is kept
    } cases[] = {
        {"$.n", "2.5e300", false, true},
        {"$.n", "-7", false, true},
        {"$.n", "\"str\"", false, false}, // a string needs bytes a number never had
        {"$.s", "\"short \\\"q\\\"\"", false, true},
        {"$.s", "\"long string\"", false, true},
        {"$.s", "\"longer than long string\"", false, false},
        {"$.s", "\"\"", false, true},
        {"$.e", "\"\"", false, true},
        {"$.e", "\"x\"", false, false},
        {"$.s", "null", false, true},
        {"$.o.b", "false", false, true},
        {"$.o.z", "\"\"", false, false},
        {"$.o.d", "3", false, false}, // the later duplicate goes
        {"$.a[0].x", "\"\\u0001\"", false, true},
        {"$.q", "\"\\u00e9\"", false, true},
        {"$.n", "[1]", false, false},
        {"$.n", "{}", false, false},
        {"$.o", "1", false, false}, // a container is replaced
        {"$.new", "1", false, false},
        {"$.a[0]", "1", false, false}, // an index inserts
        {"$", "1", false, false},
        {"$.n", "bad", false, true},
        {"$.n.x", "1", false, false},
        {"$.s", "t\t \"q\"", true, true},
        {"$.s", "\x01\x7f \xc3\xa9", true, true},
        {"$.n", "t", true, false},
        {"$.s", "\xff", true, true},
    };
    for (const auto &c : cases) {
        std::string label = std::string(c.path) + " " + c.value;
        auto run = [&](bool loaded) {
            json_parse(doc);
            if (!loaded) kr_doc_make_mut();
            int rc = c.text ? json_set_text(c.path, c.value) : json_set(c.path, c.value);
            bool kept = kr_doc_imut() != nullptr;
            std::string out = std::to_string(rc) + "|" + kr_test_error() + "|" + json_format("minify") + "|" +
                              json_format("sorted") + "|" + json_get(c.path);
            return std::make_pair(out, kept);
        };
        auto mut = run(false);
        auto loaded = run(true);
        EXPECT_EQ(loaded.first, mut.first) << label;
#ifdef KR_SIMPLE
        EXPECT_FALSE(loaded.second) << label; // no in-place edit in the simple build
#else
        EXPECT_EQ(loaded.second, c.stays) << label;
#endif
    }

    // An imported table's cells, and the same cell set twice.
    ASSERT_EQ(json_from_csv("k,v\nabc,1\n"), 0);
    ASSERT_EQ(json_set("$[0].k", "\"ab\""), 0);
    ASSERT_EQ(json_set_text("$[0].k", "a"), 0);
    ASSERT_EQ(json_set("$[0].v", "true"), 0);
#ifndef KR_SIMPLE
    EXPECT_NE(kr_doc_imut(), nullptr);
#endif
    EXPECT_STREQ(json_to_csv("$"), "k,v\na,true\n");
}

TEST_F(Set, ObjectsCreatedBeforeAFailureStay) {
    KR_LOAD("{}");
    EXPECT_EQ(json_set("$.a.b[0]", "1"), -1);
    EXPECT_EQ(kr_test_error(), "path $.a.b[0]: parent is not an array");
    EXPECT_EQ(doc_text(), "{\"a\":{\"b\":{}}}");
    EXPECT_EQ(json_set("$.a.c.d[1].e", "1"), -1);
    EXPECT_EQ(kr_test_error(), "path $.a.c.d[1].e: element missing");
    EXPECT_EQ(doc_text(), "{\"a\":{\"b\":{},\"c\":{\"d\":{}}}}");
}

TEST_F(Set, RootTypeFollowsAndNoDocumentIsRefused) {
    EXPECT_EQ(json_set("$", "1"), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
    EXPECT_EQ(json_set("bad", "bad"), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
    KR_LOAD("{}");
    ASSERT_EQ(json_set("$", "[1,2]"), 0);
    EXPECT_STREQ(json_root_type(), "array");
    ASSERT_EQ(json_set("$", "null"), 0);
    EXPECT_STREQ(json_root_type(), "null");
    kr_set_error("stale");
    ASSERT_EQ(json_set("$", "{}"), 0);
    EXPECT_EQ(kr_test_error(), "");
}

TEST_F(Set, ReadersSeeTheEditedDocument) {
    KR_LOAD("{\"a\":[1]}");
    EXPECT_STREQ(json_get("$.a"), "[1]");
    ASSERT_EQ(json_set("$.a[0]", "0"), 0);
    EXPECT_STREQ(json_get("$.a"), "[0,1]");
}

// A value nested far deeper than the document was: the readers after the
// edit must not trust the depth measured at load.
TEST_F(Set, DeepValuesAndDeepDocuments) {
    const size_t depth = 1000000;
    KR_LOAD("{\"a\":1}");
    std::string deep = kr_deep_array(depth);
    ASSERT_EQ(json_set("$.b", deep.c_str()), 0) << kr_test_error();
    EXPECT_TRUE(std::string(json_get("$.b")) == deep);
    std::string whole = "{\"a\":1,\"b\":" + deep + "}";
    EXPECT_TRUE(std::string(json_get("$")) == whole);
    EXPECT_TRUE(std::string(json_format("sorted")) == whole);

    struct {
        std::string text, path, value, want;
    } cases[] = {
        {kr_deep_array(depth), "$[0][0]", "2", "[[2," + kr_deep_array(depth - 2) + "]]"},
        {kr_deep_object(depth), "$.a.b", "2", "{\"a\":{\"a\":" + kr_deep_object(depth - 2) + ",\"b\":2}}"},
        {kr_deep_mixed(depth), "$[0].j", "2", "[{\"k\":" + kr_deep_mixed(depth - 2) + ",\"j\":2}]"},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.text.c_str());
        ASSERT_EQ(json_set(c.path.c_str(), c.value.c_str()), 0) << c.path << " " << kr_test_error();
        EXPECT_TRUE(std::string(json_get("$")) == c.want) << c.path;
        EXPECT_EQ(json_set("$[0][0][0].x", "1"), -1);
    }
}

} // namespace

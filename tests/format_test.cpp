// SPDX-License-Identifier: MIT
// Printing the whole document (pretty, minify, sorted) and the key-sorted copy.
#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "format.h"
#include "support.h"

namespace {

class Format : public KrDocTest {};

TEST_F(Format, ModesOnSmallDocuments) {
    struct {
        const char *doc, *mode, *text;
    } cases[] = {
        {"{\"b\":1,\"a\":{\"d\":2,\"c\":3}}", "sorted", "{\"a\":{\"c\":3,\"d\":2},\"b\":1}"},
        {"{\"b\":1,\"a\":{\"d\":2,\"c\":3}}", "minify", "{\"b\":1,\"a\":{\"d\":2,\"c\":3}}"},
        {"[{\"b\":1,\"a\":2},3]", "sorted", "[{\"a\":2,\"b\":1},3]"},
        {"[3,1,2]", "sorted", "[3,1,2]"},
        {"{\"B\":1,\"a\":2,\"_\":3}", "sorted", "{\"B\":1,\"_\":3,\"a\":2}"},
        {"{\"10\":1,\"9\":2,\"1\":3}", "sorted", "{\"1\":3,\"10\":1,\"9\":2}"},
        {"{\"ab\":1,\"a\":2,\"\":3}", "sorted", "{\"\":3,\"a\":2,\"ab\":1}"},
        {"{\"\xc3\xa9\":1,\"z\":2}", "sorted", "{\"z\":2,\"\xc3\xa9\":1}"}, // unsigned bytes
        {"{\"a\":1,\"a\":2}", "sorted", "{\"a\":2}"},
        {"{\"a\":1,\"a\":2}", "minify", "{\"a\":1,\"a\":2}"},
        {"{\"b\":0,\"a\":{\"y\":1},\"c\":0,\"a\":{\"x\":2,\"x\":3}}", "sorted", "{\"a\":{\"x\":3},\"b\":0,\"c\":0}"},
        {"{\"a\":[1,2]}", "pretty", "{\n    \"a\": [\n        1,\n        2\n    ]\n}"},
        {"{\"a\":[1,2]}", nullptr, "{\n    \"a\": [\n        1,\n        2\n    ]\n}"},
        {"{}", "pretty", "{}"},
        {"\"s/\xc3\xa9\"", "pretty", "\"s/\xc3\xa9\""},
        {"\"s/\xc3\xa9\"", "minify", "\"s/\xc3\xa9\""},
        {"\"s/\xc3\xa9\"", "sorted", "\"s/\xc3\xa9\""},
        {"-0.5", "sorted", "-0.5"},
        {"null", "minify", "null"},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc);
        std::string label = std::string(c.doc) + " " + (c.mode ? c.mode : "(null)");
        EXPECT_EQ(std::string(json_format(c.mode)), c.text) << label;
        EXPECT_EQ(kr_test_error(), "") << label;
    }
}

// Keys holding a NUL keep every byte and stay apart from keys that share
// their prefix up to the NUL; ordering goes by bytes and then by length.
TEST_F(Format, SortedKeysHoldingNul) {
    KR_LOAD("{\"a\\u0000y\":1,\"a\":2,\"a\\u0000x\":3,\"a\\u0000\":4,\"a\\u0000x\":5}");
    EXPECT_STREQ(json_format("sorted"), "{\"a\":2,\"a\\u0000\":4,\"a\\u0000x\":5,\"a\\u0000y\":1}");
    EXPECT_STREQ(json_format("minify"), "{\"a\\u0000y\":1,\"a\":2,\"a\\u0000x\":3,\"a\\u0000\":4,\"a\\u0000x\":5}");
}

TEST_F(Format, UnknownModesAndNoDocument) {
    EXPECT_STREQ(json_format("minify"), "");
    EXPECT_EQ(kr_test_error(), "no document loaded");
    EXPECT_STREQ(json_format("bogus"), "");
    EXPECT_EQ(kr_test_error(), "no document loaded");
    KR_LOAD("{\"a\":1}");
    for (const char *mode : {"PRETTY", "", "sorted ", "min", "Sorted"}) {
        EXPECT_STREQ(json_format(mode), "") << mode;
        EXPECT_EQ(kr_test_error(), std::string("unknown format mode: ") + mode + " (use pretty|minify|sorted)");
    }
    EXPECT_STREQ(json_format("minify"), "{\"a\":1}");
    EXPECT_EQ(kr_test_error(), "");
}

TEST_F(Format, SortingLeavesTheDocumentAlone) {
    KR_LOAD("{\"b\":[{\"z\":1,\"y\":2}],\"a\":0,\"b\":3}");
    EXPECT_STREQ(json_format("sorted"), "{\"a\":0,\"b\":3}");
    EXPECT_STREQ(json_format("minify"), "{\"b\":[{\"z\":1,\"y\":2}],\"a\":0,\"b\":3}");
    EXPECT_STREQ(json_get("$.b[0]"), "{\"z\":1,\"y\":2}");
}

// The writer refuses non-finite numbers, which only a host editing the
// document through yyjson can put there; that failure leaves no message.
TEST_F(Format, WriterFailureLeavesNoMessage) {
    KR_LOAD("[1]");
    yyjson_mut_arr_append(yyjson_mut_doc_get_root(kr_doc_mut()), yyjson_mut_real(kr_doc_mut(), NAN));
    for (const char *mode : {"pretty", "minify", "sorted"}) {
        kr_set_error("stale");
        EXPECT_STREQ(json_format(mode), "") << mode;
        EXPECT_EQ(kr_test_error(), "") << mode;
    }
}

TEST_F(Format, LargeObjectsSortInOrder) {
    const int n = 200000;
    std::string text = "{";
    std::vector<std::string> keys;
    char key[32];
    for (int i = n; i-- > 0;) {
        snprintf(key, sizeof key, "k%d", (i * 7919) % n);
        keys.push_back(key);
        text += std::string(i == n - 1 ? "" : ",") + "\"" + key + "\":" + std::to_string(i);
    }
    text += "}";
    KR_LOAD(text.c_str());
    std::string sorted = json_format("sorted");
    std::sort(keys.begin(), keys.end());
    size_t at = 0;
    for (const auto &k : keys) {
        size_t found = sorted.find("\"" + k + "\":", at);
        ASSERT_NE(found, std::string::npos) << k;
        at = found + k.size();
    }
}

// Objects past the small-object sort take another route: the same rules hold.
TEST_F(Format, DuplicatesCollapseToTheLastValueInLargeObjects) {
    std::string text = "{", want = "{";
    char member[32];
    for (int rep = 0; rep < 3; rep++)
        for (int k = 39; k >= 0; k--) {
            snprintf(member, sizeof member, "\"k%02d\":%d", k, rep);
            text += std::string(text.size() > 1 ? "," : "") + member;
            if (rep == 2) want.insert(1, std::string(member) + (k == 39 ? "" : ","));
        }
    KR_LOAD((text + "}").c_str());
    EXPECT_EQ(std::string(json_format("sorted")), want + "}");
}

TEST_F(Format, DocumentsNestedAMillionLevels) {
    const size_t depth = 1000000;
    struct {
        std::string text, sorted;
    } cases[] = {
        {kr_deep_array(depth), kr_deep_array(depth)},
        {kr_deep_object(depth, "{\"b\":1,\"a\":2}"), kr_deep_object(depth, "{\"a\":2,\"b\":1}")},
        {kr_deep_mixed(depth, "{\"b\":[],\"a\":{}}"), kr_deep_mixed(depth, "{\"a\":{},\"b\":[]}")},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.text.c_str());
        EXPECT_TRUE(std::string(json_format("minify")) == c.text);
        EXPECT_TRUE(std::string(json_format("sorted")) == c.sorted) << kr_test_error();
        // Four spaces per level on every line: far beyond any result.
        EXPECT_STREQ(json_format("pretty"), "");
        EXPECT_EQ(kr_test_error(), "output too large (>64MB)");
    }
    // Deep enough to leave yyjson's recursive copies behind, shallow enough to print.
    KR_LOAD(kr_deep_object(2000, "{\"b\":1,\"a\":2}").c_str());
    std::string pretty = json_format("pretty");
    EXPECT_EQ(kr_test_error(), "");
    EXPECT_NE(pretty.find(std::string(4 * 2000, ' ') + "\"b\": 1,\n"), std::string::npos);
}

TEST(SortedCopy, IsIndependentOfItsSourceAndRefusesNull) {
    EXPECT_EQ(kr_sorted_copy_doc(nullptr), nullptr);
    EXPECT_EQ(kr_sorted_mut(nullptr, nullptr), nullptr);
    yyjson_mut_doc *src = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(src);
    yyjson_mut_obj_add_int(src, root, "z", 1);
    yyjson_mut_obj_add_str(src, root, "m", "text");
    yyjson_mut_obj_add_int(src, root, "a", 2);
    yyjson_doc *copy = kr_sorted_copy_doc(root);
    yyjson_mut_doc_free(src);
    ASSERT_NE(copy, nullptr);
    char *t = yyjson_write(copy, 0, nullptr);
    EXPECT_STREQ(t, "{\"a\":2,\"m\":\"text\",\"z\":1}");
    free(t);
    yyjson_doc_free(copy);
}

TEST_F(Format, SortedCopyOfADocumentNestedAMillionLevels) {
    KR_LOAD(kr_deep_mixed(1000000, "{\"b\":1,\"a\":2}").c_str());
    yyjson_doc *copy = kr_sorted_copy_doc(yyjson_mut_doc_get_root(kr_doc_mut()));
    ASSERT_NE(copy, nullptr);
    char *t = yyjson_write(copy, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(std::string(t) == kr_deep_mixed(1000000, "{\"a\":2,\"b\":1}"));
    free(t);
    yyjson_doc_free(copy);
}

// Every allocation failure on the way (key texts, containers, scalars) ends in
// NULL, never in a crash or a half-linked value.
TEST(SortedCopy, FailsCleanlyWhenTheTargetRunsOutOfMemory) {
    const char *text = "{\"b\":[1,\"two\",{\"d\":null,\"c\":[true]}],\"a\":{\"x\":\"y\"}}";
    yyjson_doc *in = yyjson_read(text, strlen(text), 0);
    ASSERT_NE(in, nullptr);
    yyjson_mut_doc *src = yyjson_doc_mut_copy(in, nullptr);
    yyjson_doc_free(in);
    bool succeeded = false;
    int failures = 0;
    for (size_t size = 64; size <= 8192 && !succeeded; size += 8) {
        std::vector<char> pool(size);
        yyjson_alc alc;
        ASSERT_TRUE(yyjson_alc_pool_init(&alc, pool.data(), pool.size()));
        yyjson_mut_doc *doc = yyjson_mut_doc_new(&alc);
        if (!doc) continue;
        yyjson_mut_val *v = kr_sorted_mut(doc, yyjson_mut_doc_get_root(src));
        if (v) {
            char *t = yyjson_mut_val_write(v, 0, nullptr);
            EXPECT_STREQ(t, "{\"a\":{\"x\":\"y\"},\"b\":[1,\"two\",{\"c\":[true],\"d\":null}]}");
            free(t);
            succeeded = true;
        } else {
            failures++;
        }
        yyjson_mut_doc_free(doc);
    }
    EXPECT_TRUE(succeeded);
    EXPECT_GT(failures, 0);
    yyjson_mut_doc_free(src);
}

} // namespace

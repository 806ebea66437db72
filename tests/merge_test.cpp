// SPDX-License-Identifier: MIT
// Merge: the patch-wins rule, key order and duplicates, failures that leave
// the document as it was, and deep documents.
#include <string>
#include <vector>

#include "features/merge.h"
#include "support.h"

namespace {

// The current document's root as minified JSON.
std::string doc_text() {
    char *text = kr_write_mut(yyjson_mut_doc_get_root(kr_doc_mut()), 0, nullptr, nullptr);
    std::string s = text ? text : "<unwritable>";
    free(text);
    return s;
}

std::string val_text(yyjson_mut_val *val) {
    char *text = kr_write_mut(val, 0, nullptr, nullptr);
    std::string s = text ? text : "<unwritable>";
    free(text);
    return s;
}


class Merge : public KrDocTest {};

// A base document, a patch merged into it, and the document that results.
struct merge_case {
    std::string base, patch, result;
};

// Every case merges without an error and leaves its result (a stale error
// text cleared).
void expect_merges(const std::vector<merge_case> &cases) {
    for (const auto &c : cases) {
        KR_LOAD(c.base.c_str());
        kr_set_error("stale");
        EXPECT_EQ(json_merge(c.patch.c_str()), 0) << c.base << " + " << c.patch;
        EXPECT_STREQ(json_last_error(), "");
        EXPECT_EQ(doc_text(), c.result) << c.base << " + " << c.patch;
    }
}

TEST_F(Merge, PatchWins) {
    expect_merges({
        {"{\"a\":1,\"b\":{\"x\":1,\"y\":2},\"c\":[1,2]}", "{\"b\":{\"y\":3,\"z\":4},\"c\":[3],\"d\":null,\"a\":null}",
         "{\"a\":null,\"b\":{\"x\":1,\"y\":3,\"z\":4},\"c\":[3],\"d\":null}"},
        {"{\"a\":1,\"b\":[{\"c\":2}]}", "{}", "{\"a\":1,\"b\":[{\"c\":2}]}"},
        {"[1,2]", "[3]", "[3]"},
        {"{\"a\":1}", "5", "5"},
        {"7", "{\"a\":1}", "{\"a\":1}"},
        {"{\"a\":1}", "null", "null"},
        {"{\"a\":{\"b\":{\"c\":1}}}", "{\"a\":{\"b\":{\"d\":2}}}", "{\"a\":{\"b\":{\"c\":1,\"d\":2}}}"},
        {"{\"a\":{\"x\":1},\"b\":1}", "{\"a\":[1],\"b\":{\"x\":1}}", "{\"a\":[1],\"b\":{\"x\":1}}"},
        {"{\"s\":\"\xc3\xa9\"}", "{\"t\":\"\\u0001/\"}", "{\"s\":\"\xc3\xa9\",\"t\":\"\\u0001/\"}"},
        // A key twice in the base: its last value, at its first place.
        {"{\"a\":1,\"b\":2,\"a\":3}", "{}", "{\"a\":3,\"b\":2}"},
        {"{\"a\":{\"x\":1},\"b\":0,\"a\":{\"y\":2}}", "{\"a\":{\"z\":3}}", "{\"a\":{\"y\":2,\"z\":3},\"b\":0}"},
        // A key twice in the patch: its first value where the base has the
        // key, else its last.
        {"{}", "{\"k\":1,\"k\":2}", "{\"k\":2}"},
        {"{\"k\":0}", "{\"k\":1,\"k\":2}", "{\"k\":1}"},
        {"{\"a\":{\"x\":1}}", "{\"a\":{\"y\":1},\"a\":{\"z\":1}}", "{\"a\":{\"x\":1,\"y\":1}}"},
        // Values on one side only are copied as they are, duplicates and all.
        {"{\"o\":{\"a\":1,\"a\":2}}", "{\"p\":{\"b\":1,\"b\":2}}", "{\"o\":{\"a\":1,\"a\":2},\"p\":{\"b\":1,\"b\":2}}"},
        // Keys holding a NUL come through whole.
        {"{\"a\\u0000b\":1,\"a\\u0000c\":2}", "{\"a\\u0000b\":3,\"a\\u0000d\":4,\"a\":5}",
         "{\"a\\u0000b\":3,\"a\\u0000c\":2,\"a\\u0000d\":4,\"a\":5}"},
        // Large objects are looked up by hash, with the same answers.
        {kr_keyed_object(30, false, ",\"k3\":\"last\",\"o\":{\"x\":1}"), "{\"k7\":\"p\",\"new\":1,\"o\":{\"y\":2},\"new\":2,\"k7\":\"q\"}",
         [] {
             std::string s = kr_keyed_object(30, false, ",\"o\":{\"x\":1,\"y\":2},\"new\":2}");
             s.replace(s.find("\"k3\":3"), 6, "\"k3\":\"last\"");
             s.replace(s.find("\"k7\":7"), 6, "\"k7\":\"p\"");
             return s.substr(0, s.size() - 1);
         }()},
    });
}

// Base and patch are walked side by side while they hold the same keys at
// the same places; where that stops, keys are looked up, with the same
// result as a lookup of every key.
TEST_F(Merge, PairsMembersInStepAsALookupWould) {
    auto quoted = [](size_t i) { return "\"v" + std::to_string(i) + "\""; };
    expect_merges({
        {"{\"a\":1,\"b\":2,\"c\":3,\"d\":4}", "{\"a\":1,\"b\":2,\"x\":0,\"c\":3,\"d\":5}",
         "{\"a\":1,\"b\":2,\"c\":3,\"d\":5,\"x\":0}"},
        // Repeated keys at the same places on both sides.
        {"{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":7,\"b\":8,\"a\":9}", "{\"a\":7,\"b\":8}"},
        {"{\"a\":1,\"b\":2,\"c\":3}", "{\"a\":1,\"b\":2,\"b\":9,\"c\":4,\"d\":0,\"d\":1}", "{\"a\":1,\"b\":2,\"c\":4,\"d\":1}"},
        {"{\"a\":1,\"b\":2,\"c\":3}", "{\"a\":5,\"c\":6}", "{\"a\":5,\"b\":2,\"c\":6}"},
        {"{\"a\":1,\"b\":{\"x\":1},\"c\":3}", "{\"c\":4,\"b\":{\"y\":2},\"a\":1}", "{\"a\":1,\"b\":{\"x\":1,\"y\":2},\"c\":4}"},
        // A large base whose keys ascend: a few keys patched (each looked
        // for by a scan); most keys patched, one of them left out (found
        // beside the one found last); a base key repeated after the step.
        {"{" + kr_padded_members(0, 40) + "}", "{\"k020\":\"p\",\"new\":1,\"k001\":\"q\"}",
         "{" + kr_padded_members(0, 40, false, SIZE_MAX, [](size_t i) {
             return i == 1 ? std::string("\"q\"") : i == 20 ? std::string("\"p\"") : std::to_string(i);
         }) + ",\"new\":1}"},
        {"{" + kr_padded_members(0, 40) + "}", "{" + kr_padded_members(0, 40, false, 20, quoted) + ",\"new\":1}",
         "{" + kr_padded_members(0, 40, false, SIZE_MAX, [](size_t i) {
             return i == 20 ? std::string("20") : "\"v" + std::to_string(i) + "\"";
         }) + ",\"new\":1}"},
        {"{" + kr_padded_members(0, 40) + ",\"k003\":\"last\"}", "{" + kr_padded_members(0, 10, false, SIZE_MAX, quoted) + ",\"zz\":0}",
         "{" + kr_padded_members(0, 10, false, SIZE_MAX, quoted) + "," + kr_padded_members(10, 40) + ",\"zz\":0}"},
        // Keys that do not ascend; a patch key repeated.
        {"{" + kr_padded_members(0, 40, true) + "}", "{\"k039\":\"a\",\"k038\":\"b\",\"k000\":\"c\",\"k000\":\"d\"}",
         "{\"k039\":\"a\",\"k038\":\"b\"," + kr_padded_members(1, 38, true) + ",\"k000\":\"c\"}"},
    });
}

TEST_F(Merge, BuildChangesNeitherSide) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    const char *why;
    yyjson_mut_val *base = kr_parse_val(doc, "{\"a\":{\"x\":[1]},\"b\":2}", &why);
    yyjson_mut_val *patch = kr_parse_val(doc, "{\"a\":{\"y\":3},\"c\":{}}", &why);
    yyjson_mut_val *merged = kr_merge_build(doc, base, patch);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(val_text(merged), "{\"a\":{\"x\":[1],\"y\":3},\"b\":2,\"c\":{}}");
    EXPECT_EQ(val_text(base), "{\"a\":{\"x\":[1]},\"b\":2}");
    EXPECT_EQ(val_text(patch), "{\"a\":{\"y\":3},\"c\":{}}");
    yyjson_mut_doc_free(doc);
}

TEST_F(Merge, FailuresLeaveTheDocument) {
    EXPECT_EQ(json_merge("{}"), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");

    KR_LOAD("{\"a\":[1,{\"b\":2}]}");
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc_mut());
    struct {
        const char *patch, *message;
    } cases[] = {
        {nullptr, "merge target: null value"},
        {"{", "merge target: unexpected end of data"},
        {"", "merge target: input length is 0"},
        {"{\"a\":1,}", "merge target: trailing comma is not allowed"},
        {"{} {}", "merge target: unexpected content after document"},
        {"[Infinity]", "merge target: unexpected character, expected a JSON value"},
        {"1e999", "merge target: number is infinity when parsed as double"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_merge(c.patch), -1);
        EXPECT_EQ(kr_test_error(), c.message);
        EXPECT_EQ(yyjson_mut_doc_get_root(kr_doc), root);
        EXPECT_EQ(doc_text(), "{\"a\":[1,{\"b\":2}]}");
    }
}

// An allocator that refuses everything once its budget is spent.
struct Budget {
    long left = -1; // -1: no limit
    static void *take(void *ctx, size_t size) {
        Budget *b = (Budget *)ctx;
        if (b->left == 0) return nullptr;
        if (b->left > 0) b->left--;
        return malloc(size);
    }
    static void *grow(void *ctx, void *ptr, size_t, size_t size) {
        Budget *b = (Budget *)ctx;
        if (b->left == 0) return nullptr;
        if (b->left > 0) b->left--;
        return realloc(ptr, size);
    }
    static void drop(void *, void *ptr) { free(ptr); }
};

TEST_F(Merge, RunningOutOfMemoryLeavesTheDocument) {
    const char *base = "{\"a\":{\"x\":[1,2,3],\"y\":\"some text\"},\"b\":[{\"c\":1}]}";
    std::string patch = "{\"a\":{\"y\":\"other\",\"z\":{\"deep\":[true,false]}},", added;
    for (int i = 0; i < 200; i++) added += ",\"n" + std::to_string(i) + "\":\"value " + std::to_string(i) + "\"";
    patch += "\"b\":null" + added + "}";
    std::string merged = "{\"a\":{\"x\":[1,2,3],\"y\":\"other\",\"z\":{\"deep\":[true,false]}},\"b\":null" + added + "}";
    bool saw_parse = false, saw_build = false, succeeded = false;
    Budget b; // outlives every document that uses it
    yyjson_alc alc = {Budget::take, Budget::grow, Budget::drop, &b};
    for (long budget = 0; budget < 200 && !succeeded; budget++) {
        b.left = -1;
        kr_doc_reset();
        kr_doc = yyjson_mut_doc_new(&alc);
        ASSERT_NE(kr_doc, nullptr);
        // Small pools, so that the merge needs many fresh blocks.
        yyjson_mut_doc_set_val_pool_size(kr_doc, 16);
        yyjson_mut_doc_set_str_pool_size(kr_doc, 64);
        const char *why;
        yyjson_mut_val *root = kr_parse_val(kr_doc, base, &why);
        ASSERT_NE(root, nullptr);
        yyjson_mut_doc_set_root(kr_doc, root);
        b.left = budget;
        int rc = json_merge(patch.c_str());
        if (rc == 0) {
            succeeded = true;
            EXPECT_EQ(doc_text(), merged);
            break;
        }
        std::string msg = kr_test_error();
        saw_parse |= msg == "merge target: out of memory";
        saw_build |= msg == "merge failed (memory)";
        EXPECT_TRUE(msg == "merge target: out of memory" || msg == "merge failed (memory)") << msg;
        EXPECT_EQ(yyjson_mut_doc_get_root(kr_doc), root);
        b.left = -1;
        EXPECT_EQ(doc_text(), base) << "budget " << budget;
    }
    kr_doc_reset();
    EXPECT_TRUE(saw_parse);
    EXPECT_TRUE(saw_build);
    EXPECT_TRUE(succeeded);
}

TEST_F(Merge, SurvivesAMillionLevels) {
    const size_t n = 1000000;
    // Objects met on both sides all the way down.
    KR_LOAD(kr_deep_object(n, "{\"x\":1}").c_str());
    ASSERT_EQ(json_merge(kr_deep_object(n, "{\"y\":2}").c_str()), 0) << kr_test_error();
    EXPECT_EQ(doc_text(), kr_deep_object(n, "{\"x\":1,\"y\":2}"));

    // A deep value on one side is copied whole.
    std::string deep = kr_deep_mixed(n);
    KR_LOAD(("{\"d\":" + deep + "}").c_str());
    ASSERT_EQ(json_merge("{\"e\":1}"), 0) << kr_test_error();
    EXPECT_EQ(doc_text(), "{\"d\":" + deep + ",\"e\":1}");
}

TEST_F(Merge, ADeepenedDocumentIsMeasuredAgain) {
    KR_LOAD("{}");
    yyjson_doc *snap = kr_doc_snapshot(); // the loaded depth is known and small
    ASSERT_NE(snap, nullptr);
    kr_snapshot_free(snap);
    std::string deep = kr_deep_array(500000);
    ASSERT_EQ(json_merge(("{\"b\":" + deep + "}").c_str()), 0);
    // A stale small depth would send this snapshot down yyjson's recursive copy.
    snap = kr_doc_snapshot();
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(kr_imut_depth(yyjson_doc_get_root(snap)), 500001u);
    kr_snapshot_free(snap);
}

// The merge patch: nulls remove, the examples of the merge-patch standard,
// and where its rules part from json_merge's.
TEST_F(Merge, MergePatchNullsRemove) {
    struct mp_case {
        std::string base, patch, result;
    } cases[] = {
        {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
        {R"({"a":"b"})", R"({"a":null})", "{}"},
        {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
        {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
        {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
        {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
        {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
        {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
        {R"({"a":"foo"})", "null", "null"},
        {R"({"a":"foo"})", R"("bar")", R"("bar")"},
        {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
        {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
        {"{}", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
        // A null for a key the document lacks adds nothing; one key held
        // twice in the document goes whole; nulls in arrays stay.
        {R"({"a":1})", R"({"z":null})", R"({"a":1})"},
        {R"({"a":1,"b":2,"a":3})", R"({"a":null})", R"({"b":2})"},
        {R"({"a":{"x":1}})", R"({"a":[null,{"y":null}]})", R"({"a":[null,{"y":null}]})"},
        {R"({"a":5})", R"({"a":{"b":null,"c":{"d":null,"e":[]}}})", R"({"a":{"c":{"e":[]}}})"},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.base.c_str());
        kr_set_error("stale");
        EXPECT_EQ(json_merge_patch(c.patch.c_str()), 0) << c.base << " + " << c.patch;
        EXPECT_STREQ(json_last_error(), "");
        EXPECT_EQ(doc_text(), c.result) << c.base << " + " << c.patch;
    }
    struct fail_case {
        const char *patch, *message;
    } fails[] = {{nullptr, "patch: null value"}, {"{", "patch: unexpected end of data"}};
    for (const auto &c : fails) {
        KR_LOAD(R"({"a":1})");
        EXPECT_EQ(json_merge_patch(c.patch), -1);
        EXPECT_EQ(kr_test_error(), c.message);
        EXPECT_EQ(doc_text(), R"({"a":1})");
    }
    json_unload();
    EXPECT_EQ(json_merge_patch("{}"), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
}

} // namespace

// SPDX-License-Identifier: MIT
// Patches of pointer-addressed operations: each op, pointers and their
// escapes, equality of the test op, every failure leaving the document as
// it was, in either form of the loaded document.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "features/patch.h"
#include "support.h"

namespace {

class Patch : public KrDocTest {};

std::string minified() { return json_format("minify"); }

struct patch_case {
    std::string doc, patch, result;
};

// Each case applied to the document as loaded and to its mutable form.
void expect_patches(const std::vector<patch_case> &cases) {
    for (bool mut : {false, true}) {
        for (const auto &c : cases) {
            KR_LOAD(c.doc.c_str());
            if (mut) kr_doc_mut();
            kr_set_error("stale");
            EXPECT_EQ(json_patch(c.patch.c_str()), 0) << c.doc << " + " << c.patch << ": " << kr_test_error();
            EXPECT_STREQ(json_last_error(), "");
            EXPECT_EQ(minified(), c.result) << c.doc << " + " << c.patch;
        }
    }
}

TEST_F(Patch, OperationsOfTheStandardsExamples) {
    expect_patches({
        {R"({"foo":"bar"})", R"([{"op":"add","path":"/baz","value":"qux"}])", R"({"foo":"bar","baz":"qux"})"},
        {R"({"foo":["bar","baz"]})", R"([{"op":"add","path":"/foo/1","value":"qux"}])", R"({"foo":["bar","qux","baz"]})"},
        {R"({"baz":"qux","foo":"bar"})", R"([{"op":"remove","path":"/baz"}])", R"({"foo":"bar"})"},
        {R"({"foo":["bar","qux","baz"]})", R"([{"op":"remove","path":"/foo/1"}])", R"({"foo":["bar","baz"]})"},
        {R"({"baz":"qux","foo":"bar"})", R"([{"op":"replace","path":"/baz","value":"boo"}])", R"({"baz":"boo","foo":"bar"})"},
        {R"({"foo":{"bar":"baz","waldo":"fred"},"qux":{"corge":"grault"}})",
         R"([{"op":"move","from":"/foo/waldo","path":"/qux/thud"}])",
         R"({"foo":{"bar":"baz"},"qux":{"corge":"grault","thud":"fred"}})"},
        {R"({"foo":["all","grass","cows","eat"]})", R"([{"op":"move","from":"/foo/1","path":"/foo/3"}])",
         R"({"foo":["all","cows","eat","grass"]})"},
        {R"({"baz":"qux","foo":["a",2,"c"]})",
         R"([{"op":"test","path":"/baz","value":"qux"},{"op":"test","path":"/foo/1","value":2}])",
         R"({"baz":"qux","foo":["a",2,"c"]})"},
        {R"({"foo":"bar"})", R"([{"op":"add","path":"/child","value":{"grandchild":{}}}])",
         R"({"foo":"bar","child":{"grandchild":{}}})"},
        {R"({"foo":"bar"})", R"([{"op":"add","path":"/baz","value":"qux","xyz":123}])", R"({"foo":"bar","baz":"qux"})"},
        {R"({"/":9,"~1":10})", R"([{"op":"test","path":"/~01","value":10}])", R"({"/":9,"~1":10})"},
        {R"({"foo":["bar"]})", R"([{"op":"add","path":"/foo/-","value":["abc","def"]}])", R"({"foo":["bar",["abc","def"]]})"},
    });
}

TEST_F(Patch, PointersAndTheirEdges) {
    // Every pointer of the pointer standard's example document, through test.
    const std::string doc = R"({"foo":["bar","baz"],"":0,"a/b":1,"c%d":2,"e^f":3,"g|h":4,"i\\j":5,"k\"l":6," ":7,"m~n":8})";
    expect_patches({
        {doc,
         R"([{"op":"test","path":"","value":)" + doc + R"(},{"op":"test","path":"/foo","value":["bar","baz"]},)"
         R"({"op":"test","path":"/foo/0","value":"bar"},{"op":"test","path":"/","value":0},)"
         R"({"op":"test","path":"/a~1b","value":1},{"op":"test","path":"/c%d","value":2},)"
         R"({"op":"test","path":"/e^f","value":3},{"op":"test","path":"/g|h","value":4},)"
         R"({"op":"test","path":"/i\\j","value":5},{"op":"test","path":"/k\"l","value":6},)"
         R"({"op":"test","path":"/ ","value":7},{"op":"test","path":"/m~0n","value":8}])",
         R"({"foo":["bar","baz"],"":0,"a/b":1,"c%d":2,"e^f":3,"g|h":4,"i\\j":5,"k\"l":6," ":7,"m~n":8})"},
        // The root replaced, added over, and the document a scalar.
        {R"({"a":1})", R"([{"op":"replace","path":"","value":[1]}])", "[1]"},
        {R"({"a":1})", R"([{"op":"add","path":"","value":"s"},{"op":"test","path":"","value":"s"}])", R"("s")"},
        // "-" is the end of an array only; in an object it is a key.
        {R"({"a":[],"o":{}})", R"([{"op":"add","path":"/a/-","value":1},{"op":"add","path":"/a/1","value":2},)"
                                R"({"op":"add","path":"/o/-","value":3},{"op":"add","path":"/a/0","value":0}])",
         R"({"a":[0,1,2],"o":{"-":3}})"},
        // A key with a NUL byte, and the empty key, named by their tokens.
        {R"({"a\u0000b":1,"":{"":2}})", R"([{"op":"remove","path":"/a\u0000b"},{"op":"replace","path":"//","value":3}])",
         R"({"":{"":3}})"},
        // Keys held twice: add and replace keep one member, remove takes all.
        {R"({"a":1,"b":0,"a":2})", R"([{"op":"replace","path":"/a","value":3}])", R"({"a":3,"b":0})"},
        {R"({"a":1,"b":0,"a":2})", R"([{"op":"add","path":"/a","value":3}])", R"({"a":3,"b":0})"},
        {R"({"a":1,"b":0,"a":2})", R"([{"op":"test","path":"/a","value":1},{"op":"remove","path":"/a"}])", R"({"b":0})"},
        // A copy is a value of its own: editing it leaves its source.
        {R"({"a":{"x":[1,{"y":2}]}})",
         R"([{"op":"copy","from":"/a","path":"/b"},{"op":"replace","path":"/b/x/1/y","value":3},)"
         R"({"op":"add","path":"/b/x/-","value":4}])",
         R"({"a":{"x":[1,{"y":2}]},"b":{"x":[1,{"y":3},4]}})"},
        // Moves onto themselves, to the root, and within one array.
        {R"({"a":{"b":1}})", R"([{"op":"move","from":"/a","path":"/a"}])", R"({"a":{"b":1}})"},
        {R"({"a":{"b":1}})", R"([{"op":"move","from":"/a/b","path":""}])", "1"},
        {R"([1,2,3])", R"([{"op":"move","from":"/0","path":"/-"},{"op":"move","from":"/2","path":"/0"}])", "[1,2,3]"},
        // An empty patch changes nothing.
        {R"({"a":1})", "[]", R"({"a":1})"},
    });
}

TEST_F(Patch, TestComparesAsJson) {
    struct eq_case {
        const char *have, *want;
        bool equal;
    } cases[] = {
        {"1", "1.0", true},       {"1", "1e0", true},       {"-0", "0", true},        {"0.0", "-0.0", true},
        {"1", "1.5", false},      {"-1", "18446744073709551615", false},
        {"9007199254740993", "9007199254740992.0", false}, // the real is not that integer
        {"9223372036854775808", "9223372036854775808.0", true},
        {"-9223372036854775808", "-9.223372036854775808e18", true},
        {"18446744073709551615", "1.8446744073709552e19", false}, // 2^64 as a real
        {"1", "\"1\"", false},    {"null", "false", false}, {"true", "true", true},   {"\"a\\u0000\"", "\"a\"", false},
        {R"({"a":1,"b":[1,2]})", R"({"b":[1,2.0],"a":1})", true},
        {R"({"a":1,"b":2})", R"({"a":1,"c":2})", false},
        {R"({"a":1,"a":1})", R"({"a":1,"b":1})", false}, // b is not in the document's value
        {R"({"a":1,"b":0,"a":2})", R"({"b":0,"a":1,"a":2})", true}, // a key's members in their order
        {R"({"a":1,"a":2})", R"({"a":2,"a":1})", false},
        {"[1,2]", "[2,1]", false},  {"[]", "{}", false},     {"[[]]", "[[[]]]", false},
        {"{}", "{}", true},
    };
    for (const auto &c : cases) {
        std::string doc = std::string("{\"v\":") + c.have + "}";
        KR_LOAD(doc.c_str());
        std::string patch = std::string(R"([{"op":"test","path":"/v","value":)") + c.want + "}]";
        EXPECT_EQ(json_patch(patch.c_str()), c.equal ? 0 : -1) << c.have << " vs " << c.want << ": " << kr_test_error();
    }
    // Large objects are compared through an index of their keys.
    struct {
        std::string want;
        int rc;
    } big[] = {{kr_keyed_object(100, true), 0}, {kr_keyed_object(100, true, "", "4"), -1},
               {kr_keyed_object(99, true, ",\"x\":1"), -1}, {kr_keyed_object(99, true, ",\"k7\":7"), -1}};
    for (const auto &c : big) {
        KR_LOAD(("{\"v\":" + kr_keyed_object(100) + "}").c_str());
        EXPECT_EQ(json_patch((R"([{"op":"test","path":"/v","value":)" + c.want + "}]").c_str()), c.rc) << c.want;
    }
}

TEST_F(Patch, TestPairsTheMembersOfARepeatedKeyInOrder) {
    // A large object holding keys twice equals itself, reordered but for the
    // order among the members of one key.
    std::string doc = kr_keyed_object(40, false, ",\"k3\":\"again\",\"k9\":0");
    std::string same = kr_keyed_object(40, true, ",\"k3\":\"again\",\"k9\":0");
    std::string swapped = "{\"k3\":\"again\"," + kr_keyed_object(40, true, ",\"k9\":0").substr(1);
    struct {
        const std::string &want;
        int rc;
    } cases[] = {{doc, 0}, {same, 0}, {swapped, -1}};
    for (const auto &c : cases) {
        KR_LOAD(doc.c_str());
        EXPECT_EQ(json_patch((R"([{"op":"test","path":"","value":)" + c.want + "}]").c_str()), c.rc) << c.want;
    }
}

TEST_F(Patch, FailuresLeaveTheDocumentAsItWas) {
    const char *doc = R"({"a":{"b":1},"c":[1,2,3],"s":"x"})";
    struct fail_case {
        const char *patch, *message;
    } cases[] = {
        {nullptr, "patch: null value"},
        {"[", "patch: unexpected end of data"},
        {R"({"op":"add"})", "patch is not an array of operations"},
        {"[1]", "patch operation 0: not an object"},
        {R"([{"path":"/a"}])", "patch operation 0: missing \"op\""},
        {R"([{"op":1,"path":"/a"}])", "patch operation 0: \"op\" is not a string"},
        {R"([{"op":"Add","path":"/a"}])", "patch operation 0: unknown op \"Add\" (use add, remove, replace, move, copy or test)"},
        {R"([{"op":"remove"}])", "patch operation 0 (remove): missing \"path\""},
        {R"([{"op":"remove","path":1}])", "patch operation 0 (remove): \"path\" is not a string"},
        {R"([{"op":"add","path":"/x"}])", "patch operation 0 (add): missing \"value\""},
        {R"([{"op":"replace","path":"/a"}])", "patch operation 0 (replace): missing \"value\""},
        {R"([{"op":"test","path":"/a"}])", "patch operation 0 (test): missing \"value\""},
        {R"([{"op":"move","path":"/a"}])", "patch operation 0 (move): missing \"from\""},
        {R"([{"op":"copy","from":[],"path":"/a"}])", "patch operation 0 (copy): \"from\" is not a string"},
        {R"([{"op":"remove","path":"a"}])", "patch operation 0 (remove): path a: a pointer is empty or starts with '/'"},
        {R"([{"op":"copy","from":"/a~","path":"/x"}])", "patch operation 0 (copy): from /a~: '~' stands only in ~0 or ~1"},
        {R"([{"op":"remove","path":"/a~2"}])", "patch operation 0 (remove): path /a~2: '~' stands only in ~0 or ~1"},
        // The example of the issue: the last operation fails, none stays.
        {R"([{"op":"add","path":"/n","value":1},{"op":"remove","path":"/a/b"},{"op":"add","path":"/a/c","value":2},)"
         R"({"op":"remove","path":"/a/b"}])",
         "patch operation 3 (remove): path /a/b not found"},
        {R"([{"op":"replace","path":"/x","value":1}])", "patch operation 0 (replace): path /x not found"},
        {R"([{"op":"remove","path":"/c/3"}])", "patch operation 0 (remove): path /c/3 not found"},
        {R"([{"op":"remove","path":"/c/-"}])", "patch operation 0 (remove): path /c/- not found"},
        {R"([{"op":"remove","path":"/c/01"}])", "patch operation 0 (remove): path /c/01 not found"},
        {R"([{"op":"test","path":"/s/0","value":"x"}])", "patch operation 0 (test): path /s/0 not found"},
        {R"([{"op":"copy","from":"/q","path":"/x"}])", "patch operation 0 (copy): from /q not found"},
        {R"([{"op":"move","from":"/c/9","path":"/x"}])", "patch operation 0 (move): from /c/9 not found"},
        {R"([{"op":"add","path":"/x/y","value":1}])", "patch operation 0 (add): path /x/y: parent not found"},
        {R"([{"op":"add","path":"/s/y","value":1}])", "patch operation 0 (add): path /s/y: parent is not an object or array"},
        {R"([{"op":"add","path":"/c/4","value":1}])", "patch operation 0 (add): path /c/4: index 4 out of range (size 3)"},
        {R"([{"op":"add","path":"/c/99999999999999999999999","value":1}])",
         "patch operation 0 (add): path /c/99999999999999999999999: index 99999999999999999999999 out of range (size 3)"},
        {R"([{"op":"add","path":"/c/x","value":1}])", "patch operation 0 (add): path /c/x: \"x\" is not an array index"},
        {R"([{"op":"add","path":"/c/-1","value":1}])", "patch operation 0 (add): path /c/-1: \"-1\" is not an array index"},
        {R"([{"op":"remove","path":""}])", "patch operation 0 (remove): path \"\": the root cannot be removed"},
        {R"([{"op":"move","from":"","path":"/x"}])", "patch operation 0 (move): path /x lies inside from \"\""},
        {R"([{"op":"move","from":"/a","path":"/a/b/c"}])", "patch operation 0 (move): path /a/b/c lies inside from /a"},
        {R"([{"op":"test","path":"/a","value":{"b":2}}])", "patch operation 0 (test): path /a does not hold the value"},
        {R"([{"op":"test","path":"","value":{}}])", "patch operation 0 (test): path \"\" does not hold the value"},
        // A later test sees what the earlier operations did.
        {R"([{"op":"replace","path":"/s","value":"y"},{"op":"test","path":"/s","value":"x"}])",
         "patch operation 1 (test): path /s does not hold the value"},
    };
    for (bool mut : {false, true}) {
        for (const auto &c : cases) {
            KR_LOAD(doc);
            if (mut) kr_doc_mut();
            EXPECT_EQ(json_patch(c.patch), -1) << (c.patch ? c.patch : "NULL");
            EXPECT_EQ(kr_test_error(), c.message) << (c.patch ? c.patch : "NULL");
            EXPECT_EQ(minified(), doc) << (c.patch ? c.patch : "NULL");
        }
    }
    json_unload();
    EXPECT_EQ(json_patch("[]"), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
}

// The equality routine itself, as the patch sinks and tests use it.
TEST_F(Patch, EqualityAtDepth) {
    std::string deep = kr_deep_mixed(200000);
    kr_doc_ptr b(yyjson_read(deep.c_str(), deep.size(), 0));
    ASSERT_TRUE(b);
    KR_LOAD(deep.c_str());
    EXPECT_EQ(kr_json_equal(yyjson_mut_doc_get_root(kr_doc_mut()), yyjson_doc_get_root(b.get())), 1);
    std::string other = kr_deep_mixed(200000, "2");
    kr_doc_ptr c(yyjson_read(other.c_str(), other.size(), 0));
    EXPECT_EQ(kr_json_equal(yyjson_mut_doc_get_root(kr_doc_mut()), yyjson_doc_get_root(c.get())), 0);
}

// The place kept after replacing an array's only element is that element,
// its own predecessor: an edit at the front next links in beside it.
TEST_F(Patch, EditsAfterReplacingTheOnlyElement) {
    expect_patches({
        {"[0]", R"([{"op":"replace","path":"/0","value":1},{"op":"add","path":"/0","value":2}])", "[2,1]"},
        {"[0]", R"([{"op":"replace","path":"/0","value":1},{"op":"add","path":"/0","value":2},{"op":"add","path":"/0","value":3}])",
         "[3,2,1]"},
        {"[0]", R"([{"op":"replace","path":"/0","value":1},{"op":"add","path":"/0","value":2},{"op":"add","path":"/-","value":3}])",
         "[2,1,3]"},
        {"[0]", R"([{"op":"replace","path":"/0","value":1},{"op":"replace","path":"/0","value":2},{"op":"add","path":"/0","value":3}])",
         "[3,2]"},
        {"[0]", R"([{"op":"replace","path":"/0","value":1},{"op":"remove","path":"/0"},{"op":"add","path":"/0","value":2}])", "[2]"},
        {R"({"a":[0]})", R"([{"op":"replace","path":"/a/0","value":1},{"op":"move","from":"/a/0","path":"/a/0"},{"op":"add","path":"/a/0","value":2}])",
         R"({"a":[2,1]})"},
    });
}

// The same edits on the array in the patch and on a plain vector: start
// elements, ops operations at places in the given order (0 ascending, 1
// descending, 2 scattered, 3 every element removed from the front and then
// as many added there), with a step into a nested array between each two.
// With fail set a failing operation ends the patch, which must leave the
// document exactly as it was.
void expect_array_edits(size_t start, int ops, int order, bool fail = false) {
    std::vector<int> model;
    std::string doc = "{\"a\":[";
    for (size_t i = 0; i < start; i++) {
        model.push_back((int)i);
        doc += (i ? "," : "") + std::to_string(i);
    }
    doc += "],\"b\":[[0],[1]]}";
    KR_LOAD(doc.c_str());
    std::string patch = "[";
    uint64_t seed = 12345 + (uint64_t)order;
    for (int n = 0; n < ops; n++) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        size_t r = (size_t)(seed >> 33);
        size_t size = model.size();
        size_t at = order == 0   ? (size_t)n % (size + 1)
                    : order == 1 ? (size ? size - 1 - (size_t)n % size : 0)
                    : order == 2 ? r % (size + 1)
                                 : 0;
        size_t kind = order == 3 ? ((size_t)n < start ? 1 : 0) : r % 4;
        std::string op;
        switch (kind) {
        case 0: // add
            model.insert(model.begin() + (long)at, 1000 + n);
            op = R"({"op":"add","path":"/a/)" + (at == size && n % 2 ? std::string("-") : std::to_string(at)) +
                 R"(","value":)" + std::to_string(1000 + n) + "}";
            break;
        case 1: // remove
            if (!size || at >= size) continue;
            model.erase(model.begin() + (long)at);
            op = R"({"op":"remove","path":"/a/)" + std::to_string(at) + R"("})";
            break;
        case 2: // replace
            if (!size || at >= size) continue;
            model[at] = 2000 + n;
            op = R"({"op":"replace","path":"/a/)" + std::to_string(at) + R"(","value":)" + std::to_string(2000 + n) + "}";
            break;
        default: { // move
            if (!size || at >= size) continue;
            size_t to = (r >> 8) % size;
            int v = model[at];
            model.erase(model.begin() + (long)at);
            model.insert(model.begin() + (long)to, v);
            op = R"({"op":"move","from":"/a/)" + std::to_string(at) + R"(","path":"/a/)" + std::to_string(to) + R"("})";
        }
        }
        // A step into the other array between, so each keeps its own place.
        patch += (patch.size() > 1 ? "," : "") + op + R"(,{"op":"test","path":"/b/1/0","value":1})";
    }
    if (fail) {
        patch += R"(,{"op":"test","path":"/b/1/0","value":2}])";
        ASSERT_EQ(json_patch(patch.c_str()), -1);
        EXPECT_EQ(minified(), doc) << start << " elements, order " << order << ", failing";
        return;
    }
    patch += "]";
    ASSERT_EQ(json_patch(patch.c_str()), 0) << kr_test_error();
    std::string want = "{\"a\":[";
    for (size_t i = 0; i < model.size(); i++) want += (i ? "," : "") + std::to_string(model[i]);
    want += "],\"b\":[[0],[1]]}";
    EXPECT_EQ(minified(), want) << start << " elements, order " << order;
}

// Array edits keep a place in each array they walk; against a plain vector
// doing the same edits, in every order (ascending, descending, scattered),
// with nested arrays taking turns.
TEST_F(Patch, ArrayEditsInAnyOrderMatchAPlainModel) {
    for (int order = 0; order < 3; order++) expect_array_edits(300, 400, order);
}

// Long arrays are edited through an index of blocks: enough elements and
// operations that blocks fill and split, and drain and go, in every order.
TEST_F(Patch, LongArrayEditsMatchAPlainModel) {
    const struct {
        size_t start;
        int ops;
    } sizes[] = {{33, 200}, {1500, 3000}, {5000, 12000}};
    for (const auto &z : sizes)
        for (int order = 0; order < 4; order++) expect_array_edits(z.start, z.ops, order);
}

// The same edits on an object in the patch and on a plain list of members
// (add and replace: the first member with the key takes the value and later
// ones go, or the member is appended; remove: every member with the key
// goes): start members, keys drawn from twice as many, the first key held
// twice as well when twice is set, and a step into a nested object between.
void expect_object_edits(size_t start, int ops, bool twice, bool fail = false) {
    std::vector<std::pair<std::string, int>> model;
    std::string doc = "{\"o\":{";
    for (size_t i = 0; i < start + (twice ? 1 : 0); i++) {
        std::string key = "k" + std::to_string(i < start ? i : 0);
        model.push_back({key, (int)i});
        doc += (i ? "," : "") + ("\"" + key + "\":") + std::to_string(i);
    }
    doc += "},\"p\":{\"q\":{\"r\":1}}}";
    KR_LOAD(doc.c_str());
    auto put = [&](const std::string &key, int v) {
        bool seen = false;
        for (size_t i = 0; i < model.size();) {
            if (model[i].first != key) {
                i++;
            } else if (!seen) {
                model[i++].second = v;
                seen = true;
            } else {
                model.erase(model.begin() + (long)i);
            }
        }
        if (!seen) model.push_back({key, v});
    };
    auto held = [&](const std::string &key, int *v) {
        for (const auto &m : model)
            if (m.first == key) return *v = m.second, true;
        return false;
    };
    auto drop = [&](const std::string &key) {
        for (size_t i = 0; i < model.size();) model[i].first == key ? (void)model.erase(model.begin() + (long)i) : (void)i++;
    };
    std::string patch = "[";
    uint64_t seed = 777 + start;
    for (int n = 0; n < ops; n++) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        size_t r = (size_t)(seed >> 33);
        std::string key = "k" + std::to_string(r % (2 * start)), to = "k" + std::to_string((r >> 12) % (2 * start));
        int v = 0;
        std::string op;
        switch ((r >> 24) % 4) {
        case 0: // add
            put(key, 1000 + n);
            op = R"({"op":"add","path":"/o/)" + key + R"(","value":)" + std::to_string(1000 + n) + "}";
            break;
        case 1: // remove
            if (!held(key, &v)) continue;
            drop(key);
            op = R"({"op":"remove","path":"/o/)" + key + R"("})";
            break;
        case 2: // replace
            if (!held(key, &v)) continue;
            put(key, 2000 + n);
            op = R"({"op":"replace","path":"/o/)" + key + R"(","value":)" + std::to_string(2000 + n) + "}";
            break;
        default: // move
            if (!held(key, &v) || key == to) continue;
            drop(key);
            put(to, v);
            op = R"({"op":"move","from":"/o/)" + key + R"(","path":"/o/)" + to + R"("})";
        }
        patch += (patch.size() > 1 ? "," : "") + op + R"(,{"op":"test","path":"/p/q/r","value":1})";
    }
    if (fail) {
        patch += R"(,{"op":"test","path":"/p/q/r","value":2}])";
        ASSERT_EQ(json_patch(patch.c_str()), -1);
        EXPECT_EQ(minified(), doc) << start << " members" << (twice ? ", one key twice" : "") << ", failing";
        return;
    }
    patch += "]";
    ASSERT_EQ(json_patch(patch.c_str()), 0) << kr_test_error();
    std::string want = "{\"o\":{";
    for (size_t i = 0; i < model.size(); i++)
        want += (i ? "," : "") + ("\"" + model[i].first + "\":") + std::to_string(model[i].second);
    want += "},\"p\":{\"q\":{\"r\":1}}}";
    EXPECT_EQ(minified(), want) << start << " members" << (twice ? ", one key twice" : "");
}

// Long objects are edited through a set of their keys; objects holding a key
// twice, short ones and long ones, keep the rules of repeated keys.
TEST_F(Patch, ObjectEditsMatchAPlainModel) {
    const struct {
        size_t start;
        int ops;
        bool twice;
    } cases[] = {{10, 300, false}, {10, 300, true}, {40, 600, false}, {40, 600, true}, {3000, 9000, false}, {3000, 9000, true}};
    for (const auto &c : cases) expect_object_edits(c.start, c.ops, c.twice);
}

// A patched document's strings are trusted to be UTF-8 only where the
// document's were: a string a host wrote through yyjson into the lent
// document is still checked (and refused) by the print after a patch, while
// a loaded document patched prints as the patch says.
TEST_F(Patch, APatchedDocumentKeepsWhatIsKnownOfItsStrings) {
    KR_LOAD(R"({"a":"x"})");
    yyjson_mut_doc *d = kr_doc_mut();
    ASSERT_NE(d, nullptr);
    yyjson_mut_obj_put(yyjson_mut_doc_get_root(d), yyjson_mut_str(d, "b"), yyjson_mut_strncpy(d, "a\xff", 2));
    ASSERT_EQ(json_patch(R"([{"op":"add","path":"/c","value":"\u00e9"}])"), 0) << kr_test_error();
    int fd = memfd_create("kr_patch", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(json_write_fd(fd, "minify"), -1);
    EXPECT_EQ(kr_test_error(), "cannot write JSON: invalid utf-8 encoding in string");
    for (bool mut : {false, true}) {
        KR_LOAD(R"({"a":"x\u00e9"})");
        if (mut) kr_doc_mut();
        ASSERT_EQ(json_patch(R"([{"op":"add","path":"/~1\u00e9","value":"\u00e0"}])"), 0) << kr_test_error();
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        ASSERT_EQ(json_write_fd(fd, "minify"), 0) << kr_test_error();
        std::string out(64, '\0');
        out.resize((size_t)pread(fd, &out[0], out.size(), 0));
        EXPECT_EQ(out, "{\"a\":\"x\xc3\xa9\",\"/\xc3\xa9\":\"\xc3\xa0\"}") << (mut ? "mutable" : "as loaded");
    }
    close(fd);
}

// A patch that fails after many edits of every kind leaves the document as
// it was, member order and all, in either form, and the next patch then
// applies to that document.
TEST_F(Patch, AFailureAfterManyEditsLeavesTheDocumentAsItWas) {
    for (int order = 0; order < 4; order++) {
        expect_array_edits(20, 60, order, true);
        expect_array_edits(3000, 4000, order, true);
    }
    for (bool twice : {false, true}) {
        expect_object_edits(10, 200, twice, true);
        expect_object_edits(3000, 6000, twice, true);
    }
    const std::string doc = R"({"a":[1,2],"b":{"x":1,"y":0,"x":2},"c":"s"})";
    const std::string patch = R"([{"op":"add","path":"/b/x","value":9},{"op":"move","from":"/a/0","path":"/b/z"},)"
                              R"({"op":"remove","path":"/b/x"},{"op":"copy","from":"/b","path":"/a/-"},)"
                              R"({"op":"replace","path":"","value":{"q":[]}},{"op":"add","path":"/q/-","value":1},)"
                              R"({"op":"move","from":"/q","path":"/r"},{"op":"add","path":"","value":[0]},)"
                              R"({"op":"replace","path":"/0","value":{"k":[1]}},{"op":"remove","path":"/0/k/0"}])";
    for (bool mut : {false, true}) {
        KR_LOAD(doc.c_str());
        if (mut) kr_doc_mut();
        ASSERT_EQ(json_patch((patch.substr(0, patch.size() - 1) + R"(,{"op":"test","path":"/0/k","value":[1]}])").c_str()), -1);
        EXPECT_EQ(kr_test_error(), "patch operation 10 (test): path /0/k does not hold the value");
        EXPECT_EQ(minified(), doc) << (mut ? "mutable" : "as loaded");
        ASSERT_EQ(json_patch(patch.c_str()), 0) << kr_test_error();
        EXPECT_EQ(minified(), R"([{"k":[]}])");
        ASSERT_EQ(json_patch(R"([{"op":"add","path":"/1","value":{"a":[1,2]}},{"op":"remove","path":"/0"}])"), 0) << kr_test_error();
        EXPECT_EQ(minified(), R"([{"a":[1,2]}])");
    }
}

} // namespace

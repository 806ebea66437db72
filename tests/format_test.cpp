// SPDX-License-Identifier: MIT
// Printing the whole document (pretty, minify, sorted) and the key-sorted copy.
#include <math.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "features/format.h"
#include "kivrane_stream.h"
#include "support.h"

namespace {

// Exercises printing the current document as pretty, minified or key-sorted text, and making a
// key-sorted copy of a yyjson tree. Sorting orders keys by unsigned bytes, a prefix before the
// longer key, and keeps the last of equal keys; it works at any level and leaves arrays and the
// document itself in their order. The tests load with KR_LOAD and compare what json_format returns
// with a known text. For objects with similar keys, the expected text comes from a plain stable
// sort of each object alone, and it is compared for both json_format and json_write_fd, on the
// loaded and the mutable form.
class Format : public KrDocTest {};

// Keys compare as bytes, not as words or numbers: "B" is 0x42, "_" 0x5f and "a" 0x61, and "10"
// precedes "9" because '1' is below '9'. When a key repeats, its last value replaces the earlier
// one whole and nothing is merged, so {"y":1} leaves no trace in the row with two a members. Only
// sorting collapses repeats; minify prints both.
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
    // "a" is a prefix of the others and comes first, then "a" with a NUL, then the two that go on
    // with x and y. The key ending in x occurs twice, with 3 and then 5, and keeps 5.
    EXPECT_STREQ(json_format("sorted"), "{\"a\":2,\"a\\u0000\":4,\"a\\u0000x\":5,\"a\\u0000y\":1}");
    EXPECT_STREQ(json_format("minify"), "{\"a\\u0000y\":1,\"a\":2,\"a\\u0000x\":3,\"a\\u0000\":4,\"a\\u0000x\":5}");
}

TEST_F(Format, UnknownModesAndNoDocument) {
    EXPECT_STREQ(json_format("minify"), "");
    EXPECT_EQ(kr_test_error(), "no document loaded");
    // The missing document is reported before the mode is looked at, so even an unknown mode gives
    // this message.
    EXPECT_STREQ(json_format("bogus"), "");
    EXPECT_EQ(kr_test_error(), "no document loaded");
    KR_LOAD("{\"a\":1}");
    // A mode must match exactly: case, a trailing space and a shortened name all count as unknown.
    // The empty string is refused too, although a null pointer is accepted as pretty.
    for (const char *mode : {"PRETTY", "", "sorted ", "min", "Sorted"}) {
        EXPECT_STREQ(json_format(mode), "") << mode;
        EXPECT_EQ(kr_test_error(), std::string("unknown format mode: ") + mode + " (use pretty|minify|sorted)");
    }
    // The next good call clears the message left by the refused modes.
    EXPECT_STREQ(json_format("minify"), "{\"a\":1}");
    EXPECT_EQ(kr_test_error(), "");
}

TEST_F(Format, SortingLeavesTheDocumentAlone) {
    KR_LOAD("{\"b\":[{\"z\":1,\"y\":2}],\"a\":0,\"b\":3}");
    EXPECT_STREQ(json_format("sorted"), "{\"a\":0,\"b\":3}");
    EXPECT_STREQ(json_format("minify"), "{\"b\":[{\"z\":1,\"y\":2}],\"a\":0,\"b\":3}");
    // Sorting printed only the last b, yet the path still reaches the array under the first one,
    // so the document kept both members.
    EXPECT_STREQ(json_get("$.b[0]"), "{\"z\":1,\"y\":2}");
}

// The writer refuses non-finite numbers, which only a host editing the
// document through yyjson can put there; that failure leaves no message.
TEST_F(Format, WriterFailureLeavesNoMessage) {
    KR_LOAD("[1]");
    yyjson_mut_arr_append(yyjson_mut_doc_get_root(kr_doc_mut()), yyjson_mut_real(kr_doc_mut(), NAN));
    for (const char *mode : {"pretty", "minify", "sorted"}) {
        // An error is planted first, so the empty message afterwards shows that json_format
        // cleared it and did not merely leave it unset.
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
        // 7919 and 200000 share no factor, so the remainders run through 0 to 199999 once each in
        // scattered order and no key repeats. The largest product, 199999 * 7919, is about 1.58
        // billion and still fits an int.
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
        // Each search starts where the last key was found, so a key printed too early is missed
        // and fails the test. It also keeps the whole check to a single pass over the text.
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
            // Two digits in each key make byte order agree with numeric order.
            snprintf(member, sizeof member, "\"k%02d\":%d", k, rep);
            text += std::string(text.size() > 1 ? "," : "") + member;
            // Only the third round, with value 2, survives. The keys run down from 39, so putting
            // each in front of the earlier ones, just after the brace, builds the expected text in
            // ascending order. k39 goes in first and ends up last, so it alone takes no comma.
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
        // Comparing inside EXPECT_TRUE keeps a failure from printing texts of several megabytes.
        EXPECT_TRUE(std::string(json_format("minify")) == c.text);
        EXPECT_TRUE(std::string(json_format("sorted")) == c.sorted) << kr_test_error();
        // Four spaces per level on every line: far beyond any result.
        EXPECT_STREQ(json_format("pretty"), "");
        EXPECT_EQ(kr_test_error(), "output too large (>64MB)");
    }
    // Deep enough to leave yyjson's recursive copies behind, shallow enough to print.
    KR_LOAD(kr_deep_object(2000, "{\"b\":1,\"a\":2}").c_str());
    // At 2000 levels the opening and closing lines need about 2 * 4 * 2000 * 2000 / 2 bytes of
    // indentation, some 16 MB, which stays below the 64 MB limit.
    std::string pretty = json_format("pretty");
    EXPECT_EQ(kr_test_error(), "");
    // Looking for b with a comma behind it also shows that pretty keeps document order, since a
    // follows.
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
    // The source is freed before the copy is written, so the copy must not point into it.
    yyjson_mut_doc_free(src);
    ASSERT_NE(copy, nullptr);
    // With the default allocator yyjson returns text from malloc, which the caller releases with
    // free.
    char *t = yyjson_write(copy, 0, nullptr);
    EXPECT_STREQ(t, "{\"a\":2,\"m\":\"text\",\"z\":1}");
    free(t);
    yyjson_doc_free(copy);
}

TEST_F(Format, SortedCopyOfADocumentNestedAMillionLevels) {
    KR_LOAD(kr_deep_mixed(1000000, "{\"b\":1,\"a\":2}").c_str());
    // The copy takes the mutable root, and no step of it may recurse once per level, or a million
    // levels would exhaust the stack.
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
    // Growing the pool by 8 bytes a time moves the point where memory runs out through the copy,
    // until a pool is large enough and the loop stops.
    for (size_t size = 64; size <= 8192 && !succeeded; size += 8) {
        // The pool is declared before the document that lives in it and must outlast it; the
        // document is freed at the end of each round that made one.
        std::vector<char> pool(size);
        yyjson_alc alc;
        ASSERT_TRUE(yyjson_alc_pool_init(&alc, pool.data(), pool.size()));
        yyjson_mut_doc *doc = yyjson_mut_doc_new(&alc);
        // A pool too small for the empty document never reaches the copy, so it doesn't count as a
        // failure of it.
        if (!doc) continue;
        yyjson_mut_val *v = kr_sorted_mut(doc, yyjson_mut_doc_get_root(src));
        if (v) {
            // This writer takes its memory from the default allocator, not from the nearly full
            // pool, so free is the right release.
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
    // Without at least one failed copy the loop would have shown nothing about running out of
    // memory.
    EXPECT_GT(failures, 0);
    yyjson_mut_doc_free(src);
}

// ---- objects that share their keys ----

// An object's members in document order: each key's bytes and its value.
typedef std::vector<std::pair<std::string, int>> flat_object;

// A NUL has to be written as an escape, because the document is passed on as a C string. Other
// bytes go out as they are, so keys given here must not hold quotes, backslashes or other control
// characters.
std::string key_text(const std::string &k) {
    std::string t = "\"";
    for (char c : k) t += c == '\0' ? std::string("\\u0000") : std::string(1, c);
    return t + "\"";
}

std::string object_text(const flat_object &o) {
    std::string t = "{";
    for (size_t i = 0; i < o.size(); i++) t += (i ? "," : "") + key_text(o[i].first) + ":" + std::to_string(o[i].second);
    return t + "}";
}

// The object sorted on its own: keys in byte order, the last of equal keys kept.
std::string sorted_text(flat_object o) {
    // Stability keeps equal keys in document order, so the last of a run is the last in the
    // document: a:1, b:2, a:3 becomes a:1, a:3, b:2, and dropping a:1 leaves {"a":3,"b":2}.
    // std::string compares unsigned bytes and counts a NUL like any other.
    std::stable_sort(o.begin(), o.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    flat_object kept;
    for (size_t i = 0; i < o.size(); i++)
        if (i + 1 == o.size() || o[i].first != o[i + 1].first) kept.push_back(o[i]);
    return object_text(kept);
}

// Element i of a document: the object alone, or (nested) inside another
// object whose two members hold it and the next object, one level down.
struct shared_case {
    // text is what gets loaded, and sorted is what the sorted routes must print for it.
    std::string text, sorted;
};

// wrap adds that many array levels around the whole document, to push the objects deeper without
// changing them.
shared_case shared_keys_document(const std::vector<flat_object> &objs, bool nested, size_t wrap = 0) {
    shared_case c{std::string(wrap, '[') + "[", std::string(wrap, '[') + "["};
    for (size_t i = 0; i < objs.size(); i++) {
        const char *sep = i ? "," : "";
        if (!nested) {
            c.text += sep + object_text(objs[i]);
            c.sorted += sep + sorted_text(objs[i]);
        } else {
            // The neighbour wraps round at the end, so with three objects the last element pairs
            // the third with the first. In this way each object appears twice, once under each
            // key.
            const flat_object &next = objs[(i + 1) % objs.size()];
            // z is written before a on purpose: the outer object has to be reordered as well, not
            // only the two inside it.
            c.text += std::string(sep) + "{\"z\":" + object_text(objs[i]) + ",\"a\":" + object_text(next) + "}";
            c.sorted += std::string(sep) + "{\"a\":" + sorted_text(next) + ",\"z\":" + sorted_text(objs[i]) + "}";
        }
    }
    c.text += "]" + std::string(wrap, ']');
    c.sorted += "]" + std::string(wrap, ']');
    return c;
}

std::string written_sorted() {
    // memfd_create gives a file held in memory, so the descriptor route can be read back without a
    // path on disk.
    int fd = memfd_create("kr_format", 0);
    if (fd < 0) return "<memfd failed>";
    std::string out = json_write_fd(fd, "minify,sort-keys") == 0 ? kr_test_file_text(fd) : "<failed>";
    close(fd);
    return out;
}

// Every sorted route, on the loaded document and on its mutable form, gives
// each object exactly the order it gets when sorted on its own.
void expect_sorted_routes(const shared_case &c, const std::string &label) {
    KR_LOAD(c.text.c_str());
    for (int form = 0; form < 2; form++) {
        if (form) {
            // The request for the mutable form is the only difference between the passes, so the
            // loaded form has to be tested first.
            ASSERT_NE(kr_doc_mut(), nullptr);
        }
        const char *name = form ? " (mutable)" : " (loaded)";
        EXPECT_TRUE(std::string(json_format("sorted")) == c.sorted) << label << name << ": " << json_format("sorted");
        EXPECT_TRUE(written_sorted() == c.sorted) << label << name << ": " << written_sorted();
    }
}

TEST_F(Format, ObjectsSharingSomeOrAllOfTheirKeys) {
    // The NUL is appended as a character because a string built from a literal would stop before
    // it.
    std::string nul = std::string("a") + '\0';
    flat_object many, many_reordered;
    // 7 and 20 share no factor, so the keys k0 to k19 occur once each, in the order k0, k7, k14,
    // k1 and so on.
    for (int i = 0; i < 20; i++) many.push_back({"k" + std::to_string(i * 7 % 20), i});
    many_reordered = many;
    // This object has the same keys and the same count as many, but k1 and k19 have changed
    // places, so an order worked out for many would be wrong here.
    std::swap(many_reordered[3], many_reordered[17]);
    struct {
        const char *label;
        std::vector<flat_object> objs;
    } cases[] = {
        {"same keys", {{{"b", 1}, {"a", 2}, {"c", 3}}, {{"b", 4}, {"a", 5}, {"c", 6}}, {{"b", 7}, {"a", 8}, {"c", 9}}}},
        {"reordered", {{{"b", 1}, {"a", 2}}, {{"a", 3}, {"b", 4}}, {{"b", 5}, {"a", 6}}}},
        {"last byte differs", {{{"ab", 1}, {"aa", 2}}, {{"ab", 3}, {"ac", 4}}, {{"ab", 5}, {"a`", 6}}}},
        {"a key more or less at the end", {{{"a", 1}, {"b", 2}}, {{"a", 3}, {"b", 4}, {"c", 5}}, {{"a", 6}, {"b", 7}},
                                           {{"a", 8}}, {{"a", 9}, {"b", 10}}}},
        {"length differs", {{{"aaaa", 1}, {"b", 2}}, {{"aaa", 3}, {"b", 4}}, {{"aaaaa", 5}, {"b", 6}}}},
        {"prefixes", {{{"abc", 1}, {"ab", 2}, {"a", 3}, {"", 4}}, {{"ab", 5}, {"abc", 6}, {"", 7}, {"a", 8}},
                      {{"abc", 9}, {"ab", 10}, {"a", 11}, {"", 12}}}},
        {"same first eight bytes", {{{"abcdefghY", 1}, {"abcdefghX", 2}, {"abcdefgh", 3}, {"abcdefgh" + std::string(1, '\0'), 4}},
                                    {{"abcdefghY", 5}, {"abcdefghZ", 6}, {"abcdefgh", 7}, {"abcdefgh" + std::string(1, '\0'), 8}},
                                    {{"abcdefghijklmnopY", 9}, {"abcdefghijklmnopX", 10}, {"abcdefgh", 11}, {"abcdefgi", 12}}}},
        {"NUL inside keys", {{{nul + "b", 1}, {nul, 2}, {"a", 3}}, {{nul + "c", 4}, {nul, 5}, {"a", 6}},
                             {{nul + "b", 7}, {nul, 8}, {"a", 9}}, {{nul + "b", 7}, {"a", 8}, {nul, 9}}}},
        {"duplicates", {{{"a", 1}, {"b", 2}, {"a", 3}}, {{"a", 4}, {"b", 5}, {"a", 6}}, {{"a", 7}, {"b", 8}, {"b", 9}},
                        {{"b", 10}, {"a", 11}, {"a", 12}}, {{"a", 13}, {"b", 14}, {"a", 15}}}},
        {"shapes taking turns", {{{"y", 1}, {"x", 2}}, {{"q", 3}, {"p", 4}}, {{"y", 5}, {"x", 6}}, {{"q", 7}, {"p", 8}},
                                 {{"n", 9}, {"m", 10}}, {{"y", 11}, {"x", 12}}, {{"n", 13}, {"m", 14}}, {{"q", 15}, {"p", 16}}}},
        {"non-ASCII", {{{"\xc3\xa9", 1}, {"z", 2}}, {{"\xc3\xa8", 3}, {"z", 4}}, {{"\xc3\xa9", 5}, {"z", 6}}}},
        {"empty objects", {{}, {{"a", 1}}, {}, {{"a", 2}}}},
        {"large objects", {many, many_reordered, many, many}},
    };
    for (const auto &c : cases) {
        expect_sorted_routes(shared_keys_document(c.objs, false), c.label);
        expect_sorted_routes(shared_keys_document(c.objs, true), std::string(c.label) + ", nested");
        // Far below the levels whose orders are kept.
        expect_sorted_routes(shared_keys_document(c.objs, true, 40), std::string(c.label) + ", deep");
    }
}

// Many objects, most like one of a few shapes and some changed a little: a
// key swapped, one byte changed, one key dropped, added or repeated.
TEST_F(Format, ObjectsNearlySharingTheirKeys) {
    const char *pieces[] = {"a", "b", "\xc3\xa9", "abcdefgh", ""};
    // A fixed seed builds the same documents on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        // Unsigned arithmetic wraps without undefined behaviour. The upper 16 bits give the
        // number, and n must not be 0.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    auto random_key = [&]() {
        std::string k;
        for (uint32_t i = next(4); i > 0; i--) {
            uint32_t p = next(6);
            // The NUL needs its own choice, 5, because as a C string in pieces it would read as
            // empty. A key is made of 0 to 3 pieces and may be empty.
            k += p == 5 ? std::string(1, '\0') : std::string(pieces[p]);
        }
        return k;
    };
    std::vector<flat_object> shapes(3);
    for (auto &sh : shapes)
        for (uint32_t i = 0, n = 2 + next(8); i < n; i++) sh.push_back({random_key(), 0});
    std::vector<flat_object> objs;
    for (int i = 0; i < 400; i++) {
        flat_object o = shapes[next(3)];
        // Shapes have 2 to 9 members, so n is never 0 here.
        size_t n = o.size(), at = next((uint32_t)n);
        // Six of the twelve outcomes alter the object and the other six keep the shape as it is,
        // so many objects share their keys exactly.
        switch (next(12)) {
        case 0: std::swap(o[at], o[next((uint32_t)n)]); break;
        // Flipping the lowest bit turns 'a' into '`' and 'b' into 'c', a change in the last byte
        // only. An empty key has no last byte, and a NUL lies below 'a' and is left alone.
        case 1: if (!o[at].first.empty() && o[at].first.back() >= 'a') o[at].first.back() ^= 1; break;
        case 2: o.erase(o.begin() + (long)at); break;
        case 3: o.push_back({random_key(), 0}); break;
        // The key is taken from a member of the same object, which makes a repeated key unless
        // both picks agree.
        case 4: o[at].first = o[next((uint32_t)n)].first; break;
        case 5: o[at].first += 'a'; break;
        default: break;
        }
        // The members of one object all carry its number, so a value that ends up in another
        // object shows in the text.
        for (auto &m : o) m.second = i;
        objs.push_back(o);
    }
    expect_sorted_routes(shared_keys_document(objs, false), "flat");
    expect_sorted_routes(shared_keys_document(objs, true), "nested");
}

} // namespace

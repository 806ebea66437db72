// SPDX-License-Identifier: MIT
// Reading values by path: json_get and its second name json_extract.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "kivrane_stream.h"
#include "support.h"

namespace {

// Checks reading a value by path, as returned text from json_get and json_extract and as bytes
// written by json_get_fd. The tests load a document with KR_LOAD and then pass paths to
// expect_get, which holds both names to one text and one message, or to got_fd, which turns the
// descriptor's contents or the failure message into a string. The calls share the current document
// and the last error, so the message is read before the next call can replace it.
class Get : public KrDocTest {};

// Both names give the same text and the same error for the same input.
void expect_get(const char *path, const std::string &text, const std::string &error) {
    // A failure gives an empty text plus a message, while a JSON null gives the text null and no
    // message.
    for (auto fn : {json_get, json_extract}) {
        EXPECT_EQ(std::string(fn(path)), text) << (path ? path : "(null)");
        EXPECT_EQ(kr_test_error(), error) << (path ? path : "(null)");
    }
}

TEST_F(Get, ValuesAndMissesByPath) {
    KR_LOAD("{\"a\":{\"b\":[1,2,{\"c\":\"x\"}]},\"d\":{\"k\":1,\"k\":2},\"n\":null,\"t\":true,\"f\":-2.5e3}");
    // A well-formed path that leads nowhere is "not found" and is quoted whole; a malformed one
    // gets a message about its fault. The 20-digit index is above the largest 64-bit number,
    // 18446744073709551615, and must count as a miss instead of wrapping round to some element.
    // -2.5e3 stays a real number and prints as -2500.0.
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

// What json_get_fd wrote through a memory file, or "<failed: MESSAGE>".
std::string got_fd(const char *path, const char *style) {
    int fd = memfd_create("kr_get", 0);
    if (fd < 0) return "<memfd failed>";
    int rc = json_get_fd(fd, path, style);
    // Seeking to the end gives the size, and pread from offset 0 then reads everything wherever
    // the file position stands.
    std::string out((size_t)lseek(fd, 0, SEEK_END), '\0');
    if (!out.empty() && pread(fd, &out[0], out.size(), 0) != (ssize_t)out.size()) out = "<short read>";
    close(fd);
    // On failure the message replaces whatever was written, so one string comparison covers both
    // outcomes.
    return rc == 0 ? out : "<failed: " + kr_test_error() + ">";
}

// The descriptor route gives json_get's text in "minify", the layouts of
// json_write_fd otherwise, and json_get's messages in their order.
TEST_F(Get, DescriptorRouteWritesTheValueInAStyle) {
    KR_LOAD(R"({"a":{"z":[1,{"c":"x/\u00e9"}],"b":true},"n":null,"k":{"k":1,"k":2}})");
    // With both $.nope and the style "bogus" wrong, the path is the one reported. For $.k,
    // "minify" keeps both members while "sorted" keeps just the last, 2.
    struct {
        const char *path, *style, *text;
    } cases[] = {
        {"$.a", "minify", "{\"z\":[1,{\"c\":\"x/\xc3\xa9\"}],\"b\":true}"},
        {"$.a.z[1].c", "minify,newline", "\"x/\xc3\xa9\"\n"},
        {"$.n", nullptr, "null"},
        {"$.k", "minify", "{\"k\":1,\"k\":2}"},
        {"$.k", "sorted", "{\"k\":2}"},
        {"$.a", "sort-keys,indent=2,newline", "{\n  \"b\": true,\n  \"z\": [\n    1,\n    {\n      \"c\": \"x/\xc3\xa9\"\n    }\n  ]\n}\n"},
        {"$.a.z", "tab", "[\n\t1,\n\t{\n\t\t\"c\": \"x/\xc3\xa9\"\n\t}\n]"},
        {"$.nope", "minify", "<failed: path not found: $.nope>"},
        {"a", "minify", "<failed: path must start with '$': a>"},
        {"$.nope", "bogus", "<failed: path not found: $.nope>"},
        {"$.a", "bogus", "<failed: unknown style word: bogus (use pretty|minify|sorted|sort-keys|indent=0..8|tab|newline)>"},
        {nullptr, "minify", "<failed: null path>"},
    };
    for (const auto &c : cases) EXPECT_EQ(got_fd(c.path, c.style), c.text) << (c.path ? c.path : "(null)");
    // The minified text is json_get's, for every value of the document.
    for (const char *path : {"$", "$.a", "$.a.z", "$.a.z[0]", "$.a.b", "$.n", "$.k"})
        EXPECT_EQ(got_fd(path, "minify"), json_get(path)) << path;
    // After an edit the document is in its editable form: the same texts.
    ASSERT_EQ(json_set("$.n", "[3,{\"y\":1,\"x\":2}]"), 0);
    for (const char *path : {"$", "$.a", "$.n"}) EXPECT_EQ(got_fd(path, "minify"), json_get(path)) << path;
    // Sorting reorders the keys of the object inside the array, while the array's own elements
    // stay in place.
    EXPECT_EQ(got_fd("$.n", "sorted"), "[3,{\"x\":2,\"y\":1}]");
    EXPECT_EQ(json_get_fd(-1, "$.a", "minify"), -1);
    EXPECT_EQ(kr_test_error(), "bad file descriptor: -1");
    kr_doc_reset();
    // Everything is wrong at once here, and the missing document is reported ahead of the path and
    // the style.
    EXPECT_EQ(got_fd("bad", "bogus"), "<failed: no document loaded>");
}

// The count is what the descriptor route writes, byte for byte, in every
// style and for both forms of the document; its failures are the route's.
TEST_F(Get, PrintedSizeCountsWhatTheDescriptorRouteWrites) {
    KR_LOAD(R"({"a":{"z":[1,{"c":"x/\u00e9"}],"b":true},"n":null,"k":{"k":1,"k":2},"s":"a\u0001b"})");
    const char *paths[] = {"$", "$.a", "$.a.z", "$.n", "$.k", "$.s", "$.nope", "a", nullptr};
    const char *styles[] = {"minify", "pretty", "sorted", "sort-keys,indent=2,newline", "tab", "indent=0", "bogus"};
    for (int edited = 0; edited < 2; edited++) {
        for (const char *path : paths)
            for (const char *style : styles) {
                std::string want = got_fd(path, style);
                long long size = json_printed_size(path, style, -1);
                std::string got = size >= 0 ? std::string((size_t)size, '?') : "<failed: " + kr_test_error() + ">";
                EXPECT_EQ(got.size(), want.size()) << (path ? path : "(null)") << " " << style << " " << got;
                if (size < 0) {
                    EXPECT_EQ(got, want);
                    continue;
                }
                // With a bound the figure tells whether the form fits, to the byte.
                EXPECT_LE(json_printed_size(path, style, size), size) << path << " " << style;
                EXPECT_GT(json_printed_size(path, style, size - 1), size - 1) << path << " " << style;
                long long roomy = json_printed_size(path, style, size * 100);
                EXPECT_TRUE(roomy >= size && roomy <= size * 100) << path << " " << style << " " << roomy;
            }
        ASSERT_EQ(json_set("$.n", "[3,{\"y\":1,\"x\":2}]"), 0);
    }
    // The bound that spares the walk holds where numbers print longest.
    std::string grown = "[1e20";
    for (int i = 0; i < 999; i++) grown += i % 2 ? ",1e20" : ",[-0,1e-5]";
    KR_LOAD((grown + "]").c_str());
    for (const char *style : {"minify", "pretty", "indent=8"}) {
        long long size = json_printed_size("$", style, -1);
        EXPECT_EQ(size, (long long)got_fd("$", style).size()) << style;
        for (long long room : {size, size * 2, size * 64})
            EXPECT_GE(json_printed_size("$", style, room), size) << style << " " << room;
    }
    kr_doc_reset();
    EXPECT_EQ(json_printed_size("$", "minify", -1), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
}

// A pretty form that grows with the square of the depth is counted only up
// to the bound: a million levels, whose tab form is about 500 GB, in a walk
// that stops past 64 MB.
TEST_F(Get, PrintedSizeStopsPastItsBound) {
    std::string deep = kr_deep_array(1000000);
    KR_LOAD(deep.c_str());
    EXPECT_EQ(json_printed_size("$", "minify", -1), (long long)deep.size());
    EXPECT_EQ(json_printed_size("$", "minify", (long long)deep.size()), (long long)deep.size())
        << "the bound itself is not passed";
    long long size = json_printed_size("$", "tab", 64 << 20);
    EXPECT_GT(size, 64 << 20);
    EXPECT_LE(size, (65 << 20)) << "stopped soon after the bound";
    EXPECT_EQ(kr_test_error(), "");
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
    // The members are still in their loaded order, b before a.
    EXPECT_STREQ(json_format("minify"), "{\"b\":1,\"a\":[2]}");
}

TEST_F(Get, DocumentsNestedAMillionLevels) {
    const size_t depth = 1000000;
    // Each path step takes off one level: two indexes leave depth - 2, three keys leave depth - 3.
    // In the mixed text one index and one key also take off two, so the rest starts with an array
    // again.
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
        // The sizes are compared first because a mismatch there prints two numbers, not two huge
        // texts.
        EXPECT_EQ(got.size(), c.want.size()) << c.path;
        EXPECT_TRUE(got == c.want) << c.path << " " << kr_test_error();
        // No root here has a second element: the arrays hold one, and an object takes no index.
        EXPECT_STREQ(json_get("$[1]"), "");
        EXPECT_EQ(kr_test_error(), "path not found: $[1]");
    }
}

} // namespace

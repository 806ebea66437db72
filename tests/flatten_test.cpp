// SPDX-License-Identifier: MIT
// Flattening the document into one object of path-to-scalar members.
#include <dirent.h>
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "support.h"
#include "features/flatten.h"
#include "kivrane_stream.h"

namespace {

// Exercises flattening a JSON document into one object of path-to-scalar members, and building a
// document back from such an object. The functions work on one current document: KR_LOAD or
// json_parse puts it in place, json_flatten and json_flatten_flags_fd read it, and json_unflatten
// replaces it when it succeeds. Plain flattening drops empty containers and can give two members
// the same name. With KIVRANE_FLATTEN_KEEP_EMPTY the text can be turned back, which round_trip
// shows by comparing minified texts taken before and after.
class Flatten : public KrDocTest {};

// A key step is joined with a dot and an index step with brackets and no dot, so null in the first
// row ends up under b.c[1]. An empty container beside a scalar vanishes, but when the document
// holds no scalar the whole root goes under "$", so the result is never an empty object.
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
        // Two members sharing one path, as in the a.b row, are not an error.
        EXPECT_STREQ(json_last_error(), "") << c.doc;
    }
    // Without a document the result is an empty string rather than a null pointer, and only the
    // error text tells why.
    kr_doc_reset();
    EXPECT_STREQ(json_flatten(), "");
    EXPECT_EQ(kr_test_error(), "no document loaded");
}

TEST_F(Flatten, CapsLeavesAndPathLengths) {
    std::string doc = "[0";
    // The array holds 0 to 10000, which is 10001 scalars and one more than the cap of 10000.
    for (int i = 1; i < 10001; i++) doc += "," + std::to_string(i);
    KR_LOAD((doc + "]").c_str());
    std::string flat = json_flatten();
    // The closing brace in the searched text shows that element 9999 is the last member; element
    // 10000 is dropped without an error.
    EXPECT_NE(flat.find("\"[9999]\":9999}"), std::string::npos);
    EXPECT_EQ(flat.find("[10000]"), std::string::npos);
    EXPECT_EQ(kr_nflat, 10000);
    EXPECT_STREQ(json_last_error(), "");

    // Paths are cut to 4095 bytes, and what lies below shares the cut path.
    std::string key(4090, 'k');
    // The first key takes 4090 bytes and ".abcd" the remaining 5, so "ef" and both index steps
    // fall away and the two scalars get the same name.
    KR_LOAD(("{\"" + key + "\":{\"abcdef\":[1,2]}}").c_str());
    std::string cut = key + ".abcd";
    EXPECT_EQ(std::string(json_flatten()), "{\"" + cut + "\":1,\"" + cut + "\":2}");
}

TEST_F(Flatten, SurvivesDeepDocuments) {
    const size_t depth = 1000000;
    std::string path;
    while (path.size() < 4095) path += "[0]";
    // 1365 steps of three bytes make exactly 4095, so the expected path ends on a whole step.
    path.resize(4095);
    KR_LOAD(kr_deep_array(depth, "\"x\"").c_str());
    EXPECT_EQ(std::string(json_flatten()), "{\"" + path + "\":\"x\"}");

    std::string keys;
    while (keys.size() < 4095) keys += keys.empty() ? "a" : ".a";
    // One byte for the first key and two for each of 2047 more also make exactly 4095.
    keys.resize(4095);
    // Both scalars at the bottom lie far below the cut, so 1 and true come out under one path.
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
    // JSON has no NaN, so yyjson's writer refuses this value. Flattening still returns the object
    // with null in that place, and the error text is the only sign that something was replaced.
    yyjson_mut_obj_put(root, yyjson_mut_str(kr_doc_mut(), "a"), yyjson_mut_real(kr_doc_mut(), NAN));
    kr_doc_changed();
    EXPECT_STREQ(json_flatten(), "{\"a\":null,\"b\":2}");
    EXPECT_EQ(kr_test_error(), "internal: json write failed");

    // A string the host made that is not UTF-8, beside loaded scalars that
    // are written without the writer.
    KR_LOAD("{\"a\":\"x\\ny\",\"b\":[-0.0,1e300,18446744073709551615,true,null,\"\u00e9\"]}");
    root = yyjson_mut_doc_get_root(kr_doc_mut());
    // The length of 2 takes in the byte 0xff, which can't occur in UTF-8, so only member c turns
    // to null and the scalars beside it keep their exact text.
    yyjson_mut_obj_put(root, yyjson_mut_str(kr_doc_mut(), "c"), yyjson_mut_strncpy(kr_doc_mut(), "a\xff", 2));
    kr_doc_changed();
    EXPECT_STREQ(json_flatten(), "{\"a\":\"x\\ny\",\"b[0]\":-0.0,\"b[1]\":1e300,\"b[2]\":18446744073709551615,"
                                 "\"b[3]\":true,\"b[4]\":null,\"b[5]\":\"\u00e9\",\"c\":null}");
    EXPECT_EQ(kr_test_error(), "internal: json write failed");

    KR_LOAD("[]");
    // Here the root itself can't be written, so the null lands under "$".
    yyjson_mut_doc_set_root(kr_doc_mut(), yyjson_mut_real(kr_doc_mut(), INFINITY));
    kr_doc_changed();
    EXPECT_STREQ(json_flatten(), "{\"$\":null}");
    EXPECT_EQ(kr_test_error(), "internal: json write failed");
}

} // namespace

namespace {

// The lossless flattened object of the current document.
std::string flattened_keeping_empty() {
    // This route writes to a descriptor, so a temporary file catches the text. It has to be read
    // before fclose, which deletes the file.
    FILE *f = tmpfile();
    long long n = json_flatten_flags_fd(fileno(f), KIVRANE_FLATTEN_KEEP_EMPTY);
    std::string text = kr_test_file_text(fileno(f));
    fclose(f);
    // A negative result is turned into a text that no expected value matches, so a failing
    // comparison prints the reason.
    return n < 0 ? "<failed: " + kr_test_error() + ">" : text;
}

// Flattened without losing anything, then built back: the same document.
std::string round_trip(const std::string &doc) {
    if (json_parse(doc.c_str()) != 0) return "<unreadable>";
    // Both texts must be taken before json_unflatten, which puts a new document in place of the
    // one they describe.
    std::string want = json_format("minify"), flat = flattened_keeping_empty();
    if (json_unflatten(flat.c_str()) != 0) return "<unflatten failed on " + flat + ": " + kr_test_error() + ">";
    std::string got = json_format("minify");
    return got == want ? "" : got + " from " + flat;
}

// A key that would be misread as path syntax is written in brackets and quotes: "a.b" holds a dot,
// "[x" a bracket, and "" is empty. "$" needs this only at the root, where the bare form means the
// whole document; below a it stays a.$.
TEST_F(Flatten, KeepingEmptyContainersLosesNothing) {
    struct case_ {
        const char *doc, *flat;
    } cases[] = {
        {R"({"x":[],"y":{}})", "{\"x\":[],\"y\":{}}\n"},
        {R"({"a":{"b":{}},"c":[[],{}],"d":1})", "{\"a.b\":{},\"c[0]\":[],\"c[1]\":{},\"d\":1}\n"},
        {"{}", "{\"$\":{}}\n"},
        {"[]", "{\"$\":[]}\n"},
        {"7", "{\"$\":7}\n"},
        {R"({"$":1,"a":{"$":2}})", "{\"[\\\"$\\\"]\":1,\"a.$\":2}\n"},
        {R"({"a.b":{"":[1.0,"s\"q"]},"[x":null})", "{\"[\\\"a.b\\\"][\\\"\\\"][0]\":1.0,\"[\\\"a.b\\\"][\\\"\\\"][1]\":\"s\\\"q\",\"[\\\"[x\\\"]\":null}\n"},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc);
        EXPECT_EQ(flattened_keeping_empty(), c.flat) << c.doc;
        EXPECT_EQ(round_trip(c.doc), "") << c.doc;
    }
    // Without the flag, the text of json_flatten_object_fd; an unknown flag is refused.
    KR_LOAD(R"({"x":[],"y":{"z":1}})");
    FILE *f = tmpfile();
    // The returned 1 matches the single member written: x is empty and is left out.
    EXPECT_EQ(json_flatten_flags_fd(fileno(f), 0), 1);
    EXPECT_EQ(kr_test_file_text(fileno(f)), "{\"y.z\":1}\n");
    fclose(f);
    EXPECT_EQ(json_flatten_flags_fd(1, 4), -1);
    EXPECT_EQ(kr_test_error(), "unknown flags: 4");
}

TEST_F(Flatten, UnflattenGivesBackEveryFixture) {
    std::vector<std::string> docs = {
        R"({"k":[{"a":[[1,[]],{}]},{"":{"~/":"\u0000"}}],"n":-0.0,"big":18446744073709551615})",
        "[[[[]]],[{}],0,\"\",true,false,null]", kr_deep_mixed(3000), kr_keyed_object(300),
    };
    for (const char *dir : {"/examples", "/fuzz/corpus/parse", "/fuzz/corpus/edit", "/fuzz/corpus/patch"}) {
        std::string folder = std::string(KR_SOURCE_DIR) + dir;
        DIR *d = opendir(folder.c_str());
        ASSERT_TRUE(d) << folder;
        while (struct dirent *e = readdir(d)) {
            // This also skips the entries "." and "..".
            if (e->d_name[0] == '.') continue;
            size_t len = 0;
            char *text = kr_read_file((folder + "/" + e->d_name).c_str(), &len);
            // json_parse takes a C string, so a file holding a NUL byte counts only up to it.
            if (text) docs.push_back(std::string(text, strnlen(text, len)));
            free(text);
        }
        closedir(d);
    }
    size_t tried = 0;
    for (const auto &doc : docs) {
        // Every strict document without a key held twice (validate's rule).
        if (json_validate(doc.c_str()) != 0 && kr_test_error().compare(0, 14, "duplicate key:") == 0) continue;
        // The corpus folders may hold texts that don't parse; these have nothing to flatten and
        // aren't counted.
        if (json_parse(doc.c_str()) != 0) continue;
        tried++;
        EXPECT_EQ(round_trip(doc), "") << doc.substr(0, 200);
    }
    // The four documents listed above can bring the count to 4 at most, so a fifth must come from
    // a file.
    EXPECT_GT(tried, 4u); // the folders were read
}

// Byte positions in the messages count from 0: in a..b the second dot is byte 2, where a key
// should begin. Array members must come in index order without gaps, so a[1] is refused while its
// array has size 0.
TEST_F(Flatten, UnflattenRefusesWhatNoFlatteningWrites) {
    struct case_ {
        const char *text, *message;
    } cases[] = {
        {nullptr, "flattened: null value"},
        {"[1]", "flattened text is not an object"},
        {R"({"$":1,"a":2})", "member \"$\": \"$\" stands for the whole document and goes alone"},
        {R"({"a..b":1})", "member \"a..b\": not a path (at byte 2)"},
        {R"({"":1})", "member \"\": not a path (at byte 0)"},
        {R"({"a[x]":1})", "member \"a[x]\": not a path (at byte 2)"},
        {R"({"a[\"b":1})", "member \"a[\"b\": not a path (at byte 2)"},
        {R"({"a":1,"a.b":2})", "member \"a.b\": runs into the value of an earlier member"},
        {R"({"a.b":1,"a.b":2})", "member \"a.b\": names the value of an earlier member again"},
        {R"({"a[1]":1})", "member \"a[1]\": index 1 is not the next of its array (size 0)"},
        {R"({"a[0]":1,"a[0]":2})", "member \"a[0]\": names the value of an earlier member again"},
        {R"({"a[0]":1,"a.b":2})", "member \"a.b\": an index step where an object is, or a key step where an array is"},
        {R"({"[0]":1,"b":2})", "member \"b\": an index step where an object is, or a key step where an array is"},
    };
    for (const auto &c : cases) {
        // Loading afresh for each row lets the last check show that a refused text leaves the
        // current document as it was.
        KR_LOAD("{\"kept\":1}");
        EXPECT_EQ(json_unflatten(c.text), -1) << (c.text ? c.text : "NULL");
        EXPECT_EQ(kr_test_error(), c.message) << (c.text ? c.text : "NULL");
        EXPECT_STREQ(json_format("minify"), "{\"kept\":1}");
    }
    // What is not refused: {} and members of one object apart, each kept.
    struct ok_case {
        const char *text, *doc;
    } oks[] = {{"{}", "{}"}, {R"({"a.x":1,"b":2,"a.y":3})", R"({"a":{"x":1},"b":2,"a":{"y":3}})"},
               {R"({"a":{},"a.b":1})", R"({"a":{"b":1}})"}};
    for (const auto &c : oks) {
        // In the second row b comes between a.x and a.y, so the later member opens a second a
        // instead of joining the first. In the third row an empty object given as a value may
        // still be filled by a later member.
        EXPECT_EQ(json_unflatten(c.text), 0) << c.text << ": " << kr_test_error();
        EXPECT_STREQ(json_format("minify"), c.doc);
    }
}

} // namespace

// SPDX-License-Identifier: MIT
// JSON Pointers on the current document: the value one names, and the path
// of the library's grammar it resolves to, in either form of the document.
#include <string>

#include "support.h"

namespace {

class Pointer : public KrDocTest {};

const char *const kDoc = R"({"foo":["bar","baz"],"":0,"a/b":1,"c%d":2,"m~n":8,"0":{"1":[true]},"a.b":{"x[0]":null}})";

TEST_F(Pointer, GetNamesWhatTheStandardSays) {
    struct get_case {
        const char *pointer, *value, *message;
    } cases[] = {
        {"", kDoc, ""},
        {"/foo", R"(["bar","baz"])", ""},
        {"/foo/0", R"("bar")", ""},
        {"/", "0", ""},
        {"/a~1b", "1", ""},
        {"/c%d", "2", ""},
        {"/m~0n", "8", ""},
        {"/0/1/0", "true", ""}, // digits are keys in an object, indexes in an array
        {"/a.b/x[0]", "null", ""},
        {"/foo/2", "", "pointer /foo/2 not found"},
        {"/foo/01", "", "pointer /foo/01 not found"},
        {"/foo/-", "", "pointer /foo/- not found"},
        {"/foo/0/x", "", "pointer /foo/0/x not found"},
        {"/nope", "", "pointer /nope not found"},
        {"foo", "", "pointer foo: a pointer is empty or starts with '/'"},
        {"$.foo", "", "pointer $.foo: a pointer is empty or starts with '/'"},
        {"/m~2n", "", "pointer /m~2n: '~' stands only in ~0 or ~1"},
        {nullptr, "", "null pointer"},
    };
    for (bool mut : {false, true}) {
        KR_LOAD(kDoc);
        if (mut) kr_doc_mut();
        for (const auto &c : cases) {
            EXPECT_STREQ(json_pointer_get(c.pointer), c.value) << (c.pointer ? c.pointer : "NULL");
            EXPECT_EQ(kr_test_error(), c.message) << (c.pointer ? c.pointer : "NULL");
        }
    }
    json_unload();
    EXPECT_STREQ(json_pointer_get(""), "");
    EXPECT_EQ(kr_test_error(), "no document loaded");
}

TEST_F(Pointer, PathResolvesTokensByTheDocument) {
    struct path_case {
        const char *pointer, *path, *message;
    } cases[] = {
        {"", "$", ""},
        {"/foo/1", "$.foo[1]", ""},
        {"/0/1/0", "$.0.1[0]", ""},
        {"/a~1b", "$.a/b", ""},
        {"/a.b/x[0]", R"($["a.b"]["x[0]"])", ""},
        {"/", R"($[""])", ""},
        {"/new", "$.new", ""},          // a key to add
        {"/foo/-", "$.foo[2]", ""},     // the end of an array
        {"/foo/7", "$.foo[7]", ""},     // json_set then says what is wrong
        {"/foo/x", "", "pointer /foo/x: \"x\" is not an array index"},
        {"/new/x", "", "pointer /new/x not found"},
        {"/foo/0/x", "", "pointer /foo/0/x not found"},
        {"x", "", "pointer x: a pointer is empty or starts with '/'"},
    };
    for (bool mut : {false, true}) {
        KR_LOAD(kDoc);
        if (mut) kr_doc_mut();
        for (const auto &c : cases) {
            EXPECT_STREQ(json_pointer_path(c.pointer), c.path) << c.pointer;
            EXPECT_EQ(kr_test_error(), c.message) << c.pointer;
        }
    }
    // Every path read back names what the pointer names.
    KR_LOAD(kDoc);
    for (const char *p : {"/foo/1", "/0/1/0", "/a~1b", "/a.b/x[0]", "/", "/m~0n"}) {
        std::string path = json_pointer_path(p), want = json_pointer_get(p);
        EXPECT_EQ(json_get(path.c_str()), want) << p;
    }
}

} // namespace

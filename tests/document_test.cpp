// SPDX-License-Identifier: MIT
// Loading, the document slot, root types, snapshots and the shared value helpers.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support.h"

namespace {

// The tests built on this fixture share one global document slot and one error text. They load
// text or a file, then check the root type word, the message and whether a failed load left the
// earlier document in place. Where a test needs a real file, the fixture creates it under /tmp and
// removes it when that test ends.
class Document : public KrDocTest {
  protected:
    // Returns the path of a new file, not a stream as the stdio function of the same name does.
    // The size comes from the string, so NUL bytes inside the content reach the disk.
    std::string tmpfile(const std::string &bytes) {
        // mkstemp overwrites the six X characters in place, so this must be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/kr_doc_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        close(fd);
        files.push_back(name);
        return name;
    }
    std::vector<std::string> files;
    // GoogleTest destroys the fixture even after an ASSERT has returned early from the test body,
    // so the files go away on failures too.
    ~Document() override {
        for (auto &f : files) unlink(f.c_str());
    }
};

TEST_F(Document, RootTypeWords) {
    struct {
        const char *text, *word;
    } cases[] = {{"42", "number"}, {"-3", "number"}, {"2.5", "number"}, {"true", "bool"},
                 {"false", "bool"}, {"null", "null"}, {"\"x\"", "string"}, {"[]", "array"},
                 {"{}", "object"}, {" {\"a\" : [1]} ", "object"}};
    for (const auto &c : cases) {
        ASSERT_EQ(json_parse(c.text), 0) << c.text;
        EXPECT_STREQ(json_last_error(), "");
        EXPECT_STREQ(json_root_type(), c.word) << c.text;
    }
}

// Nothing is loaded here, so the test depends on starting with an empty slot. Asking for the type
// is a plain query and must not clear an error left by an earlier call.
TEST_F(Document, RootTypeWithoutDocumentIsEmptyAndLeavesTheError) {
    kr_set_error("earlier");
    EXPECT_STREQ(json_root_type(), "");
    EXPECT_STREQ(json_last_error(), "earlier");
}

// Columns count characters, not bytes: in the third case the two-byte letter between the quotes is
// one column, so the stray x is at column 4, though it is the fifth byte. A newline starts the
// count again at 1, and a trailing comma is reported at the comma itself.
TEST_F(Document, ParseErrorsNameLineAndColumnAndKeepTheDocument) {
    KR_LOAD("[1,2]");
    struct {
        const char *text, *message;
    } cases[] = {
        {"", "parse error: input length is 0 (line 1 col 1)"},
        {"[1,\nx]", "parse error: unexpected character, expected a JSON value (line 2 col 1)"},
        {"\"\xc3\xa9\"x", "parse error: unexpected content after document (line 1 col 4)"},
        {"[1,\n\"\xc3\xa9\xc3\xa9\",x]", "parse error: unexpected character, expected a JSON value (line 2 col 6)"},
        {"{\"a\":1,}", "parse error: trailing comma is not allowed (line 1 col 7)"},
        {"[1] 2", "parse error: unexpected content after document (line 1 col 5)"},
        {"[NaN]", "parse error: unexpected character, expected a JSON value (line 1 col 2)"},
        {"// c\n1", "parse error: unexpected character, expected a JSON value (line 1 col 1)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_parse(c.text), -1) << c.text;
        EXPECT_EQ(kr_test_error(), c.message) << c.text;
        EXPECT_STREQ(json_root_type(), "array") << "the earlier document stays";
    }
    // A null pointer is refused with its own message, which has no line or column, and it too
    // leaves the array loaded.
    EXPECT_EQ(json_parse(nullptr), -1);
    EXPECT_EQ(kr_test_error(), "null input");
    EXPECT_STREQ(json_root_type(), "array");
}

TEST_F(Document, ParseClearsTheErrorOnSuccess) {
    kr_set_error("stale");
    KR_LOAD("{}");
    EXPECT_STREQ(json_last_error(), "");
}

TEST_F(Document, ResetLeavesNoDocument) {
    KR_LOAD("{\"a\":1}");
    // Both calls must succeed before the reset; otherwise the same checks after it would prove
    // nothing.
    EXPECT_TRUE(kr_doc_ensure());
    EXPECT_NE(kr_doc_mut(), nullptr);
    kr_doc_reset();
    EXPECT_FALSE(kr_doc_ensure());
    EXPECT_EQ(kr_doc_mut(), nullptr);
    EXPECT_STREQ(json_root_type(), "");
}

TEST_F(Document, SetFromImutCopiesAndRefusesNull) {
    EXPECT_FALSE(kr_doc_set_from_imut(nullptr));
    EXPECT_STREQ(json_last_error(), "internal: null doc");
    yyjson_doc *d = yyjson_read("[true]", 6, 0);
    ASSERT_TRUE(kr_doc_set_from_imut(d));
    // Freeing the source before the document is read again is what shows the copy: the type and
    // the snapshot below can no longer lean on its memory.
    yyjson_doc_free(d); // the library keeps its own copy
    EXPECT_STREQ(json_root_type(), "array");
    yyjson_doc *snap = kr_doc_snapshot();
    char *t = yyjson_write(snap, 0, nullptr);
    EXPECT_STREQ(t, "[true]");
    free(t);
    yyjson_doc_free(snap);
}

TEST_F(Document, FilesLoadUpToTheFirstNulByte) {
    // The NUL is appended as a char because a literal would end there. The file has 15 bytes, and
    // just the 7 before the NUL are parsed, so the garbage causes no error.
    std::string bytes = std::string("{\"a\":1}") + '\0' + "garbage";
    ASSERT_EQ(json_parse_file(tmpfile(bytes).c_str()), 0) << kr_test_error();
    EXPECT_STREQ(json_root_type(), "object");

    // An empty file opens normally and fails in the parser, so the message is a parse error and
    // the object from the first file stays.
    EXPECT_EQ(json_parse_file(tmpfile("").c_str()), -1);
    EXPECT_EQ(kr_test_error(), "parse error: input length is 0 (line 1 col 1)");
    EXPECT_STREQ(json_root_type(), "object");
}

TEST_F(Document, FileFailuresEachHaveOneMessage) {
    KR_LOAD("1");
    struct {
        const char *path, *message;
    } cases[] = {
        {"", "empty file path"},
        {"/nonexistent/kr.json", "cannot open file: /nonexistent/kr.json"},
        {"/tmp", "cannot open file: /tmp"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_parse_file(c.path), -1) << c.path;
        EXPECT_EQ(kr_test_error(), c.message);
        EXPECT_STREQ(json_root_type(), "number");
    }
    EXPECT_EQ(json_parse_file(nullptr), -1);
    EXPECT_EQ(kr_test_error(), "null path");
    if (geteuid() != 0) { // root reads any file
        std::string f = tmpfile("[]");
        // Clearing the mode bits does not hinder the cleanup, since unlink needs write permission
        // on the directory, not on the file.
        chmod(f.c_str(), 0);
        EXPECT_EQ(json_parse_file(f.c_str()), -1);
        EXPECT_EQ(kr_test_error(), "cannot open file: " + f);
    }
}

TEST_F(Document, ReadFileGivesBytesAndLength) {
    std::string f = tmpfile(std::string("ab\0cd", 5));
    size_t len = 0;
    char *t = kr_read_file(f.c_str(), &len);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(len, 5u);
    // Six bytes are compared although the length is 5: the last is the terminating NUL that
    // kr_read_file puts after the content and leaves out of the length.
    EXPECT_EQ(memcmp(t, "ab\0cd\0", 6), 0);
    free(t);
    EXPECT_EQ(kr_read_file(nullptr, nullptr), nullptr);
    EXPECT_EQ(kr_test_error(), "empty file path");
}

TEST_F(Document, ParseValCopiesOneCompleteValue) {
    KR_LOAD("{}");
    // The starting text lets the test tell that a successful call writes null here, rather than
    // leaving the variable alone.
    const char *err = "unset";
    yyjson_mut_val *v = kr_parse_val(kr_doc_mut(), "\"abc\"", &err);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_TRUE(yyjson_mut_equals_str(v, "abc"));
    kr_set_error("untouched");
    struct {
        const char *text, *err;
    } bad[] = {{nullptr, "null value"},
               {"abc", "unexpected character, expected a JSON value"},
               {"1 2", "unexpected content after document"},
               {"", "input length is 0"}};
    for (const auto &b : bad) {
        // The reason comes back through err alone, with no prefix or position, so the caller can
        // word its own message.
        EXPECT_EQ(kr_parse_val(kr_doc, b.text, &err), nullptr);
        EXPECT_STREQ(err, b.err);
    }
    EXPECT_STREQ(json_last_error(), "untouched") << "parse_val writes no message";
}

TEST_F(Document, ValWriteTextMinifiesWithoutEscapingUtf8) {
    const char *text = "{ \"k\" : [ \"\xc3\xa9\\n/\" , 1.5 ] }";
    yyjson_doc *d = yyjson_read(text, strlen(text), 0);
    char *t = kr_val_write_text(yyjson_doc_get_root(d), 0);
    EXPECT_STREQ(t, "{\"k\":[\"\xc3\xa9\\n/\",1.5]}");
    free(t);
    t = kr_val_write_text(yyjson_doc_get_root(d), YYJSON_WRITE_PRETTY);
    EXPECT_STREQ(t, "{\n    \"k\": [\n        \"\xc3\xa9\\n/\",\n        1.5\n    ]\n}");
    free(t);
    yyjson_doc_free(d);
}

// A scalar has depth 0 and a container, even an empty one, counts 1 plus its deepest child. In the
// fifth case the object, two arrays and the inner empty object make 4; the shallower member a does
// not add to it.
TEST(Depth, MeasuresBothFormsAlike) {
    struct {
        std::string text;
        size_t depth;
    } cases[] = {{"1", 0}, {"[]", 1}, {"{}", 1}, {"[1,[2,[3]],{}]", 3}, {"{\"a\":{},\"b\":[[{}]]}", 4},
                 {kr_deep_array(5000), 5000}, {kr_deep_mixed(777), 777}};
    for (const auto &c : cases) {
        yyjson_doc *d = yyjson_read(c.text.data(), c.text.size(), 0);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(kr_imut_depth(yyjson_doc_get_root(d)), c.depth) << c.text.substr(0, 40);
        yyjson_mut_doc *m = yyjson_doc_mut_copy(d, nullptr);
        EXPECT_EQ(kr_mut_depth(yyjson_mut_doc_get_root(m)), c.depth) << c.text.substr(0, 40);
        yyjson_mut_doc_free(m);
        yyjson_doc_free(d);
    }
}

// A snapshot must equal the document at every depth; yyjson's own copy would
// overflow the stack far below a million levels.
TEST(Snapshot, MatchesTheDocumentAtAMillionLevels) {
    const std::string texts[] = {kr_deep_array(1000000), kr_deep_object(1000000), kr_deep_mixed(1000000, "\"\\u0000x\""),
                                 "{\"a\":[1,-2,3.25,\"\xc3\xa9\",null,true],\"b\":{\"\":{}}}"};
    for (const auto &text : texts) {
        ASSERT_EQ(json_parse(text.c_str()), 0) << kr_test_error();
        for (int round = 0; round < 2; round++) { // measured at load, then after an edit
            yyjson_doc *snap = kr_doc_snapshot();
            ASSERT_NE(snap, nullptr);
            size_t len = 0;
            char *t = yyjson_write_opts(snap, 0, nullptr, &len, nullptr);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(std::string(t, len), text);
            free(t);
            kr_snapshot_free(snap);
            // No value is altered, so the second round must give the same text although the
            // document now counts as edited.
            kr_doc_changed();
        }
    }
    kr_doc_reset();
    EXPECT_EQ(kr_doc_snapshot(), nullptr);
}

// A large load is copied in one pass that gives the source's pages back as
// it goes; the document must be exactly the one yyjson's own copy makes, as
// writers, readers, snapshots and edits see it.
TEST(LargeLoad, MatchesYyjsonsOwnCopy) {
    // Rows are added until the text passes 12 MiB. They mix escapes, a surrogate pair, reals,
    // empty containers and a repeated id key.
    std::string text = "{\"rows\":[";
    for (int i = 0; text.size() < (12u << 20); i++) {
        std::string n = std::to_string(i);
        if (i) text += ",";
        text += "{\"id\":" + n + ",\"s\":\"a\\\"b\\u00e9\\ud83d\\ude00 " + n + "\",\"r\":" + n +
                ".5e-3,\"n\":null,\"t\":[true,false,[],{}],\"o\":{\"k\":{\"k\":[-" + n + "]}},\"id\":\"dup\"}";
    }
    text += "],\"deep\":" + kr_deep_mixed(1500, "\"x\"") + ",\"u\":18446744073709551615,\"e\":{},\"z\":[]}";
    ASSERT_EQ(json_parse(text.c_str()), 0) << kr_test_error();
    yyjson_doc *ref = yyjson_read(text.data(), text.size(), 0);
    ASSERT_NE(ref, nullptr);
    // (Equality of values would not do: under duplicate keys it fails for
    // identical documents; the text shows every member in its place.)
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc_mut());
    size_t a = 0, b = 0;
    char *ta = yyjson_mut_write(kr_doc_mut(), 0, &a), *tb = yyjson_write(ref, 0, &b);
    ASSERT_TRUE(ta && tb);
    const std::string want(tb, b);
    EXPECT_TRUE(std::string(ta, a) == want);
    free(ta);
    free(tb);
    // The depth known from the load sends the snapshot the deep way.
    yyjson_doc *snap = kr_doc_snapshot();
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(kr_imut_depth(yyjson_doc_get_root(snap)), kr_imut_depth(yyjson_doc_get_root(ref)));
    ta = yyjson_write(snap, 0, &a);
    EXPECT_TRUE(ta && std::string(ta, a) == want);
    free(ta);
    yyjson_doc_free(snap);
    // Lists are closed: appending after the last element and the last member
    // lands at the ends, and the first ones are still found.
    yyjson_mut_val *rows = yyjson_mut_obj_get(root, "rows");
    // These edits change the document, so they come after the comparisons with the reference text.
    ASSERT_TRUE(yyjson_mut_arr_append(rows, yyjson_mut_int(kr_doc_mut(), 7)));
    ASSERT_TRUE(yyjson_mut_obj_add_int(kr_doc_mut(), root, "last", 8));
    EXPECT_EQ(yyjson_mut_get_int(yyjson_mut_arr_get_last(rows)), 7);
    EXPECT_EQ(yyjson_mut_get_sint(yyjson_mut_obj_get(yyjson_mut_arr_get_first(rows), "id")), 0);
    // Five members were loaded (rows, deep, u, e and z) and the append makes six.
    EXPECT_EQ(yyjson_mut_obj_size(root), 6u);
    ta = yyjson_mut_write(kr_doc_mut(), 0, &a);
    ASSERT_NE(ta, nullptr);
    // The 11 bytes begin with the bracket that closes the empty array z, so the new member must
    // directly follow the old last one.
    EXPECT_EQ(std::string(ta + a - 11, 11), "],\"last\":8}");
    free(ta);
    yyjson_doc_free(ref);
    kr_doc_reset();
}

TEST(BoundedWriter, RefusesTextsNoResultCouldHold) {
    // Pretty printing 100,000 levels needs about 20 GB of indentation.
    std::string deep = kr_deep_array(100000);
    yyjson_doc *d = yyjson_read(deep.data(), deep.size(), 0);
    bool too_large = false;
    // The writer reports the limit through its null result and the flag; kr_val_write_text below
    // turns the same refusal into the error message.
    EXPECT_EQ(kr_write_imut(yyjson_doc_get_root(d), YYJSON_WRITE_PRETTY, nullptr, &too_large), nullptr);
    EXPECT_TRUE(too_large);
    EXPECT_EQ(kr_val_write_text(yyjson_doc_get_root(d), YYJSON_WRITE_PRETTY), nullptr);
    EXPECT_STREQ(json_last_error(), "output too large (>64MB)");
    size_t len = 0;
    // The same value fits once no indentation is written. The flag is still true from the refused
    // call, so this also checks that a successful write sets it back to false.
    char *t = kr_write_imut(yyjson_doc_get_root(d), 0, &len, &too_large);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(too_large);
    EXPECT_EQ(len, deep.size());
    free(t);
    yyjson_doc_free(d);

    // One string just under the output limit still writes.
    std::string big = "\"" + std::string(67108861, 'a') + "\"";
    // With its two quotes the text is 67108863 bytes, one less than 64 MiB (67108864).
    d = yyjson_read(big.data(), big.size(), 0);
    ASSERT_NE(d, nullptr);
    t = kr_val_write_text(yyjson_doc_get_root(d), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(strlen(t), big.size());
    free(t);
    yyjson_doc_free(d);
}

} // namespace

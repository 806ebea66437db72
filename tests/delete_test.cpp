// SPDX-License-Identifier: MIT
// Removing members and elements by path in place: json_delete.
#include <string>

#include "support.h"

namespace {

// Runs json_delete on small documents and on documents nested a million levels. Each case loads a
// text into the document the library holds, deletes by path, then checks the return code, the
// error and the text that is left. A refused delete must leave the document as it was, so the
// failing cases compare the remaining text too.
class Delete : public KrDocTest {};

std::string doc_text() { return json_format("minify"); }

TEST_F(Delete, ResultsAndFailuresOnSmallDocuments) {
    // Steps before the last follow the first member with a key, while the last step removes every
    // match: $.a.x on {"a":{"x":1,"y":2},"a":{"x":3}} leaves the second a whole. "element missing"
    // means the parent itself could not be reached; the other lookup errors are about a parent
    // that was.
    struct {
        const char *doc, *path;
        int rc;
        const char *after, *error;
    } cases[] = {
        {"{\"a\":1,\"b\":2}", "$.a", 0, "{\"b\":2}", ""},
        {"{\"a\":1,\"b\":2,\"a\":3}", "$.a", 0, "{\"b\":2}", ""}, // every member with the key
        {"{\"b\":0,\"a\":1,\"a\":2}", "$.a", 0, "{\"b\":0}", ""},
        {"{\"a\":1}", "$.a", 0, "{}", ""},
        {"{\"a\":{\"x\":1,\"y\":2},\"a\":{\"x\":3}}", "$.a.x", 0, "{\"a\":{\"y\":2},\"a\":{\"x\":3}}", ""},
        {"[1,2,3]", "$[0]", 0, "[2,3]", ""},
        {"[1,2,3]", "$[1]", 0, "[1,3]", ""},
        {"[1,2,3]", "$[2]", 0, "[1,2]", ""},
        {"[1]", "$[0]", 0, "[]", ""},
        {"[[1]]", "$[0][0]", 0, "[[]]", ""},
        {"{\"a\":[{\"b\":1,\"c\":2}]}", "$.a[0].b", 0, "{\"a\":[{\"c\":2}]}", ""},
        {"{\"a\":1}", "$.c", -1, "{\"a\":1}", "path $.c: key not found"},
        {"{}", "$.c", -1, "{}", "path $.c: key not found"},
        {"[1,2,3]", "$[3]", -1, "[1,2,3]", "path $[3]: index out of range"},
        {"[]", "$[0]", -1, "[]", "path $[0]: index out of range"},
        {"[1]", "$[99999999999999999999]", -1, "[1]", "path $[99999999999999999999]: index out of range"},
        {"{\"a\":1}", "$.a.b", -1, "{\"a\":1}", "path $.a.b: parent is not an object"},
        {"[1]", "$.a", -1, "[1]", "path $.a: parent is not an object"},
        {"{\"a\":{\"x\":1}}", "$.a[0]", -1, "{\"a\":{\"x\":1}}", "path $.a[0]: parent is not an array"},
        {"{\"a\":{}}", "$.a.b.c", -1, "{\"a\":{}}", "path $.a.b.c: element missing"},
        {"{\"a\":5}", "$.a.b.c", -1, "{\"a\":5}", "path $.a.b.c: element missing"},
        {"{\"a\":[1]}", "$.a[1][0]", -1, "{\"a\":[1]}", "path $.a[1][0]: element missing"},
        {"[{}]", "$.x[0]", -1, "[{}]", "path $.x[0]: element missing"},
        {"{\"a\":1}", "$", -1, "{\"a\":1}", "cannot delete root '$'"},
        {"7", "$", -1, "7", "cannot delete root '$'"},
        {"{\"a\":1}", "$.", -1, "{\"a\":1}", "empty path key"},
        {"{\"a\":1}", "$[1x]", -1, "{\"a\":1}", "expected ']' in path at: 1x]"},
        {"{\"a\":1}", nullptr, -1, "{\"a\":1}", "null path"},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc);
        std::string label = std::string(c.doc) + " " + (c.path ? c.path : "(null)");
        EXPECT_EQ(json_delete(c.path), c.rc) << label;
        EXPECT_EQ(kr_test_error(), c.error) << label;
        EXPECT_EQ(doc_text(), c.after) << label;
    }
}

TEST_F(Delete, NoDocumentComesFirstAndSuccessClearsTheError) {
    // The root path is refused as well, so this message shows that the missing document is
    // reported first.
    EXPECT_EQ(json_delete("$"), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
    KR_LOAD("{\"a\":[1,2]}");
    // Planted after the load, because a successful load clears the error too.
    kr_set_error("stale");
    ASSERT_EQ(json_delete("$.a[1]"), 0);
    EXPECT_EQ(kr_test_error(), "");
    EXPECT_STREQ(json_get("$.a"), "[1]");
}

TEST_F(Delete, DocumentsNestedAMillionLevels) {
    const size_t depth = 1000000;
    struct {
        std::string text, path, want;
    } cases[] = {
        {kr_deep_array(depth), "$[0][0]", "[[]]"},
        {kr_deep_object(depth), "$.a.a", "{\"a\":{}}"},
        {kr_deep_mixed(depth), "$[0].k", "[{}]"},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.text.c_str());
        // Fails for all three shapes: the inner array has no index 1, the object root has no index
        // 0, and in the mixed text $[0] is an object.
        EXPECT_EQ(json_delete("$[0][1]"), -1);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both huge texts on a mismatch.
        EXPECT_TRUE(std::string(json_get("$")) == c.text) << "a failed delete changes nothing";
        ASSERT_EQ(json_delete(c.path.c_str()), 0) << c.path << " " << kr_test_error();
        EXPECT_TRUE(std::string(json_get("$")) == c.want) << c.path;
    }
}

} // namespace

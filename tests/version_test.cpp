// SPDX-License-Identifier: MIT
// The version, one number everywhere, and letting go of the document.
#include <stdio.h>

#include <fstream>
#include <functional>
#include <string>

#include "support.h"

namespace {

// Checks that the version reads the same in the header macros, the library, the build and the
// package file, and that unloading drops the current document but nothing else. The unload tests
// load a document, call json_unload and then look at what the public calls return and which error
// text is left. Document, query results and error text are shared state, so the order of steps
// within a test matters.
TEST(Version, HeaderLibraryBuildAndPackageSayOneNumber) {
    std::string parts = std::to_string(KIVRANE_VERSION_MAJOR) + "." + std::to_string(KIVRANE_VERSION_MINOR) + "." +
                        std::to_string(KIVRANE_VERSION_PATCH);
    EXPECT_EQ(parts, KIVRANE_VERSION);
    EXPECT_STREQ(json_version(), KIVRANE_VERSION);
    // Both sides are char pointers, so this compares addresses rather than text.
    EXPECT_EQ(json_version(), json_version()) << "one static text";
    EXPECT_STREQ(KR_PROJECT_VERSION, KIVRANE_VERSION) << "CMake's project version";

    std::ifstream pc(KR_PC_FILE);
    ASSERT_TRUE(pc) << "cannot read " << KR_PC_FILE;
    std::string line, version;
    // rfind with position 0 matches only at the start of the line. The prefix takes up indices 0
    // to 7, so the search for the first non-space character begins at 8.
    while (std::getline(pc, line))
        if (line.rfind("Version:", 0) == 0) version = line.substr(line.find_first_not_of(' ', 8));
    EXPECT_EQ(version, KIVRANE_VERSION) << "kivrane.pc";
}

TEST(Version, NeverTouchesTheErrorText) {
    kr_set_error("kept");
    json_version();
    EXPECT_EQ(kr_test_error(), "kept");
}

class Unload : public KrDocTest {};

TEST_F(Unload, EveryCallNeedingADocumentSaysSoAfterwards) {
    KR_LOAD(R"({"a":[1,{"b":"x"}]})");
    json_unload();
    EXPECT_FALSE(kr_doc_ensure());
    EXPECT_EQ(kr_doc_mut(), nullptr);
    EXPECT_STREQ(json_root_type(), "");
    // Calls that return text signal failure with an empty string, the others with -1; each lambda
    // turns its own convention into true.
    const std::function<bool()> calls[] = {
        [] { return *json_get("$.a") == '\0'; },
        [] { return *json_get_text("$.a") == '\0'; },
        [] { return json_set("$.a", "1") == -1; },
        [] { return json_set_text("$.a", "x") == -1; },
        [] { return json_delete("$.a") == -1; },
        [] { return *json_format("pretty") == '\0'; },
        [] { return json_diff("{}") == -1; },
        [] { return json_merge("{}") == -1; },
        [] { return *json_to_csv("$.a") == '\0'; },
        [] { return *json_flatten() == '\0'; },
        [] { return json_search("both", "a") == -1; },
        [] { return *json_stats_json() == '\0'; },
        [] { return json_query("$") == -1; },
    };
    for (size_t i = 0; i < sizeof calls / sizeof calls[0]; i++) {
        // Cleared before each call, so the message checked below must come from this call and not
        // from the one before.
        kr_err_clear();
        EXPECT_TRUE(calls[i]()) << "call " << i << " did not fail";
        EXPECT_EQ(kr_test_error(), "no document loaded") << "call " << i;
    }
}

TEST_F(Unload, LeavesEverythingElseAndCanBeRepeated) {
    KR_LOAD(R"({"a":[1,2]})");
    ASSERT_EQ(json_query("$.a[]"), 0);
    // Compares pointers: a result other than the shared empty text shows that the path was found
    // before the unload.
    ASSERT_NE(json_get("$.a"), kr_empty);
    // Set after the query and the get, so that nothing but the two unloads lies between it and the
    // check.
    kr_set_error("kept");
    json_unload();
    json_unload(); // nothing loaded: harmless
    EXPECT_EQ(kr_test_error(), "kept");
    // Query results are copies of their own; the output buffer keeps its text.
    EXPECT_EQ(json_query_count(), 2);
    EXPECT_STREQ(json_query_raw(), "[1,2]");
    kr_qreset();
    // A document loads again as usual, also one made from CSV.
    KR_LOAD("[true]");
    EXPECT_STREQ(json_get("$[0]"), "true");
    json_unload();
    ASSERT_EQ(json_from_csv("a\n1\n"), 0) << kr_test_error();
    // The CSV has a header a and one row, which becomes an array with one object whose 1 is a
    // number. The empty result after the next unload shows that a document made this way is
    // dropped too.
    EXPECT_STREQ(json_format("minify"), R"([{"a":1}])");
    json_unload();
    EXPECT_STREQ(json_format("minify"), "");
}

} // namespace

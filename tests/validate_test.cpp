// SPDX-License-Identifier: MIT
// Validation: rule results, messages and their precedence, the report text.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kivrane_stream.h"
#include "support.h"
#include "features/validate.h"

namespace {

// Builds one rule's object as the report prints it. The detail is dropped when ok is true, so
// callers can pass a rule's failure text unconditionally. The text goes in without escaping, so it
// must hold no quotes or backslashes.
std::string entry(const char *rule, bool ok, const std::string &detail, int line, int col) {
    return std::string("{\"rule\":\"") + rule + "\",\"ok\":" + (ok ? "true" : "false") + ",\"detail\":\"" +
           (ok ? "" : detail) + "\",\"line\":" + std::to_string(line) + ",\"col\":" + std::to_string(col) + "}";
}

// The report of a text that was read (syntax_detail empty) or failed to read.
std::string report(const std::string &syntax_detail, int line, int col, bool dup_ok = true, bool depth_ok = true) {
    bool read = syntax_detail.empty();
    return "[" + entry("syntax", read, syntax_detail, read ? 0 : line, read ? 0 : col) + "," +
           entry("root", true, "", 0, 0) + "," + entry("trailing", true, "", read ? 1 : 0, read ? 1 : 0) + "," +
           entry("duplicate-keys", dup_ok, "duplicate object key", 0, 0) + "," +
           entry("number-range", true, "", 0, 0) + "," +
           entry("depth", depth_ok, "nesting deeper than 512", 0, 0) + "]";
}

// An object of n members k0, k1, ... with the keys at the given places
// replaced: {{i, "x"}, {j, "x"}} makes members i and j share "x".
std::string object_with(size_t n, std::initializer_list<std::pair<size_t, std::string>> keys) {
    // Each member's value is its index, so object_with(3, {{1, "x"}}) gives {"k0":0,"x":1,"k2":2}.
    // Keys are inserted unescaped.
    std::string s = "{";
    for (size_t i = 0; i < n; i++) {
        std::string key = "k" + std::to_string(i);
        // The scan does not stop at a match, so when an index is listed twice the later key wins.
        for (const auto &k : keys)
            if (k.first == i) key = k.second;
        s += (i ? ",\"" : "\"") + key + "\":" + std::to_string(i);
    }
    return s + "}";
}

// The expected report is spelled out here instead of built by report(), so a mistake in that
// helper cannot hide one in the output. The texts include near misses for the duplicate rule: the
// same key in different objects, a string equal to a key, and keys that differ only after a NUL.
TEST(Validate, ValidTextsGiveTheFullReportAndNoMessage) {
    const char *valid =
        "[{\"rule\":\"syntax\",\"ok\":true,\"detail\":\"\",\"line\":0,\"col\":0},{\"rule\":\"root\",\"ok\":true,"
        "\"detail\":\"\",\"line\":0,\"col\":0},{\"rule\":\"trailing\",\"ok\":true,\"detail\":\"\",\"line\":1,"
        "\"col\":1},{\"rule\":\"duplicate-keys\",\"ok\":true,\"detail\":\"\",\"line\":0,\"col\":0},{\"rule\":"
        "\"number-range\",\"ok\":true,\"detail\":\"\",\"line\":0,\"col\":0},{\"rule\":\"depth\",\"ok\":true,"
        "\"detail\":\"\",\"line\":0,\"col\":0}]";
    // Checks the hand-written literal itself, so a slip in it shows up here and not as a puzzling
    // mismatch below.
    ASSERT_EQ(strlen(valid), 356u);
    const char *texts[] = {"{}", "{\"a\":1}  \n\t\r\n", "0", "\"s\"", "[1,{\"a\":[true,null]},\"a\"]",
                           "{\"a\":{\"a\":1},\"b\":{\"a\":2}}", "{\"a\\u0000b\":1,\"a\\u0000c\":2}"};
    for (const char *text : texts) {
        // A leftover message is planted before each call, so the empty error text below proves
        // that success clears it.
        kr_set_error("stale");
        EXPECT_EQ(json_validate(text), 0) << text;
        EXPECT_STREQ(json_last_error(), "") << text;
        EXPECT_STREQ(json_validate_report_json(), valid) << text;
    }
}

// Lines and columns count from 1, and the message is the report's detail with a prefix and the
// position added. In {"a":1} x the stray x is the ninth byte, hence col 9. A trailing comma is
// reported at the comma, not at the bracket after it, and a text of white space alone is reported
// at its start.
TEST(Validate, FailuresGiveTheirMessageAndReport) {
    struct {
        const char *text, *message, *detail;
        int line, col;
    } cases[] = {
        {"", "invalid JSON: input length is 0 (line 1 col 1)", "input length is 0", 1, 1},
        {"   \n ", "invalid JSON: input data is empty (line 1 col 1)", "input data is empty", 1, 1},
        {"{\"a\":1} x", "invalid JSON: unexpected content after document (line 1 col 9)",
         "unexpected content after document", 1, 9},
        {"[1,]", "invalid JSON: trailing comma is not allowed (line 1 col 3)", "trailing comma is not allowed", 1, 3},
        {"{\"a\":1,}", "invalid JSON: trailing comma is not allowed (line 1 col 7)", "trailing comma is not allowed",
         1, 7},
        {"1e999", "invalid JSON: number is infinity when parsed as double (line 1 col 1)",
         "number is infinity when parsed as double", 1, 1},
        {"[NaN]", "invalid JSON: unexpected character, expected a JSON value (line 1 col 2)",
         "unexpected character, expected a JSON value", 1, 2},
        {"// c\n1", "invalid JSON: unexpected character, expected a JSON value (line 1 col 1)",
         "unexpected character, expected a JSON value", 1, 1},
        {"[\"\xc3\xa9\xc3\xa9\",\n x]", "invalid JSON: unexpected character, expected a JSON value (line 2 col 2)",
         "unexpected character, expected a JSON value", 2, 2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_validate(c.text), -1) << c.text;
        EXPECT_EQ(kr_test_error(), c.message) << c.text;
        EXPECT_EQ(json_validate_report_json(), report(c.detail, c.line, c.col)) << c.text;
    }
    EXPECT_EQ(json_validate(nullptr), -1);
    EXPECT_EQ(kr_test_error(), "null input");
    EXPECT_EQ(json_validate_report_json(), report("null input", 1, 1));
}

// The key named is the one whose first occurrence comes earliest, not the one whose repeat does.
// With 20 members, y at 5 and 19 and x at 9 and 12, the x pair is complete first, but y is named
// because 5 comes before 9. In the last row member 0 takes the name k2999 and so collides with the
// very last member.
TEST(Validate, DuplicateKeysNameTheFirstDuplicatedKeyInDocumentOrder) {
    std::string long_key(300, 'q');
    struct {
        std::string text, key;
    } cases[] = {
        {"{\"a\":1,\"b\":2,\"a\":3}", "a"},
        {"{\"x\":{\"c\":1,\"c\":2},\"a\":1,\"a\":2}", "c"},
        {"[{\"a\":1},{\"b\":1,\"b\":2}]", "b"},
        // b is met first, though the pair of a's closes first.
        {"{\"b\":1,\"a\":1,\"a\":2,\"b\":2}", "b"},
        // Keys compare whole; the message shows a key up to its NUL.
        {"{\"a\\u0000b\":1,\"a\\u0000b\":2}", "a"},
        {"{\"" + long_key + "\":1,\"" + long_key + "\":2}", long_key.substr(0, 255)},
        // Objects of any size are tested, with the same answer as small ones.
        {object_with(511, {{3, "x"}, {510, "x"}}), "x"},
        {object_with(512, {{3, "x"}, {511, "x"}}), "x"},
        {object_with(20, {{5, "y"}, {9, "x"}, {12, "x"}, {19, "y"}}), "y"},
        {object_with(3000, {{500, "y"}, {900, "x"}, {1200, "x"}, {2999, "y"}}), "y"},
        {object_with(3000, {{0, "k2999"}}), "k2999"},
    };
    for (const auto &c : cases) {
        // Failure output shows only the first 80 bytes, since some of these objects have thousands
        // of members.
        EXPECT_EQ(json_validate(c.text.c_str()), -1) << c.text.substr(0, 80);
        EXPECT_EQ(kr_test_error(), "duplicate key: " + c.key) << c.text.substr(0, 80);
        EXPECT_EQ(json_validate_report_json(), report("", 0, 0, false, true)) << c.text.substr(0, 80);
    }
    // The counterpart to the large cases above: 3000 distinct keys must not be taken for
    // duplicates.
    EXPECT_EQ(json_validate(object_with(3000, {}).c_str()), 0);
}

// What counts is the number of containers around a value, and an empty container is itself a
// value. So 512 arrays around a 1 fail, while 512 arrays with nothing inside pass, because the
// innermost one is enclosed by only 511. One more empty level, 513, fails.
TEST(Validate, DepthFailsWhenAValueIsEnclosedBy512Containers) {
    struct {
        std::string text;
        bool ok;
    } cases[] = {
        {kr_deep_array(511), true},       {kr_deep_array(512), false},
        {kr_deep_array(512, ""), true},   {kr_deep_array(513, ""), false},
        {kr_deep_object(511), true},      {kr_deep_object(512), false},
        {kr_deep_object(511, "{}"), true}, {kr_deep_mixed(513, ""), false},
        {"[" + kr_deep_array(600) + ",1]", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_validate(c.text.c_str()), c.ok ? 0 : -1) << c.text.size();
        // The message and the report word this failure differently: "nesting exceeds 512 levels"
        // here, "nesting deeper than 512" in the report's detail.
        EXPECT_EQ(kr_test_error(), c.ok ? "" : "nesting exceeds 512 levels") << c.text.size();
        EXPECT_EQ(json_validate_report_json(), report("", 0, 0, true, c.ok)) << c.text.size();
    }
}

// When both faults are met the message names the duplicate, while the report also marks depth as
// failed if a too deep value was reached before the walk stopped. The last two rows fix the order
// within an object: a key is tested for a repeat before its value is visited. With a repeated
// first key its [] at depth 513 is not reached; with a unique b in front, b's [] is.
TEST(Validate, DuplicateOutranksDepthAndStopsTheWalk) {
    std::string dup = "{\"a\":1,\"a\":2}";
    struct {
        std::string text;
        bool depth_ok;
    } cases[] = {
        {"[" + dup + "," + kr_deep_array(600) + "]", true}, // the nesting lies after the duplicate
        {"[" + kr_deep_array(600) + "," + dup + "]", false},
        {kr_deep_array(1000, dup), false},                  // a duplicate below the depth limit counts too
        // An object at depth 512 whose first member repeats: no value at 513 is reached.
        {kr_deep_array(511, "{\"a\":[],\"a\":2}"), true},
        {kr_deep_array(511, "{\"b\":[],\"a\":1,\"a\":2}"), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_validate(c.text.c_str()), -1);
        EXPECT_EQ(kr_test_error(), "duplicate key: a");
        EXPECT_EQ(json_validate_report_json(), report("", 0, 0, false, c.depth_ok)) << c.text.size();
    }
}

// A reader or walk that recursed once per level would be likely to exhaust the stack here.
TEST(Validate, SurvivesAMillionLevels) {
    std::string deep = kr_deep_mixed(1000000);
    EXPECT_EQ(json_validate(deep.c_str()), -1);
    EXPECT_EQ(kr_test_error(), "nesting exceeds 512 levels");
    // The duplicate sits at the very bottom, so finding it shows that the walk goes on past the
    // depth limit instead of stopping there. Both rules then fail in the report.
    deep = kr_deep_object(1000000, "{\"z\":1,\"z\":2}");
    EXPECT_EQ(json_validate(deep.c_str()), -1);
    EXPECT_EQ(kr_test_error(), "duplicate key: z");
    EXPECT_EQ(json_validate_report_json(), report("", 0, 0, false, false));
}

TEST(Validate, LeavesTheDocumentAlone) {
    KR_LOAD("{\"k\":[1,2,{\"x\":\"y\"}]}");
    // The root pointer is kept as well as the printed text, so replacing the document with an
    // equal copy would also be noticed.
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc);
    char *before = kr_write_mut(root, 0, nullptr, nullptr);
    // The three calls take different ways out: a duplicate key, a valid text and a syntax error.
    EXPECT_EQ(json_validate("{\"a\":1,\"a\":2}"), -1);
    EXPECT_EQ(json_validate("[1]"), 0);
    EXPECT_EQ(json_validate("{"), -1);
    EXPECT_EQ(yyjson_mut_doc_get_root(kr_doc), root);
    char *after = kr_write_mut(root, 0, nullptr, nullptr);
    EXPECT_STREQ(before, after);
    free(before);
    free(after);
    // This test does not use the KrDocTest fixture, so it drops its document itself, which also
    // sets up the check that validation works with none loaded.
    kr_doc_reset();
    EXPECT_EQ(json_validate("{}"), 0) << "no document is needed";
}

TEST(Validate, WalkRecordsDepthFromTheGivenStart) {
    // The walk counts from the depth it is given, against the state's limit.
    yyjson_doc *doc = yyjson_read("[[1]]", 5, 0);
    struct {
        size_t depth, limit;
        bool too_deep;
    } cases[] = {{1, 3, false}, {1, 2, true}, {2, 3, true}, {3, 5, false}};
    // The outer array stands at the given depth, the inner one a level below and the number two
    // below. From depth 1 the number is at 3, which a limit of 3 allows and a limit of 2 does not;
    // from depth 2 it is at 4, beyond 3.
    for (const auto &c : cases) {
        kr_valstate st;
        // The flags must start out false, because the checks below read them even where the walk
        // has nothing to record.
        memset(&st, 0, sizeof st);
        st.limit = c.limit;
        // The walk returns true even when the limit is passed; the excess shows only in too_deep.
        EXPECT_TRUE(kr_validate_walk(yyjson_doc_get_root(doc), c.depth, &st));
        EXPECT_EQ(st.too_deep, c.too_deep) << c.depth << " " << c.limit;
        EXPECT_FALSE(st.duplicate);
    }
    yyjson_doc_free(doc);
}

// What a validation left: its result, message and report.
std::string outcome(int rc) {
    // The message and report are those of the latest validation, so this has to run before the
    // next one. The result is a string of its own and stays valid after later calls.
    return std::to_string(rc) + " " + kr_test_error() + " " + json_validate_report_json();
}

// Each text is validated from memory first, and that outcome is the standard for the same bytes
// read from a file and from a pipe, which cannot seek. The last text surrounds an unclosed array
// with long runs of spaces, so its position must hold up in a large input too.
TEST(Validate, FromADescriptorGivesWhatTheTextGives) {
    char name[] = "/tmp/kr_validate_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // Escapes before a fault are unescaped by the in-place read: the fault's
    // line and column must still be those of the text as it was.
    const std::string texts[] = {
        "{\"a\":1,\"b\":[true,null]}",
        "{\"a\":\"x\\ny\\n\\u0041\",\n\"b\":1,]",
        "[\"\\\\\\\"\\n\\n\\n\"\n\n  tru]",
        "{\"k\":1,\"k\":2}",
        kr_deep_array(600),
        "",
        "  ",
        "\"\\ud800\"",
        std::string(3000, ' ') + "[1,2" + std::string(70000, ' '),
    };
    for (const std::string &text : texts) {
        std::string want = outcome(json_validate(text.c_str()));
        // The file is reused, so it is emptied first; otherwise a shorter text would keep the tail
        // of the longer one before it.
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), (ssize_t)text.size());
        // From an offset: what comes before it is not the text.
        lseek(fd, 0, SEEK_SET);
        EXPECT_EQ(outcome(json_validate_fd(fd)), want) << "file: " << text.substr(0, 60);
        EXPECT_EQ(outcome(kr_test_through_pipe(text, json_validate_fd)), want) << "pipe: " << text.substr(0, 60);
    }
    ASSERT_EQ(ftruncate(fd, 0), 0);
    // pwrite leaves the descriptor's offset alone, so the seek to 2 decides where reading begins.
    // If the two x bytes were read as well, the text would be invalid.
    ASSERT_EQ(pwrite(fd, "xx[1, 2]", 8, 0), 8);
    lseek(fd, 2, SEEK_SET);
    EXPECT_EQ(outcome(json_validate_fd(fd)), outcome(json_validate("[1, 2]"))) << "from the descriptor's offset";
    close(fd);
    unlink(name);
}

TEST(Validate, FromADescriptorRefusesWhatIsNoText) {
    // The explicit length of 7 keeps the NUL and what follows it; built from the bare literal, the
    // string would end after [1] and be valid.
    EXPECT_EQ(outcome(kr_test_through_pipe(std::string("[1]\0[2]", 7), json_validate_fd)),
              "-1 NUL byte at offset 3 (not a text) []");
    // Leaves a full report behind, so the [] expected next proves that a failed read clears it.
    EXPECT_EQ(json_validate("[1]"), 0);
    EXPECT_EQ(outcome(json_validate_fd(-1)), "-1 read failed: Bad file descriptor []") << "no report is left";
    // A directory can be opened for reading but not read as a file, so the failure comes from the
    // read and not from a bad descriptor.
    int dir = open("/tmp", O_RDONLY);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(json_validate_fd(dir), -1);
    EXPECT_EQ(std::string(json_validate_report_json()), "[]");
    close(dir);
}

TEST(ValidateFresh, ReportIsAnEmptyArrayBeforeTheFirstCall) {
    // The threadsafe style runs the test binary again for the child. A child that was merely
    // forked would inherit the report left by earlier tests in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test alone in a fresh process.
    EXPECT_EXIT(exit(strcmp(json_validate_report_json(), "[]") == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

} // namespace

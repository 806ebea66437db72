// SPDX-License-Identifier: MIT
// The query entry points and the result table: checks and their order,
// messages, the 4000 cap, field and raw texts, lifetimes of results.
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "kivrane_stream.h"
#include "query.h"
#include "support.h"

namespace {

class Query : public KrDocTest {
  protected:
    // The result table is global and does not go away with the document, so it is emptied here or
    // the next test would start with old rows. The base class has to be called explicitly, as this
    // override replaces its TearDown.
    void TearDown() override {
        kr_qreset();
        KrDocTest::TearDown();
    }
};

// When several things are wrong, the caller gets the message of the first check that fails. A null
// query counts as an empty one.
TEST_F(Query, ChecksComeInOrder) {
    // Empty before a missing document, a missing document before syntax.
    EXPECT_EQ(json_query(""), -1);
    EXPECT_EQ(kr_test_error(), "empty query");
    EXPECT_EQ(json_query(nullptr), -1);
    EXPECT_EQ(kr_test_error(), "empty query");
    EXPECT_EQ(json_query("$"), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
    // This text has a syntax error too, but without a document it is not reported.
    EXPECT_EQ(json_query("$[@"), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
    KR_LOAD("{\"a\":[1,2,3]}");
    EXPECT_EQ(json_query(""), -1);
    EXPECT_EQ(kr_test_error(), "empty query");
}

TEST_F(Query, Failures) {
    KR_LOAD("{\"a\":[1,2,3]}");
    std::string tail(30, 'z');
    struct {
        std::string query, message;
    } cases[] = {
        {"   ", "query: operand must start with '$', '.' or a literal"},
        {"@", "query: unexpected character '@'"},
        {"$[?.a = 1]", "query: expected '==' at: = 1]"},
        {"$.a[0", "query: expected ']' after index"},
        {"map(.a", "query: expected ')' after map expression"},
        // The excerpt starts just past the token that ended the program.
        {"$.a b", "query: trailing garbage near: "},
        {"$.a )", "query: trailing garbage near: "},
        {"$.a b c d", "query: trailing garbage near:  c d"},
        {"5 [0]", "query: trailing garbage near: 0]"},
        {"$ (" + tail, "query: trailing garbage near: " + tail.substr(0, 16)},
        {"$ ) @", "query: trailing garbage near:  @"},
    };
    for (const auto &c : cases) {
        // Fills the table with three rows before each failing query, so that a count of 0
        // afterwards shows that the failure cleared them. Without this the check could pass on a
        // table that had been empty all along.
        ASSERT_EQ(json_query("$.a[]"), 0);
        ASSERT_EQ(json_query_count(), 3);
        EXPECT_EQ(json_query(c.query.c_str()), -1) << c.query;
        EXPECT_EQ(kr_test_error(), c.message) << c.query;
        EXPECT_EQ(json_query_count(), 0) << "a failing query leaves no results: " << c.query;
        EXPECT_STREQ(json_query_raw(), "[]");
    }
}

TEST_F(Query, ResultsAndFields) {
    KR_LOAD("{\"a\":[1,2,3]}");
    kr_set_error("stale");
    ASSERT_EQ(json_query("$.a[]"), 0);
    EXPECT_STREQ(json_last_error(), "");
    EXPECT_EQ(json_query_count(), 3);
    EXPECT_EQ(kr_qcount(), 3);
    EXPECT_STREQ(json_query_field(1, "path"), "$.a[1]");
    EXPECT_STREQ(json_query_field(1, "value"), "2");
    EXPECT_STREQ(json_query_raw(), "[1,2,3]");
    EXPECT_STREQ(kr_qpath(2), "$.a[2]");
    EXPECT_STREQ(kr_qpath(3), "");
    EXPECT_STREQ(kr_qpath(-1), "");
    EXPECT_EQ(kr_qget(3), nullptr);
    EXPECT_EQ(kr_qget(-1), nullptr);
    ASSERT_NE(kr_qget(0), nullptr);
    EXPECT_EQ(yyjson_get_int(yyjson_doc_get_root(kr_qget(0)->doc)), 1);

    // One path and one value can be held at once; a bad index empties both.
    const char *path = json_query_field(2, "path");
    const char *value = json_query_field(0, "value");
    EXPECT_STREQ(path, "$.a[2]");
    EXPECT_STREQ(value, "1");
    kr_set_error("kept");
    struct {
        int index;
        const char *name;
    } bad[] = {{0, "Path"}, {0, "VALUE"}, {0, ""}, {-1, "path"}, {3, "value"}, {0, nullptr}};
    for (const auto &b : bad) EXPECT_STREQ(json_query_field(b.index, b.name), "") << b.index;
    EXPECT_STREQ(path, "") << "a bad index empties the buffers";
    EXPECT_STREQ(value, "");
    EXPECT_EQ(kr_test_error(), "kept") << "readers leave the error text alone";
    json_query_count();
    EXPECT_EQ(kr_test_error(), "kept");
    json_query_raw();
    EXPECT_EQ(kr_test_error(), "") << "the whole results are a success: no earlier failure's message stays";

    ASSERT_EQ(json_query("$.a.length"), 0);
    ASSERT_EQ(json_query_count(), 1);
    EXPECT_STREQ(json_query_field(0, "path"), "$.a");
    EXPECT_STREQ(json_query_field(0, "value"), "3");
}

// A missing key is not an error: the call returns 0 with an empty message, so a caller has to look
// at the count to tell whether anything matched.
TEST_F(Query, NoMatchIsSuccessWithNoResults) {
    KR_LOAD("{\"a\":[1,2,3]}");
    ASSERT_EQ(json_query("$.b[]"), 0);
    EXPECT_STREQ(json_last_error(), "");
    EXPECT_EQ(json_query_count(), 0);
    EXPECT_STREQ(json_query_field(0, "path"), "");
    EXPECT_STREQ(json_query_field(0, "value"), "");
    EXPECT_STREQ(json_query_raw(), "[]");
}

TEST_F(Query, KeepsTheFirst4000Results) {
    std::string arr = "[";
    // One thousand elements more than the table holds. Each value equals its index, so the last
    // row kept must be 3999.
    for (int i = 0; i < 5000; i++) arr += (i ? "," : "") + std::to_string(i);
    arr += "]";
    KR_LOAD(arr.c_str());
    // Reaching the cap is not reported: the call returns 0 and the error text stays empty.
    ASSERT_EQ(json_query("$[]"), 0);
    EXPECT_STREQ(json_last_error(), "");
    EXPECT_EQ(json_query_count(), 4000);
    EXPECT_STREQ(json_query_field(3999, "path"), "$[3999]");
    EXPECT_STREQ(json_query_field(3999, "value"), "3999");
    EXPECT_STREQ(json_query_field(4000, "value"), "");
    std::string raw = json_query_raw();
    EXPECT_EQ(raw.substr(0, 6), "[0,1,2");
    EXPECT_EQ(raw.substr(raw.size() - 6), ",3999]");

    // The helpers: a full table refuses without a message; reset empties it.
    kr_err_clear();
    yyjson_doc *one = yyjson_read("1", 1, 0);
    // The table still holds 4000 rows from the query above, so this add is refused.
    EXPECT_FALSE(kr_qadd(yyjson_doc_get_root(one), "$"));
    EXPECT_STREQ(json_last_error(), "");
    kr_qreset();
    EXPECT_EQ(kr_qcount(), 0);
    // With room in the table again, a null value is still refused, whereas a null path is stored
    // as "$". The table then holds two rows.
    EXPECT_FALSE(kr_qadd(nullptr, "$"));
    EXPECT_TRUE(kr_qadd(yyjson_doc_get_root(one), nullptr));
    std::string longp(5000, 'p');
    EXPECT_TRUE(kr_qadd(yyjson_doc_get_root(one), longp.c_str()));
    // Freed before the rows are read, so the raw text below can come out right only if both adds
    // copied the value.
    yyjson_doc_free(one);
    EXPECT_STREQ(kr_qpath(0), "$");
    // Paths in the table are cut to 4095 bytes, and the 5000 p's do not make the add fail.
    EXPECT_EQ(strlen(kr_qpath(1)), 4095u);
    EXPECT_STREQ(json_query_raw(), "[1,1]") << "a stored result owns its copy";
}

TEST_F(Query, LongValuesAreCutInFieldsButWholeInRaw) {
    std::string s(20000, 's');
    KR_LOAD(("[\"" + s + "\"]").c_str());
    ASSERT_EQ(json_query("$[0]"), 0);
    std::string field = json_query_field(0, "value");
    // The field keeps the first 12287 bytes: the opening quote and 12286 letters. The closing
    // quote is lost, so a long field is not valid JSON by itself; the raw text is the one to
    // parse.
    EXPECT_EQ(field.size(), 12287u);
    EXPECT_EQ(field, ("\"" + s).substr(0, 12287));
    EXPECT_EQ(std::string(json_query_raw()), "[\"" + s + "\"]");
}

TEST_F(Query, RawRefusesWhatCannotFitTheOutputBuffer) {
    // 2000 strings of 40000 bytes make an 80 MB array.
    std::string big = "[";
    std::string s(40000, 'b');
    for (int i = 0; i < 2000; i++) big += (i ? ",\"" : "\"") + s + "\"";
    big += "]";
    KR_LOAD(big.c_str());
    big.clear();
    ASSERT_EQ(json_query("$[]"), 0);
    ASSERT_EQ(json_query_count(), 2000);
    // Too much output gives an empty string and a message, unlike an empty table, which gives
    // "[]". The rows stay in the table either way.
    EXPECT_STREQ(json_query_raw(), "");
    EXPECT_EQ(kr_test_error(), "output too large (>64MB)");
    ASSERT_EQ(json_query("$[?length > 0] | length"), 0);
    // Each of the 2000 results is the number 40000. That is five digits plus a comma, except after
    // the last one, and two brackets: 2000 * 6 - 1 + 2 = 12001 bytes. It also shows that the
    // earlier refusal does not spoil the next query.
    EXPECT_EQ(std::string(json_query_raw()).size(), 2000u * 6 + 1);
}

TEST_F(Query, ResultsOutliveChangesToTheDocument) {
    KR_LOAD("{\"a\":{\"b\":[1,2]}}");
    ASSERT_EQ(json_query("$.a"), 0);
    // The edit, the deletion, the new load and the reset below each take away something a borrowed
    // value would point into. The results must read the same after all of them.
    ASSERT_EQ(json_set("$.a.b", "\"changed\""), 0) << kr_test_error();
    EXPECT_STREQ(json_query_field(0, "value"), "{\"b\":[1,2]}");
    ASSERT_EQ(json_delete("$.a"), 0) << kr_test_error();
    KR_LOAD("[]");
    EXPECT_STREQ(json_query_raw(), "[{\"b\":[1,2]}]");
    kr_doc_reset();
    EXPECT_STREQ(json_query_field(0, "path"), "$.a");
}

// Each result is copied whole, strings and keys included, as it was found:
// escapes, non-ASCII text, a NUL inside, keys that need quotes, numbers kept
// as written and a map's array, then the document goes and they stay.
TEST_F(Query, ResultsKeepEveryKindOfValueAfterTheDocumentGoes) {
    const char *doc = R"({"s":"tab\there \"q\" \u00e9\u0000z","o":{"k\"ey":[1,-2,3.5,true,null,{}],"\u00fc":"v"},)"
                      R"("big":123456789012345678901,"n":[123456789012345678901,1],"r":[{"id":"a\\b"},{"id":7},{"x":1},{"id":[]}]})";
    struct {
        int flags;
        const char *query, *raw;
    } cases[] = {
        {0, "$.s", R"(["tab\there \"q\" é\u0000z"])"},
        {0, "$.o", R"([{"k\"ey":[1,-2,3.5,true,null,{}],"ü":"v"}])"},
        {0, "$.o[]", R"([[1,-2,3.5,true,null,{}],"v"])"},
        {0, "$.r | map(.id)", R"([["a\\b",7,[]]])"},
        {0, "$.big", "[123456789012345680000.0]"},
        {KIVRANE_PARSE_EXACT_NUMBERS, "$.big", "[123456789012345678901]"},
        {KIVRANE_PARSE_EXACT_NUMBERS, "$.n", "[[123456789012345678901,1]]"},
        {0, "$.n", "[[123456789012345680000.0,1]]"},
    };
    for (auto &c : cases) {
        ASSERT_EQ(json_parse_opts(doc, c.flags), 0) << kr_test_error();
        ASSERT_EQ(json_query(c.query), 0) << c.query << ": " << kr_test_error();
        KR_LOAD("[\"other\"]");
        EXPECT_EQ(std::string(json_query_raw()), c.raw) << c.query;
    }
}

TEST_F(Query, QueriesSeeTheDocumentAsEdited) {
    KR_LOAD("{\"a\":1}");
    ASSERT_EQ(json_query("$.a"), 0);
    // Changes the type of the member from number to array, so the next query finds [1][0] only if
    // it works on the edited document.
    ASSERT_EQ(json_set("$.a", "[1,[2]]"), 0) << kr_test_error();
    ASSERT_EQ(json_query("$.a[1][0]"), 0);
    EXPECT_STREQ(json_query_raw(), "[2]");
    // Edited deep enough that a snapshot must take the deep route.
    std::string deep = kr_deep_array(200000);
    ASSERT_EQ(json_set("$.a", deep.c_str()), 0) << kr_test_error();
    // The value under "a" is an array with one very deep element. map gives one output for that
    // element, so the length is 1 and the raw text stays short despite the 200,000 levels.
    ASSERT_EQ(json_query("$.a | map($) | length"), 0) << kr_test_error();
    EXPECT_STREQ(json_query_raw(), "[1]");
}

// What a query gives through both routes: code, message, every result with
// its path, and the rows written to a descriptor.
std::string query_outcome(const std::string &q) {
    // One call a statement: the operands of + come in no fixed order.
    std::string s = std::to_string(json_query(q.c_str()));
    // The error text is read right after the call it belongs to, before the table readers and
    // json_query_fd run.
    s += "|" + kr_test_error();
    s += std::string("|") + json_query_raw();
    for (int i = 0; i < json_query_count(); i++) s += std::string("|") + json_query_field(i, "path");
    // A memory file gives json_query_fd a real descriptor to write to. It vanishes when closed, so
    // nothing is left on disk.
    int fd = memfd_create("kr_query", 0);
    s += "|" + std::to_string(json_query_fd(fd, q.c_str()));
    s += "|" + kr_test_error();
    s += "|" + kr_test_file_text(fd);
    close(fd);
    return s;
}

// The same for a text read afresh, no program kept from an earlier call.
std::string first_outcome(const std::string &q) {
    // Drops the kept program, so the next call has to parse its text; query_outcome alone may run
    // a program that was kept.
    kr_query_forget();
    return query_outcome(q);
}

// The entry points keep the program of the last text read; a text run again
// gives what a first run gives, whatever came in between: an edit, a failing
// query, json_unload, a new load. The filters' literals outlive the pools of
// the runs that made them.
TEST_F(Query, ATextRunAgainGivesWhatAFirstRunGives) {
    const char *doc = R"({"a":{"b":"x"},"items":[{"name":"a","price":5},{"name":"b","price":15},{"name":"c"}]})";
    const char *other = R"({"a":{"b":[1]},"items":[{"name":"b","price":50},{"name":"d","price":1}]})";
    // Blanks do not change the meaning, so this is "$.a.b" in a text of more than 1100 bytes. It
    // has to give the right answer on each run whether or not its program is kept.
    std::string too_long_to_keep = "$" + std::string(1100, ' ') + ".a.b";
    const char *queries[] = {
        "$.a.b",
        "$.items[?.price > 10].name",
        R"($.items[?.name == "b"] | .price)",
        R"($.items[?.name != "a"][?.price >= 15.5] | length)",
        "$.items | map($[?.price < 20] | .name)",
        "$.items | map(.price)",
        too_long_to_keep.c_str(),
    };
    const char *failing[] = {"$.items[?.price = 1]", "$.a b"};
    for (const char *q : queries) {
        KR_LOAD(doc);
        std::string want = first_outcome(q);
        // Code 0 and an empty message come first in the outcome, so a successful query begins with
        // "0||". Without this check a query that failed the same way each time would pass all the
        // comparisons below.
        EXPECT_EQ(want.compare(0, 3, "0||"), 0) << q << ": " << want;
        EXPECT_EQ(query_outcome(q), want) << q;
        EXPECT_EQ(query_outcome(q), want) << q << ", a third time";

        // Between them the three edits change the outcome of every query in the list, so an answer
        // left over from before would be caught by the inequality check.
        ASSERT_EQ(json_set("$.items[0].price", "30"), 0) << kr_test_error();
        ASSERT_EQ(json_set("$.items[1].price", "16"), 0) << kr_test_error();
        ASSERT_EQ(json_set("$.a.b", "\"y\""), 0) << kr_test_error();
        std::string got = query_outcome(q);
        EXPECT_NE(got, want) << q << " does not see the edit";
        EXPECT_EQ(got, first_outcome(q)) << q << " after an edit";

        // The failing text takes its turn as the last text read. Afterwards the good query must
        // give its own result, and then the bad one its own message again.
        for (const char *bad : failing) {
            std::string failed = first_outcome(bad);
            EXPECT_EQ(failed.compare(0, 9, "-1|query:"), 0) << bad << ": " << failed;
            EXPECT_EQ(query_outcome(q), got) << q << " after " << bad;
            EXPECT_EQ(query_outcome(bad), failed) << bad << " again, after " << q;
        }

        json_unload();
        // A known text does not get round the document check: both routes fail, the raw text is
        // "[]" and no rows are written.
        EXPECT_EQ(query_outcome(q), "-1|no document loaded|[]|-1|no document loaded|") << q;
        KR_LOAD(other);
        got = query_outcome(q);
        EXPECT_EQ(got, first_outcome(q)) << q << " on another document";
        // Back on the first document, unedited, so the outcome has to equal the very first one.
        // Anything remembered from the other document would show here.
        KR_LOAD(doc);
        EXPECT_EQ(query_outcome(q), want) << q << " on the first document again";
    }
}

// Quoted key steps reach members that no name can; result paths keep their
// plain form.
TEST_F(Query, QuotedKeysSelectMembersNoNameCanReach) {
    struct {
        const char *query, *raw, *first_path;
    } cases[] = {
        {R"($["a.b"])", "[1]", "$.a.b"},
        {R"($.a["b"])", "[2]", "$.a.b"},
        {R"(["first name"])", R"(["Ann"])", "$.first name"},
        {R"(["length"])", "[3]", "$.length"},
        {"length", "[8]", "$"},
        {R"($["k-1"][]["x y"])", "[4,5]", "$.k-1[0].x y"},
        {R"($["k-1"][?["x y"] > 4])", R"([{"x y":5}])", "$.k-1[1]"},
        {R"($["k-1"] | map(.["x y"]))", "[[4,5]]", "$.k-1"},
        {R"($["n\u0000ul"])", "[6]", nullptr},
        {R"($["n"])", "[7]", "$.n"},
        {R"($["\u00e9"])", "[8]", "$.\xc3\xa9"},
        {R"($["missing.key"])", "[]", nullptr},
    };
    // A key longer than any name, as a step and as a filter operand.
    std::string key(300, 'q'), doc = "{\"" + key + "\":[{\"" + key + "\":1},{\"" + key + "\":2}]}";
    KR_LOAD(doc.c_str());
    // At 300 bytes the key is longer than the 127 that an identifier token keeps, so it can be
    // reached only as a quoted step, both in the path and in the filter.
    std::string q = "$[\"" + key + "\"][?[\"" + key + "\"] > 1]";
    ASSERT_EQ(json_query(q.c_str()), 0) << kr_test_error();
    EXPECT_EQ(json_query_raw(), "[{\"" + key + "\":2}]");
    EXPECT_EQ(json_query_field(0, "path"), "$." + key + "[1]");
    // The document sets traps on purpose: "a.b" stands beside "a" with a member "b", "n" beside a
    // key that starts with n and a NUL, and a member named length beside the root's own length of
    // 8. The first two also show that table paths can be ambiguous, as both give "$.a.b".
    KR_LOAD(R"({"a.b":1,"a":{"b":2},"first name":"Ann","length":3,"k-1":[{"x y":4},{"x y":5}],)"
            R"("n\u0000ul":6,"n":7,"\u00e9":8})");
    for (const auto &c : cases) {
        ASSERT_EQ(json_query(c.query), 0) << c.query << ": " << kr_test_error();
        EXPECT_STREQ(json_query_raw(), c.raw) << c.query;
        // A null first path marks the cases with no path to compare: no result at all, or a key
        // containing a NUL.
        if (c.first_path) {
            EXPECT_STREQ(json_query_field(0, "path"), c.first_path) << c.query;
        }
    }
}

} // namespace

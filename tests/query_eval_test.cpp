// SPDX-License-Identifier: MIT
// Query evaluation: what a program yields and where, filter truth and the
// order of values across types, result paths, and deep documents.
#include <string.h>

#include <string>

#include "query.h"
#include "support.h"

namespace {

const char *kFixture = "{\"items\":[{\"name\":\"a\",\"price\":5},{\"name\":\"b\",\"price\":15},{\"name\":\"c\"}],"
                       "\"tags\":[\"x\",\"yy\"],\"n\":null}";

// Runs query on the current document: "path=value" per result, joined by
// "; ", or "! MESSAGE" when the query fails.
std::string run(const std::string &query) {
    if (json_query(query.c_str()) != 0) return "! " + kr_test_error();
    EXPECT_STREQ(json_last_error(), "") << query;
    std::string s;
    for (int i = 0; i < json_query_count(); i++) {
        if (i) s += "; ";
        s += json_query_field(i, "path");
        s += "=";
        s += json_query_field(i, "value");
    }
    return s;
}

class QueryEval : public ::testing::Test {
  protected:
    void SetUp() override { KR_LOAD(kFixture); }
    void TearDown() override {
        kr_qreset();
        kr_doc_reset();
    }
};

TEST_F(QueryEval, FixtureResults) {
    struct {
        const char *query, *results;
    } cases[] = {
        {"$", "$={\"items\":[{\"name\":\"a\",\"price\":5},{\"name\":\"b\",\"price\":15},{\"name\":\"c\"}],"
              "\"tags\":[\"x\",\"yy\"],\"n\":null}"},
        {"$.items[1].name", "$.items[1].name=\"b\""},
        {"$.items[3]", ""},
        {"$.items[-1]", ""},
        {"$.items[].name", "$.items[0].name=\"a\"; $.items[1].name=\"b\"; $.items[2].name=\"c\""},
        {"$[]", "$.items=[{\"name\":\"a\",\"price\":5},{\"name\":\"b\",\"price\":15},{\"name\":\"c\"}]; "
                "$.tags=[\"x\",\"yy\"]; $.n=null"},
        {"$.items[?.price > 10].name", "$.items[1].name=\"b\""},
        {"$.items[?.price != 5]", "$.items[1]={\"name\":\"b\",\"price\":15}"},
        {"$.items[?.price]", "$.items[0]={\"name\":\"a\",\"price\":5}; $.items[1]={\"name\":\"b\",\"price\":15}"},
        {"$.tags[?$ == \"yy\"]", "$.tags[1]=\"yy\""},
        {"$.tags[?length > 1]", "$.tags[1]=\"yy\""},
        {"$.tags.length", "$.tags=2"},
        {"$.tags[0].length", "$.tags[0]=1"},
        {"$.n.length", "$.n=0"},
        {"length", "$=3"},
        {"$.items | map(.name)", "$.items=[\"a\",\"b\",\"c\"]"},
        {"$.items | map(.price)", "$.items=[5,15]"},
        {"$.items[] | map(.name)", ""},
        {"$.items | length", "$.items=3"},
        {"$.items[] | .name | length", "$.items[0].name=1; $.items[1].name=1; $.items[2].name=1"},
        {"[?.items]", "$={\"items\":[{\"name\":\"a\",\"price\":5},{\"name\":\"b\",\"price\":15},{\"name\":\"c\"}],"
                      "\"tags\":[\"x\",\"yy\"],\"n\":null}"},
        // Literal stages pass their input through.
        {"$.tags | \"x\"", "$.tags=[\"x\",\"yy\"]"},
        {"$.n | 5 | true", "$.n=null"},
        // A filter on a non-array tests the value itself; the path stays.
        {"$.items[0][?.name == \"a\"]", "$.items[0]={\"name\":\"a\",\"price\":5}"},
        {"$.items[0][?.name == \"b\"]", ""},
        {"$.items[0].name[?$ == \"a\"]", "$.items[0].name=\"a\""},
        // Steps after a length continue from the number.
        {"$.tags.length.length", "$.tags=0"},
        {"$.tags.length.x", ""},
        {"$.tags.length[0]", ""},
        // Later stages see each value flowing in, not the root.
        {"$.items[] | $.price", "$.items[0].price=5; $.items[1].price=15"},
        {"$.items[] | [?.price < 10]", "$.items[0]={\"name\":\"a\",\"price\":5}"},
        {"$[] | []", "$.items[0]={\"name\":\"a\",\"price\":5}; $.items[1]={\"name\":\"b\",\"price\":15}; "
                     "$.items[2]={\"name\":\"c\"}; $.tags[0]=\"x\"; $.tags[1]=\"yy\""},
        {"$[][]", "$.items[0]={\"name\":\"a\",\"price\":5}; $.items[1]={\"name\":\"b\",\"price\":15}; "
                  "$.items[2]={\"name\":\"c\"}; $.tags[0]=\"x\"; $.tags[1]=\"yy\""},
        {"$.items[].price | $.nothing", ""},
        // Map stages: one array per input array, flattening what each element yields.
        {"$.items | map(.name) | map(length)", "$.items=[1,1,1]"},
        {"$.tags | map([?$ == \"z\"])", "$.tags=[]"},
        {"$ | map($)", ""},
        {"$.items | map([])", "$.items=[\"a\",5,\"b\",15,\"c\"]"},
        {"$.items | map(.name | length)", "$.items=[1,1,1]"},
        // Whole containers in a map's array, then read through it.
        {"$.items | map($) | [1]", "$.items[1]={\"name\":\"b\",\"price\":15}"},
        {"$.items | map($) | [2].name", "$.items[2].name=\"c\""},
        {"$.items | map($) | map(.name)", "$.items=[\"a\",\"b\",\"c\"]"},
        {"$[?.tags] | .tags | map($) | map($) | length", "$.tags=2"},
        {"$.items | map(map($))", "$.items=[]"},
        {"$.tags | map(length) | []", "$.tags[0]=1; $.tags[1]=2"},
        {"$.tags | map(length) | [?$ == 2]", "$.tags[1]=2"},
    };
    for (const auto &c : cases) EXPECT_EQ(run(c.query), c.results) << c.query;
}

// The condition of the first filter of text (a path stage) on value.
bool cond(const char *value, const char *filter) {
    yyjson_doc *doc = yyjson_read(value, strlen(value), 0);
    EXPECT_NE(doc, nullptr) << value;
    kr_parser p = {};
    p.cur = filter;
    kr_prog prog = {};
    bool parsed = kr_p_next(&p) && kr_parse_prog(&p, &prog) && prog.count == 1 && prog.items[0].nsteps == 1 &&
                  prog.items[0].steps[0].kind == KR_QSTEP_FILTER;
    EXPECT_TRUE(parsed) << filter << ": " << kr_test_error();
    kr_pool pool = {};
    bool holds = parsed && kr_cond_eval(yyjson_doc_get_root(doc), &prog.items[0].steps[0], &pool);
    kr_pool_free(&pool);
    kr_ast_free_prog(&prog);
    yyjson_doc_free(doc);
    return holds;
}

TEST(QueryCondition, Truth) {
    struct {
        const char *value, *filter;
        bool holds;
    } cases[] = {
        {"null", "[?$]", false},       {"false", "[?$]", false},     {"true", "[?$]", true},
        {"0", "[?$]", false},          {"-0.0", "[?$]", false},      {"0.5", "[?$]", true},
        {"\"\"", "[?$]", false},       {"\"0\"", "[?$]", true},      {"[]", "[?$]", true},
        {"{}", "[?$]", true},          {"1", "[?-nan]", true},       {"1", "[?0]", false},
        {"1", "[?\"\"]", false},       {"1", "[?\"x\"]", true},      {"1", "[?null]", false},
        {"1", "[?false]", false},      {"{\"a\":[]}", "[?.a]", true}, {"{\"a\":0}", "[?.a]", false},
        {"{\"a\":1}", "[?.b]", false}, {"[5]", "[?[0]]", true},      {"[5]", "[?[1]]", false},
        // An operand that does not resolve makes the condition false, whatever follows.
        {"{\"a\":1}", "[?.b != 1]", false},
        {"{\"a\":1}", "[?1 != .b]", false},
        {"{\"a\":[1]}", "[?.a[] == 1]", false},
        {"{\"a\":[1]}", "[?.a[?$] == 1]", false},
        {"[1]", "[?[-1] == 1]", false},
        // Lengths inside operands; a length ends the operand's walk.
        {"{\"s\":\"abc\"}", "[?.s.length == 3]", true},
        {"{\"s\":\"abc\"}", "[?length == 1]", true},
        {"{\"s\":\"abc\"}", "[?.s.length.foo.bar == 3]", true},
        {"\"\xc3\xa9\"", "[?length == 2]", true},
        {"5", "[?length == 0]", true},
        {"{\"m\":1,\"m\":2}", "[?.m == 1]", true},
    };
    for (const auto &c : cases) EXPECT_EQ(cond(c.value, c.filter), c.holds) << c.value << " " << c.filter;
}

TEST(QueryCondition, OrderAcrossTypes) {
    struct {
        const char *value, *filter;
        bool holds;
    } cases[] = {
        // numbers and booleans compare as doubles
        {"true", "[?$ == 1]", true},
        {"false", "[?$ == 0]", true},
        {"true", "[?$ > false]", true},
        {"true", "[?$ < 1.5]", true},
        {"3", "[?$ == 3.0]", true},
        {"-2", "[?$ < 1]", true},
        {"18446744073709551615", "[?$ == 18446744073709551615]", true},
        {"9007199254740993", "[?$ == 9007199254740992]", true},
        {"5", "[?$ == -nan]", true},
        {"5", "[?$ != -nan]", false},
        {"5", "[?$ < -nan]", false},
        {"true", "[?$ == -nan]", true},
        {"1e300", "[?$ < -inf]", false},
        // strings byte by byte, up to the first NUL
        {"\"abc\"", "[?$ < \"abd\"]", true},
        {"\"ab\"", "[?$ < \"abc\"]", true},
        {"\"\xc3\xa9\"", "[?$ > \"z\"]", true},
        {"\"a\\u0000b\"", "[?$ == \"a\"]", true},
        {"\"x\"", "[?$ == \"x\"]", true},
        // class ranks: null < false < true = numbers < strings < arrays < objects
        {"null", "[?$ < false]", true},
        {"null", "[?$ == null]", true},
        {"null", "[?$ < -inf]", true},
        {"0", "[?$ > null]", true},
        {"1e300", "[?$ < \"\"]", true},
        {"true", "[?$ < \"a\"]", true},
        {"\"z\"", "[?$ < .x]", false},
        {"[]", "[?$ > \"zzz\"]", true},
        {"{\"o\":{},\"a\":[1,2,3]}", "[?.o > .a]", true},
        // containers by size only
        {"{\"a\":[1,2],\"b\":[\"x\",{}]}", "[?.a == .b]", true},
        {"{\"a\":[1,2],\"c\":[1,2,3]}", "[?.a < .c]", true},
        {"{\"a\":{\"p\":1},\"b\":{\"q\":[2]}}", "[?.a == .b]", true},
        {"{\"a\":{\"p\":1},\"b\":{}}", "[?.a >= .b]", true},
        {"{\"a\":{\"p\":1},\"b\":{}}", "[?.a <= .b]", false},
    };
    for (const auto &c : cases) EXPECT_EQ(cond(c.value, c.filter), c.holds) << c.value << " " << c.filter;
}

// A member compared with a number in the query, over an array whose
// elements hold every kind of member (or none, or are no object): each
// operator, an index step and a two-step path, and a NaN literal, which
// orders equal to every number and bool.
TEST(QueryCondition, AMemberAgainstANumberOverMixedElements) {
    KR_LOAD(R"([{"p":5},{"p":"5"},{"p":true},{"p":null},{"q":5},{"p":1e300},{"p":-0.0},{"p":[5]},5,)"
            R"({"p":18446744073709551615},{"p":7},{"p":{"r":5}}])");
    struct {
        const char *query, *hits;
    } cases[] = {
        {"$[?.p == 5]", "0"},
        {"$[?.p != 5]", "1 2 3 5 6 7 9 10 11"},
        {"$[?.p < 5]", "2 3 6"},
        {"$[?.p <= 5]", "0 2 3 6"},
        {"$[?.p > 5]", "1 5 7 9 10 11"},
        {"$[?.p >= 5]", "0 1 5 7 9 10 11"},
        {"$[?.p == -nan]", "0 2 5 6 9 10"},
        {"$[?.p[0] == 5]", "7"},
        {"$[?.p.r >= 5]", "11"},
        {"$[?.p > 5][?.p < 1e301]", "5 9 10"},
    };
    for (auto &c : cases) {
        ASSERT_EQ(json_query(c.query), 0) << c.query << ": " << kr_test_error();
        std::string hits;
        for (int i = 0; i < json_query_count(); i++) {
            const char *path = json_query_field(i, "path");
            hits += (i ? " " : "") + std::string(path + 2, strlen(path) - 3); // "$[N]" -> "N"
        }
        EXPECT_EQ(hits, c.hits) << c.query;
    }
    kr_qreset();
    kr_doc_reset();
}

TEST(QueryCondition, LiteralIsMadeOncePerOperandAndOutlivesTheRun) {
    // The null takes the general comparison, which makes the literal (a
    // number against the number literal needs no document of it).
    KR_LOAD("[null,1,2,3,4,5,6,7,8,9,10]");
    kr_parser p = {};
    p.cur = "$[?$ > 4]";
    kr_prog prog = {};
    ASSERT_TRUE(kr_p_next(&p) && kr_parse_prog(&p, &prog));
    yyjson_doc *snap = kr_doc_snapshot();
    const kr_operand *lit = prog.items[0].steps[0].right;
    const yyjson_doc *made = nullptr;
    // A second run of the same program, its first run's pool freed, compares
    // against the literal the first one made.
    for (int run = 0; run < 2; run++) {
        kr_es out = {};
        kr_pool pool = {};
        ASSERT_TRUE(kr_eval_prog(&prog, yyjson_doc_get_root(snap), "$", &out, &pool));
        EXPECT_EQ(out.count, 6);
        EXPECT_EQ(pool.count, 0) << "the literal is the operand's, not the run's";
        EXPECT_STREQ(kr_es_path(&out, 0), "$[5]");
        ASSERT_NE(lit->lit_doc, nullptr);
        if (run == 0) made = lit->lit_doc;
        EXPECT_EQ(lit->lit_doc, made);
        kr_es_free(&out);
        kr_pool_free(&pool);
    }
    kr_ast_free_prog(&prog);
    kr_snapshot_free(snap);
    kr_doc_reset();
}

TEST(QueryPaths, PartsThatDoNotFitAreLeftOut) {
    char path[KR_QPATH_SIZE];
    // kr_path_idx appends while the length plus 24 fits 4096.
    struct {
        size_t len;
        long index;
        size_t after;
    } idx[] = {{1, 7, 4}, {4072, -9223372036854775807L - 1, 4094}, {4072, 3, 4075}, {4073, 3, 4073}};
    for (const auto &c : idx) {
        memset(path, 'p', c.len);
        path[c.len] = '\0';
        kr_path_idx(path, c.index);
        EXPECT_EQ(strlen(path), c.after) << c.len;
    }
    // kr_path_field appends while the length plus the key plus 2 fits 4096.
    struct {
        size_t len, klen, after;
    } field[] = {{1, 4093, 4095}, {1, 4094, 1}, {4000, 94, 4095}, {4000, 95, 4000}, {10, 0, 11}};
    for (const auto &c : field) {
        memset(path, 'p', c.len);
        path[c.len] = '\0';
        std::string key(c.klen, 'k');
        kr_path_field(path, key.c_str());
        EXPECT_EQ(strlen(path), c.after) << c.len << "+" << c.klen;
        if (c.after != c.len) {
            EXPECT_EQ(path[c.len], '.');
        }
    }

    // Through queries: a 5000-byte key leaves no part; a long path takes no
    // further index parts; keys are written as they stand.
    std::string k5000(5000, 'k'), k4080(4080, 'q');
    std::string doc = "{\"" + k5000 + "\":1,\"" + k4080 + "\":[7],\"a.b[0]\":2}";
    KR_LOAD(doc.c_str());
    EXPECT_EQ(run("$[]"), "$=1; $." + k4080 + "=[7]; $.a.b[0]=2");
    EXPECT_EQ(run("$[][]"), "$." + k4080 + "=7");
    kr_doc_reset();
}

TEST(QueryPaths, SetPushCutsPathsAndSkipsNull) {
    kr_es set = {};
    yyjson_doc *doc = yyjson_read("[1]", 3, 0);
    const yyjson_val *v = yyjson_doc_get_root(doc);
    std::string longp(5000, 'x');
    EXPECT_TRUE(kr_es_push(&set, nullptr, "$"));
    EXPECT_EQ(set.count, 0);
    for (int i = 0; i < 100; i++) ASSERT_TRUE(kr_es_push(&set, v, i == 50 ? longp.c_str() : "$[0]"));
    EXPECT_EQ(set.count, 100);
    EXPECT_EQ(strlen(kr_es_path(&set, 50)), 4095u);
    EXPECT_STREQ(kr_es_path(&set, 99), "$[0]");
    EXPECT_EQ(set.items[99], v);
    kr_es_free(&set);
    yyjson_doc_free(doc);
}

// A cleared set starts again from its first pair: small blocks stay for it,
// large ones are given back.
TEST(QueryPaths, ClearedSetKeepsOnlySmallBlocks) {
    kr_es set = {};
    yyjson_doc *doc = yyjson_read("[1,2]", 5, 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    const yyjson_val *one = yyjson_arr_get(root, 0), *two = yyjson_arr_get(root, 1);
    for (int i = 0; i < 20; i++) ASSERT_TRUE(kr_es_push(&set, one, "$[0].a.long.path"));
    const yyjson_val **items = set.items;
    kr_es_clear(&set);
    EXPECT_EQ(set.count, 0);
#ifndef KR_SIMPLE // which frees them every time
    EXPECT_EQ(set.items, items) << "small blocks stay";
#else
    (void)items;
#endif
    ASSERT_TRUE(kr_es_push(&set, two, "$[1]"));
    EXPECT_EQ(set.count, 1);
    EXPECT_EQ(set.items[0], two);
    EXPECT_STREQ(kr_es_path(&set, 0), "$[1]");
    EXPECT_EQ(set.plen, 5u) << "the paths start again at the first byte";
    for (int i = 0; i < 10000; i++) ASSERT_TRUE(kr_es_push(&set, one, "$[0]"));
    kr_es_clear(&set);
    EXPECT_EQ(set.items, nullptr) << "blocks beyond KR_ES_KEEP_BYTES are freed";
    EXPECT_EQ(set.paths, nullptr);
    EXPECT_EQ(set.count, 0);
    kr_es_free(&set);
    yyjson_doc_free(doc);
}

TEST(QueryDeep, MillionLevelDocuments) {
    const size_t depth = 1000000;
    std::string deep = kr_deep_array(depth);
    ASSERT_EQ(json_parse(deep.c_str()), 0);
    EXPECT_EQ(run("$ | length"), "$=1");
    EXPECT_EQ(run("$.length"), "$=1");
    // Comparisons and truth never descend into the values.
    EXPECT_EQ(json_query("$[?$ == $]"), 0);
    EXPECT_EQ(json_query_count(), 1);
    EXPECT_EQ(json_query("[?[0] == [0]] | [?$] | [?[0] < 5] | length"), 0);
    EXPECT_EQ(run("[?[0] == [0]] | [?$] | [?[0] > 5] | length"), "$[0][0][0]=1");
    // Copies of deep values: as a map's collected value and as a stored result.
    ASSERT_EQ(json_query("$ | map($)"), 0) << kr_test_error();
    ASSERT_EQ(json_query_count(), 1);
    EXPECT_EQ(std::string(json_query_raw()), "[" + deep + "]");
    EXPECT_EQ(strlen(json_query_field(0, "value")), 12287u);
    ASSERT_EQ(json_query("$"), 0);
    EXPECT_EQ(std::string(json_query_raw()), "[" + deep + "]");

    // A step per level, all the way down: the walk keeps its own stack.
    std::string q = "$";
    q.reserve(2 * depth + 1);
    for (size_t i = 0; i < depth; i++) q += "[]";
    ASSERT_EQ(json_query(q.c_str()), 0) << kr_test_error();
    ASSERT_EQ(json_query_count(), 1);
    EXPECT_STREQ(json_query_field(0, "value"), "1");
    // The path grows by "[0]" until no further index part fits.
    EXPECT_EQ(strlen(json_query_field(0, "path")), 4075u);
    kr_doc_reset();

    std::string mixed = kr_deep_mixed(depth);
    ASSERT_EQ(json_parse(mixed.c_str()), 0);
    EXPECT_EQ(run("$[] | .k | [0] | length"), "$[0].k[0]=1");
    EXPECT_EQ(run(".[0].k | map($) | length"), "$[0].k=1");
    kr_doc_reset();
}

TEST(QueryDeep, NestedMapsToTheBound) {
    const int n = KR_QNEST_MAX;
    std::string deep = kr_deep_array(n);
    ASSERT_EQ(json_parse(deep.c_str()), 0);
    std::string q;
    for (int i = 0; i < n; i++) q += "map(";
    q += "$";
    for (int i = 0; i < n; i++) q += ")";
    ASSERT_EQ(json_query(q.c_str()), 0) << kr_test_error();
    EXPECT_EQ(std::string(json_query_raw()), "[" + deep + "]");
    EXPECT_EQ(json_query(("map(" + q + ")").c_str()), -1);
    EXPECT_EQ(kr_test_error(), "query: filters and maps nested deeper than 256 levels");
    kr_doc_reset();
}

} // namespace

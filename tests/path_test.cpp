// Path expressions and navigation.
#include <string>

#include "support.h"

namespace {

struct StepWant {
    int kind;
    const char *key;
    long long index;
};

TEST(PathParse, AcceptsKeysAndIndexes) {
    struct {
        const char *path;
        std::vector<StepWant> steps;
    } cases[] = {
        {"$", {}},
        {"$.a.b[0]", {{0, "a", 0}, {0, "b", 0}, {1, "", 0}}},
        {"$[0][1]", {{1, "", 0}, {1, "", 1}}},
        {"$[0].x", {{1, "", 0}, {0, "x", 0}}},
        {"$.a]b", {{0, "a]b", 0}}},
        {"$. a", {{0, " a", 0}}},
        {"$[007]", {{1, "", 7}}},
        {"$.caf\xc3\xa9", {{0, "caf\xc3\xa9", 0}}},
        {"$[99999999999999999999]", {{1, "", 9223372036854775807LL}}},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(kr_parse_path(c.path)) << c.path << ": " << kr_test_error();
        ASSERT_EQ(kr_nsteps, (int)c.steps.size()) << c.path;
        for (size_t i = 0; i < c.steps.size(); i++) {
            EXPECT_EQ(kr_steps[i].kind, c.steps[i].kind) << c.path << " step " << i;
            EXPECT_STREQ(kr_steps[i].key, c.steps[i].key) << c.path << " step " << i;
            EXPECT_EQ(kr_steps[i].index, c.steps[i].index) << c.path << " step " << i;
        }
    }
}

TEST(PathParse, RefusesMalformedPathsWithOneMessage) {
    struct {
        const char *path;
        const char *message;
    } cases[] = {
        {"$.", "empty path key"},
        {"$.a.", "empty path key"},
        {"$..a", "empty path key"},
        {"$.[0]", "expected key after '.'"},
        {"a.b", "path must start with '$': a.b"},
        {"", "path must start with '$': "},
        {"$a", "unexpected character in path: 'a'"},
        {"$[0]x", "unexpected character in path: 'x'"},
        {"$$", "unexpected character in path: '$'"},
        {"$[]", "expected array index in path at: ]"},
        {"$[-1]", "expected array index in path at: -1]"},
        {"$[+1]", "expected array index in path at: +1]"},
        {"$[ 1]", "expected array index in path at:  1]"},
        {"$[1x]", "expected ']' in path at: 1x]"},
        {"$[1", "expected ']' in path at: 1"},
    };
    for (const auto &c : cases) {
        kr_err_clear();
        EXPECT_FALSE(kr_parse_path(c.path)) << c.path;
        EXPECT_EQ(kr_test_error(), c.message) << c.path;
    }
    EXPECT_FALSE(kr_parse_path(nullptr));
    EXPECT_EQ(kr_test_error(), "null path");
}

TEST(PathParse, KeyLengthAndStepLimits) {
    std::string key511(511, 'k');
    EXPECT_TRUE(kr_parse_path(("$." + key511).c_str()));
    EXPECT_EQ(strlen(kr_steps[0].key), 511u);
    EXPECT_FALSE(kr_parse_path(("$." + key511 + "k").c_str()));
    EXPECT_EQ(kr_test_error(), "path key too long");

    std::string p256 = "$";
    for (int i = 0; i < 256; i++) p256 += "[0]";
    EXPECT_TRUE(kr_parse_path(p256.c_str()));
    EXPECT_EQ(kr_nsteps, 256);
    // The step limit is checked before the 257th step is looked at.
    EXPECT_FALSE(kr_parse_path((p256 + "[0]").c_str()));
    EXPECT_EQ(kr_test_error(), "path too deep");
    EXPECT_FALSE(kr_parse_path((p256 + "x").c_str()));
    EXPECT_EQ(kr_test_error(), "path too deep");
}

struct NavCase {
    const char *doc, *path, *want; // want null: no value there
};

TEST(PathNav, FindsValuesAndMissesCleanly) {
    NavCase cases[] = {
        {"{\"a\":1,\"a\":2}", "$.a", "1"},
        {"[10,20,30]", "$[2]", "30"},
        {"[10,20,30]", "$[3]", nullptr},
        {"[10,20,30]", "$.x", nullptr},
        {"{\"a\":1}", "$[0]", nullptr},
        {"7", "$", "7"},
        {"{\"a\":{\"b\":[1,{\"c\":\"x\"}]}}", "$.a.b[1].c", "\"x\""},
        {"{\"ab\":1,\"a\":2}", "$.a", "2"},
        {"[1]", "$[99999999999999999999]", nullptr},
    };
    for (const auto &c : cases) {
        yyjson_doc *d = yyjson_read(c.doc, strlen(c.doc), 0);
        ASSERT_NE(d, nullptr);
        ASSERT_TRUE(kr_parse_path(c.path));
        kr_set_error("untouched");
        yyjson_val *v = kr_nav(yyjson_doc_get_root(d));
        EXPECT_EQ(kr_test_error(), "untouched") << "navigation writes no message";
        if (!c.want) {
            EXPECT_EQ(v, nullptr) << c.doc << " " << c.path;
        } else {
            ASSERT_NE(v, nullptr) << c.doc << " " << c.path;
            char *t = yyjson_val_write(v, 0, nullptr);
            EXPECT_STREQ(t, c.want) << c.doc << " " << c.path;
            free(t);
        }
        yyjson_doc_free(d);
    }
    ASSERT_TRUE(kr_parse_path("$"));
    EXPECT_EQ(kr_nav(nullptr), nullptr);
    ASSERT_TRUE(kr_parse_path("$.a"));
    EXPECT_EQ(kr_nav(nullptr), nullptr);
}

} // namespace

// SPDX-License-Identifier: MIT
// Path expressions and navigation.
#include <string>

#include "support.h"

namespace {

// One expected step. Kind 0 is a key and kind 1 an array index; the half that does not apply is
// written as an empty key or index 0 and is compared too, so a parse must not leave an old value
// in it.
struct StepWant {
    int kind;
    const char *key;
    long long index;
};

// The parser leaves its result in the globals kr_steps and kr_nsteps, so each case is checked
// before the next parse replaces it. A plain key ends only at '.' or '[', which is why "a]b" and "
// a" are whole keys. Digits are read as decimal, so 007 is 7, and an index too big for a long long
// stops at its maximum instead of wrapping.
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
        // The count must match before the loop below, or it would read entries of kr_steps that
        // this parse did not write.
        ASSERT_EQ(kr_nsteps, (int)c.steps.size()) << c.path;
        for (size_t i = 0; i < c.steps.size(); i++) {
            EXPECT_EQ(kr_steps[i].kind, c.steps[i].kind) << c.path << " step " << i;
            EXPECT_STREQ(kr_steps[i].key, c.steps[i].key) << c.path << " step " << i;
            EXPECT_EQ(kr_steps[i].index, c.steps[i].index) << c.path << " step " << i;
        }
    }
}

// The text after "at:" is the rest of the path from where the bad part starts. For a bad bracket
// step that is just after '[', so "$[1x]" reports "1x]" and not "x]"; for a bad escape it is the
// backslash.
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
        // Quoted key steps.
        {"$[\"a", "unterminated key in path at: \"a"},
        {"$[\"a\\\"]", "unterminated key in path at: \"a\\\"]"},
        {"$.x[\"a\\", "unterminated key in path at: \"a\\"},
        {"$[\"a\\x\"]", "bad escape in path key at: \\x\"]"},
        {"$[\"\\u12g4\"]", "bad \\u escape in path key at: \\u12g4\"]"},
        {"$[\"\\u12\"]", "bad \\u escape in path key at: \\u12\"]"},
        {"$[\"a\"", "expected ']' in path at: \"a\""},
        {"$[\"a\"x]", "expected ']' in path at: \"a\"x]"},
        {"$[\"a\"].", "empty path key"},
        {"$[\"a\"]x", "unexpected character in path: 'x'"},
        {"$.[\"a\"]", "expected key after '.'"},
        {"$[ \"a\"]", "expected array index in path at:  \"a\"]"},
        {"$['a']", "expected array index in path at: 'a']"},
    };
    for (const auto &c : cases) {
        // Neighbouring rows expect the same text, so a message left over from the row before could
        // pass for this one if it were not cleared.
        kr_err_clear();
        EXPECT_FALSE(kr_parse_path(c.path)) << c.path;
        EXPECT_EQ(kr_test_error(), c.message) << c.path;
    }
    EXPECT_FALSE(kr_parse_path(nullptr));
    EXPECT_EQ(kr_test_error(), "null path");
}

// The quoted form takes the JSON string escapes and holds bytes that would end a plain key, such
// as '.', '[' and ']'. The key column is a std::string because a decoded key may contain a NUL.
TEST(PathParse, QuotedKeyStepsDecodeTheKeyWhole) {
    struct {
        const char *path;
        std::string key; // of the quoted step, which is the last
        int nsteps;
    } cases[] = {
        {"$[\"example.com\"]", "example.com", 1},
        {"$.servers[\"a.b\"]", "a.b", 2},
        {"$[\"say \\\"hi\\\"\"]", "say \"hi\"", 1},
        {"$[\"\\u00e9\"]", "\xc3\xa9", 1},
        {"$[\"\\ud83d\\ude00\"]", "\xf0\x9f\x98\x80", 1}, // a surrogate pair is one character
        {"$[\"\"]", "", 1},
        {"$[0][\"[1]\"]", "[1]", 2},
        {"$[\"\\\\\\/\\b\\f\\n\\r\\t\"]", "\\/\b\f\n\r\t", 1},
        {"$[\"a\\u0000b\"]", std::string("a\0b", 3), 1},
        {"$[\"caf\xc3\xa9 ]\"]", "caf\xc3\xa9 ]", 1},
        {"$[\"1\"]", "1", 1},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(kr_parse_path(c.path)) << c.path << ": " << kr_test_error();
        ASSERT_EQ(kr_nsteps, c.nsteps) << c.path;
        const kr_step &s = kr_steps[c.nsteps - 1];
        EXPECT_EQ(s.kind, 0) << c.path;
        // Compare by key_len, since a C string comparison would stop at the first NUL and take
        // "a\0b" for "a".
        EXPECT_EQ(std::string(s.key, s.key_len), c.key) << c.path;
        // The terminator comes after all key_len bytes, so keys without a NUL inside can still be
        // read as C strings.
        EXPECT_EQ(s.key[s.key_len], '\0') << c.path;
    }
    // The limits of plain keys hold for decoded ones.
    std::string k511(511, 'k');
    EXPECT_TRUE(kr_parse_path(("$[\"" + k511 + "\"]").c_str()));
    EXPECT_EQ(kr_steps[0].key_len, 511u);
    EXPECT_FALSE(kr_parse_path(("$[\"" + k511 + "k\"]").c_str()));
    EXPECT_EQ(kr_test_error(), "path key too long");
    EXPECT_FALSE(kr_parse_path(("$[\"" + std::string(510, 'k') + "\\u00e9\"]").c_str()));
    EXPECT_EQ(kr_test_error(), "path key too long");
    std::string p256 = "$";
    for (int i = 0; i < 256; i++) p256 += "[\"k\"]";
    EXPECT_TRUE(kr_parse_path(p256.c_str()));
    EXPECT_FALSE(kr_parse_path((p256 + "[\"k\"]").c_str()));
    EXPECT_EQ(kr_test_error(), "path too deep");
}

// Keys a plain step cannot name, or names only one way, each written as a
// step and read back.
TEST(PathKeyStep, WrittenKeysReadBackToTheSameKey) {
    // A key is quoted when it is empty or holds '.', '[', a control byte or DEL. A quote, a
    // backslash or ']' alone does not force quoting, because a plain step reads them literally. A
    // null step skips the check of the exact text and leaves only the round trip, as for the 511
    // dots, the longest key the capped parse takes.
    struct {
        std::string key;
        const char *step;
    } cases[] = {
        {"name", ".name"},
        {"", "[\"\"]"},
        {".", "[\".\"]"},
        {"[", "[\"[\"]"},
        {"]", ".]"},
        {"\"", ".\""},
        {"\\", ".\\"},
        {"a.b", "[\"a.b\"]"},
        {"a[0]", "[\"a[0]\"]"},
        {"say \"hi\" [x]", "[\"say \\\"hi\\\" [x]\"]"},
        {"back\\slash.", "[\"back\\\\slash.\"]"},
        // Control bytes and DEL are quoted and escaped, so a path has no raw
        // tab or line break to split a tool's line or its columns.
        {"\x01\x1f\x7f", "[\"\\u0001\\u001f\\u007f\"]"},
        {"\t", "[\"\\t\"]"},
        {"a\nb", "[\"a\\nb\"]"},
        {"del\x7f", "[\"del\\u007f\"]"},
        {"\x7e~ \x80", ".~~ \x80"},
        {"tab\t.nl\n", "[\"tab\\t.nl\\n\"]"},
        {"\x01.\x1f\b\f\r", "[\"\\u0001.\\u001f\\b\\f\\r\"]"},
        {std::string("nul\0", 4), "[\"nul\\u0000\"]"},
        {std::string("\0", 1), "[\"\\u0000\"]"},
        {"caf\xc3\xa9", ".caf\xc3\xa9"},
        {"\xe2\x82\xac.\xf0\x9f\x98\x80", "[\"\xe2\x82\xac.\xf0\x9f\x98\x80\"]"},
        {"0", ".0"},
        {"1.5", "[\"1.5\"]"},
        {"$", ".$"},
        {std::string(511, '.'), nullptr},
    };
    for (const auto &c : cases) {
        size_t n = kr_key_step_size(c.key.data(), c.key.size());
        // One byte more than the computed size, filled with '#', so that a write past the end
        // shows up as a changed last byte.
        std::string step(n + 1, '#');
        // The writer returns the end of what it wrote and adds no terminator; the '#' at step[n]
        // has to survive.
        char *end = kr_key_step_put(&step[0], c.key.data(), c.key.size());
        EXPECT_EQ((size_t)(end - step.data()), n) << c.key;
        EXPECT_EQ(step[n], '#') << "wrote past its size: " << c.key;
        step.resize(n);
        if (c.step) {
            EXPECT_EQ(step, c.step) << c.key;
        }

        kr_buf b;
        kr_buf_init(&b, 0);
        kr_buf_append(&b, "$", 1);
        // The growable buffer is a second way to write a step and must give the same text as the
        // size and put pair above.
        kr_buf_append_key_step(&b, c.key.data(), c.key.size());
        ASSERT_FALSE(b.failed);
        EXPECT_EQ(std::string(b.data, b.len), "$" + step) << c.key;

        ASSERT_TRUE(kr_parse_path(b.data)) << b.data << ": " << kr_test_error();
        ASSERT_EQ(kr_nsteps, 1) << b.data;
        EXPECT_EQ(kr_steps[0].kind, 0);
        EXPECT_EQ(std::string(kr_steps[0].key, kr_steps[0].key_len), c.key) << b.data;
        kr_buf_free(&b);
    }
}

TEST(PathKeyStep, EveryByteReadsBack) {
    // Each byte value alone and between others, as a key and after a step.
    for (int c = 0; c < 256; c++) {
        // With the byte between 'x' and 'y', a separator left unquoted would split the key: a
        // plain "x.y" would parse as two keys. Bytes from 0x80 up are not valid UTF-8 in these
        // keys and still have to come back unchanged.
        for (const std::string &key : {std::string(1, (char)c), "x" + std::string(1, (char)c) + "y"}) {
            std::string path = "$[0]";
            // The 4 is the length of "$[0]". The string is sized first because the writer fills
            // existing space, and the string supplies the terminator that the parse needs.
            path.resize(4 + kr_key_step_size(key.data(), key.size()));
            kr_key_step_put(&path[4], key.data(), key.size());
            ASSERT_TRUE(kr_parse_path(path.c_str())) << "byte " << c << ": " << kr_test_error();
            ASSERT_EQ(kr_nsteps, 2) << "byte " << c;
            EXPECT_EQ(std::string(kr_steps[1].key, kr_steps[1].key_len), key) << "byte " << c;
        }
    }
}

class PathEntryPoints : public KrDocTest {};

// The sets and deletes below act on the one loaded document and build on each other, so their
// order matters and the final minified text shows the sum of them.
TEST_F(PathEntryPoints, QuotedKeysReachTheirValues) {
    // Keys whose plain steps would mean something else, or nothing.
    const char *doc = R"({"example.com":{"port":80},"a":{"b":1},"a.b":2,"":3,"x[0]":4,"say \"hi\"":5,)"
                      R"("\u00e9":6,"n\u0000ul":7,"n":8,"rows":[{"k.1":"v"}]})";
    KR_LOAD(doc);
    struct {
        const char *path, *value;
    } gets[] = {
        {"$[\"example.com\"].port", "80"},
        {"$[\"a.b\"]", "2"},
        {"$.a.b", "1"},
        {"$[\"a\"][\"b\"]", "1"},
        {"$[\"\"]", "3"},
        {"$[\"x[0]\"]", "4"},
        {"$[\"say \\\"hi\\\"\"]", "5"},
        {"$[\"\\u00e9\"]", "6"},
        {"$.\xc3\xa9", "6"},
        {"$[\"n\\u0000ul\"]", "7"},
        {"$[\"n\"]", "8"}, // "n" is not "n\u0000ul": keys are compared whole
        {"$.rows[0][\"k.1\"]", "\"v\""},
    };
    for (const auto &g : gets) EXPECT_STREQ(json_get(g.path), g.value) << g.path << ": " << kr_test_error();
    // A miss gives an empty string, not null, and the message repeats the path as the caller wrote
    // it, with the escape not decoded.
    EXPECT_STREQ(json_get("$[\"n\\u0000\"]"), "");
    EXPECT_EQ(kr_test_error(), "path not found: $[\"n\\u0000\"]");

    // Setting below a missing key creates the object for it, so this one call adds "new.key" and
    // the member inside it.
    ASSERT_EQ(json_set("$[\"new.key\"][\"x\\u0000y\"]", "true"), 0) << kr_test_error();
    ASSERT_EQ(json_set("$[\"a.b\"]", "20"), 0) << kr_test_error();
    ASSERT_EQ(json_set("$[\"\"]", "30"), 0) << kr_test_error();
    ASSERT_EQ(json_delete("$[\"x[0]\"]"), 0) << kr_test_error();
    ASSERT_EQ(json_delete("$[\"n\\u0000ul\"]"), 0) << kr_test_error();
    // The same delete a second time fails, which shows that the first one removed the key; the
    // plain "n" stays, as the output below confirms.
    EXPECT_EQ(json_delete("$[\"n\\u0000ul\"]"), -1);
    EXPECT_EQ(kr_test_error(), "path $[\"n\\u0000ul\"]: key not found");
    EXPECT_STREQ(json_format("minify"),
                 R"({"example.com":{"port":80},"a":{"b":1},"a.b":20,"":30,"say \"hi\"":5,)" "\"\xc3\xa9\"" R"(:6,"n":8,)"
                 R"("rows":[{"k.1":"v"}],"new.key":{"x\u0000y":true}})");
    EXPECT_STREQ(json_to_csv("$[\"rows\"]"), "k.1\nv\n");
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

// Paths of any length: the steps and keys the capped parse refuses, read
// whole, and the capped parse after one of them as bounded as before.
TEST(PathParse, PathsOfAnyLength) {
    std::string k5000(5000, 'k'), p1000 = "$", p300 = "$";
    for (int i = 0; i < 1000; i++) p1000 += "[" + std::to_string(i) + "]";
    for (int i = 0; i < 300; i++) p300 += i % 2 ? ".a" : "[\"b\\u00e9\"]";
    const struct {
        std::string path;
        int nsteps;
        int last_kind;
        std::string last_key;
        long long last_index;
        std::string first_key;
    } cases[] = {
        {"$." + k5000, 1, 0, k5000, 0, k5000},
        {"$.x." + k5000 + "[7]", 3, 1, "", 7, "x"},
        {"$[\"" + k5000 + "\\n\\u0000.\"]", 1, 0, k5000 + "\n" + std::string(1, '\0') + ".", 0,
         k5000 + "\n" + std::string(1, '\0') + "."},
        {"$." + k5000 + "." + k5000 + "k", 2, 0, k5000 + "k", 0, k5000},
        {p1000, 1000, 1, "", 999, ""},
        {p300, 300, 0, "a", 0, "b\xc3\xa9"},
        {"$.a", 1, 0, "a", 0, "a"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(kr_parse_path_any(c.path.c_str())) << c.path.substr(0, 40) << ": " << kr_test_error();
        ASSERT_EQ(kr_nsteps, c.nsteps) << c.path.substr(0, 40);
        const kr_step &s = kr_steps[c.nsteps - 1];
        EXPECT_EQ(s.kind, c.last_kind);
        EXPECT_EQ(std::string(s.key, s.key_len), c.last_key);
        EXPECT_EQ(s.key[s.key_len], '\0');
        EXPECT_EQ(s.index, c.last_index);
        EXPECT_EQ(std::string(kr_steps[0].key, kr_steps[0].key_len), c.first_key);
    }
    // These parses follow uncapped ones on purpose: the limits belong to the call, so longer keys
    // and more steps held from before must not loosen them.
    EXPECT_FALSE(kr_parse_path(("$." + k5000).c_str()));
    EXPECT_EQ(kr_test_error(), "path key too long");
    EXPECT_FALSE(kr_parse_path(p1000.c_str()));
    EXPECT_EQ(kr_test_error(), "path too deep");
    // The ']' and 'x' still belong to the plain key, and the final '[' ends it. Nothing follows
    // that bracket, so the message ends in an empty rest.
    EXPECT_FALSE(kr_parse_path_any(("$." + k5000 + "]x[").c_str()));
    EXPECT_EQ(kr_test_error(), "expected array index in path at: ");
}

struct NavCase {
    const char *doc, *path, *want; // want null: no value there
};

TEST(PathNav, FindsValuesAndMissesCleanly) {
    // The first of two equal keys wins, and "a" does not match "ab". A key step on an array, an
    // index step on an object and an index past the end, even one capped at the maximum, all give
    // no value.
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
        // A marker text that must still be there after the call, so a caller of kr_nav has to
        // report a miss itself.
        kr_set_error("untouched");
        // kr_nav takes only the root and follows the steps of the latest parse, so the path has to
        // be parsed first.
        yyjson_val *v = kr_nav(yyjson_doc_get_root(d));
        EXPECT_EQ(kr_test_error(), "untouched") << "navigation writes no message";
        if (!c.want) {
            EXPECT_EQ(v, nullptr) << c.doc << " " << c.path;
        } else {
            ASSERT_NE(v, nullptr) << c.doc << " " << c.path;
            // yyjson returns newly allocated text that the caller frees. The value itself belongs
            // to the document, which is therefore freed only after the text is written.
            char *t = yyjson_val_write(v, 0, nullptr);
            EXPECT_STREQ(t, c.want) << c.doc << " " << c.path;
            free(t);
        }
        yyjson_doc_free(d);
    }
    // A null root gives null both with no steps to follow and with one, so callers may pass the
    // root of an absent document.
    ASSERT_TRUE(kr_parse_path("$"));
    EXPECT_EQ(kr_nav(nullptr), nullptr);
    ASSERT_TRUE(kr_parse_path("$.a"));
    EXPECT_EQ(kr_nav(nullptr), nullptr);
}

} // namespace

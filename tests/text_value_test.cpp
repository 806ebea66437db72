// SPDX-License-Identifier: MIT
// Strings as their own text: json_get_text and json_set_text, and the UTF-8
// rule for what a set stores (path keys and text).
#include <string>

#include "support.h"

namespace {

class TextValue : public KrDocTest {};

TEST_F(TextValue, GetTextGivesStringsUnescapedAndOtherValuesAsJson) {
    KR_LOAD(R"({"name":"Trail tent","q":"O\"Brien \\","nl":"a\nb\t","u":"\u00e9\u20ac\ud83d\ude00",)"
            R"("empty":"","n":12.5,"i":-3,"t":true,"z":null,"arr":[1,"x"],"obj":{"k":"v"},"a.b":"dotted"})");
    struct {
        const char *path, *text;
    } cases[] = {
        {"$.name", "Trail tent"},
        {"$.q", "O\"Brien \\"},
        {"$.nl", "a\nb\t"},
        {"$.u", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"$.n", "12.5"},
        {"$.i", "-3"},
        {"$.t", "true"},
        {"$.z", "null"},
        {"$.arr", R"([1,"x"])"},
        {"$.obj", R"({"k":"v"})"},
        {"$.arr[1]", "x"},
        {"$[\"a.b\"]", "dotted"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(json_get_text(c.path), c.text) << c.path << ": " << kr_test_error();
        EXPECT_EQ(kr_test_error(), "") << c.path;
    }
    // The empty string is "" with no message, which is how a host tells it from a failure.
    kr_set_error("stale");
    EXPECT_STREQ(json_get_text("$.empty"), "");
    EXPECT_EQ(kr_test_error(), "");
    // The text is in the shared output buffer, like json_get's.
    EXPECT_EQ(json_get_text("$.name"), kr_bigbuf.data);
}

TEST_F(TextValue, GetTextFailsInTheOrderOfItsChecks) {
    struct {
        const char *doc, *path, *message;
    } cases[] = {
        {nullptr, "not a path", "no document loaded"},
        {"{}", "a", "path must start with '$': a"},
        {"{}", "$[\"a", "unterminated key in path at: \"a"},
        {"{}", "$.a", "path not found: $.a"},
        {R"({"s":"a\u0000b"})", "$.s", "path $.s: string holds a NUL character"},
        {R"(["\u0000"])", "$[0]", "path $[0]: string holds a NUL character"},
    };
    for (const auto &c : cases) {
        kr_doc_reset();
        if (c.doc) {
            KR_LOAD(c.doc);
        }
        EXPECT_STREQ(json_get_text(c.path), "") << c.path;
        EXPECT_EQ(kr_test_error(), c.message) << c.path;
    }
    // json_get still gives that string, with its escape.
    EXPECT_STREQ(json_get("$[0]"), "\"\\u0000\"");
}

TEST_F(TextValue, GetTextKeepsTheOutputLimit) {
    // A string of exactly the largest result passes; one byte more does not.
    std::string big(67108863, 'x');
    KR_LOAD("[\"\"]");
    ASSERT_EQ(json_set_text("$[0]", big.c_str()), 0) << kr_test_error();
    ASSERT_EQ(json_delete("$[1]"), 0);
    EXPECT_EQ(strlen(json_get_text("$[0]")), big.size()) << kr_test_error();
    big += 'x';
    ASSERT_EQ(json_set_text("$[0]", big.c_str()), 0) << kr_test_error();
    EXPECT_STREQ(json_get_text("$[0]"), "");
    EXPECT_EQ(kr_test_error(), "output too large (>64MB)");
}

TEST_F(TextValue, SetTextStoresTextAsAStringByTheRulesOfSet) {
    struct {
        const char *doc, *path, *text, *after;
    } cases[] = {
        {"{}", "$.name", "O\"Brien \\", R"({"name":"O\"Brien \\"})"},
        {R"({"a":1})", "$.a", "not json: {[", R"({"a":"not json: {["})"},
        {R"({"a":1})", "$.a", "42", R"({"a":"42"})"}, // text, never a number
        {"{}", "$.a.b", "", R"({"a":{"b":""}})"},
        {"[1,2]", "$[1]", "\x01\n\x7f", R"([1,"\u0001\n)" "\x7f" R"(",2])"},
        {"{}", "$[\"example.com\"]", "\xc3\xa9\xf0\x9f\x98\x80", "{\"example.com\":\"\xc3\xa9\xf0\x9f\x98\x80\"}"},
        {R"({"a":1,"b":2,"a":3})", "$.a", "x", R"({"a":"x","b":2})"},
        {"[0]", "$", "root", R"("root")"},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc);
        ASSERT_EQ(json_set_text(c.path, c.text), 0) << c.path << ": " << kr_test_error();
        EXPECT_EQ(kr_test_error(), "");
        EXPECT_STREQ(json_format("minify"), c.after) << c.path;
        if (c.path[1]) {
            EXPECT_STREQ(json_get_text(c.path), c.text) << c.path;
        }
    }
}

TEST_F(TextValue, SetTextFailsInTheOrderOfItsChecksAndChangesNothing) {
    struct {
        const char *doc, *path, *text, *message;
    } cases[] = {
        {nullptr, "bad", nullptr, "no document loaded"},
        {"{}", "bad", "\xff", "path must start with '$': bad"},
        {"{}", "$.ok.\xc3", "\xff", "path step 2: key is not valid UTF-8 (byte 0xc3 at offset 0)"},
        {"{}", "$.a", nullptr, "text: null text"},
        {"{}", "$.a", "ok\xff", "text: not valid UTF-8 (byte 0xff at offset 2)"},
        {"{}", "$.a", "\xc0\xaf", "text: not valid UTF-8 (byte 0xc0 at offset 0)"},
        {R"({"a":1})", "$.a.b", "x", "path $.a.b: parent is not an object"},
        {"[1]", "$[1]", "x", "path $[1]: array index 1 out of range (size 1)"},
    };
    for (const auto &c : cases) {
        kr_doc_reset();
        if (c.doc) {
            KR_LOAD(c.doc);
        }
        EXPECT_EQ(json_set_text(c.path, c.text), -1) << c.path;
        EXPECT_EQ(kr_test_error(), c.message) << c.path;
        if (c.doc) {
            EXPECT_STREQ(json_format("minify"), c.doc) << c.path;
        }
    }
}

// Bytes that are not UTF-8 never enter a document, so it always prints;
// every well-formed sequence does enter, as a value and as a key.
TEST_F(TextValue, OnlyWellFormedUtf8Enters) {
    struct {
        const char *bytes;
        long bad_at; // -1: well-formed
    } cases[] = {
        {"plain", -1},
        {"\x7f", -1},
        {"\xc2\x80", -1},          // U+0080
        {"\xdf\xbf", -1},          // U+07FF
        {"\xe0\xa0\x80", -1},      // U+0800
        {"\xed\x9f\xbf", -1},      // U+D7FF
        {"\xee\x80\x80", -1},      // U+E000
        {"\xef\xbf\xbf", -1},      // U+FFFF
        {"\xf0\x90\x80\x80", -1},  // U+10000
        {"\xf4\x8f\xbf\xbf", -1},  // U+10FFFF
        {"a\x80", 1},              // a lone continuation byte
        {"\xc0\x80", 0},           // an overlong NUL
        {"\xc1\xbf", 0},           // overlong
        {"\xe0\x9f\xbf", 0},       // overlong
        {"\xf0\x8f\xbf\xbf", 0},   // overlong
        {"\xed\xa0\x80", 0},       // a surrogate
        {"\xed\xbf\xbf", 0},       // a surrogate
        {"\xf4\x90\x80\x80", 0},   // beyond U+10FFFF
        {"\xf5\x80\x80\x80", 0},
        {"\xff", 0},
        {"ab\xe2\x82", 2},         // cut short at the end
        {"\xe2\x82x", 0},          // cut short before another byte
        {"\xf0\x9f\x98", 0},
        {"\xc3\xa9\xe9t\xc3\xa9", 2}, // Latin-1 between UTF-8
    };
    for (const auto &c : cases) {
        KR_LOAD("{}");
        std::string key = std::string("$.k") + c.bytes;
        int rc_value = json_set_text("$.v", c.bytes);
        int rc_key = json_set(key.c_str(), "1");
        if (c.bad_at < 0) {
            EXPECT_EQ(rc_value, 0) << c.bytes << ": " << kr_test_error();
            EXPECT_EQ(rc_key, 0) << c.bytes << ": " << kr_test_error();
            EXPECT_STRNE(json_format("pretty"), "") << c.bytes << " made a document that does not print";
            EXPECT_STREQ(json_get_text("$.v"), c.bytes);
        } else {
            char want[96];
            unsigned char b = (unsigned char)c.bytes[c.bad_at];
            EXPECT_EQ(rc_value, -1) << c.bytes;
            EXPECT_EQ(rc_key, -1) << c.bytes;
            snprintf(want, sizeof want, "path step 1: key is not valid UTF-8 (byte 0x%02x at offset %ld)", b,
                     c.bad_at + 1);
            EXPECT_EQ(kr_test_error(), want);
            EXPECT_STREQ(json_format("minify"), "{}") << c.bytes;
        }
        EXPECT_EQ(kr_utf8_bad_at(c.bytes, strlen(c.bytes)), c.bad_at < 0 ? strlen(c.bytes) : (size_t)c.bad_at)
            << c.bytes;
    }
}

TEST(Utf8, FindsTheFirstBadByteAtAnyOffsetInLongText) {
    // ASCII is skipped eight bytes at a time: a fault at any place of such a run is still found.
    for (size_t at = 0; at < 40; at++) {
        std::string good = std::string(at, 'a') + "\xe2\x82\xac" + std::string(20, 'b');
        EXPECT_EQ(kr_utf8_bad_at(good.data(), good.size()), good.size()) << at;
        std::string bad = std::string(at, 'a') + "\xe2\x82" + std::string(20, 'b');
        EXPECT_EQ(kr_utf8_bad_at(bad.data(), bad.size()), at) << at;
        std::string cut = std::string(at, 'a') + "\xf0\x9f\x98";
        EXPECT_EQ(kr_utf8_bad_at(cut.data(), cut.size()), at) << at;
    }
}

TEST(Utf8, LongTextIsCheckedByTheSameRuleAtEveryPlace) {
    // Long texts are checked many bytes at a time: every fault, placed
    // anywhere in a long run of mixed characters (so across every block edge),
    // is found at the byte where a character-by-character reading of the rule
    // finds it, and so is a text cut anywhere.
    auto by_rule = [](const std::string &t) {
        size_t i = 0;
        while (i < t.size()) {
            size_t k = kr_utf8_seq((const unsigned char *)t.data() + i, t.size() - i);
            if (!k) return i;
            i += k;
        }
        return t.size();
    };
    const char *chars[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "\xf4\x8f\xbf\xbf",
                           "\xc2\x80", "\xe0\xa0\x80", "\xf0\x90\x80\x80", "\xed\x9f\xbf", "\x7f", " "};
    const char *faults[] = {"\x80", "\xbf", "\xc0\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf",
                            "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\xc3", "\xe2\x82", "\xf0\x9f\x98",
                            "\xc3\xa9\x80", "\xe2\x82\xac\x80", "\xf8\x88\x80\x80\x80"};
    std::string text;
    for (size_t i = 0; text.size() < 700; i++) text += chars[(i * 7 + i / 5) % (sizeof chars / sizeof *chars)];
    ASSERT_EQ(kr_utf8_bad_at(text.data(), text.size()), text.size());
    for (size_t at = 0; at <= text.size(); at++) {
        if (at < text.size() && ((unsigned char)text[at] & 0xC0) == 0x80) continue; // not a character's start
        for (const char *f : faults) {
            std::string bad = text.substr(0, at) + f + text.substr(at);
            ASSERT_EQ(kr_utf8_bad_at(bad.data(), bad.size()), by_rule(bad)) << "fault " << f << " at " << at;
        }
        std::string cut = text.substr(0, at);
        ASSERT_EQ(kr_utf8_bad_at(cut.data(), cut.size()), cut.size()) << "cut at " << at;
        std::string split = text.substr(0, at + 1);
        ASSERT_EQ(kr_utf8_bad_at(split.data(), split.size()), by_rule(split)) << "split at " << at;
    }
}

TEST_F(TextValue, SetRefusesKeysThatAreNotUtf8BeforeTheValue) {
    KR_LOAD(R"({"a":{}})");
    struct {
        const char *path, *value, *message;
    } cases[] = {
        // The step is named by its number: quoting the path would put the
        // same bytes into the error text.
        {"$.a.b\xe9", "1", "path step 2: key is not valid UTF-8 (byte 0xe9 at offset 1)"},
        {"$.x.y[0].\xff", "1", "path step 4: key is not valid UTF-8 (byte 0xff at offset 0)"},
        {"$[\"\\ud800\"]", "1", "path step 1: key is not valid UTF-8 (byte 0xed at offset 0)"},
        {"$.\x80", "not json", "path step 1: key is not valid UTF-8 (byte 0x80 at offset 0)"},
        {"$.a[\"\xc3\"]", "1", "path step 2: key is not valid UTF-8 (byte 0xc3 at offset 0)"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_set(c.path, c.value), -1) << c.path;
        EXPECT_EQ(kr_test_error(), c.message);
        EXPECT_STREQ(json_format("minify"), R"({"a":{}})") << "nothing created on the way";
    }
    // Reading and deleting by such a key still only misses.
    EXPECT_STREQ(json_get("$.a.\xe9"), "");
    EXPECT_EQ(kr_test_error(), "path not found: $.a.\xe9");
    EXPECT_EQ(json_delete("$.a.\xe9"), -1);
    EXPECT_EQ(kr_test_error(), "path $.a.\xe9: key not found");
}

} // namespace

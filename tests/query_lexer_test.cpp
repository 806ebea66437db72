// SPDX-License-Identifier: MIT
// Query tokens: kinds, values, cursor movement and the lexer's messages.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "query.h"
#include "support.h"

namespace {

// Every token of text as one line: "$ . id:a [ num:0 ] end", or the tokens up
// to a failure followed by "! MESSAGE".
std::string lex_all(const char *text) {
    // Zeroing the whole record gives the first call a known state: no token yet, and a number
    // value of 0 for the check after the switch to rely on.
    kr_parser p;
    memset(&p, 0, sizeof p);
    p.cur = text;
    std::string out;
    // A lexer that stopped advancing would loop here forever, so after 100 tokens the result is
    // marked "(no end)" and the comparison fails. Every text passed in must lex to fewer tokens
    // than that.
    for (int guard = 0; guard < 100; guard++) {
        if (!kr_p_next(&p)) return out + (out.empty() ? "! " : " ! ") + kr_test_error();
        // Indexed by token kind, so the order has to follow the numbering of the KR_TOK_
        // constants. The blanks at 9 to 11 hold the places of the kinds that the switch prints
        // from the record itself.
        static const char *fixed[] = {"end", "$",  ".",  "[",  "]", "(",  ")", "|",  "?",
                                      "",    "",   "",   "==", "!=", "<", "<=", ">", ">="};
        char num[64];
        if (!out.empty()) out += ' ';
        switch (p.kind) {
        case KR_TOK_IDENT: out += std::string("id:") + p.ident; break;
        case KR_TOK_NUMBER:
            // Seventeen significant digits tell any two different doubles apart, while whole
            // values still print short: 1e3 gives "num:1000" and 0x1p4 gives "num:16".
            snprintf(num, sizeof num, "num:%.17g", p.num);
            out += num;
            break;
        case KR_TOK_STRING: out += std::string("str:") + p.str; break;
        default: out += fixed[p.kind];
        }
        // A number must not linger in the record after its token. For "3abc" the first call leaves
        // 3 in num, and the call that yields the identifier has to put it back to 0.
        if (p.kind != KR_TOK_NUMBER) {
            EXPECT_EQ(p.num, 0) << text;
        }
        if (p.kind == KR_TOK_END) return out;
    }
    return out + " (no end)";
}

// Bytes below 0x20 separate tokens just as spaces do, and a token ends at the first byte that
// cannot extend it: "1e" is the number 1 and then the name e, since no digit follows the exponent
// mark. The string value is read back here as a C string, so an escaped NUL hides whatever follows
// it. Some expected literals are split in two, because a hex escape would otherwise swallow a
// following letter such as d.
TEST(QueryLexer, TokensAndValues) {
    struct {
        const char *text, *tokens;
    } cases[] = {
        {"", "end"},
        {"$.a[0]", "$ . id:a [ num:0 ] end"},
        {"( ) | ? ]", "( ) | ? ] end"},
        {"== != < <= > >=", "== != < <= > >= end"},
        {"<=5", "<= num:5 end"},
        {">=>", ">= > end"},
        {"a\tb\nc\x01" "d \x1f" "e", "id:a id:b id:c id:d id:e end"},
        {"_x1 X_2y", "id:_x1 id:X_2y end"},
        {"true false null length map", "id:true id:false id:null id:length id:map end"},
        {"||", "| | end"},
        {"12 -3.5 1e3 0x1A 0x1p4", "num:12 num:-3.5 num:1000 num:26 num:16 end"},
        {"-inf", "num:-inf end"},
        {"1e", "num:1 id:e end"},
        {".5", ". num:5 end"},
        {"3abc", "num:3 id:abc end"},
        {"\"\"", "str: end"},
        {"\"x\\u0041y\"", "str:xAy end"},
        {"\"p\\\"q\"x", "str:p\"q id:x end"},
        {"\"\\\\ \\/ \\b\\f\\n\\r\\t\"", "str:\\ / \b\f\n\r\t end"},
        {"\"\xc3\xa9\x01\"", "str:\xc3\xa9\x01 end"},
        {"\"\\u00e9\\u20AC\"", "str:\xc3\xa9\xe2\x82\xac end"},
        {"\"a\\u0000b\"", "str:a end"},
        // A surrogate pair is one character; lone surrogates stay three bytes each.
        {"\"\\ud83d\\ude00\"", "str:\xf0\x9f\x98\x80 end"},
        {"\"\\uDBFF\\uDFFF\"", "str:\xf4\x8f\xbf\xbf end"},
        {"\"\\ud83dx\"", "str:\xed\xa0\xbdx end"},
        {"\"\\ude00\\ud83d\"", "str:\xed\xb8\x80\xed\xa0\xbd end"},
        {"\"\\ud83d\\u0041\"", "str:\xed\xa0\xbd" "A end"},
        {"\"\\ud83d\\ud83d\\ude00\"", "str:\xed\xa0\xbd\xf0\x9f\x98\x80 end"},
    };
    for (const auto &c : cases) EXPECT_EQ(lex_all(c.text), c.tokens) << c.text;
}

// This stands apart from the table because printf may write a NaN with or without its sign,
// depending on the library. The cursor check shows that exactly the four bytes of "-nan" were
// taken.
TEST(QueryLexer, MinusNanIsANumber) {
    kr_parser p = {};
    p.cur = "-nan]";
    ASSERT_TRUE(kr_p_next(&p));
    EXPECT_EQ(p.kind, (uint32_t)KR_TOK_NUMBER);
    EXPECT_TRUE(isnan(p.num));
    EXPECT_STREQ(p.cur, "]");
}

// A token that came before the failure stays in the output, so "$ &" gives "$ ! ...". The excerpt
// after "at:" starts at the offending byte and is cut short, as the run of 40 x's shows. An
// unexpected character is reported as one byte, so a two-byte UTF-8 letter shows only its first.
// An escape cut off by the end of the text counts as a bad escape, not as an unterminated string.
TEST(QueryLexer, Errors) {
    std::string forty(40, 'x');
    std::string long_eq = "a =" + forty;
    struct {
        std::string text, result;
    } cases[] = {
        {"a = 1", "id:a ! query: expected '==' at: = 1"},
        {"< =", "< ! query: expected '==' at: ="},
        {long_eq, "id:a ! query: expected '==' at: =xxxxxxxxxxxxxxx"},
        {"!x", "! query: unexpected '!' at: !x"},
        {"-", "! query: bad number at: -"},
        {"- 1", "! query: bad number at: - 1"},
        {"+5", "! query: unexpected character '+'"},
        {"@", "! query: unexpected character '@'"},
        {"$ &", "$ ! query: unexpected character '&'"},
        {"{", "! query: unexpected character '{'"},
        {"\x7f", "! query: unexpected character '\x7f'"},
        {"\xc3\xa9", "! query: unexpected character '\xc3'"},
        {"\"\\x\"", "! query: bad escape"},
        {"\"\\u12g4\"", "! query: bad \\u escape"},
        {"\"\\u12\"", "! query: bad \\u escape"},
        {"\"\\u12", "! query: bad \\u escape"},
        {"\"abc", "! query: unterminated string"},
        {"\"abc\\", "! query: unterminated string"},
        {"\"\\ud83d\\u12\"", "! query: bad \\u escape"},
    };
    for (const auto &c : cases) EXPECT_EQ(lex_all(c.text.c_str()), c.result) << c.text;
}

TEST(QueryLexer, FailureLeavesRecordAndCursorUnchanged) {
    const char *text = "abc  \"x\\q\"";
    kr_parser p = {};
    p.cur = text;
    ASSERT_TRUE(kr_p_next(&p));
    kr_parser before = p;
    EXPECT_FALSE(kr_p_next(&p));
    EXPECT_EQ(kr_test_error(), "query: bad escape");
    // Comparing all bytes covers kind, number, identifier, string and cursor at once, so no partly
    // decoded "x" may show up in the string buffer.
    EXPECT_EQ(memcmp(&before, &p, sizeof p), 0);
    // Offset 3 is just behind "abc" and before the two spaces: a failing call does not even keep
    // the whitespace it skipped.
    EXPECT_EQ(p.cur, text + 3);
}

TEST(QueryLexer, EndRepeatsAndCursorStaysOnTheNul) {
    const char *text = "$  ";
    kr_parser p = {};
    p.cur = text;
    // The first round yields "$" and the next two yield the end token. Offset 3 is the terminating
    // NUL, so asking again after the end does not read past the text.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(kr_p_next(&p));
        if (i > 0) {
            EXPECT_EQ(p.kind, (uint32_t)KR_TOK_END);
            EXPECT_EQ(p.cur, text + 3);
        }
    }
}

TEST(QueryLexer, IdentifierAndStringKeepBoundedPrefixes) {
    std::string id(200, 'q');
    std::string q = id + " x";
    kr_parser p = {};
    p.cur = q.c_str();
    ASSERT_TRUE(kr_p_next(&p));
    // The identifier is cut to 127 bytes, yet the cursor moves past all 200, so the rest of a long
    // name is not lexed as a second identifier.
    EXPECT_EQ(std::string(p.ident), std::string(127, 'q'));
    EXPECT_EQ(p.cur, q.c_str() + 200);

    std::string s = "\"" + std::string(600, 's') + "\"]";
    // The same record is used again on purpose: the 127 q's left in ident by the call above are
    // checked once more after this string token.
    p.cur = s.c_str();
    ASSERT_TRUE(kr_p_next(&p));
    EXPECT_EQ(std::string(p.str), std::string(511, 's'));
    EXPECT_STREQ(p.cur, "]");
    EXPECT_EQ(std::string(p.ident), std::string(127, 'q')) << "a string leaves ident alone";

    // An escaped character that would cross the limit is dropped whole, and
    // nothing after it is kept.
    std::string e = "\"" + std::string(509, 'e') + "\\u20ACzz\"";
    // The 509 e's plus the three bytes of the escaped character make 512, one more than the 511
    // that are kept. The two z's alone would fit, but keeping them would join text that was not
    // adjacent. The cursor still ends behind the closing quote.
    p.cur = e.c_str();
    ASSERT_TRUE(kr_p_next(&p));
    EXPECT_EQ(std::string(p.str), std::string(509, 'e'));
    EXPECT_EQ(*p.cur, '\0');
}

} // namespace

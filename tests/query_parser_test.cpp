// SPDX-License-Identifier: MIT
// The query grammar: programs built from query texts, and the parser's messages.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "query.h"
#include "support.h"

namespace {

// Declared ahead because the two functions call each other: a path operand holds steps, and a
// filter step holds operands.
std::string dump_steps(const kr_qstep *steps, int n);

// A path operand prints through dump_steps, so filters inside operands nest to any depth the
// parser accepts. A literal has no steps and prints by its literal kind, with null as the
// remaining case.
std::string dump_operand(const kr_operand *op) {
    if (op->kind == KR_OPND_PATH) return "$" + dump_steps(op->steps, op->nsteps);
    char num[64];
    switch (op->lit_kind) {
    case KR_LIT_NUM: snprintf(num, sizeof num, "%.17g", op->num); return num;
    case KR_LIT_STR: return std::string("\"") + op->str + "\"";
    case KR_LIT_BOOL: return op->boolean ? "true" : "false";
    default: return "null";
    }
}

// Steps as text: .name [3] [] #length [?L] [?L op R]; a path operand is "$"
// and its steps, a literal is written as itself.
std::string dump_steps(const kr_qstep *steps, int n) {
    // Looked up by the step's comparison operator, so the order here must match the numbering of
    // those operators.
    static const char *ops[] = {"==", "!=", "<", "<=", ">", ">="};
    std::string s;
    for (int i = 0; i < n; i++) {
        const kr_qstep &st = steps[i];
        switch (st.kind) {
        case KR_QSTEP_FIELD: {
            // A name no identifier could give is shown as a quoted step.
            std::string name(kr_qstep_name(&st), st.name_len);
            // The word length is left out because a bare length parses to a length step; a field
            // of that name has to print as ["length"] or the two would look alike. The cast is
            // needed since isdigit and isalnum are undefined for negative char values, which UTF-8
            // bytes can be.
            bool ident = !name.empty() && name != "length" && !isdigit((unsigned char)name[0]);
            for (char ch : name) ident = ident && (isalnum((unsigned char)ch) || ch == '_');
            s += ident ? "." + name : "[\"" + name + "\"]";
            break;
        }
        case KR_QSTEP_INDEX: s += "[" + std::to_string(st.index) + "]"; break;
        case KR_QSTEP_ALL: s += "[]"; break;
        case KR_QSTEP_LENGTH: s += "#length"; break;
        default:
            s += "[?" + dump_operand(st.left);
            // A filter without a comparison, such as [?.b], tests its left operand alone, and its
            // right pointer must then be null.
            if (st.has_cmp) s += std::string(" ") + ops[st.op] + " " + dump_operand(st.right);
            else EXPECT_EQ(st.right, nullptr);
            s += "]";
        }
    }
    return s;
}

// Stages are joined by " | ". A map stage carries a whole program of its own in sub, which is why
// this function calls itself.
std::string dump_prog(const kr_prog *prog) {
    std::string s;
    for (int i = 0; i < prog->count; i++) {
        const kr_stage &st = prog->items[i];
        if (i) s += " | ";
        if (st.kind == KR_STAGE_MAP) s += "map(" + dump_prog(st.sub) + ")";
        else s += "$" + dump_steps(st.steps, st.nsteps);
    }
    return s;
}

// Parses text as a whole program: its dump, or "! MESSAGE" on failure.
std::string parse(const std::string &text) {
    // Drops any message an earlier case left behind, so the text returned below belongs to this
    // parse.
    kr_err_clear();
    kr_parser p = {};
    // The parser reads straight from the caller's string, which has to stay alive until parsing is
    // done.
    p.cur = text.c_str();
    // The parser works from a current token, so the first one has to be read before kr_parse_prog
    // is called. A text that starts with a bad character therefore already fails here.
    if (!kr_p_next(&p)) return "! " + kr_test_error();
    kr_prog prog = {};
    bool ok = kr_parse_prog(&p, &prog);
    std::string s = ok ? dump_prog(&prog) : "! " + kr_test_error();
    // kr_parse_prog stops at the first token that cannot continue the program and still succeeds.
    // Whether leftovers are an error is up to its caller: "$.a b" gives "$.a" here, while
    // json_query refuses it.
    if (ok && p.kind != KR_TOK_END) s += " (stopped before more)";
    // The program is freed after a failed parse too, since stages may have been built before the
    // error. Freeing must also leave the record empty, which the two checks below confirm.
    kr_ast_free_prog(&prog);
    EXPECT_EQ(prog.items, nullptr);
    EXPECT_EQ(prog.count, 0);
    return s;
}

TEST(QueryParser, Programs) {
    struct {
        const char *text, *prog;
    } cases[] = {
        {"$", "$"},
        {"$.a.b[0]", "$.a.b[0]"},
        {"a.b[0]", "$.a.b[0]"},
        {"$a.b[0]", "$.a.b[0]"},
        {".a.b.[0]", "$.a.b[0]"},
        {"[]", "$[]"},
        {".[]", "$[]"},
        {"$[]", "$[]"},
        {"$.[]", "$[]"},
        {"$.items[?.price >= 10].name | length", "$.items[?$.price >= 10].name | $#length"},
        {"map(.a) | length", "map($.a) | $#length"},
        {".map", "$.map"},
        {".true", "$.true"},
        {"$null", "$.null"},
        {"[?map]", "$[?$.map]"},
        {".length", "$#length"},
        {"$length", "$#length"},
        {"length", "$#length"},
        {"[?price > 10]", "$[?$.price > 10]"},
        {"$[1.9]", "$[1]"},
        {"$[-1]", "$[-1]"},
        {"$[-2.7]", "$[-2]"},
        {"$[1e300]", "$[-9223372036854775808]"},
        {"$[-nan]", "$[-9223372036854775808]"},
        {"$[?.tags[?.x == 1]]", "$[?$.tags[?$.x == 1]]"},
        {"\"x\"", "$"},
        {"5", "$"},
        {"true", "$"},
        {"null", "$"},
        {"[?$ == \"yy\"]", "$[?$ == \"yy\"]"},
        {"[?true != null]", "$[?true != null]"},
        {"[?false < -3.5]", "$[?false < -3.5]"},
        {"[?. <= .a]", "! query: expected field name after '.'"},
        {"[?.a < .b]", "$[?$.a < $.b]"},
        {"[?[0] == [1]]", "$[?$[0] == $[1]]"},
        {"$ | $ | .x", "$ | $ | $.x"},
        {"map(map(.a | .b)) | map([])", "map(map($.a | $.b)) | map($[])"},
        {"$.a[?.b] [0]", "$.a[?$.b][0]"},
        // A literal takes no suffixes; what follows is left to the caller.
        {"5[0]", "$ (stopped before more)"},
        {"$.a b", "$.a (stopped before more)"},
        {"map(.a) )", "map($.a) (stopped before more)"},
    };
    for (const auto &c : cases) EXPECT_EQ(parse(c.text), c.prog) << c.text;
}

TEST(QueryParser, Errors) {
    // One message covers every place where an operand is due: the start of a program, after "|",
    // inside map( and on both sides of a filter comparison.
    const char *operand = "! query: operand must start with '$', '.' or a literal";
    struct {
        const char *text, *result;
    } cases[] = {
        {"map", "! query: expected '(' after 'map'"},
        {"map .a", "! query: expected '(' after 'map'"},
        {"map(.a", "! query: expected ')' after map expression"},
        {"map(.a]", "! query: expected ')' after map expression"},
        {"map()", operand},
        {"$.", "! query: expected field name after '.'"},
        {"$.5", "! query: expected field name after '.'"},
        {"$.[x]", "! query: expected index or ']' after '.'"},
        {"$.[?.a]", "! query: expected index or ']' after '.'"},
        {"$.[1", "! query: expected ']' after index"},
        {"$[1", "! query: expected ']' after index"},
        {"$[1 2]", "! query: expected ']' after index"},
        {"$[\"a\"", "! query: expected ']' after quoted key"},
        {"$[\"a\" \"b\"]", "! query: expected ']' after quoted key"},
        {"$.[\"a\" 1]", "! query: expected ']' after quoted key"},
        {"$[\"a\\q\"]", "! query: bad escape"},
        {"$[\"a]", "! query: unterminated string"},
        {"$[x]", "! query: expected index or filter in '['"},
        {"$[?.a > ]", operand},
        {"$[?.a 1]", "! query: expected ']' after filter"},
        {"$[?.a == 1 2]", "! query: expected ']' after filter"},
        {"$[?.a", "! query: expected ']' after filter"},
        {"$[?]", operand},
        {"| $", operand},
        {"== 1", operand},
        {")", operand},
        {"$ |", operand},
        {"$ | | $", operand},
        {"   ", operand},
        // Lexer failures anywhere stop the parse with the lexer's message.
        {"$.a[0] @", "! query: unexpected character '@'"},
        {"$[?.a = 1]", "! query: expected '==' at: = 1]"},
        {"map(.a | \"x)", "! query: unterminated string"},
        {"$[?.a[?.b[?.c == \"\\q\"]]]", "! query: bad escape"},
    };
    for (const auto &c : cases) EXPECT_EQ(parse(c.text), c.result) << c.text;
}

// Quoted and plain steps build the same field step, and the dump quotes a name just when no
// identifier could spell it. The dump adds no escapes, so a quote inside a key appears bare in the
// expected text.
TEST(QueryParser, QuotedKeyStepsNameAnyKey) {
    struct {
        const char *text, *prog;
    } cases[] = {
        {"$[\"a\"]", "$.a"}, // the same step as $.a
        {"$[\"a.b\"].c", "$[\"a.b\"].c"},
        {".[\"x y\"][0]", "$[\"x y\"][0]"},
        {"[\"length\"]", "$[\"length\"]"}, // a field, not a length
        {"$.a[\"\"]", "$.a[\"\"]"},
        {"$[\"say \\\"hi\\\"\"]", "$[\"say \"hi\"\"]"},
        {"$[\"\\u00e9\\n\"]", "$[\"\xc3\xa9\n\"]"},
        {"[?[\"k-1\"] == 2]", "$[?$[\"k-1\"] == 2]"},
        {"$.a | map([\"1\"])", "$.a | map($[\"1\"])"},
    };
    for (const auto &c : cases) EXPECT_EQ(parse(c.text), c.prog) << c.text;

    // A key is taken whole: a NUL does not end it, and 511 bytes fit.
    kr_parser p = {};
    p.cur = "$[\"a\\u0000b\"]";
    kr_prog prog = {};
    ASSERT_TRUE(kr_p_next(&p));
    ASSERT_TRUE(kr_parse_prog(&p, &prog)) << kr_test_error();
    // This has to be an ASSERT: the next line reads steps[0], which exists only if a step was
    // built.
    ASSERT_EQ(prog.items[0].nsteps, 1);
    // Built from pointer and length, since a C string comparison would stop at the NUL and accept
    // a key cut down to "a".
    EXPECT_EQ(std::string(kr_qstep_name(&prog.items[0].steps[0]), prog.items[0].steps[0].name_len), std::string("a\0b", 3));
    kr_ast_free_prog(&prog);
    std::string k511(511, 'k');
    EXPECT_EQ(parse("$[\"" + k511 + "\"]"), "$." + k511);
    // With 512 bytes the key is refused, though the lexer by itself would cut the string to 511. A
    // silently shortened key could select a different member.
    EXPECT_EQ(parse("$[\"" + k511 + "k\"]"), "! query: quoted key longer than 511 bytes");
    // The limit counts decoded bytes: 510 k's plus the two bytes of the escaped letter make 512,
    // one too many, though only 511 characters are written.
    EXPECT_EQ(parse("$[\"" + std::string(510, 'k') + "\\u00e9\"]"), "! query: quoted key longer than 511 bytes");
}

// Reserving the full size first keeps the queries of several hundred thousand bytes below from
// being copied again and again as they grow.
std::string repeat(const std::string &s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; i++) out += s;
    return out;
}

TEST(QueryParser, NestingIsBoundedNotLimitedByTheStack) {
    const std::string too_deep = "! query: filters and maps nested deeper than 256 levels";
    // 100,000 levels must fail cleanly, not overflow the stack.
    const size_t huge = 100000;
    EXPECT_EQ(parse(repeat("$[?", huge) + "$" + repeat("]", huge)), too_deep);
    EXPECT_EQ(parse(repeat("map(", huge) + "." + repeat(")", huge)), too_deep);
    // Half maps and half filters: a separate limit for each kind, or one that restarts on entering
    // the other kind, would be caught here.
    EXPECT_EQ(parse(repeat("map(", huge / 2) + repeat("[?", huge / 2) + "$" + repeat("]", huge / 2) +
                    repeat(")", huge / 2)),
              too_deep);
    // Unclosed nesting fails the same way before reaching the end.
    EXPECT_EQ(parse(repeat("[?", huge)), too_deep);

    // Filters and maps count together; 256 levels parse.
    EXPECT_EQ(parse(repeat("map(", 128) + repeat("[?", 128) + "$" + repeat("]", 128) + repeat(")", 128)),
              repeat("map(", 128) + "$" + repeat("[?$", 128) + repeat("]", 128) + repeat(")", 128));
    // 128 maps and 129 filters make 257 levels, one past the limit, although each kind alone stays
    // well below 256.
    EXPECT_EQ(parse(repeat("map(", 128) + repeat("[?", 129) + "$" + repeat("]", 129) + repeat(")", 128)),
              too_deep);
    // Filters alone may use all 256 levels. The line below shows the other side of the limit with
    // 257 maps.
    EXPECT_EQ(parse(repeat("$[?", 256) + "$" + repeat("]", 256)), "$" + repeat("[?$", 256) + repeat("]", 256));
    EXPECT_EQ(parse(repeat("map(", 257) + "$" + repeat(")", 257)), too_deep);
    // Sequences are not nesting: many filters side by side are fine.
    EXPECT_EQ(parse(repeat("[?.a]", 1000)), "$" + repeat("[?$.a]", 1000));
}

TEST(QueryParser, LongStepChains) {
    // Many steps in one path: no recursion per step, and no quadratic growth.
    const size_t n = 200000;
    // Four bytes of text for each step: the "$" and 200,000 times "[0]" give one single stage.
    std::string q = "$" + repeat("[0]", n);
    kr_parser p = {};
    p.cur = q.c_str();
    ASSERT_TRUE(kr_p_next(&p));
    kr_prog prog = {};
    ASSERT_TRUE(kr_parse_prog(&p, &prog)) << kr_test_error();
    ASSERT_EQ(prog.count, 1);
    EXPECT_EQ(prog.items[0].nsteps, (int)n);
    // Looking at the last step as well as the count shows that the step array was filled to its
    // end while it grew.
    EXPECT_EQ(prog.items[0].steps[n - 1].kind, (uint32_t)KR_QSTEP_INDEX);
    kr_ast_free_prog(&prog);
}

TEST(QueryParser, ProgPushGrowsByDoubling) {
    kr_prog prog = {};
    kr_stage st = {};
    // Records the capacity after each push, expected as 4 four times, then 8 four times, then 16.
    // The fifth and ninth pushes are the ones that find the array full.
    int caps[9];
    for (int i = 0; i < 9; i++) {
        ASSERT_TRUE(kr_prog_push(&prog, st));
        caps[i] = prog.cap;
    }
    EXPECT_EQ(caps[0], 4);
    EXPECT_EQ(caps[3], 4);
    EXPECT_EQ(caps[4], 8);
    EXPECT_EQ(caps[8], 16);
    EXPECT_EQ(prog.count, 9);
    // Freeing takes both a pushed-to program and a null pointer, so callers need no check of their
    // own.
    kr_ast_free_prog(&prog);
    kr_ast_free_prog(nullptr);
}

} // namespace

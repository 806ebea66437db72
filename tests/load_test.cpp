// SPDX-License-Identifier: MIT
// Loading from files and descriptors: the in-place reads give the document
// and the messages json_parse gives for the same text.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

#include <functional>
#include <string>

#include "kivrane_stream.h"
#include "support.h"

namespace {

class Load : public KrDocTest {
  protected:
    std::string path;
    void SetUp() override {
        KrDocTest::SetUp();
        char name[] = "/tmp/kr_load_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
    }
    void TearDown() override {
        unlink(path.c_str());
        KrDocTest::TearDown();
    }
    void write_file(const std::string &text) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
};

std::string minified() {
    char *t = yyjson_mut_write(kr_doc_mut(), 0, nullptr);
    std::string s = t ? t : "";
    free(t);
    return s;
}

// What json_parse makes of text: the minified document or the message.
std::string parse_outcome(const std::string &text) {
    if (json_parse(text.c_str()) != 0) return "error: " + kr_test_error();
    return minified();
}

int parse_from_pipe(const std::string &text) { return kr_test_through_pipe(text, json_parse_fd); }

// Every route of a text into the library gives what json_parse gives: the
// same document, or the same message with the same position (the in-place
// read unescapes strings before the fault, which must not move it).
TEST_F(Load, EveryRouteGivesWhatParseGives) {
    auto rows = [](int n) {
        std::string t = "{\"rows\":[";
        for (int i = 0; i < n; i++)
            t += (i ? "," : "") + std::string("{\"n\":") + std::to_string(i) + ",\"s\":\"caf\\u00e9\\n\\\"x\\\" \xe2\x82\xac\"}";
        return t + "]}";
    };
    const std::string big = rows(200000);
    // Over 16 MiB, and of no round size: a regular file read in parts at
    // once, its values' pages faulted in ahead of the reader.
    const std::string huge = rows(450001);
    const std::string texts[] = {
        "{\"a\":[1,2.5,\"x\"],\"b\":{\"c\":null}}",
        "  42  ",
        "\"\\u00e9\\n\\t\\\\ tail\"",
        big,                             // over 4 MiB: the mapped, page-returning load
        "[\"a\\nb\\nc\\u000a\", \"\\u00e9\\u00e9\", oops]", // escapes before the fault
        "{\"k\":\"v\"}\n\n  x",
        big.substr(0, big.size() - 1) + ",]",
        huge,
        "[" + std::string((16u << 20) + 1 - 3, ' ') + "1]", // 16 MiB and one byte: the last part ends on it
        "[" + huge.substr(0, huge.size() - 4) + "\"\\q\"}]}]", // the fault in the last part
        "",
        "[1,\n2,\n\"\\n\\n\" 3]",
    };
    for (const std::string &text : texts) {
        std::string want = parse_outcome(text);
        std::string label = text.substr(0, 40);

        kr_doc_reset();
        write_file(text);
        EXPECT_EQ(json_parse_file(path.c_str()) == 0 ? minified() : "error: " + kr_test_error(), want)
            << "json_parse_file: " << label;
        kr_doc_reset();
        EXPECT_EQ(json_parse_file_opts(path.c_str(), KIVRANE_PARSE_THREADS) == 0 ? minified() : "error: " + kr_test_error(),
                  want)
            << "json_parse_file_opts with helper threads: " << label;

        kr_doc_reset();
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(json_parse_fd(fd) == 0 ? minified() : "error: " + kr_test_error(), want) << "file: " << label;
        close(fd);

        // From an offset: what comes before it is no part of the text.
        write_file("garbage" + text);
        fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
        kr_doc_reset();
        EXPECT_EQ(json_parse_fd(fd) == 0 ? minified() : "error: " + kr_test_error(), want) << "offset: " << label;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), (off_t)(7 + text.size())) << "read to its end: " << label;
        ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
        kr_doc_reset();
        EXPECT_EQ(json_parse_fd_opts(fd, KIVRANE_PARSE_THREADS) == 0 ? minified() : "error: " + kr_test_error(), want)
            << "offset, with helper threads: " << label;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), (off_t)(7 + text.size())) << "read to its end with helper threads: " << label;
        close(fd);

        kr_doc_reset();
        EXPECT_EQ(parse_from_pipe(text) == 0 ? minified() : "error: " + kr_test_error(), want) << "pipe: " << label;
    }
}

TEST_F(Load, DescriptorFailuresKeepTheDocument) {
    KR_LOAD("[\"kept\"]");
    write_file(std::string("{\"a\":1}\0{}", 10));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(json_parse_fd(fd), -1);
    EXPECT_EQ(kr_test_error(), "NUL byte at offset 7 (not a text)");
    close(fd);
    EXPECT_EQ(parse_from_pipe(std::string("[1]\0", 4)), -1);
    EXPECT_EQ(kr_test_error(), "NUL byte at offset 3 (not a text)");
    // A large file read in parts names the first NUL byte, in whichever part,
    // counted from where the reading began.
    std::string spaces(20u << 20, ' ');
    spaces[19000001] = '\0';
    spaces[19500000] = '\0';
    write_file("x" + spaces);
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (int flags : {0, KIVRANE_PARSE_THREADS}) {
        ASSERT_EQ(lseek(fd, 1, SEEK_SET), 1);
        EXPECT_EQ(json_parse_fd_opts(fd, flags), -1);
        EXPECT_EQ(kr_test_error(), "NUL byte at offset 19000001 (not a text)") << flags;
    }
    close(fd);

    EXPECT_EQ(json_parse_fd(-1), -1);
    EXPECT_EQ(kr_test_error(), "read failed: Bad file descriptor");
    fd = open("/tmp", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(json_parse_fd(fd), -1);
    EXPECT_EQ(kr_test_error(), "read failed: Is a directory");
    close(fd);
    EXPECT_EQ(minified(), "[\"kept\"]");

    // json_parse_file keeps its rule: the text ends at the first NUL byte.
    write_file(std::string("{\"a\":1}\0junk", 12));
    ASSERT_EQ(json_parse_file(path.c_str()), 0) << kr_test_error();
    EXPECT_EQ(minified(), "{\"a\":1}");
}

// A descriptor that yields NUL bytes without end is no text: every route
// that takes a whole text from a descriptor stops at the first NUL, where it
// used to read until memory ran out. The previous document stays.
int csv_text(int fd) { return json_from_csv_fd(fd, KIVRANE_CSV_TEXT); }

TEST_F(Load, ReadingStopsAtTheFirstNulByte) {
    struct {
        const char *name;
        int (*route)(int fd);
    } routes[] = {{"json_parse_fd", json_parse_fd}, {"json_validate_fd", json_validate_fd}, {"csv, text only", csv_text}};
    for (const auto &r : routes) {
        KR_LOAD("[\"kept\"]");
        int fd = open("/dev/zero", O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(r.route(fd), -1) << r.name;
        EXPECT_EQ(kr_test_error(), "NUL byte at offset 0 (not a text)") << r.name;
        close(fd);
        EXPECT_EQ(kr_test_through_pipe(std::string(70000, ' ') + std::string("\0a,b\n", 5), r.route), -1) << r.name;
        EXPECT_EQ(kr_test_error(), "NUL byte at offset 70000 (not a text)") << r.name;
        EXPECT_EQ(minified(), "[\"kept\"]") << r.name;
    }
    // Without the flag a CSV field holds a NUL byte like any other.
    ASSERT_EQ(kr_test_through_pipe(std::string("a\nx\0y\n", 6), [](int fd) { return json_from_csv_fd(fd, 0); }), 0)
        << kr_test_error();
    EXPECT_EQ(minified(), "[{\"a\":\"x\\u0000y\"}]");
}

// Everything the readers give, for comparing the two forms of a document.
// (An indented print of a document a million levels deep would be some
// terabytes: deep documents are printed without indentation.)
std::string readings(bool deep) {
    std::string r;
    auto add = [&r](const char *what, const std::string &text) {
        r += what;
        r += ": ";
        r += text;
        r += " | " + kr_test_error() + "\n";
    };
    add("type", json_root_type());
    for (const char *p : {"$", "$.rows[3].s", "$.rows[1]", "$[0]", "$.none"}) add("get", json_get(p));
    for (const char *m : {"pretty", "minify", "sorted"}) add(m, json_format(m));
    for (const char *style : {"pretty,indent=2", "tab,newline", "minify", "minify,sort-keys"}) {
        if (deep && strstr(style, "minify") == nullptr) continue;
        int fd = memfd_create("kr_load", 0);
        int rc = json_write_fd(fd, style);
        std::string text = kr_test_file_text(fd);
        close(fd);
        add(style, std::to_string(rc) + " " + text);
    }
    add("csv", json_to_csv("$.rows"));
    add("flatten", json_flatten());
    add("stats", json_stats_json());
    for (const char *mode : {"key", "value", "both"}) {
        json_search(mode, "s");
        std::string hits = std::to_string(json_search_count());
        for (int i = 0; i < json_search_count(); i++) hits += std::string(" ") + json_search_field(i, "path");
        add("search", hits);
    }
    json_diff("{\"rows\":[{\"n\":1}],\"x\":[]}");
    std::string rows = std::to_string(json_diff_count());
    for (int i = 0; i < json_diff_count(); i++) rows += std::string(" ") + json_diff_field(i, "path");
    add("diff", rows);
    for (const char *q : {"$.rows[?.n > 2].s", "$.rows | map(.n)", "$.rows | length", "$[0]"}) {
        json_query(q);
        add("query", json_query_raw());
    }
    return r;
}

// A loaded document is read in the reader's own form until something needs
// the mutable one: every reader gives the same bytes in both forms, and
// edits after a load (a large in-place load too, whose text pages the copy
// gives back) change exactly what they name.
TEST_F(Load, ReadersGiveTheSameInBothForms) {
    std::string big = "{\"rows\":[";
    for (int i = 0; i < 120000; i++)
        big += (i ? "," : "") + std::string("{\"n\":") + std::to_string(i) + ",\"s\":\"s\\u00e9\\n" +
               std::to_string(i) + "\",\"r\":" + std::to_string(i) + ".25}";
    big += "],\"x\":[[],{}]}";
    const std::string texts[] = {"{\"rows\":[{\"n\":1,\"s\":\"a\"},{\"n\":3,\"s\":\"b\\u0000c\"}],\"x\":[]}",
                                 "[1,\"s\",null]", "\"s\"", big, kr_deep_mixed(1000000, "\"s\"")};
    for (const std::string &text : texts) {
        std::string label = text.substr(0, 30);
        write_file(text);
        for (int route = 0; route < 2; route++) {
            if (route == 0) KR_LOAD(text.c_str());
            else ASSERT_EQ(json_parse_file(path.c_str()), 0) << kr_test_error();
            bool deep = text.size() > 1000000 && text != big;
            std::string loaded = readings(deep);
            ASSERT_NE(kr_doc_mut(), nullptr);
            EXPECT_EQ(readings(deep), loaded) << label;
        }
        if (text == big) {
            ASSERT_EQ(json_set("$.rows[119999].s", "\"last\""), 0) << kr_test_error();
            EXPECT_STREQ(json_get("$.rows[119998].s"), "\"s\u00e9\\n119998\"");
            EXPECT_STREQ(json_get("$.rows[119999]"), "{\"n\":119999,\"s\":\"last\",\"r\":119999.25}");
            ASSERT_EQ(json_parse_file(path.c_str()), 0);
            ASSERT_EQ(json_delete("$.rows[0]"), 0) << kr_test_error();
            EXPECT_STREQ(json_get("$.rows[0].s"), "\"s\u00e9\\n1\"");
            EXPECT_STREQ(json_get("$.x"), "[[],{}]");
        }
    }
}

// Documents of half a megabyte and more live in mappings, and freed ones are
// kept for the next block of their size. Loads of equal-sized documents one
// after another, a second document beside the current one (diff, merge) and
// json_unload in between must each see only their own bytes.
TEST_F(Load, KeptBlocksServeOneDocumentAtATime) {
    auto records = [](char tag) {
        std::string t = "[";
        for (int i = 0; i < 70000; i++)
            t += (i ? ",\"" : "\"") + std::string(1, tag) + std::to_string(i) + "\"";
        return t + "]";
    };
    const std::string a = records('a'), b = records('b');
    ASSERT_GT(a.size(), (size_t)512 * 1024);
    write_file(b);
    for (int round = 0; round < 3; round++) {
        KR_LOAD(a.c_str());
        EXPECT_STREQ(json_get("$[69999]"), "\"a69999\"");
        ASSERT_EQ(json_parse_file(path.c_str()), 0) << kr_test_error();
        EXPECT_STREQ(json_get("$[0]"), "\"b0\"");
        EXPECT_EQ(minified(), b);
        // Both documents at once: the current one and the diff's target.
        ASSERT_EQ(json_diff(a.c_str()), 0) << kr_test_error();
        EXPECT_EQ(json_diff_count(), 10000);
        ASSERT_EQ(json_diff(b.c_str()), 0) << kr_test_error();
        EXPECT_EQ(json_diff_count(), 0);
        EXPECT_EQ(minified(), b);
        if (round == 1) json_unload();
    }
    json_unload();
    EXPECT_EQ(json_get("$")[0], '\0');
    KR_LOAD(a.c_str());
    EXPECT_EQ(minified(), a);
}

// ---- numbers kept as written ----

// Numbers that neither a 64-bit integer nor a finite double holds.
const char *const kBig = R"({"n":123456789012345678901,)"
                         R"("m":[1e400,-99999999999999999999999,18446744073709551616,-9223372036854775809,1.5,7]})";

// Every loader asked to keep such numbers keeps them, and only then: the
// loaders without the flag make doubles of them (or refuse 1e400), as
// json_parse always has.
TEST_F(Load, ExactNumbersComeBackAsWrittenFromEveryLoader) {
    write_file(kBig);
    // A pipe holding the text, read once.
    auto from_pipe = [](int flags) {
        int fds[2];
        if (pipe(fds) != 0 || write(fds[1], kBig, strlen(kBig)) != (ssize_t)strlen(kBig)) return -2;
        close(fds[1]);
        int rc = json_parse_fd_opts(fds[0], flags);
        close(fds[0]);
        return rc;
    };
    int file_fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(file_fd, 0);
    const struct {
        const char *what;
        std::function<int(int)> load;
    } loaders[] = {
        {"json_parse_opts", [&](int f) { return json_parse_opts(kBig, f); }},
        {"json_parse_file_opts", [&](int f) { return json_parse_file_opts(path.c_str(), f); }},
        {"json_parse_fd_opts (file)",
         [&](int f) {
             lseek(file_fd, 0, SEEK_SET);
             return json_parse_fd_opts(file_fd, f);
         }},
        {"json_parse_fd_opts (pipe)", from_pipe},
    };
    for (const auto &l : loaders) {
        KR_LOAD("[0]");
        ASSERT_EQ(l.load(KIVRANE_PARSE_EXACT_NUMBERS), 0) << l.what << ": " << kr_test_error();
        EXPECT_STREQ(json_format("minify"), kBig) << l.what;
        EXPECT_STREQ(json_get("$.m[3]"), "-9223372036854775809") << l.what;
        // Without the flag: the reader's rule.
        EXPECT_EQ(l.load(0), -1) << l.what;
        EXPECT_EQ(kr_test_error(), "parse error: number is infinity when parsed as double (line 1 col 33)") << l.what;
        EXPECT_STREQ(json_format("minify"), kBig) << l.what << ": a failed load keeps the document";
        EXPECT_EQ(l.load(64), -1);
        EXPECT_EQ(kr_test_error(), "unknown flags: 64") << l.what;
    }
    close(file_fd);
    const struct {
        const char *text, *plain, *exact;
    } numbers[] = {
        {"123456789012345678901", "123456789012345680000.0", "123456789012345678901"},
        {"[-99999999999999999999999]", "[-1e23]", "[-99999999999999999999999]"},
        {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "18446744073709552000.0", "18446744073709551616"},
        {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
        {"[0.1,1e308,-0.0]", "[0.1,1e308,-0.0]", "[0.1,1e308,-0.0]"},
    };
    for (const auto &c : numbers) {
        KR_LOAD(c.text);
        EXPECT_STREQ(json_format("minify"), c.plain) << c.text;
        ASSERT_EQ(json_parse_opts(c.text, KIVRANE_PARSE_EXACT_NUMBERS), 0) << c.text;
        EXPECT_STREQ(json_format("minify"), c.exact) << c.text;
    }
    EXPECT_EQ(json_parse_opts(nullptr, 1), -1);
    EXPECT_EQ(kr_test_error(), "null input");
    EXPECT_EQ(json_parse_file_opts("", 1), -1);
    EXPECT_EQ(kr_test_error(), "empty file path");
    EXPECT_EQ(json_parse_fd_opts(-1, 1), -1);
    EXPECT_EQ(kr_test_error(), "read failed: Bad file descriptor");
}

// The results of a query as one array, or its message.
std::string query_raw(const char *q) { return json_query(q) == 0 ? std::string(json_query_raw()) : kr_test_error(); }

// The entries of a diff against text: their count, then the first one's
// fields; or the message.
std::string diff_rows(const char *text) {
    if (json_diff(text) != 0) return kr_test_error();
    std::string s = std::to_string(json_diff_count());
    if (json_diff_count() == 0) return s;
    for (const char *f : {"type", "path", "a", "b"}) s = s + " " + json_diff_field(0, f);
    return s;
}

// What every reader of such a document makes of its numbers: numbers, in
// the texts they were written in.
TEST_F(Load, ExactNumbersAreNumbersToEveryReader) {
    const char *doc =
        R"({"n":123456789012345678901,"rows":[{"a":1e400,"b":-99999999999999999999999},{"a":5,"b":"x"}]})";
    auto load = [&](const char *text) {
        ASSERT_EQ(json_parse_opts(text, KIVRANE_PARSE_EXACT_NUMBERS), 0) << kr_test_error();
    };
    load("123456789012345678901");
    EXPECT_STREQ(json_root_type(), "number");
    load(doc);
    const struct {
        const char *what;
        std::function<std::string()> got;
        const char *want;
    } cases[] = {
        {"get", [] { return std::string(json_get("$.n")); }, "123456789012345678901"},
        {"get_text", [] { return std::string(json_get_text("$.rows[0].b")); }, "-99999999999999999999999"},
        {"sorted", [] { return std::string(json_format("sorted")); },
         R"({"n":123456789012345678901,"rows":[{"a":1e400,"b":-99999999999999999999999},{"a":5,"b":"x"}]})"},
        {"pretty", [] { return std::string(json_format("pretty")).substr(0, 32); },
         "{\n    \"n\": 123456789012345678901"},
        {"csv", [] { return std::string(json_to_csv("$.rows")); }, "a,b\n1e400,-99999999999999999999999\n5,x\n"},
        {"flatten", [] { return std::string(json_flatten()); },
         R"({"n":123456789012345678901,"rows[0].a":1e400,"rows[0].b":-99999999999999999999999,)"
         R"("rows[1].a":5,"rows[1].b":"x"})"},
        {"stats", [] { return std::string(json_stats_json()); },
         R"({"bytes":93,"depth":4,"keys":6,"numbers":4,"strings":1,"arrays":1,"objects":3})"},
        {"query", [] { return query_raw("$.rows[?.a > 1e300].b"); }, "[-99999999999999999999999]"},
        {"query order", [] { return query_raw("$.rows[?.a < 6].a"); }, "[5]"},
        {"query equal", [] { return query_raw("$[?.n == 123456789012345678901]").substr(0, 27); },
         "[{\"n\":123456789012345678901"},
        {"query field", [] { return json_query("$.n") == 0 ? json_query_field(0, "value") : kr_test_error(); },
         "123456789012345678901"},
        {"diff same", [] { return diff_rows(json_format("minify")); }, "0"},
        {"diff one digit",
         [] {
             return diff_rows(R"({"n":123456789012345678902,)"
                              R"("rows":[{"a":1e400,"b":-99999999999999999999999},{"a":5,"b":"x"}]})");
         },
         "1 changed $.n 123456789012345678901 123456789012345678902"},
        {"diff real",
         [] {
             return diff_rows(R"({"n":123456789012345678901.0,)"
                              R"("rows":[{"a":1e400,"b":-99999999999999999999999},{"a":5,"b":"x"}]})");
         },
         "1 changed $.n 123456789012345678901 123456789012345680000.0"},
        {"search", [] { return json_search("both", "9") == 0 ? std::to_string(json_search_count()) : kr_test_error(); },
         "0"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got(), c.want) << c.what;

    // Values read against the document keep their digits, in place or not.
    const struct {
        const char *path, *value;
    } sets[] = {
        {"$.n", "99999999999999999999"},    // over a scalar member: written in place where it can be
        {"$.k", "18446744073709551616"},    // a new member
        {"$.rows[0]", "[1e999,-1e999]"},    // an inserted element
        {"$.n", "7"},
        {"$.n", "-123456789012345678901234567890"},
    };
    for (const auto &s : sets) {
        ASSERT_EQ(json_set(s.path, s.value), 0) << s.path << ": " << kr_test_error();
        EXPECT_STREQ(json_get(s.path), s.value);
    }
    ASSERT_EQ(json_merge(R"({"p":{"q":1e999},"k":340282366920938463463374607431768211456})"), 0) << kr_test_error();
    EXPECT_STREQ(json_get("$.p.q"), "1e999");
    EXPECT_STREQ(json_get("$.k"), "340282366920938463463374607431768211456");
    ASSERT_EQ(json_diff(R"({"k":340282366920938463463374607431768211456})"), 0);
    for (int i = 0; i < json_diff_count(); i++) EXPECT_STRNE(json_diff_field(i, "path"), "$.k");

    // A document that did not come from such a loader reads values by the
    // strict rule.
    KR_LOAD("{}");
    ASSERT_EQ(json_set("$.k", "18446744073709551616"), 0);
    EXPECT_STREQ(json_get("$.k"), "18446744073709552000.0");
    EXPECT_EQ(json_set("$.k", "1e400"), -1);
    EXPECT_EQ(kr_test_error(), "value: number is infinity when parsed as double");
    ASSERT_EQ(json_from_csv("a\n123456789012345678901\n"), 0);
    EXPECT_STREQ(json_format("minify"), "[{\"a\":123456789012345680000.0}]");
}

// Deep documents are copied for the readers through their text: the
// numbers survive that too.
TEST_F(Load, ExactNumbersSurviveTheCopiesOfDeepDocuments) {
    const int depth = 200000;
    std::string text = std::string(depth, '[') + "123456789012345678901" + std::string(depth, ']');
    ASSERT_EQ(json_parse_opts(text.c_str(), KIVRANE_PARSE_EXACT_NUMBERS), 0) << kr_test_error();
    ASSERT_EQ(json_set("$[0]", "1e999"), 0) << kr_test_error(); // now in the editable form
    ASSERT_EQ(json_query("$[1]"), 0) << kr_test_error();
    std::string raw = json_query_raw();
    EXPECT_EQ(raw, "[" + std::string(depth - 1, '[') + "123456789012345678901" + std::string(depth - 1, ']') + "]");
    ASSERT_EQ(json_query("$[0]"), 0);
    EXPECT_STREQ(json_query_raw(), "[1e999]");
    std::string flat = json_flatten();
    EXPECT_EQ(flat.substr(flat.size() - 23), ":123456789012345678901}");
}

} // namespace

namespace {

class ReadStyles : public KrDocTest {};

// The flags a pipe's reader uses (the route takes no context).
int pipe_style;

TEST_F(ReadStyles, EachFlagTakesInWhatItNames) {
    const int BOM = KIVRANE_PARSE_BOM, COMMENTS = KIVRANE_PARSE_COMMENTS, JSON5 = KIVRANE_PARSE_JSON5;
    struct case_ {
        int style;
        const char *text, *doc, *message; // doc "" when the read fails with message
    } cases[] = {
        {0, "[1]", "[1]", ""},
        {0, "\xEF\xBB\xBF[1]", "", "parse error: UTF-8 byte order mark (BOM) is not supported (line 1 col 1)"},
        {BOM, "\xEF\xBB\xBF[1]", "[1]", ""},
        {BOM, "[1]", "[1]", ""},
        {COMMENTS, "// a note\n{\"a\":[1,2,],/* b */\"b\":2,}", "{\"a\":[1,2],\"b\":2}", ""},
        {COMMENTS, "{'a':1}", "", "parse error: unexpected character, expected a string key (line 1 col 2)"},
        {JSON5, "{a:'x',b:0x10,c:+1,d:.5,e:[1,],// c\n}", "{\"a\":\"x\",\"b\":16,\"c\":1,\"d\":0.5,\"e\":[1]}", ""},
        {JSON5, "[NaN]", "", ""}, // refused: no JSON text holds it (the reader's message)
        {JSON5, "\xEF\xBB\xBF[1]", "[1]", ""}, // its white space takes in a byte-order mark
        {BOM | JSON5, "\xEF\xBB\xBF{a:1}", "{\"a\":1}", ""},
        {BOM | KIVRANE_PARSE_EXACT_NUMBERS, "\xEF\xBB\xBF[123456789012345678901]", "[123456789012345678901]", ""},
        {64, "[1]", "", "unknown flags: 64"},
    };
    for (const auto &c : cases) {
        KR_LOAD("\"before\"");
        int rc = json_parse_opts(c.text, c.style);
        std::string err = kr_test_error();
        EXPECT_EQ(rc, *c.doc ? 0 : -1) << c.text << " as " << c.style << ": " << err;
        if (*c.doc) {
            EXPECT_STREQ(json_format("minify"), c.doc) << c.text;
        } else {
            if (*c.message) {
                EXPECT_EQ(err, c.message) << c.text;
            }
            EXPECT_STREQ(json_format("minify"), "\"before\"") << c.text; // the document stays
        }
        // The descriptor loader reads the same way, from a file (in place) and from a pipe.
        FILE *f = tmpfile();
        fputs(c.text, f);
        fflush(f);
        rewind(f);
        EXPECT_EQ(json_parse_fd_opts(fileno(f), c.style), rc) << c.text;
        fclose(f);
        pipe_style = c.style;
        EXPECT_EQ(kr_test_through_pipe(c.text, [](int fd) { return json_parse_fd_opts(fd, pipe_style); }), rc) << c.text;
    }
    EXPECT_EQ(json_parse_opts(nullptr, KIVRANE_PARSE_BOM), -1);
    EXPECT_EQ(kr_test_error(), "null input");
}

} // namespace

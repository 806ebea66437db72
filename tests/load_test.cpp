// SPDX-License-Identifier: MIT
// Loading from files and descriptors: the in-place reads give the document
// and the messages json_parse gives for the same text.
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>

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
    std::string big = "{\"rows\":[";
    for (int i = 0; i < 200000; i++)
        big += (i ? "," : "") + std::string("{\"n\":") + std::to_string(i) + ",\"s\":\"caf\\u00e9\\n\\\"x\\\" \xe2\x82\xac\"}";
    big += "]}";
    const std::string texts[] = {
        "{\"a\":[1,2.5,\"x\"],\"b\":{\"c\":null}}",
        "  42  ",
        "\"\\u00e9\\n\\t\\\\ tail\"",
        big,                             // over 4 MiB: the mapped, page-returning load
        "[\"a\\nb\\nc\\u000a\", \"\\u00e9\\u00e9\", oops]", // escapes before the fault
        "{\"k\":\"v\"}\n\n  x",
        big.substr(0, big.size() - 1) + ",]",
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

} // namespace

namespace {

class ReadStyles : public KrDocTest {};

// The style a pipe's reader uses (the route takes no context).
const char *pipe_style;

TEST_F(ReadStyles, EachWordTakesInWhatItNames) {
    struct case_ {
        const char *style, *text, *doc, *message; // doc "" when the read fails with message
    } cases[] = {
        {nullptr, "[1]", "[1]", ""},
        {"", "\xEF\xBB\xBF[1]", "", "parse error: UTF-8 byte order mark (BOM) is not supported (line 1 col 1)"},
        {"bom", "\xEF\xBB\xBF[1]", "[1]", ""},
        {"bom", "[1]", "[1]", ""},
        {"comments", "// a note\n{\"a\":[1,2,],/* b */\"b\":2,}", "{\"a\":[1,2],\"b\":2}", ""},
        {"comments", "{'a':1}", "", "parse error: unexpected character, expected a string key (line 1 col 2)"},
        {"json5", "{a:'x',b:0x10,c:+1,d:.5,e:[1,],// c\n}", "{\"a\":\"x\",\"b\":16,\"c\":1,\"d\":0.5,\"e\":[1]}", ""},
        {"json5", "[NaN]", "", ""}, // refused: no JSON text holds it (the reader's message)
        {"json5", "\xEF\xBB\xBF[1]", "[1]", ""}, // its white space takes in a byte-order mark
        {"bom,json5", "\xEF\xBB\xBF{a:1}", "{\"a\":1}", ""},
        {"Bom", "[1]", "", "unknown read style word: Bom (use bom|comments|json5)"},
        {"bom,", "[1]", "", "unknown read style word:  (use bom|comments|json5)"},
    };
    for (const auto &c : cases) {
        KR_LOAD("\"before\"");
        int rc = json_parse_opts(c.text, c.style);
        std::string err = kr_test_error();
        EXPECT_EQ(rc, *c.doc ? 0 : -1) << c.text << " as " << (c.style ? c.style : "NULL") << ": " << err;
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
    EXPECT_EQ(json_parse_opts(nullptr, "bom"), -1);
    EXPECT_EQ(kr_test_error(), "null input");
}

} // namespace

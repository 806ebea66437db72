// SPDX-License-Identifier: MIT
// The document written to a descriptor: the same bytes as json_format and as
// yyjson's own writer wherever those can print, in every printing style.
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "features/format.h"
#include "support.h"
#include "kivrane_stream.h"

namespace {

// What json_write_fd(fd, style) wrote, through a memory file; its result in *rc.
std::string written(const char *style, int *rc) {
    int fd = memfd_create("kr_print", 0);
    if (fd < 0) return "<memfd failed>";
    *rc = json_write_fd(fd, style);
    std::string out = kr_test_file_text(fd);
    close(fd);
    return out;
}

std::string written_ok(const char *style) {
    // Starts at -2, neither success nor the -1 of a refused write, so a memory file that could not
    // be made also fails the check on rc.
    int rc = -2;
    std::string out = written(style, &rc);
    EXPECT_EQ(rc, 0) << style << ": " << kr_test_error();
    return out;
}

// yyjson's own text of the current document (or of its sorted copy).
std::string yyjson_text(yyjson_write_flag flags, bool sorted = false) {
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc_mut());
    // The sorted copy is an immutable document owned here, while the unsorted root belongs to the
    // loaded document; that is why two different yyjson writers are called below.
    yyjson_doc *copy = sorted ? kr_sorted_copy_doc(root) : nullptr;
    size_t len = 0;
    char *t = sorted ? yyjson_write(copy, flags, &len) : yyjson_mut_val_write_opts(root, flags, nullptr, &len, nullptr);
    std::string s = t ? std::string(t, len) : "<unwritable>";
    // With no allocator given, yyjson takes the text from malloc, so free releases it. Both this
    // and the next call accept NULL, which covers a failed write and the unsorted case.
    free(t);
    yyjson_doc_free(copy);
    return s;
}

// A pretty text (four spaces a level) with each level's indentation replaced
// by unit. Pretty text holds no raw line feed inside a string, so lines are
// the layout's own.
std::string reindent(const std::string &pretty, const std::string &unit) {
    std::string out;
    size_t i = 0;
    // One line per pass. With a tab as unit, "[\n    1\n]" becomes "[\n\t1\n]": the middle line's
    // four spaces make one level, the outer lines have none.
    while (i < pretty.size()) {
        size_t spaces = 0;
        while (i + spaces < pretty.size() && pretty[i + spaces] == ' ') spaces++;
        // An empty unit drops the indentation but keeps the line feeds, which is the layout
        // expected of indent=0.
        for (size_t l = 0; l < spaces / 4; l++) out += unit;
        i += spaces;
        size_t nl = pretty.find('\n', i);
        // The last line has no line feed. Pointing nl at the final byte makes the append below
        // stop at the end of the text and sets i to its size, ending the loop.
        if (nl == std::string::npos) nl = pretty.size() - 1;
        out.append(pretty, i, nl + 1 - i);
        i = nl + 1;
    }
    return out;
}

// Here n is a lower bound that counts the opening quote: n = 5 with piece "ab" grows 1, 3, 5 and
// ends at 6 bytes with the closing quote. The piece must be non-empty, or the loop would not end,
// and already escaped as JSON.
std::string long_string(size_t n, const std::string &piece) {
    std::string s = "\"";
    while (s.size() < n) s += piece;
    return s + "\"";
}

// Mixes integers and reals of varying length: the array begins 0,7919.5,15838.5,23757, as each
// index divisible by 3 stays whole and the others get ".5".
std::string numbers(size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; i++) s += (i ? "," : "") + std::to_string(i * 7919 % 100003) + (i % 3 ? ".5" : "");
    return s + "]";
}

// Documents with something for a printer to get wrong.
const std::vector<std::string> &documents() {
    // Built on the first call and then shared by reference, so the large texts are generated once
    // for both tests that walk the list.
    static const std::vector<std::string> docs = {
        "42", "-0.0", "0.1", "1e300", "-1.5e-10", "18446744073709551615", "-9223372036854775808",
        "123456789012345678901234567890", "true", "false", "null", "\"x\"", "\"\"",
        "{}", "[]", "[[]]", "[{}]", "{\"a\":{}}", "[{},[],{\"b\":[]}]",
        R"({"b":[1,{"d":[],"c":null}],"a":"x","":0})",
        R"({"b":1,"a":2,"b":3,"a":{"y":1,"x":2,"y":3}})",
        R"(["\u0000\b\f\n\r\t\"\\\/\u001f\u007f", "a\u2028b", "\ud83d\ude00"])",
        R"({"k\"ey":1,"k\\ey":2,"k\u0001":3,"k\/":4,"":5})",
        R"({"é":"漢字","😀":["ü",{"ß":"\u00e9"}],"Ω":"plain ascii"})",
        R"([0,-0,1.0,1e-7,5e-324,1.7976931348623157e308,9007199254740993,-1234567890123456789])",
        R"({"B":1,"a":2,"_":3,"10":4,"9":5,"1":6,"a\u0000b":7,"a":8})",
        kr_keyed_object(20000, true), numbers(100000), long_string(600000, "plain text "),
        kr_deep_mixed(500, "{\"z\":[],\"y\":{}}"),
        long_string(300000, "\\n\\u0001\\\"é😀 "),
    };
    return docs;
}

class PrintDoc : public KrDocTest {};

TEST_F(PrintDoc, SingleModesGiveJsonFormatsText) {
    for (const auto &doc : documents()) {
        KR_LOAD(doc.c_str());
        // Failure messages carry at most the first 60 bytes, since some documents run to hundreds
        // of kilobytes.
        std::string what = doc.substr(0, 60);
        // A null style must pick the same default layout in both functions.
        EXPECT_EQ(written_ok(nullptr), json_format(nullptr)) << what;
        for (const char *mode : {"pretty", "minify", "sorted"}) {
            std::string want = json_format(mode);
            // json_format reports failure as an empty string, so an empty reference text must stop
            // the test before it is compared.
            ASSERT_FALSE(want.empty()) << mode << " " << what << ": " << kr_test_error();
            EXPECT_EQ(written_ok(mode), want) << mode << " " << what;
            EXPECT_EQ(written_ok((std::string(mode) + ",newline").c_str()), want + "\n") << mode << " " << what;
        }
    }
}

TEST_F(PrintDoc, OtherStylesGiveYyjsonsLayout) {
    for (const auto &doc : documents()) {
        KR_LOAD(doc.c_str());
        std::string what = doc.substr(0, 60);
        std::string pretty = json_format("pretty");
        std::string sorted_pretty = yyjson_text(YYJSON_WRITE_PRETTY, true);
        // The table also fixes how words combine: order does not matter, repeats are accepted, an
        // indent or tab alone implies pretty, and sort-keys alone is pretty while "sorted" is
        // minified.
        struct {
            const char *style;
            std::string want;
        } cases[] = {
            {"pretty,indent=2", yyjson_text(YYJSON_WRITE_PRETTY_TWO_SPACES)},
            {"indent=2,pretty", yyjson_text(YYJSON_WRITE_PRETTY_TWO_SPACES)},
            {"pretty,indent=4", pretty},
            {"indent=0", reindent(pretty, "")},
            {"pretty,indent=1", reindent(pretty, " ")},
            {"indent=8,newline", reindent(pretty, "        ") + "\n"},
            {"pretty,tab", reindent(pretty, "\t")},
            {"sort-keys", sorted_pretty},
            {"pretty,sort-keys,indent=2", yyjson_text(YYJSON_WRITE_PRETTY_TWO_SPACES, true)},
            {"tab,sort-keys", reindent(sorted_pretty, "\t")},
            {"minify,sort-keys", json_format("sorted")},
            {"sort-keys,minify,newline", std::string(json_format("sorted")) + "\n"},
            {"sorted,sort-keys,sorted", json_format("sorted")},
            {"pretty,pretty", pretty},
        };
        for (const auto &c : cases) EXPECT_EQ(written_ok(c.style), c.want) << c.style << " " << what;
    }
}

TEST_F(PrintDoc, StyleErrorsNameTheWord) {
    KR_LOAD("[1]");
    // The leading space belongs to this tail, so an empty word yields two spaces in a row. Words
    // are not trimmed either: "pretty, tab" is refused for " tab", its space included.
    const char *use = " (use pretty|minify|sorted|sort-keys|indent=0..8|tab|newline)";
    struct {
        const char *style;
        std::string message;
    } cases[] = {
        {"", std::string("unknown style word: ") + use},
        {"pretty,", std::string("unknown style word: ") + use},
        {",minify", std::string("unknown style word: ") + use},
        {"PRETTY", std::string("unknown style word: PRETTY") + use},
        {"pretty,sort", std::string("unknown style word: sort") + use},
        {"pretty, tab", std::string("unknown style word:  tab") + use},
        {"indent=9", "bad indent: indent=9 (use indent=0 to indent=8)"},
        {"indent=", "bad indent: indent= (use indent=0 to indent=8)"},
        {"indent=10", "bad indent: indent=10 (use indent=0 to indent=8)"},
        {"indent=-1", "bad indent: indent=-1 (use indent=0 to indent=8)"},
        {"pretty,minify", "style words conflict: pretty and minify"},
        {"sorted,pretty", "style words conflict: sorted and pretty"},
        {"minify,indent=2", "style words conflict: minify and indent=2"},
        {"tab,minify", "style words conflict: tab and minify"},
        {"indent=2,indent=3", "style words conflict: indent=2 and indent=3"},
        {"indent=2,tab", "style words conflict: indent=2 and tab"},
        {"sorted,tab", "style words conflict: sorted and tab"},
    };
    for (const auto &c : cases) {
        // Starting from 0 means the -1 must come from the call. The empty output shows that a bad
        // style is refused before anything is written.
        int rc = 0;
        EXPECT_EQ(written(c.style, &rc), "") << c.style;
        EXPECT_EQ(rc, -1) << c.style;
        EXPECT_EQ(kr_test_error(), c.message) << c.style;
        // The folder does not exist, so getting the style message instead of an error about the
        // path shows that the style is judged first.
        EXPECT_EQ(json_save_file("/nonexistent-folder/x.json", c.style), -1);
        EXPECT_EQ(kr_test_error(), c.message) << c.style;
    }
}

TEST_F(PrintDoc, NoDocumentAndBadDescriptors) {
    int rc = 0;
    EXPECT_EQ(written("pretty", &rc), "");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
    // A document is needed from here on; otherwise the missing document, not the descriptor, could
    // be what is reported.
    KR_LOAD("[1]");
    EXPECT_EQ(json_write_fd(-1, nullptr), -1);
    EXPECT_EQ(kr_test_error(), "bad file descriptor: -1");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Nothing opens a descriptor between this close and the write, so p[1] is a plausible number
    // that is no longer open.
    close(p[1]);
    EXPECT_EQ(json_write_fd(p[1], nullptr), -1);
    EXPECT_EQ(kr_test_error(), "bad file descriptor: " + std::to_string(p[1]));
    close(p[0]);
}

TEST_F(PrintDoc, WriteErrorsStopTheRoute) {
    // Larger than the write buffer, so the failure comes mid-walk.
    KR_LOAD(numbers(200000).c_str());
    // On Linux each write to this device fails with ENOSPC, which gives a full disk on demand.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(json_write_fd(full, "minify"), -1);
    EXPECT_EQ(kr_test_error(), "write failed: No space left on device");
    close(full);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With no reader left, a write fails with EPIPE and raises SIGPIPE, whose default action would
    // end the test process.
    close(p[0]);
    EXPECT_EQ(json_write_fd(p[1], "pretty"), -1);
    EXPECT_EQ(kr_test_error(), "write failed: Broken pipe");
    // A SIGPIPE that was blocked during the write and left pending would strike once unblocked, so
    // the caller must find none waiting.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    close(p[1]);
}

TEST_F(PrintDoc, ValuesYyjsonRefusesFailAsInJsonFormat) {
    // Only a host editing the document through kr_doc_mut can put these in.
    struct {
        const char *name;
        // Each maker allocates its value in the document it is given, so the value lives as long
        // as the array it is appended to.
        yyjson_mut_val *(*make)(yyjson_mut_doc *);
        // Null means no particular message is required; the outcome then only has to agree with
        // json_format.
        const char *message;
    } cases[] = {
        {"nan", [](yyjson_mut_doc *d) { return yyjson_mut_real(d, NAN); }, "cannot write JSON: nan or inf number is not allowed"},
        {"inf", [](yyjson_mut_doc *d) { return yyjson_mut_real(d, -INFINITY); }, "cannot write JSON: nan or inf number is not allowed"},
        {"bad utf-8", [](yyjson_mut_doc *d) { return yyjson_mut_strncpy(d, "a\xff", 2); }, "cannot write JSON: invalid utf-8 encoding in string"},
        {"lone surrogate", [](yyjson_mut_doc *d) { return yyjson_mut_strncpy(d, "\xed\xa0\x80", 3); }, nullptr},
    };
    for (const auto &c : cases) {
        // Reloaded for each case, because the value appended below stays in the document.
        KR_LOAD("{\"a\":[1]}");
        yyjson_mut_val *arr = yyjson_mut_obj_get(yyjson_mut_doc_get_root(kr_doc_mut()), "a");
        ASSERT_TRUE(yyjson_mut_arr_append(arr, c.make(kr_doc_mut())));
        for (const char *mode : {"pretty", "minify", "sorted"}) {
            std::string want = json_format(mode);
            int rc = 0;
            std::string got = written(mode, &rc);
            // json_format decides which branch applies: where it refuses, the descriptor writer
            // must return -1, and where it prints, the bytes must match. Output written before a
            // failure is not compared.
            if (want.empty()) {
                EXPECT_EQ(rc, -1) << c.name << " " << mode;
                if (c.message) {
                    EXPECT_EQ(kr_test_error(), c.message) << c.name;
                }
            } else {
                EXPECT_EQ(rc, 0) << c.name << " " << mode << ": " << kr_test_error();
                EXPECT_EQ(got, want) << c.name << " " << mode;
            }
        }
    }
}

TEST_F(PrintDoc, LoadedStringsRewrittenByTheHostAreCheckedAgain) {
    // A loaded string goes out unchecked only while the reader's mark says it
    // needs nothing; a host that writes other bytes into it must still meet
    // the writer's checks and escapes.
    struct {
        const char *bytes;
        size_t len;
        const char *want; // minified text, or NULL when it cannot be written
    } cases[] = {
        {"a\xff", 2, nullptr},
        {"a\"b\n", 4, "{\"a\":\"a\\\"b\\n\",\"b\":\"\u00e9\"}"},
        {"\xc3\xa9", 2, "{\"a\":\"\u00e9\",\"b\":\"\u00e9\"}"},
    };
    for (const auto &c : cases) {
        KR_LOAD("{\"a\":\"plain\",\"b\":\"\u00e9\"}");
        yyjson_mut_val *a = yyjson_mut_obj_get(yyjson_mut_doc_get_root(kr_doc_mut()), "a");
        // yyjson stores the pointer without copying, which is fine for string literals. The value
        // changes in place while "b" keeps its loaded string, so one document holds both kinds.
        ASSERT_TRUE(yyjson_mut_set_strn(a, c.bytes, c.len));
        int rc = 0;
        std::string got = written("minify", &rc);
        if (!c.want) {
            EXPECT_EQ(rc, -1) << c.bytes;
            EXPECT_EQ(kr_test_error(), "cannot write JSON: invalid utf-8 encoding in string");
        } else {
            EXPECT_EQ(rc, 0) << kr_test_error();
            EXPECT_EQ(got, c.want);
            EXPECT_EQ(got, json_format("minify"));
        }
    }
}

TEST_F(PrintDoc, OutputBeyondTheOutputBufferLimit) {
    // Some 80 MiB of text, which json_format refuses.
    KR_LOAD(("[" + long_string(70u << 20, "abcdefgh") + "," + long_string(30u << 20, "\\u00e9\\n") + "]").c_str());
    EXPECT_STREQ(json_format("minify"), "");
    // json_format has just given nothing for this document, so yyjson's own writer supplies the
    // reference text.
    std::string want = yyjson_text(YYJSON_WRITE_NOFLAG);
    // The first string prints at about 70 MiB. In the second, each 8-byte piece prints as 4 bytes,
    // two for the letter and two for the escaped line feed, so 30 MiB becomes about 15 and the
    // total about 85.
    ASSERT_GT(want.size(), (size_t)80 << 20);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of this size.
    EXPECT_TRUE(written_ok("minify") == want);
    EXPECT_TRUE(written_ok("pretty") == yyjson_text(YYJSON_WRITE_PRETTY));
}

} // namespace

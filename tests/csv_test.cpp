// SPDX-License-Identifier: MIT
// CSV export of an array of objects and CSV import into a new document.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "kivrane_doc.h"
#include "kivrane_stream.h"
#include "support.h"
#include "features/csv.h"

namespace {

class Csv : public KrDocTest {};

// The current document as minified JSON (reals keep their point: 1.0).
std::string doc_text() {
    char *t = yyjson_mut_write(kr_doc_mut(), 0, nullptr);
    std::string s = t ? t : "(unwritable)";
    free(t);
    return s;
}

// What a descriptor route writes, read back from a file of its own.
struct written {
    long long rc;
    std::string text;
};
template <typename F> written to_file(F route) {
    char name[] = "/tmp/kr_csv_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    unlink(name);
    written w{route(fd), ""};
    w.text = kr_test_file_text(fd);
    close(fd);
    return w;
}
written csv_fd(const char *path, int flags = 0) {
    return to_file([&](int fd) { return json_to_csv_fd(fd, path, flags); });
}

std::string keys(size_t n, size_t from = 0) {
    std::string s = "{";
    for (size_t i = 0; i < n; i++) s += (i ? ",\"k" : "\"k") + std::to_string(from + i) + "\":" + std::to_string(i);
    return s + "}";
}

// ---- export ----

// Documents and their CSV text by the dialect written.
const struct {
    const char *doc, *csv;
} kExports[] = {
    {"[{\"a\":1,\"b\":\"x,y\"},{\"b\":true,\"c\":null}]", "a,b,c\n1,\"x,y\",\n,true,\n"},
    {"[{\"b\":1},{\"a\":2,\"b\":3}]", "b,a\n1,\n3,2\n"},
    {"[{\"n\":[1,\"q\"]}]", "n\n\"[1,\"\"q\"\"]\"\n"},
    {"[{\"s\":\" lead\"},{\"s\":\"a\\\"b\"}]", "s\n\" lead\"\n\"a\"\"b\"\n"},
    {"[]", ""},
    {"[1,2,3]", "\n\n\n"},
    {"[{},{}]", "\n\n"},
    {"[{\"a\":1,\"b\":2,\"c\":3},7,{\"c\":4}]", "a,b,c\n1,2,3\n,,\n,,4\n"},
    // string quoting: edge spaces and line ends quote, inner space and tab do not
    {"[{\"s\":\"trail \"},{\"s\":\"a\\nb\"},{\"s\":\"a\\rb\"},{\"s\":\"a b\"},{\"s\":\"\\tt\\t\"},{\"s\":\" \"}]",
     "s\n\"trail \"\n\"a\nb\"\n\"a\rb\"\na b\n\tt\t\n\" \"\n"},
    // the empty string, null and a missing member are one empty cell
    {"[{\"e\":\"\",\"f\":1},{\"e\":null},{\"f\":2}]", "e,f\n,1\n,\n,2\n"},
    // numbers as stored: reals by %.17g, integers in full
    {"[{\"n\":0.1},{\"n\":3.0},{\"n\":1e21},{\"n\":-5},{\"n\":18446744073709551615},{\"n\":-9223372036854775808}]",
     "n\n0.10000000000000001\n3\n1e+21\n-5\n18446744073709551615\n-9223372036854775808\n"},
    {"[{\"t\":true,\"f\":false,\"o\":{\"k\":\"v\"},\"e\":[]}]", "t,f,o,e\ntrue,false,\"{\"\"k\"\":\"\"v\"\"}\",\"[]\"\n"},
    // a duplicate key makes one column; its cell is the first member's value
    {"[{\"d\":1,\"d\":2,\"x\":3}]", "d,x\n1,3\n"},
    // header names: comma, quote and line ends quote; spaces do not
    {"[{\"a,b\":1,\"q\\\"\":2,\"l\\nf\":3,\"c\\rr\":4,\" sp \":5}]",
     "\"a,b\",\"q\"\"\",\"l\nf\",\"c\rr\", sp \n1,2,3,4,5\n"},
    // strings end at a NUL byte
    {"[{\"z\":\"ab\\u0000cd\"}]", "z\nab\n"},
};

TEST_F(Csv, ExportWritesTheDialect) {
    for (const auto &c : kExports) {
        KR_LOAD(c.doc);
        EXPECT_EQ(std::string(json_to_csv("$")), c.csv) << c.doc;
        EXPECT_STREQ(json_last_error(), "") << c.doc;
    }
}

TEST_F(Csv, ExportFollowsThePathAndNamesItInErrors) {
    KR_LOAD("{\"items\":[{\"id\":1},{\"id\":2}],\"o\":{}}");
    EXPECT_STREQ(json_to_csv("$.items"), "id\n1\n2\n");
    struct {
        const char *path, *message;
    } cases[] = {
        {nullptr, "path $ is not an array"},   {"", "path $ is not an array"},
        {"$", "path $ is not an array"},       {"$.o", "path $.o is not an array"},
        {"$.nope", "path $.nope is not an array"}, {"$.items[0]", "path $.items[0] is not an array"},
        {"items", "path must start with '$': items"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(json_to_csv(c.path), "") << (c.path ? c.path : "(null)");
        EXPECT_EQ(kr_test_error(), c.message);
    }
    kr_doc_reset();
    EXPECT_STREQ(json_to_csv("$"), "");
    EXPECT_EQ(kr_test_error(), "no document loaded");
}

TEST_F(Csv, ExportKeepsTheFirst256DistinctKeysAndSaysHowManyItLeftOut) {
    // In one object, and spread over several: the 257th key and later get no
    // column, and the call says so while it succeeds.
    const struct {
        std::string doc;
        const char *warning;
    } cases[] = {
        {"[" + keys(300) + "]", "csv has more than 256 columns: 44 keys left out"},
        {"[" + keys(200) + "," + keys(100, 200) + "]", "csv has more than 256 columns: 44 keys left out"},
        {"[" + keys(256) + "," + keys(257) + "]", "csv has more than 256 columns: 1 key left out"},
        {"[" + keys(256) + "," + keys(256) + ",{\"k0\":1}]", ""},
        {"[" + keys(100) + "," + keys(156, 100) + "]", ""},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc.c_str());
        std::string csv = json_to_csv("$");
        EXPECT_EQ(kr_test_error(), c.warning) << c.doc.substr(0, 40);
        std::string header = csv.substr(0, csv.find('\n'));
        EXPECT_EQ(std::count(header.begin(), header.end(), ','), 255);
        EXPECT_EQ(header.substr(header.rfind(',') + 1), "k255");
        EXPECT_EQ(csv.find("k256"), std::string::npos);
        // The first row's last cell is k255's, or empty where k255 is elsewhere.
        std::string row = csv.substr(header.size() + 1, csv.find('\n', header.size() + 1) - header.size() - 1);
        EXPECT_EQ(std::count(row.begin(), row.end(), ','), 255) << row;
        // The uncapped route writes every column and no warning.
        written w = csv_fd("$");
        EXPECT_EQ(kr_test_error(), "");
        std::string all = w.text.substr(0, w.text.find('\n'));
        EXPECT_EQ((size_t)std::count(all.begin(), all.end(), ','), 255 + (*c.warning ? std::stoul(c.warning + 30) : 0));
    }
}

TEST_F(Csv, ExportMatchesLongKeysByTheWholeKey) {
    std::string a(300, 'a'), b = std::string(299, 'a') + "b";
    std::string doc = "[{\"" + a + "\":1},{\"" + a + "\":2,\"" + b + "\":3}]";
    KR_LOAD(doc.c_str());
    // Both keys share the cut name, yet each column keeps its own cells.
    std::string name(255, 'a');
    EXPECT_EQ(std::string(json_to_csv("$")), name + "," + name + "\n1,\n2,3\n");
    // A key holding a NUL byte is named by its bytes before the NUL.
    KR_LOAD("[{\"a\\u0000b\":1,\"a\":2}]");
    EXPECT_STREQ(json_to_csv("$"), "a,a\n1,2\n");
}

TEST_F(Csv, ExportWritesDeepCellsAndStopsAtTheOutputLimit) {
    std::string deep = kr_deep_array(1000000);
    KR_LOAD(("[{\"d\":" + deep + "}]").c_str());
    EXPECT_EQ(std::string(json_to_csv("$")), "d\n\"" + deep + "\"\n");

    // 256 columns and 270000 rows of empty cells: more than 64 MiB of commas
    // from a document of half a megabyte.
    std::string wide = "[" + keys(256);
    for (int i = 0; i < 270000; i++) wide += ",0";
    KR_LOAD((wide + "]").c_str());
    EXPECT_STREQ(json_to_csv("$"), "");
    EXPECT_EQ(kr_test_error(), "output too large (>64MB)");
}

TEST_F(Csv, ExportOfUnwritableValues) {
    KR_LOAD("[{\"r\":0,\"a\":[1]},{\"r\":0}]");
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc_mut());
    yyjson_mut_val *first = yyjson_mut_arr_get(root, 0);
    yyjson_mut_obj_put(first, yyjson_mut_str(kr_doc_mut(), "r"), yyjson_mut_real(kr_doc_mut(), NAN));
    yyjson_mut_arr_append(yyjson_mut_obj_get(first, "a"), yyjson_mut_real(kr_doc_mut(), INFINITY));
    yyjson_mut_obj_put(yyjson_mut_arr_get(root, 1), yyjson_mut_str(kr_doc_mut(), "r"),
                       yyjson_mut_real(kr_doc_mut(), -INFINITY));
    kr_doc_changed();
    // A non-finite real prints as printf does; an array holding one stays empty.
    EXPECT_STREQ(json_to_csv("$"), "r,a\nnan,\n-inf,\n");
    EXPECT_EQ(kr_test_error(), "internal: json write failed");
}

// ---- export to a descriptor ----

TEST_F(Csv, DescriptorExportIsTheCappedTextWhereThatIsWhole) {
    for (const auto &c : kExports) {
        if (strstr(c.doc, "\\u0000")) continue; // the capped text ends strings there
        KR_LOAD(c.doc);
        written w = csv_fd("$");
        EXPECT_EQ(w.text, c.csv) << c.doc;
        EXPECT_EQ(w.rc, (long long)yyjson_mut_arr_size(yyjson_mut_doc_get_root(kr_doc_mut()))) << c.doc;
        EXPECT_STREQ(json_last_error(), "") << c.doc;
    }
    KR_LOAD("{\"items\":[{\"id\":1},{\"id\":2}]}");
    EXPECT_EQ(csv_fd("$.items").text, "id\n1\n2\n");
}

TEST_F(Csv, DescriptorExportHasNoCeilings) {
    std::string a(300, 'a'), b = std::string(299, 'a') + "b";
    std::string cell(100000, 'x');
    cell[5000] = ',';
    struct {
        std::string doc, csv;
    } cases[] = {
        // every key a column, in first-seen order, in one object or spread over several
        {"[" + keys(300) + "]", ""},
        {"[" + keys(200) + "," + keys(100, 200) + "]", ""},
        // long keys named in full, and a NUL byte kept in names and strings
        {"[{\"" + a + "\":1},{\"" + a + "\":2,\"" + b + "\":3}]", a + "," + b + "\n1,\n2,3\n"},
        {"[{\"a\\u0000b\":\"x\\u0000y\",\"a\":2}]", std::string("a\0b,a\nx\0y,2\n", 12)},
        // a long cell whole
        {"[{\"c\":\"" + cell + "\"}]", "c\n\"" + cell + "\"\n"},
    };
    for (auto &c : cases) {
        if (c.csv.empty()) { // the 300 columns k0..k299 and one or two rows of their values
            std::string head, row1, row2;
            for (int i = 0; i < 300; i++) {
                head += (i ? ",k" : "k") + std::to_string(i);
                bool spread = c.doc.find("},{") != std::string::npos;
                row1 += (i ? "," : "") + (spread && i >= 200 ? "" : std::to_string(i));
                row2 += (i ? "," : "") + (i >= 200 ? std::to_string(i - 200) : "");
            }
            c.csv = head + "\n" + row1 + "\n" + (c.doc.find("},{") != std::string::npos ? row2 + "\n" : "");
        }
        KR_LOAD(c.doc.c_str());
        written w = csv_fd(nullptr);
        EXPECT_EQ(w.text, c.csv) << c.doc.substr(0, 80);
        EXPECT_STREQ(json_last_error(), "");
    }

    // More than the 64 MiB json_to_csv refuses, from half a megabyte.
    std::string wide = "[" + keys(256);
    for (int i = 0; i < 270000; i++) wide += ",0";
    KR_LOAD((wide + "]").c_str());
    written w = csv_fd("$");
    ASSERT_EQ(w.rc, 270001) << kr_test_error();
    std::string head, first;
    for (int i = 0; i < 256; i++) {
        head += (i ? ",k" : "k") + std::to_string(i);
        first += (i ? "," : "") + std::to_string(i);
    }
    std::string empty_row = std::string(255, ',') + "\n";
    ASSERT_EQ(w.text.size(), head.size() + first.size() + 2 + 270000 * empty_row.size());
    EXPECT_EQ(w.text.substr(0, head.size() + first.size() + 2), head + "\n" + first + "\n");
    EXPECT_EQ(w.text.substr(w.text.size() - empty_row.size()), empty_row);
}

TEST_F(Csv, DescriptorExportWritesShortestRealsOnRequest) {
    KR_LOAD("[{\"r\":34.99},{\"r\":0.1},{\"r\":3.0},{\"r\":1e21},{\"r\":-0.0},{\"r\":5e-324},{\"r\":-7},"
            "{\"r\":18446744073709551615},{\"r\":[0.1]},{\"r\":0}]");
    yyjson_mut_val *last = yyjson_mut_arr_get(yyjson_mut_doc_get_root(kr_doc_mut()), 9);
    yyjson_mut_obj_put(last, yyjson_mut_str(kr_doc_mut(), "r"), yyjson_mut_real(kr_doc_mut(), -INFINITY));
    kr_doc_changed();
    written w = csv_fd("$", KIVRANE_CSV_SHORTEST_REALS);
    EXPECT_EQ(w.text, "r\n34.99\n0.1\n3.0\n1e21\n-0.0\n5e-324\n-7\n18446744073709551615\n\"[0.1]\"\n-inf\n");
    EXPECT_EQ(w.rc, 10);
    // Without the flag the reals keep the form json_to_csv gives them.
    EXPECT_EQ(csv_fd("$").text, json_to_csv("$"));
}

TEST_F(Csv, DescriptorExportFailures) {
    KR_LOAD("{\"rows\":[{\"a\":1}],\"o\":{}}");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]); // no reader: the write fails with EPIPE, and no SIGPIPE kills the test
    int full = open("/dev/full", O_WRONLY);
    struct {
        int fd;
        const char *path;
        int flags;
        const char *message;
    } cases[] = {
        {1, "$.rows", 2, "unknown flags: 2"},
        {1, "$.o", 0, "path $.o is not an array"},
        {1, "rows", 0, "path must start with '$': rows"},
        {-1, "$.rows", 0, "bad file descriptor: -1"},
        {fds[1], "$.rows", 0, "write failed: Broken pipe"},
        {full, "$.rows", 0, "write failed: No space left on device"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_to_csv_fd(c.fd, c.path, c.flags), -1) << c.message;
        EXPECT_EQ(kr_test_error(), c.message);
    }
    close(fds[1]);
    if (full >= 0) close(full);

    // A cell no JSON text can hold stops the route and says where; json_to_csv
    // leaves it empty.
    KR_LOAD("[{\"a\":1},{\"a\":1,\"b\":[1]}]");
    yyjson_mut_val *arr = yyjson_mut_obj_get(yyjson_mut_arr_get(yyjson_mut_doc_get_root(kr_doc_mut()), 1), "b");
    yyjson_mut_arr_append(arr, yyjson_mut_real(kr_doc_mut(), NAN));
    kr_doc_changed();
    EXPECT_EQ(csv_fd("$").rc, -1);
    EXPECT_EQ(kr_test_error(), "row 2, column 2: the value has no JSON text (nan or inf number is not allowed)");
    EXPECT_STREQ(json_to_csv("$"), "a,b\n1,\n1,\n");

    kr_doc_reset();
    EXPECT_EQ(json_to_csv_fd(1, "$", 0), -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
}

// ---- import ----

TEST_F(Csv, FieldReaderTakesQuotesLineEndsAndTheEnd) {
    struct {
        std::string text;
        std::vector<std::string> fields; // then the position is at the end
    } cases[] = {
        {"a,b\n", {"a", "b"}},
        {"\"ab\"cd,x", {"abcd", "x"}},
        {"\"a,\"\"b\"\"\"\r\nc\rd", {"a,\"b\"", "c", "d"}},
        {"\"multi\nline\",", {"multi\nline"}},
        {"\"open, never closed\n", {"open, never closed\n"}},
        {"x\"y\",", {"x\"y\""}},
        {" sp ,", {" sp "}},
        {"", {}},
    };
    for (const auto &c : cases) {
        const char *p = c.text.c_str();
        char out[KR_CSV_FIELD_SIZE];
        for (const auto &want : c.fields) {
            const char *r = kr_csv_field(&p, out);
            EXPECT_EQ(r, p);
            EXPECT_EQ(std::string(out), want) << c.text;
        }
        EXPECT_EQ(*p, '\0') << c.text;
        // Past the end: further empty fields, the position stays.
        const char *end = p;
        memset(out, 'x', sizeof out);
        EXPECT_EQ(kr_csv_field(&p, out), end);
        EXPECT_STREQ(out, "");
    }
    // 300 bytes: the first 255 are kept, the rest is read past.
    std::string longf = std::string(300, 'z') + ",next";
    const char *p = longf.c_str();
    char out[KR_CSV_FIELD_SIZE];
    kr_csv_field(&p, out);
    EXPECT_EQ(std::string(out), std::string(255, 'z'));
    kr_csv_field(&p, out);
    EXPECT_STREQ(out, "next");
}

TEST_F(Csv, ImportTypesFieldsAndLaysOutRecords) {
    struct {
        std::string csv, doc;
    } cases[] = {
        {"a,b\n1,x\n", "[{\"a\":1,\"b\":\"x\"}]"},
        {"a,b\r\n1,x\r\n\r\n3,4", "[{\"a\":1,\"b\":\"x\"},{\"a\":3,\"b\":4}]"},
        {"a,b\r1,x\r", "[{\"a\":1,\"b\":\"x\"}]"},
        {"a,b,c\n1,2\n3,4,5\n6\n", "[{\"a\":1,\"b\":2,\"c\":3},{\"a\":4,\"b\":5,\"c\":6}]"},
        {"a,b\n1", "[{\"a\":1,\"b\":null}]"},
        {"x\n\"007\"\n", "[{\"x\":7}]"},
        {"x\n1.0\n1e3\n0x1A\n-2.5\n", "[{\"x\":1.0},{\"x\":1000.0},{\"x\":26.0},{\"x\":-2.5}]"},
        {"x\n 42\n+7\n42 \nTrue\nNULL\n-\n \n", "[{\"x\":42},{\"x\":7},{\"x\":\"42 \"},{\"x\":\"True\"},{\"x\":\"NULL\"},"
                                                "{\"x\":\"-\"},{\"x\":\" \"}]"},
        {"x\ntrue\nfalse\nnull\n\"\"\n", "[{\"x\":true},{\"x\":false},{\"x\":null},{\"x\":null}]"},
        // non-finite reals have no JSON text: their words stay strings
        {"x\nnan\nNaN\ninf\n-Infinity\n1e999\n", "[{\"x\":\"nan\"},{\"x\":\"NaN\"},{\"x\":\"inf\"},{\"x\":\"-Infinity\"},"
                                                  "{\"x\":\"1e999\"}]"},
        // beyond the signed range: unsigned up to 2^64-1, then a real
        {"x\n9223372036854775807\n9223372036854775808\n18446744073709551615\n18446744073709551616\n"
         "-9223372036854775808\n-9223372036854775809\n",
         "[{\"x\":9223372036854775807},{\"x\":9223372036854775808},{\"x\":18446744073709551615},"
         "{\"x\":18446744073709552000.0},{\"x\":-9223372036854775808},{\"x\":-9223372036854776000.0}]"},
        {"x\n\"a,\"\"b\"\"\"\n", "[{\"x\":\"a,\\\"b\\\"\"}]"},
        {"x,y\n\"two\nlines\",2\n", "[{\"x\":\"two\\nlines\",\"y\":2}]"},
        {"\n1\n", "[{\"\":1}]"},
        {"a,a\n1,2\n", "[{\"a\":1,\"a\":2}]"},
        {"\xEF\xBB\xBF" "a\n1\n", "[{\"a\":1}]"},
        {"a,\n1,2\n", "[{\"a\":1,\"\":2}]"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(json_from_csv(c.csv.c_str()), 0) << c.csv << ": " << kr_test_error();
        EXPECT_EQ(doc_text(), c.doc) << c.csv;
        EXPECT_STREQ(json_root_type(), "array");
    }
}

// A header of more names than the table holds is refused whole: its names
// past the 256th would be read as data, every later field one column off.
TEST_F(Csv, ImportRefusesAHeaderWiderThan256Columns) {
    auto names = [](int n, const char *end) {
        std::string h;
        for (int i = 0; i < n; i++) h += (i ? ",c" : "c") + std::to_string(i);
        return h + end;
    };
    auto values = [](int n) {
        std::string r;
        for (int i = 0; i < n; i++) r += (i ? ",v" : "v") + std::to_string(i);
        return r + "\n";
    };
    const struct {
        std::string csv;
        const char *error; // "" when it loads
    } cases[] = {
        {names(256, "\n") + values(256), ""},
        {names(256, "") , "csv has no data rows"},
        {names(256, ",") , "csv has no data rows"}, // an empty field ending the text is no name
        {names(257, "\n") + values(257), "csv header has more than 256 columns"},
        {names(256, ",\n") + values(256), "csv header has more than 256 columns"}, // an empty 257th name
        {names(300, "\n") + values(300), "csv header has more than 256 columns"},
        {names(258, "\n"), "csv header has more than 256 columns"},
        {names(300, "\r\n") + values(300), "csv header has more than 256 columns"},
    };
    for (const auto &c : cases) {
        KR_LOAD("{\"kept\":true}");
        int rc = json_from_csv(c.csv.c_str());
        EXPECT_EQ(kr_test_error(), c.error) << c.csv.substr(0, 40);
        if (*c.error) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(doc_text(), "{\"kept\":true}");
            continue;
        }
        ASSERT_EQ(rc, 0);
        yyjson_mut_val *rec = yyjson_mut_arr_get(yyjson_mut_doc_get_root(kr_doc_mut()), 0);
        EXPECT_EQ(yyjson_mut_obj_size(rec), 256u);
        EXPECT_STREQ(yyjson_mut_get_str(yyjson_mut_obj_get(rec, "c0")), "v0");
        EXPECT_STREQ(yyjson_mut_get_str(yyjson_mut_obj_get(rec, "c255")), "v255");
    }
    // The uncapped import has no such bound.
    std::string wide = names(300, "\n") + values(300);
    char name[] = "/tmp/kr_csv_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    ASSERT_EQ(write(fd, wide.data(), wide.size()), (ssize_t)wide.size());
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(json_from_csv_fd(fd, 0), 0) << kr_test_error();
    close(fd);
    EXPECT_STREQ(json_get("$[0].c299"), "\"v299\"");
    EXPECT_STREQ(json_get("$[0].c256"), "\"v256\"");
}

TEST_F(Csv, ImportKeepsBytesAndCutsLongFieldsWhereACharacterEnds) {
    // Control bytes and DEL are kept; a cut drops a character it would split,
    // since half a character is no UTF-8 (255 bytes of two-byte characters
    // would end in half of one).
    std::string e_acute = "\xC3\xA9";
    std::string wide;
    for (int i = 0; i < 200; i++) wide += e_acute;
    std::string csv = std::string(300, 'K') + ",b," + wide + "\n" + std::string(300, 'v') + ",\x01\x7f," + wide + "\n";
    ASSERT_EQ(json_from_csv(csv.c_str()), 0) << kr_test_error();
    yyjson_mut_val *rec = yyjson_mut_arr_get(yyjson_mut_doc_get_root(kr_doc_mut()), 0);
    EXPECT_EQ(yyjson_mut_get_str(yyjson_mut_obj_get(rec, std::string(255, 'K').c_str())), std::string(255, 'v'));
    EXPECT_STREQ(yyjson_mut_get_str(yyjson_mut_obj_get(rec, "b")), "\x01\x7f");
    std::string cut = wide.substr(0, 254);
    EXPECT_EQ(yyjson_mut_get_str(yyjson_mut_obj_get(rec, cut.c_str())), cut);
    // and the export gives the same bytes back
    EXPECT_EQ(std::string(json_to_csv("$")),
              std::string(255, 'K') + ",b," + cut + "\n" + std::string(255, 'v') + ",\x01\x7f," + cut + "\n");
}

TEST_F(Csv, ImportFailuresKeepTheDocument) {
    struct {
        const char *csv, *message;
    } cases[] = {
        {nullptr, "null csv"},
        {"", "empty csv (no header)"},
        {"\xEF\xBB\xBF", "empty csv (no header)"},
        {"\n", "empty csv (no header)"},
        {"\r\n", "empty csv (no header)"},
        {",", "empty csv (no header)"},
        {"\"\"", "empty csv (no header)"},
        {"a", "csv has no data rows"},
        {"a,b\n", "csv has no data rows"},
        {"a\n\n\r\n\r", "csv has no data rows"},
        {"a,\n", "csv has no data rows"},
        {"\n\n", "csv has no data rows"},
    };
    KR_LOAD("{\"kept\":true}");
    for (const auto &c : cases) {
        EXPECT_EQ(json_from_csv(c.csv), -1) << (c.csv ? c.csv : "(null)");
        EXPECT_EQ(kr_test_error(), c.message) << (c.csv ? c.csv : "(null)");
        EXPECT_EQ(doc_text(), "{\"kept\":true}");
    }
    kr_doc_reset();
    EXPECT_EQ(json_from_csv("a"), -1);
    EXPECT_FALSE(kr_doc_ensure()) << "a failed import loads nothing";
}

TEST_F(Csv, RoundTripTypesWhatLooksTyped) {
    KR_LOAD("[{\"s\":\"12\",\"t\":\"true\",\"n\":\"null\",\"e\":\"\",\"z\":null,\"a\":[1,{\"k\":\"v,w\"}],"
            "\"x\":\" pad \",\"r\":2.5,\"q\":\"say \\\"hi\\\"\",\"l\":\"l1\\nl2\"}]");
    std::string csv = json_to_csv("$");
    ASSERT_EQ(json_from_csv(csv.c_str()), 0) << kr_test_error();
    EXPECT_EQ(doc_text(), "[{\"s\":12,\"t\":true,\"n\":null,\"e\":null,\"z\":null,\"a\":\"[1,{\\\"k\\\":\\\"v,w\\\"}]\","
                          "\"x\":\" pad \",\"r\":2.5,\"q\":\"say \\\"hi\\\"\",\"l\":\"l1\\nl2\"}]");
    // A new document replaces the old one and is read at its own depth.
    EXPECT_STREQ(json_to_csv("$"), "s,t,n,e,z,a,x,r,q,l\n12,true,,,,\"[1,{\"\"k\"\":\"\"v,w\"\"}]\",\" pad \",2.5,"
                                   "\"say \"\"hi\"\"\",\"l1\nl2\"\n");
}

} // namespace

namespace {

// ---- import from a descriptor or a file ----

// The CSV text through a route that reads a descriptor: a file read in
// blocks, a pipe fed in pieces of chunk bytes by a thread of its own (so
// fields and line ends fall across reads anywhere), or a file by name.
enum csv_source { FILE_FD, TRICKLE, BY_NAME };
const char *const kSourceNames[] = {"a file", "a pipe fed in pieces", "a file by name"};

int from_csv(const std::string &csv, csv_source how, int flags = 0, size_t chunk = 7) {
    if (how == TRICKLE) {
        int fds[2];
        if (pipe(fds) != 0) return -2;
        std::thread feeder([&] {
            for (size_t at = 0; at < csv.size(); at += chunk)
                if (write(fds[1], csv.data() + at, std::min(chunk, csv.size() - at)) < 0) break;
            close(fds[1]);
        });
        int rc = json_from_csv_fd(fds[0], flags);
        feeder.join();
        close(fds[0]);
        return rc;
    }
    char name[] = "/tmp/kr_csv_in_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0 || write(fd, csv.data(), csv.size()) != (ssize_t)csv.size()) return -2;
    lseek(fd, 0, SEEK_SET);
    int rc = how == FILE_FD ? json_from_csv_fd(fd, flags) : json_from_csv_file(name, flags);
    close(fd);
    unlink(name);
    return rc;
}

class CsvIn : public KrDocTest, public ::testing::WithParamInterface<csv_source> {};

TEST_P(CsvIn, WellFormedTablesReadAsJsonFromCsvReadsThem) {
    const char *cases[] = {
        "a,b\n1,x\n",
        "a,b\r\n1,x\r\n\r\n3,4",
        "a,b\r1,x\r",
        "\xEF\xBB\xBF" "a\n1\n",
        "x\n\"007\"\n1.0\n1e3\n0x1A\n-2.5\n 42\n+7\n42 \nTrue\nNULL\n-\n \ntrue\nfalse\nnull\n\"\"\nnan\n-Infinity\n",
        "x\n9223372036854775808\n18446744073709551616\n-9223372036854775809\n",
        "x,y\n\"a,\"\"b\"\"\",\"two\nlines\"\n\"ab\"cd,\"\"\n",
        "\n1\n",
        "a,\n1,2\n",
        "id,name,price\n1,Trail tent,34.99\n2,\"Stove, small\",12\n3,caf\xC3\xA9,\n",
    };
    for (const char *csv : cases) {
        ASSERT_EQ(json_from_csv(csv), 0) << csv << ": " << kr_test_error();
        std::string want = doc_text();
        kr_doc_reset();
        ASSERT_EQ(from_csv(csv, GetParam()), 0) << csv << ": " << kr_test_error();
        EXPECT_EQ(doc_text(), want) << csv;
        EXPECT_STREQ(json_last_error(), "");
    }
}

TEST_P(CsvIn, ARecordIsOneLine) {
    struct {
        std::string csv, doc_or_error;
    } cases[] = {
        // short records get null; json_from_csv would take the next line's fields
        {"a,b,c\n1,2\n3,4,5\n6\n", "[{\"a\":1,\"b\":2,\"c\":null},{\"a\":3,\"b\":4,\"c\":5},{\"a\":6,\"b\":null,\"c\":null}]"},
        {"a,b\n1", "[{\"a\":1,\"b\":null}]"},
        // a line end inside quotes belongs to the field, in every form
        {"a,b\r\n\"l1\r\nl2\",2\r\n\"l3\rl4\nl5\",3\r\n", "[{\"a\":\"l1\\r\\nl2\",\"b\":2},{\"a\":\"l3\\rl4\\nl5\",\"b\":3}]"},
        {"a\n\n\r\n\r1\n\n", "[{\"a\":1}]"},
        // a long record is an error naming its line, counted across quoted line ends
        {"a,b\n1,2,3\n4,5\n", "csv line 2: 3 fields where the header has 2"},
        {"a,b\n1,2,\n", "csv line 2: 3 fields where the header has 2"},
        {"a,b\r\n\"x\r\ny\",2\r\n\r\n\"p\rq\",4,5,\"6\n\",7\r\n", "csv line 5: 5 fields where the header has 2"},
        // a quote never closed would swallow the rest of the text
        {"a,b\n1,2\n3,\"open\n4,5\n", "csv line 3, column 2: quoted field not closed"},
        {"\"a\n", "csv line 1, column 1: quoted field not closed"},
        // a NUL byte is text like any other
        {std::string("a,b\nx\0y,1\n", 10), "[{\"a\":\"x\\u0000y\",\"b\":1}]"},
    };
    for (const auto &c : cases) {
        KR_LOAD("{\"kept\":true}");
        int rc = from_csv(c.csv, GetParam());
        if (c.doc_or_error[0] == '[') {
            ASSERT_EQ(rc, 0) << c.csv << ": " << kr_test_error();
            EXPECT_EQ(doc_text(), c.doc_or_error) << c.csv;
        } else {
            EXPECT_EQ(rc, -1) << c.csv;
            EXPECT_EQ(kr_test_error(), c.doc_or_error) << c.csv;
            EXPECT_EQ(doc_text(), "{\"kept\":true}");
        }
    }
}

TEST_P(CsvIn, HasNoColumnOrFieldLimit) {
    // 300 columns; fields of a megabyte, one of them quoted and full of
    // doubled quotes and line ends that fall across reads.
    std::string header, row;
    for (int i = 0; i < 300; i++) {
        header += (i ? ",c" : "c") + std::to_string(i);
        row += (i ? "," : "") + std::to_string(i);
    }
    std::string plain(1 << 20, 'p'), quoted;
    for (int i = 0; i < 100000; i++) quoted += i % 3 ? "ab\"\"" : "\r\n";
    std::string want_quoted;
    for (int i = 0; i < 100000; i++) want_quoted += i % 3 ? "ab\"" : "\r\n";
    std::string csv = header + ",big,quoted\n" + row + "," + plain + ",\"" + quoted + "\"\n" + row + ",,\n";
    ASSERT_EQ(from_csv(csv, GetParam(), 0, 65537), 0) << kr_test_error();
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc_mut());
    ASSERT_EQ(yyjson_mut_arr_size(root), 2u);
    yyjson_mut_val *rec = yyjson_mut_arr_get(root, 0);
    EXPECT_EQ(yyjson_mut_obj_size(rec), 302u);
    EXPECT_EQ(yyjson_mut_get_sint(yyjson_mut_obj_get(rec, "c299")), 299);
    EXPECT_EQ(yyjson_mut_get_str(yyjson_mut_obj_get(rec, "big")), plain);
    yyjson_mut_val *q = yyjson_mut_obj_get(rec, "quoted");
    EXPECT_EQ(std::string(yyjson_mut_get_str(q), yyjson_mut_get_len(q)), want_quoted);
    // The descriptor export writes it back as it came.
    written w = csv_fd("$");
    EXPECT_EQ(w.text, header + ",big,quoted\n" + row + "," + plain + ",\"" + quoted + "\"\n" + row + ",,\n");
}

TEST_P(CsvIn, FlagsKeepTextAndRenameRepeatedNames) {
    struct {
        std::string csv;
        int flags;
        std::string doc_or_error;
    } cases[] = {
        {"zip,n,e,t,z\n02134,1.5,,true,null\n7\n", KIVRANE_CSV_STRINGS,
         "[{\"zip\":\"02134\",\"n\":\"1.5\",\"e\":\"\",\"t\":\"true\",\"z\":\"null\"},"
         "{\"zip\":\"7\",\"n\":null,\"e\":null,\"t\":null,\"z\":null}]"},
        {"a,b,a\n1,2,3\n", 0, "csv line 1: duplicate column name \"a\" (columns 1 and 3)"},
        {",\n1,2\n", 0, "csv line 1: duplicate column name \"\" (columns 1 and 2)"},
        {"a,b,a\n1,2,3\n", KIVRANE_CSV_RENAME_DUPLICATES, "[{\"a\":1,\"b\":2,\"a_2\":3}]"},
        // a name the header holds already is skipped over
        {"a,a,a_2,a\n1,2,3,4\n", KIVRANE_CSV_RENAME_DUPLICATES, "[{\"a\":1,\"a_3\":2,\"a_2\":3,\"a_4\":4}]"},
        {",\n1,2\n", KIVRANE_CSV_RENAME_DUPLICATES | KIVRANE_CSV_STRINGS, "[{\"\":\"1\",\"_2\":\"2\"}]"},
        {"a\n1\n", 64, "unknown flags: 64"},
        // wide headers: twenty of one name and one already called x_3, then one repeated far apart
        {"x,x,x,x,x,x,x,x,x,x,x,x,x,x,x,x,x,x,x,x,x_3\n" + std::string(20, ',') + "1\n", KIVRANE_CSV_RENAME_DUPLICATES,
         "[{\"x\":null,\"x_2\":null,\"x_4\":null,\"x_5\":null,\"x_6\":null,\"x_7\":null,\"x_8\":null,\"x_9\":null,"
         "\"x_10\":null,\"x_11\":null,\"x_12\":null,\"x_13\":null,\"x_14\":null,\"x_15\":null,\"x_16\":null,"
         "\"x_17\":null,\"x_18\":null,\"x_19\":null,\"x_20\":null,\"x_21\":null,\"x_3\":1}]"},
        {"c0,c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11,c12,c13,c14,c15,c16,c17,c18,c5\n1\n", 0,
         "csv line 1: duplicate column name \"c5\" (columns 6 and 20)"},
    };
    for (const auto &c : cases) {
        KR_LOAD("{\"kept\":true}");
        int rc = from_csv(c.csv, GetParam(), c.flags);
        if (c.doc_or_error[0] == '[') {
            ASSERT_EQ(rc, 0) << c.csv << ": " << kr_test_error();
            EXPECT_EQ(doc_text(), c.doc_or_error) << c.csv;
        } else {
            EXPECT_EQ(rc, -1) << c.csv;
            EXPECT_EQ(kr_test_error(), c.doc_or_error) << c.csv;
            EXPECT_EQ(doc_text(), "{\"kept\":true}");
        }
    }
}

TEST_P(CsvIn, FieldsReadAlikeWhereverTheyLieInTheText) {
    // The reader scans many bytes at a time: each shape of field, pushed
    // along by a run of len bytes so that its quotes and line ends fall at
    // every place of a block and in the last bytes of the text, reads the
    // same, and the line ends inside it count for the lines after it; with
    // the comma and with another delimiter (the tab), every comma of the
    // table below then being a tab.
    struct {
        std::string (*raw)(const std::string &run);
        std::string (*value)(const std::string &run);
        int lines; // line ends inside the field
    } shapes[] = {
        {[](const std::string &x) { return x; }, [](const std::string &x) { return x; }, 0},
        {[](const std::string &x) { return "\"" + x + "\""; }, [](const std::string &x) { return x; }, 0},
        {[](const std::string &x) { return "\"" + x + "\"\"q\"\"" + x + "\""; },
         [](const std::string &x) { return x + "\"q\"" + x; }, 0},
        {[](const std::string &x) { return "\"\"\"" + x + "\"\"\""; },
         [](const std::string &x) { return "\"" + x + "\""; }, 0},
        {[](const std::string &x) { return "\"" + x + "\r\n" + x + "\n\r" + x + ",\""; },
         [](const std::string &x) { return x + "\r\n" + x + "\n\r" + x + ","; }, 3},
        {[](const std::string &x) { return "\"" + x + "\"" + x; }, [](const std::string &x) { return x + x; }, 0},
        {[](const std::string &x) { return "u" + x + "\"" + x + "\"\""; },
         [](const std::string &x) { return "u" + x + "\"" + x + "\"\""; }, 0},
    };
    const char *ends[] = {"\n", "\r\n", "\r", ""};
    for (char d : {',', '\t'}) {
        auto delimited = [d](std::string s) {
            std::replace(s.begin(), s.end(), ',', d);
            return s;
        };
        for (size_t len = 0; len < 40; len++) {
            std::string run;
            for (size_t i = 0; i < len; i++) run += i % 7 == 3 ? "\xC3\xA9" : "x"; // and a two-byte character now and then
            for (size_t s = 0; s < sizeof shapes / sizeof *shapes; s++) {
                for (const char *end : ends) {
                    std::string csv = delimited("a,b\n1," + shapes[s].raw(run) + end);
                    int flags = KIVRANE_CSV_DELIMITER(d);
                    ASSERT_EQ(from_csv(csv, GetParam(), flags), 0) << csv << ": " << kr_test_error();
                    std::string want = delimited(shapes[s].value(run));
                    EXPECT_EQ(std::string(json_get_text("$[0].b")), want.empty() ? "null" : want) << csv;
                    if (!*end) continue;
                    EXPECT_EQ(from_csv(csv + delimited("1,2,3\n"), GetParam(), flags), -1) << csv;
                    EXPECT_EQ(kr_test_error(), "csv line " + std::to_string(3 + shapes[s].lines) +
                                                   ": 3 fields where the header has 2")
                        << csv;
                }
            }
        }
    }
}

// A JSON string as yyjson writes it: the quote, the backslash and the
// control characters escaped, the rest as it is.
std::string json_string(const std::string &s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        const char *esc = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\b' ? "\\b" : c == '\f' ? "\\f"
                        : c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
        char hex[8];
        if (!esc && c < 0x20) snprintf(hex, sizeof hex, "\\u%04X", c), esc = hex;
        if (esc) o += esc;
        else o += (char)c;
    }
    return o + "\"";
}

std::string printed(const char *style) {
    return to_file([&](int fd) { return (long long)json_write_fd(fd, style); }).text;
}

TEST_P(CsvIn, StringsPrintAsTheirJsonTextWhereverTheirEscapesLie) {
    // Names (and any string) found to hold nothing to escape are written as
    // they are, unlooked at: a byte that needs an escape, at every place of a
    // block and in the last bytes of the text, in quoted and unquoted fields
    // and in names, must still be escaped, in every style and through the
    // editable copy, as in the same values read from their JSON text.
    const std::string bytes[] = {"", "\"", "\\", "\t", "\x01", "\x1f", "\n", "\x7f", "\xC3\xA9", "\r\n"};
    const char *styles[] = {"minify", "pretty", "sorted", "minify,sort-keys"};
    for (size_t len = 0; len < 36; len++) {
        std::string run;
        for (size_t i = 0; i < len; i++) run += (char)('a' + i % 26);
        std::string csv = "\"" + run + "\"\"\",b," + run + "\n", want = "[";
        for (size_t i = 0; i < sizeof bytes / sizeof *bytes; i++) {
            const std::string &b = bytes[i];
            bool must_quote = b == "\"" || b.find('\n') != std::string::npos;
            std::string quoted = "\"";
            for (char c : run + b + "z") quoted += c == '"' ? "\"\"" : std::string(1, c);
            quoted += "\"";
            // one field as it comes, one quoted, one with the byte last
            std::string last = "\"" + run + (b == "\"" ? "\"\"" : b) + "\"";
            csv += (must_quote ? quoted : run + b + "z") + "," + quoted + "," + last + "\n";
            want += std::string(i ? "," : "") + "{" + json_string(run + "\"") + ":" + json_string(run + b + "z") +
                    ",\"b\":" + json_string(run + b + "z") + "," + json_string(run) + ":" + json_string(run + b) + "}";
        }
        want += "]";
        if (!len) continue; // an empty name repeats the last column's
        ASSERT_EQ(json_parse(want.c_str()), 0) << want << ": " << kr_test_error();
        std::string reference[4];
        for (int s = 0; s < 4; s++) reference[s] = printed(styles[s]);
        ASSERT_EQ(from_csv(csv, GetParam()), 0) << csv << ": " << kr_test_error();
        for (int s = 0; s < 4; s++) EXPECT_EQ(printed(styles[s]), reference[s]) << styles[s] << ": " << csv;
        EXPECT_EQ(doc_text(), want) << csv;
        for (int s = 0; s < 4; s++) EXPECT_EQ(printed(styles[s]), reference[s]) << styles[s] << " once editable: " << csv;
    }
}

TEST_P(CsvIn, NumbersReadAsTheCLibraryReadsThem) {
    // Integers and reals are read without the C library where their form
    // allows; the values are its values, bit for bit, and the subtypes too.
    std::vector<std::string> texts = {
        "0", "-0", "7", "-7", "007", "999999999999999999", "-999999999999999999", "1000000000000000000",
        "9223372036854775807", "-9223372036854775808", "9223372036854775808", "18446744073709551615",
        "0.1", "-0.0", "0.30000000000000004", "1.0000000000000002", "123456789012345.6", "12345678901234.56",
        "999999999999999.9", "9007199254740993.5", "0.0000000000000000000001", "0.00000000000000000000001",
        "-007.50", "5.", ".5", "+1.5", "1e5", "1.5E-3", "2.2250738585072011e-308", "4.9e-324", "1e-400", "01.5",
        "1.7976931348623157e308", "0x1p3", "1.5 ", " 1.5", "1.2.3", "1..2", "-.", "1e", "--1", "-",
    };
    uint64_t seed = 42;
    for (int i = 0; i < 3000; i++) {
        std::string t = (seed >> 60) & 1 ? "-" : "";
        for (int k = 0, n = 1 + (int)((seed >> 20) % 17); k < n; k++, seed = seed * 6364136223846793005ULL + 1)
            t += (char)('0' + (seed >> 33) % 10);
        t += '.';
        for (int k = 0, n = 1 + (int)((seed >> 24) % 23); k < n; k++, seed = seed * 6364136223846793005ULL + 1)
            t += (char)('0' + (seed >> 33) % 10);
        texts.push_back(t);
    }
    std::string csv = "x\n";
    for (const auto &t : texts) csv += t + "\n";
    ASSERT_EQ(from_csv(csv, GetParam()), 0) << kr_test_error();
    yyjson_mut_val *row = yyjson_mut_arr_get_first(yyjson_mut_doc_get_root(kr_doc_mut()));
    for (const auto &t : texts) {
        yyjson_mut_val *v = yyjson_mut_obj_get(row, "x");
        // The rule: a whole integer in range is signed, one beyond it up to
        // 2^64-1 unsigned, a whole finite real a real, anything else text.
        char *end;
        errno = 0;
        long long ll = strtoll(t.c_str(), &end, 10);
        bool whole = *end == '\0', sint = whole && errno != ERANGE;
        errno = 0;
        unsigned long long ull = strtoull(t.c_str(), &end, 10);
        bool uint = whole && !sint && ll == LLONG_MAX && errno != ERANGE;
        double d = strtod(t.c_str(), &end);
        if (sint) {
            EXPECT_TRUE(yyjson_mut_is_sint(v)) << t;
            EXPECT_EQ(yyjson_mut_get_sint(v), ll) << t;
        } else if (uint) {
            EXPECT_TRUE(yyjson_mut_is_uint(v)) << t;
            EXPECT_EQ(yyjson_mut_get_uint(v), ull) << t;
        } else if (*end == '\0' && isfinite(d)) {
            ASSERT_TRUE(yyjson_mut_is_real(v)) << t;
            double got = yyjson_mut_get_real(v);
            EXPECT_EQ(memcmp(&got, &d, sizeof d), 0) << t << ": " << got << " against " << d;
        } else {
            EXPECT_TRUE(yyjson_mut_is_str(v)) << t;
        }
        row = row->next;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, CsvIn, ::testing::Values(FILE_FD, TRICKLE, BY_NAME),
                         [](const ::testing::TestParamInfo<csv_source> &i) {
                             return std::string(i.param == FILE_FD ? "File" : i.param == TRICKLE ? "Pipe" : "ByName");
                         });

// Bytes that are not UTF-8 would make a document no JSON text can hold: every
// import refuses them where they come in, naming the line and the column.
TEST_F(Csv, ImportRefusesTextThatIsNotUtf8) {
    struct {
        std::string csv, error; // "" when the text is taken
    } cases[] = {
        {"name,city\nAnn,Z\xFCrich\n", "csv line 2, column 2: not valid UTF-8"},          // Latin-1
        {"n\xE4me,city\nAnn,Bern\n", "csv line 1, column 1: not valid UTF-8"},            // in a header name
        {"a,b\n\"x\ny\",1\n2,\"caf\xE9\"\n", "csv line 4, column 2: not valid UTF-8"},     // after a quoted line end
        {"a\n\xC0\x80\n", "csv line 2, column 1: not valid UTF-8"},                        // an overlong NUL
        {"a\n\xED\xA0\x80\n", "csv line 2, column 1: not valid UTF-8"},                    // a surrogate
        {"a\n\xF4\x90\x80\x80\n", "csv line 2, column 1: not valid UTF-8"},                // above U+10FFFF
        {"a\nok\xE2\x82\n", "csv line 2, column 1: not valid UTF-8"},                      // a character cut short
        {"a\n\xE2\x82\xAC \xF0\x9D\x84\x9E \xEF\xBF\xBF \xF4\x8F\xBF\xBF \xC2\x80\n", ""}, // the edges of UTF-8
    };
    for (const auto &c : cases) {
        for (int route = 0; route < 2; route++) {
            KR_LOAD("{\"kept\":true}");
            int rc = route ? from_csv(c.csv, FILE_FD) : json_from_csv(c.csv.c_str());
            if (c.error.empty()) {
                EXPECT_EQ(rc, 0) << c.csv << ": " << kr_test_error();
                EXPECT_NE(std::string(json_format("minify")), "") << "an imported document always prints";
                continue;
            }
            EXPECT_EQ(rc, -1) << c.csv;
            EXPECT_EQ(kr_test_error(), c.error) << c.csv << (route ? " (descriptor)" : "");
            EXPECT_EQ(doc_text(), "{\"kept\":true}");
        }
    }
}

TEST_F(Csv, ALargeImportKeepsEveryByteThroughItsEditableCopy) {
    // A large table lies in blocks of its own, which the editable copy gives
    // back as it copies them; the names that every record shares outlive the
    // values around them, so the copy exports the text it was read from.
    std::string csv = "id,name,note\n";
    for (int i = 0; csv.size() < (12u << 20); i++)
        csv += std::to_string(i) + ",name " + std::to_string(i) + ",\"a \"\"note\"\", line\nend " +
               std::to_string(i * 7) + "\"\n";
    ASSERT_EQ(from_csv(csv, FILE_FD), 0) << kr_test_error();
    ASSERT_EQ(json_set("$[0].id", "0"), 0) << kr_test_error();
    EXPECT_EQ(csv_fd("$").text, csv);
}

TEST_F(Csv, DescriptorImportFailures) {
    KR_LOAD("{\"kept\":true}");
    int dir = open("/tmp", O_RDONLY);
    struct {
        std::function<int()> call;
        const char *error;
    } cases[] = {
        {[] { return json_from_csv_fd(-1, 0); }, "bad file descriptor: -1"},
        {[dir] { return json_from_csv_fd(dir, 0); }, "read failed: Is a directory"},
        {[] { return json_from_csv_fd(0, 8); }, "unknown flags: 8"},
        {[] { return json_from_csv_file(nullptr, 0); }, "null path"},
        {[] { return json_from_csv_file("", 0); }, "empty file path"},
        {[] { return json_from_csv_file("/nonexistent/x.csv", 0); }, "cannot open file: /nonexistent/x.csv"},
        {[] { return json_from_csv_file("/tmp", 0); }, "cannot open file: /tmp"},
        {[] { return json_from_csv_file("/tmp", 8); }, "unknown flags: 8"},
        {[] { return from_csv("", FILE_FD); }, "empty csv (no header)"},
        {[] { return from_csv("\xEF\xBB\xBF", TRICKLE, 0, 1); }, "empty csv (no header)"},
        {[] { return from_csv("\"\"", FILE_FD); }, "empty csv (no header)"},
        {[] { return from_csv("a,b\n\n\r\n", FILE_FD); }, "csv has no data rows"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), -1) << c.error;
        EXPECT_EQ(kr_test_error(), c.error);
        EXPECT_EQ(doc_text(), "{\"kept\":true}");
    }
    if (dir >= 0) close(dir);
    // A byte-order mark that arrives a byte at a time is still one.
    ASSERT_EQ(from_csv("\xEF\xBB\xBF" "a\n1\n", TRICKLE, 0, 1), 0) << kr_test_error();
    EXPECT_EQ(doc_text(), "[{\"a\":1}]");
}

} // namespace

namespace {

// A table through the import typing fields as the JSON literals they are.
std::string json_typed(const std::string &csv) {
    if (from_csv(csv, FILE_FD, KIVRANE_CSV_JSON_TYPES) != 0) return "<" + kr_test_error() + ">";
    return doc_text();
}

TEST_F(Csv, JsonTypesKeepWhatNoJsonLiteralIs) {
    struct case_ {
        const char *field, *value;
    } cases[] = {
        {"007", "\"007\""},   {"+3", "\"+3\""},     {"0x1F", "\"0x1F\""}, {" 5", "\" 5\""},  {"5 ", "\"5 \""},
        {"1e400", "\"1e400\""}, {"NaN", "\"NaN\""}, {"Infinity", "\"Infinity\""}, {"True", "\"True\""},
        {".5", "\".5\""},     {"5.", "\"5.\""},     {"-", "\"-\""},       {"1.0", "1.0"},    {"-0", "0"}, // as json_parse reads it
        {"42", "42"},         {"-7", "-7"},         {"2.5e3", "2500.0"},  {"18446744073709551615", "18446744073709551615"},
        {"true", "true"},     {"false", "false"},   {"null", "null"},     {"", "null"},      {"\"\"\"x\"\"\"", "\"\\\"x\\\"\""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(json_typed(std::string("v,w\n") + c.field + ",1\n"), std::string("[{\"v\":") + c.value + ",\"w\":1}]")
            << c.field;
    }
    // A header alone is the export of no records; without the flag, an error still.
    EXPECT_EQ(json_typed("a,b\n"), "[]");
    EXPECT_EQ(from_csv("a,b\n", FILE_FD, 0), -1);
    EXPECT_EQ(kr_test_error(), "csv has no data rows");
    // The strings flag wins.
    ASSERT_EQ(from_csv("v\n7\n", FILE_FD, KIVRANE_CSV_JSON_TYPES | KIVRANE_CSV_STRINGS), 0);
    EXPECT_EQ(doc_text(), "[{\"v\":\"7\"}]");
}

TEST_F(Csv, FlatRecordsComeBackAsTheyWent) {
    const char *doc = R"([{"zip":"02134","n":1.5,"i":-3,"b":true,"z":null,"s":"a,\"b\"\nc","big":18446744073709551615},)"
                      R"({"zip":"0x1F","n":3.0,"i":0,"b":false,"z":null,"s":" lead","big":1e300}])";
    KR_LOAD(doc);
    FILE *f = tmpfile();
    ASSERT_EQ(json_to_csv_fd(fileno(f), "$", KIVRANE_CSV_SHORTEST_REALS | KIVRANE_CSV_RECORDS), 2) << kr_test_error();
    std::string csv = kr_test_file_text(fileno(f));
    fclose(f);
    EXPECT_EQ(json_typed(csv), doc) << csv;
    // What an empty field cannot tell apart: "" and a missing member come back null.
    KR_LOAD(R"([{"a":"","b":1},{"b":2}])");
    f = tmpfile();
    ASSERT_EQ(json_to_csv_fd(fileno(f), "$", KIVRANE_CSV_RECORDS), 2);
    csv = kr_test_file_text(fileno(f));
    fclose(f);
    EXPECT_EQ(json_typed(csv), R"([{"a":null,"b":1},{"a":null,"b":2}])");
}

TEST_F(Csv, RecordsOnlyExportNamesTheFirstElementThatIsNone) {
    for (const char *doc : {R"({"r":[{"a":1},{"a":2},3,[]]})", R"({"r":[{"a":1},{"a":2},"x"]})"}) {
        for (bool mut : {false, true}) {
            KR_LOAD(doc);
            if (mut) kr_doc_mut();
            FILE *f = tmpfile();
            EXPECT_EQ(json_to_csv_fd(fileno(f), "$.r", KIVRANE_CSV_RECORDS), -1);
            EXPECT_EQ(kr_test_error(), "element 2 is not an object");
            EXPECT_EQ(kr_test_file_text(fileno(f)), "");
            fclose(f);
        }
    }
    // json_to_csv keeps its empty line for such an element.
    KR_LOAD(R"([{"a":1},3])");
    EXPECT_STREQ(json_to_csv("$"), "a\n1\n\n");
}

} // namespace

namespace {

// ---- delimiters ----

// The export of the current document with the delimiter d, and its import.
written csv_with(char d, const char *path = "$") {
    return csv_fd(path, KIVRANE_CSV_SHORTEST_REALS | KIVRANE_CSV_RECORDS | KIVRANE_CSV_DELIMITER(d));
}
std::string read_with(char d, const std::string &csv) {
    if (from_csv(csv, FILE_FD, KIVRANE_CSV_JSON_TYPES | KIVRANE_CSV_DELIMITER(d)) != 0) return "<" + kr_test_error() + ">";
    return doc_text();
}

TEST_F(Csv, DelimiterSeparatesAndQuotesInBothDirections) {
    // Each table as the export writes it; the import reads it back to the
    // same values. A field holding the delimiter is quoted; a comma, where it
    // is not the delimiter, is a byte like any other.
    struct {
        char delim;
        const char *doc, *csv;
        const char *back; // what the import makes of csv, where it is not doc
    } cases[] = {
        {';', R"([{"a":1,"b":"x;y","c":"x,y"}])", "a;b;c\n1;\"x;y\";x,y\n", nullptr},
        {';', R"([{"a;b":"q\"","c":"l\nf"}])", "\"a;b\";c\n\"q\"\"\";\"l\nf\"\n", nullptr},
        {'\t', R"([{"a":"t\tab","b":"plain","c":"cr\rx"}])", "a\tb\tc\n\"t\tab\"\tplain\t\"cr\rx\"\n", nullptr},
        {'\t', R"([{"k\tv":2.5,"n":null,"s":"a,b \\ c"}])", "\"k\tv\"\tn\ts\n2.5\t\ta,b \\ c\n", nullptr},
        // the empty string exports as the empty field, which reads as null
        {'|', R"([{"p":"a|b","q":true},{"p":"","q":false}])", "p|q\n\"a|b\"|true\n|false\n",
         R"([{"p":"a|b","q":true},{"p":null,"q":false}])"},
        {' ', R"([{"x":"a b","y":-7}])", "x y\n\"a b\" -7\n", nullptr},
        {'\x1f', R"([{"u":"a\u001Fb","v":"c"}])", "u\x1fv\n\"a\x1f" "b\"\x1f" "c\n", nullptr},
        {',', R"([{"a":"x,y","b":"x;y"}])", "a,b\n\"x,y\",x;y\n", nullptr},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc);
        written w = csv_with(c.delim);
        EXPECT_GE(w.rc, 1) << c.doc;
        EXPECT_EQ(w.text, c.csv) << c.doc;
        EXPECT_EQ(read_with(c.delim, c.csv), c.back ? c.back : c.doc) << c.csv;
    }
    // The import splits at the delimiter alone, in the header as in records,
    // and a delimiter inside quotes belongs to the field.
    EXPECT_EQ(read_with(';', "a,b;c\n1,2;\"3;4\"\n"), R"([{"a,b":"1,2","c":"3;4"}])");
    EXPECT_EQ(read_with('\t', "a\tb\n1\t2\t3\n"), "<csv line 2: 3 fields where the header has 2>");
    EXPECT_EQ(read_with('\t', "a\tb\n\"x\t\n"), "<csv line 2, column 1: quoted field not closed>");
    EXPECT_EQ(read_with('|', "a|b\n1\n"), R"([{"a":1,"b":null}])");
    // KIVRANE_CSV_TSV is the tab; the comma named is the default.
    KR_LOAD(R"([{"a":"x\ty","b":"x,y"}])");
    EXPECT_EQ(csv_fd("$", KIVRANE_CSV_TSV).text, "a\tb\n\"x\ty\"\tx,y\n");
    EXPECT_EQ(csv_fd("$", KIVRANE_CSV_DELIMITER(',')).text, csv_fd("$").text);
    ASSERT_EQ(from_csv("a;b\n1;2\n", FILE_FD, KIVRANE_CSV_DELIMITER(',')), 0);
    EXPECT_EQ(doc_text(), R"([{"a;b":"1;2"}])");
    // The old typing and every string read alike with another delimiter.
    ASSERT_EQ(from_csv("a;b\n007;x\n", FILE_FD, KIVRANE_CSV_DELIMITER(';')), 0);
    EXPECT_EQ(doc_text(), R"([{"a":7,"b":"x"}])");
    ASSERT_EQ(from_csv("a;b\n007;\n", FILE_FD, KIVRANE_CSV_STRINGS | KIVRANE_CSV_DELIMITER(';')), 0);
    EXPECT_EQ(doc_text(), R"([{"a":"007","b":""}])");
}

TEST_F(Csv, FlatRecordsComeBackWithEveryDelimiter) {
    // Strings holding every delimiter tried, quotes, line ends and edge spaces.
    const char *doc = R"([{"zip":"02134","n":1.5,"i":-3,"b":true,"z":null,"s":"a,b;c|d\te f\u001Fg","q":"say \"hi\"\r\n",)"
                      R"("e":" lead ","big":18446744073709551615},)"
                      R"({"zip":"0x1F","n":3.0,"i":0,"b":false,"z":null,"s":"\t","q":";","e":"|","big":1e300}])";
    for (char d : {',', ';', '\t', '|', ' ', '\x1f', '#', '\x7f'}) {
        KR_LOAD(doc);
        written w = csv_with(d);
        ASSERT_EQ(w.rc, 2) << (int)d << ": " << kr_test_error();
        EXPECT_EQ(read_with(d, w.text), doc) << (int)d << ": " << w.text;
        // The table is one header line and two records: nothing unquoted splits.
        ASSERT_EQ(from_csv(w.text, FILE_FD, KIVRANE_CSV_STRINGS | KIVRANE_CSV_DELIMITER(d)), 0);
        EXPECT_STREQ(json_get("$[0].s"), R"("a,b;c|d\te f\u001Fg")") << (int)d;
    }
}

TEST_F(Csv, RefusedDelimitersFailBeforeAnythingIsReadOrWritten) {
    const unsigned char refused[] = {'"', '\n', '\r', 'a', 'z', 'A', 'Z', 'e', '0', '9', '+', '-', '.', 0x80, 0xC3, 0xFF};
    for (unsigned char d : refused) {
        char hex[8];
        snprintf(hex, sizeof hex, "0x%02X", d);
        std::string message = std::string("bad delimiter: byte ") + hex +
                              " (not the double quote, CR, LF, a letter, a digit, '+', '-', '.' or past 0x7F)";
        KR_LOAD(R"([{"a":1}])");
        written w = csv_fd("$", KIVRANE_CSV_RECORDS | KIVRANE_CSV_DELIMITER(d));
        EXPECT_EQ(w.rc, -1) << hex;
        EXPECT_EQ(w.text, "") << hex;
        EXPECT_EQ(kr_test_error(), message);
        EXPECT_EQ(json_last_error_code(), KIVRANE_ERR_ARGUMENT);
        for (csv_source how : {FILE_FD, BY_NAME}) {
            EXPECT_EQ(from_csv("a\n1\n", how, KIVRANE_CSV_JSON_TYPES | KIVRANE_CSV_DELIMITER(d)), -1) << hex;
            EXPECT_EQ(kr_test_error(), message);
            EXPECT_EQ(json_last_error_code(), KIVRANE_ERR_ARGUMENT);
            EXPECT_EQ(doc_text(), R"([{"a":1}])");
        }
    }
    // A handle's routes take it alike, and leave the default document be.
    kivrane_doc *d = kivrane_doc_new();
    ASSERT_NE(d, nullptr);
    FILE *in = tmpfile();
    fputs("a\tb\n\"x\ty\"\t2\n", in);
    rewind(in);
    ASSERT_EQ(kivrane_from_csv_fd(d, fileno(in), KIVRANE_CSV_TSV | KIVRANE_CSV_JSON_TYPES), 0) << kivrane_error(d);
    fclose(in);
    EXPECT_STREQ(kivrane_format(d, "minify"), R"([{"a":"x\ty","b":2}])");
    written w = to_file([&](int fd) { return kivrane_to_csv_fd(d, fd, "$", KIVRANE_CSV_DELIMITER(';')); });
    EXPECT_EQ(w.text, "a;b\nx\ty;2\n");
    EXPECT_EQ(kivrane_from_csv_file(d, "/dev/null", KIVRANE_CSV_DELIMITER('"')), -1);
    EXPECT_STREQ(kivrane_error(d), "bad delimiter: byte 0x22 (not the double quote, CR, LF, a letter, a digit, '+', "
                                   "'-', '.' or past 0x7F)");
    kivrane_doc_free(d);
    EXPECT_EQ(doc_text(), R"([{"a":1}])");
    // Bits past the delimiter's stay unknown flags.
    KR_LOAD(R"([{"a":1}])");
    EXPECT_EQ(csv_fd("$", 1 << 16).rc, -1);
    EXPECT_EQ(kr_test_error(), "unknown flags: 65536");
    EXPECT_EQ(from_csv("a\n1\n", FILE_FD, (1 << 16) | KIVRANE_CSV_TSV), -1);
    EXPECT_EQ(kr_test_error(), "unknown flags: 67840");
}

} // namespace

// ---- import written straight as JSON text ----

namespace {

// What json_from_csv_fd and then json_write_fd give for csv: the JSON text,
// or the message of the failure.
std::string via_document(const std::string &csv, int flags, const char *style) {
    kr_doc_reset();
    if (from_csv(csv, FILE_FD, flags) != 0) return "error: " + kr_test_error();
    written w = to_file([&](int fd) { return json_write_fd(fd, style); });
    return w.rc == 0 ? w.text : "error: " + kr_test_error();
}

// The same through json_from_csv_write_fd, csv given as its first cut bytes
// and the rest.
std::string straight(const std::string &csv, int flags, const char *style, size_t cut = 0) {
    EXPECT_EQ(json_parse("{\"kept\":1}"), 0);
    written w = to_file([&](int fd) {
        return json_from_csv_write_fd(fd, csv.data(), cut, csv.data() + cut, csv.size() - cut, style, flags);
    });
    std::string error = kr_test_error();
    EXPECT_EQ(doc_text(), "{\"kept\":1}") << "the current document is left alone";
    if (w.rc < 0) return "error: " + error;
    return w.text;
}

// Records of every shape the reader takes, about 150 bytes in all: quoted
// line ends of each kind, doubled quotes, delimiters inside quotes, blank
// lines between records, short records, several-byte characters.
const char kShapes[] =
    "1,plain,2.5\n"
    "2,\"two\nlines\",-3\r\n"
    "\r\n\n"
    "3,\"cr\rinside\",\"\"\"q\"\"\"\r"
    "4,caf\xC3\xA9 \xE6\x9D\xB1,1e3\n"
    "5\n"
    "6,\"a,b\",\r\n"
    "7,\"crlf\r\nin\"x,true\n"
    ",,\n"
    "8,\xF0\x9F\x98\x80,null\n";

} // namespace

TEST_F(Csv, WrittenStraightIsTheDocumentPrinted) {
    // Tables of several windows of the reading (64 KiB), each window's end
    // falling at every byte of the shapes in turn.
    std::string body;
    while (body.size() < (300u << 10)) body += kShapes;
    const char *styles[] = {"minify,newline", "pretty", "pretty,sort-keys,tab,newline", "indent=2"};
    for (size_t lead = 0; lead < sizeof kShapes; lead += 1) {
        std::string csv = "id,name,v\n" + std::string(lead, 'x') + ",lead,0\n" + body;
        const char *style = styles[lead % 4];
        int flags = lead % 3 == 0 ? KIVRANE_CSV_JSON_TYPES : lead % 3 == 1 ? KIVRANE_CSV_STRINGS : 0;
        std::string want = via_document(csv, flags, style);
        ASSERT_EQ(want[0], '[') << want.substr(0, 200);
        ASSERT_EQ(straight(csv, flags, style), want) << "lead " << lead;
        // In two parts, cut after the header or inside a record: the one text.
        ASSERT_EQ(straight(csv, flags, style, 10), want) << "lead " << lead;
        ASSERT_EQ(straight(csv, flags, style, 10 + lead / 2), want) << "lead " << lead;
    }
    // A record, and a header, wider than a window; a byte-order mark; no
    // line end at the end; a table of one column and blank lines.
    std::string wide = "id,name,v\n1,\"" + std::string(600 << 10, 'w') + "\",3\n" + body;
    std::string names;
    for (int i = 0; i < 30000; i++) names += (i ? ",c" : "c") + std::to_string(i);
    std::string header = names + "\n" + std::string(29999, ',') + "7\n1\n";
    const std::string others[] = {wide, header, "\xEF\xBB\xBF" "a\n1\n\n2", "a\n\n\n1\r\n\r\n", "\xEF\xBB\xBF" "a,b\n1,2",
                                  "x\n\"007\"\n1.0\n1e3\n0x1A\n-2.5\n 42\n+7\nTrue\nNULL\n\"\"\nnan\n18446744073709551616\n"};
    for (const std::string &csv : others)
        for (int flags : {0, KIVRANE_CSV_JSON_TYPES})
            for (const char *style : styles) {
                std::string want = via_document(csv, flags, style);
                ASSERT_EQ(want.substr(0, 7) == "error: ", false) << want;
                ASSERT_EQ(straight(csv, flags, style), want) << csv.substr(0, 40);
            }
}

TEST_F(Csv, WrittenStraightFailsAsTheImportFails) {
    std::string body;
    while (body.size() < (300u << 10)) body += kShapes;
    // Failures in the first window, past it and across its end, with the
    // import's message (lines counted in the whole text, both parts).
    std::string bad_utf8 = "a,b\n" + body + "1,caf\xC3\n", too_many = "a,b,c\n" + body + "1,2,3,4,5\n";
    std::string unclosed = "a,b,c\n" + body + "1,\"open\n,,\n", no_rows = "a,b\n\r\n\n";
    struct {
        std::string csv;
        int flags;
    } cases[] = {
        {bad_utf8, 0}, {too_many, 0}, {unclosed, 0}, {no_rows, 0}, {"", 0}, {"\xEF\xBB\xBF", 0}, {"\"\"", 0},
        {"a,a\n1,2\n", 0}, {"a,a\n1,2\n", KIVRANE_CSV_RENAME_DUPLICATES}, {"a\n1\n\0002\n", KIVRANE_CSV_TEXT},
        {"a,\"b\n1,2\n", 0}, {no_rows, KIVRANE_CSV_JSON_TYPES},
    };
    cases[9].csv = std::string("a\n1\n\0002\n", 7);
    for (const auto &c : cases)
        for (size_t cut : {(size_t)0, (size_t)1, c.csv.size() / 2}) {
            if (cut > c.csv.size()) continue;
            std::string want = via_document(c.csv, c.flags, "minify");
            EXPECT_EQ(straight(c.csv, c.flags, "minify", cut), want) << c.csv.substr(0, 20) << " cut " << cut;
        }
    // A failure's line counted alike wherever the windows' ends fall (a CR
    // at one end and its LF past it, say).
    for (size_t lead = 0; lead < sizeof kShapes; lead++) {
        std::string csv = "id,name,v\n" + std::string(lead, 'x') + ",lead,0\n" + body + "9,9,9,9\n";
        std::string want = via_document(csv, 0, "minify");
        ASSERT_EQ(want.substr(0, 16), "error: csv line ") << want.substr(0, 100);
        ASSERT_EQ(straight(csv, 0, "minify"), want) << "lead " << lead;
    }
    // The arguments, checked before anything is read.
    EXPECT_EQ(json_from_csv_write_fd(1, nullptr, 3, "a\n1\n", 4, "minify", 0), -1);
    EXPECT_EQ(kr_test_error(), "null csv");
    EXPECT_EQ(json_from_csv_write_fd(-1, nullptr, 0, "a\n1\n", 4, "minify", 0), -1);
    EXPECT_EQ(kr_test_error(), "bad file descriptor: -1");
    EXPECT_EQ(json_from_csv_write_fd(1, nullptr, 0, "a\n1\n", 4, "loud", 0), -1);
    EXPECT_EQ(kr_test_error(), "unknown style word: loud (use pretty|minify|sorted|sort-keys|indent=0..8|tab|newline)");
    EXPECT_EQ(json_from_csv_write_fd(1, nullptr, 0, "a\n1\n", 4, "minify", 8), -1);
    EXPECT_EQ(kr_test_error(), "unknown flags: 8");
    // A handle's route keeps its message to itself.
    kivrane_doc *d = kivrane_doc_new();
    ASSERT_NE(d, nullptr);
    written w = to_file([&](int fd) { return kivrane_from_csv_write_fd(d, fd, "a;b\n", 4, "1;x\n", 4, "minify", KIVRANE_CSV_DELIMITER(';')); });
    EXPECT_EQ(w.rc, 1);
    EXPECT_EQ(w.text, R"([{"a":1,"b":"x"}])");
    EXPECT_EQ(kivrane_from_csv_write_fd(d, 1, "a\n", 2, "", 0, "minify", 0), -1);
    EXPECT_STREQ(kivrane_error(d), "csv has no data rows");
    kivrane_doc_free(d);
}

// SPDX-License-Identifier: MIT
// Stretches of a print (json_write_range_fd) and views of one document read
// on several threads at once (kivrane_doc_view): pieces printed apart join
// into the very bytes of json_write_fd.
#include <stdlib.h>
#include <sys/mman.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "kivrane_doc.h"
#include "support.h"

namespace {

// What a route wrote to a memory file; its result in *rc.
template <typename F> std::string captured(F route, int *rc) {
    int fd = memfd_create("kr_range", 0);
    if (fd < 0) return "<memfd failed>";
    *rc = route(fd);
    std::string out = kr_test_file_text(fd);
    close(fd);
    return out;
}

// A file holding text, for the loaders that read in place (the form views share).
std::string kr_write_temp(const std::string &text) {
    char name[] = "/tmp/kr_range_XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) ADD_FAILURE() << "cannot write " << name;
    close(fd);
    static std::vector<std::string> made;
    made.push_back(name);
    return name;
}

std::string whole(kivrane_doc *d, const char *style) {
    int rc = -2;
    std::string s = captured([&](int fd) { return kivrane_write_fd(d, fd, style); }, &rc);
    EXPECT_EQ(rc, 0) << style << ": " << kivrane_error(d);
    return s;
}

std::string stretch(kivrane_doc *d, const char *path, long long from, long long to, const char *style) {
    int rc = -2;
    std::string s = captured([&](int fd) { return kivrane_write_range_fd(d, fd, path, from, to, style); }, &rc);
    EXPECT_EQ(rc, 0) << path << " " << from << ".." << to << " " << style << ": " << kivrane_error(d);
    return s;
}

struct doc_case {
    std::string text;
    const char *path;
    int flags; // for kivrane_parse_opts
    bool sorted = true; // false: sort-keys prints no array at path (a repeated key; PrintRange.Errors)
};

const std::vector<doc_case> &cases() {
    static const std::vector<doc_case> docs = {
        {"[1,2,3]", "$", 0},
        {"[]", "$", 0},
        {R"({"meta":{"n":2,"z":[]},"records":[{"id":1,"tags":["a","b"]},{"id":2,"e":{}}],"tail":[[]]})", "$.records", 0},
        {R"({"meta":{"n":2},"records":[]})", "$.records", 0},
        {R"({"z":1,"a":{"k":[[1],[2,[3,{"y":1,"x":[]}]],"s"],"b":{"q":0,"p":1}},"b":2})", "$.a.k", 0},
        {R"([[5,6],{"in":[true,false,null,0.5,-0,"\u0000\"\\"]}])", "$[1].in", 0},
        {R"({"é":["漢字","😀",{"ß":"\u00e9","Ω":"\u2028"}],"a.b":1})", "$[\"é\"]", 0},
        {R"({"n":[123456789012345678901234567890,1.0000000000000000000001,-0.0,1e400]})", "$.n", KIVRANE_PARSE_EXACT_NUMBERS},
        // A repeated key names its first member (the unsorted print shows both).
        {R"({"k":[1,2],"k":[3]})", "$.k", 0, false},
        {"[" + kr_deep_mixed(300, R"({"z":[],"y":{"b":1,"a":2}})") + ",7," + kr_deep_mixed(5) + "]", "$", 0},
    };
    return docs;
}

const char *const kStyles[] = {"pretty",         "minify", "pretty,newline", "minify,newline", "pretty,tab,newline",
                               "pretty,indent=2,sort-keys,newline", "sorted", "pretty,indent=0", "sort-keys,newline"};

long long size_of(kivrane_doc *d, const char *path) {
    std::string n = kivrane_get(d, path);
    yyjson_doc *doc = yyjson_read(n.data(), n.size(), YYJSON_READ_BIGNUM_AS_RAW);
    long long len = (long long)yyjson_arr_size(yyjson_doc_get_root(doc));
    yyjson_doc_free(doc);
    return len;
}

// Every cut of every array of the table, in every style, the loaded form and
// the edited one: the stretches before, between and after two cuts join into
// the whole print, and (-1, -1) is the whole print itself.
TEST(PrintRange, StretchesJoinIntoTheWholePrint) {
    kivrane_doc *d = kivrane_doc_new();
    for (bool edited : {false, true}) {
        for (const doc_case &c : cases()) {
            ASSERT_EQ(kivrane_parse_opts(d, c.text.c_str(), c.flags), 0) << c.text << ": " << kivrane_error(d);
            // An edit outside the array puts the document in its editable form.
            if (edited) {
                bool obj = kivrane_root_type(d)[0] == 'o';
                ASSERT_EQ(obj ? kivrane_set(d, "$.added", "[0]") : kivrane_append(d, "$", "\"end\""), 0);
            }
            long long n = size_of(d, c.path);
            for (const char *style : kStyles) {
                if (!c.sorted && strstr(style, "sort")) continue;
                std::string want = whole(d, style), what = c.text.substr(0, 50) + " " + style;
                EXPECT_EQ(stretch(d, c.path, -1, -1, style), want) << what;
                for (long long a = 0; a <= n; a++)
                    for (long long b = a; b <= n; b++) {
                        std::string got = stretch(d, c.path, -1, a, style) + stretch(d, c.path, a, b, style) +
                                          stretch(d, c.path, b, -1, style);
                        ASSERT_EQ(got, want) << what << " cut at " << a << " and " << b;
                    }
            }
        }
    }
    kivrane_doc_free(d);
}

// The stretch of one element is that element at its depth, after its comma
// and line end; the pieces in between are nothing but the brackets.
TEST(PrintRange, StretchBytesAsTheyStandInThePrint) {
    ASSERT_EQ(json_parse(R"({"m":1,"r":[{"a":1},2]})"), 0);
    int rc;
    auto at = [&](long long from, long long to, const char *style) {
        return captured([&](int fd) { return json_write_range_fd(fd, "$.r", from, to, style); }, &rc);
    };
    EXPECT_EQ(at(-1, 0, "pretty"), "{\n    \"m\": 1,\n    \"r\": [");
    EXPECT_EQ(at(0, 1, "pretty"), "\n        {\n            \"a\": 1\n        }");
    EXPECT_EQ(at(1, 2, "pretty"), ",\n        2");
    EXPECT_EQ(at(2, -1, "pretty,newline"), "\n    ]\n}\n");
    EXPECT_EQ(at(1, 1, "pretty"), "");
    EXPECT_EQ(at(1, 2, "minify"), ",2");
    EXPECT_EQ(at(2, -1, "minify"), "]}");
    ASSERT_EQ(json_parse(R"({"r":[]})"), 0);
    EXPECT_EQ(at(-1, 0, "pretty"), "{\n    \"r\": [");
    EXPECT_EQ(at(0, -1, "pretty"), "]\n}");
    json_unload();
}

// A million levels inside an element, and a target a million levels down:
// the walk and the seek to the target take no call stack.
TEST(PrintRange, MillionLevels) {
    const size_t depth = 1000000;
    kivrane_doc *d = kivrane_doc_new();
    std::string inner = std::string(depth, '[') + std::string(depth, ']');
    ASSERT_EQ(kivrane_parse(d, ("{\"a\":[1," + inner + ",2]}").c_str()), 0);
    for (const char *style : {"minify,newline", "pretty,indent=0"}) {
        std::string want = whole(d, style);
        EXPECT_EQ(stretch(d, "$.a", -1, 1, style) + stretch(d, "$.a", 1, 2, style) + stretch(d, "$.a", 2, -1, style),
                  want);
    }
    std::string path = "$";
    for (size_t i = 0; i + 1 < depth; i++) path += "[0]";
    ASSERT_EQ(kivrane_parse(d, (std::string(depth - 1, '[') + "[1,2,3]" + std::string(depth - 1, ']')).c_str()), 0);
    for (const char *style : {"minify", "pretty,indent=0,newline"}) {
        std::string want = whole(d, style);
        EXPECT_EQ(stretch(d, path.c_str(), -1, 1, style) + stretch(d, path.c_str(), 1, 3, style) +
                      stretch(d, path.c_str(), 3, -1, style),
                  want);
    }
    kivrane_doc_free(d);
}

TEST(PrintRange, Errors) {
    kivrane_doc *d = kivrane_doc_new();
    int rc;
    auto fails = [&](const char *path, long long from, long long to, const char *style, const char *msg, int code) {
        std::string out = captured([&](int fd) { return kivrane_write_range_fd(d, fd, path, from, to, style); }, &rc);
        EXPECT_EQ(rc, -1) << msg;
        EXPECT_STREQ(kivrane_error(d), msg);
        EXPECT_EQ(kivrane_error_code(d), code) << msg;
        EXPECT_EQ(out, "") << msg; // refused before anything is written
    };
    fails("$", 0, 0, nullptr, "no document loaded", KIVRANE_ERR_NO_DOCUMENT);
    ASSERT_EQ(kivrane_parse(d, R"({"k":[1,2],"s":"x","k":[3]})"), 0);
    fails("$.nope", 0, 0, nullptr, "path not found: $.nope", KIVRANE_ERR_NOT_FOUND);
    fails("$[", 0, 0, nullptr, "expected array index in path at: ", KIVRANE_ERR_ARGUMENT);
    fails("$.s", 0, 0, nullptr, "path $.s: not an array", KIVRANE_ERR_TYPE);
    fails("$", 0, 0, nullptr, "path $: not an array", KIVRANE_ERR_TYPE);
    fails("$.k", -2, 0, nullptr, "path $.k: bad range -2 to 0 (size 2)", KIVRANE_ERR_ARGUMENT);
    fails("$.k", 0, -2, nullptr, "path $.k: bad range 0 to -2 (size 2)", KIVRANE_ERR_ARGUMENT);
    fails("$.k", 3, -1, nullptr, "path $.k: bad range 3 to -1 (size 2)", KIVRANE_ERR_ARGUMENT);
    fails("$.k", 0, 3, nullptr, "path $.k: bad range 0 to 3 (size 2)", KIVRANE_ERR_ARGUMENT);
    fails("$.k", 2, 1, nullptr, "path $.k: bad range 2 to 1 (size 2)", KIVRANE_ERR_ARGUMENT);
    fails("$.k", 0, 1, "wide", "unknown style word: wide (use pretty|minify|sorted|sort-keys|indent=0..8|tab|newline)",
          KIVRANE_ERR_ARGUMENT);
    // sort-keys prints the last "k", the path names the first.
    fails("$.k", 0, 1, "sorted", "path $.k: not printed with sort-keys (a later member has its key)",
          KIVRANE_ERR_NOT_FOUND);
    fails("$.k", -1, -1, "pretty,sort-keys", "path $.k: not printed with sort-keys (a later member has its key)",
          KIVRANE_ERR_NOT_FOUND);
    EXPECT_EQ(kivrane_write_range_fd(d, -1, "$.k", 0, 1, nullptr), -1);
    EXPECT_STREQ(kivrane_error(d), "bad file descriptor: -1");
    EXPECT_EQ(kivrane_write_range_fd(nullptr, 1, "$.k", 0, 1, nullptr), -1);
    // A success clears the message.
    EXPECT_EQ(stretch(d, "$.k", 1, 2, "minify"), ",2");
    EXPECT_STREQ(kivrane_error(d), "");
    kivrane_doc_free(d);
}

// ---- views ----

TEST(DocView, SharesTheLoadedFormAndOutlivesIt) {
    kivrane_doc *d = kivrane_doc_new();
    EXPECT_EQ(kivrane_doc_view(nullptr), nullptr);
    EXPECT_EQ(kivrane_doc_view(d), nullptr);
    EXPECT_STREQ(kivrane_error(d), "no document loaded");
    const char *text = R"({"a":[1,{"b":"é"}],"n":null})";
    ASSERT_EQ(kivrane_parse_file(d, kr_write_temp(text).c_str()), 0);
    kivrane_doc *v = kivrane_doc_view(d);
    ASSERT_NE(v, nullptr) << kivrane_error(d);
    kivrane_doc *vv = kivrane_doc_view(v);
    ASSERT_NE(vv, nullptr);
    std::string want = whole(d, "pretty");
    EXPECT_EQ(whole(v, "pretty"), want);
    // A view's failure is its own.
    EXPECT_STREQ(kivrane_get(v, "$.zz"), "");
    EXPECT_STREQ(kivrane_error(d), "");
    // Edits stay with the handle edited; the others keep the loaded form.
    ASSERT_EQ(kivrane_set(v, "$.n", "2"), 0);
    EXPECT_STREQ(kivrane_get(v, "$.n"), "2");
    EXPECT_STREQ(kivrane_get(d, "$.n"), "null");
    EXPECT_STREQ(kivrane_get(vv, "$.n"), "null");
    // An edited document cannot be viewed; d reloaded leaves its view alone.
    EXPECT_EQ(kivrane_doc_view(v), nullptr);
    EXPECT_STREQ(kivrane_error(v), "the document has been edited: only a loaded one can be viewed");
    EXPECT_EQ(kivrane_error_code(v), KIVRANE_ERR_ARGUMENT);
    ASSERT_EQ(kivrane_parse(d, "[0]"), 0);
    EXPECT_EQ(whole(vv, "pretty"), want);
    // The form is freed with its last holder, whatever the order.
    ASSERT_EQ(kivrane_parse_file(d, kr_write_temp(text).c_str()), 0);
    kivrane_doc *w = kivrane_doc_view(d);
    kivrane_doc_free(d);
    EXPECT_EQ(whole(w, "minify"), R"({"a":[1,{"b":"é"}],"n":null})");
    kivrane_unload(w);
    EXPECT_STREQ(kivrane_get(w, "$"), "");
    kivrane_doc_free(w);
    kivrane_doc_free(v);
    kivrane_doc_free(vv);
}

// Threads print pieces of one loaded document at once, each on a view, and
// the pieces join into its print; the document itself goes first.
TEST(DocView, ThreadsPrintPiecesOfOneDocument) {
    std::string text = R"({"meta":{"k":"v"},"records":[)";
    const int n = 4000;
    for (int i = 0; i < n; i++)
        text += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"name":"n)" + std::to_string(i) +
                R"(","tags":["x","y"],"deep":[[[{"q":1.5}]]]})";
    text += "]}";
    kivrane_doc *d = kivrane_doc_new();
    ASSERT_EQ(kivrane_parse_file(d, kr_write_temp(text).c_str()), 0);
    for (const char *style : {"pretty,newline", "minify,newline", "pretty,sort-keys,tab"}) {
        std::string want = whole(d, style);
        const int threads = 8;
        std::vector<kivrane_doc *> views;
        for (int t = 0; t < threads; t++) views.push_back(kivrane_doc_view(d));
        std::vector<std::string> pieces(threads + 2);
        std::vector<int> rcs(threads, -2);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++)
            workers.emplace_back([&, t] {
                // The thread's share in five pieces in turn: each starts where the one before ended.
                long long from = (long long)n * t / threads, to = (long long)n * (t + 1) / threads;
                for (int k = 0; k < 5 && rcs[t] != -1; k++) {
                    long long a = from + (to - from) * k / 5, b = from + (to - from) * (k + 1) / 5;
                    pieces[t + 1] += captured(
                        [&](int fd) { return kivrane_write_range_fd(views[t], fd, "$.records", a, b, style); }, &rcs[t]);
                }
                kivrane_doc_free(views[t]);
            });
        pieces[0] = stretch(d, "$.records", -1, 0, style);
        pieces[threads + 1] = stretch(d, "$.records", n, -1, style);
        for (auto &w : workers) w.join();
        std::string got;
        for (const auto &p : pieces) got += p;
        for (int t = 0; t < threads; t++) EXPECT_EQ(rcs[t], 0) << t;
        EXPECT_EQ(got, want) << style;
    }
    kivrane_doc_free(d);
}

} // namespace

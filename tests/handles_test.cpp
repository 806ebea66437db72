// SPDX-License-Identifier: MIT
// Documents as handles, rows to callbacks and error codes (kivrane_doc.h).
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kivrane_doc.h"
#include "support.h"

namespace {

// Keys a plain step cannot name, a NUL byte, text beyond ASCII.
const char *const kDoc = R"({"a.b":{"x":"xy","q\"":[1,"x\u0000z",{"k":"X"}]},"é":"café","n":null,"t":[]})";

// The text puts the kind first, then path, key, value, a and b, joined by '|'. A null pointer
// becomes "-", so an absent field differs from an empty one. Each field is taken with its length,
// so a NUL byte inside a text does not cut it short. lines_as_rows must build its strings in
// exactly this order, or the two sides of the comparison no longer line up.
std::string row_text(const kivrane_row *r) {
    std::string s = std::to_string(r->kind);
    const char *texts[] = {r->path, r->key, r->value, r->a, r->b};
    size_t lens[] = {r->path_len, r->key_len, r->value_len, r->a_len, r->b_len};
    for (int i = 0; i < 5; i++) {
        s += '|';
        s += texts[i] ? std::string(texts[i], lens[i]) : "-";
    }
    return s;
}

// The context handed to collect: the rows in the order they arrived and the row to stop at. With
// stop_at left at -1 the walk runs to its end, because the index compared with it starts at 0.
struct collected {
    std::vector<std::string> rows;
    long stop_at = -1; // the row (from 0) whose callback returns non-zero
};
int collect(void *ctx, const kivrane_row *r) {
    collected *c = (collected *)ctx;
    c->rows.push_back(row_text(r));
    // The row is stored before this check, so the row that stops the walk is in rows too. With
    // stop_at 0 the first call makes the size 1, 1 - 1 equals 0, and the callback returns 1. The
    // cast keeps the sum signed, so it can be compared with -1.
    return (long)c->rows.size() - 1 == c->stop_at;
}

// The JSON Lines a descriptor route writes, each line as the callback's row
// text would be for kind: the fields read back with yyjson.
std::vector<std::string> lines_as_rows(const std::string &text, int kind) {
    std::vector<std::string> rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A line that is not JSON gives a null document. yyjson's getters accept that, so the
        // fields come out as "-" and the row fails the comparison instead of crashing the test.
        yyjson_doc *doc = yyjson_read(line.data(), line.size(), 0);
        yyjson_val *o = yyjson_doc_get_root(doc);
        // Reads one member of the line. With raw the string's own bytes are returned, by length,
        // so an escaped NUL comes back as one byte, as it stands in a row's path or key. Otherwise
        // the value is printed again as minified JSON, which is how a row carries value, a and b.
        // A missing member gives "-", while a member holding JSON null gives "null".
        auto field = [o](const char *name, bool raw) -> std::string {
            yyjson_val *v = yyjson_obj_get(o, name);
            if (!v) return "-";
            if (raw) return std::string(yyjson_get_str(v), yyjson_get_len(v));
            // yyjson allocates this text with malloc when no allocator is passed, so it is copied
            // into a string and then freed here.
            char *t = yyjson_val_write(v, 0, nullptr);
            std::string s(t);
            free(t);
            return s;
        };
        int k = kind;
        std::string key = field("key", true);
        // A search line has no field for its kind, so the kind is worked out from the key: a
        // non-empty key means the key matched, otherwise the value did. This is unambiguous
        // because an empty pattern is refused, and a pattern with text in it cannot match an empty
        // key.
        if (kind == KIVRANE_ROW_SEARCH_VALUE && yyjson_obj_get(o, "key") && yyjson_get_len(yyjson_obj_get(o, "key")))
            k = KIVRANE_ROW_SEARCH_KEY;
        // A row for a matching value carries no key, while its line may hold an empty one. This
        // has to come after the kind is settled, since it tests k and not the kind passed in.
        if (kind == KIVRANE_ROW_SEARCH_VALUE && k == KIVRANE_ROW_SEARCH_VALUE) key = "-";
        if (kind == KIVRANE_ROW_DIFF_CHANGED) {
            std::string type = field("type", true);
            // Added and removed lines change the kind; with another type it stays at the "changed"
            // that was passed in. The choice matters below, where it decides which of a and b is
            // left out.
            k = type == "added" ? KIVRANE_ROW_DIFF_ADDED : type == "removed" ? KIVRANE_ROW_DIFF_REMOVED : k;
        }
        bool diff = kind == KIVRANE_ROW_DIFF_CHANGED;
        // A diff row's missing side is null in JSON Lines, absent in a row.
        std::string a = diff && k != KIVRANE_ROW_DIFF_ADDED ? field("a", false) : "-";
        std::string b = diff && k != KIVRANE_ROW_DIFF_REMOVED ? field("b", false) : "-";
        // The same field order as row_text. Diff rows have no key or value, so those two are "-"
        // for them. For a query, a line {"path":"$.n","value":null} becomes the kind followed by
        // "|$.n|-|null|-|-".
        rows.push_back(std::to_string(k) + "|" + field("path", true) + "|" + (diff ? "-" : key) + "|" +
                       (diff ? "-" : field("value", false)) + "|" + a + "|" + b);
        // The fields were copied into strings above, so the document can go before the next line
        // is read.
        yyjson_doc_free(doc);
    }
    return rows;
}

// Runs a descriptor route on a fresh memory file and returns what it wrote. The route's own result
// is dropped here; a caller that needs it catches it in the lambda. Text written before a failure
// is returned as well.
std::string fd_text(const std::function<long long(int)> &route) {
    int fd = memfd_create("kr_handles", 0);
    route(fd);
    std::string out = kr_test_file_text(fd);
    close(fd);
    return out;
}

// Each _each route and its descriptor twin, on one document.
struct route_pair {
    // Used in the failure messages to tell which route went wrong.
    const char *name;
    // The kind lines_as_rows starts from. For search and diff it is just the default, which each
    // line's key or type may change.
    int kind;
    // Both functions must ask for the same thing with the same arguments, since their rows are
    // compared one by one. This one passes collect as its callback, with the given context.
    std::function<long long(kivrane_doc *, collected *)> each;
    std::function<long long(kivrane_doc *, int)> fd;
};
// Chosen so that a diff against kDoc yields all three kinds: "x" goes from "xy" to "xz", the array
// under q" loses its last two elements, n and t are gone, and "new" is added. The member é is
// equal in both.
const char *const kOther = R"({"a.b":{"x":"xz","q\"":[1]},"é":"café","new":{"k":[true]}})";
std::vector<route_pair> routes() {
    return {
        {"query", KIVRANE_ROW_QUERY,
         [](kivrane_doc *d, collected *c) { return kivrane_query_each(d, R"($["a.b"]["q\""][] )", collect, c); },
         [](kivrane_doc *d, int fd) { return kivrane_query_fd(d, fd, R"($["a.b"]["q\""][] )"); }},
        {"search", KIVRANE_ROW_SEARCH_VALUE,
         [](kivrane_doc *d, collected *c) { return kivrane_search_each(d, "ignore-case", "x", collect, c); },
         [](kivrane_doc *d, int fd) { return kivrane_search_fd(d, fd, "ignore-case", "x"); }},
        {"diff", KIVRANE_ROW_DIFF_CHANGED,
         [](kivrane_doc *d, collected *c) { return kivrane_diff_each(d, kOther, collect, c); },
         [](kivrane_doc *d, int fd) { return kivrane_diff_fd(d, fd, kOther); }},
        {"flatten", KIVRANE_ROW_FLATTEN, [](kivrane_doc *d, collected *c) { return kivrane_flatten_each(d, collect, c); },
         [](kivrane_doc *d, int fd) { return kivrane_flatten_fd(d, fd); }},
        {"flatten kept empty", KIVRANE_ROW_FLATTEN,
         [](kivrane_doc *d, collected *c) { return kivrane_flatten_flags_each(d, KIVRANE_FLATTEN_KEEP_EMPTY, collect, c); },
         [](kivrane_doc *d, int fd) {
             // lines_as_rows reads one JSON object per line, so the descriptor side asks for lines
             // on top of keeping empty containers. The callback side gets its rows one at a time
             // and passes the keep-empty flag alone. The empty array t in kDoc is what this pair
             // has beyond the plain flatten.
             return kivrane_flatten_flags_fd(d, fd, KIVRANE_FLATTEN_KEEP_EMPTY | KIVRANE_FLATTEN_LINES);
         }},
    };
}

// Each test gets its own handle loaded with kDoc, beside the default document that KrDocTest looks
// after. Tests may change or unload d, because the next test starts from a new one.
struct Handles : KrDocTest {
    kivrane_doc *d = nullptr;
    void SetUp() override {
        KrDocTest::SetUp();
        d = kivrane_doc_new();
        ASSERT_NE(d, nullptr);
        // A fatal failure here makes GoogleTest skip the test body, so the tests can use d without
        // checking it again.
        ASSERT_EQ(kivrane_parse(d, kDoc), 0) << kivrane_error(d);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp failed, so d may still be null here;
        // kivrane_doc_free accepts that. The handle goes before the base class cleans up, in the
        // reverse order of SetUp.
        kivrane_doc_free(d);
        KrDocTest::TearDown();
    }
};

// Every row the callback gets is the row the descriptor route writes, in
// the same order, with whole paths that read back through kivrane_get.
TEST_F(Handles, CallbackRowsAreTheDescriptorRows) {
    for (const route_pair &r : routes()) {
        collected c;
        long long n = r.each(d, &c);
        std::vector<std::string> want = lines_as_rows(fd_text([&](int fd) { return r.fd(d, fd); }), r.kind);
        // Without this, two routes that both gave nothing would compare as equal and the test
        // would pass on empty lists.
        EXPECT_GT(n, 1) << r.name;
        EXPECT_EQ(n, (long long)c.rows.size()) << r.name;
        EXPECT_EQ(c.rows, want) << r.name;
        EXPECT_STREQ(kivrane_error(d), "") << r.name;
        EXPECT_EQ(kivrane_error_code(d), KIVRANE_OK) << r.name;
    }
}

// A callback that stops at the first, a middle or the last row: no row
// after it, the result says where, and the error text stays empty.
TEST_F(Handles, StoppingCallbackEndsTheWalkAtOnce) {
    for (const route_pair &r : routes()) {
        collected all;
        long long total = r.each(d, &all);
        // The three stops below are distinct only from three rows up: with 3 they are rows 0, 1
        // and 2, but with 2 the middle and the last would both be row 1.
        ASSERT_GE(total, 3) << r.name;
        for (long stop : {0L, (long)total / 2, (long)total - 1}) {
            // Leaves a "path not found" message on d before each walk. The empty error text
            // checked at the end of the loop therefore shows that the walk itself cleared it.
            kivrane_get(d, "$.missing"); // an earlier failure's message must not stay
            collected c;
            c.stop_at = stop;
            long long n = r.each(d, &c);
            std::string where = std::string(r.name) + " stopping at row " + std::to_string(stop);
            // A stopped walk returns -2 minus the number of rows delivered, the stopping one
            // included. Stopping at row 0 gives -3 and at row 2 gives -5, so neither can be taken
            // for the -1 of a failure. Stopping at the last row is still reported as a stop,
            // though no row was left to give.
            EXPECT_EQ(n, -2 - (stop + 1)) << where;
            EXPECT_EQ(kivrane_rows_stopped_after(n), stop + 1) << where;
            // The expected rows are the first stop + 1 of the full walk, so both a row too many
            // and a row missing at the end are caught.
            EXPECT_EQ(c.rows, std::vector<std::string>(all.rows.begin(), all.rows.begin() + stop + 1)) << where;
            EXPECT_STREQ(kivrane_error(d), "") << where;
        }
    }
}

// A callback may call another document, and the default one, and the walk
// goes on on its own document afterwards.
struct nested {
    // Borrowed: the test creates and frees this document, and it must stay alive for the whole
    // walk.
    kivrane_doc *other;
    std::vector<std::string> seen;
};
// A callback that reads two other documents in the middle of a walk and then makes a call fail on
// each. Every row's path is recorded with both answers, so a walk that lost its place or a result
// that came from the wrong document shows up in seen.
int call_others(void *ctx, const kivrane_row *r) {
    nested *n = (nested *)ctx;
    std::string path(r->path, r->path_len);
    n->seen.push_back(path + "=" + kivrane_get(n->other, "$.side") + "," + json_get("$.flat"));
    // A failure on the other documents stays theirs.
    kivrane_get(n->other, "$.missing");
    // This is the last call made on the default document, so its message, "path $.missing: key not
    // found", is the one the test finds there afterwards. It has its own wording, unlike the "path
    // not found" of a failed get.
    json_delete("$.missing");
    // Zero lets the walk go on; another value would end it at this row.
    return 0;
}
TEST_F(Handles, CallbackCallsOtherDocuments) {
    KR_LOAD(R"({"flat":"default"})");
    kivrane_doc *other = kivrane_doc_new();
    ASSERT_EQ(kivrane_parse(other, R"({"side":[1,2]})"), 0);
    nested n = {other, {}};
    EXPECT_EQ(kivrane_query_each(d, "$.n", call_others, &n), 1);
    // The six leaves are x, the two plain elements of the q" array, the k inside its third
    // element, é and n. The empty array t gives no row here.
    EXPECT_EQ(kivrane_flatten_each(d, call_others, &n), 6);
    // One row from the query and six from the flatten, gathered in the same list. Being fatal,
    // this check also keeps the indexing below within bounds.
    ASSERT_EQ(n.seen.size(), 7u);
    EXPECT_EQ(n.seen[0], "$.n=[1,2],\"default\"");
    // A row's path quotes a key that a plain step cannot name, hence $["a.b"].x. An unquoted
    // $.a.b.x would mean a member b inside a member a.
    EXPECT_EQ(n.seen[1], "$[\"a.b\"].x=[1,2],\"default\"");
    EXPECT_EQ(n.seen[6], "$.n=[1,2],\"default\"");
    // The walked document has no error although the callback made calls fail on both other
    // documents at every row.
    EXPECT_STREQ(kivrane_error(d), "");
    EXPECT_EQ(kivrane_error_code(other), KIVRANE_ERR_NOT_FOUND);
    EXPECT_EQ(json_last_error_code(), KIVRANE_ERR_NOT_FOUND);
    EXPECT_STREQ(json_last_error(), "path $.missing: key not found");
    kivrane_doc_free(other);
}

// The default document and handles side by side: each keeps its document,
// results, error text and tables, and the flat calls are the default's.
TEST_F(Handles, DefaultDocumentAndHandlesInterleaved) {
    KR_LOAD(R"({"who":"default","v":[1,2,3]})");
    ASSERT_EQ(json_search("value", "default"), 0);
    // In kDoc one key holds a "k", the member inside the third element of the q" array, so one
    // result is expected. Searches and queries on the two documents alternate here, so a shared
    // result table would be overwritten before it is read.
    ASSERT_EQ(kivrane_search(d, "key", "k"), 0);
    ASSERT_EQ(json_query("$.v[]"), 0);
    ASSERT_EQ(kivrane_query(d, "$.n"), 0);
    EXPECT_STREQ(json_get("$.who"), "\"default\"");
    EXPECT_STREQ(kivrane_get(d, "$.n"), "null");
    EXPECT_EQ(json_search_count(), 1);
    EXPECT_EQ(kivrane_search_count(d), 1);
    EXPECT_STREQ(json_search_field(0, "path"), "$.who");
    // The path field of the search table joins keys with plain dots, without quotes, so a.b looks
    // like two steps. It differs from the quoted paths that callback rows carry and cannot be used
    // in their place.
    EXPECT_STREQ(kivrane_search_field(d, 0, "path"), "$.a.b.q\"[2].k");
    EXPECT_EQ(json_query_count(), 3);
    EXPECT_STREQ(kivrane_query_raw(d), "[null]");
    EXPECT_STREQ(json_query_raw(), "[1,2,3]");
    // A failure on one leaves the other's error text alone.
    EXPECT_STREQ(kivrane_get(d, "$.nothing"), "");
    // This success clears the default document's error text, while the message just left on d has
    // to survive it. The next two checks look at both sides.
    EXPECT_STREQ(json_get("$.v[0]"), "1");
    EXPECT_STREQ(json_last_error(), "");
    EXPECT_STREQ(kivrane_error(d), "path not found: $.nothing");
    // Unloading one leaves the other loaded.
    json_unload();
    EXPECT_STREQ(kivrane_root_type(d), "object");
    EXPECT_STREQ(json_root_type(), "");
    // From here on d holds no document, so a get gives an empty string and the "no document
    // loaded" message with its code.
    kivrane_unload(d);
    EXPECT_STREQ(kivrane_get(d, "$"), "");
    EXPECT_STREQ(kivrane_error(d), "no document loaded");
    EXPECT_EQ(kivrane_error_code(d), KIVRANE_ERR_NO_DOCUMENT);
    // The tables outlive an unload, as the flat calls' do.
    EXPECT_EQ(kivrane_search_count(d), 1);
}

// Records of 300 members: the export keeps 256 columns and says so.
std::string wide_records() {
    // Builds one record, [{"k0":0,"k1":1,...,"k299":299}]. The comma comes before each member but
    // the first. Its 300 distinct keys pass the limit of 256 by 44.
    std::string t = "[{";
    for (int i = 0; i < 300; i++) t += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return t + "}]";
}

// A document of its own gives what the default one gives for the same calls.
// The handle's calls run while the default document holds another document
// and a failure's message, so a call that read either of those would show.
TEST_F(Handles, HandleGivesTheFlatResults) {
    // Each function makes its call on the handle, or on the default document when h is null, and
    // returns the results as one string. The list is run in order, once per side, and later
    // entries build on earlier ones: the merge changes the document and the CSV import and the
    // last parse replace it. A new entry that only reads kDoc belongs before the merge.
    const std::vector<std::function<std::string(kivrane_doc *)>> calls = {
        [](kivrane_doc *h) { return std::string(h ? kivrane_get(h, "$.é") : json_get("$.é")); },
        [](kivrane_doc *h) { return std::string(h ? kivrane_extract(h, "$.é") : json_extract("$.é")); },
        [](kivrane_doc *h) {
            // The step $.a.b looks for b inside a, but kDoc has a single key "a.b", so this call
            // misses. What is compared is the empty text along with the error message.
            std::string text = h ? kivrane_extract(h, "$.a.b") : json_extract("$.a.b");
            return text + "|" + (h ? kivrane_error(h) : json_last_error());
        },
        [](kivrane_doc *h) { return std::string(h ? kivrane_format(h, "sorted") : json_format("sorted")); },
        [](kivrane_doc *h) {
            // The key holds a dot and a quote, so each step is written in brackets with the quote
            // escaped. The second write below asks for elements 0 to 1 of the empty array t, so
            // the message left after such a range is compared as well.
            const char *path = "$[\"a.b\"][\"q\\\"\"]";
            std::string text = fd_text([h, path](int fd) {
                return h ? kivrane_write_range_fd(h, fd, path, 1, 3, "pretty,sort-keys")
                         : json_write_range_fd(fd, path, 1, 3, "pretty,sort-keys");
            });
            return text + "|" + fd_text([h](int fd) {
                       return h ? kivrane_write_range_fd(h, fd, "$.t", 0, 1, nullptr) : json_write_range_fd(fd, "$.t", 0, 1, nullptr);
                   }) + (h ? kivrane_error(h) : json_last_error());
        },
        [](kivrane_doc *h) {
            // CSV to text with no document: the handle's message, the default
            // document's left alone
            std::string out;
            // The first body is well formed. The second opens a quoted field and does not close
            // it, so the failing side is compared too, with its result and its message.
            for (const char *body : {"1,\"x\"\n2,y\n", "1,\"x\n"}) {
                // A start value that differs from the -1 of a failure. The lambda takes n by
                // reference because fd_text does not hand back what the route returned.
                long long n = -2;
                out += fd_text([h, body, &n](int fd) {
                    n = h ? kivrane_from_csv_write_fd(h, fd, "a,b\n", 4, body, strlen(body), "pretty", 0)
                          : json_from_csv_write_fd(fd, "a,b\n", 4, body, strlen(body), "pretty", 0);
                    return n < 0 ? -1 : 0;
                });
                out += "|" + std::to_string(n) + "|" + (h ? kivrane_error(h) : json_last_error()) + "|";
            }
            return out;
        },
        [](kivrane_doc *h) { return std::string(h ? kivrane_flatten(h) : json_flatten()); },
        [](kivrane_doc *h) { return std::string(h ? kivrane_stats_json(h) : json_stats_json()); },
        [](kivrane_doc *h) { return std::string(h ? kivrane_to_csv(h, "$.t") : json_to_csv("$.t")); },
        [](kivrane_doc *h) { return std::string(h ? kivrane_get_text(h, "$.é") : json_get_text("$.é")); },
        [](kivrane_doc *h) {
            // By the rules of a merge patch the null n becomes {"m":1} and the other members stay.
            // The minified text after it shows the whole document, not just the result code.
            int rc = h ? kivrane_merge(h, R"({"n":{"m":1}})") : json_merge(R"({"n":{"m":1}})");
            return std::to_string(rc) + (h ? kivrane_format(h, "minify") : json_format("minify"));
        },
        [](kivrane_doc *h) {
            // The import replaces the document, so the entries after this one no longer see kDoc.
            int rc = h ? kivrane_from_csv(h, "a,b\n1,x\n") : json_from_csv("a,b\n1,x\n");
            return std::to_string(rc) + (h ? kivrane_format(h, NULL) : json_format(NULL));
        },
        [](kivrane_doc *h) {
            // The text given here repeats the key "a", so the result, the report and the error
            // text of a validation that finds something are all compared.
            int rc = h ? kivrane_validate(h, R"({"a":1,"a":2})") : json_validate(R"({"a":1,"a":2})");
            return std::to_string(rc) + (h ? kivrane_validate_report_json(h) : json_validate_report_json()) +
                   (h ? kivrane_error(h) : json_last_error());
        },
        [](kivrane_doc *h) {
            // Runs last because it loads a document of its own. The first 40 bytes of the export
            // are enough here; the interest is in the warning about left-out columns that follows
            // them.
            std::string wide = wide_records();
            int rc = h ? kivrane_parse(h, wide.c_str()) : json_parse(wide.c_str());
            std::string csv = h ? kivrane_to_csv(h, NULL) : json_to_csv(NULL);
            return std::to_string(rc) + csv.substr(0, 40) + "|" + (h ? kivrane_error(h) : json_last_error());
        },
    };
    // The same keys as in kDoc but with other values: $.é is 1 here and "café" on the handle. A
    // handle call that read the default document by mistake would therefore return a different
    // text from the one expected.
    ASSERT_EQ(json_parse(R"({"a.b":"the default document's","é":1})"), 0);
    EXPECT_STREQ(json_get("$.missing"), "");
    ASSERT_STRNE(json_last_error(), "");
    std::vector<std::string> on_handle;
    // The whole list runs on the handle first, while the default document is still the other one.
    for (const auto &call : calls) on_handle.push_back(call(d));
    // Brings the default document to the same starting text as the handle had. From there the same
    // calls in the same order must give the same strings.
    KR_LOAD(kDoc);
    for (size_t i = 0; i < calls.size(); i++) EXPECT_EQ(on_handle[i], calls[i](nullptr)) << "call " << i;
    // Equal strings alone would also pass if neither side gave a warning, so the last result must
    // really mention the columns.
    EXPECT_NE(on_handle.back().find("columns"), std::string::npos) << on_handle.back();
}

// A NULL document or callback fails at once, and says so where it can.
TEST(HandlesArguments, NullDocumentAndNullCallback) {
    // Calls that return a number fail with -1, text calls give an empty string and counts give 0.
    // Unloading or freeing a null document does nothing, so clean-up code needs no check of its
    // own.
    EXPECT_EQ(kivrane_parse(nullptr, "1"), -1);
    EXPECT_STREQ(kivrane_get(nullptr, "$"), "");
    EXPECT_EQ(kivrane_query_count(nullptr), 0);
    EXPECT_EQ(kivrane_search_each(nullptr, "both", "a", collect, nullptr), -1);
    kivrane_unload(nullptr);
    kivrane_doc_free(nullptr);
    EXPECT_STREQ(kivrane_error(nullptr), "null document");
    EXPECT_EQ(kivrane_error_code(nullptr), KIVRANE_ERR_ARGUMENT);
    ASSERT_EQ(json_parse(R"({"a":"a"})"), 0);
    // The call's own checks come first, then the callback.
    EXPECT_EQ(json_search_each("both", "", nullptr, nullptr), -1);
    EXPECT_STREQ(json_last_error(), "empty search pattern");
    const std::vector<std::function<long long()>> routes = {
        [] { return json_search_each("both", "a", nullptr, nullptr); },
        [] { return json_query_each("$", nullptr, nullptr); },
        [] { return json_diff_each("1", nullptr, nullptr); },
        [] { return json_flatten_each(nullptr, nullptr); },
    };
    for (size_t i = 0; i < routes.size(); i++) {
        EXPECT_EQ(routes[i](), -1) << "route " << i;
        EXPECT_STREQ(json_last_error(), "null callback") << "route " << i;
        EXPECT_EQ(json_last_error_code(), KIVRANE_ERR_ARGUMENT) << "route " << i;
    }
    json_unload();
}

// ---- error codes ----

// A documented message as a pattern: its placeholders (PATH, MSG, N, ...)
// stand for any text.
std::regex documented(const std::string &form) {
    // Characters special to a regular expression are escaped first, so parentheses, dots and
    // quantifiers in a message stand for themselves. In the replacement, $& is the matched
    // character and the backslash before it is literal.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string re = std::regex_replace(form, special, R"(\$&)");
    // Placeholders count only as whole words, so the C in "column C" is replaced but not the one
    // in "CSV". This runs on escaped text, which is why %.16s is looked for with a backslash
    // before its dot. "array index N out of range (size S)" ends up as "array index .* out of
    // range \(size .*\)".
    static const std::regex holders(R"(\b(PATH|MSG|REST|FD|WORD|MODE|REASON|KEY|WHY|WHAT|OP|L|C|N|S|K|R|P|T|F)\b|0xXX|%\\\.16s)");
    re = std::regex_replace(re, holders, ".*");
    // A form the header quotes only in part (it goes on after a space).
    if (!form.empty() && form.back() == ' ') re += ".*";
    return std::regex(re);
}

// One message with its code and a way to provoke it. The message serves twice: as a pattern for
// the text a call leaves, and as the exact string looked up for each message quoted in the
// headers. A row without make is skipped by the first use but still counts for the second.
struct code_case {
    const char *message; // as the headers document it
    int code;
    // Makes the message on the default document; NULL where no test can
    // (memory runs out: the out-of-memory sweep; internal faults).
    std::function<void()> make;
};

// A small document with something for each kind of failure: b is an array of size 2, so $.a.b[7]
// is out of range; n is a number, so $.n.x.y has no object to go into; s holds a NUL character.
// The fatal check returns from this function alone, so the rest of the calling row still runs.
void load_doc() { ASSERT_EQ(json_parse(R"({"a":{"b":[1,2]},"s":"x\u0000y","n":1})"), 0); }
// Arrays nested n deep. With 600 levels a validation passes its limit of 512. With 10000 levels
// the pretty form passes 64 MB: even one column of indent per level adds up to about 100 MB, since
// both brackets of each level are indented.
std::string deep(size_t n) { return std::string(n, '[') + std::string(n, ']'); }
int write_only_fd() {
    // Opened once, on the first call, and shared by the rows that use it, so they must not close
    // it. Writes to it vanish, and a read from it fails because it is open for writing only, which
    // is how the "read failed" row gets its message.
    static int fd = open("/dev/null", O_WRONLY);
    return fd;
}
int fd_of(const std::string &text) {
    int fd = memfd_create("kr_codes", 0);
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) ADD_FAILURE() << "cannot write";
    // Writing leaves the offset at the end of the file, and a reader starting there would find
    // nothing. The caller owns the descriptor and closes it.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

const std::vector<code_case> &code_cases() {
    // Built once and shared by both tests. Each make sets up the state it needs, since the test
    // loads the document "0" before it runs. The lambdas use the comma operator to load first and
    // call second.
    static const std::vector<code_case> cases = {
        {"null input", KIVRANE_ERR_ARGUMENT, [] { json_parse(nullptr); }},
        {"parse error: MSG (line L col C)", KIVRANE_ERR_PARSE, [] { json_parse("{"); }},
        {"null path", KIVRANE_ERR_ARGUMENT, [] { json_parse_file(nullptr); }},
        {"empty file path", KIVRANE_ERR_ARGUMENT, [] { json_parse_file(""); }},
        {"cannot open file: PATH", KIVRANE_ERR_IO, [] { json_parse_file("/nonexistent/kivrane.json"); }},
        {"no document loaded", KIVRANE_ERR_NO_DOCUMENT, [] { json_unload(), json_get("$"); }},
        {"path must start with '$': PATH", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_get("a"); }},
        {"empty path key", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_get("$.a..b"); }},
        {"expected key after '.'", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_get("$.[0]"); }},
        {"path key too long", KIVRANE_ERR_TOO_LARGE, [] { load_doc(), json_get(("$." + std::string(600, 'k')).c_str()); }},
        {"expected array index in path at: REST", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_get("$[x]"); }},
        {"expected ']' in path at: REST", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_get("$[1"); }},
        {"unterminated key in path at: REST", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_get("$[\"a"); }},
        {"bad escape in path key at: REST", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_get("$[\"\\q\"]"); }},
        {"bad \\u escape in path key at: REST", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_get("$[\"\\u12\"]"); }},
        {"unexpected character in path: 'C'", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_get("$x"); }},
        {"path too deep", KIVRANE_ERR_TOO_LARGE, [] {
             // The path has 300 steps and the root is an object, so the first [0] would already
             // miss. The message about depth shows that the path is checked as a whole before it
             // is looked up.
             std::string p = "$";
             for (int i = 0; i < 300; i++) p += "[0]";
             load_doc(), json_get(p.c_str());
         }},
        {"path not found: PATH", KIVRANE_ERR_NOT_FOUND, [] { load_doc(), json_get("$.zz"); }},
        {"output too large (>64MB)", KIVRANE_ERR_TOO_LARGE, [] { json_parse(deep(10000).c_str()), json_format("pretty"); }},
        {"path step N: key is not valid UTF-8 (byte 0xXX at offset K)", KIVRANE_ERR_ARGUMENT,
         [] { load_doc(), json_set("$.\xff", "1"); }},
        {"value: null value", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_set("$.v", nullptr); }},
        {"value: MSG", KIVRANE_ERR_PARSE, [] { load_doc(), json_set("$.v", "{"); }},
        {"value: out of memory", KIVRANE_ERR_MEMORY, nullptr},
        {"path PATH: element missing (not an object)", KIVRANE_ERR_NOT_FOUND, [] { load_doc(), json_set("$.n.x.y", "1"); }},
        {"path PATH: element missing", KIVRANE_ERR_NOT_FOUND, [] { load_doc(), json_set("$.a.b[5].x", "1"); }},
        {"path PATH: parent is not an object", KIVRANE_ERR_TYPE, [] { load_doc(), json_set("$.a.b.x", "1"); }},
        {"path PATH: parent is not an array", KIVRANE_ERR_TYPE, [] { load_doc(), json_set("$.a[0]", "1"); }},
        {"path PATH: array index N out of range (size S)", KIVRANE_ERR_NOT_FOUND,
         [] { load_doc(), json_set("$.a.b[7]", "1"); }},
        {"internal: failed to create intermediate object", KIVRANE_ERR_INTERNAL, nullptr},
        {"internal: object set failed", KIVRANE_ERR_INTERNAL, nullptr},
        {"cannot delete root '$'", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_delete("$"); }},
        {"path PATH: key not found", KIVRANE_ERR_NOT_FOUND, [] { load_doc(), json_delete("$.a.zz"); }},
        {"path PATH: index out of range", KIVRANE_ERR_NOT_FOUND, [] { load_doc(), json_delete("$.a.b[9]"); }},
        {"unknown format mode: MODE (use pretty|minify|sorted)", KIVRANE_ERR_ARGUMENT,
         [] { load_doc(), json_format("wide"); }},
        {"sort copy failed (memory)", KIVRANE_ERR_MEMORY, nullptr},
        {"invalid JSON: MSG (line L col C)", KIVRANE_ERR_PARSE, [] { json_validate("[1,]"); }},
        {"duplicate key: KEY", KIVRANE_ERR_PARSE, [] { json_validate(R"({"k":1,"k":2})"); }},
        {"nesting exceeds 512 levels", KIVRANE_ERR_PARSE, [] { json_validate(deep(600).c_str()); }},
        {"diff target: null value", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_diff(nullptr); }},
        {"diff target: MSG", KIVRANE_ERR_PARSE, [] { load_doc(), json_diff("nul"); }},
        {"merge target: null value", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_merge(nullptr); }},
        {"merge target: MSG", KIVRANE_ERR_PARSE, [] { load_doc(), json_merge("{,}"); }},
        {"merge target: out of memory", KIVRANE_ERR_MEMORY, nullptr},
        {"merge failed (memory)", KIVRANE_ERR_MEMORY, nullptr},
        {"path PATH is not an array", KIVRANE_ERR_TYPE, [] { load_doc(), json_to_csv("$.a"); }},
        {"null csv", KIVRANE_ERR_ARGUMENT, [] { json_from_csv(nullptr); }},
        {"empty csv (no header)", KIVRANE_ERR_PARSE, [] { json_from_csv(""); }},
        {"csv has no data rows", KIVRANE_ERR_PARSE, [] { json_from_csv("a,b\n"); }},
        {"csv header has more than 256 columns", KIVRANE_ERR_TOO_LARGE, [] {
             // The 300 names are numbered so that no two are equal, which would be a fault of its
             // own. One data row follows, so the number of columns is the only thing wrong with
             // this text.
             std::string h;
             for (int i = 0; i < 300; i++) h += (i ? ",c" : "c") + std::to_string(i);
             json_from_csv((h + "\n1\n").c_str());
         }},
        // A warning: the call succeeds and leaves it with its code.
        {"csv has more than 256 columns: N keys left out", KIVRANE_ERR_TOO_LARGE, [] {
             // The 258 keys are two more than the limit. With 257 the warning would speak of "1
             // key" and not match the documented "N keys left out".
             std::string o = "[{";
             for (int i = 0; i < 258; i++) o += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
             ASSERT_EQ(json_parse((o + "}]").c_str()), 0);
             // The exported text is ignored, because the row is about the message left beside it.
             json_to_csv("$");
         }},
        {"path PATH: not an array", KIVRANE_ERR_TYPE, [] { load_doc(), json_append("$.a", "1"); }},
        {"internal: array append failed", KIVRANE_ERR_INTERNAL, nullptr},
        {"jsonpath: no expression", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_jsonpath_fd(write_only_fd(), nullptr); }},
        {"jsonpath: WHAT at offset N", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_jsonpath_fd(write_only_fd(), "$.a[01]"); }},
        // JSON Pointer, JSON Patch, Merge Patch, unflatten, the strict CSV export
        {"null pointer", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_pointer_get(nullptr); }},
        {"pointer P: a pointer is empty or starts with '/'", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_pointer_get("a"); }},
        {"pointer P: '~' stands only in ~0 or ~1", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_pointer_get("/~2"); }},
        {"pointer P not found", KIVRANE_ERR_NOT_FOUND, [] { load_doc(), json_pointer_get("/zz"); }},
        {"pointer P: \"T\" is not an array index", KIVRANE_ERR_TYPE, [] { load_doc(), json_pointer_path("/a/b/x"); }},
        {"patch: null value", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_patch(nullptr); }},
        {"patch: MSG", KIVRANE_ERR_PARSE, [] { load_doc(), json_patch("[,"); }},
        {"patch: out of memory", KIVRANE_ERR_MEMORY, nullptr},
        {"patch is not an array of operations", KIVRANE_ERR_TYPE, [] { load_doc(), json_patch("{}"); }},
        {"patch operation N: not an object", KIVRANE_ERR_TYPE, [] { load_doc(), json_patch("[1]"); }},
        {"patch operation N: missing \"op\"", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_patch("[{}]"); }},
        {"patch operation N: \"op\" is not a string", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_patch(R"([{"op":1}])"); }},
        {"patch operation N: unknown op \"OP\" (use add, remove, replace, move, copy or test)", KIVRANE_ERR_ARGUMENT,
         [] { load_doc(), json_patch(R"([{"op":"drop","path":"/a"}])"); }},
        {"patch operation N (OP): missing \"path\"", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_patch(R"([{"op":"remove"}])"); }},
        {"patch operation N (OP): \"path\" is not a string", KIVRANE_ERR_ARGUMENT,
         [] { load_doc(), json_patch(R"([{"op":"remove","path":1}])"); }},
        {"patch operation N (OP): path P: a pointer is empty or starts with '/'", KIVRANE_ERR_ARGUMENT,
         [] { load_doc(), json_patch(R"([{"op":"remove","path":"a"}])"); }},
        {"patch operation N (OP): path P: '~' stands only in ~0 or ~1", KIVRANE_ERR_ARGUMENT,
         [] { load_doc(), json_patch(R"([{"op":"remove","path":"/~2"}])"); }},
        {"patch operation N (OP): path P not found", KIVRANE_ERR_NOT_FOUND,
         [] { load_doc(), json_patch(R"([{"op":"remove","path":"/zz"}])"); }},
        {"patch operation N (OP): path P: parent not found", KIVRANE_ERR_NOT_FOUND,
         [] { load_doc(), json_patch(R"([{"op":"add","path":"/zz/y","value":1}])"); }},
        {"patch operation N (OP): path P: parent is not an object or array", KIVRANE_ERR_TYPE,
         [] { load_doc(), json_patch(R"([{"op":"add","path":"/n/y","value":1}])"); }},
        {"patch operation N (OP): path P: \"T\" is not an array index", KIVRANE_ERR_TYPE,
         [] { load_doc(), json_patch(R"([{"op":"add","path":"/a/b/x","value":1}])"); }},
        {"patch operation N (OP): path P: index T out of range (size S)", KIVRANE_ERR_NOT_FOUND,
         [] { load_doc(), json_patch(R"([{"op":"add","path":"/a/b/9","value":1}])"); }},
        {"patch operation N (OP): path \"\": the root cannot be removed", KIVRANE_ERR_ARGUMENT,
         [] { load_doc(), json_patch(R"([{"op":"remove","path":""}])"); }},
        {"patch operation N (OP): path P lies inside from F", KIVRANE_ERR_ARGUMENT,
         [] { load_doc(), json_patch(R"([{"op":"move","from":"/a","path":"/a/b"}])"); }},
        {"patch operation N (OP): path P does not hold the value", KIVRANE_ERR_ARGUMENT,
         [] { load_doc(), json_patch(R"([{"op":"test","path":"/n","value":2}])"); }},
        {"patch operation N (OP): out of memory", KIVRANE_ERR_MEMORY, nullptr},
        {"flattened: null value", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_unflatten(nullptr); }},
        {"flattened: MSG", KIVRANE_ERR_PARSE, [] { load_doc(), json_unflatten("{"); }},
        {"flattened: out of memory", KIVRANE_ERR_MEMORY, nullptr},
        {"flattened text is not an object", KIVRANE_ERR_TYPE, [] { load_doc(), json_unflatten("[]"); }},
        {"member \"KEY\": names the value of an earlier member again", KIVRANE_ERR_ARGUMENT,
         [] { load_doc(), json_unflatten(R"({"a.b":1,"a.b":2})"); }},
        {"element N is not an object", KIVRANE_ERR_TYPE,
         [] { load_doc(), json_to_csv_fd(write_only_fd(), "$.a.b", KIVRANE_CSV_RECORDS); }},
        {"parse error: UTF-8 byte order mark (BOM) is not supported (line 1 col 1)", KIVRANE_ERR_PARSE,
         [] { json_parse("\xEF\xBB\xBF[1]"); }},
        {"unknown flags: N", KIVRANE_ERR_ARGUMENT, [] { json_parse_opts("1", 1 << 20); }},
        {"csv line L, column C: not valid UTF-8", KIVRANE_ERR_PARSE, [] { json_from_csv("a\n\xff\n"); }},
        {"empty search pattern", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_search("both", ""); }},
        {"unknown search mode: MODE (use key|value|both)", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_search("all", "a"); }},
        {"empty query", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_query(""); }},
        {"query: trailing garbage near: %.16s", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_query("$.a )"); }},
        {"query: operand must start with '$', '.' or a literal", KIVRANE_ERR_ARGUMENT,
         [] { load_doc(), json_query("$.a[?== 1]"); }},
        {"query: quoted key longer than 511 bytes", KIVRANE_ERR_TOO_LARGE,
         [] { load_doc(), json_query(("$[\"" + std::string(600, 'q') + "\"]").c_str()); }},
        {"query: expected ']' after quoted key", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_query("$[\"a\""); }},
        {"query: filters and maps nested deeper than 256 levels", KIVRANE_ERR_TOO_LARGE, [] {
             // 300 calls of map around a single $, with as many closing brackets. The query is
             // balanced, so its nesting past 256 levels is what stops it.
             std::string q;
             for (int i = 0; i < 300; i++) q += "map(";
             q += "$" + std::string(300, ')');
             load_doc(), json_query(q.c_str());
         }},
        {"out of memory (query result)", KIVRANE_ERR_MEMORY, nullptr},
        {"path PATH: string holds a NUL character", KIVRANE_ERR_TYPE, [] { load_doc(), json_get_text("$.s"); }},
        {"text: null text", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_set_text("$.t", nullptr); }},
        {"text: not valid UTF-8 (byte 0xXX at offset K)", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_set_text("$.t", "\xc3"); }},
        {"text: out of memory", KIVRANE_ERR_MEMORY, nullptr},
        {"internal: json write failed", KIVRANE_ERR_INTERNAL, [] {
             load_doc();
             // JSON has no text for NaN, so no parse can bring one in. It is put straight into the
             // editable form through yyjson, and the get after it then fails while printing.
             yyjson_mut_doc *m = kr_doc_mut();
             yyjson_mut_obj_add_real(m, yyjson_mut_doc_get_root(m), "nan", NAN);
             json_get("$.nan");
         }},
        {"out of memory", KIVRANE_ERR_MEMORY, nullptr},
        {"out of memory (deep copy)", KIVRANE_ERR_MEMORY, nullptr},
        // kivrane_stream.h
        {"bad file descriptor: FD", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_write_fd(-1, nullptr); }},
        {"unknown style word: WORD (use pretty|minify|sorted|sort-keys|indent=0..8|tab|newline)", KIVRANE_ERR_ARGUMENT,
         [] { load_doc(), json_write_fd(write_only_fd(), "wide"); }},
        {"bad indent: WORD (use indent=0 to indent=8)", KIVRANE_ERR_ARGUMENT,
         [] { load_doc(), json_write_fd(write_only_fd(), "indent=9"); }},
        {"style words conflict: WORD and WORD", KIVRANE_ERR_ARGUMENT,
         [] { load_doc(), json_write_fd(write_only_fd(), "pretty,minify"); }},
        {"path PATH: not an array", KIVRANE_ERR_TYPE, [] { load_doc(), json_append("$.a", "1"); }},
        {"internal: array append failed", KIVRANE_ERR_INTERNAL, nullptr},
        {"jsonpath: no expression", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_jsonpath_fd(write_only_fd(), nullptr); }},
        {"jsonpath: WHAT at offset N", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_jsonpath_fd(write_only_fd(), "$.a[01]"); }},
        {"unknown flags: N", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_to_csv_fd(write_only_fd(), "$.a.b", 64); }},
        {"bad delimiter: byte 0xXX (not the double quote, CR, LF, a letter, a digit, '+', '-', '.' or past 0x7F)",
         KIVRANE_ERR_ARGUMENT, [] { json_from_csv_fd(0, KIVRANE_CSV_DELIMITER('"')); }},
        {"read failed: REASON", KIVRANE_ERR_IO, [] { json_parse_fd(write_only_fd()); }},
        {"write failed: REASON", KIVRANE_ERR_IO, [] {
             // The read end is closed first, so the write fails with EPIPE. The default action of
             // SIGPIPE would end the process, so this row relies on that signal not being deadly
             // while the write runs.
             int p[2];
             if (pipe(p) != 0) return;
             close(p[0]);
             load_doc(), json_write_fd(p[1], nullptr);
             close(p[1]);
         }},
        {"NUL byte at offset N (not a text)", KIVRANE_ERR_PARSE, [] {
             // The length is given because the text has a NUL at offset 3; taken as a plain C
             // string it would end after "[1,". The five bytes reach the file whole, as fd_of
             // writes by size.
             int fd = fd_of(std::string("[1,\0]", 5));
             json_parse_fd(fd);
             close(fd);
         }},
        {"short read on PATH", KIVRANE_ERR_IO, nullptr},
        {"cannot save to PATH: REASON", KIVRANE_ERR_IO, [] { load_doc(), json_save_file("/nonexistent/dir/x.json", nullptr); }},
        {"cannot write JSON: REASON", KIVRANE_ERR_TYPE, [] {
             load_doc();
             // The same NaN as in the "json write failed" row, but sent to a descriptor. This
             // route reports the reason and gives the type code, where the get gives the internal
             // one.
             yyjson_mut_doc *m = kr_doc_mut();
             yyjson_mut_obj_add_real(m, yyjson_mut_doc_get_root(m), "nan", NAN);
             json_write_fd(write_only_fd(), nullptr);
         }},
        {"row R, column C: the value has no JSON text (WHY)", KIVRANE_ERR_TYPE, [] {
             json_parse(R"([{"a":1}])");
             // The byte 0xFF cannot come in through a parse, so the value is built in the editable
             // form. It sits inside an object because an object in a cell is exported as its JSON
             // text, and that is the step which has to fail.
             yyjson_mut_doc *m = kr_doc_mut();
             yyjson_mut_val *o = yyjson_mut_obj(m);
             yyjson_mut_obj_add_strn(m, o, "c", "\xff", 1); // no JSON text: not UTF-8
             yyjson_mut_obj_add_val(m, yyjson_mut_arr_get_first(yyjson_mut_doc_get_root(m)), "b", o);
             json_to_csv_fd(write_only_fd(), "$", 0);
         }},
        {"csv line L, column C: quoted field not closed", KIVRANE_ERR_PARSE, [] {
             int fd = fd_of("a\n\"x\n");
             json_from_csv_fd(fd, 0);
             close(fd);
         }},
        {"csv line 1: duplicate column name ", KIVRANE_ERR_PARSE, [] {
             int fd = fd_of("a,a\n1,2\n");
             json_from_csv_fd(fd, 0);
             close(fd);
         }},
        {"path PATH: bad range F to T (size N)", KIVRANE_ERR_ARGUMENT,
         [] { load_doc(), json_write_range_fd(write_only_fd(), "$.a.b", 0, 9, nullptr); }},
        {"path PATH: not printed with sort-keys (a later member has its key)", KIVRANE_ERR_NOT_FOUND,
         [] { json_parse(R"({"k":[1],"k":[2]})"), json_write_range_fd(write_only_fd(), "$.k", 0, 1, "sorted"); }},
        // kivrane_doc.h
        // A handle's own (kivrane_doc_view): DocView.SharesTheLoadedFormAndOutlivesIt makes it.
        {"the document has been edited: only a loaded one can be viewed", KIVRANE_ERR_ARGUMENT, nullptr},
        {"null callback", KIVRANE_ERR_ARGUMENT, [] { load_doc(), json_flatten_each(nullptr, nullptr); }},
        {"query evaluation failed", KIVRANE_ERR_INTERNAL, nullptr},
    };
    return cases;
}

// Each message made anew, with its code; the code goes with the text.
TEST(ErrorCodes, EveryMessageComesWithItsCode) {
    for (const code_case &c : code_cases()) {
        // Rows without a way to make their message are passed over; the header test still reads
        // them.
        if (!c.make) continue;
        // Starts each row from a loaded scalar, whatever the row before left behind, be it no
        // document or one edited by hand. It also makes the next get fail, since a number has no
        // member x.
        json_parse("0");
        json_get("$.x"); // an earlier failure of another code
        c.make();
        std::string msg = json_last_error();
        // The whole message must match, not just a part of it, so extra words at either end fail
        // the row.
        EXPECT_TRUE(std::regex_match(msg, documented(c.message)))
            << "\"" << c.message << "\" was made as \"" << msg << "\"";
        EXPECT_EQ(json_last_error_code(), c.code) << c.message << " (made as \"" << msg << "\")";
    }
    // A success clears both; a host's own message is its own kind.
    ASSERT_EQ(json_parse("[]"), 0);
    EXPECT_EQ(json_last_error_code(), KIVRANE_OK);
    // A text set by the host has no code of its own and counts as "other". Setting an empty text
    // is the same as clearing the error, so the code goes back to OK.
    kr_set_error("host says no");
    EXPECT_EQ(json_last_error_code(), KIVRANE_ERR_OTHER);
    kr_set_error("");
    EXPECT_EQ(json_last_error_code(), KIVRANE_OK);
    json_unload();
}

// Every message the public headers document is in the table above, so a
// message added to a header without its code fails here.
TEST(ErrorCodes, TableHoldsEveryDocumentedMessage) {
    // Quoted texts of the headers that are no messages: examples, words, and
    // families whose members are listed one by one.
    static const std::set<std::string> not_messages = {
        " (the reader's message), ", " or ", "first name", "say \\\"hi\\\"", "static buffer",
        "the shared output buffer", "no value", "fsync: ...", "rename: ...", "diff target: ...",
        "internal: ...", "query: ...", "cannot create a temporary file beside it: Permission denied",
        "1 key", // the singular of "N keys left out"
        // parts of the patch and unflatten messages the headers quote apart
        "from P", "from P not found", "from \"\"", "KEY\": runs into the value of an earlier member",
        "KEY\": index N is not the next of its array (size S)",
        // REASONs of "cannot save to PATH: REASON"
        "cannot keep its mode: ...", "cannot keep its access-control list: ...",
        "cannot keep its extended attribute NAME: ...", "cannot read its extended attributes: ...",
        "null document", // kivrane_error(NULL), not an error text (HandlesArguments)
    };
    // Rows without a make are included, and messages listed more than once fall together in the
    // set.
    std::set<std::string> table;
    for (const code_case &c : code_cases()) table.insert(c.message);
    for (const char *header : {"kivrane.h", "kivrane_stream.h", "kivrane_doc.h"}) {
        std::ifstream in(std::string(KR_SOURCE_DIR) + "/include/" + header);
        // An unreadable header would give an empty text with no quoted messages in it, and the
        // test would pass without checking anything.
        ASSERT_TRUE(in) << header;
        std::stringstream all;
        all << in.rdbuf();
        std::string text = all.str();
        // A quoted text is a run of ordinary characters or backslash pairs, so \" does not end it
        // and it cannot cross a line. The iterator keeps a pointer to the expression and positions
        // in text, so both are named objects that outlive the loop.
        static const std::regex quoted(R"re("((?:[^"\\\n]|\\.)*)")re");
        for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) {
            std::string q = (*it)[1];
            // A message has a lowercase letter and also a space or a colon. This passes over
            // single words such as "minify" and "sorted", while "null input" is looked up.
            bool wordy = std::regex_search(q, std::regex("[a-z]")) && (q.find(' ') != std::string::npos || q.find(':') != std::string::npos);
            // The text as a message shows it: the header writes \\ and \" in C's way.
            std::string unescaped =
                std::regex_replace(std::regex_replace(q, std::regex(R"(\\\\)"), "\\"), std::regex(R"(\\")"), "\"");
            if (!wordy || not_messages.count(q) || not_messages.count(unescaped)) continue;
            // Both spellings are accepted because a header may quote a message as it is shown or
            // as C would write it.
            EXPECT_TRUE(table.count(q) || table.count(unescaped)) << header << " documents \"" << q << "\" with no code in the table";
        }
    }
}

// A handle's failures carry the same codes.
TEST(ErrorCodes, HandleHasItsOwnCode) {
    kivrane_doc *d = kivrane_doc_new();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(kivrane_error(d), "");
    EXPECT_EQ(kivrane_error_code(d), KIVRANE_OK);
    EXPECT_EQ(kivrane_parse(d, "[1,"), -1);
    EXPECT_EQ(kivrane_error_code(d), KIVRANE_ERR_PARSE);
    // The failed parse on the handle must not reach the default document. This test makes no
    // failing call there, so it counts on the default document having no error when the test
    // starts.
    EXPECT_EQ(json_last_error_code(), KIVRANE_OK);
    EXPECT_EQ(kivrane_parse(d, "[1]"), 0);
    EXPECT_EQ(kivrane_error_code(d), KIVRANE_OK);
    // The array has one element, so index 4 misses, and the handle's code goes from OK, set by the
    // parse before it, to "not found".
    EXPECT_STREQ(kivrane_get(d, "$[4]"), "");
    EXPECT_EQ(kivrane_error_code(d), KIVRANE_ERR_NOT_FOUND);
    kivrane_doc_free(d);
}

// A success after a failure leaves no message, the calls that once kept
// the earlier one included.
TEST(ErrorText, SuccessAfterFailureIsEmpty) {
    // Each function makes the call and tells whether it gave any text, so a call that quietly
    // failed with an empty string is not taken for a success.
    const std::vector<std::pair<const char *, std::function<bool()>>> successes = {
        {"json_root_type", [] { return *json_root_type() != '\0'; }},
        {"json_query_raw", [] { return *json_query_raw() != '\0'; }},
        {"json_query_raw of no results", [] { return json_query("$.none") == 0 && *json_query_raw() != '\0'; }},
    };
    for (const auto &s : successes) {
        ASSERT_EQ(json_parse(R"({"a":[1,2]})"), 0);
        // The raw query text needs earlier results to print, so the query runs before the failure.
        // The failing get comes last, which leaves its message in place for the call under test to
        // clear.
        ASSERT_EQ(json_query("$.a[]"), 0);
        json_get("$.missing");
        ASSERT_STRNE(json_last_error(), "");
        // This line makes the call, so it has to stand before the two checks of the error text and
        // code.
        EXPECT_TRUE(s.second()) << s.first;
        EXPECT_STREQ(json_last_error(), "") << s.first;
        EXPECT_EQ(json_last_error_code(), KIVRANE_OK) << s.first;
    }
    json_unload();
}

} // namespace

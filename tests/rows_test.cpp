// SPDX-License-Identifier: MIT
// Rows as JSON Lines: the same rows as the capped tables wherever those are
// complete, every row where they are not, and paths that read back.
#include <fcntl.h>
#include <math.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kivrane_stream.h"
#include "support.h"

namespace {

// What write(fd) wrote through a memory file; its result in *count.
template <typename F> std::string output(F write, long long *count) {
    // If the memory file can't be made, *count stays as the caller set it. Callers that start it
    // at -2 can then tell a route that never ran from one that returned -1, and ROWS stops at
    // either.
    int fd = memfd_create("kr_rows", 0);
    if (fd < 0) return "<memfd failed>";
    *count = write(fd);
    // The seek is there only to learn the size. It moves the file position to the end, but pread
    // below takes its own offset, so no rewind is needed.
    off_t size = lseek(fd, 0, SEEK_END);
    std::string out((size_t)size, '\0');
    // An empty file skips the read and gives "". The failure text has no line feed, so parse_rows
    // reports it as an error instead of taking it for rows.
    if (size > 0 && pread(fd, &out[0], (size_t)size, 0) != size) out = "<short read>";
    close(fd);
    return out;
}

// Prints a value back as compact JSON, so that it can be compared as text with a table's field. A
// missing value gives "" while a JSON null gives "null", which keeps the two apart in comparisons.
std::string minified(yyjson_val *v) {
    if (!v) return "";
    size_t len = 0;
    char *t = yyjson_val_write_opts(v, 0, nullptr, &len, nullptr);
    std::string s = t ? std::string(t, len) : "<unwritable>";
    // With no allocator given, yyjson takes the text from malloc, so the caller frees it. After a
    // failed write the pointer is null, which free accepts.
    free(t);
    return s;
}

// One JSON Lines row, its fields by name.
struct row {
    // Not freed by the row itself: copying a row copies only the pointers, and the rows object
    // that holds it frees the document. obj points into doc and is valid no longer than it.
    yyjson_doc *doc = nullptr;
    yyjson_val *obj = nullptr;
    std::string keys; // field names in order, comma-separated
    yyjson_val *field(const char *name) const { return yyjson_obj_get(obj, name); }
    std::string text(const char *name) const {
        yyjson_val *v = field(name);
        // Built from pointer and length, so a NUL inside the string is kept. A missing or
        // non-string field gives a marker text, which makes a comparison fail with something
        // readable.
        return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : "<not a string>";
    }
    // A JSON text field of the table: "" for no value, which a row gives as null.
    std::string json_or_null(const std::string &table_text) const { return table_text.empty() ? "null" : table_text; }
};

// Owns the documents of the rows in list, so values taken from a row are valid only while this
// object lives.
struct rows {
    std::vector<row> list;
    std::string error; // what is wrong with the text as JSON Lines
    rows() = default;
    // A copy would hold the same doc pointers and free them a second time. That is why parse_rows
    // fills the caller's object through a pointer instead of returning one.
    rows(const rows &) = delete;
    ~rows() {
        for (auto &r : list) yyjson_doc_free(r.doc);
    }
};

// Splits text into rows, each a JSON object on a line of its own.
void parse_rows(const std::string &text, rows *out) {
    // Start of the current line. For "{}\n{}\n" it goes 0, 3, 6 and stops at the size. Empty text
    // never enters the loop and gives no rows and no error, as a query without matches needs.
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            out->error = "text does not end in a line feed";
            return;
        }
        row r;
        // Only the line's own bytes are parsed, without the line feed. yyjson_read copies its
        // input, so the rows stay valid after the text is gone; ROWS depends on this, as its text
        // ends with the inner block.
        r.doc = yyjson_read(text.data() + at, nl - at, 0);
        r.obj = yyjson_doc_get_root(r.doc);
        // One check covers both malformed JSON and JSON of another kind: a failed read gives a
        // null document, its root is null, and null is no object. Rows parsed before the bad line
        // stay in the list and are freed with it.
        if (!yyjson_is_obj(r.obj)) {
            yyjson_doc_free(r.doc);
            out->error = "line is no JSON object: " + text.substr(at, nl - at);
            return;
        }
        // Joining the names in their order lets a test check names, order and the absence of extra
        // fields with one comparison against kFields.
        yyjson_obj_iter it = yyjson_obj_iter_with(r.obj);
        while (yyjson_val *k = yyjson_obj_iter_next(&it)) r.keys += (r.keys.empty() ? "" : ",") + std::string(yyjson_get_str(k));
        // From here the list owns r.doc, so it must not be freed in this function any more.
        out->list.push_back(r);
        at = nl + 1;
    }
}

// A route's rows; fails the test when the route fails or its text is not
// JSON Lines with one line per counted row.
#define ROWS(var, call)                                                                \
    rows var;                                                                          \
    {                                                                                  \
        long long n_ = -2;                                                             \
        std::string t_ = output([&](int fd) { return call; }, &n_);                   \
        ASSERT_GE(n_, 0) << #call << ": " << kr_test_error();                          \
        parse_rows(t_, &var);                                                          \
        ASSERT_EQ(var.error, "") << #call;                                             \
        ASSERT_EQ((long long)var.list.size(), n_) << #call;                            \
    }

// Expected field names by route: index 0 for query and flatten rows, 1 for search, 2 for diff.
const char *const kFields[] = {"path,value", "path,key,value", "path,type,a,b"};

class Rows : public KrDocTest {};

// Documents whose tables the capped calls fill completely, with no key that
// needs quoting.
const char *const kDocs[] = {
    R"({"store":{"book":[{"title":"A","price":8.95,"tags":["x","y"]},{"title":"B","price":12,"isbn":null}],"bike":{"color":"red","price":19.95}},"n":[1,[2,[3,[]]],{}],"e":"","u":"\u00e9\u0001\"\\/"})",
    R"([1,"two",[3,{"four":4,"five":[5,{"six":true}]}],{"a":{"a":{"a":"aaa"}}}])",
    R"({"a":1,"a":2,"b":{"a":[{"a":"x"}]}})", // duplicate keys
    "\"scalar root\"", "42", "[]", "{}", R"({"x":[],"y":{}})",
};

// Each query runs on each document, also where it finds nothing. The table is filled by json_query
// before json_query_fd runs and is read after it, so the comparison also requires the descriptor
// route to leave the table's results in place. The search and diff tests below depend on the same
// order.
TEST_F(Rows, QueryRowsAreTheTablesRows) {
    const char *const queries[] = {"$",          "$.store.book[]",        "$.store.book[].title", "$..price",
                                   "$.n[]",      "$[]",                   "$.store.book[?.price > 10]",
                                   "$.a",        "$.b.a[].a",             "$.store.book | map(.title)",
                                   "$[] | length", "$.store | $.bike.color", "$.nothing", "$[2][1].five[1]"};
    for (const char *doc : kDocs) {
        KR_LOAD(doc);
        for (const char *q : queries) {
            int rc = json_query(q);
            long long n = -2;
            std::string text = output([&](int fd) { return json_query_fd(fd, q); }, &n);
            // A query that the capped call refuses must be refused here too, with -1 and not a
            // byte written.
            if (rc != 0) {
                std::string capped_error = kr_test_error();
                EXPECT_EQ(n, -1) << q;
                EXPECT_EQ(text, "");
                continue;
            }
            rows got;
            parse_rows(text, &got);
            ASSERT_EQ(got.error, "") << doc << " " << q;
            ASSERT_EQ((long long)got.list.size(), n);
            ASSERT_EQ(n, json_query_count()) << doc << " " << q;
            for (int i = 0; i < n; i++) {
                const row &r = got.list[(size_t)i];
                EXPECT_EQ(r.keys, kFields[0]);
                EXPECT_EQ(r.text("path"), json_query_field(i, "path")) << doc << " " << q << " row " << i;
                // The row's value is parsed and printed again, so this compares the JSON itself
                // and not the spacing around it in the line.
                EXPECT_EQ(minified(r.field("value")), json_query_field(i, "value")) << doc << " " << q;
            }
        }
    }
}

TEST_F(Rows, QueryMessagesAreJsonQuerys) {
    long long n = 0;
    EXPECT_EQ(output([](int fd) { return json_query_fd(fd, "$"); }, &n), "");
    EXPECT_EQ(n, -1);
    EXPECT_EQ(kr_test_error(), "no document loaded");
    KR_LOAD("[1]");
    // The descriptor is bad as well in these calls, yet the message must be the one json_query
    // gives: the query is checked before the descriptor. The valid "$" after the loop is what
    // brings the descriptor's own message out.
    for (const char *q : {"", "$.", "$[", "map(", "$ | | $", "$ $"}) {
        EXPECT_EQ(json_query(q), -1) << q;
        std::string want = kr_test_error();
        EXPECT_EQ(json_query_fd(-1, q), -1) << q;
        EXPECT_EQ(kr_test_error(), want) << q;
    }
    EXPECT_EQ(json_query_fd(-1, "$"), -1);
    EXPECT_EQ(kr_test_error(), "bad file descriptor: -1");
    EXPECT_EQ(json_query_fd(1, nullptr), -1);
    EXPECT_EQ(kr_test_error(), "empty query");
}

TEST_F(Rows, SearchRowsAreTheTablesRows) {
    // The quote and the é occur in the first document's "u" string, written there with escapes, so
    // they match only if the search looks at decoded text. "zzz" is in none of the documents and
    // must give zero rows on both sides.
    const char *const patterns[] = {"a", "price", "e", "x", "\u00e9", "\"", "zzz"};
    for (const char *doc : kDocs) {
        KR_LOAD(doc);
        for (const char *mode : {"key", "value", "both"}) {
            for (const char *pat : patterns) {
                ASSERT_EQ(json_search(mode, pat), 0) << kr_test_error();
                ROWS(got, json_search_fd(fd, mode, pat));
                ASSERT_EQ((int)got.list.size(), json_search_count()) << doc << " " << mode << " " << pat;
                for (int i = 0; i < json_search_count(); i++) {
                    const row &r = got.list[(size_t)i];
                    EXPECT_EQ(r.keys, kFields[1]);
                    EXPECT_EQ(r.text("path"), json_search_field(i, "path"));
                    EXPECT_EQ(r.text("key"), json_search_field(i, "key"));
                    // A key hit's value is the member's JSON; a value hit's, the string itself.
                    std::string value = r.text("key").empty() ? r.text("value") : minified(r.field("value"));
                    // The row's key tells the two kinds of hit apart: empty means a value hit,
                    // whose string is compared without JSON quotes. This works because no document
                    // in kDocs has an empty key.
                    EXPECT_EQ(value, json_search_field(i, "value")) << doc << " " << mode << " " << pat;
                }
            }
        }
    }
    long long n = 0;
    struct {
        const char *mode, *pattern, *message;
    } errors[] = {{"both", "", "empty search pattern"},
                  {"both", nullptr, "empty search pattern"},
                  {"keys", "a", "unknown search mode: keys (use key|value|both)"}};
    for (const auto &e : errors) {
        EXPECT_EQ(output([&](int fd) { return json_search_fd(fd, e.mode, e.pattern); }, &n), "");
        EXPECT_EQ(n, -1);
        EXPECT_EQ(kr_test_error(), e.message);
        // With a bad descriptor too, the message stays that of the mode or pattern, so those
        // checks come first.
        EXPECT_EQ(json_search_fd(-1, e.mode, e.pattern), -1);
        EXPECT_EQ(kr_test_error(), e.message);
    }
    // A null mode must find as many rows as "both"; only the counts are compared.
    ROWS(null_mode, json_search_fd(fd, nullptr, "a"));
    ASSERT_EQ(json_search("both", "a"), 0);
    EXPECT_EQ((int)null_mode.list.size(), json_search_count());
}

TEST_F(Rows, DiffRowsAreTheTablesRows) {
    // Each target meets each document, so the pairs include equal ones such as [] against [], and
    // roots of unlike kinds such as 42 against null.
    const char *const targets[] = {
        R"({"store":{"book":[{"title":"A","price":9,"tags":["x"]}],"bike":{"color":"red","price":19.95,"bell":true}},"n":[1,[2,[3,[4]]],{}],"u":1})",
        R"([1,"two",[3,{"four":"4","five":[5]}],{"a":{"a":{"a":"aab"}}},null])", R"({"a":2,"b":{"a":[]}})", "[]",
        "{}", "null", "\"scalar root\"", R"({"x":{},"y":[]})"};
    for (const char *doc : kDocs) {
        KR_LOAD(doc);
        for (const char *t : targets) {
            ASSERT_EQ(json_diff(t), 0) << kr_test_error();
            ROWS(got, json_diff_fd(fd, t));
            ASSERT_EQ((int)got.list.size(), json_diff_count()) << doc << " against " << t;
            for (int i = 0; i < json_diff_count(); i++) {
                const row &r = got.list[(size_t)i];
                EXPECT_EQ(r.keys, kFields[2]);
                EXPECT_EQ(r.text("path"), json_diff_field(i, "path"));
                EXPECT_EQ(r.text("type"), json_diff_field(i, "type"));
                // The table gives "" for a side without a value where the row gives null, so the
                // table's text is mapped before comparing. A side that really holds null reads
                // "null" in both.
                EXPECT_EQ(minified(r.field("a")), r.json_or_null(json_diff_field(i, "a")));
                EXPECT_EQ(minified(r.field("b")), r.json_or_null(json_diff_field(i, "b")));
                // A side that has no value is null, one that holds null is null too: the type tells.
                EXPECT_EQ(r.text("type") == "added", yyjson_is_null(r.field("a")) && !*json_diff_field(i, "a"));
            }
        }
    }
    // The capped call's checks come before the descriptor's.
    for (const char *bad : {"", "{", "[1,]"}) {
        // The capped call runs first to supply the expected message, which is copied before the
        // second call can replace it.
        EXPECT_EQ(json_diff(bad), -1);
        std::string want = kr_test_error();
        EXPECT_EQ(json_diff_fd(-1, bad), -1);
        EXPECT_EQ(kr_test_error(), want);
    }
    EXPECT_EQ(json_diff_fd(-1, nullptr), -1);
    EXPECT_EQ(kr_test_error(), "diff target: null value");
    EXPECT_EQ(json_diff_fd(-1, "[]"), -1);
    EXPECT_EQ(kr_test_error(), "bad file descriptor: -1");
}

TEST_F(Rows, FlattenedObjectIsJsonFlattensAndRowsAreItsMembers) {
    for (const char *doc : kDocs) {
        KR_LOAD(doc);
        std::string want = json_flatten();
        long long n = -2;
        std::string object = output([](int fd) { return json_flatten_object_fd(fd); }, &n);
        // The descriptor route writes the same text as json_flatten and ends it with one line
        // feed.
        EXPECT_EQ(object, want + "\n") << doc;
        yyjson_doc *d = yyjson_read(want.data(), want.size(), 0);
        ASSERT_TRUE(d);
        yyjson_val *obj = yyjson_doc_get_root(d);
        EXPECT_EQ(n, (long long)yyjson_obj_size(obj));
        ROWS(got, json_flatten_fd(fd));
        ASSERT_EQ(got.list.size(), yyjson_obj_size(obj)) << doc;
        // Rows and members are walked in step, not looked up by name. yyjson keeps duplicate keys
        // as separate members, so in {"a":1,"a":2} the second row is compared with 2, where a
        // lookup would find 1 twice.
        yyjson_obj_iter it = yyjson_obj_iter_with(obj);
        for (const row &r : got.list) {
            yyjson_val *k = yyjson_obj_iter_next(&it);
            std::string bare = yyjson_get_str(k);
            // Turns a flattened key into the row's path: "$" stays, "[0]" becomes "$[0]" and "n.x"
            // would become "$.n.x". Taking "$" for the root is sound here because no document in
            // kDocs has a key of that name.
            std::string path = bare == "$" ? bare : bare[0] == '[' ? "$" + bare : "$." + bare;
            EXPECT_EQ(r.keys, kFields[0]);
            EXPECT_EQ(r.text("path"), path) << doc;
            EXPECT_EQ(minified(r.field("value")), minified(yyjson_obj_iter_get_val(k))) << doc;
        }
        yyjson_doc_free(d);
    }
}

// Keys that a plain step cannot name, and some it can.
const char *const kAwkward =
    R"({"a.b":{"[0]":[1,{"":"empty key","\u0000":"nul","q\"uote":"q","back\\slash":"b"}]},)"
    R"("\n":{"é":"non-ascii","x y":"space","0":"zero","$":"dollar","a\tb":"tab","\u007f":"del"},)"
    R"(".":[[".."]],"[":{"]":"brackets"},)"
    R"("plain":{"ok":"value of plain"}})";

// Every path of every route's rows reads back to its row's value.
TEST_F(Rows, EveryPathReadsBackThroughJsonGet) {
    KR_LOAD(kAwkward);
    // Compares JSON text with JSON text: what json_get prints for the path against the row's value
    // printed compactly. The error text is added so that a failure shows why the path was refused.
    auto reads_back = [](const std::string &path, yyjson_val *value, const char *what) {
        EXPECT_EQ(json_get(path.c_str()), minified(value)) << what << " " << path << ": " << kr_test_error();
    };
    // The second stage starts from the first one's results, yet json_get starts from the
    // document's root. The paths read back only if they carry the steps from before the pipe
    // along.
    ROWS(results, json_query_fd(fd, "$[][][] | $[]"));
    EXPECT_FALSE(results.list.empty());
    ROWS(all, json_query_fd(fd, "$[]"));
    EXPECT_EQ(all.list.size(), 5u);
    for (const rows *set : {&results, &all})
        for (const row &r : set->list) reads_back(r.text("path"), r.field("value"), "query");

    ROWS(leaves, json_flatten_fd(fd));
    // Five leaves lie under "a.b" (the 1 and four members), six under the line feed key, and one
    // each under ".", "[" and "plain": 14 in all.
    EXPECT_EQ(leaves.list.size(), 14u);
    for (const row &r : leaves.list) reads_back(r.text("path"), r.field("value"), "flatten");

    ROWS(hits, json_search_fd(fd, "both", "a"));
    EXPECT_FALSE(hits.list.empty());
    for (const row &r : hits.list) reads_back(r.text("path"), r.field("value"), "search");

    ROWS(changes, json_diff_fd(fd, "{}"));
    // Against an empty object there is one row for each of the five top members, with the whole
    // subtree as side a, not a row for each leaf.
    EXPECT_EQ(changes.list.size(), 5u);
    for (const row &r : changes.list) reads_back(r.text("path"), r.field("a"), "diff");

    // The flattened object's bare paths, given "$" or "$.", read back too.
    long long n = 0;
    std::string object = output([](int fd) { return json_flatten_object_fd(fd); }, &n);
    yyjson_doc *d = yyjson_read(object.data(), object.size(), 0);
    ASSERT_TRUE(d);
    yyjson_obj_iter it = yyjson_obj_iter_with(yyjson_doc_get_root(d));
    while (yyjson_val *k = yyjson_obj_iter_next(&it)) {
        std::string bare(yyjson_get_str(k), yyjson_get_len(k));
        // A key that starts with a quoted step, such as ["a.b"], takes "$", and one that starts
        // with a name, such as plain.ok, takes "$.".
        reads_back((bare[0] == '[' ? "$" : "$.") + bare, yyjson_obj_iter_get_val(k), "flattened object");
    }
    yyjson_doc_free(d);
    EXPECT_EQ(n, 14);
}

// Paths beyond json_get's bounds (a key of 512 bytes or more, more than 256
// steps) read back through the routes that take paths of any length, while
// json_get keeps its bounds and messages.
TEST_F(Rows, LongPathsReadBackThroughTheGetsOfAnyLength) {
    // k512 is a plain name of exactly the length json_get refuses. dotted is 3000 letters and
    // then, once its JSON escapes are read, a dot, a bracket, a tab and a quote, so its step must
    // be both quoted and escaped.
    std::string k512(512, 'a'), dotted = std::string(3000, 'b') + ".[\\t\\\"", deep, deep_end;
    // Each round adds a key step and an index step, so 300 rounds make a path of 600 steps, well
    // past 256.
    for (int i = 0; i < 300; i++) {
        deep += "{\"k\":[";
        deep_end += "]}";
    }
    const struct {
        std::string doc;
        const char *json_get_error; // json_get's message for the deepest row
    } cases[] = {
        {"{\"" + k512 + "\":1}", "path key too long"},
        {"{\"x\":{\"" + k512 + "\":[true,{\"" + k512 + "b\":\"s\"}]}}", "path key too long"},
        {"{\"" + dotted + "\":{\"" + dotted + "\":null}}", "path key too long"},
        {deep + "0" + deep_end, "path too deep"},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc.c_str());
        std::string longest;
        // Reads a path through both routes without a length bound, one returning text and one
        // writing to a descriptor. The longest path seen is kept, so that json_get can be shown to
        // refuse one that these two accept.
        auto reads_back = [&](const std::string &path, yyjson_val *value, const char *what) {
            std::string want = minified(value);
            EXPECT_EQ(json_get_long_path(path.c_str()), want)
                << what << " " << path.substr(0, 60) << ": " << kr_test_error();
            long long n = 0;
            std::string got = output([&](int fd) { return (long long)json_get_fd(fd, path.c_str(), "minify"); }, &n);
            EXPECT_EQ(n, 0) << what << ": " << kr_test_error();
            // Unlike the row routes, the minified value is written with no line feed after it.
            EXPECT_EQ(got, want) << what;
            if (path.size() > longest.size()) longest = path;
        };
        ROWS(leaves, json_flatten_fd(fd));
        // Only the flattened rows are required to exist. The other routes may find nothing in some
        // documents, and their loops then check nothing.
        ASSERT_FALSE(leaves.list.empty());
        for (const row &r : leaves.list) reads_back(r.text("path"), r.field("value"), "flatten");
        ROWS(results, json_query_fd(fd, "$[][]"));
        ROWS(all, json_query_fd(fd, "$[]"));
        for (const rows *set : {&results, &all})
            for (const row &r : set->list) reads_back(r.text("path"), r.field("value"), "query");
        ROWS(hits, json_search_fd(fd, "key", "a"));
        for (const row &r : hits.list) reads_back(r.text("path"), r.field("value"), "search");
        ROWS(changes, json_diff_fd(fd, "[]"));
        for (const row &r : changes.list) reads_back(r.text("path"), r.field("a"), "diff");
        // json_get keeps its bounds.
        EXPECT_STREQ(json_get(longest.c_str()), "");
        EXPECT_EQ(kr_test_error(), c.json_get_error);
    }
    // The same messages as json_get where a path is wrong or leads nowhere.
    KR_LOAD("{\"a\":1}");
    const struct {
        std::string path, error;
    } wrong[] = {
        {"$." + k512, "path not found: $." + k512},
        {"$[\"" + k512, "unterminated key in path at: \"" + k512},
        {"$[\"" + k512 + "\"", "expected ']' in path at: \"" + k512 + "\""},
        {"$." + k512 + "[x]", "expected array index in path at: x]"},
        {"$." + k512 + "..", "empty path key"},
        {"a", "path must start with '$': a"},
    };
    for (const auto &w : wrong) {
        EXPECT_STREQ(json_get_long_path(w.path.c_str()), "");
        // The cut at 1023 has no effect on these cases: a message is a short prefix and little
        // more than 512 characters of path, so each is compared whole.
        EXPECT_EQ(kr_test_error(), w.error.substr(0, 1023));
        long long n = 0;
        output([&](int fd) { return (long long)json_get_fd(fd, w.path.c_str(), nullptr); }, &n);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(kr_test_error(), w.error.substr(0, 1023));
    }
    EXPECT_STREQ(json_get_long_path(nullptr), "");
    EXPECT_EQ(kr_test_error(), "null path");
    // Ordinary short paths must work through the long route as well, down to the bare root.
    EXPECT_STREQ(json_get_long_path("$.a"), "1");
    EXPECT_STREQ(json_get_long_path("$"), "{\"a\":1}");
}

// A key with a tab or line break is quoted in a row's path, so the path stays
// one line and one column; the capped table keeps its keys as they stand.
TEST_F(Rows, ControlBytesInKeysAreQuotedOnlyInRows) {
    KR_LOAD(R"({"\n":{"a\tb":"tab","\u007f":"del"}})");
    struct {
        const char *value, *table_path, *row_path;
    } cases[] = {
        {"tab", "$.\n.a\tb", "$[\"\\n\"][\"a\\tb\"]"},
        {"del", "$.\n.\x7f", "$[\"\\n\"][\"\\u007f\"]"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(json_search("value", c.value), 0) << c.value;
        ASSERT_EQ(json_search_count(), 1) << c.value;
        EXPECT_STREQ(json_search_field(0, "path"), c.table_path) << c.value;
        ROWS(hits, json_search_fd(fd, "value", c.value));
        ASSERT_EQ(hits.list.size(), 1u) << c.value;
        EXPECT_EQ(hits.list[0].text("path"), c.row_path) << c.value;
        // The quoted form is also a path json_get accepts, and its result is JSON, hence the
        // quotes put around the expected value.
        EXPECT_EQ(json_get(c.row_path), "\"" + std::string(c.value) + "\"") << c.row_path;
    }
}

// What the capped tables drop or cut, the rows keep.
TEST_F(Rows, NothingIsCappedOrCut) {
    std::string big = "[";
    for (int i = 0; i < 12000; i++) big += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"k\":\"v\"}";
    std::string long_value(10000, 'w'), deep_key(60, 'd');
    std::string deep = "{\"long\":\"" + long_value + "\"";
    std::string tail;
    for (int i = 0; i < 100; i++) {
        // The object is left open, so the next round's member lands inside it and the levels nest.
        // tail collects one closing brace for each level, and the last "}" added below closes the
        // outer object with "long".
        deep += ",\"" + deep_key + "\":{\"x\":0";
        tail += "}";
    }
    big += "," + deep + tail + "}]";
    KR_LOAD(big.c_str());

    ROWS(ids, json_query_fd(fd, "$[].id"));
    EXPECT_EQ(ids.list.size(), 12000u);
    // The last array element has no "id" and gives no row, so the final path is that of element
    // 11999.
    EXPECT_EQ(ids.list.back().text("path"), "$[11999].id");
    ASSERT_EQ(json_query("$[].id"), 0);
    EXPECT_EQ(json_query_count(), 4000);

    ROWS(hits, json_search_fd(fd, "value", "v"));
    EXPECT_EQ(hits.list.size(), 12000u);
    ROWS(keys, json_search_fd(fd, "key", "long"));
    ASSERT_EQ(keys.list.size(), 1u);
    EXPECT_EQ(keys.list[0].text("value"), long_value);

    ROWS(leaves, json_flatten_fd(fd));
    // Two leaves for each of the 12000 small objects, one for "long", and one "x" for each of the
    // 100 nested levels.
    EXPECT_EQ(leaves.list.size(), 24000u + 1 + 100);
    std::string deepest = leaves.list.back().text("path");
    // "$[12000]" is 8 characters, 100 steps of 61 add 6100 and ".x" adds 2, which makes 6110.
    // json_get still reads it, as its bounds are on key length and step count: the keys have 60
    // bytes and there are 102 steps.
    EXPECT_GT(deepest.size(), 4095u);
    EXPECT_EQ(json_get(deepest.c_str()), std::string("0")) << kr_test_error();

    ROWS(changes, json_diff_fd(fd, "[]"));
    EXPECT_EQ(changes.list.size(), 12001u);
    // The last element's whole text must come back: deep and tail as built above and the one brace
    // that closes the outer object.
    EXPECT_EQ(minified(changes.list.back().field("a")).size(), deep.size() + tail.size() + 1);

    long long n = 0;
    std::string object = output([](int fd) { return json_flatten_object_fd(fd); }, &n);
    EXPECT_EQ(n, 24101);
    EXPECT_NE(object.find(std::string(long_value)), std::string::npos);
}

// The flattened object's keys are the paths with quoted steps, each written
// as a JSON string: quotes and backslashes of plain and quoted steps alike
// escaped, below other steps too.
TEST_F(Rows, FlattenedObjectEscapesEveryStepOfItsKeys) {
    struct {
        const char *doc, *object;
    } cases[] = {
        {R"({"a\"b":{"c\\d":1,"e.f":{"g\"h\\":[1]},"":{"":2},"\u0000n":3,"t\tab":4,"ü.ß":5}})",
         R"({"a\"b.c\\d":1,"a\"b[\"e.f\"].g\"h\\[0]":1,"a\"b[\"\"][\"\"]":2,"a\"b[\"\\u0000n\"]":3,)"
         R"("a\"b[\"t\\tab\"]":4,"a\"b[\"ü.ß\"]":5})"},
        {R"({"q\"":{"a.b\"c":[{"\\":null}]},"plain":{"x":"é\u0001"}})",
         R"({"q\"[\"a.b\\\"c\"][0].\\":null,"plain.x":"é\u0001"})"},
        {R"([{"":[{"k":true}]}])", R"({"[0][\"\"][0].k":true})"},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc);
        long long n = -2;
        EXPECT_EQ(output([](int fd) { return json_flatten_object_fd(fd); }, &n), std::string(c.object) + "\n") << c.doc;
        // The document in its mutable form prints the same text.
        ASSERT_TRUE(kr_doc_mut());
        EXPECT_EQ(output([](int fd) { return json_flatten_object_fd(fd); }, &n), std::string(c.object) + "\n") << c.doc;
    }
    // Strings a host put in are checked before they are written.
    KR_LOAD(R"({"s":"é"})");
    // A lone 0xff byte is not valid UTF-8. Parsing would refuse it, but adding it to the mutable
    // document stores it unchecked, so the writer is the one that must notice.
    yyjson_mut_doc *m = kr_doc_mut();
    ASSERT_TRUE(yyjson_mut_obj_add_strn(m, yyjson_mut_doc_get_root(m), "bad", "\xff", 1));
    long long n = 0;
    output([](int fd) { return json_flatten_object_fd(fd); }, &n);
    EXPECT_EQ(n, -1);
    // rfind from position 0 tests for a prefix; the reason that follows it is left open.
    EXPECT_EQ(kr_test_error().rfind("cannot write JSON: ", 0), 0u) << kr_test_error();
}

TEST_F(Rows, WriteFailuresAndUnwritableValuesStopTheRoute) {
    std::string big = "[";
    for (int i = 0; i < 50000; i++) big += (i ? ",\"value " : "\"value ") + std::to_string(i) + "\"";
    KR_LOAD((big + "]").c_str());
    struct {
        const char *name;
        // Plain function pointers suffice because the lambdas capture nothing, and one table can
        // then serve the write failures, the refused value and the missing document.
        long long (*call)(int);
    } routes[] = {
        {"query", [](int fd) { return json_query_fd(fd, "$[]"); }},
        {"search", [](int fd) { return json_search_fd(fd, "value", "value"); }},
        {"diff", [](int fd) { return json_diff_fd(fd, "{}"); }},
        {"flatten", [](int fd) { return json_flatten_fd(fd); }},
        {"flattened object", [](int fd) { return json_flatten_object_fd(fd); }},
    };
    // Linux fails writes to this device with ENOSPC, which tests a full disk without filling one.
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    for (const auto &r : routes) {
        EXPECT_EQ(r.call(full), -1) << r.name;
        EXPECT_EQ(kr_test_error(), "write failed: No space left on device") << r.name;
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // With the read end closed before the route starts, a write fails with EPIPE. The message
        // can only be checked if SIGPIPE does not end the process first.
        close(p[0]);
        EXPECT_EQ(r.call(p[1]), -1) << r.name;
        EXPECT_EQ(kr_test_error(), "write failed: Broken pipe") << r.name;
        close(p[1]);
        EXPECT_EQ(r.call(-3), -1) << r.name;
        EXPECT_EQ(kr_test_error(), "bad file descriptor: -3") << r.name;
    }
    close(full);

    // A value yyjson refuses, put in by a host through kr_doc_mut.
    KR_LOAD("{\"v\":[1]}");
    yyjson_mut_val *arr = yyjson_mut_obj_get(yyjson_mut_doc_get_root(kr_doc_mut()), "v");
    // JSON has no form for NaN, so a document that was parsed cannot hold one; it has to be
    // appended to the mutable form.
    ASSERT_TRUE(yyjson_mut_arr_append(arr, yyjson_mut_real(kr_doc_mut(), NAN)));
    for (const auto &r : routes) {
        long long n = 0;
        // The text is ignored on purpose: a route may have written part of its output before it
        // met the value, and only the code and message are checked.
        output(r.call, &n);
        if (std::string(r.name) == "search") continue; // finds no string here
        EXPECT_EQ(n, -1) << r.name;
        EXPECT_EQ(kr_test_error(), "cannot write JSON: nan or inf number is not allowed") << r.name;
    }
    kr_doc_reset();
    for (const auto &r : routes) {
        // The descriptor is valid here, so the refusal can only come from the missing document.
        EXPECT_EQ(r.call(1), -1) << r.name;
        EXPECT_EQ(kr_test_error(), "no document loaded") << r.name;
    }
}

} // namespace

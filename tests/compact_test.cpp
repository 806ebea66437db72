// SPDX-License-Identifier: MIT
// The storage of an edited document: values that edits drop are given back
// once they outweigh the live ones, the document itself unchanged.
#include <string>

#include "support.h"

namespace {

class Compact : public KrDocTest {};

std::string doc_text() { return json_format("minify"); }

// Pool bytes the accounting allows for a document of live bytes: about three
// times them and two floors, and one edit's worth beyond.
size_t pool_bound(size_t live) { return 3 * live + 2 * KR_COMPACT_FLOOR + 64 * 1024; }

// Duplicate keys, a raw-looking number, escapes and a non-ASCII string: all
// must come through the copy as they were.
const char *const kBase = R"({"name":"caf\u00e9 \"q\"","dup":1,"dup":2,"n":-0.0,"big":1e300,)"
                          R"("list":[1,[2,[3]],{"x":null}],"keep":{"a":[true,false]}})";

struct edit_kind {
    const char *name;
    int (*edit)(long i); // the i-th edit of the run; 0 on success
};

// Each edit drops some hundred bytes or more, so that a short run compacts
// a few times.
const std::string kPad(200, 'p');

int set_number(long i) { return json_set("$.counter", std::to_string(i).c_str()); }
int set_object(long i) {
    std::string v = R"({"n":)" + std::to_string(i) + R"(,"tags":["a","b"],"s":")" + kPad + "\"}";
    return json_set("$.keep.last", v.c_str());
}
int set_text(long i) { return json_set_text("$.list[2].t", ("text " + std::to_string(i) + kPad).c_str()); }
int set_then_delete(long i) {
    if (json_set("$.tmp", ("[\"v" + std::to_string(i) + kPad + "\"]").c_str()) != 0) return -1;
    return json_delete("$.tmp");
}
int insert_then_delete(long i) {
    if (json_set("$.list[1]", ("\"" + kPad + std::to_string(i) + "\"").c_str()) != 0) return -1;
    return json_delete("$.list[1]");
}
int merge(long i) { return json_merge(("{\"keep\":{\"m\":" + std::to_string(i) + "},\"dup\":\"" + kPad + "\"}").c_str()); }
// A failed edit leaves its value in the pools too.
int failing_set(long i) {
    (void)i;
    static const std::string value = "{\"never\":\"" + kPad + "\"}";
    return json_set("$.list[99]", value.c_str()) == -1 ? 0 : -1;
}

const edit_kind kKinds[] = {
    {"set_number", set_number}, {"set_object", set_object}, {"set_text", set_text},
    {"set_then_delete", set_then_delete}, {"insert_then_delete", insert_then_delete}, {"merge", merge},
    {"failing_set", failing_set},
};

// Runs n edits of kind on kBase. Checks the pools
// against the live size as it goes, unless the document is lent.
void run(const edit_kind &k, long n, bool lend) {
    KR_LOAD(kBase);
    ASSERT_EQ(json_set("$.counter", "0"), 0) << kr_test_error(); // the mutable form
    if (lend) {
        ASSERT_NE(kr_doc_mut(), nullptr);
    }
    for (long i = 0; i < n; i++) {
        ASSERT_EQ(k.edit(i), 0) << k.name << " edit " << i << ": " << kr_test_error();
        if (!lend && i % 256 == 0) {
            size_t live = kr_mut_live_bytes(yyjson_mut_doc_get_root(kr_doc));
            ASSERT_LE(kr_doc_storage().used, pool_bound(live)) << k.name << " edit " << i;
        }
    }
}

TEST_F(Compact, EditsStayWithinAMultipleOfTheLiveSizeAndGiveTheSameDocument) {
    const long n = 40000;
    for (const auto &k : kKinds) {
        SCOPED_TRACE(k.name);
        // A lent document is never moved: the host may hold its values.
        size_t before = kr_doc_storage().compactions;
        run(k, n, true);
        if (HasFatalFailure()) return;
        yyjson_mut_val *lent_root = yyjson_mut_doc_get_root(kr_doc);
        std::string want = doc_text(), want_sorted = json_format("sorted");
        EXPECT_EQ(kr_doc_storage().compactions, before);
        EXPECT_EQ(yyjson_mut_doc_get_root(kr_doc), lent_root);
        EXPECT_GT(kr_doc_storage().used, 2 * KR_COMPACT_FLOOR) << "the run drops too little to compact";

        run(k, n, false);
        if (HasFatalFailure()) return;
        EXPECT_GT(kr_doc_storage().compactions, before + 1);
        EXPECT_EQ(doc_text(), want);
        EXPECT_EQ(json_format("sorted"), want_sorted);
        // The strings were copied from the checked form and only checked edits
        // made since (the simple build keeps no such mark).
#ifndef KR_SIMPLE
        EXPECT_TRUE(kr_doc_strings_checked());
#endif
        EXPECT_EQ(std::string(json_get("$.name")), "\"caf\xc3\xa9 \\\"q\\\"\"");
    }
}

TEST_F(Compact, ADocumentOfAMillionLevelsIsCopiedWithoutRecursion) {
    const size_t depth = 1000000;
    std::string deep = kr_deep_mixed(depth, "\"bottom\"");
    KR_LOAD(("{\"d\":" + deep + ",\"c\":0}").c_str());
    std::string big(4 * 1024 * 1024, 'x'), value;
    size_t before = kr_doc_storage().compactions;
    // Each value replaces the last: the dropped ones soon outweigh the deep value.
    for (int i = 0; kr_doc_storage().compactions == before; i++) {
        ASSERT_LT(i, 40) << "no compaction";
        big[0] = (char)('a' + i % 26);
        value = "\"" + big + "\"";
        ASSERT_EQ(json_set("$.c", value.c_str()), 0) << kr_test_error();
    }
    EXPECT_EQ(doc_text(), "{\"d\":" + deep + ",\"c\":" + value + "}");
    EXPECT_EQ(kr_doc_depth_now(), depth + 1); // and the object around it
    EXPECT_EQ(std::string(json_get("$.c")), value);
}

} // namespace

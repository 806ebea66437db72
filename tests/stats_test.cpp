// SPDX-License-Identifier: MIT
// Size and shape figures of the document.
#include <math.h>

#include <string>
#include <vector>

#include "support.h"
#include "features/stats.h"

namespace {

// Checks the figures that json_stats_json reports by comparing them with fixed expectations and
// with what yyjson's own writer produces. Documents are either loaded from text or built node by
// node in the mutable tree, which allows values no JSON text can hold. After a direct tree edit
// the tests call kr_doc_changed before asking for figures. Results are compared as text, and the
// error message is checked alongside them, since a document that cannot be written still yields
// figures.
class Stats : public KrDocTest {};

// The argument order and the format must match the reported text exactly, because callers compare
// whole strings. Seven 20-digit numbers plus 70 characters of labels come to 210, so the buffer
// cannot overflow.
std::string figures(unsigned long long bytes, unsigned long long depth, unsigned long long keys,
                    unsigned long long numbers, unsigned long long strings, unsigned long long arrays,
                    unsigned long long objects) {
    char s[256];
    snprintf(s, sizeof s,
             "{\"bytes\":%llu,\"depth\":%llu,\"keys\":%llu,\"numbers\":%llu,\"strings\":%llu,\"arrays\":%llu,"
             "\"objects\":%llu}",
             bytes, depth, keys, numbers, strings, arrays, objects);
    return s;
}

TEST_F(Stats, CountsShapeAndSize) {
    // Depth counts the scalar level too: in the first case object, array, object and true give 4.
    // Keys are kept apart from strings, duplicate keys count each time, and true, false and null
    // add only to bytes and depth.
    struct {
        std::string doc, stats;
    } cases[] = {
        {"{\"a\":[1,\"x\",null,{\"b\":true}]}", figures(29, 4, 2, 1, 1, 1, 2)},
        {"5", figures(1, 1, 0, 1, 0, 0, 0)},
        {"{}", figures(2, 1, 0, 0, 0, 0, 1)},
        {"[]", figures(2, 1, 0, 0, 0, 1, 0)},
        {"[[]]", figures(4, 2, 0, 0, 0, 2, 0)},
        {"{\"k\":\"v\"}", figures(9, 2, 1, 0, 1, 0, 1)},
        {"{\"t\":true,\"n\":null}", figures(19, 2, 2, 0, 0, 0, 1)},
        {"{\"d\":1,\"d\":2.5}", figures(15, 2, 2, 2, 0, 0, 1)},
        // bytes of the minified UTF-8 text: two for é, six for an escaped control byte
        {" [ \"\\u00e9\" , \"\\u0001\" ] ", figures(15, 2, 0, 0, 2, 1, 0)},
        {kr_deep_array(1000000), figures(2000001, 1000001, 0, 1, 0, 1000000, 0)},
        {kr_deep_object(1000000, "\"s\""), figures(6000003, 1000001, 1000000, 0, 1, 0, 1000000)},
    };
    for (const auto &c : cases) {
        KR_LOAD(c.doc.c_str());
        // The label is cut to 60 characters because the deep documents run to millions of bytes.
        EXPECT_EQ(std::string(json_stats_json()), c.stats) << c.doc.substr(0, 60);
        EXPECT_STREQ(json_last_error(), "");
    }
}

TEST_F(Stats, FailuresAndUnwritableDocuments) {
    KR_LOAD("[1]");
    // Copied into a string so that later calls cannot alter the value compared below.
    std::string before = json_stats_json();
    kr_doc_reset();
    EXPECT_STREQ(json_stats_json(), "");
    EXPECT_EQ(kr_test_error(), "no document loaded");
    EXPECT_EQ(std::string(kr_stats), before) << "a failure keeps the last figures";

    KR_LOAD("[1]");
    // NaN has no JSON spelling, so it has to be added through the tree. The walk still counts it
    // as the second number, while bytes drops to 0.
    yyjson_mut_arr_append(yyjson_mut_doc_get_root(kr_doc_mut()), yyjson_mut_real(kr_doc_mut(), NAN));
    kr_doc_changed();
    EXPECT_EQ(std::string(json_stats_json()), figures(0, 2, 0, 2, 0, 1, 0));
    EXPECT_EQ(kr_test_error(), "internal: json write failed");
}

// The byte count is summed during the walk, not taken from a written text:
// it must agree with yyjson's writer on every kind of scalar, including the
// ones the writer refuses (then 0 bytes and the write failure's message).
TEST_F(Stats, BytesAgreeWithTheWriter) {
    std::vector<std::string> texts;
    // Built with an explicit length so that the zero byte is kept as content.
    for (int c = 0; c < 128; c++) texts.push_back(std::string(1, (char)c) + "a");
    // Mostly pairs around the limits of valid UTF-8, such as ED 9F BF, the last code point before
    // the surrogates, and ED A0 80, the first surrogate.
    const char *seqs[] = {
        "\xc2\x80", "\xdf\xbf", "\xc1\xbf", "\xc0\x80", "\xe0\xa0\x80", "\xe0\x9f\xbf",
        "\xed\x9f\xbf", "\xed\xa0\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf0\x8f\xbf\xbf",
        "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\x80", "\xbf", "\xe2\x82",
        "\xf0\x9f\x98", "\xe2\x82\xac\xe2", "\xff", "caf\xc3\xa9", "\xe2\x80\xa8 \xe2\x80\xa9",
    };
    for (const char *s : seqs) texts.push_back(s);
    // Short strings of the bytes where the rules turn, in every order.
    const unsigned char turns[] = {0x00, 0x1f, 0x22, 0x5c, 0x7f, 0x80, 0xbf, 0xc2, 0xe0, 0xed, 0xf0, 0xf4, 0xa0, 0x9f};
    // A fixed seed gives the same strings on every run, so a failing case number can be
    // reproduced.
    uint64_t seed = 7;
    for (int i = 0; i < 20000; i++) {
        std::string t;
        for (int k = 0, n = 1 + i % 5; k < n; k++) {
            // Unsigned arithmetic wraps by definition; the index below comes from the high bits,
            // as the low bits of such a generator repeat quickly.
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            t += (char)turns[(seed >> 33) % sizeof turns];
        }
        texts.push_back(t);
    }
    const double reals[] = {0.0,   -0.0,    0.1,     1.5e-7, 1e300, 5e-324, -1.7976931348623157e308, 123456789.125,
                            1e21,  1e-5,    2.5,     100.0,  1e16,  NAN,    INFINITY,               -INFINITY};
    for (int round = 0; round < 3; round++) {
        // Round 0 takes the strings, round 1 the reals and round 2 six integers.
        size_t n = round == 0 ? texts.size() : round == 1 ? sizeof reals / sizeof reals[0] : 6;
        for (size_t i = 0; i < n; i++) {
            KR_LOAD("{}");
            yyjson_mut_doc *d = kr_doc_mut();
            yyjson_mut_val *v;
            // yyjson_mut_strn keeps a pointer instead of copying, so texts must not change while
            // the document is in use.
            if (round == 0) v = yyjson_mut_strn(d, texts[i].data(), texts[i].size());
            else if (round == 1) v = yyjson_mut_real(d, reals[i]);
            else {
                const int64_t ints[] = {0, -1, 9, INT64_MIN, INT64_MAX, 1000000};
                // UINT64_MAX does not fit in int64_t and needs the unsigned constructor.
                v = i == 5 ? yyjson_mut_uint(d, UINT64_MAX) : yyjson_mut_sint(d, ints[i]);
            }
            // As a key (the strings) and as an element: {KEY:[VALUE]}.
            yyjson_mut_val *key = round == 0 ? yyjson_mut_strn(d, texts[i].data(), texts[i].size())
                                             : yyjson_mut_str(d, "k");
            yyjson_mut_val *arr = yyjson_mut_arr(d);
            yyjson_mut_obj_add(yyjson_mut_doc_get_root(d), key, arr);
            yyjson_mut_arr_append(arr, v);
            kr_doc_changed();
            size_t len = 0;
            // Returns null for invalid UTF-8, NaN or infinity. With no allocator given, the text
            // comes from malloc and is freed below.
            char *written = yyjson_mut_write_opts(d, 0, nullptr, &len, nullptr);
            std::string got = json_stats_json();
            std::string err = kr_test_error();
            unsigned long long bytes = 0;
            ASSERT_EQ(sscanf(got.c_str(), "{\"bytes\":%llu,", &bytes), 1) << got;
            if (written) {
                // For the string 01 61 the control byte takes six characters, so each quoted copy
                // is 9 long and the document is 2 * 9 + 5 = 23 bytes.
                EXPECT_EQ(bytes, len) << written;
                EXPECT_EQ(err, "");
            } else {
                EXPECT_EQ(bytes, 0u) << "round " << round << " case " << i;
                EXPECT_EQ(err, "internal: json write failed");
            }
            free(written);
        }
    }
}

} // namespace

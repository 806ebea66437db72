// Size and shape figures of the document.
#include <math.h>

#include <string>

#include "support.h"
#include "views.h"

namespace {

class Stats : public KrDocTest {};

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
        EXPECT_EQ(std::string(json_stats_json()), c.stats) << c.doc.substr(0, 60);
        EXPECT_STREQ(json_last_error(), "");
    }
}

TEST_F(Stats, FailuresAndUnwritableDocuments) {
    KR_LOAD("[1]");
    std::string before = json_stats_json();
    kr_doc_reset();
    EXPECT_STREQ(json_stats_json(), "");
    EXPECT_EQ(kr_test_error(), "no document loaded");
    EXPECT_EQ(std::string(kr_stats), before) << "a failure keeps the last figures";

    KR_LOAD("[1]");
    yyjson_mut_arr_append(yyjson_mut_doc_get_root(kr_doc_mut()), yyjson_mut_real(kr_doc_mut(), NAN));
    kr_doc_changed();
    EXPECT_EQ(std::string(json_stats_json()), figures(0, 2, 0, 2, 0, 1, 0));
    EXPECT_EQ(kr_test_error(), "internal: json write failed");
}

} // namespace

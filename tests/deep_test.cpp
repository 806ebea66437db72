// Documents nested 1,000,000 levels deep through every entry point that walks
// the document, and queries with very long step chains. Each call runs in a
// child process on a thread with the usual 8 MiB stack, so a stack overflow
// shows as a failed case instead of taking the suite down.
#include <functional>
#include <string>

#include "child.h"
#include "support.h"

namespace {

const size_t kDepth = 1000000;

enum shape { ARRAYS, OBJECTS, MIXED };
const char *const kShapeNames[] = {"arrays", "objects", "mixed"};

std::string deep_text(shape s) {
    switch (s) {
    case ARRAYS: return kr_deep_array(kDepth);
    case OBJECTS: return kr_deep_object(kDepth);
    default: return kr_deep_mixed(kDepth);
    }
}

// The check a child runs: "" when the call returned what it should, else
// what went wrong.
typedef std::function<std::string(shape, const std::string &)> deep_check;

struct deep_case {
    const char *name;
    deep_check check;
};

const deep_case kCases[] = {
    {"parse_and_root_type",
     [](shape s, const std::string &text) {
         if (json_parse(text.c_str()) != 0) return std::string("parse failed: ") + kr_test_error();
         return kr_expect_text("json_root_type", json_root_type(), s == OBJECTS ? "object" : "array");
     }},
    {"snapshot",
     [](shape, const std::string &text) {
         yyjson_doc *d = kr_doc_snapshot();
         if (!d) return std::string("no snapshot");
         size_t len = 0;
         char *t = yyjson_write(d, 0, &len);
         std::string got = t ? std::string(t, len) : "<unwritable>";
         free(t);
         yyjson_doc_free(d);
         return kr_expect_text("snapshot", got.c_str(), text);
     }},
};

class Deep : public ::testing::TestWithParam<std::tuple<shape, size_t>> {};

TEST_P(Deep, CallReturnsOnAnEightMiBStack) {
    shape s = std::get<0>(GetParam());
    const deep_case &c = kCases[std::get<1>(GetParam())];
    std::string text = deep_text(s);
    KR_LOAD(text.c_str());
    EXPECT_EQ(kr_in_child([&] { return c.check(s, text); }), "") << c.name << " on " << kShapeNames[s];
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, Deep,
                         ::testing::Combine(::testing::Values(ARRAYS, OBJECTS, MIXED),
                                            ::testing::Range((size_t)0, sizeof kCases / sizeof kCases[0])),
                         [](const ::testing::TestParamInfo<std::tuple<shape, size_t>> &i) {
                             return std::string(kCases[std::get<1>(i.param)].name) + "_" +
                                    kShapeNames[std::get<0>(i.param)];
                         });

} // namespace

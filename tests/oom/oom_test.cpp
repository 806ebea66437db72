// Out-of-memory sweep: every entry point runs with allocation n failing, for
// n = 1, 2, ... until the call no longer reaches an n-th allocation. Each
// failing run must return the entry point's failure result with one of the
// messages fixed for running out of memory, leave the document as it was where
// a failure changes nothing, and leak nothing; the run without a failure must
// give the same result as an undisturbed call.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "inject.h"
#include "support.h"

// LeakSanitizer's checker, when this executable runs with it.
extern "C" int __lsan_do_recoverable_leak_check(void) __attribute__((weak));

namespace {

const char *const kDoc =
    R"({"name":"kivrane","tags":["a","bb",{"c":[1,2.5,-3]}],"n":null,"t":true,)"
    R"("o":{"x":{"y":"z"},"k":"v","b":2},"rows":[{"a":1,"b":"x,y"},{"b":true,"c":null},7]})";

// What a call gave back, reduced to what the checks compare.
struct outcome {
    bool failed;      // -1 or ""
    std::string text; // the text result, or the rows read back after the call
};

// A message allowed after a failure: exact, or a prefix when it ends in '*'.
bool message_allowed(const std::string &msg, const std::vector<std::string> &allowed) {
    for (const auto &a : allowed) {
        if (!a.empty() && a.back() == '*') {
            if (msg.compare(0, a.size() - 1, a, 0, a.size() - 1) == 0) return true;
        } else if (msg == a) {
            return true;
        }
    }
    return false;
}

// The current document as minified text, read without the entry points
// (and without counting: callers disarm first).
std::string doc_text() {
    if (!kr_doc_ensure()) return "<none>";
    size_t len = 0;
    char *t = kr_write_mut(yyjson_mut_doc_get_root(kr_doc), YYJSON_WRITE_ALLOW_INF_AND_NAN, &len, nullptr);
    if (!t) return "<unwritable>";
    std::string s(t, len);
    free(t);
    return s;
}

// The failure to inject in the next ARMED call, set by the sweep.
long pending_n;
kr_oom_mode pending_mode;
long pending_attempts;

void arm() { kr_oom_arm(pending_n, pending_mode); }
template <typename T> T disarm(T v) {
    pending_attempts = kr_oom_disarm();
    return v;
}
// Evaluates the library call e, and only e, with the failure armed, so that
// the test's own allocations before and after it are neither counted nor failed.
#define ARMED(e) (arm(), disarm(e))

outcome int_result(int rc) { return {rc != 0, ""}; }
[[maybe_unused]] outcome text_result(const char *t) { return {t == nullptr || *t == '\0', t ? t : "<null>"}; }

struct oom_case {
    const char *name;
    std::function<void()> setup;  // runs before every call, not counted
    std::function<outcome()> call; // the call under test
    // Messages a failed call may leave ("" for none).
    std::vector<std::string> failure;
    // The document must be exactly as before after a failed call.
    bool keeps_document;
    // Messages a successful call may leave when an allocation it could do
    // without failed (its result may then differ from the undisturbed one).
    std::vector<std::string> degraded = {};
};

void load(const char *text) {
    if (json_parse(text) != 0) ADD_FAILURE() << "cannot load " << text << ": " << kr_test_error();
}

std::string tmp_file(const char *text) {
    static std::string name;
    if (name.empty()) {
        char buf[] = "/tmp/kr_oom_XXXXXX";
        int fd = mkstemp(buf);
        if (fd < 0) return "";
        if (write(fd, text, strlen(text)) != (ssize_t)strlen(text)) ADD_FAILURE() << "cannot write " << buf;
        close(fd);
        name = buf;
    }
    return name;
}

std::vector<oom_case> cases() {
    const std::vector<std::string> parse_oom = {"out of memory (deep copy)", "parse error: failed to allocate memory (line 1 col 1)"};
    std::vector<oom_case> c;
    c.push_back({"parse", [] { load("[0]"); }, [] { return int_result(ARMED(json_parse(kDoc))); }, parse_oom, true});
    c.push_back({"parse_file",
                 [] { load("[0]"); },
                 [] {
                     std::string path = tmp_file(kDoc);
                     return int_result(ARMED(json_parse_file(path.c_str())));
                 },
                 {"out of memory", "out of memory (deep copy)", "parse error: failed to allocate memory (line 1 col 1)",
                  "cannot open file: *"},
                 true});
    c.push_back({"snapshot",
                 [] { load(kDoc); },
                 [] {
                     yyjson_doc *d = ARMED(kr_doc_snapshot());
                     outcome o = {d == nullptr, ""};
                     if (d) {
                         char *t = yyjson_write(d, 0, nullptr);
                         o.text = t ? t : "<unwritable>";
                         free(t);
                         yyjson_doc_free(d);
                     }
                     return o;
                 },
                 {""},
                 true});
    return c;
}

struct sweep_figures {
    long allocations; // allocation attempts of the undisturbed call
    long runs;        // failing runs checked
};

// Runs one case in one mode until a run reaches no failing allocation.
sweep_figures sweep(const oom_case &c, kr_oom_mode mode) {
    c.setup();
    pending_n = 0;
    pending_mode = mode;
    outcome want = c.call();
    std::string want_doc_error = kr_test_error();
    long total = pending_attempts;
    std::string want_doc = doc_text();
    EXPECT_GT(total, 0) << c.name << " allocates nothing, or the allocator is not interposed";
    EXPECT_FALSE(want.failed) << c.name << " fails without a failure injected: " << want_doc_error;

    sweep_figures f = {total, 0};
    for (long n = 1; n < 10000000; n++) {
        c.setup();
        std::string before = doc_text();
        pending_n = n;
        outcome got = c.call();
        bool fired = kr_oom_fired();
        std::string err = kr_test_error();
        std::string after = doc_text();
        std::string where = std::string(c.name) + " with allocation " + std::to_string(n) +
                            (mode == KR_OOM_ONCE ? " failing" : " and all later failing");
        if (!fired) {
            EXPECT_FALSE(got.failed) << where << ": " << err;
            EXPECT_EQ(got.text, want.text) << where;
            EXPECT_EQ(after, want_doc) << where;
            break;
        }
        f.runs++;
        if (got.failed) {
            EXPECT_TRUE(message_allowed(err, c.failure)) << where << " gave the message \"" << err << "\"";
            if (c.keeps_document) {
                EXPECT_EQ(after, before) << where << " changed the document";
            }
        } else if (got.text != want.text || after != want_doc || !err.empty()) {
            EXPECT_TRUE(message_allowed(err, c.degraded))
                << where << " succeeded with another result: \"" << got.text << "\" (" << err << ")";
        }
        if (::testing::Test::HasFailure()) break; // one report per case is enough
    }
    return f;
}

void PrintTo(const oom_case &c, std::ostream *os) { *os << c.name; }

class Oom : public ::testing::TestWithParam<oom_case> {};

TEST_P(Oom, EveryFailingAllocationIsReportedAndLeavesNothingBroken) {
    const oom_case &c = GetParam();
    sweep_figures once = sweep(c, KR_OOM_ONCE);
    sweep_figures rest = sweep(c, KR_OOM_FROM_THEN);
    printf("[ sweep    ] %s: %ld allocations, %ld + %ld failing runs\n", c.name, once.allocations, once.runs,
           rest.runs);
    if (__lsan_do_recoverable_leak_check) {
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << c.name << " leaks";
    }
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, Oom, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<oom_case> &i) { return std::string(i.param.name); });

} // namespace

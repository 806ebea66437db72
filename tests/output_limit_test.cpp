// Memory stays bounded by the 64 MiB output limit: under an address-space
// limit far below what an unbounded writer would take, a pretty print of a
// very deep document fails early with the output message, while a result of
// 64 MiB - 1 bytes made of one long string still succeeds.
#include <string>

#include "child.h"
#include "support.h"

namespace {

// Address space for the child: room for a 64 MiB document held three times
// over plus the writer's reservation for a long string, and nowhere near the
// tens of gigabytes a pretty print of 100,000 levels would grow to.
const size_t kLimit = (size_t)1536 << 20;

kr_child_limits limited() {
    kr_child_limits l;
    l.address_space = kLimit;
    return l;
}

// A limit on address space cannot work under AddressSanitizer, which reserves
// terabytes of shadow memory, nor under valgrind, which runs in the same space.
bool limit_unusable() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return getenv("KR_MEMCHECK") != nullptr;
#endif
}

// The longest string whose JSON text fits the output buffer: 67,108,863 bytes
// with its quotes.
std::string longest_string_text() {
    std::string s;
    s.reserve(KR_BIGBUF_MAX);
    s += '"';
    s.append(KR_BIGBUF_MAX - 3, 'x');
    s += '"';
    return s;
}

class OutputLimit : public ::testing::Test {
  protected:
    void SetUp() override {
        if (limit_unusable()) GTEST_SKIP() << "address-space limits do not work under this build";
    }
};

TEST_F(OutputLimit, PrettyWriteOfAHundredThousandLevelsStopsAtTheBound) {
    std::string verdict = kr_in_child(
        [] {
            if (json_parse(kr_deep_mixed(100000).c_str()) != 0) return "parse failed: " + kr_test_error();
            bool too_large = false;
            char *t = kr_write_mut(yyjson_mut_doc_get_root(kr_doc), YYJSON_WRITE_PRETTY, nullptr, &too_large);
            if (t || !too_large) return std::string("the bounded writer did not stop at its bound");
            yyjson_doc *d = kr_doc_snapshot();
            char *u = kr_val_write_text(yyjson_doc_get_root(d), YYJSON_WRITE_PRETTY);
            yyjson_doc_free(d);
            if (u) return std::string("kr_val_write_text wrote a pretty text of 100,000 levels");
            return kr_expect_text("kr_val_write_text", json_last_error(), "output too large (>64MB)");
        },
        limited());
    EXPECT_EQ(verdict, "");
}

TEST_F(OutputLimit, LongestStringResultStillFits) {
    std::string verdict = kr_in_child(
        [] {
            std::string text = longest_string_text();
            if (json_parse(text.c_str()) != 0) return "parse failed: " + kr_test_error();
            yyjson_doc *d = kr_doc_snapshot();
            if (!d) return std::string("no snapshot");
            char *t = kr_val_write_text(yyjson_doc_get_root(d), 0);
            yyjson_doc_free(d);
            if (!t) return "kr_val_write_text failed: " + kr_test_error();
            bool filled = kr_fill_big(t);
            free(t);
            if (!filled) return "kr_fill_big failed: " + kr_test_error();
            return std::string(strlen(kr_bigbuf_ptr()) == text.size() ? "" : "the output lost bytes");
        },
        limited());
    EXPECT_EQ(verdict, "");
}

} // namespace

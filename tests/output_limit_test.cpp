// SPDX-License-Identifier: MIT
// Memory stays bounded by the 64 MiB output limit: under an address-space
// limit far below what an unbounded writer would take, a pretty print of a
// very deep document fails early with the output message, while results of
// 64 MiB - 1 bytes made of one long string still succeed.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "kivrane_stream.h"

#include "child.h"
#include "support.h"

namespace {

// Address space for the child: room for a 64 MiB document held a few times
// over plus the writer's reservation for a long string (about six times its
// length), and nowhere near the tens of gigabytes a pretty print of 100,000
// levels would grow to.
const size_t kLimit = (size_t)1536 << 20;

kr_child_limits limited() {
    kr_child_limits l;
    l.address_space = kLimit;
    return l;
}

// A limit on address space cannot work under AddressSanitizer, which reserves
// terabytes of shadow memory, nor under valgrind, which runs in the same
// space: why, or NULL when it can.
const char *limit_unusable() {
#if defined(__SANITIZE_ADDRESS__)
    return "an address-space limit cannot work under AddressSanitizer, which reserves terabytes of shadow memory";
#else
    return getenv("KR_MEMCHECK") ? "an address-space limit cannot work under valgrind, which shares the address space"
                                 : nullptr;
#endif
}

// The JSON text of one string, quotes included, of len bytes.
std::string string_text(size_t len) {
    std::string s;
    s.reserve(len);
    s += '"';
    s.append(len - 2, 'x');
    s += '"';
    return s;
}

std::string expect_size(const char *what, const char *got, size_t want) {
    if (got && strlen(got) == want) return "";
    return std::string(what) + " gave " + std::to_string(got ? strlen(got) : 0) + " bytes instead of " +
           std::to_string(want) + ", error \"" + kr_test_error() + "\"";
}

class OutputLimit : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char *why = limit_unusable()) GTEST_SKIP() << why;
    }
    // Runs check in a limited child, the document loaded here already.
    void in_limited_child(const std::string &doc, const std::function<std::string()> &check) {
        ASSERT_EQ(json_parse(doc.c_str()), 0) << kr_test_error();
        EXPECT_EQ(kr_in_child(check, limited()), "");
    }
};

TEST_F(OutputLimit, PrettyPrintOfAHundredThousandLevelsStopsAtTheBound) {
    in_limited_child(kr_deep_mixed(100000), [] {
        if (*json_format("pretty")) return std::string("json_format wrote a pretty text of 100,000 levels");
        std::string verdict = kr_expect_text("json_format", json_last_error(), "output too large (>64MB)");
        // The writer's own routine stops at the same bound.
        bool too_large = false;
        char *t = kr_write_mut(yyjson_mut_doc_get_root(kr_doc_mut()), YYJSON_WRITE_PRETTY, nullptr, &too_large);
        if (t || !too_large) verdict += "; kr_write_mut did not stop at its bound";
        free(t);
        return verdict;
    });
}

TEST_F(OutputLimit, LongestStringResultsStillFit) {
    // 67,108,863 bytes: the longest text the output buffer takes.
    const size_t longest = KR_BIGBUF_MAX - 1;
    in_limited_child(string_text(longest), [longest] {
        std::string v;
        v += expect_size("json_get", json_get("$"), longest);
        for (const char *mode : {"pretty", "minify", "sorted"}) v += expect_size(mode, json_format(mode), longest);
        v += kr_expect_text("json_stats_json", json_stats_json(),
                            R"({"bytes":67108863,"depth":1,"keys":0,"numbers":0,"strings":1,"arrays":0,"objects":0})");
        if (json_query("$") != 0 || json_query_count() != 1) v += "json_query: " + kr_test_error();
        v += expect_size("json_query_field", json_query_field(0, "value"), 12287);
        return v;
    });
}

// Past the bound, json_get refuses a value that json_get_fd writes whole.
TEST_F(OutputLimit, ValueBeyondTheBoundComesWholeThroughTheDescriptor) {
    const size_t len = KR_BIGBUF_MAX + 10;
    in_limited_child("[" + string_text(len) + "]", [len] {
        std::string v = kr_expect_text("json_get", json_get("$[0]"), "");
        v += kr_expect_text("its message", json_last_error(), "output too large (>64MB)");
        int fd = memfd_create("kr_limit", 0);
        if (json_get_fd(fd, "$[0]", "minify,newline") != 0) v += "json_get_fd: " + kr_test_error();
        off_t size = lseek(fd, 0, SEEK_END);
        char tail[3] = {};
        if (pread(fd, tail, 2, size - 2) != 2 || std::string(tail) != "\"\n") v += "json_get_fd: bad ending";
        close(fd);
        if ((size_t)size != len + 1) v += "json_get_fd wrote " + std::to_string(size) + " bytes";
        return v;
    });
}

TEST_F(OutputLimit, LongestRawQueryArrayStillFits) {
    // The raw array adds its two brackets to the string's text.
    const size_t longest = KR_BIGBUF_MAX - 1;
    in_limited_child(string_text(longest - 2), [longest] {
        if (json_query("$") != 0 || json_query_count() != 1) return "json_query: " + kr_test_error();
        return expect_size("json_query_raw", json_query_raw(), longest);
    });
}

TEST_F(OutputLimit, QueryResultBeyondTheBoundIsRefused) {
    // A result of 100 MiB could never be read back whole (64 MiB at most), and
    // its copy would reserve six times its length; it is refused instead.
    in_limited_child(string_text((size_t)100 << 20), [] {
        std::string v;
        if (json_query("$") != 0) v += "json_query failed: " + kr_test_error();
        if (json_query_count() != 0) v += "json_query stored the result";
        return v + kr_expect_text("json_query", json_last_error(), "out of memory (query result)");
    });
}

TEST_F(OutputLimit, StatisticsMeasureADocumentTooLargeToWriteInOnePiece) {
    // 100 MiB of string: more than the bounded writer takes in one text, yet
    // the figures are small and the length is measured all the same.
    const size_t len = ((size_t)100 << 20) + 2;
    in_limited_child(string_text(len), [len] {
        std::string want = "{\"bytes\":" + std::to_string(len) +
                           R"(,"depth":1,"keys":0,"numbers":0,"strings":1,"arrays":0,"objects":0})";
        return kr_first_verdict({kr_expect_text("json_stats_json", json_stats_json(), want),
                              kr_expect_text("its error", json_last_error(), "")});
    });
}

} // namespace

// SPDX-License-Identifier: MIT
// Loading from files and descriptors: the in-place reads give the document
// and the messages json_parse gives for the same text.
#include <fcntl.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kivrane_stream.h"
#include "support.h"

namespace {

class Load : public KrDocTest {
  protected:
    std::string path;
    void SetUp() override {
        KrDocTest::SetUp();
        char name[] = "/tmp/kr_load_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
    }
    void TearDown() override {
        unlink(path.c_str());
        KrDocTest::TearDown();
    }
    void write_file(const std::string &text) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
};

std::string minified() {
    char *t = yyjson_mut_write(kr_doc_mut(), 0, nullptr);
    std::string s = t ? t : "";
    free(t);
    return s;
}

// What json_parse makes of text: the minified document or the message.
std::string parse_outcome(const std::string &text) {
    if (json_parse(text.c_str()) != 0) return "error: " + kr_test_error();
    return minified();
}

// Feeds text to json_parse_fd through a pipe, from a child process.
int parse_from_pipe(const std::string &text) {
    int p[2];
    if (pipe(p) != 0) return -2;
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        size_t at = 0;
        while (at < text.size()) {
            ssize_t n = write(p[1], text.data() + at, text.size() - at);
            if (n <= 0) _exit(1);
            at += (size_t)n;
        }
        _exit(0);
    }
    close(p[1]);
    int rc = json_parse_fd(p[0]);
    close(p[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return rc;
}

// Every route of a text into the library gives what json_parse gives: the
// same document, or the same message with the same position (the in-place
// read unescapes strings before the fault, which must not move it).
TEST_F(Load, EveryRouteGivesWhatParseGives) {
    std::string big = "{\"rows\":[";
    for (int i = 0; i < 200000; i++)
        big += (i ? "," : "") + std::string("{\"n\":") + std::to_string(i) + ",\"s\":\"caf\\u00e9\\n\\\"x\\\" \xe2\x82\xac\"}";
    big += "]}";
    const std::string texts[] = {
        "{\"a\":[1,2.5,\"x\"],\"b\":{\"c\":null}}",
        "  42  ",
        "\"\\u00e9\\n\\t\\\\ tail\"",
        big,                             // over 4 MiB: the mapped, page-returning load
        "[\"a\\nb\\nc\\u000a\", \"\\u00e9\\u00e9\", oops]", // escapes before the fault
        "{\"k\":\"v\"}\n\n  x",
        big.substr(0, big.size() - 1) + ",]",
        "",
        "[1,\n2,\n\"\\n\\n\" 3]",
    };
    for (const std::string &text : texts) {
        std::string want = parse_outcome(text);
        std::string label = text.substr(0, 40);

        kr_doc_reset();
        write_file(text);
        EXPECT_EQ(json_parse_file(path.c_str()) == 0 ? minified() : "error: " + kr_test_error(), want)
            << "json_parse_file: " << label;

        kr_doc_reset();
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(json_parse_fd(fd) == 0 ? minified() : "error: " + kr_test_error(), want) << "file: " << label;
        close(fd);

        // From an offset: what comes before it is no part of the text.
        write_file("garbage" + text);
        fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
        kr_doc_reset();
        EXPECT_EQ(json_parse_fd(fd) == 0 ? minified() : "error: " + kr_test_error(), want) << "offset: " << label;
        close(fd);

        kr_doc_reset();
        EXPECT_EQ(parse_from_pipe(text) == 0 ? minified() : "error: " + kr_test_error(), want) << "pipe: " << label;
    }
}

TEST_F(Load, DescriptorFailuresKeepTheDocument) {
    KR_LOAD("[\"kept\"]");
    write_file(std::string("{\"a\":1}\0{}", 10));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(json_parse_fd(fd), -1);
    EXPECT_EQ(kr_test_error(), "NUL byte at offset 7 (not a text)");
    close(fd);
    EXPECT_EQ(parse_from_pipe(std::string("[1]\0", 4)), -1);
    EXPECT_EQ(kr_test_error(), "NUL byte at offset 3 (not a text)");

    EXPECT_EQ(json_parse_fd(-1), -1);
    EXPECT_EQ(kr_test_error(), "read failed: Bad file descriptor");
    fd = open("/tmp", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(json_parse_fd(fd), -1);
    EXPECT_EQ(kr_test_error(), "read failed: Is a directory");
    close(fd);
    EXPECT_EQ(minified(), "[\"kept\"]");

    // json_parse_file keeps its rule: the text ends at the first NUL byte.
    write_file(std::string("{\"a\":1}\0junk", 12));
    ASSERT_EQ(json_parse_file(path.c_str()), 0) << kr_test_error();
    EXPECT_EQ(minified(), "{\"a\":1}");
}

} // namespace

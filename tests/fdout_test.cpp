// SPDX-License-Identifier: MIT
// The descriptor writer every uncapped route writes through.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "output/fdout.h"

static std::string drain(int fd) {
    std::string s;
    char b[4096];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0) s.append(b, (size_t)n);
    return s;
}

// Small pieces, pieces larger than the buffer, room asked beyond a pipe's
// capacity, and a text written past the buffer: all arrive in order, into a
// file and into a pipe (which takes writes of at most its capacity).
TEST(FdOut, SmallAndLargePiecesArriveInOrder) {
    std::string big(KR_FDOUT_SIZE * 2 + 17, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 26);
    for (bool piped : {false, true}) {
        int fd, rd;
        std::thread reader;
        std::string got;
        if (piped) {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            fd = p[1];
            rd = p[0];
            reader = std::thread([&got, rd] { got = drain(rd); });
        } else {
            char name[] = "/tmp/kr_fdout_XXXXXX";
            fd = rd = mkstemp(name);
            ASSERT_GE(fd, 0);
            unlink(name);
        }
        std::string want;
        {
            kr_fdout o;
            ASSERT_TRUE(kr_fdout_open(&o, fd));
            if (piped) {
                EXPECT_LE(o.limit, (size_t)fcntl(fd, F_GETPIPE_SZ));
            } else {
                EXPECT_EQ(o.limit, KR_FDOUT_SIZE);
            }
            for (int i = 0; i < 1000; i++) {
                ASSERT_TRUE(kr_fdout_put(&o, "row,", 4));
                want += "row,";
            }
            ASSERT_TRUE(kr_fdout_put(&o, big.data(), big.size()));
            want += big;
            // Room may be asked up to the buffer's size, whatever the limit.
            for (size_t n : {(size_t)1, o.limit - 1, o.limit, std::min(o.limit + 1, KR_FDOUT_SIZE), KR_FDOUT_SIZE}) {
                char *at = kr_fdout_room(&o, n);
                ASSERT_NE(at, nullptr);
                memset(at, 'r', n);
                o.len += n;
                want.append(n, 'r');
                ASSERT_TRUE(kr_fdout_putc(&o, '|'));
                want += '|';
            }
            ASSERT_TRUE(kr_fdout_putc(&o, '\n'));
            want += '\n';
            ASSERT_TRUE(kr_fdout_write_all(&o, "tail", 4));
            want += "tail";
            ASSERT_TRUE(kr_fdout_flush(&o));
            EXPECT_EQ(o.written, want.size());
        }
        if (piped) {
            close(fd);
            reader.join();
        } else {
            lseek(fd, 0, SEEK_SET);
            got = drain(fd);
        }
        EXPECT_TRUE(got == want) << (piped ? "pipe" : "file") << ": " << got.size() << " bytes of " << want.size();
        close(rd);
    }
}

TEST(FdOut, ClosedPipeIsAnErrorNotASignal) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    kr_fdout o;
    ASSERT_TRUE(kr_fdout_open(&o, p[1]));
    ASSERT_TRUE(kr_fdout_put(&o, "x", 1));
    EXPECT_FALSE(kr_fdout_flush(&o));
    EXPECT_STREQ(kr_err, "write failed: Broken pipe");
    // Sticky: nothing more is written, the message stays the first one.
    kr_set_error("other");
    EXPECT_FALSE(kr_fdout_put(&o, "y", 1));
    EXPECT_STREQ(kr_err, "other");
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    close(p[1]);
}

TEST(FdOut, BadDescriptors) {
    kr_fdout o;
    EXPECT_FALSE(kr_fdout_open(&o, -1));
    EXPECT_STREQ(kr_err, "bad file descriptor: -1");
    kr_fdout o2;
    EXPECT_FALSE(kr_fdout_open(&o2, 987)); // not open
    EXPECT_STREQ(kr_err, "bad file descriptor: 987");
    // Open but read-only: the write itself fails.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    kr_fdout o3;
    ASSERT_TRUE(kr_fdout_open(&o3, fd));
    ASSERT_TRUE(kr_fdout_put(&o3, "x", 1));
    EXPECT_FALSE(kr_fdout_flush(&o3));
    EXPECT_STREQ(kr_err, "write failed: Bad file descriptor");
    close(fd);
}

TEST(FdOut, FullDiskIsReported) {
    int fd = open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "no /dev/full on this machine";
    kr_fdout o;
    ASSERT_TRUE(kr_fdout_open(&o, fd));
    EXPECT_TRUE(kr_fdout_put(&o, "abc", 3));
    EXPECT_FALSE(kr_fdout_flush(&o));
    EXPECT_STREQ(kr_err, "write failed: No space left on device");
    close(fd);
}

// SPDX-License-Identifier: MIT
// Error slot, growable buffers, output buffer and clock.
#include <string.h>

#include <string>

#include "support.h"

TEST(ErrorSlot, StoresMessagesAsDataAndCutsThem) {
    kr_set_error("100%s done");
    // The percent sign survives because the message is stored as text and not read as a format.
    EXPECT_STREQ(json_last_error(), "100%s done");
    kr_set_error(nullptr);
    EXPECT_STREQ(json_last_error(), "");
    std::string longmsg(2000, 'x');
    kr_set_error(longmsg.c_str());
    EXPECT_EQ(strlen(json_last_error()), 1023u);
    // The 2000 x's alone fill the 1023 characters kept, so the "-7" after them is lost.
    kr_set_errorf("%s-%d", longmsg.c_str(), 7);
    EXPECT_EQ(std::string(json_last_error()), longmsg.substr(0, 1023));
    EXPECT_EQ(json_last_error(), json_last_error()) << "always the same slot";
    kr_err_clear();
    EXPECT_STREQ(json_last_error(), "");
}

TEST(KrBuf, GrowsByDoublingFromItsFloor) {
    // Capacity counts the terminating NUL: 63 bytes fit in 64, but 64 bytes need 65 and double it
    // to 128. An initial size above the floor is kept as given, so 100 doubles to 200 for 150
    // bytes.
    struct {
        size_t initial, append, cap_after;
    } cases[] = {{0, 0, 64}, {100, 0, 100}, {0, 100, 128}, {100, 150, 200}, {64, 63, 64}, {64, 64, 128}};
    for (const auto &c : cases) {
        kr_buf b;
        kr_buf_init(&b, c.initial);
        ASSERT_FALSE(b.failed);
        std::string bytes(c.append, 'z');
        kr_buf_append(&b, bytes.data(), bytes.size());
        EXPECT_EQ(b.cap, c.cap_after) << "initial " << c.initial << " append " << c.append;
        EXPECT_EQ(b.len, c.append);
        EXPECT_EQ(b.data[b.len], '\0');
        kr_buf_free(&b);
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.cap, 0u);
    }
}

TEST(KrBuf, AppendsAnyBytesAndFormats) {
    kr_buf b;
    kr_buf_init(&b, 0);
    // The length is passed explicitly, so the NUL in the middle counts as a byte.
    kr_buf_append(&b, "a\0b", 3);
    kr_buf_appendf(&b, "[%d:%s]", 42, "x");
    ASSERT_EQ(b.len, 9u);
    // Ten bytes are compared for a length of nine, which takes in the terminator.
    EXPECT_EQ(memcmp(b.data, "a\0b[42:x]", 10), 0);
    std::string big(5000, 'q');
    kr_buf_appendf(&b, "%s", big.c_str());
    EXPECT_EQ(b.len, 5009u);
    // 5009 bytes and the NUL need 5010; doubling from 64 passes 4096, too small, and stops at
    // 8192.
    EXPECT_EQ(b.cap, 8192u);
    kr_buf_free(&b);
}

TEST(KrBuf, FailureIsStickyAndKeepsTheText) {
    kr_buf b;
    kr_buf_init(&b, 0);
    kr_buf_append(&b, "abc", 3);
    // No block can hold this many bytes; the record refuses it.
    kr_buf_append(&b, "x", SIZE_MAX - 1);
    EXPECT_TRUE(b.failed);
    // These two would fit easily; they are dropped only because the earlier failure still stands.
    kr_buf_append(&b, "d", 1);
    kr_buf_appendf(&b, "%s", "e");
    EXPECT_EQ(b.len, 3u);
    EXPECT_STREQ(b.data, "abc");
    kr_buf_free(&b);
    EXPECT_TRUE(b.failed) << "free leaves failed alone";
}

TEST(KrBuf, AppendToFreedRecordDoesNothing) {
    kr_buf b;
    kr_buf_init(&b, 0);
    kr_buf_free(&b);
    kr_buf_append(&b, "abc", 3);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
}

// The output buffer is process-wide, so its growth is checked in one test, in order.
TEST(BigBuf, GrowsFromSixtyFourKiBAndRefusesOverSixtyFourMiB) {
    // Holds only while no earlier test in this process has used the buffer.
    EXPECT_EQ(kr_bigbuf_ptr(), nullptr) << "nothing before first use";
    ASSERT_NE(kr_bigbuf_get(0), nullptr);
    EXPECT_EQ(kr_bigbuf.cap, 65536u);
    EXPECT_EQ(kr_bigbuf_ptr(), nullptr) << "fresh block holds no text yet";
    ASSERT_NE(kr_bigbuf_get(65535), nullptr);
    EXPECT_EQ(kr_bigbuf.cap, 65536u);
    // One byte more than the last request: with its terminator it no longer fits in 65536.
    ASSERT_NE(kr_bigbuf_get(65536), nullptr);
    EXPECT_EQ(kr_bigbuf.cap, 131072u);

    ASSERT_TRUE(kr_fill_big("hello"));
    EXPECT_EQ(kr_bigbuf_ptr(), kr_bigbuf.data);
    EXPECT_STREQ(kr_bigbuf_ptr(), "hello");
    ASSERT_TRUE(kr_fill_big(""));
    EXPECT_EQ(kr_bigbuf_ptr(), nullptr);

    // Emptied first, so that an empty slot afterwards shows the null call wrote nothing.
    kr_err_clear();
    EXPECT_FALSE(kr_fill_big(nullptr));
    EXPECT_STREQ(json_last_error(), "") << "null text writes no message";

    ASSERT_NE(kr_bigbuf_get(67108864), nullptr) << "exactly 64 MiB passes";
    size_t cap = kr_bigbuf.cap;
    EXPECT_EQ(kr_bigbuf_get(67108865), nullptr);
    EXPECT_STREQ(json_last_error(), "output too large (>64MB)");
    EXPECT_EQ(kr_bigbuf.cap, cap);

    // kr_fill_big counts the terminator against the limit: 67108863 characters make exactly 64
    // MiB, and one more is refused.
    std::string just_fits(67108863, 'a');
    // Clears the message left by the refusal above, so the last check can only see a new one.
    kr_err_clear();
    EXPECT_TRUE(kr_fill_big(just_fits.c_str()));
    EXPECT_EQ(strlen(kr_bigbuf.data), 67108863u);
    std::string too_big(67108864, 'a');
    EXPECT_FALSE(kr_fill_big(too_big.c_str()));
    EXPECT_STREQ(json_last_error(), "output too large (>64MB)");
}

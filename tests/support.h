// SPDX-License-Identifier: MIT
// Helpers shared by the test suites.
#ifndef KR_TEST_SUPPORT_H
#define KR_TEST_SUPPORT_H

#include <string>

#include <gtest/gtest.h>

#include "features/features.h"
#include "kivrane.h"
#include "kivrane_kr.h"

// The current error text as a std::string.
std::string kr_test_error();

// Texts nested depth levels deep: [[...[]...]], {"a":{"a":...{}...}} and
// arrays and objects taking turns, each with innermost value inner.
std::string kr_deep_array(size_t depth, const std::string &inner = "1");
std::string kr_deep_object(size_t depth, const std::string &inner = "1");
std::string kr_deep_mixed(size_t depth, const std::string &inner = "1");

// An object {"k0":0,"k1":1,...} of n members, in reverse order when reversed,
// member k3 holding the text k3, with the text extra (",\"x\":1", say) after them.
std::string kr_keyed_object(size_t n, bool reversed = false, const std::string &extra = "",
                            const std::string &k3 = "3");

// The members "k000":0,"k001":1,... of the keys from to to - 1 (without
// braces), zero-padded so that they ascend (descending when reversed),
// leaving out the key skip; value, when given, gives each member's text.
std::string kr_padded_members(size_t from, size_t to, bool reversed = false, size_t skip = SIZE_MAX,
                              std::string (*value)(size_t) = nullptr);

// A fixture that starts and ends every test with no document loaded, so no
// test depends on another's document.
// The whole of the file open at fd, read from its start (what a route wrote there).
std::string kr_test_file_text(int fd);

// Calls route on the read end of a pipe that a child process fills with text
// (a descriptor that cannot be read again); route's result.
int kr_test_through_pipe(const std::string &text, int (*route)(int fd));

class KrDocTest : public ::testing::Test {
  protected:
    void SetUp() override { kr_doc_reset(); }
    void TearDown() override { kr_doc_reset(); }
};

// Loads text as the current document or fails the test.
#define KR_LOAD(text) ASSERT_EQ(json_parse(text), 0) << kr_test_error()

#endif

// SPDX-License-Identifier: MIT
// The result-path builder under its three rules, and the cut copy.
#include <string>

#include "support.h"

namespace {

// One walk's steps, run under every rule: a long key that crosses the bound,
// then a short key and an index, then back to a parent and on again.
struct built {
    std::string after_long, after_short, after_index, after_return;
};

built walk(kr_path_rule rule) {
    kr_path p;
    kr_path_init(&p, rule);
    built b;
    kr_path_start(&p, "$", 1);
    size_t root = kr_path_key(&p, "top", 3, true);
    std::string long_key(5000, 'k');
    kr_path_key(&p, long_key.data(), long_key.size(), true);
    b.after_long = p.text;
    kr_path_key(&p, "s", 1, true);
    b.after_short = p.text;
    kr_path_index(&p, 12);
    b.after_index = p.text;
    kr_path_cut_to(&p, root);
    kr_path_index(&p, -3);
    kr_path_key(&p, "a\0b", 3, true); // a C text ends at the NUL
    b.after_return = p.text;
    EXPECT_EQ(strlen(p.text), p.len);
    EXPECT_FALSE(p.failed);
    kr_path_free(&p);
    EXPECT_EQ(p.len, 0u);
    return b;
}

TEST(ResultPath, EachRuleTreatsAStepBeyondTheBoundItsOwnWay) {
    const std::string top = "$.top", long_step = "." + std::string(5000, 'k');
    const std::string cut = (top + long_step).substr(0, 4095);
    struct {
        kr_path_rule rule;
        built want;
    } cases[] = {
        // Cut at 4095 bytes; everything below shares the cut path.
        {KR_PATH_CUT, {cut, cut, cut, "$.top[-3].a"}},
        // A step that does not fit is left out whole, the later ones still go in.
        {KR_PATH_SKIP, {top, top + ".s", top + ".s[12]", "$.top[-3].a"}},
        // No bound.
        {KR_PATH_GROW, {top + long_step, top + long_step + ".s", top + long_step + ".s[12]", "$.top[-3].a"}},
    };
    for (const auto &c : cases) {
        built got = walk(c.rule);
        EXPECT_EQ(got.after_long, c.want.after_long) << c.rule;
        EXPECT_EQ(got.after_short, c.want.after_short) << c.rule;
        EXPECT_EQ(got.after_index, c.want.after_index) << c.rule;
        EXPECT_EQ(got.after_return, c.want.after_return) << c.rule;
    }
}

TEST(ResultPath, AnIndexUnderTheSkipRuleNeedsRoomForAnyIndex) {
    // Whether "[1]" goes in depends on the room for the longest index, so a
    // path never ends in some indexes and not in others at the same length.
    for (size_t len : {4095 - KR_PATH_INDEX_ROOM - 1, 4095 - KR_PATH_INDEX_ROOM, 4095 - KR_PATH_INDEX_ROOM + 1}) {
        kr_path p;
        kr_path_init(&p, KR_PATH_SKIP);
        std::string start(len, 'p');
        kr_path_start(&p, start.data(), start.size());
        kr_path_index(&p, INT64_MIN);
        size_t with_longest = p.len;
        kr_path_cut_to(&p, len);
        kr_path_index(&p, 1);
        EXPECT_EQ(p.len == len, with_longest == len) << len;
        EXPECT_EQ(p.len == len, len > 4095 - KR_PATH_INDEX_ROOM) << len;
    }
}

TEST(ResultPath, AGrowingPathKeepsEveryByte) {
    kr_path p;
    kr_path_init(&p, KR_PATH_GROW);
    std::string want = "$";
    kr_path_start(&p, "$", 1);
    for (int64_t i = 0; i < 20000; i++) {
        kr_path_index(&p, i);
        want += "[" + std::to_string(i) + "]";
    }
    EXPECT_EQ(std::string(p.text, p.len), want);
    kr_path_free(&p);
}

TEST(CopyCut, KeepsTheFirstBytesThatFit) {
    char dst[8];
    struct {
        const char *src, *want;
    } cases[] = {{nullptr, ""}, {"", ""}, {"seven!!", "seven!!"}, {"eight!!!", "eight!!"}, {"much longer", "much lo"}};
    for (const auto &c : cases) {
        kr_copy_cut(dst, sizeof dst, c.src);
        EXPECT_STREQ(dst, c.want) << (c.src ? c.src : "NULL");
    }
}

} // namespace

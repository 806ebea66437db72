// SPDX-License-Identifier: MIT
// Two documents A and B and a patch text P (separated by NUL bytes). The patch
// diff writes for A and B, applied to A, gives B; any patch P, as operations
// or as a merge patch, either applies or fails leaving A exactly as it was.
#include <unistd.h>
#include <sys/mman.h>

#include "fuzz_util.h"
#include "kivrane_stream.h"
#include "features/patch.h"

namespace {

// What a descriptor route wrote, through a memory file.
std::string written(long long *result, const std::string &b) {
    return kr_fuzz_route_text([&b](int fd) { return json_diff_patch_fd(fd, b.c_str()); }, result);
}

void check_diff_patch(const std::string &a, const std::string &b) {
    if (json_parse(a.c_str()) != 0) return;
    long long ops = 0;
    std::string patch = written(&ops, b);
    KR_FUZZ_CHECK(ops >= -1, "json_diff_patch_fd returned %lld", ops);
    if (ops < 0) {
        KR_FUZZ_CHECK(*json_last_error(), "json_diff_patch_fd failed without a message");
        return;
    }
    KR_FUZZ_CHECK((ops == 0) == (patch == "[]\n"), "%lld operations in %s", ops, patch.c_str());
    KR_FUZZ_CHECK(json_patch(patch.c_str()) == 0, "the patch of %s to %s does not apply: %s", a.c_str(), b.c_str(),
                  patch.c_str());
    kr_doc_ptr want(yyjson_read(b.c_str(), b.size(), 0));
    KR_FUZZ_CHECK(want != nullptr, "B read for the patch but not here");
    int eq = kr_json_equal(yyjson_mut_doc_get_root(kr_doc_mut()), yyjson_doc_get_root(want.get()));
    KR_FUZZ_CHECK(eq == 1, "%s patched by %s is %s, not %s", a.c_str(), patch.c_str(), kr_fuzz_doc().c_str(),
                  b.c_str());
}

void check_applies_or_keeps(const std::string &a, const std::string &p, bool merge) {
    if (json_parse(a.c_str()) != 0) return;
    std::string before = kr_fuzz_doc();
    const char *what = merge ? "json_merge_patch" : "json_patch";
    if (kr_fuzz_rc(what, merge ? json_merge_patch(p.c_str()) : json_patch(p.c_str())) == 0) return;
    KR_FUZZ_CHECK(kr_fuzz_doc() == before, "a failed %s changed the document", what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> t = kr_fuzz_split(data, size, 3);
    check_diff_patch(t[0], t[1]);
    check_diff_patch(t[1], t[0]);
    check_applies_or_keeps(t[0], t[2], false);
    check_applies_or_keeps(t[0], t[2], true);
    kr_doc_reset();
    return 0;
}

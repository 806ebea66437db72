// SPDX-License-Identifier: MIT
// Two documents A and B and a patch text P (separated by NUL bytes). The patch
// diff writes for A and B, applied to A, gives B; any patch P, as operations
// or as a merge patch, either applies or fails leaving A exactly as it was.
// A handle gives what the default document gives for each of these calls.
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

// The patch of A to B written and applied, and P applied both ways, on one
// side of a twin run.
void patch_calls(kr_fuzz_side &s, const std::string &a, const std::string &b, const std::string &p) {
    int rc = KR_FUZZ_ON(s, parse, a.c_str());
    s.note(rc);
    if (rc != 0) return;
    long long ops = 0;
    std::string patch = kr_fuzz_route_text([&s, &b](int fd) { return KR_FUZZ_ON(s, diff_patch_fd, fd, b.c_str()); }, &ops);
    s.log += patch;
    s.note(ops);
    s.note(KR_FUZZ_ON(s, patch, patch.c_str()));
    s.note_doc();
    for (bool merge : {false, true}) {
        s.note(KR_FUZZ_ON(s, parse, a.c_str()));
        s.note(merge ? KR_FUZZ_ON(s, merge_patch, p.c_str()) : KR_FUZZ_ON(s, patch, p.c_str()));
        s.note_doc();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> t = kr_fuzz_split(data, size, 3);
    kr_fuzz_twins("patches", [&t](kr_fuzz_side &s) { patch_calls(s, t[0], t[1], t[2]); });
    check_diff_patch(t[0], t[1]);
    check_diff_patch(t[1], t[0]);
    check_applies_or_keeps(t[0], t[2], false);
    check_applies_or_keeps(t[0], t[2], true);
    kr_doc_reset();
    return 0;
}

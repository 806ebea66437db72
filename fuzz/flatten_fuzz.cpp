// SPDX-License-Identifier: MIT
// A document flattened losing nothing and built back is the same document,
// whenever it holds no key twice; and any text unflattens or fails with a
// message, leaving the document as it was.
#include <unistd.h>
#include <sys/mman.h>

#include "fuzz_util.h"
#include "kivrane_stream.h"

namespace {

std::string flattened() {
    long long n = 0;
    std::string text = kr_fuzz_route_text([](int fd) { return json_flatten_flags_fd(fd, KIVRANE_FLATTEN_KEEP_EMPTY); }, &n);
    KR_FUZZ_CHECK(n >= 1, "json_flatten_flags_fd gave %lld", n);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> t = kr_fuzz_split(data, size, 2);
    const std::string &doc = t[0];
    bool twice = json_validate(doc.c_str()) != 0 && !strncmp(json_last_error(), "duplicate key:", 14);
    if (!twice && json_parse(doc.c_str()) == 0) {
        std::string want = json_format("minify"), flat = flattened();
        KR_FUZZ_CHECK(json_unflatten(flat.c_str()) == 0, "%s flattened to %s does not unflatten", doc.c_str(),
                      flat.c_str());
        std::string got = json_format("minify");
        KR_FUZZ_CHECK(got == want, "%s flattened to %s came back as %s", want.c_str(), flat.c_str(), got.c_str());
    }
    if (json_parse("{\"kept\":1}") == 0 && kr_fuzz_rc("json_unflatten", json_unflatten(t[1].c_str())) != 0)
        KR_FUZZ_CHECK(kr_fuzz_doc() == "{\"kept\":1}", "a failed json_unflatten changed the document");
    kr_doc_reset();
    return 0;
}

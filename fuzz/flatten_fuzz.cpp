// SPDX-License-Identifier: MIT
// A document flattened losing nothing and built back is the same document,
// whenever it holds no key twice; and any text unflattens or fails with a
// message, leaving the document as it was. A handle gives what the default
// document gives for every route of the flattening and for the way back.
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

// Every route of flatten, and unflatten of what it wrote and of any text, on
// one side of a twin run.
void flatten_calls(kr_fuzz_side &s, const std::string &doc, const std::string &text) {
    int rc = KR_FUZZ_ON(s, parse, doc.c_str());
    s.note(rc);
    if (rc == 0) {
        s.note(KR_FUZZ_ON0(s, flatten));
        s.note(KR_FUZZ_ON(s, flatten_each, kr_fuzz_log_row, &s.log));
        s.note(KR_FUZZ_ON(s, flatten_flags_each, KIVRANE_FLATTEN_KEEP_EMPTY, kr_fuzz_log_row, &s.log));
        s.note_route([&s](int fd) { return KR_FUZZ_ON(s, flatten_fd, fd); });
        s.note_route([&s](int fd) { return KR_FUZZ_ON(s, flatten_object_fd, fd); });
        for (int flags : {KIVRANE_FLATTEN_KEEP_EMPTY, KIVRANE_FLATTEN_LINES | KIVRANE_FLATTEN_KEEP_EMPTY})
            s.note_route([&s, flags](int fd) { return KR_FUZZ_ON(s, flatten_flags_fd, fd, flags); });
        long long n = 0;
        std::string flat =
            kr_fuzz_route_text([&s](int fd) { return KR_FUZZ_ON(s, flatten_flags_fd, fd, KIVRANE_FLATTEN_KEEP_EMPTY); }, &n);
        s.note(KR_FUZZ_ON(s, unflatten, flat.c_str()));
        s.note_doc();
    }
    s.note(KR_FUZZ_ON(s, parse, "{\"kept\":1}"));
    s.note(KR_FUZZ_ON(s, unflatten, text.c_str()));
    s.note_doc();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> t = kr_fuzz_split(data, size, 2);
    kr_fuzz_twins("flatten and unflatten", [&t](kr_fuzz_side &s) { flatten_calls(s, t[0], t[1]); });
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

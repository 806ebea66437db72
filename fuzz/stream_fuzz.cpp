// SPDX-License-Identifier: MIT
// The uncapped routes held against the capped entry points and yyjson's own
// writer. Input: a document, then (after a NUL) raw bytes that become one
// more string member and key, which need not be UTF-8.
// - json_write_fd in a single json_format mode writes json_format's text,
//   and fails exactly when json_format fails;
// - its other styles write yyjson's layout of the same document (two-space
//   pretty, pretty of the sorted copy, one tab or N spaces a level);
// - json_save_file saves the same bytes (on some inputs: it syncs the disk).
#include <sys/mman.h>
#include <unistd.h>

#include "format.h"
#include "fuzz_util.h"
#include "kivrane_stream.h"

namespace {

int out_fd = -1;

// What write(out_fd) wrote; its result in *rc.
template <typename F> std::string captured(F write, int *rc) {
    if (out_fd < 0) out_fd = memfd_create("kr_stream_fuzz", 0);
    KR_FUZZ_CHECK(out_fd >= 0, "no memory file");
    KR_FUZZ_CHECK(ftruncate(out_fd, 0) == 0 && lseek(out_fd, 0, SEEK_SET) == 0, "cannot empty the memory file");
    *rc = kr_fuzz_rc("the route", write(out_fd));
    off_t size = lseek(out_fd, 0, SEEK_END);
    std::string out((size_t)size, '\0');
    if (size) KR_FUZZ_CHECK(pread(out_fd, &out[0], (size_t)size, 0) == size, "short read");
    return out;
}

std::string written(const char *style, int *rc) {
    return captured([style](int fd) { return json_write_fd(fd, style); }, rc);
}

// yyjson's text of the current document or its sorted copy; "" when refused.
std::string yyjson_text(yyjson_write_flag flags, bool sorted) {
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc);
    yyjson_doc *copy = sorted ? kr_sorted_copy_doc(root) : nullptr;
    KR_FUZZ_CHECK(!sorted || copy, "no sorted copy");
    size_t len = 0;
    char *t = sorted ? yyjson_write(copy, flags, &len) : yyjson_mut_val_write_opts(root, flags, nullptr, &len, nullptr);
    std::string s = t ? std::string(t, len) : "";
    free(t);
    yyjson_doc_free(copy);
    return s;
}

// Four-space pretty text with each level's indentation replaced by unit.
std::string reindent(const std::string &pretty, const std::string &unit) {
    std::string out;
    size_t i = 0;
    while (i < pretty.size()) {
        size_t spaces = 0;
        while (i + spaces < pretty.size() && pretty[i + spaces] == ' ') spaces++;
        for (size_t l = 0; l < spaces / 4; l++) out += unit;
        i += spaces;
        size_t nl = pretty.find('\n', i);
        if (nl == std::string::npos) nl = pretty.size() - 1;
        out.append(pretty, i, nl + 1 - i);
        i = nl + 1;
    }
    return out;
}

// Adds the raw bytes as a string to the root container, as a value and as a key.
void add_raw(const std::string &raw) {
    yyjson_mut_doc *d = kr_doc_mut();
    yyjson_mut_val *root = yyjson_mut_doc_get_root(d);
    yyjson_mut_val *s = yyjson_mut_strncpy(d, raw.data(), raw.size());
    KR_FUZZ_CHECK(s, "no memory for a string");
    if (yyjson_mut_is_arr(root)) {
        KR_FUZZ_CHECK(yyjson_mut_arr_append(root, s), "append failed");
    } else if (yyjson_mut_is_obj(root)) {
        KR_FUZZ_CHECK(yyjson_mut_obj_add(root, s, yyjson_mut_strncpy(d, raw.data(), raw.size())), "add failed");
    }
}

void document_out(bool save) {
    int rc = 0;
    written("pretty", &rc);
    if (!kr_doc_ensure()) {
        KR_FUZZ_CHECK(rc == -1 && kr_fuzz_error() == "no document loaded", "wrote without a document");
        return;
    }
    for (const char *mode : {"pretty", "minify", "sorted"}) {
        std::string want = kr_fuzz_format(mode);
        std::string got = written(mode, &rc);
        if (want.empty()) {
            KR_FUZZ_CHECK(rc == -1, "%s: json_format failed, json_write_fd did not", mode);
            continue;
        }
        KR_FUZZ_CHECK(rc == 0, "%s: json_format printed, json_write_fd failed", mode);
        KR_FUZZ_CHECK(got == want, "%s: json_write_fd wrote\n  %s\n  json_format gave\n  %s", mode, got.c_str(),
                      want.c_str());
    }
    std::string pretty = yyjson_text(YYJSON_WRITE_PRETTY, false);
    if (pretty.empty()) return;
    std::string sorted_pretty = yyjson_text(YYJSON_WRITE_PRETTY, true);
    struct {
        const char *style;
        std::string want;
    } cases[] = {
        {"pretty,indent=2,newline", yyjson_text(YYJSON_WRITE_PRETTY_TWO_SPACES, false) + "\n"},
        {"indent=0", reindent(pretty, "")},
        {"tab", reindent(pretty, "\t")},
        {"indent=7", reindent(pretty, "       ")},
        {"sort-keys", sorted_pretty},
        {"sort-keys,indent=2", yyjson_text(YYJSON_WRITE_PRETTY_TWO_SPACES, true)},
        {"sort-keys,tab", reindent(sorted_pretty, "\t")},
    };
    for (const auto &c : cases) {
        std::string got = written(c.style, &rc);
        KR_FUZZ_CHECK(rc == 0 && got == c.want, "%s: json_write_fd wrote\n  %s\n  yyjson gave\n  %s", c.style,
                      got.c_str(), c.want.c_str());
    }
    if (!save) return; // its fsync costs more than the rest of a run
    char path[] = "/tmp/kr_stream_fuzz_XXXXXX";
    int fd = mkstemp(path);
    KR_FUZZ_CHECK(fd >= 0, "no temporary file");
    close(fd);
    KR_FUZZ_CHECK(json_save_file(path, "sorted") == 0, "json_save_file failed");
    size_t len = 0;
    char *saved = kr_read_file(path, &len);
    unlink(path);
    KR_FUZZ_CHECK(saved && std::string(saved, len) == json_format("sorted"), "json_save_file saved another text");
    free(saved);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> in = kr_fuzz_split(data, size, 2);
    kr_fuzz_load(in[0]);
    bool save = size % 16 == 0;
    document_out(save);
    if (kr_doc_ensure() && !in[1].empty()) {
        add_raw(in[1]);
        document_out(save);
    }
    return 0;
}

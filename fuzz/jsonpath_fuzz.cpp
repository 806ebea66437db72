// SPDX-License-Identifier: MIT
// A JSONPath expression and a document (separated by a NUL byte; a fixed
// document when the second text is no JSON) through the JSONPath reader,
// its walk and json_jsonpath_fd. A refused expression writes nothing; the
// rows are the nodes the walk finds, in its order; and every node's
// normalized path, read as an expression, selects exactly that node. A
// handle gives the default document's rows on both routes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "fuzz_util.h"
#include "jsonpath.h"
#include "kivrane_stream.h"

namespace {

const char *const kDoc = R"({"store":{"book":[{"title":"a","price":8.95,"isbn":"0-1"},{"title":"b","price":22.99}],)"
                         R"("bicycle":{"color":"red","price":399}},"k'\\\n":[0,[1,[2]],{"x":null}],"e":"\u00e9t\u00e9"})";

struct found {
    std::string path;
    yyjson_val *val;
};

int keep(void *ctx, const char *path, size_t len, yyjson_val *val) {
    auto *nodes = (std::vector<found> *)ctx;
    nodes->push_back({std::string(path, len), val});
    return 0;
}

int keep_val(void *ctx, const char *, size_t, yyjson_val *val) {
    ((std::vector<yyjson_val *> *)ctx)->push_back(val);
    return 0;
}

// Whether some object of the document holds a key twice: a normalized path
// then names the first of them only.
bool object_has_duplicates(yyjson_val *obj) {
    if (!yyjson_is_obj(obj)) return false;
    std::vector<std::string> keys;
    size_t idx, max;
    yyjson_val *k, *v;
    yyjson_obj_foreach(obj, idx, max, k, v) keys.emplace_back(yyjson_get_str(k), yyjson_get_len(k));
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

bool has_duplicate_keys(yyjson_val *root) {
    if (object_has_duplicates(root)) return true;
    kr_view_walker w;
    if (!w.enter(root, 0)) return true;
    kr_view_item it;
    while (w.next(&it)) {
        if (it.close) continue;
        if (object_has_duplicates(it.val) || !w.enter(it.val, 0)) return true;
    }
    return false;
}

std::string fd_text(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    return s;
}

// Both routes of an expression on one side of a twin run.
void jsonpath_calls(kr_fuzz_side &s, const std::string &expr, const std::string &doc) {
    int rc = doc.empty() ? -1 : KR_FUZZ_ON(s, parse, doc.c_str());
    if (rc != 0) rc = KR_FUZZ_ON(s, parse, kDoc);
    s.note(rc);
    s.note_route([&s, &expr](int fd) { return KR_FUZZ_ON(s, jsonpath_fd, fd, expr.c_str()); });
    s.note(KR_FUZZ_ON(s, jsonpath_each, expr.c_str(), kr_fuzz_log_row, &s.log));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> in = kr_fuzz_split(data, size, 2);
    const std::string &expr = in[0];
    if (expr.find('\0') != std::string::npos) return 0;
    kr_fuzz_twins("JSONPath", [&in](kr_fuzz_side &s) { jsonpath_calls(s, in[0], in[1]); });
    if (in[1].empty() || json_parse(in[1].c_str()) != 0)
        KR_FUZZ_CHECK(json_parse(kDoc) == 0, "the fixed document does not load");
    std::string before = kr_fuzz_doc();

    int fd = memfd_create("kr_fuzz", 0);
    KR_FUZZ_CHECK(fd >= 0, "no memfd");
    long long n = json_jsonpath_fd(fd, expr.c_str());
    std::string rows = fd_text(fd);
    close(fd);
    kr_jp_prog prog;
    bool read = kr_jp_read(expr.data(), expr.size(), &prog);
    if (n < 0) {
        KR_FUZZ_CHECK(*json_last_error(), "json_jsonpath_fd failed without a message");
        if (!read) KR_FUZZ_CHECK(rows.empty(), "a refused expression wrote %zu bytes", rows.size());
        return 0;
    }
    KR_FUZZ_CHECK(read, "json_jsonpath_fd ran an expression the reader refuses");
    KR_FUZZ_CHECK(kr_fuzz_doc() == before, "json_jsonpath_fd changed the document");
    kr_snapshot_ptr snap(kr_take_snapshot());
    KR_FUZZ_CHECK(snap != nullptr, "no snapshot");
    yyjson_val *root = yyjson_doc_get_root(snap.get());
    std::vector<found> nodes;
    KR_FUZZ_CHECK(kr_jp_run(&prog, root, true, keep, &nodes), "the walk failed: %s", json_last_error());
    KR_FUZZ_CHECK((long long)nodes.size() == n, "%lld rows, %zu nodes", n, nodes.size());
    KR_FUZZ_CHECK((size_t)std::count(rows.begin(), rows.end(), '\n') == nodes.size(), "rows and nodes differ");

    bool dups = has_duplicate_keys(root);
    for (size_t i = 0; i < nodes.size() && i < 64; i++) {
        kr_jp_prog again;
        KR_FUZZ_CHECK(kr_jp_read(nodes[i].path.data(), nodes[i].path.size(), &again), "normalized path %s refused: %s",
                      nodes[i].path.c_str(), json_last_error());
        KR_FUZZ_CHECK(again.query->singular, "normalized path %s is not singular", nodes[i].path.c_str());
        std::vector<yyjson_val *> got;
        KR_FUZZ_CHECK(kr_jp_run(&again, root, false, keep_val, &got), "the path's walk failed");
        KR_FUZZ_CHECK(got.size() == 1, "normalized path %s selects %zu nodes", nodes[i].path.c_str(), got.size());
        KR_FUZZ_CHECK(dups || got[0] == nodes[i].val, "normalized path %s selects another node", nodes[i].path.c_str());
    }
    return 0;
}

// SPDX-License-Identifier: MIT
// Out-of-memory sweep: every entry point runs with allocation n failing, for
// n = 1, 2, ... until the call no longer reaches an n-th allocation. Each
// failing run must return the entry point's failure result with one of the
// messages fixed for running out of memory, leave the document as it was where
// a failure changes nothing, and leak nothing; the run without a failure must
// give the same result as an undisturbed call.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "inject.h"
#include "query.h"
#include "kivrane_doc.h"
#include "kivrane_stream.h"
#include "support.h"

// LeakSanitizer's checker, when this executable runs with it.
extern "C" int __lsan_do_recoverable_leak_check(void) __attribute__((weak));

namespace {

const char *const kDoc =
    R"({"name":"kivrane","tags":["a","bb",{"c":[1,2.5,-3]}],"n":null,"t":true,)"
    R"("o":{"x":{"y":"z"},"k":"v","b":2},"rows":[{"a":1,"b":"x,y"},{"b":true,"c":null},7]})";

// What a call gave back, reduced to what the checks compare.
struct outcome {
    bool failed;      // -1 or ""
    std::string text; // the text result, or the rows read back after the call
};

// A message allowed after a failure: exact, or a prefix when it ends in '*'.
bool message_allowed(const std::string &msg, const std::vector<std::string> &allowed) {
    for (const auto &a : allowed) {
        if (!a.empty() && a.back() == '*') {
            if (msg.compare(0, a.size() - 1, a, 0, a.size() - 1) == 0) return true;
        } else if (msg == a) {
            return true;
        }
    }
    return false;
}

// The current document as minified text, read without the entry points
// (and without counting: callers disarm first).
std::string doc_text() {
    if (!kr_doc_ensure()) return "<none>";
    size_t len = 0;
    // In whichever form it is: a loaded document stays immutable until used mutably.
    char *t = kr_doc_imut() ? yyjson_write_opts(kr_doc_imut(), YYJSON_WRITE_ALLOW_INF_AND_NAN, nullptr, &len, nullptr)
                            : kr_write_mut(yyjson_mut_doc_get_root(kr_doc), YYJSON_WRITE_ALLOW_INF_AND_NAN, &len, nullptr);
    if (!t) return "<unwritable>";
    std::string s(t, len);
    free(t);
    return s;
}

// The failure to inject in the next ARMED call, set by the sweep.
long pending_n;
kr_oom_mode pending_mode;
long pending_attempts;

void arm() { kr_oom_arm(pending_n, pending_mode); }
template <typename T> T disarm(T v) {
    pending_attempts = kr_oom_disarm();
    return v;
}
// Evaluates the library call e, and only e, with the failure armed, so that
// the test's own allocations before and after it are neither counted nor failed.
#define ARMED(e) (arm(), disarm(e))

outcome int_result(int rc) { return {rc != 0, ""}; }
outcome text_result(const char *t) { return {t == nullptr || *t == '\0', t ? t : "<null>"}; }

struct oom_case {
    std::string name;
    std::function<void()> setup;  // runs before every call, not counted
    std::function<outcome()> call; // the call under test
    // Messages a failed call may leave ("" for none).
    std::vector<std::string> failure;
    // The document must be exactly as before after a failed call.
    bool keeps_document;
    // Messages a successful call may leave when an allocation it could do
    // without failed (its result may then differ from the undisturbed one).
    std::vector<std::string> degraded = {};
};

void load(const char *text) {
    if (json_parse(text) != 0) ADD_FAILURE() << "cannot load " << text << ": " << kr_test_error();
}

// The scratch file and folder, removed when the test process ends (each test
// runs in a process of its own, so they would otherwise pile up).
std::string scratch_file, scratch_dir;
void remove_scratch() {
    if (!scratch_file.empty()) unlink(scratch_file.c_str());
    if (scratch_dir.empty()) return;
    if (DIR *d = opendir(scratch_dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlink((scratch_dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(scratch_dir.c_str());
}

// A file holding text, written afresh for every call.
std::string tmp_file(const char *text) {
    std::string &name = scratch_file;
    if (name.empty()) {
        char buf[] = "/tmp/kr_oom_XXXXXX";
        int fd = mkstemp(buf);
        if (fd < 0) return "";
        close(fd);
        name = buf;
        atexit(remove_scratch);
    }
    FILE *f = fopen(name.c_str(), "wb");
    if (!f || fwrite(text, 1, strlen(text), f) != strlen(text)) ADD_FAILURE() << "cannot write " << name;
    if (f) fclose(f);
    return name;
}

// What a descriptor route wrote: its output file, emptied before the call
// and read back after it (not counted).
outcome fd_result(long long (*route)(int fd)) {
    static std::string name = tmp_file("");
    int fd = open(name.c_str(), O_RDWR | O_TRUNC);
    if (fd < 0) return {true, "<no output file>"};
    long long rc = ARMED(route(fd));
    std::string text = kr_test_file_text(fd);
    close(fd);
    return {rc < 0, std::to_string(rc) + "|" + text};
}

// The rows an _each route gives, gathered without allocating: the sweep
// counts the callback's allocations with the library's.
struct row_sink {
    char text[1 << 16];
    size_t len;
};
row_sink each_rows;
void sink_put(const char *s, size_t n) {
    if (n > sizeof each_rows.text - each_rows.len) n = sizeof each_rows.text - each_rows.len;
    memcpy(each_rows.text + each_rows.len, s, n);
    each_rows.len += n;
}
int sink_row(void *, const kivrane_row *r) {
    char kind = (char)('0' + r->kind);
    sink_put(&kind, 1);
    const char *texts[] = {r->path, r->key, r->value, r->a, r->b};
    size_t lens[] = {r->path_len, r->key_len, r->value_len, r->a_len, r->b_len};
    for (int i = 0; i < 5; i++) {
        sink_put("|", 1);
        if (texts[i]) sink_put(texts[i], lens[i]);
    }
    sink_put("\n", 1);
    return 0;
}

// The rows of a table-filling call, read back after it (not counted).
std::string diff_rows() {
    std::string s = std::to_string(json_diff_count());
    for (int i = 0; i < json_diff_count(); i++)
        for (const char *f : {"path", "type", "a", "b"}) s += std::string("|") + json_diff_field(i, f);
    return s;
}
std::string hit_rows() {
    std::string s = std::to_string(json_search_count());
    for (int i = 0; i < json_search_count(); i++)
        for (const char *f : {"path", "key", "value"}) s += std::string("|") + json_search_field(i, f);
    return s;
}
std::string query_rows() {
    std::string s = std::to_string(json_query_count());
    for (int i = 0; i < json_query_count(); i++)
        for (const char *f : {"path", "value"}) s += std::string("|") + json_query_field(i, f);
    return s;
}

outcome rows_result(int rc, const std::string &rows) { return {rc != 0, rows}; }

// All a descriptor's file holds (not counted: callers disarm first).
std::string fd_text(int fd) {
    std::string out;
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) return "<no file>";
    out.resize((size_t)size);
    if (size > 0 && pread(fd, &out[0], (size_t)size, 0) != size) return "<short read>";
    return out;
}

// A folder for the saves, made once; and how many names it holds.
std::string save_dir() {
    std::string &name = scratch_dir;
    if (name.empty()) {
        char buf[] = "/tmp/kr_oom_save_XXXXXX";
        if (mkdtemp(buf)) name = buf;
        if (scratch_file.empty()) atexit(remove_scratch);
    }
    return name;
}
int files_in(const std::string &dir) {
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.' || (e->d_name[1] && strcmp(e->d_name, ".."));
    closedir(d);
    return n;
}

// The same calls on a larger document too, so that growth paths (work stacks,
// text buffers, yyjson's pools) run out as well.
std::string big_doc() {
    std::string rows;
    for (int i = 0; i < 300; i++)
        rows += R"({"a":)" + std::to_string(i) + R"(,"b":"x, )" + std::to_string(i) + R"(","c":[1.5,{"d":null}]},)";
    std::string s = kDoc;
    s.insert(s.find(R"("rows":[)") + 8, rows);
    s.insert(s.size() - 1, ",\"deep\":" + kr_deep_mixed(40, "\"bottom\""));
    return s;
}

std::vector<oom_case> cases_on(const char *suffix, const char *kDoc) {
    // A reader that runs out of memory is no parse error: the text is not at fault.
    const std::vector<std::string> parse_oom = {"out of memory (deep copy)", "out of memory"};
    // A text result of the output buffer: the snapshot, the writer or the
    // buffer itself can run out.
    const std::vector<std::string> text_oom = {"out of memory", "internal: json write failed"};
    const auto doc = [kDoc] { load(kDoc); };
    std::vector<oom_case> c;
    c.push_back({"parse", [] { load("[0]"); }, [kDoc] { return int_result(ARMED(json_parse(kDoc))); }, parse_oom, true});
    std::string marked = std::string("\xEF\xBB\xBF// c\n") + kDoc; // made before the sweep arms
    c.push_back({"parse_opts_dialects", [] { load("[0]"); },
                 [marked] { return int_result(ARMED(json_parse_opts(marked.c_str(), KIVRANE_PARSE_BOM | KIVRANE_PARSE_COMMENTS))); }, parse_oom,
                 true});
    c.push_back({"parse_file",
                 [] { load("[0]"); },
                 [kDoc] {
                     std::string path = tmp_file(kDoc);
                     return int_result(ARMED(json_parse_file(path.c_str())));
                 },
                 {"out of memory", "out of memory (deep copy)", "cannot open file: *"},
                 true});
    // A loaded document is its own snapshot until it takes the mutable form;
    // the copy is made from that form.
    c.push_back({"snapshot",
                 [kDoc] {
                     load(kDoc);
                     kr_doc_make_mut();
                 },
                 [] {
                     yyjson_doc *d = ARMED(kr_doc_snapshot());
                     outcome o = {d == nullptr, ""};
                     if (d) {
                         char *t = yyjson_write(d, 0, nullptr);
                         o.text = t ? t : "<unwritable>";
                         free(t);
                         kr_snapshot_free(d);
                     }
                     return o;
                 },
                 {""},
                 true});
    c.push_back({"get", doc, [] { return text_result(ARMED(json_get("$.tags[2]"))); }, text_oom, true});
    c.push_back({"extract", doc, [] { return text_result(ARMED(json_extract("$.o"))); }, text_oom, true});
    // A path longer than the static step table serves: its steps on the heap.
    c.push_back({"get_long_path", doc,
                 [] {
                     std::string path = "$.tags[" + std::string(600, '0') + "2]";
                     return text_result(ARMED(json_get_long_path(path.c_str())));
                 },
                 text_oom, true});
    c.push_back({"parse_opts",
                 [] { load("[0]"); },
                 [kDoc] { return int_result(ARMED(json_parse_opts(kDoc, KIVRANE_PARSE_EXACT_NUMBERS))); },
                 parse_oom,
                 true});
    c.push_back({"pointer_get", doc, [] { return text_result(ARMED(json_pointer_get("/tags/2/c"))); }, text_oom, true});
    c.push_back({"pointer_path", doc, [] { return text_result(ARMED(json_pointer_path("/rows/1/b~1x"))); },
                 {"out of memory"}, true});

    // Every edit first gives a loaded document its mutable form, which can run out too.
    const std::vector<std::string> value_oom = {"value: out of memory", "out of memory (deep copy)"};
    std::vector<std::string> set_oom = value_oom;
    set_oom.push_back("internal: object set failed");
    c.push_back({"set_member", doc, [] { return int_result(ARMED(json_set("$.o.k", R"([1,{"z":"w"}])"))); },
                 set_oom, true});
    // A scalar over a scalar member is written into the loaded form: only the
    // value's own read allocates, and a plain text that fits nothing at all
    // (the simple build has no such edit: the mutable form is made first).
#ifdef KR_SIMPLE
    const std::vector<std::string> text_over_scalar_oom = {"text: out of memory", "out of memory (deep copy)",
                                                           "internal: object set failed"};
#else
    const std::vector<std::string> text_over_scalar_oom = {};
#endif
    c.push_back({"set_over_scalar", doc, [] { return int_result(ARMED(json_set("$.o.b", "-1.5"))); }, value_oom,
                 true});
    c.push_back({"set_text_over_scalar", doc, [] { return int_result(ARMED(json_set_text("$.o.k", "w"))); },
                 text_over_scalar_oom, true});
    c.push_back({"set_insert", doc, [] { return int_result(ARMED(json_set("$.tags[1]", R"({"ins":[2]})"))); },
                 value_oom, true});
    c.push_back({"replace_element", doc,
                 [] { return int_result(ARMED(json_replace("$.tags[1]", R"({"rep":[2]})"))); }, value_oom, true});
    c.push_back({"append", doc, [] { return int_result(ARMED(json_append("$.tags", R"({"app":[3]})"))); },
                 value_oom, true});
    c.push_back({"set_root", doc, [] { return int_result(ARMED(json_set("$", R"({"new":["root"]})"))); }, value_oom,
                 true});
    // Objects made for missing keys before memory ran out may stay.
    set_oom.push_back("internal: failed to create intermediate object");
    c.push_back({"set_creating", doc, [] { return int_result(ARMED(json_set("$.o.p.q.r", "[true]"))); }, set_oom,
                 false});
    c.push_back({"delete", doc, [] { return int_result(ARMED(json_delete("$.o.x"))); }, {"out of memory (deep copy)"},
                 true});
    // An edit that copies the document into fresh storage: a copy that runs
    // out of memory leaves the document as it was, and the edit stands.
    static const std::string filler = "\"" + std::string(2000, 'f') + "\"", crossing = "\"" + std::string(40000, 'c') + "\"";
    c.push_back({"set_compacting",
                 [doc] {
                     doc();
                     // Replaced values until the next edit's bytes cross the mark.
                     while (kr_doc_storage().used + crossing.size() < kr_doc_storage().check_at || !kr_doc)
                         if (json_set("$.o.k", filler.c_str()) != 0) ADD_FAILURE() << kr_test_error();
                 },
                 [] {
                     size_t before = kr_doc_storage().compactions;
                     int rc = ARMED(json_set("$.o.k", crossing.c_str()));
                     if (!kr_oom_fired() && kr_doc_storage().compactions == before) ADD_FAILURE() << "no compaction";
                     return int_result(rc);
                 },
                 value_oom, true});

    // Plain text in and out. A string's text needs nothing but the output
    // buffer, made ready beforehand; any other value goes through the writer.
    c.push_back({"get_text_string", [doc] { doc(); json_get("$"); },
                 [] { return text_result(ARMED(json_get_text("$[\"name\"]"))); }, {}, true});
    c.push_back({"get_text_json", doc, [] { return text_result(ARMED(json_get_text("$[\"o\"].x"))); }, text_oom,
                 true});
    // A text long enough that storing it needs a new block of the document's.
    static const std::string long_text(100000, 't');
    c.push_back({"set_text", doc, [] { return int_result(ARMED(json_set_text("$.o.k", long_text.c_str()))); },
                 {"text: out of memory", "internal: object set failed", "out of memory (deep copy)"}, true});
    c.push_back({"set_text_creating", doc,
                 [] { return int_result(ARMED(json_set_text("$[\"o\"][\"p.q\"].r", long_text.c_str()))); },
                 {"text: out of memory", "internal: object set failed", "internal: failed to create intermediate object",
                  "out of memory (deep copy)"},
                 false});
    c.push_back({"unload", doc,
                 [] {
                     arm();
                     json_unload();
                     disarm(0);
                     return outcome{false, doc_text()};
                 },
                 {}, false});

    const std::vector<std::string> format_oom = {"", "out of memory", "sort copy failed (memory)",
                                                 "out of memory (deep copy)"};
    for (const char *mode : {"pretty", "minify", "sorted"}) {
        std::string name = std::string("format_") + mode;
        c.push_back({name, doc, [mode] { return text_result(ARMED(json_format(mode))); }, format_oom,
                     true});
    }

    c.push_back({"validate",
                 doc,
                 [kDoc] {
                     int rc = ARMED(json_validate(kDoc));
                     return outcome{rc != 0, json_validate_report_json()};
                 },
                 {"out of memory"},
                 true,
                 {""}}); // a report that cannot be written stays "[]"
    c.push_back({"validate_fd",
                 doc,
                 [kDoc] {
                     std::string name = tmp_file(kDoc);
                     int fd = open(name.c_str(), O_RDONLY);
                     int rc = ARMED(json_validate_fd(fd));
                     close(fd);
                     return outcome{rc != 0, json_validate_report_json()};
                 },
                 {"out of memory"},
                 true,
                 {""}});
    c.push_back({"diff",
                 doc,
                 [] {
                     int rc = ARMED(json_diff(R"({"name":"other","tags":["a",{"c":[1]}],"o":{"x":{"y":1}},"new":1})"));
                     return rows_result(rc, diff_rows());
                 },
                 {"out of memory", "diff target: out of memory"},
                 true,
                 {""}}); // a value that cannot be written shows as ""
    c.push_back({"merge",
                 doc,
                 [] { return int_result(ARMED(json_merge(R"({"o":{"x":{"w":[1]},"m":2},"tags":null,"z":{}})"))); },
                 {"merge failed (memory)", "merge target: out of memory", "out of memory (deep copy)"},
                 true});
    c.push_back({"patch",
                 doc,
                 [] {
                     return int_result(ARMED(json_patch(
                         R"([{"op":"add","path":"/o/x/w","value":[1]},{"op":"copy","from":"/tags","path":"/t2"},)"
                         R"({"op":"move","from":"/rows/0","path":"/rows/-"},)"
                         R"({"op":"test","path":"/o","value":{"b":2,"k":"v","x":{"w":[1.0],"y":"z"}}},)"
                         R"({"op":"remove","path":"/n"},{"op":"replace","path":"/name","value":"k"}])")));
                 },
                 {"out of memory (deep copy)", "out of memory", "patch: out of memory",
                  "patch operation 0 (add): out of memory", "patch operation 1 (copy): out of memory",
                  "patch operation 2 (move): out of memory", "patch operation 3 (test): out of memory",
                  "patch operation 5 (replace): out of memory"},
                 true});
    c.push_back({"merge_patch",
                 doc,
                 [] {
                     return int_result(
                         ARMED(json_merge_patch(R"({"o":{"x":{"w":[1],"y":null},"m":2},"tags":null,"z":{"q":null}})")));
                 },
                 {"merge failed (memory)", "patch: out of memory", "out of memory (deep copy)"},
                 true});

    c.push_back({"to_csv", doc, [] { return text_result(ARMED(json_to_csv("$.rows"))); },
                 {"", "out of memory", "out of memory (deep copy)"}, true,
                 {"internal: json write failed"}});
    std::string csv = "a,b,c\n1,x y,\n2.5,\"q,\"\"r\",true\n";
    if (*suffix)
        for (int i = 0; i < 300; i++) csv += std::to_string(i) + ",\"row " + std::to_string(i) + "\",\n";
    c.push_back({"from_csv", doc, [csv] { return int_result(ARMED(json_from_csv(csv.c_str()))); }, {"out of memory"},
                 true});
    // CSV with no ceilings (kivrane_stream.h).
    c.push_back({"to_csv_fd", doc, [] { return fd_result([](int fd) { return json_to_csv_fd(fd, "$.rows", 0); }); },
                 {"out of memory", "out of memory (deep copy)"}, true});
    c.push_back({"from_csv_fd", doc,
                 [csv] {
                     std::string name = tmp_file(csv.c_str());
                     int fd = open(name.c_str(), O_RDONLY);
                     int rc = ARMED(json_from_csv_fd(fd, KIVRANE_CSV_RENAME_DUPLICATES));
                     close(fd);
                     return int_result(rc);
                 },
                 {"out of memory"}, true});
    c.push_back({"from_csv_file", doc,
                 [csv] {
                     std::string name = tmp_file(("a," + csv).c_str()); // a repeated name to rename
                     return int_result(ARMED(json_from_csv_file(name.c_str(), KIVRANE_CSV_RENAME_DUPLICATES)));
                 },
                 {"out of memory"}, true});
    // Straight to JSON text, a window at a time (the text in two parts).
    static std::string straight_csv;
    straight_csv = csv;
    c.push_back({"from_csv_write_fd", doc,
                 [] {
                     return fd_result([](int fd) {
                         const std::string &t = straight_csv;
                         return json_from_csv_write_fd(fd, t.data(), 6, t.data() + 6, t.size() - 6, "pretty",
                                                       KIVRANE_CSV_JSON_TYPES);
                     });
                 },
                 {"out of memory"}, true});
    // Another delimiter, both ways: the same walk and reader, told the byte.
    c.push_back({"to_csv_fd_tsv", doc,
                 [] { return fd_result([](int fd) { return json_to_csv_fd(fd, "$.rows", KIVRANE_CSV_TSV); }); },
                 {"out of memory", "out of memory (deep copy)"}, true});
    std::string tsv = csv;
    std::replace(tsv.begin(), tsv.end(), ',', '\t');
    c.push_back({"from_csv_fd_tsv", doc,
                 [tsv] {
                     std::string name = tmp_file(tsv.c_str());
                     int fd = open(name.c_str(), O_RDONLY);
                     int rc = ARMED(json_from_csv_fd(fd, KIVRANE_CSV_TSV | KIVRANE_CSV_JSON_TYPES));
                     close(fd);
                     return int_result(rc);
                 },
                 {"out of memory"}, true});
    c.push_back({"flatten", doc, [] { return text_result(ARMED(json_flatten())); }, {"", "out of memory"}, true,
                 {"internal: json write failed"}});
    c.push_back({"search",
                 doc,
                 [] {
                     int rc = ARMED(json_search("both", "b"));
                     return rows_result(rc, hit_rows());
                 },
                 {"out of memory"},
                 true,
                 {"internal: json write failed"}});
    c.push_back({"search_ignore_case",
                 doc,
                 [] {
                     int rc = ARMED(json_search("both,ignore-case", "B"));
                     return rows_result(rc, hit_rows());
                 },
                 {"out of memory"},
                 true,
                 {"internal: json write failed"}});
    c.push_back({"stats", doc, [] { return text_result(ARMED(json_stats_json())); }, {"out of memory"}, true,
                 {"internal: json write failed"}});

    const std::vector<std::string> query_oom = {"out of memory", "query evaluation failed"};
    // The query entry points keep the last program read and the blocks of its
    // results: a case reads its text afresh, so that the reader and the first
    // blocks run out too; its _again form runs the text once before, so that
    // a run of the kept program does.
    const auto fresh = [kDoc] {
        load(kDoc);
        kr_query_forget();
    };
    const auto again = [kDoc](const char *text) {
        return [kDoc, text] {
            load(kDoc);
            kr_query_forget();
            if (json_query(text) != 0) ADD_FAILURE() << text << ": " << kr_test_error();
        };
    };
    // A filter, and a map whose collected values make documents of their own.
    const std::pair<const char *, const char *> queries[] = {{"query", R"($.rows[?.b != 1] | .b)"},
                                                             {"query_map", R"($.rows | map(.b) | $[?length > 0])"}};
    // A quoted key too long to sit in its step: the parser's own allocation.
    static const std::string quoted = R"($["o"]["k"] | $[")" + std::string(300, 'q') + R"("])";
    c.push_back({"query_quoted_key", fresh,
                 [] {
                     int rc = ARMED(json_query(quoted.c_str()));
                     return rows_result(rc, query_rows());
                 },
                 {"out of memory", "query evaluation failed"}, true});
    for (const auto &q : queries) {
        const char *text = q.second;
        for (bool kept : {false, true})
            c.push_back({std::string(q.first) + (kept ? "_again" : ""),
                         kept ? std::function<void()>(again(text)) : std::function<void()>(fresh),
                         [text] {
                             int rc = ARMED(json_query(text));
                             return rows_result(rc, query_rows());
                         },
                         query_oom,
                         true,
                         {"out of memory (query result)", "internal: result reparse failed"}});
    }
    const auto queried = [kDoc] {
        load(kDoc);
        if (json_query("$.rows[]") != 0) ADD_FAILURE() << kr_test_error();
    };
    c.push_back({"query_raw", queried, [] { return text_result(ARMED(json_query_raw())); }, {"out of memory"},
                 true}); // a record that cannot be written fails the call, never shows as null
    c.push_back({"query_field", queried, [] { return text_result(ARMED(json_query_field(0, "value"))); }, {""},
                 true});
    // ---- the uncapped routes ----
    const std::pair<const char *, const char *> styles[] = {
        {"write_fd_pretty", "pretty"}, {"write_fd_minify", "minify"}, {"write_fd_sort_keys", "pretty,sort-keys,tab"}};
    for (const auto &named : styles) {
        const char *style = named.second;
        c.push_back({named.first, doc,
                     [style] {
                         int fd = memfd_create("kr_oom", 0);
                         int rc = ARMED(json_write_fd(fd, style));
                         std::string out = fd_text(fd);
                         close(fd);
                         return outcome{rc != 0, out};
                     },
                     {"out of memory", "out of memory (deep copy)"}, true});
    }
    c.push_back({"write_range_fd", doc,
                 [] {
                     int fd = memfd_create("kr_oom", 0);
                     int rc = ARMED(json_write_range_fd(fd, "$.rows", 1, 3, "pretty,sort-keys,tab"));
                     std::string out = fd_text(fd);
                     close(fd);
                     return outcome{rc != 0, out};
                 },
                 {"out of memory"}, true});
    c.push_back({"save_file", doc,
                 [] {
                     std::string dir = save_dir(), path = dir + "/doc.json";
                     FILE *f = fopen(path.c_str(), "wb");
                     if (f) fclose(f);
                     int rc = ARMED(json_save_file(path.c_str(), "sorted"));
                     size_t len = 0;
                     char *t = kr_read_file(path.c_str(), &len);
                     std::string saved = t ? std::string(t, len) : "<unreadable>";
                     free(t);
                     // A failed save leaves the old (empty) file and no temporary one.
                     if (rc != 0 && (!saved.empty() || files_in(dir) != 1))
                         ADD_FAILURE() << "a failed save left \"" << saved.substr(0, 40) << "\" and "
                                       << files_in(dir) << " files";
                     return outcome{rc != 0, saved};
                 },
                 {"out of memory", "out of memory (deep copy)"}, true});
    // Rows as JSON Lines: what was written before a failure does not count,
    // only the result and the text of an undisturbed run.
    const auto rows_case = [&c, doc](const char *name, std::function<long long(int)> route,
                                     std::vector<std::string> failure, std::function<void()> setup = nullptr) {
        c.push_back({name, setup ? setup : doc,
                     [route] {
                         int fd = memfd_create("kr_oom", 0);
                         long long n = ARMED(route(fd));
                         std::string out = fd_text(fd);
                         close(fd);
                         return outcome{n < 0, std::to_string(n) + "|" + out};
                     },
                     failure, true});
    };
    rows_case("query_fd", [](int fd) { return json_query_fd(fd, R"($.rows[?.b != 1] | .b)"); }, query_oom, fresh);
    // JSONPath: the reader's blocks, the walk's stacks (a filter's query on
    // a stack of its own, a backward slice's table, a deep comparison's
    // pairs), a pattern compiled from the document, and the path.
    rows_case("jsonpath_fd",
              [](int fd) {
                  return json_jsonpath_fd(fd, R"($..[?@.b != 1 && count(@..*) > 0 && search(@.b, 'x{2}|[\\p{L}]')])"
                                              R"(['c', 'b'])");
              },
              {"out of memory"});
    rows_case("jsonpath_fd_slices",
              [](int fd) { return json_jsonpath_fd(fd, R"($.rows[::-1][?@ == $.rows[0] || match(@.b, @.b)])"); },
              {"out of memory"});
    rows_case("query_fd_map", [](int fd) { return json_query_fd(fd, R"($.rows | map(.b) | $[?length > 0])"); },
              query_oom, fresh);
    rows_case("search_fd", [](int fd) { return json_search_fd(fd, "both", "b"); }, {"out of memory"});
    rows_case("get_fd", [](int fd) { return json_get_fd(fd, "$.tags", "pretty,sort-keys"); }, {"out of memory", "out of memory (deep copy)"});
    // The count of a form, exact and bounded (the bound spares the walk on a
    // loaded document, not on an edited one).
    rows_case("printed_size", [](int) { return json_printed_size("$", "pretty,sort-keys", -1); },
              {"out of memory", "out of memory (deep copy)"});
    rows_case("printed_size_edited", [](int) { return json_printed_size("$.tags", "tab", 1 << 20); },
              {"out of memory", "out of memory (deep copy)"}, [doc] {
                  doc();
                  if (json_set("$.n", "[1,2]") != 0) ADD_FAILURE() << kr_test_error();
              });
    rows_case("search_fd_ignore_case", [](int fd) { return json_search_fd(fd, "ignore-case", "B"); }, {"out of memory"});
    rows_case("diff_fd",
              [](int fd) {
                  return json_diff_fd(fd, R"({"name":"other","tags":["a",{"c":[1]}],"o":{"x":{"y":1}},"new":1})");
              },
              {"out of memory", "diff target: out of memory", "diff target: failed to allocate memory"});
    rows_case("diff_patch_fd",
              [](int fd) {
                  return json_diff_patch_fd(
                      fd, R"({"name":"other","tags":["a",{"c":[1]},"d"],"o":{"x":{"y":1},"x":2},"rows":[{"a":1}],"new":1})");
              },
              {"out of memory", "diff target: out of memory", "diff target: failed to allocate memory"});
    rows_case("flatten_fd", [](int fd) { return json_flatten_fd(fd); }, {"out of memory"});
    rows_case("flatten_object_fd", [](int fd) { return json_flatten_object_fd(fd); }, {"out of memory"});
    // Rows to a callback: the same walks again, on the default document and
    // on a document of its own (made, loaded, walked and freed in the call).
    const auto each_case = [&c, doc](const char *name, std::function<long long()> route,
                                     std::vector<std::string> failure, std::function<void()> setup = nullptr) {
        c.push_back({name, setup ? setup : doc,
                     [route] {
                         each_rows.len = 0;
                         long long n = ARMED(route());
                         return outcome{n < 0, std::to_string(n) + "|" + std::string(each_rows.text, each_rows.len)};
                     },
                     failure, true});
    };
    each_case("query_each", [] { return json_query_each(R"($.rows[?.b != 1] | .b)", sink_row, nullptr); }, query_oom,
              fresh);
    each_case("search_each", [] { return json_search_each("both", "b", sink_row, nullptr); }, {"out of memory"});
    each_case("diff_each",
              [] { return json_diff_each(R"({"name":"other","tags":["a",{"c":[1]}],"new":1})", sink_row, nullptr); },
              {"out of memory", "diff target: out of memory", "diff target: failed to allocate memory"});
    each_case("flatten_each", [] { return json_flatten_each(sink_row, nullptr); }, {"out of memory"});
    each_case("flatten_flags_each", [] { return json_flatten_flags_each(KIVRANE_FLATTEN_KEEP_EMPTY, sink_row, nullptr); },
              {"out of memory"});
    // The handle's own failure, text and code, is copied to the default
    // document's error slot, which the sweep reads.
    static std::string handle_text;
    handle_text = kDoc;
    each_case("handle_search_each",
              [] {
                  kivrane_doc *d = kivrane_doc_new();
                  if (!d) {
                      kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
                      return -1LL;
                  }
                  long long n = kivrane_parse(d, handle_text.c_str()) == 0
                                    ? kivrane_search_each(d, "ignore-case", "B", sink_row, nullptr)
                                    : -1;
                  if (n < 0) kr_fail(kivrane_error_code(d), kivrane_error(d));
                  kivrane_doc_free(d);
                  return n;
              },
              {"out of memory", "out of memory (deep copy)"});
    rows_case("flatten_flags_fd", [](int fd) { return json_flatten_flags_fd(fd, KIVRANE_FLATTEN_KEEP_EMPTY); },
              {"out of memory"});
    c.push_back({"unflatten", doc,
                 [] {
                     return int_result(ARMED(json_unflatten(
                         R"({"a.b[0]":1,"a.b[1]":{},"a.b[2][0]":"s","[\"c.d\"]":"x","e":[],"f.g.h":null})")));
                 },
                 {"out of memory", "flattened: out of memory"}, true});
    // A path longer than the fixed block moves to the heap as it grows.
    static const std::string long_key =
        "{\"" + std::string(5000, 'k') + "\":{\"a.b\":[1,\"x\\n\",{\"\\u0000\":null}]}}";
    if (!*suffix)
        c.push_back({"flatten_fd_long_path", [] { load(long_key.c_str()); },
                     [] {
                         int fd = memfd_create("kr_oom", 0);
                         long long n = ARMED(json_flatten_fd(fd));
                         std::string out = fd_text(fd);
                         close(fd);
                         return outcome{n < 0, std::to_string(n) + "|" + out};
                     },
                     {"out of memory"}, true});
    if (*suffix)
        for (auto &k : c) k.name += suffix;
    return c;
}

std::vector<oom_case> cases() {
    static std::string big = big_doc();
    std::vector<oom_case> all = cases_on("", kDoc);
    for (auto &k : cases_on("_large", big.c_str())) all.push_back(k);
    return all;
}

struct sweep_figures {
    long allocations; // allocation attempts of the undisturbed call
    long runs;        // failing runs checked
};

// The code a message of running out of memory comes with: memory, or the
// fault it was reported as; -1 for a message of another kind.
int oom_code(const std::string &msg) {
    if (msg.find("memory") != std::string::npos) return KIVRANE_ERR_MEMORY;
    if (msg.compare(0, 9, "internal:") == 0 || msg == "query evaluation failed") return KIVRANE_ERR_INTERNAL;
    if (msg == "output too large (>64MB)") return KIVRANE_ERR_TOO_LARGE;
    return -1;
}

// Runs one case in one mode until a run reaches no failing allocation.
sweep_figures sweep(const oom_case &c, kr_oom_mode mode) {
    c.setup();
    pending_n = 0;
    pending_mode = mode;
    outcome want = c.call();
    std::string want_doc_error = kr_test_error();
    long total = pending_attempts;
    std::string want_doc = doc_text();
    if (c.failure.empty()) {
        EXPECT_EQ(total, 0) << c.name << " allocates, so it needs its failure messages";
    } else {
        EXPECT_GT(total, 0) << c.name << " allocates nothing, or the allocator is not interposed";
    }
    EXPECT_FALSE(want.failed) << c.name << " fails without a failure injected: " << want_doc_error;

    sweep_figures f = {total, 0};
    for (long n = 1; n < 10000000; n++) {
        c.setup();
        std::string before = doc_text();
        pending_n = n;
        outcome got = c.call();
        bool fired = kr_oom_fired();
        std::string err = kr_test_error();
        std::string after = doc_text();
        std::string where = c.name + " with allocation " + std::to_string(n) +
                            (mode == KR_OOM_ONCE ? " failing" : " and all later failing");
        if (!fired) {
            EXPECT_FALSE(got.failed) << where << ": " << err;
            EXPECT_EQ(got.text, want.text) << where;
            EXPECT_EQ(after, want_doc) << where;
            break;
        }
        f.runs++;
        if (got.failed) {
            EXPECT_TRUE(message_allowed(err, c.failure)) << where << " gave the message \"" << err << "\"";
            if (oom_code(err) >= 0) {
                EXPECT_EQ(json_last_error_code(), oom_code(err)) << where << ": " << err;
            }
            if (c.keeps_document) {
                EXPECT_EQ(after, before) << where << " changed the document";
            }
        } else if (got.text != want.text || after != want_doc || !err.empty()) {
            EXPECT_TRUE(message_allowed(err, c.degraded))
                << where << " succeeded with another result: \"" << got.text << "\" (" << err << ")";
        }
        if (::testing::Test::HasFailure()) break; // one report per case is enough
    }
    return f;
}

void PrintTo(const oom_case &c, std::ostream *os) { *os << c.name; }

class Oom : public ::testing::TestWithParam<oom_case> {};

TEST_P(Oom, EveryFailingAllocationIsReportedAndLeavesNothingBroken) {
    const oom_case &c = GetParam();
    sweep_figures once = sweep(c, KR_OOM_ONCE);
    sweep_figures rest = sweep(c, KR_OOM_FROM_THEN);
    printf("[ sweep    ] %s: %ld allocations, %ld + %ld failing runs\n", c.name.c_str(), once.allocations, once.runs,
           rest.runs);
    if (__lsan_do_recoverable_leak_check) {
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << c.name << " leaks";
    }
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, Oom, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<oom_case> &i) { return i.param.name; });

} // namespace

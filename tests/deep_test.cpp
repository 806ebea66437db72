// SPDX-License-Identifier: MIT
// Documents nested 1,000,000 levels deep through every entry point that walks
// the document, and queries with very long step chains. Each call runs in a
// child process on a thread with the usual 8 MiB stack, so a stack overflow
// shows as a failed case instead of taking the suite down.
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "child.h"
#include "kivrane_stream.h"
#include "kivrane_doc.h"
#include "support.h"

namespace {

// Even on purpose of the sums below: a mixed document then holds exactly 500,000 arrays and
// 500,000 objects, and its innermost container, level 999,999, is an object.
const size_t kDepth = 1000000;

// MIXED alternates: arrays at even levels counted from the root, objects with the key "k" at odd
// ones. OBJECTS uses the key "a" throughout.
enum shape { ARRAYS, OBJECTS, MIXED };
// Indexed by the enum, so the order must stay the same as in shape. The names also end up in the
// test names.
const char *const kShapeNames[] = {"arrays", "objects", "mixed"};

// The check a child runs: "" when the call returned what it should, else
// what went wrong.
typedef std::function<std::string(shape, const std::string &)> deep_check;

// The name becomes part of a parameterized test's name, so it must be unique in the table and hold
// only letters, digits and underscores.
struct deep_case {
    const char *name;
    deep_check check;
};

// The text every case compares against: depth containers around inner, with the root of a mixed
// document an array. Depth 2 around 1 gives [[1]], {"a":{"a":1}} or [{"k":1}].
std::string deep_text(shape s, size_t depth, const std::string &inner = "1") {
    switch (s) {
    case ARRAYS: return kr_deep_array(depth, inner);
    case OBJECTS: return kr_deep_object(depth, inner);
    default: return kr_deep_mixed(depth, inner);
    }
}

// The path step that enters level i (from 0) of a shape, with or without "$".
const char *step(shape s, size_t i) { return s == ARRAYS || (s == MIXED && i % 2 == 0) ? "[0]" : s == OBJECTS ? ".a" : ".k"; }
// Three steps of a mixed document are "[0].k[0]". The callers put "$" in front themselves, or
// strip a leading dot where a bare key is wanted.
std::string steps(shape s, size_t n) {
    std::string p;
    for (size_t i = 0; i < n; i++) p += step(s, i);
    return p;
}

// The same steps as a JSON Pointer.
std::string pointer_steps(shape s, size_t n) {
    // The choice by level has to stay the same as in step(), or pointers and paths would name
    // different values. Three mixed steps give "/0/k/0".
    std::string p;
    for (size_t i = 0; i < n; i++) p += s == ARRAYS || (s == MIXED && i % 2 == 0) ? "/0" : s == OBJECTS ? "/a" : "/k";
    return p;
}

// An empty string means success. The message is compared only when the return code is the wanted
// one and a message was passed, so a wrong code is reported first, together with the library's
// error text.
std::string expect_rc(const char *what, int got, int want, const char *message = nullptr) {
    if (got != want) return std::string(what) + " gave " + std::to_string(got) + ", error \"" + kr_test_error() + "\"";
    if (message && kr_test_error() != message) return std::string(what) + " said \"" + kr_test_error() + "\"";
    return "";
}

// Returns a std::string of its own, so the text no longer depends on the library's buffer when a
// later call is made.
std::string minified() { return json_format("minify"); }

// A one-result query and its value and path.
std::string expect_one_result(const std::string &query, const std::string &value, const std::string &path) {
    // Without a successful query there is no result to look at, so its error is the verdict.
    std::string rc = expect_rc("json_query", json_query(query.c_str()), 0);
    if (!rc.empty()) return rc;
    if (json_query_count() != 1) return "json_query gave " + std::to_string(json_query_count()) + " results";
    // A long path takes no index parts beyond 4072 bytes, and ends at 4095.
    std::string got = json_query_field(0, "path");
    // For a path above 4072 bytes only the first 4072 are compared; if they agree and the field is
    // no longer than 4095, the full path stands in for it. "$" and a million "[0]" make 3,000,001
    // bytes, of which 4072 are checked. Shorter paths must match in full.
    if (path.size() > 4072 && got.size() <= 4095 && got.compare(0, 4072, path, 0, 4072) == 0) got = path;
    // The value field is expected to end at 12287 bytes, so a whole deep document is checked by
    // its beginning only.
    return kr_first_verdict({kr_expect_text("json_query_field value", json_query_field(0, "value"), value.substr(0, 12287)),
                  kr_expect_text("json_query_field path", got.c_str(), path)});
}

// ---- the uncapped routes ----

// What write(fd) put into a memory file, or why there is nothing.
// A row callback that appends kind|path|key|value|a|b and a line feed to
// the std::string it is given.
int deep_row(void *ctx, const kivrane_row *r) {
    // The caller must pass the address of a std::string as the context; rows are appended, so one
    // string collects a whole walk in order.
    std::string &out = *(std::string *)ctx;
    out += std::to_string(r->kind);
    const char *texts[] = {r->path, r->key, r->value, r->a, r->b};
    size_t lens[] = {r->path_len, r->key_len, r->value_len, r->a_len, r->b_len};
    for (int k = 0; k < 5; k++) {
        out += '|';
        // A null text adds nothing, but its bar has been written already, so each row has five
        // bars and an absent field shows as an empty one. The lengths decide how much is copied,
        // not a terminator.
        if (texts[k]) out.append(texts[k], lens[k]);
    }
    out += '\n';
    return 0;
}

std::string fd_output(const std::function<int(int)> &write) {
    int fd = memfd_create("kr_deep", 0);
    // The bracketed texts are never an expected output, so each failure here shows up as a
    // mismatch in the caller's comparison.
    if (fd < 0) return "<memfd failed>";
    // The callback must return 0 for success. Callers whose function returns a row count map the
    // expected count to 0 and everything else to -1.
    int rc = write(fd);
    std::string out;
    // Seeking to the end yields the size, and pread then reads from offset 0 regardless of where
    // the file position stands.
    off_t size = lseek(fd, 0, SEEK_END);
    out.resize((size_t)size);
    if (size > 0 && pread(fd, &out[0], (size_t)size, 0) != size) out = "<short read>";
    close(fd);
    // A failed call hides whatever it wrote before failing, so partial output cannot pass as a
    // result.
    return rc == 0 ? out : "<failed: " + kr_test_error() + ">";
}

// The pretty layout with no indentation: a line per value, ": " after keys.
std::string pretty_unindented(const std::string &minified) {
    std::string out;
    // Works only for texts like those of deep_text: no comma, no empty container, and no bracket
    // or colon inside a string, since characters are taken one by one without tracking quotes.
    for (char c : minified) {
        // The break comes before a closing bracket and after an opening one, so [{"k":1}] becomes
        // the lines [ then { then "k": 1 then } then ].
        if (c == ']' || c == '}') out += '\n';
        out += c == ':' ? std::string(": ") : std::string(1, c);
        if (c == '[' || c == '{') out += '\n';
    }
    return out;
}

std::string stream_document_cases(const std::string &text) {
    // The process id keeps children that run side by side from writing the same file.
    std::string file = "/tmp/kr_deep_save_" + std::to_string(getpid()) + ".json";
    // Sorting must change nothing, as no object here has more than one key; the plain text is
    // therefore the expected file content.
    int rc = json_save_file(file.c_str(), "sorted");
    std::string saved = rc == 0 ? "" : "json_save_file: " + kr_test_error();
    if (saved.empty()) {
        size_t len = 0;
        char *t = kr_read_file(file.c_str(), &len);
        // The comparison copies its verdict into saved before the buffer is freed.
        saved = kr_expect_text("json_save_file", t ? t : "<unreadable>", text);
        free(t);
    }
    // Runs whether or not saving worked, and before the verdicts are formed, so that no outcome
    // leaves the file behind.
    unlink(file.c_str());
    return kr_first_verdict({
        kr_expect_text("json_write_fd minify", fd_output([](int fd) { return json_write_fd(fd, "minify"); }).c_str(), text),
        kr_expect_text("json_write_fd sorted", fd_output([](int fd) { return json_write_fd(fd, "sorted,newline"); }).c_str(),
                       text + "\n"),
        kr_expect_text("json_write_fd indent=0", fd_output([](int fd) { return json_write_fd(fd, "pretty,indent=0"); }).c_str(),
                       pretty_unindented(text)),
        saved});
}

// Each row runs for the three shapes in both suites below, because the tests address it by index
// and take the table's size from sizeof. A check works in a child process, so it may change or
// unload the document without affecting the next one.
const deep_case kCases[] = {
    {"parse_and_root_type",
     [](shape s, const std::string &text) {
         // The elements of a braced list are evaluated from left to right, and all of them before
         // kr_first_verdict is entered. The cases rely on this: a check may use the state left by
         // the call before it, but it also runs when that call failed.
         return kr_first_verdict({expect_rc("json_parse", json_parse(text.c_str()), 0),
                       kr_expect_text("json_root_type", json_root_type(), s == OBJECTS ? "object" : "array")});
     }},
    {"parse_opts",
     [](shape, const std::string &text) {
         // The extended reader is as iterative as the strict one.
         std::string marked = "\xEF\xBB\xBF" + text;
         // The marked text starts with the three bytes of a UTF-8 byte order mark. The document
         // read must equal the unmarked text, so the mark may not become part of it.
         return kr_first_verdict({expect_rc("json_parse_opts", json_parse_opts(marked.c_str(), KIVRANE_PARSE_BOM | KIVRANE_PARSE_JSON5), 0),
                                  kr_expect_text("read", minified().c_str(), text)});
     }},
    {"snapshot",
     [](shape, const std::string &text) {
         // The snapshot belongs to the caller: it is freed here with yyjson_doc_free, and the text
         // written from it separately with free.
         yyjson_doc *d = kr_doc_snapshot();
         if (!d) return std::string("no snapshot");
         size_t len = 0;
         char *t = yyjson_write(d, 0, &len);
         std::string got = t ? std::string(t, len) : "<unwritable>";
         free(t);
         yyjson_doc_free(d);
         return kr_expect_text("snapshot", got.c_str(), text);
     }},
    {"get",
     [](shape s, const std::string &text) {
         // 256 is even, so what remains of a mixed document after 256 steps starts with an array
         // again and equals deep_text of the remaining 999,744 levels. The path of a million steps
         // is refused instead, and its message must be read directly after that call.
         return kr_first_verdict({kr_expect_text("json_get", json_get("$"), text),
                       kr_expect_text("json_extract", json_extract(("$" + steps(s, 256)).c_str()),
                                      deep_text(s, kDepth - 256)),
                       kr_expect_text("json_get", json_get(("$" + steps(s, kDepth)).c_str()), ""),
                       kr_expect_text("its message", json_last_error(), "path too deep"),
                       kr_expect_text("json_get_fd", fd_output([s](int fd) {
                                          return json_get_fd(fd, ("$" + steps(s, 256)).c_str(), "minify");
                                      }).c_str(),
                                      deep_text(s, kDepth - 256))});
     }},
    {"text_and_unload",
     [](shape s, const std::string &text) {
         // The same steps quoted: ["a"] for .a, ["k"] for .k.
         std::string quoted;
         for (size_t i = 0; i < 256; i++) {
             std::string st = step(s, i);
             // ".k" loses its dot and becomes ["k"], while "[0]" is kept as it is.
             quoted += st[0] == '.' ? "[\"" + st.substr(1) + "\"]" : st;
         }
         const char *path = s == OBJECTS ? "$.b" : "$[0]";
         // Setting $[0] is expected to insert in front of the old element, not to replace it: [1]
         // would become ["t",1]. For objects the new key goes last: {"a":1} would become
         // {"a":1,"b":"t"}.
         std::string want = s == OBJECTS ? text.substr(0, text.size() - 1) + ",\"b\":\"t\"}" : "[\"t\"," + text.substr(1);
         std::string verdict = kr_first_verdict(
             {kr_expect_text("json_get_text", json_get_text("$"), text),
              kr_expect_text("json_get_text", json_get_text(("$" + quoted).c_str()), deep_text(s, kDepth - 256)),
              expect_rc("json_set_text", json_set_text(path, "t"), 0),
              kr_expect_text("the document", minified().c_str(), want)});
         // The document is unloaded last, since the checks above still need it.
         if (!verdict.empty()) return verdict;
         json_unload();
         return kr_first_verdict({kr_expect_text("json_get after json_unload", json_get("$"), ""),
                                  kr_expect_text("its message", json_last_error(), "no document loaded")});
     }},
    {"format",
     [](shape, const std::string &text) {
         // Pretty output is expected to fail by size: even one space per level would need about
         // 10^12 bytes of indentation for a million opening and closing lines. Minified and sorted
         // text agree because no object has two keys.
         return kr_first_verdict({kr_expect_text("minify", json_format("minify"), text),
                       kr_expect_text("sorted", json_format("sorted"), text),
                       kr_expect_text("pretty", json_format("pretty"), ""),
                       kr_expect_text("its message", json_last_error(), "output too large (>64MB)")});
     }},
    {"validate",
     [](shape, const std::string &text) {
         // Unlike json_parse, validation is expected to refuse this depth, with -1 and its limit
         // in the message.
         return expect_rc("json_validate", json_validate(text.c_str()), -1, "nesting exceeds 512 levels");
     }},
    {"diff",
     [](shape s, const std::string &text) {
         std::string same = expect_rc("json_diff", json_diff(text.c_str()), 0);
         if (same.empty() && json_diff_count() != 0) same = "a document differs from its own text";
         // Only the innermost value differs, 2 against 1, so exactly one change must be found.
         // This diff has to come second, as the field checks below read the latest result.
         std::string other = expect_rc("json_diff", json_diff(deep_text(s, kDepth, "2").c_str()), 0);
         if (other.empty() && json_diff_count() != 1) other = "one change gave " + std::to_string(json_diff_count());
         // 3000 steps are enough to fill the path's 4095 bytes in each shape: with "$" they make
         // 9001 bytes for arrays, 6001 for objects and 7501 for mixed.
         return kr_first_verdict({same, other, kr_expect_text("the change", json_diff_field(0, "type"), "changed"),
                       kr_expect_text("its path", json_diff_field(0, "path"), ("$" + steps(s, 3000)).substr(0, 4095))});
     }},
    {"merge",
     [](shape s, const std::string &text) {
         std::string changed = deep_text(s, kDepth, "2");
         // Merging the document with its own text must leave it as it was; merging the changed
         // text must then carry the 2 to the innermost level.
         return kr_first_verdict({expect_rc("json_merge", json_merge(text.c_str()), 0), kr_expect_text("merged", json_format("minify"), text),
                       expect_rc("json_merge", json_merge(changed.c_str()), 0),
                       kr_expect_text("merged", json_format("minify"), changed)});
     }},
    {"patch",
     [](shape s, const std::string &text) {
         // The whole document compared, copied into itself and taken out again.
         const char *inner = s == OBJECTS ? "/b" : "/0";
         // The copy puts the whole document under a new key "b" or in front of the root's first
         // element, and the remove takes out that same place. The closing test therefore compares
         // against the original text again.
         std::string patch = R"([{"op":"test","path":"","value":)" + text + R"(},{"op":"copy","from":"","path":")" +
                             inner + R"("},{"op":"remove","path":")" + inner + R"("},{"op":"test","path":"","value":)" +
                             text + "}]";
         // A value differing only at the innermost level must fail the test operation, which shows
         // that the comparison goes all the way down.
         std::string other = R"([{"op":"test","path":"","value":)" + deep_text(s, kDepth, "2") + "}]";
         return kr_first_verdict({expect_rc("json_patch", json_patch(patch.c_str()), 0),
                                  kr_expect_text("patched", minified().c_str(), text),
                                  expect_rc("json_patch", json_patch(other.c_str()), -1,
                                            "patch operation 0 (test): path \"\" does not hold the value")});
     }},
    {"pointer",
     [](shape s, const std::string &) {
         // A pointer a million tokens long; its path, of a few thousand steps.
         std::string deep = pointer_steps(s, kDepth), some = pointer_steps(s, 3000);
         // Unlike the "$" path in the get case, a pointer of a million tokens is expected to
         // resolve, here to the innermost 1.
         return kr_first_verdict({kr_expect_text("json_pointer_get", json_pointer_get(deep.c_str()), "1"),
                                  kr_expect_text("json_pointer_path", json_pointer_path(some.c_str()), "$" + steps(s, 3000))});
     }},
    {"unflatten",
     [](shape s, const std::string &text) {
         // The flattened object of a million-step path, and the document back.
         std::string path = steps(s, kDepth), bare = path.substr(path[0] == '.' ? 1 : 0);
         // One flattened entry is the success, mapped to 0 for fd_output. The key has no leading
         // dot: ".a.a" is written as "a.a", while "[0][0]" stays whole. Reading it back has to
         // rebuild arrays and objects from the key alone.
         std::string flat = fd_output([](int fd) { return json_flatten_flags_fd(fd, KIVRANE_FLATTEN_KEEP_EMPTY) == 1 ? 0 : -1; });
         return kr_first_verdict({kr_expect_text("json_flatten_flags_fd", flat.c_str(), "{\"" + bare + "\":1}\n"),
                                  expect_rc("json_unflatten", json_unflatten(flat.c_str()), 0),
                                  kr_expect_text("unflattened", minified().c_str(), text)});
     }},
    {"diff_patch",
     [](shape s, const std::string &) {
         // A patch whose pointer is a million steps long, written and applied.
         std::string changed = deep_text(s, kDepth, "2");
         // The expected layout has the brackets on lines of their own. The one operation replaces
         // the innermost value, so its pointer has all million steps.
         std::string want = "[\n{\"op\":\"replace\",\"path\":\"" + pointer_steps(s, kDepth) + "\",\"value\":2}\n]\n";
         std::string patch =
             fd_output([&](int fd) { return json_diff_patch_fd(fd, changed.c_str()) == 1 ? 0 : -1; });
         // The patch is applied to the loaded document, which json_diff_patch_fd must have left at
         // the old value for the replace to lead to the changed text.
         return kr_first_verdict({kr_expect_text("json_diff_patch_fd", patch.c_str(), want),
                                  expect_rc("json_patch", json_patch(patch.c_str()), 0),
                                  kr_expect_text("patched", minified().c_str(), changed)});
     }},
    {"merge_patch",
     [](shape s, const std::string &text) {
         std::string changed = deep_text(s, kDepth, "2");
         // The first patch equals the document and must change nothing; the second differs in the
         // innermost value only, and the result must be the changed text whole.
         return kr_first_verdict({expect_rc("json_merge_patch", json_merge_patch(text.c_str()), 0),
                                  kr_expect_text("merged", json_format("minify"), text),
                                  expect_rc("json_merge_patch", json_merge_patch(changed.c_str()), 0),
                                  kr_expect_text("merged", json_format("minify"), changed)});
     }},
    {"set",
     [](shape s, const std::string &text) {
         // A deep value into a deep document, beside the old one.
         const char *path = s == OBJECTS ? "$.b" : "$[0]";
         std::string want = s == OBJECTS ? text.substr(0, text.size() - 1) + ",\"b\":" + text + "}"
                                         : "[" + text + "," + text.substr(1);
         // After the insertion $[0] names the new value and the old one has moved to $[1], so
         // reading the same path gives back the text just set.
         return kr_first_verdict({expect_rc("json_set", json_set(path, text.c_str()), 0),
                       kr_expect_text("the document", minified().c_str(), want),
                       kr_expect_text("the value", json_get(path), text)});
     }},
    {"delete",
     [](shape s, const std::string &) {
         // This is the root's only member, so everything below goes with it and an empty root is
         // left.
         const char *path = s == OBJECTS ? "$.a" : "$[0]";
         return kr_first_verdict({expect_rc("json_delete", json_delete(path), 0),
                       kr_expect_text("the document", minified().c_str(), s == OBJECTS ? "{}" : "[]")});
     }},
    {"to_csv",
     [](shape s, const std::string &text) {
         // A root that is an object is no list of rows, and the export is expected to give an
         // empty text.
         if (s == OBJECTS)
             return kr_expect_text("json_to_csv", json_to_csv("$"), "");
         std::string cell = text.substr(1, text.size() - 2);
         std::string quoted;
         // For mixed, cell is the row object; dropping the five characters {"k": and the closing
         // brace leaves the value of its one column. Quotes are doubled as CSV requires:
         // [{"k":[{"k":1}]}] leads to the cell [{"k":1}], written as "[{""k"":1}]" under the
         // header k.
         for (char ch : s == MIXED ? cell.substr(5, cell.size() - 6) : cell) quoted += ch == '"' ? "\"\"" : std::string(1, ch);
         return kr_expect_text("json_to_csv", json_to_csv(nullptr), s == ARRAYS ? "\n" : "k\n\"" + quoted + "\"\n");
     }},
    {"to_csv_fd",
     [](shape s, const std::string &) {
         // The descriptor export writes the capped text, deep cells included.
         if (s == OBJECTS) return expect_rc("json_to_csv_fd", (int)json_to_csv_fd(1, nullptr, 0), -1, "path $ is not an array");
         // Copied before the second export runs, so the two texts can be compared afterwards.
         std::string want = json_to_csv(nullptr);
         char name[] = "/tmp/kr_deep_csv_XXXXXX";
         int fd = mkstemp(name);
         if (fd < 0) return std::string("no temporary file");
         // With its name removed at once, the file lasts only as long as the descriptor, however
         // the child ends.
         unlink(name);
         long long rows = json_to_csv_fd(fd, nullptr, 0);
         // One byte more than expected is asked for, so that an output that is too long shows as a
         // longer text and not as an equal one.
         std::string got(want.size() + 1, '\0');
         ssize_t n = pread(fd, &got[0], got.size(), 0);
         close(fd);
         // A failed read counts as empty output.
         got.resize(n > 0 ? (size_t)n : 0);
         if (rows != 1) return "json_to_csv_fd gave " + std::to_string(rows) + ", error \"" + kr_test_error() + "\"";
         return got == want ? std::string() : "json_to_csv_fd wrote another text";
     }},
    {"flatten",
     [](shape s, const std::string &) {
         std::string path = steps(s, 3000);
         // The dot is taken off before the cut at 4095, so the limit applies to the key as it is
         // written.
         if (path[0] == '.') path.erase(0, 1);
         return kr_expect_text("json_flatten", json_flatten(), "{\"" + path.substr(0, 4095) + "\":1}");
     }},
    {"search",
     [](shape s, const std::string &) {
         std::string rc = expect_rc("json_search", json_search("both", s == ARRAYS ? "1" : s == OBJECTS ? "a" : "k"), 0);
         if (!rc.empty()) return rc;
         // Arrays hold no key, and their only value is a number, so the text "1" finds nothing.
         // The other shapes have far more matching keys, a million or 500,000, than the 10,000
         // hits that are kept.
         int want = s == ARRAYS ? 0 : 10000;
         if (json_search_count() != want) return "json_search found " + std::to_string(json_search_count());
         // Index 9999 is the 10,000th key from the root. In a mixed document only each second
         // level has a key, hence 20,000 steps. Both paths are longer than 4095 bytes and are
         // compared up to there.
         return want ? kr_expect_text("the last hit", json_search_field(9999, "path"), ("$" + steps(s, 10000 * (s == MIXED ? 2 : 1))).substr(0, 4095)) : "";
     }},
    // Ignoring case folds every key on the way: the same hits.
    {"search_ignore_case",
     [](shape s, const std::string &) {
         std::string rc = expect_rc("json_search",
                                    json_search("ignore-case", s == ARRAYS ? "1" : s == OBJECTS ? "A" : "K"), 0);
         if (!rc.empty()) return rc;
         int want = s == ARRAYS ? 0 : 10000;
         if (json_search_count() != want) return "json_search found " + std::to_string(json_search_count());
         return want ? kr_expect_text("the last hit", json_search_field(9999, "path"), ("$" + steps(s, 10000 * (s == MIXED ? 2 : 1))).substr(0, 4095)) : "";
     }},
    // JSONPath: a descendant walk to the innermost value, with its normalized
    // path of a million steps, and a filter comparing the whole deep value
    // with itself.
    {"jsonpath_fd",
     [](shape s, const std::string &) {
         int fd = memfd_create("kr_deep", 0);
         if (fd < 0) return std::string("no memfd");
         // The filter tests the children of each container on the way down, and only the innermost
         // value equals 1, so one row is expected.
         long long n = json_jsonpath_fd(fd, "$..[?@ == 1]");
         std::string got = kr_test_file_text(fd);
         close(fd);
         if (n != 1) return "json_jsonpath_fd gave " + std::to_string(n) + ", error \"" + kr_test_error() + "\"";
         std::string want = "{\"path\":\"$";
         for (size_t i = 0; i < kDepth; i++)
             want += s == ARRAYS || (s == MIXED && i % 2 == 0) ? "[0]" : s == OBJECTS ? "['a']" : "['k']";
         want += "\",\"value\":1}\n";
         if (got != want) return std::string("json_jsonpath_fd wrote another row");
         fd = memfd_create("kr_deep", 0);
         // The filter sees the root's only child. The document has 1,000,001 values, a million
         // containers and the 1; without the root and the child itself, 999,999 remain below it.
         // Here just the row count is checked.
         n = json_jsonpath_fd(fd, "$[?@ == @ && count(@..*) == 999999]");
         close(fd);
         return n == 1 ? std::string() : "the deep comparison gave " + std::to_string(n) + ", error \"" + kr_test_error() + "\"";
     }},
    {"stats",
     [](shape s, const std::string &text) {
         // The innermost number counts as a level of its own, hence a depth of kDepth + 1. Each
         // object has one key, so the key count equals the object count.
         size_t arrays = s == ARRAYS ? kDepth : s == MIXED ? kDepth / 2 : 0, objects = kDepth - arrays;
         std::string want = "{\"bytes\":" + std::to_string(text.size()) + ",\"depth\":" + std::to_string(kDepth + 1) +
                            ",\"keys\":" + std::to_string(objects) + ",\"numbers\":1,\"strings\":0,\"arrays\":" +
                            std::to_string(arrays) + ",\"objects\":" + std::to_string(objects) + "}";
         return kr_expect_text("json_stats_json", json_stats_json(), want);
     }},
    {"query_root",
     [](shape, const std::string &text) {
         // The single result's value is checked only up to its cap, while the raw form must hold
         // the whole document inside an array of results.
         return kr_first_verdict({expect_one_result("$", text, "$"), kr_expect_text("json_query_raw", json_query_raw(), "[" + text + "]")});
     }},
    {"query_step_chain",
     [](shape s, const std::string &) {
         // A million steps down to the innermost value, then its length.
         std::string path = "$" + steps(s, kDepth);
         // The length of a number is expected to be 0, and the pipe leaves the result's path as it
         // was.
         return kr_first_verdict({expect_one_result(path, "1", path), expect_one_result(path + " | length", "0", path)});
     }},
    {"query_all_steps",
     [](shape s, const std::string &) {
         std::string q = "$";
         // Each "[]" takes all members of an array or object. With one member per level the
         // million steps still end in a single result.
         for (size_t i = 0; i < kDepth; i++) q += "[]";
         return expect_one_result(q, "1", "$" + steps(s, kDepth));
     }},
    {"write_and_save", [](shape, const std::string &text) { return stream_document_cases(text); }},
    {"rows_to_fd",
     [](shape s, const std::string &text) {
         // Whole paths of a million steps, and a whole value a million deep.
         std::string path = "$" + steps(s, kDepth), bare = path.substr(path[1] == '.' ? 2 : 1);
         std::string changed = deep_text(s, kDepth, "2");
         // These rows are compared in full, without the caps that the field getters have.
         return kr_first_verdict({
             kr_expect_text("json_query_fd", fd_output([](int fd) { return json_query_fd(fd, "$") == 1 ? 0 : -1; }).c_str(),
                            "{\"path\":\"$\",\"value\":" + text + "}\n"),
             kr_expect_text("json_flatten_fd", fd_output([](int fd) { return json_flatten_fd(fd) == 1 ? 0 : -1; }).c_str(),
                            "{\"path\":\"" + path + "\",\"value\":1}\n"),
             kr_expect_text("json_flatten_object_fd",
                            fd_output([](int fd) { return json_flatten_object_fd(fd) == 1 ? 0 : -1; }).c_str(),
                            "{\"" + bare + "\":1}\n"),
             kr_expect_text("json_diff_fd",
                            fd_output([&](int fd) { return json_diff_fd(fd, changed.c_str()) == 1 ? 0 : -1; }).c_str(),
                            "{\"path\":\"" + path + "\",\"type\":\"changed\",\"a\":1,\"b\":2}\n"),
             // Every level walked, no string to find.
             kr_expect_text("json_search_fd",
                            fd_output([](int fd) { return json_search_fd(fd, "value", "1") == 0 ? 0 : -1; }).c_str(), ""),
         });
     }},
    // The same walks to a callback, on a document of its own loaded with the
    // same text: each row as kind|path|key|value|a|b.
    {"rows_to_callback",
     [](shape s, const std::string &text) {
         std::string path = "$" + steps(s, kDepth);
         std::string changed = deep_text(s, kDepth, "2");
         kivrane_doc *d = kivrane_doc_new();
         if (!d || kivrane_parse(d, text.c_str()) != 0) {
             kivrane_doc_free(d);
             return std::string("cannot load a document of its own");
         }
         // Puts the returned count in front of the collected rows, so that "1:" followed by one
         // row checks both the return value and the callback. The "0:" of the search means no hit
         // and no row.
         auto rows = [](long long n, const std::string &got) { return std::to_string(n) + ":" + got; };
         std::string q, f, fk, df, se;
         long long nq = kivrane_query_each(d, "$", deep_row, &q);
         long long nf = kivrane_flatten_each(d, deep_row, &f);
         long long nk = kivrane_flatten_flags_each(d, KIVRANE_FLATTEN_KEEP_EMPTY, deep_row, &fk);
         long long nd = kivrane_diff_each(d, changed.c_str(), deep_row, &df);
         long long ns = kivrane_search_each(d, "value", "1", deep_row, &se);
         // The document can go before the comparisons because deep_row copied every row into the
         // strings.
         kivrane_doc_free(d);
         return kr_first_verdict({
             kr_expect_text("kivrane_query_each", rows(nq, q).c_str(), "1:1|$||" + text + "||\n"),
             kr_expect_text("kivrane_flatten_each", rows(nf, f).c_str(), "1:7|" + path + "||1||\n"),
             kr_expect_text("kivrane_flatten_flags_each", rows(nk, fk).c_str(), "1:7|" + path + "||1||\n"),
             kr_expect_text("kivrane_diff_each", rows(nd, df).c_str(), "1:6|" + path + "|||1|2\n"),
             kr_expect_text("kivrane_search_each", rows(ns, se).c_str(), "0:"),
         });
     }},
    {"query_nesting",
     [](shape, const std::string &) {
         // Filters and maps nested a million deep are refused, not recursed into.
         std::string maps, filters;
         // Two levels would read map(map($)) here and $[?$[?$]] for the filters, so both queries
         // are balanced and only their depth is at fault.
         for (size_t i = 0; i < kDepth; i++) maps += "map(";
         maps += "$";
         maps.append(kDepth, ')');
         for (size_t i = 0; i < kDepth; i++) filters += "$[?";
         filters += "$";
         filters.append(kDepth, ']');
         const char *msg = "query: filters and maps nested deeper than 256 levels";
         return kr_first_verdict({expect_rc("json_query of maps", json_query(maps.c_str()), -1, msg),
                       expect_rc("json_query of filters", json_query(filters.c_str()), -1, msg)});
     }},
};

// The parameter is a shape and an index into kCases.
class Deep : public ::testing::TestWithParam<std::tuple<shape, size_t>> {};

TEST_P(Deep, CallReturnsOnAnEightMiBStack) {
    shape s = std::get<0>(GetParam());
    const deep_case &c = kCases[std::get<1>(GetParam())];
    std::string text = deep_text(s, kDepth);
    // The document is loaded in the parent, so the child starts with it in place and the stack
    // limit applies to the check alone.
    KR_LOAD(text.c_str());
    EXPECT_EQ(kr_in_child([&] { return c.check(s, text); }), "") << c.name << " on " << kShapeNames[s];
}

// The same document reached another way: loaded shallow, read once, then
// deepened by the host through kr_doc_mut and yyjson alone, one level around
// the root at a time. Every reader must see the new depth, also the readers
// that ran (and measured) between the handing out and the edits.
void deepen_through_the_host(shape s) {
    yyjson_mut_doc *doc = kr_doc_mut();
    json_stats_json();
    // Builds from the inside out: the body sees level 999,999 first and 0 last, the root coming at
    // the end. The test before the decrement ends the loop properly for an unsigned counter.
    for (size_t level = kDepth; level-- > 0;) {
        yyjson_mut_val *root = yyjson_mut_doc_get_root(doc);
        // The same choice by level as in step(): an odd level of a mixed document is an object, so
        // the first wrapper around the 1 is {"k":1} and the last is an array.
        bool obj = s == OBJECTS || (s == MIXED && level % 2);
        yyjson_mut_val *outer = obj ? yyjson_mut_obj(doc) : yyjson_mut_arr(doc);
        // yyjson does not copy the key given to yyjson_mut_str; the literals outlive the document.
        bool ok = outer && (obj ? yyjson_mut_obj_add(outer, yyjson_mut_str(doc, s == OBJECTS ? "a" : "k"), root)
                                : yyjson_mut_arr_append(outer, root));
        ASSERT_TRUE(ok) << "out of memory at level " << level;
        // The new container becomes the root only after it holds the old one, which the next round
        // wraps in turn.
        yyjson_mut_doc_set_root(doc, outer);
    }
}

class DeepenedByHost : public Deep {
  protected:
    // The pools grown edit by edit end in mappings, which the leak checker
    // does not scan for the pointers to the earlier ones: free them.
    void TearDown() override { kr_doc_reset(); }
};

TEST_P(DeepenedByHost, CallReturnsOnAnEightMiBStack) {
    shape s = std::get<0>(GetParam());
    const deep_case &c = kCases[std::get<1>(GetParam())];
    // The starting document is the innermost value alone, so a million wrappings give exactly the
    // text of deep_text.
    KR_LOAD("1");
    // Confirms the shallow state before the edits: a single number, counted as depth 1.
    ASSERT_STREQ(json_stats_json(), "{\"bytes\":1,\"depth\":1,\"keys\":0,\"numbers\":1,\"strings\":0,\"arrays\":0,\"objects\":0}");
    deepen_through_the_host(s);
    // The expected text is built independently of the edits, so the same checks serve both suites.
    std::string text = deep_text(s, kDepth);
    EXPECT_EQ(kr_in_child([&] { return c.check(s, text); }), "") << c.name << " on " << kShapeNames[s];
}

// Combines each shape with each row of the table. Range leaves out its upper bound, so the last
// index is the table's last row, and a new row is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(EntryPoints, Deep,
                         ::testing::Combine(::testing::Values(ARRAYS, OBJECTS, MIXED),
                                            ::testing::Range((size_t)0, sizeof kCases / sizeof kCases[0])),
                         [](const ::testing::TestParamInfo<std::tuple<shape, size_t>> &i) {
                             // Gives names such as get_arrays, which can be picked out with a test
                             // filter.
                             return std::string(kCases[std::get<1>(i.param)].name) + "_" +
                                    kShapeNames[std::get<0>(i.param)];
                         });

// The same names as above do not clash, since the suite name differs.
INSTANTIATE_TEST_SUITE_P(EntryPoints, DeepenedByHost,
                         ::testing::Combine(::testing::Values(ARRAYS, OBJECTS, MIXED),
                                            ::testing::Range((size_t)0, sizeof kCases / sizeof kCases[0])),
                         [](const ::testing::TestParamInfo<std::tuple<shape, size_t>> &i) {
                             return std::string(kCases[std::get<1>(i.param)].name) + "_" +
                                    kShapeNames[std::get<0>(i.param)];
                         });

} // namespace

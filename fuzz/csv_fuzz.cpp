// SPDX-License-Identifier: MIT
// CSV text into json_from_csv and back out through json_to_csv. A failed
// import keeps the document; an imported document always exports and always
// prints; once exported, a text only shortens in round trips until it comes
// back byte for byte, since every cell then already has the type its text
// reads as. The routes without ceilings hold against the capped ones: the
// descriptor export writes json_to_csv's text, and an exported text (one
// record a line, distinct names, within the limits) reads the same through
// both imports. The descriptor import of any text keeps the document when it
// fails and makes records of the header's width when it succeeds, and its
// printed text reads back as the same values, and json_from_csv_write_fd
// writes that text without the document. A handle gives what the
// default document gives on every route in and out.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "fuzz_util.h"
#include "kivrane_stream.h"

namespace {

const char *const kKept = R"({"kept":true})";

// Imports csv; on failure the document must be the one before.
int import(const std::string &csv) {
    std::string before = kr_fuzz_doc();
    int rc = kr_fuzz_rc("json_from_csv", json_from_csv(csv.c_str()));
    if (rc != 0) KR_FUZZ_CHECK(kr_fuzz_doc() == before, "a failed import changed the document");
    return rc;
}

std::string export_all() {
    KR_FUZZ_CHECK(std::string(json_root_type()) == "array", "an import made a %s", json_root_type());
    std::string csv = kr_fuzz_text("json_to_csv", json_to_csv(nullptr));
    KR_FUZZ_CHECK(kr_fuzz_error().empty(), "the export of an import left a message");
    return csv;
}

// One memory file serves the whole run, rewritten in place rather than
// emptied: emptying gives back its pages, which the next text then faults in.
int memory_file() {
    static int fd = memfd_create("kr_csv_fuzz", MFD_CLOEXEC);
    KR_FUZZ_CHECK(fd >= 0, "no memory file");
    return fd;
}

int import_fd(const std::string &csv, int flags) {
    int fd = memory_file();
    KR_FUZZ_CHECK(pwrite(fd, csv.data(), csv.size(), 0) == (ssize_t)csv.size() && ftruncate(fd, csv.size()) == 0 &&
                      lseek(fd, 0, SEEK_SET) == 0,
                  "cannot fill the memory file");
    return kr_fuzz_rc("json_from_csv_fd", json_from_csv_fd(fd, flags));
}

// The descriptor export of the current document, which holds n rows: what
// the route wrote from the start of the memory file.
std::string export_fd(int flags, size_t rows) {
    int fd = memory_file();
    lseek(fd, 0, SEEK_SET);
    long long rc = json_to_csv_fd(fd, nullptr, flags);
    KR_FUZZ_CHECK(rc == (long long)rows, "json_to_csv_fd gave %lld for %zu rows", rc, rows);
    std::string s((size_t)lseek(fd, 0, SEEK_CUR), '\0');
    KR_FUZZ_CHECK(pread(fd, &s[0], s.size(), 0) == (ssize_t)s.size(), "cannot read the memory file");
    return s;
}

size_t rows() { return yyjson_mut_arr_size(yyjson_mut_doc_get_root(kr_doc_mut())); }

// Whether a name repeats in the first record of the current document. The
// names' hashes are sorted, not the names: records can be thousands wide.
bool first_record_repeats_a_name() {
    yyjson_mut_val *first = yyjson_mut_arr_get_first(yyjson_mut_doc_get_root(kr_doc_mut())), *key;
    std::vector<std::pair<size_t, std::string_view>> names;
    yyjson_mut_obj_iter it = yyjson_mut_obj_iter_with(first);
    while ((key = yyjson_mut_obj_iter_next(&it))) {
        std::string_view name(yyjson_mut_get_str(key), yyjson_mut_get_len(key));
        names.emplace_back(std::hash<std::string_view>()(name), name);
    }
    std::sort(names.begin(), names.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (size_t i = 1; i < names.size(); i++)
        for (size_t j = i; j-- > 0 && names[j].first == names[i].first;)
            if (names[j].second == names[i].second) return true;
    return false;
}

// Whether text reads strictly as the current document's values, byte for
// byte in every string.
bool printed_reads_back(const std::string &text) {
    yyjson_doc *d = yyjson_read(text.data(), text.size(), 0);
    if (!d) return false;
    yyjson_mut_doc *m = yyjson_doc_mut_copy(d, nullptr);
    yyjson_doc_free(d);
    bool same = m && yyjson_mut_equals(yyjson_mut_doc_get_root(m), yyjson_mut_doc_get_root(kr_doc_mut()));
    yyjson_mut_doc_free(m);
    return same;
}

// What json_from_csv_write_fd writes for csv, given as its first cut bytes
// and the rest, in style: the text, or "error: " and the message.
std::string straight(const std::string &csv, int flags, const char *style, size_t cut) {
    static int fd = memfd_create("kr_csv_fuzz_out", MFD_CLOEXEC);
    KR_FUZZ_CHECK(fd >= 0 && ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0, "no memory file");
    std::string before = kr_fuzz_doc();
    long long rc = json_from_csv_write_fd(fd, csv.data(), cut, csv.data() + cut, csv.size() - cut, style, flags);
    KR_FUZZ_CHECK(kr_fuzz_doc() == before, "json_from_csv_write_fd changed the document");
    if (rc < 0) return "error: " + kr_fuzz_error();
    std::string s((size_t)lseek(fd, 0, SEEK_CUR), '\0');
    KR_FUZZ_CHECK(pread(fd, &s[0], s.size(), 0) == (ssize_t)s.size(), "cannot read the memory file");
    return s;
}

// The current document as json_write_fd writes it in style.
std::string written_doc(const char *style) {
    static int fd = memfd_create("kr_csv_fuzz_doc", MFD_CLOEXEC);
    KR_FUZZ_CHECK(fd >= 0 && ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0, "no memory file");
    KR_FUZZ_CHECK(json_write_fd(fd, style) == 0, "an imported document does not write: %s", kr_fuzz_error().c_str());
    std::string s((size_t)lseek(fd, 0, SEEK_CUR), '\0');
    KR_FUZZ_CHECK(pread(fd, &s[0], s.size(), 0) == (ssize_t)s.size(), "cannot read the memory file");
    return s;
}

// The descriptor import of any text: the document kept on failure; on
// success every record holds the header's names, each once. The text
// written straight, in two parts cut anywhere, is the document's as
// json_write_fd writes it, or fails with the import's message.
bool check_import_fd(const std::string &csv, int flags) {
    std::string before = kr_fuzz_doc();
    const char *style = csv.size() % 3 == 0 ? "minify,newline" : csv.size() % 3 == 1 ? "pretty" : "pretty,sort-keys,tab";
    size_t cut = csv.empty() ? 0 : (unsigned char)csv[0] % (csv.size() + 1);
    if (import_fd(csv, flags) != 0) {
        std::string message = "error: " + kr_fuzz_error();
        KR_FUZZ_CHECK(kr_fuzz_doc() == before, "a failed descriptor import changed the document");
        std::string got = straight(csv, flags, style, cut);
        KR_FUZZ_CHECK(got == message, "written straight: %s, the import: %s", got.c_str(), message.c_str());
        return false;
    }
    {
        std::string want = written_doc(style), got = straight(csv, flags, style, cut);
        KR_FUZZ_CHECK(got == want, "written straight (cut at %zu):\n%s\nthe document:\n%s", cut, got.c_str(),
                      want.c_str());
    }
    // Printed from the form the import made, before any copy, the text reads
    // back as the same values: a string written unescaped holds nothing to escape.
    std::string printed = kr_fuzz_format(csv.size() % 2 ? "minify" : "pretty");
    KR_FUZZ_CHECK(printed_reads_back(printed), "the printed import reads back differently:\n%s", printed.c_str());
    KR_FUZZ_CHECK(!kr_fuzz_doc_unprintable(), "a descriptor import made a document that does not print");
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc_mut()), *row, *first = yyjson_mut_arr_get_first(root);
    yyjson_mut_arr_iter it = yyjson_mut_arr_iter_with(root);
    while ((row = yyjson_mut_arr_iter_next(&it))) {
        KR_FUZZ_CHECK(yyjson_mut_obj_size(row) == yyjson_mut_obj_size(first), "records of different widths");
        yyjson_mut_obj_iter a = yyjson_mut_obj_iter_with(row), b = yyjson_mut_obj_iter_with(first);
        yyjson_mut_val *ka, *kb;
        while ((ka = yyjson_mut_obj_iter_next(&a)) && (kb = yyjson_mut_obj_iter_next(&b)))
            KR_FUZZ_CHECK(yyjson_mut_equals(ka, kb), "records keyed differently");
    }
    KR_FUZZ_CHECK(!first_record_repeats_a_name(), "a name repeats in a record");
    return true;
}

// Whether the current document (an imported table) exports as one column of
// empty cells: all its keys are one name, and the first member of each row is
// null. Its text is then a header and empty lines, which reading skips.
bool exports_only_empty_rows() {
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc_mut()), *row, *key;
    const char *name = nullptr;
    size_t name_len = 0;
    yyjson_mut_arr_iter it = yyjson_mut_arr_iter_with(root);
    while ((row = yyjson_mut_arr_iter_next(&it))) {
        yyjson_mut_obj_iter mi = yyjson_mut_obj_iter_with(row);
        bool first = true;
        while ((key = yyjson_mut_obj_iter_next(&mi))) {
            if (!name) {
                name = yyjson_mut_get_str(key);
                name_len = yyjson_mut_get_len(key);
            }
            if (yyjson_mut_get_len(key) != name_len || memcmp(yyjson_mut_get_str(key), name, name_len) != 0) return false;
            if (first && !yyjson_mut_is_null(yyjson_mut_obj_iter_get_val(key))) return false;
            first = false;
        }
    }
    return true;
}

// Each run ends with no document, so that every allocation of a run is freed
// within it (libFuzzer's leak check then has nothing to suspect).
struct kr_fuzz_run {
    ~kr_fuzz_run() { kr_doc_reset(); }
};

// Every import of the text held in fd, each followed by the document it
// left (two of them by both exports), on one side of a twin run. The file is
// read through its descriptor and by name.
void csv_calls(kr_fuzz_side &s, const std::string &csv, int fd) {
    char name[64];
    snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    auto exports = [&s] {
        s.note(KR_FUZZ_ON(s, to_csv, nullptr));
        s.note_route([&s](int out) { return KR_FUZZ_ON(s, to_csv_fd, out, nullptr, KIVRANE_CSV_SHORTEST_REALS); });
    };
    s.note(KR_FUZZ_ON(s, parse, kKept));
    s.note(KR_FUZZ_ON(s, from_csv, csv.c_str()));
    s.note_doc();
    exports();
    for (int flags : {0, KIVRANE_CSV_STRINGS, KIVRANE_CSV_RENAME_DUPLICATES, KIVRANE_CSV_TEXT | KIVRANE_CSV_JSON_TYPES}) {
        KR_FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0, "cannot rewind the memory file");
        s.note(KR_FUZZ_ON(s, from_csv_fd, fd, flags));
        s.note_doc();
        if (flags == 0) exports();
    }
    s.note(KR_FUZZ_ON(s, from_csv_file, name, KIVRANE_CSV_RENAME_DUPLICATES));
    s.note_doc();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kr_fuzz_run run;
    std::string csv = kr_fuzz_split(data, size, 1)[0];
    {
        int fd = memory_file();
        KR_FUZZ_CHECK(pwrite(fd, csv.data(), csv.size(), 0) == (ssize_t)csv.size() && ftruncate(fd, csv.size()) == 0,
                      "cannot fill the memory file");
        kr_fuzz_twins("the CSV routes", [&csv, fd](kr_fuzz_side &s) { csv_calls(s, csv, fd); });
    }
    KR_FUZZ_CHECK(json_parse(kKept) == 0, "the fixed document does not load");
    // Renaming where names repeat; every field a string on a share of the
    // inputs that read (chosen by the text, so a run can be repeated).
    if (!check_import_fd(csv, 0)) {
        if (kr_fuzz_error().rfind("csv line 1: duplicate column name", 0) == 0)
            KR_FUZZ_CHECK(check_import_fd(csv, KIVRANE_CSV_RENAME_DUPLICATES) ||
                              kr_fuzz_error().rfind("csv line 1: duplicate column name", 0) != 0,
                          "renamed names still repeat");
    } else if (csv.size() % 4 == 0) {
        size_t width = yyjson_mut_obj_size(yyjson_mut_arr_get_first(yyjson_mut_doc_get_root(kr_doc_mut())));
        KR_FUZZ_CHECK(check_import_fd(csv, KIVRANE_CSV_STRINGS), "a text that reads fails as strings");
        KR_FUZZ_CHECK(yyjson_mut_obj_size(yyjson_mut_arr_get_first(yyjson_mut_doc_get_root(kr_doc_mut()))) == width,
                      "strings changed the width");
    }
    if (import(csv) != 0) return 0;
    // Every imported document prints, whatever bytes its strings held.
    kr_fuzz_format("minify");
    std::string text = export_all();
    // An imported table has at most 256 columns, names of at most 255 bytes
    // and no NUL byte: the descriptor export writes the same text.
    KR_FUZZ_CHECK(export_fd(0, rows()) == text, "the descriptor export differs from json_to_csv:\n%s", text.c_str());
    if (csv.size() % 4 == 1) export_fd(KIVRANE_CSV_SHORTEST_REALS, rows());
    // Once exported, a text changes in a round trip only by losing bytes:
    // empty rows of a table of one column go (reading skips empty lines), a
    // first column whose name begins with the bytes of a byte-order mark loses
    // them (reading skips a mark), and columns of one name become one. So the
    // text settles. The first text read also reads the same through the
    // descriptor import (one record a line, within the limits).
    for (bool first = true;; first = false) {
        int capped = import(text);
        if (first) {
            std::string capped_error = kr_fuzz_error(), capped_doc = kr_fuzz_doc();
            int uncapped = import_fd(text, 0);
            // Names that differ only in a leading byte-order mark become one
            // as the mark is skipped: json_from_csv keeps both, the other refuses.
            bool refused_repeat = uncapped == -1 && capped == 0 && first_record_repeats_a_name() &&
                                  kr_fuzz_error().rfind("csv line 1: duplicate column name", 0) == 0;
            KR_FUZZ_CHECK(refused_repeat ||
                              (uncapped == capped && kr_fuzz_error() == capped_error && kr_fuzz_doc() == capped_doc),
                          "the imports read an export differently (%d \"%s\", %d \"%s\"):\n%s", capped,
                          capped_error.c_str(), uncapped, kr_fuzz_error().c_str(), text.c_str());
        }
        if (capped != 0) {
            // The document is still the one exported.
            KR_FUZZ_CHECK(exports_only_empty_rows() && kr_fuzz_error() == "csv has no data rows",
                          "an export does not import:\n%s", text.c_str());
            return 0;
        }
        std::string again = export_all();
        if (again == text) return 0;
        KR_FUZZ_CHECK(again.size() < text.size(), "the round trip changed the text without shortening it:\n%s\n---\n%s",
                      text.c_str(), again.c_str());
        text = again;
    }
    return 0;
}

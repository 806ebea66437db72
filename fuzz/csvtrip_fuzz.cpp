// SPDX-License-Identifier: MIT
// A document of flat records (objects of strings, numbers, true, false and
// null) through the CSV export for records and back through the import
// typing JSON literals: once read back, the table is a fixed point (what an
// export writes, the import reads back to values that write it again), with
// the comma and with one other delimiter picked by the input's size. A
// handle gives what the default document gives on the way out and back.
#include <unistd.h>
#include <sys/mman.h>

#include "fuzz_util.h"
#include "kivrane_stream.h"

namespace {

// The export of the current document, or "" with *rows -1.
std::string exported(char delim, long long *rows) {
    return kr_fuzz_route_text(
        [delim](int fd) {
            return json_to_csv_fd(fd, "$", KIVRANE_CSV_SHORTEST_REALS | KIVRANE_CSV_RECORDS | KIVRANE_CSV_DELIMITER(delim));
        },
        rows);
}

int imported(char delim, const std::string &csv) {
    int fd = memfd_create("kr_csvtrip_fuzz_in", 0);
    KR_FUZZ_CHECK(fd >= 0 && write(fd, csv.data(), csv.size()) == (ssize_t)csv.size(), "no memory file");
    lseek(fd, 0, SEEK_SET);
    int rc = json_from_csv_fd(fd, KIVRANE_CSV_JSON_TYPES | KIVRANE_CSV_DELIMITER(delim));
    close(fd);
    return rc;
}

// Whether the document is an array of objects holding scalars only.
bool flat_records(const std::string &doc) {
    kr_doc_ptr d(yyjson_read(doc.data(), doc.size(), 0));
    yyjson_val *arr = d ? yyjson_doc_get_root(d.get()) : nullptr;
    if (!yyjson_is_arr(arr)) return false;
    size_t i, n, j, m;
    yyjson_val *rec, *k, *v;
    yyjson_arr_foreach(arr, i, n, rec) {
        if (!yyjson_is_obj(rec)) return false;
        yyjson_obj_foreach(rec, j, m, k, v) if (yyjson_is_ctn(v)) return false;
    }
    return true;
}

// The document through the export with delim, the import and the export
// again; the current document reset after.
void round_trip(const std::string &doc, char delim) {
    if (json_parse(doc.c_str()) != 0) return;
    long long rows = 0;
    std::string first = exported(delim, &rows);
    if (rows <= 0) {
        kr_doc_reset();
        return;
    }
    // Keys or strings with NUL bytes, keys held twice, a header that is no
    // record's: the import refuses some tables the export can write. A first
    // name that begins with U+FEFF is read as a byte-order mark (documented).
    if (first.compare(0, 3, "\xEF\xBB\xBF") != 0 && imported(delim, first) == 0) {
        // The first reading settles what an empty field or a string that
        // reads as a literal becomes (documented); from then on the table is
        // a fixed point: the same values, the same text.
        // (A one-column record with an empty cell is a blank line, skipped.)
        long long again = 0, third_rows = 0;
        std::string second = exported(delim, &again);
        KR_FUZZ_CHECK(again == rows || second.find("\n\n") != std::string::npos || first.find("\n\n") != std::string::npos,
                      "%lld rows came back as %lld", rows, again);
        // No records and no columns export as the empty text, which has no header.
        if (again == 0 || second.find("\n\n") != std::string::npos) { // (or blank lines, skipped on reading)
            kr_doc_reset();
            return;
        }
        KR_FUZZ_CHECK(imported(delim, second) == 0, "the table\n%s\ndoes not read back: %s", second.c_str(),
                      json_last_error());
        std::string third = exported(delim, &third_rows);
        KR_FUZZ_CHECK(third == second && third_rows == again, "the table\n%s\nread back exports as\n%s", second.c_str(),
                      third.c_str());
    }
    kr_doc_reset();
}

// The export for records and its import typing JSON literals, on one side
// of a twin run.
void trip_calls(kr_fuzz_side &s, const std::string &doc) {
    s.note(KR_FUZZ_ON(s, parse, doc.c_str()));
    long long rows = 0;
    std::string csv = kr_fuzz_route_text(
        [&s](int fd) { return KR_FUZZ_ON(s, to_csv_fd, fd, "$", KIVRANE_CSV_SHORTEST_REALS | KIVRANE_CSV_RECORDS); }, &rows);
    s.log += csv;
    s.note(rows);
    int fd = memfd_create("kr_csvtrip_fuzz_twins", 0);
    KR_FUZZ_CHECK(fd >= 0 && write(fd, csv.data(), csv.size()) == (ssize_t)csv.size() && lseek(fd, 0, SEEK_SET) == 0,
                  "no memory file");
    s.note(KR_FUZZ_ON(s, from_csv_fd, fd, KIVRANE_CSV_JSON_TYPES));
    close(fd);
    s.note_doc();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string doc((const char *)data, size);
    if (memchr(doc.data(), 0, doc.size()) || !flat_records(doc)) return 0;
    kr_fuzz_twins("the CSV round trip", [&doc](kr_fuzz_side &s) { trip_calls(s, doc); });
    static const char others[] = {'\t', ';', '|', ' '};
    round_trip(doc, ',');
    round_trip(doc, others[size % sizeof others]);
    return 0;
}

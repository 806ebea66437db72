// Helpers shared by the CSV, flatten, search and statistics sources.
#include <stdio.h>
#include <string.h>

#include "views.h"

// Checks for a document, takes snapshots, hands finished text to the shared result buffer, and
// builds paths piecewise, each path helper returning the length to pass to the next.
bool kr_need_doc(void) {
    if (kr_doc_ensure()) return true;
    kr_set_error("no document loaded");
    return false;
}

yyjson_doc *kr_take_snapshot(void) {
    yyjson_doc *snap = kr_doc_snapshot();
    if (!snap) kr_set_error("out of memory");
    return snap;
}

const char *kr_buf_to_big(kr_buf *b) {
    if (b->failed) {
        kr_buf_free(b);
        kr_set_error("out of memory");
        return kr_empty;
    }
    // The result is kept in ok so that b, whose data is read here, is freed on success and failure
    // alike.
    bool ok = kr_fill_big(b->data);
    kr_buf_free(b);
    return ok ? kr_bigbuf.data : kr_empty;
}

size_t kr_path_append(char *buf, size_t len, const char *s, size_t n) {
    // len must not exceed KR_PATH_SIZE - 1, or this unsigned subtraction wraps; one byte stays
    // reserved for the NUL.
    size_t room = KR_PATH_SIZE - 1 - len;
    if (n > room) n = room;
    memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
    return len;
}

size_t kr_path_key(char *buf, size_t len, yyjson_val *key, bool dot) {
    if (dot) len = kr_path_append(buf, len, ".", 1);
    const char *k = yyjson_get_str(key);
    return kr_path_append(buf, len, k, strnlen(k, KR_PATH_SIZE));
}

size_t kr_path_index(char *buf, size_t len, size_t index) {
    // By hand rather than snprintf: this runs once per element walked.
    char step[32];
    // Filled backwards: index 42 stores ], 2, 4, [ and reads "[42]"; do-while gives 0 its digit.
    char *at = step + sizeof step;
    *--at = ']';
    do *--at = (char)('0' + index % 10);
    while (index /= 10);
    *--at = '[';
    return kr_path_append(buf, len, at, (size_t)(step + sizeof step - at));
}

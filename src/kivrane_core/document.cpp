// SPDX-License-Identifier: MIT
// The current document: its slot, loading from texts and files, its root
// type, and the parsing of a host's value texts into it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "core.h"

extern "C" {
yyjson_mut_doc *kr_doc;
}

// What is known of kr_doc's nesting depth: a number, or KR_DEPTH_UNKNOWN
// until the next snapshot measures it. Readers trust it to choose between
// yyjson's recursive copy and the deep route, so a stale value is a crash.
static size_t kr_doc_depth = KR_DEPTH_UNKNOWN;
// Set once kr_doc_mut has handed the document out: the host may change it
// through yyjson at any moment between our calls, so from then on every
// snapshot measures it and nothing measured is kept.
static bool kr_doc_lent;

void kr_doc_install(yyjson_mut_doc *doc, size_t depth) {
    if (kr_doc && kr_doc != doc) yyjson_mut_doc_free(kr_doc);
    kr_doc = doc;
    kr_doc_depth = depth;
    kr_doc_lent = false;
}

void kr_doc_changed(void) { kr_doc_depth = KR_DEPTH_UNKNOWN; }

extern "C" KR_API void kr_doc_reset(void) { kr_doc_install(nullptr, KR_DEPTH_UNKNOWN); }

extern "C" KR_API bool kr_doc_ensure(void) { return kr_doc && yyjson_mut_doc_get_root(kr_doc); }

bool kr_need_doc(void) {
    if (kr_doc_ensure()) return true;
    kr_set_error("no document loaded");
    return false;
}

size_t kr_doc_depth_now(void) {
    if (!kr_doc_ensure()) return 0;
    size_t depth = kr_doc_depth;
    if (depth == KR_DEPTH_UNKNOWN) {
        depth = kr_mut_depth(yyjson_mut_doc_get_root(kr_doc));
        if (!kr_doc_lent) kr_doc_depth = depth;
    }
    return depth;
}

extern "C" KR_API yyjson_mut_doc *kr_doc_mut(void) {
    kr_doc_depth = KR_DEPTH_UNKNOWN;
    kr_doc_lent = kr_doc != nullptr;
    return kr_doc;
}

extern "C" KR_API yyjson_val *kr_doc_root_imut(void) { return nullptr; }

// The mutable copy of doc installed as the current document, depth being
// what is known of it. false with the message when the copy cannot be made.
static bool kr_doc_copy_in(yyjson_doc *doc, size_t depth) {
    if (!doc) {
        kr_set_error("internal: null doc");
        return false;
    }
    yyjson_mut_doc *copy = yyjson_doc_mut_copy(doc, &kr_alc);
    if (!copy) {
        kr_set_error("out of memory (deep copy)");
        return false;
    }
    kr_doc_install(copy, depth);
    return true;
}

// A host's document is measured by the first snapshot that needs it.
extern "C" KR_API bool kr_doc_set_from_imut(yyjson_doc *doc) { return kr_doc_copy_in(doc, KR_DEPTH_UNKNOWN); }

extern "C" KR_API int json_parse(const char *text) {
    kr_err_clear();
    if (!text) {
        kr_set_error("null input");
        return -1;
    }
    size_t len = strlen(text);
    yyjson_read_err err;
    kr_doc_ptr doc(yyjson_read_opts((char *)text, len, 0, &kr_alc, &err));
    if (!doc) {
        kr_set_read_error("parse error", text, len, &err);
        return -1;
    }
    // A small document takes yyjson's own copy, which needs no stack; a
    // large one is copied while its source is given back.
    if (!kr_doc_is_mapped(doc.get())) {
        // The immutable form is laid out flat, so its depth costs one linear
        // pass, cheaper than measuring the linked copy later.
        return kr_doc_copy_in(doc.get(), kr_imut_depth(yyjson_doc_get_root(doc.get()))) ? 0 : -1;
    }
    size_t depth = 0;
    yyjson_mut_doc *copy = kr_mut_copy_consuming(doc.get(), &depth);
    doc.reset(); // spent: its pages were given back while copying
    if (!copy) {
        kr_set_error("out of memory (deep copy)");
        return -1;
    }
    kr_doc_install(copy, depth);
    return 0;
}

extern "C" KR_API int json_parse_file(const char *path) {
    kr_err_clear();
    if (!path) {
        kr_set_error("null path");
        return -1;
    }
    char *text = kr_read_file(path, nullptr);
    if (!text) return -1;
    int rc = json_parse(text);
    free(text);
    return rc;
}

extern "C" KR_API char *kr_read_file(const char *path, size_t *out_len) {
    if (!path || !*path) {
        kr_set_error("empty file path");
        return nullptr;
    }
    FILE *f = fopen(path, "rb");
    // A directory opens for reading on Linux and then claims a size of
    // LONG_MAX; it is no file to load, so it fails as one that cannot be opened.
    struct stat st;
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        f = nullptr;
    }
    if (!f) {
        kr_set_errorf("cannot open file: %s", path);
        return nullptr;
    }
    if (fseek(f, 0, SEEK_END) != 0) {
        fclose(f);
        kr_set_errorf("seek failed: %s", path);
        return nullptr;
    }
    long size = ftell(f);
    if (size < 0) {
        fclose(f);
        kr_set_errorf("tell failed: %s", path);
        return nullptr;
    }
    rewind(f);
    char *buf = (char *)malloc((size_t)size + 1);
    if (!buf) {
        fclose(f);
        kr_set_error("out of memory");
        return nullptr;
    }
    size_t got = fread(buf, 1, (size_t)size, f);
    fclose(f);
    if (got != (size_t)size) {
        free(buf);
        kr_set_errorf("short read on %s", path);
        return nullptr;
    }
    buf[size] = '\0';
    if (out_len) *out_len = (size_t)size;
    return buf;
}

yyjson_doc *kr_read_val(const char *text, const char **err) {
    *err = nullptr;
    if (!text) {
        *err = "null value";
        return nullptr;
    }
    yyjson_read_err rerr;
    yyjson_doc *parsed = yyjson_read_opts((char *)text, strlen(text), 0, nullptr, &rerr);
    if (!parsed) *err = kr_read_err_is_memory(&rerr) ? "out of memory" : rerr.msg ? rerr.msg : "invalid JSON value";
    return parsed;
}

yyjson_mut_val *kr_parse_val(yyjson_mut_doc *doc, const char *text, const char **err) {
    kr_doc_ptr parsed(kr_read_val(text, err));
    if (!parsed) return nullptr;
    yyjson_mut_val *copy = yyjson_val_mut_copy(doc, yyjson_doc_get_root(parsed.get()));
    if (!copy) *err = "out of memory";
    return copy;
}

yyjson_mut_val *kr_parse_arg(yyjson_mut_doc *doc, const char *text, const char *what) {
    const char *why = nullptr;
    yyjson_mut_val *val = kr_parse_val(doc, text, &why);
    if (!val) kr_set_errorf("%s: %s", what, why);
    return val;
}

extern "C" KR_API const char *json_root_type(void) {
    static char word[16];
    if (!kr_doc_ensure()) return kr_empty;
    yyjson_mut_val *root = yyjson_mut_doc_get_root(kr_doc);
    const char *w;
    switch (yyjson_mut_get_type(root)) {
    case YYJSON_TYPE_OBJ: w = "object"; break;
    case YYJSON_TYPE_ARR: w = "array"; break;
    case YYJSON_TYPE_STR: w = "string"; break;
    case YYJSON_TYPE_NUM: w = "number"; break;
    case YYJSON_TYPE_BOOL: w = "bool"; break;
    default: w = "null"; break;
    }
    snprintf(word, sizeof word, "%s", w);
    return word;
}

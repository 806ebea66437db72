// SPDX-License-Identifier: MIT
// The current document: its slot, loading from texts and files, its root
// type, and the parsing of a host's value texts into it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A loaded text stays in the immutable form the reader made until something
// needs the mutable one (an edit, kr_doc_mut, or an entry point that works on
// the mutable form): then kr_doc_make_mut copies it into kr_doc and drops it.
// A load followed by reads pays no copy and holds one form of the document.
// kr_imut_text is the text an in-place read left the strings in (a kr_alc
// block that lives as long as kr_imut), or NULL. At most one of kr_doc and
// kr_imut is set; kr_doc_depth describes whichever it is, and an immutable
// document never changes, so its depth never goes stale.
static yyjson_doc *kr_imut;
static char *kr_imut_text;
// The reader's string block, held here as well: the document record that
// points at it may lie in a mapping of kr_alc's, which leak checkers do not
// search, and a loaded document lives until the process ends.
static void *kr_imut_pool;
// What kr_doc_strings_checked says of kr_doc.
static bool kr_doc_checked;

void kr_doc_install(yyjson_mut_doc *doc, size_t depth) {
    if (kr_doc && kr_doc != doc) yyjson_mut_doc_free(kr_doc);
    if (kr_imut) yyjson_doc_free(kr_imut);
    if (kr_imut_text) kr_alc.free(kr_alc.ctx, kr_imut_text);
    kr_imut = nullptr;
    kr_imut_text = nullptr;
    kr_imut_pool = nullptr;
    kr_doc = doc;
    kr_doc_depth = depth;
    kr_doc_lent = false;
    kr_doc_checked = false;
}

void kr_doc_install_imut(yyjson_doc *doc, char *text, size_t depth) {
    kr_doc_install(nullptr, depth);
    kr_imut = doc;
    kr_imut_text = text;
    kr_imut_pool = doc->str_pool;
}

bool kr_doc_make_mut(void) {
    if (!kr_imut) return true;
    const void *strings = kr_imut_text ? (const void *)kr_imut_text : kr_imut->str_pool;
    // The copy that gives pages back needs the depth first (a load leaves it
    // unmeasured); a walk of the values alone costs little beside the copy.
    size_t depth = kr_doc_depth_now();
    yyjson_mut_doc *copy;
    if (depth != KR_DEPTH_UNKNOWN && kr_doc_is_mapped(kr_imut, strings)) {
        // Large: copied while its pages are given back. The copy takes all
        // its memory before it gives anything back, so running out of it
        // leaves the immutable form whole.
        copy = kr_mut_copy_consuming(kr_imut, strings, &depth);
    } else {
        copy = yyjson_doc_mut_copy(kr_imut, &kr_alc);
    }
    if (!copy) {
        kr_set_error("out of memory (deep copy)");
        return false;
    }
    kr_doc_install(copy, depth);
    kr_doc_checked = true;
    return true;
}

bool kr_doc_strings_checked(void) { return kr_doc && kr_doc_checked; }

yyjson_doc *kr_doc_imut(void) { return kr_imut; }
yyjson_val *kr_doc_imut_root(void) { return kr_imut ? yyjson_doc_get_root(kr_imut) : nullptr; }

void kr_doc_changed(void) { kr_doc_depth = KR_DEPTH_UNKNOWN; }

extern "C" KR_API void kr_doc_reset(void) { kr_doc_install(nullptr, KR_DEPTH_UNKNOWN); }

extern "C" KR_API bool kr_doc_ensure(void) {
    return (kr_doc && yyjson_mut_doc_get_root(kr_doc)) || (kr_imut && yyjson_doc_get_root(kr_imut));
}

bool kr_need_doc_read(void) {
    if (kr_doc_ensure()) return true;
    kr_set_error("no document loaded");
    return false;
}

bool kr_need_doc(void) { return kr_need_doc_read() && kr_doc_make_mut(); }

size_t kr_doc_depth_now(void) {
    if (!kr_doc_ensure()) return 0;
    size_t depth = kr_doc_depth;
    if (depth == KR_DEPTH_UNKNOWN) {
        depth = kr_imut ? kr_imut_depth(yyjson_doc_get_root(kr_imut)) : kr_mut_depth(yyjson_mut_doc_get_root(kr_doc));
        if (!kr_doc_lent) kr_doc_depth = depth;
    }
    return depth;
}

extern "C" KR_API yyjson_mut_doc *kr_doc_mut(void) {
    if (kr_doc_ensure() && !kr_doc_make_mut()) return nullptr;
    kr_doc_depth = KR_DEPTH_UNKNOWN;
    kr_doc_lent = kr_doc != nullptr;
    kr_doc_checked = false;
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

// Installs what the reader made as the current document, in its immutable
// form; text is the kr_alc block of an in-place read, which the document
// then owns, or NULL. The depth is measured by the first call that needs it
// (a mutable copy): a load followed by reads never walks the document.
static int kr_install_parsed(yyjson_doc *doc, char *text) {
    kr_doc_install_imut(doc, text, KR_DEPTH_UNKNOWN);
    return 0;
}

// The loaders below all read through these, with the reader's flags of a
// style (0: strict JSON).
static int kr_parse_text(const char *text, yyjson_read_flag flags) {
    if (!text) {
        kr_set_error("null input");
        return -1;
    }
    size_t len = strlen(text);
    yyjson_read_err err;
    kr_doc_ptr doc(yyjson_read_opts((char *)text, len, flags, &kr_alc, &err));
    if (!doc) {
        kr_set_read_error("parse error", text, len, &err);
        return -1;
    }
    return kr_install_parsed(doc.release(), nullptr);
}

extern "C" KR_API int json_parse(const char *text) {
    kr_err_clear();
    return kr_parse_text(text, 0);
}

bool kr_read_again(const kr_source &src, char *buf, size_t len) {
    if (!src.path) {
        for (size_t got = 0; got < len;) {
            ssize_t n = pread(src.fd, buf + got, len - got, src.at + (off_t)got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += (size_t)n;
        }
        return true;
    }
    FILE *f = fopen(src.path, "rb");
    if (!f) return false;
    size_t got = fread(buf, 1, len, f);
    fclose(f);
    return got == len;
}

// Parses text, len bytes with YYJSON_PADDING_SIZE zero bytes after them in a
// block of kr_alc's, in place, and takes the block: the document's strings
// stay in it, so the text is never copied whole (and a later mutable copy
// gives its pages back as it goes); on failure the block is freed. The in-place read
// changes the text (unescaped strings), so a parse error is located in the
// bytes read again from src; where they cannot be had, in the text as it is.
static int kr_parse_in_place(char *text, size_t len, const kr_source &src, yyjson_read_flag flags = 0) {
    yyjson_read_err err;
    yyjson_doc *doc = yyjson_read_opts(text, len, YYJSON_READ_INSITU | flags, &kr_alc, &err);
    if (!doc) {
        if (err.pos) (void)kr_read_again(src, text, len);
        kr_set_read_error("parse error", text, len, &err);
        kr_alc.free(kr_alc.ctx, text);
        return -1;
    }
    return kr_install_parsed(doc, text);
}

static char *kr_read_file_as(const char *path, size_t *out_len, const yyjson_alc *alc, size_t pad);

extern "C" KR_API int json_parse_file(const char *path) {
    kr_err_clear();
    if (!kr_need_file_path(path)) return -1;
    size_t size = 0;
    char *text = kr_read_file_as(path, &size, &kr_alc, YYJSON_PADDING_SIZE);
    if (!text) return -1;
    // Parsed up to the first NUL byte, as json_parse would read the text; a
    // text cut short that way lacks the zero padding an in-place read needs.
    if (strlen(text) == size) return kr_parse_in_place(text, size, {path, -1, 0});
    int rc = json_parse(text);
    kr_alc.free(kr_alc.ctx, text);
    return rc;
}

char *kr_read_fd(int fd, size_t pad, size_t *out_len, off_t *at_out) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        kr_set_errorf("read failed: %s", strerror(errno));
        return nullptr;
    }
    // A regular file is read at once at its size; other descriptors (pipes,
    // terminals) are read as they come, in a block that grows without
    // copying (kr_alc remaps large blocks).
    off_t at = S_ISREG(st.st_mode) ? lseek(fd, 0, SEEK_CUR) : (off_t)-1;
    size_t cap = at >= 0 && st.st_size > at ? (size_t)(st.st_size - at) + 1 : 65536, len = 0;
    char *text = (char *)kr_alc.malloc(kr_alc.ctx, cap + pad);
    for (;;) {
        if (!text) {
            kr_set_error("out of memory");
            return nullptr;
        }
        if (len == cap) {
            char *grown = cap > SIZE_MAX / 4 ? nullptr
                                             : (char *)kr_alc.realloc(kr_alc.ctx, text, cap + pad, cap * 2 + pad);
            if (!grown) kr_alc.free(kr_alc.ctx, text);
            text = grown;
            cap *= 2;
            continue;
        }
        ssize_t n = read(fd, text + len, cap - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            kr_set_errorf("read failed: %s", strerror(errno));
            kr_alc.free(kr_alc.ctx, text);
            return nullptr;
        }
        if (n == 0) break;
        len += (size_t)n;
    }
    memset(text + len, 0, pad);
    *out_len = len;
    if (at_out) *at_out = at;
    return text;
}

static int kr_parse_fd(int fd, yyjson_read_flag flags) {
    // A regular file is parsed in place; what came from a pipe is parsed
    // from a copy, since it cannot be read again to place an error.
    size_t len;
    off_t at;
    char *text = kr_read_fd(fd, YYJSON_PADDING_SIZE, &len, &at);
    if (!text) return -1;
    int rc;
    // The whole input is the text: a NUL byte would end it early and drop the rest.
    if (const char *nul = (const char *)memchr(text, 0, len)) {
        kr_set_errorf("NUL byte at offset %zu (not a text)", (size_t)(nul - text));
        rc = -1;
    } else if (at >= 0) {
        return kr_parse_in_place(text, len, {nullptr, fd, at}, flags);
    } else {
        yyjson_read_err err;
        yyjson_doc *doc = yyjson_read_opts(text, len, flags, &kr_alc, &err);
        if (!doc) kr_set_read_error("parse error", text, len, &err);
        rc = doc ? kr_install_parsed(doc, nullptr) : -1;
    }
    kr_alc.free(kr_alc.ctx, text);
    return rc;
}

extern "C" KR_API int json_parse_fd(int fd) {
    kr_err_clear();
    return kr_parse_fd(fd, 0);
}

// The reader's flags of a read style: words separated by commas. false with
// the message for a word it does not know.
static bool kr_read_style(const char *style, yyjson_read_flag *flags) {
    *flags = 0;
    if (!style || !*style) return true;
    for (const char *w = style;;) {
        const char *end = strchr(w, ',');
        size_t n = end ? (size_t)(end - w) : strlen(w);
        if (n == 3 && !memcmp(w, "bom", 3)) {
            *flags |= YYJSON_READ_ALLOW_BOM;
        } else if (n == 8 && !memcmp(w, "comments", 8)) {
            *flags |= YYJSON_READ_ALLOW_COMMENTS | YYJSON_READ_ALLOW_TRAILING_COMMAS;
        } else if (n == 5 && !memcmp(w, "json5", 5)) {
            // NaN and Infinity no JSON text can hold: a document holding one
            // could never be written again, so they stay errors.
            *flags |= YYJSON_READ_JSON5 & ~YYJSON_READ_ALLOW_INF_AND_NAN;
        } else {
            kr_set_errorf("unknown read style word: %.*s (use bom|comments|json5)", (int)n, w);
            return false;
        }
        if (!end) return true;
        w = end + 1;
    }
}

extern "C" KR_API int json_parse_opts(const char *text, const char *style) {
    kr_err_clear();
    yyjson_read_flag flags;
    return kr_read_style(style, &flags) ? kr_parse_text(text, flags) : -1;
}

extern "C" KR_API int json_parse_fd_opts(int fd, const char *style) {
    kr_err_clear();
    yyjson_read_flag flags;
    return kr_read_style(style, &flags) ? kr_parse_fd(fd, flags) : -1;
}

static void *kr_libc_malloc(void *, size_t size) { return malloc(size); }
static void *kr_libc_realloc(void *, void *ptr, size_t, size_t size) { return realloc(ptr, size); }
static void kr_libc_free(void *, void *ptr) { free(ptr); }
static const yyjson_alc kr_libc_alc = {kr_libc_malloc, kr_libc_realloc, kr_libc_free, nullptr};

extern "C" KR_API char *kr_read_file(const char *path, size_t *out_len) {
    return kr_read_file_as(path, out_len, &kr_libc_alc, 1);
}

bool kr_need_file_path(const char *path) {
    if (!path) {
        kr_set_error("null path");
        return false;
    }
    if (!*path) {
        kr_set_error("empty file path");
        return false;
    }
    return true;
}

// The whole file in a block from alc with pad zero bytes after it.
static char *kr_read_file_as(const char *path, size_t *out_len, const yyjson_alc *alc, size_t pad) {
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
    char *buf = (char *)alc->malloc(alc->ctx, (size_t)size + pad);
    if (!buf) {
        fclose(f);
        kr_set_error("out of memory");
        return nullptr;
    }
    size_t got = fread(buf, 1, (size_t)size, f);
    fclose(f);
    if (got != (size_t)size) {
        alc->free(alc->ctx, buf);
        kr_set_errorf("short read on %s", path);
        return nullptr;
    }
    memset(buf + size, 0, pad);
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
    // A large argument (a diff target, a merge patch) is read into huge
    // pages, as a loaded document is: it halves the read of a 30 MB text.
    yyjson_doc *parsed = yyjson_read_opts((char *)text, strlen(text), 0, &kr_alc, &rerr);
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

yyjson_doc *kr_read_arg(const char *text, const char *what) {
    const char *why = nullptr;
    yyjson_doc *doc = kr_read_val(text, &why);
    if (!doc) kr_set_errorf("%s: %s", what, why);
    return doc;
}

extern "C" KR_API const char *json_root_type(void) {
    static char word[16];
    if (!kr_doc_ensure()) return kr_empty;
    yyjson_val *iroot = kr_doc_imut_root();
    const char *w;
    switch (iroot ? yyjson_get_type(iroot) : yyjson_mut_get_type(yyjson_mut_doc_get_root(kr_doc))) {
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

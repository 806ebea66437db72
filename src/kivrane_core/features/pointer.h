// SPDX-License-Identifier: MIT
// JSON Pointers (RFC 6901): parsed into their tokens, shared by the patches
// and the pointer entry points.
#ifndef KIVRANE_POINTER_H
#define KIVRANE_POINTER_H

#include "features.h"

struct kr_ptr_tok {
    size_t off, len; // in kr_ptr::buf
};
// A parsed pointer: its decoded tokens, each a key or an array index by the
// container it meets. text is the pointer as given, for messages.
struct kr_ptr {
    const char *text = nullptr;
    size_t text_len = 0;
    kr_vec<char> buf;
    kr_vec<kr_ptr_tok> toks;
    const char *tok(size_t i) const { return buf.data + toks[i].off; }
    size_t tok_len(size_t i) const { return toks[i].len; }
};

enum kr_ptr_fault { KR_PTR_OK, KR_PTR_NO_SLASH, KR_PTR_BAD_ESCAPE, KR_PTR_MEMORY };

// Quiet. Decodes text (len bytes, any of them NUL) into tokens: "" is the
// root, anything else is '/' followed by tokens separated by '/', with ~1
// for '/' and ~0 for '~' and no other '~' escape.
kr_ptr_fault kr_ptr_parse(kr_ptr *p, const char *text, size_t len);

// An array index token: "0" or digits without a leading zero. *out is
// SIZE_MAX for one too large to be any index. false for anything else
// (including "-", which callers handle where it means the end).
bool kr_ptr_index(const char *t, size_t n, size_t *out);

#endif

// SPDX-License-Identifier: MIT
// Path expressions ($.key["key"][index]...) and navigation along them, and
// the inverse: one key written as a step that reads back to it.
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "paths.h"

// The capped form's table and its keys' slots are the document's own: a
// capped parse allocates nothing. A path of any length (kr_parse_path_any)
// longer than those hold gets a table and keys of its own on the heap, sized
// by the path text, kept until the next parse.
#define kr_fixed_steps (kr_cur->fixed_steps)
#define kr_fixed_keys (kr_cur->fixed_keys)
#define kr_grown_steps (kr_cur->grown_steps)
#define kr_grown_keys (kr_cur->grown_keys)
#define kr_fixed_ready (kr_cur->steps_ready)

static bool kr_is_digit(char c) { return c >= '0' && c <= '9'; }

static int kr_hex4(const char *s) {
    int v = 0;
    for (int i = 0; i < 4; i++) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return -1; // also the NUL that ends the text
        v = v * 16 + d;
    }
    return v;
}

static size_t kr_utf8_put(uint32_t cp, char *out) {
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

int kr_decode_quoted(const char *s, char *out, size_t cap, size_t *len, bool *cut, const char **end,
                     const char **at) {
    size_t n = 0;
    bool full = false;
    // Keeps a whole character or nothing, and nothing once one was dropped.
    auto put = [&](const char *bytes, size_t k) {
        if (full) return;
        if (n + k > cap - 1) {
            full = true;
            return;
        }
        memcpy(out + n, bytes, k);
        n += k;
    };
    const char *q = s + 1;
    int status = KR_QUOTED_OK;
    for (;;) {
        char c = *q;
        if (c == '\0') {
            status = KR_QUOTED_UNTERMINATED;
            *at = s;
            break;
        }
        if (c == '"') {
            q++;
            break;
        }
        if (c != '\\') {
            put(q, 1);
            q++;
            continue;
        }
        char e = q[1], one;
        switch (e) {
        case '"': one = '"'; break;
        case '\\': one = '\\'; break;
        case '/': one = '/'; break;
        case 'b': one = '\b'; break;
        case 'f': one = '\f'; break;
        case 'n': one = '\n'; break;
        case 'r': one = '\r'; break;
        case 't': one = '\t'; break;
        case 'u': {
            int u = kr_hex4(q + 2);
            if (u < 0) {
                status = KR_QUOTED_BAD_U_ESCAPE;
                break;
            }
            uint32_t cp = (uint32_t)u;
            size_t used = 6;
            // A high surrogate escape followed by a low one is one character.
            if (u >= 0xD800 && u <= 0xDBFF && q[6] == '\\' && q[7] == 'u') {
                int lo = kr_hex4(q + 8);
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    cp = 0x10000 + (((uint32_t)u - 0xD800) << 10) + ((uint32_t)lo - 0xDC00);
                    used = 12;
                }
            }
            char enc[4];
            put(enc, kr_utf8_put(cp, enc));
            q += used;
            continue;
        }
        case '\0': status = KR_QUOTED_UNTERMINATED; break;
        default: status = KR_QUOTED_BAD_ESCAPE; break;
        }
        if (status != KR_QUOTED_OK) {
            *at = status == KR_QUOTED_UNTERMINATED ? s : q;
            break;
        }
        put(&one, 1);
        q += 2;
    }
    out[n] = '\0';
    *len = n;
    *cut = full;
    *end = q;
    return status;
}

// A quoted key step: p is at its '['. Fills s, whose key has room for cap
// bytes with the NUL, and returns the byte after the ']', or NULL after
// writing the message.
static const char *kr_parse_quoted_step(const char *p, kr_step *s, size_t cap) {
    const char *lit = p + 1, *end = nullptr, *at = nullptr;
    bool cut = false;
    switch (kr_decode_quoted(lit, s->key, cap, &s->key_len, &cut, &end, &at)) {
    case KR_QUOTED_OK: break;
    case KR_QUOTED_UNTERMINATED: kr_failf(KIVRANE_ERR_ARGUMENT, "unterminated key in path at: %s", at); return nullptr;
    case KR_QUOTED_BAD_ESCAPE: kr_failf(KIVRANE_ERR_ARGUMENT, "bad escape in path key at: %s", at); return nullptr;
    default: kr_failf(KIVRANE_ERR_ARGUMENT, "bad \\u escape in path key at: %s", at); return nullptr;
    }
    if (cut) {
        kr_fail(KIVRANE_ERR_TOO_LARGE, "path key too long");
        return nullptr;
    }
    if (*end != ']') {
        kr_failf(KIVRANE_ERR_ARGUMENT, "expected ']' in path at: %s", lit);
        return nullptr;
    }
    return end + 1;
}

void kr_path_forget(void) {
    if (kr_grown_steps || kr_grown_keys) {
        free(kr_grown_steps);
        free(kr_grown_keys);
        kr_grown_steps = nullptr;
        kr_grown_keys = nullptr;
    }
    kr_steps = kr_fixed_steps;
    kr_nsteps = 0;
}

// Where the steps of a path of len bytes go: the static table when it holds
// any path that long (each step takes two bytes at least, and no key is
// longer than the text), else a table and keys of the text's size. false
// with "out of memory".
static bool kr_steps_room(size_t len, bool capped) {
    kr_path_forget();
    if (!kr_fixed_ready) {
        for (int i = 0; i < KR_MAX_STEPS; i++) kr_fixed_steps[i].key = kr_fixed_keys[i];
        kr_fixed_ready = true;
    }
    if (capped || len < KR_KEY_SIZE) return true;
    size_t steps = len / 2 + 1;
    if (steps > INT_MAX || len > SIZE_MAX / 2 - 1) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return false;
    }
    kr_grown_steps = (kr_step *)malloc(steps * sizeof(kr_step));
    kr_grown_keys = (char *)malloc(len + steps + 1); // every key's bytes and its NUL
    if (!kr_grown_steps || !kr_grown_keys) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return false;
    }
    kr_steps = kr_grown_steps;
    return true;
}

// One parser for both forms; the capped one, which every json_ call but the
// long-path ones takes, is made apart so that it pays nothing for the other.
template <bool capped> static bool kr_parse_path_as(const char *path) {
    kr_nsteps = 0;
    if (!path) {
        kr_fail(KIVRANE_ERR_ARGUMENT, "null path");
        return false;
    }
    if (path[0] == '$' && path[1] == '\0') return true;
    if (path[0] != '$') {
        kr_failf(KIVRANE_ERR_ARGUMENT, "path must start with '$': %s", path);
        return false;
    }
    size_t len = capped ? 0 : strlen(path); // a capped parse needs no room beyond the table
    // Mostly the fixed table is ready and in use, and stays so.
    if (kr_steps != kr_fixed_steps || !kr_fixed_ready || (!capped && len >= KR_KEY_SIZE))
        if (!kr_steps_room(len, capped)) return false;
    kr_step *steps = kr_steps;
    bool grown = !capped && steps != kr_fixed_steps;
    char *keys = kr_grown_keys; // the next key's place when grown
    // A grown key may take all the bytes left of the text; a fixed one its slot.
    auto begin_step = [&](int kind) {
        kr_step *s = &steps[kr_nsteps++];
        if (grown) s->key = keys;
        s->kind = kind;
        s->index = 0;
        s->key[0] = '\0';
        s->key_len = 0;
        return s;
    };
    size_t cap = grown ? len + 1 : KR_KEY_SIZE; // a path shorter than a slot has no longer key
    const char *p = path + 1;
    for (;;) {
        if (p[0] == '.' && p[1] == '[') {
            kr_fail(KIVRANE_ERR_ARGUMENT, "expected key after '.'");
            return false;
        }
        if (*p == '.') {
            kr_step *s = begin_step(0);
            p++;
            if (*p == '\0' || *p == '.') {
                kr_fail(KIVRANE_ERR_ARGUMENT, "empty path key");
                return false;
            }
            // Through a local: a store through s->key could change s->key itself.
            char *key = s->key;
            size_t n = 0, most = cap - 1;
            while (*p && *p != '.' && *p != '[') {
                if (n == most) {
                    kr_fail(KIVRANE_ERR_TOO_LARGE, "path key too long");
                    return false;
                }
                key[n++] = *p++;
            }
            key[n] = '\0';
            s->key_len = n;
        } else if (p[0] == '[' && p[1] == '"') {
            kr_step *s = begin_step(0);
            p = kr_parse_quoted_step(p, s, cap);
            if (!p) return false;
        } else if (*p == '[') {
            kr_step *s = begin_step(1);
            const char *num = p + 1;
            if (!kr_is_digit(*num)) {
                kr_failf(KIVRANE_ERR_ARGUMENT, "expected array index in path at: %s", num);
                return false;
            }
            // strtol's reading of the digits (an index past LONG_MAX stays
            // LONG_MAX), without its locale and sign handling.
            const char *end = num;
            long v = 0;
            for (; kr_is_digit(*end); end++) {
                long d = *end - '0';
                v = v > (LONG_MAX - d) / 10 ? LONG_MAX : v * 10 + d;
            }
            if (*end != ']') {
                kr_failf(KIVRANE_ERR_ARGUMENT, "expected ']' in path at: %s", num);
                return false;
            }
            s->index = v;
            p = end + 1;
        } else {
            kr_failf(KIVRANE_ERR_ARGUMENT, "unexpected character in path: '%c'", *p);
            return false;
        }
        if (grown) keys += steps[kr_nsteps - 1].key_len + 1;
        if (*p == '\0') return true;
        if (capped && kr_nsteps == KR_MAX_STEPS) {
            kr_fail(KIVRANE_ERR_TOO_LARGE, "path too deep");
            return false;
        }
    }
}

bool kr_parse_path(const char *path) { return kr_parse_path_as<true>(path); }

bool kr_parse_path_any(const char *path) { return kr_parse_path_as<false>(path); }

yyjson_val *kr_nav(yyjson_val *root, int nsteps, yyjson_val **trail) {
    yyjson_val *cur = root;
    for (int i = 0; cur && i < kr_nsteps && i < nsteps; i++) {
        if (trail) trail[i] = cur;
        const kr_step *s = &kr_steps[i];
        if (s->kind == 0) {
            if (!yyjson_is_obj(cur)) return nullptr;
            cur = yyjson_obj_getn(cur, s->key, s->key_len);
        } else {
            if (!yyjson_is_arr(cur) || s->index < 0) return nullptr;
            cur = yyjson_arr_get(cur, (size_t)s->index);
        }
    }
    return cur;
}

yyjson_mut_val *kr_nav_mut(yyjson_mut_val *root, int nsteps, yyjson_mut_val **trail) {
    yyjson_mut_val *cur = root;
    for (int i = 0; cur && i < kr_nsteps && i < nsteps; i++) {
        if (trail) trail[i] = cur;
        const kr_step *s = &kr_steps[i];
        if (s->kind == 0)
            cur = yyjson_mut_is_obj(cur) ? yyjson_mut_obj_getn(cur, s->key, s->key_len) : nullptr;
        else
            cur = yyjson_mut_is_arr(cur) && s->index >= 0 ? kr_mut_arr_at(cur, (size_t)s->index) : nullptr;
    }
    return cur;
}

// A plain step could also name a key holding control bytes or DEL, but the
// path would then carry a raw tab or line break into a tool's line of
// tab-separated columns; quoted, the step shows them as escapes.
// A table rather than tests: result paths run this once per key walked.
// Bit 1: the byte may stand in a plain step; bit 2: nor does a JSON string
// escape it (no quote, no backslash).
struct kr_key_bytes {
    unsigned char bits[256];
    constexpr kr_key_bytes() : bits() {
        for (int c = 0x20; c < 0x100; c++)
            if (c != '.' && c != '[' && c != 0x7F) bits[c] = c == '"' || c == '\\' ? 1 : 3;
    }
};
static constexpr kr_key_bytes kr_key_byte;

static bool kr_key_all(const char *key, size_t len, unsigned char bit) {
    if (len == 0) return false;
    unsigned char all = bit;
    for (size_t i = 0; i < len; i++) all &= kr_key_byte.bits[(unsigned char)key[i]];
    return all != 0;
}

static bool kr_key_is_plain(const char *key, size_t len) { return kr_key_all(key, len, 1); }

bool kr_key_is_bare(const char *key, size_t len) { return kr_key_all(key, len, 2); }

// Bytes of the JSON string escape of c inside a quoted step (1 when as it is).
static size_t kr_escaped_size(unsigned char c) {
    if (c == '"' || c == '\\') return 2;
    if (c >= 0x20 && c != 0x7F) return 1;
    return c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t' ? 2 : 6;
}

size_t kr_key_step_size(const char *key, size_t len) {
    if (kr_key_is_plain(key, len)) return len + 1;
    size_t n = 4; // [" and "]
    for (size_t i = 0; i < len; i++) n += kr_escaped_size((unsigned char)key[i]);
    return n;
}

// Hands the step to put(bytes, n) in pieces: runs of bytes that stand as
// they are, and one escape at a time.
template <typename Put> static void kr_key_step_emit(const char *key, size_t len, Put put) {
    if (kr_key_is_plain(key, len)) {
        put(".", 1);
        put(key, len);
        return;
    }
    static const char hex[] = "0123456789abcdef";
    put("[\"", 2);
    size_t run = 0; // start of the bytes not yet handed over
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)key[i];
        if (kr_escaped_size(c) == 1) continue;
        put(key + run, i - run);
        run = i + 1;
        char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        switch (c) {
        case '"': esc[1] = '"'; break;
        case '\\': esc[1] = '\\'; break;
        case '\b': esc[1] = 'b'; break;
        case '\f': esc[1] = 'f'; break;
        case '\n': esc[1] = 'n'; break;
        case '\r': esc[1] = 'r'; break;
        case '\t': esc[1] = 't'; break;
        default: break;
        }
        put(esc, kr_escaped_size(c));
    }
    put(key + run, len - run);
    put("\"]", 2);
}

char *kr_key_step_put(char *dst, const char *key, size_t len) {
    kr_key_step_emit(key, len, [&dst](const char *bytes, size_t n) {
        if (n == 0) return; // the empty key's bytes may be a null pointer
        memcpy(dst, bytes, n);
        dst += n;
    });
    return dst;
}

void kr_buf_append_key_step(kr_buf *b, const char *key, size_t len) {
    kr_key_step_emit(key, len, [b](const char *bytes, size_t n) {
        if (n) kr_buf_append(b, bytes, n);
    });
}


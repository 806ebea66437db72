// SPDX-License-Identifier: MIT
// The streaming printer. Containers are walked here with an explicit stack;
// every scalar is written either by a short fast path whose bytes are plainly
// yyjson's (well-formed UTF-8 strings with yyjson's escapes, integers and
// finite reals through yyjson_write_number, literals) or by yyjson's own
// writer on that one value, so the text is yyjson's byte for byte and a value
// yyjson refuses (a number that is not finite, a string that is not UTF-8)
// fails here the same way.
#include "print.h"

#include <math.h>
#include <string.h>

#include <new>
// SSE2 string scanning (below): off in KR_SIMPLE, which takes the byte loop.
#if defined(__SSE2__) && !defined(KR_SIMPLE)
#include <emmintrin.h>
#endif

#include "member_order.h"
#include "forms.h"

// ---- style words ----

namespace {

struct kr_word {
    const char *s;
    size_t n;
    bool is(const char *w) const { return strlen(w) == n && memcmp(s, w, n) == 0; }
};

bool kr_conflict(kr_word a, kr_word b) {
    kr_failf(KIVRANE_ERR_ARGUMENT, "style words conflict: %.*s and %.*s", (int)a.n, a.s, (int)b.n, b.s);
    return false;
}

} // namespace

bool kr_print_style_parse(const char *style, kr_print_style *st) {
    *st = kr_print_style();
    if (!style) return true;
    kr_word form = {nullptr, 0}, layout = {nullptr, 0};
    bool pretty = true;
    const char *p = style;
    for (;;) {
        const char *end = strchr(p, ',');
        kr_word w = {p, end ? (size_t)(end - p) : strlen(p)};
        if (w.is("pretty") || w.is("minify") || w.is("sorted")) {
            bool want_pretty = w.is("pretty");
            if (form.s && !(form.n == w.n && memcmp(form.s, w.s, w.n) == 0)) return kr_conflict(form, w);
            if (!want_pretty && layout.s) return kr_conflict(layout, w);
            form = w;
            pretty = want_pretty;
            if (w.is("sorted")) st->sort_keys = true;
        } else if (w.is("sort-keys")) {
            st->sort_keys = true;
        } else if (w.is("newline")) {
            st->newline = true;
        } else if (w.is("tab") || (w.n >= 7 && memcmp(w.s, "indent=", 7) == 0)) {
            bool tab = w.is("tab");
            int indent = 4;
            if (!tab) {
                if (w.n != 8 || w.s[7] < '0' || w.s[7] > '8') {
                    kr_failf(KIVRANE_ERR_ARGUMENT, "bad indent: %.*s (use indent=0 to indent=8)", (int)w.n, w.s);
                    return false;
                }
                indent = w.s[7] - '0';
            }
            if (layout.s && !(layout.n == w.n && memcmp(layout.s, w.s, w.n) == 0)) return kr_conflict(layout, w);
            if (!pretty) return kr_conflict(form, w);
            layout = w;
            st->tab = tab;
            st->indent = indent;
        } else {
            kr_failf(KIVRANE_ERR_ARGUMENT, "unknown style word: %.*s (use pretty|minify|sorted|sort-keys|indent=0..8|tab|newline)",
                          (int)w.n, w.s);
            return false;
        }
        if (!end) break;
        p = end + 1;
    }
    st->pretty = pretty;
    return true;
}

// ---- scalars ----

namespace {

// Bytes a JSON string carries as they are under yyjson's default flags: the
// printable ASCII characters but the quote and the backslash. Anything else
// is checked as UTF-8 or left to yyjson.
struct kr_plain_table {
    bool plain[256];
    constexpr kr_plain_table() : plain() {
        for (int c = 0x20; c < 0x7f; c++) plain[c] = c != '"' && c != '\\';
    }
};
constexpr kr_plain_table kr_plain;

// True when yyjson writes these bytes between the quotes unchanged.
bool kr_str_is_plain(const char *str, size_t n) {
    const unsigned char *s = (const unsigned char *)str, *end = s + n;
    while (s < end) {
        if (kr_plain.plain[*s]) {
            s++;
            continue;
        }
        if (*s < 0x80) return false;
        size_t k = kr_utf8_seq(s, (size_t)(end - s));
        if (!k) return false;
        s += k;
    }
    return true;
}

// Copies n bytes. Most keys and many values are short: those are copied in
// two overlapping loads and stores that stay within the n bytes, instead of
// a call.
inline void kr_copy(char *dst, const char *src, size_t n) {
    if (n >= 8 && n <= 16) {
        uint64_t a, b;
        memcpy(&a, src, 8);
        memcpy(&b, src + n - 8, 8);
        memcpy(dst, &a, 8);
        memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t a, b;
        memcpy(&a, src, 4);
        memcpy(&b, src + n - 4, 4);
        memcpy(dst, &a, 4);
        memcpy(dst + n - 4, &b, 4);
    } else if (n < 4) {
        if (n) {
            dst[0] = src[0];
            dst[n / 2] = src[n / 2];
            dst[n - 1] = src[n - 1];
        }
    } else {
        memcpy(dst, src, n);
    }
}

bool kr_put_plain_str(kr_fdout *o, const char *s, size_t n) {
    if (n + 2 <= KR_FDOUT_SIZE) {
        char *at = kr_fdout_room(o, n + 2);
        if (!at) return false;
        at[0] = '"';
        kr_copy(at + 1, s, n);
        at[n + 1] = '"';
        o->len += n + 2;
        return true;
    }
    return kr_fdout_putc(o, '"') && kr_fdout_put(o, s, n) && kr_fdout_putc(o, '"');
}

// Whether every byte of 0x80 and above starts a well-formed UTF-8 sequence.
bool kr_str_is_utf8(const char *str, size_t n) { return kr_utf8_bad_at(str, n) == n; }

// A well-formed UTF-8 string with yyjson's escapes under its default flags:
// the quote and the backslash, \b \f \n \r \t, and \u00XX (upper-case hex)
// for the other control characters; DEL, "/" and non-ASCII as they are. Runs
// of other bytes go out whole, so a long string needs no copy of its own.
// What each byte that needs an escape becomes, padded to eight bytes so that
// one store writes it whatever its length; len 0 for the bytes that go out
// as they are.
struct kr_escape_table {
    char text[0x5d][8];
    unsigned char len[0x5d];
    constexpr kr_escape_table() : text(), len() {
        const char hex[] = "0123456789ABCDEF";
        for (int c = 0; c < 0x20; c++) {
            const char *t = "\\u00";
            for (int i = 0; i < 4; i++) text[c][i] = t[i];
            text[c][4] = hex[c >> 4], text[c][5] = hex[c & 15];
            len[c] = 6;
        }
        const char shortform[][2] = {{'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'"', '"'}, {'\\', '\\'}};
        for (const auto &e : shortform) {
            int c = (unsigned char)e[0];
            text[c][0] = '\\', text[c][1] = e[1];
            for (int i = 2; i < 8; i++) text[c][i] = 0;
            len[c] = 2;
        }
    }
};
constexpr kr_escape_table kr_escapes;

bool kr_put_escaped_str(kr_fdout *o, const char *str, size_t n) {
    const unsigned char *s = (const unsigned char *)str, *end = s + n;
    if (!kr_fdout_putc(o, '"')) return false;
    // In pieces whose every byte may take six, written straight into the
    // buffer (with two bytes to spare for the eight-byte store of an escape).
    const size_t piece = 4096;
    while (s < end) {
        size_t k = (size_t)(end - s) < piece ? (size_t)(end - s) : piece;
        char *at = kr_fdout_room(o, 6 * piece + 2);
        if (!at) return false;
        char *w = at;
        for (const unsigned char *stop = s + k; s < stop;) {
#if defined(__SSE2__) && !defined(KR_SIMPLE)
            // Sixteen bytes at a time while none needs an escape; they are
            // stored whole, and the buffer has room for six times the piece.
            // Measured by bench/kivrane_bench's pretty and minify rows.
            if (stop - s >= 16) {
                __m128i x = _mm_loadu_si128((const __m128i *)(const void *)s);
                __m128i ctl = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1f)), _mm_set1_epi8(0x1f));
                __m128i esc = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
                unsigned m = (unsigned)_mm_movemask_epi8(_mm_or_si128(ctl, esc));
                _mm_storeu_si128((__m128i *)(void *)w, x);
                unsigned run = m ? (unsigned)__builtin_ctz(m) : 16;
                s += run;
                w += run;
                if (!m) continue;
            }
#endif
            unsigned char c = *s++;
            unsigned len = c < 0x5d ? kr_escapes.len[c] : 0;
            if (!len) {
                *w++ = (char)c;
                continue;
            }
            memcpy(w, kr_escapes.text[c], 8);
            w += len;
        }
        o->len += (size_t)(w - at);
    }
    return kr_fdout_putc(o, '"');
}

// yyjson's writer on one scalar, for everything the fast paths leave.
bool kr_put_by_yyjson(kr_fdout *o, const yyjson_val *v) {
    yyjson_write_err err;
    size_t len = 0;
    char *text = yyjson_val_write_opts(v, YYJSON_WRITE_NOFLAG, nullptr, &len, &err);
    if (!text) {
        if (err.code == YYJSON_WRITE_ERROR_MEMORY_ALLOCATION)
            kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        else
            kr_failf(KIVRANE_ERR_TYPE, "cannot write JSON: %s", err.msg ? err.msg : "unknown");
        return false;
    }
    bool ok = kr_fdout_put(o, text, len);
    free(text);
    return ok;
}

// A scalar of either document kind, through its immutable view. utf8 says that every string is
// known to be well-formed UTF-8 (a document the library read strictly and
// nobody has changed), so only the escapes are left to do.
bool kr_put_scalar(kr_fdout *o, yyjson_val *v, bool utf8) {
    switch (kr_val_type(v)) {
    case YYJSON_TYPE_NULL:
        return kr_fdout_put(o, "null", 4);
    case YYJSON_TYPE_BOOL:
        return kr_val_bool(v) ? kr_fdout_put(o, "true", 4) : kr_fdout_put(o, "false", 5);
    case YYJSON_TYPE_NUM: {
        if (kr_val_subtype(v) == YYJSON_SUBTYPE_REAL && !isfinite(kr_val_real(v)))
            return kr_put_by_yyjson(o, v);
        char *at = kr_fdout_room(o, 40);
        if (!at) return false;
        char *end = yyjson_write_number(v, at);
        if (!end) return kr_put_by_yyjson(o, v);
        o->len += (size_t)(end - at);
        return true;
    }
    case YYJSON_TYPE_STR: {
        const char *s = kr_val_str(v);
        size_t n = kr_val_len(v);
        // The reader marks a string it found free of escapes (and, read
        // strictly, of anything else to escape or check); yyjson's writer
        // puts such a string out as it is, so this does too, unchecked.
        // Strings a host made or changed lack the mark and are checked.
        if (kr_val_subtype(v) == YYJSON_SUBTYPE_NOESC) return kr_put_plain_str(o, s, n);
        if (utf8) return kr_put_escaped_str(o, s, n);
        if (kr_str_is_plain(s, n)) return kr_put_plain_str(o, s, n);
        return kr_str_is_utf8(s, n) ? kr_put_escaped_str(o, s, n) : kr_put_by_yyjson(o, v);
    }
    case YYJSON_TYPE_RAW: // a number kept as it was written
        return kr_fdout_put(o, kr_val_str(v), kr_val_len(v));
    default:
        return kr_put_by_yyjson(o, v);
    }
}

// ---- containers ----

// Indentation is copied from these in whole blocks: a copy of fixed length
// is a few stores, where one of the level's own length would be a call.
#define KR_FILL 64
struct kr_fill_table {
    char spaces[KR_FILL], tabs[KR_FILL];
    constexpr kr_fill_table() : spaces(), tabs() {
        for (int i = 0; i < KR_FILL; i++) spaces[i] = ' ', tabs[i] = '\t';
    }
};
constexpr kr_fill_table kr_fill;

// Pretty is fixed for a whole print, so the walk is made once for each.
template <typename K, bool Pretty> struct kr_printer {
    typedef typename K::val val;
    // One open container: what comes next in it, and how many are left.
    // Sorted objects take their members from members[pos..pos + left)
    // instead, released down to base when the object closes.
    struct frame {
        val *next;
        size_t left;
        bool obj, started;
        // The array a stretch ends in (kr_print_stretch): when its left runs
        // out the stretch is done, before its closing bracket.
        bool last;
        size_t pos, base;
    };
    kr_fdout *o;
    const kr_print_style *st;
    const char *fill; // what indentation is made of, and how much of it a level takes
    size_t unit;
    bool sort_keys;
    bool utf8 = false; // as for kr_put_scalar
    kr_vec<frame> stack;
    kr_vec<kr_member_of<val>> members;
    // Made at the first object sorted: its memory of earlier orders is a few
    // KiB, which a print of one scalar (a flattened leaf) must not pay for.
    std::unique_ptr<kr_member_sorter<val>> sorter;

    bool oom() {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return false;
    }

    // A line feed and the indentation of level, after the byte c (a comma,
    // or none when c is 0). Inline for the usual few levels; shallow
    // indentation is one 16-byte copy.
    __attribute__((always_inline)) bool line(size_t level, char c = 0) {
        size_t n = level * unit;
        if (n > KR_FILL) return long_line(n, c);
        char *at = kr_fdout_room(o, 2 + KR_FILL);
        if (!at) return false;
        char *w = at;
        if (c) *w++ = c;
        *w++ = '\n';
        memcpy(w, fill, 16);
        if (n > 16) memcpy(w + 16, fill + 16, KR_FILL - 16);
        o->len += (size_t)(w - at) + n;
        return true;
    }

    __attribute__((noinline)) bool long_line(size_t n, char c) {
        if ((c && !kr_fdout_putc(o, c)) || !kr_fdout_putc(o, '\n')) return false;
        for (; n > KR_FILL; n -= KR_FILL)
            if (!kr_fdout_put(o, fill, KR_FILL)) return false;
        return kr_fdout_put(o, fill, n);
    }

    // A key and what follows it before the value. The reader's keys are
    // mostly free of escapes: those go out with the colon in one piece.
    bool key(val *k) {
        yyjson_val *v = kr_val_scalar_view(k);
        size_t n = kr_val_len(v);
        if (kr_val_subtype(v) == YYJSON_SUBTYPE_NOESC && n + 4 <= KR_FDOUT_SIZE) {
            char *at = kr_fdout_room(o, n + 4);
            if (!at) return false;
            at[0] = '"';
            kr_copy(at + 1, kr_val_str(v), n);
            at[n + 1] = '"';
            at[n + 2] = ':';
            at[n + 3] = ' ';
            o->len += n + (Pretty ? 4 : 3);
            return true;
        }
        if (!kr_put_scalar(o, v, utf8)) return false;
        return Pretty ? kr_fdout_put(o, ": ", 2) : kr_fdout_putc(o, ':');
    }

    // Pushes the frame of container v, with nothing written.
    bool push(val *v) {
        frame f = {nullptr, K::len(v), K::is_obj(v), false, false, 0, 0};
        if (f.obj && sort_keys) {
            f.base = f.pos = members.len;
            if (!sorter) sorter.reset(new (std::nothrow) kr_member_sorter<val>());
            if (!sorter || !kr_sorted_members(v, &members, sorter.get(), stack.len)) return oom();
            f.left = members.len - f.base;
        } else if (f.left) {
            f.next = K::first(v);
        }
        return stack.push(f) || oom();
    }

    // Writes the opening of container v and pushes its frame, or writes the
    // whole of an empty one.
    bool open(val *v) {
        if (v == target) return open_target(v);
        if (!K::len(v)) return kr_fdout_put(o, K::is_obj(v) ? "{}" : "[]", 2);
        if (!push(v)) return false;
        return kr_fdout_putc(o, stack.back().obj ? '{' : '[');
    }

    // The next member of f (its key in k for an object), taken off it.
    __attribute__((always_inline)) void take(frame &f, val *&k, val *&v) {
        k = nullptr;
        if (f.obj && sort_keys) {
            const kr_member_of<val> &m = members[f.pos++];
            k = m.key;
            v = m.val;
        } else if (f.obj) {
            k = f.next;
            v = K::key_value(k);
            f.next = K::next_key(k);
        } else {
            v = f.next;
            f.next = K::next_elem(v);
        }
        f.left--;
    }

    // ---- stretches (kr_print_stretch) ----
    // The array the cuts are in, or NULL for a whole print; with to >= 0 the
    // stretch ends where its element to begins.
    val *target = nullptr;
    long long to = -1;
    val **ended = nullptr; // where the element the stretch ends at is handed back
    void (*began)(val *target, long long from, val *elem) = nullptr;

    // The target met by a stretch from the document's start: only its first
    // to elements, or all of them.
    __attribute__((noinline)) bool open_target(val *v) {
        if (!push(v)) return false;
        frame &f = stack.back();
        if (to >= 0) {
            f.left = (size_t)to;
            f.last = true;
        }
        return kr_fdout_putc(o, '[');
    }

    // Takes elements off the target's frame f until the one at index to is
    // next (i: the index of the one next now). Each element is found from
    // the one before, a chain of loads that each miss the cache: the four
    // elements after the next are fetched ahead, at the last element's
    // size apart (a loaded array's elements lie one after the other, and
    // neighbours are alike in size; elsewhere a guess that costs nothing):
    // a walk over the 30 MB records' array 15.5 to 4.7 ms. KR_SIMPLE
    // fetches nothing ahead.
    void walk(frame &f, long long i, long long to_index) {
        uintptr_t prev = (uintptr_t)f.next;
        val *k, *v;
        for (; i < to_index; i++) {
#ifndef KR_SIMPLE
            uintptr_t at = (uintptr_t)f.next, step = at - prev;
            for (uintptr_t q = 2; q <= 5; q++) __builtin_prefetch((const void *)(at + q * step));
            prev = at;
#endif
            take(f, k, v);
        }
        (void)prev;
    }

    // The frames open where element from of the target begins (from -1:
    // only the containers on the way down, then dropped), with nothing
    // written: each container in trail[0..n) taken up to the one the path
    // goes into next. false with a message when the style prints no such
    // member: a repeated key that sort-keys collapses to its last.
    bool seek(val **trail, size_t n, long long from, const char *path, val *at, long long at_index) {
        for (size_t d = 0; d < n; d++) {
            val *child = d + 1 < n ? trail[d + 1] : target;
            if (!push(trail[d])) return false;
            frame &f = stack.back();
            val *k, *v = nullptr;
            while (f.left && v != child) take(f, k, v);
            if (v != child) {
                kr_failf(KIVRANE_ERR_NOT_FOUND, "path %s: not printed with sort-keys (a later member has its key)", path);
                return false;
            }
            f.started = true;
        }
        if (from < 0) {
            stack.len = 0;
            members.len = 0;
            return true;
        }
        if (!push(target)) return false;
        frame &f = stack.back();
        long long i = 0;
        if (at && at_index <= from) {
            f.next = at;
            f.left -= (size_t)at_index;
            i = at_index;
        }
        walk(f, i, from);
        if (began) began(target, from, f.next);
        f.started = from > 0;
        if (to >= 0) {
            f.left = (size_t)(to - from);
            f.last = true;
        }
        return true;
    }

    bool value(val *v) { return K::is_ctn(v) ? open(v) : kr_put_scalar(o, kr_val_scalar_view(v), utf8); }

    bool print(val *root) { return value(root) && run(); }

    // The walk from the frames open to the end, or to a stretch's end.
    bool run() {
        while (stack.len) {
            frame &f = stack.back();
            size_t level = stack.len;
            if (!f.left) {
                if (f.last) {
                    if (ended) *ended = f.next;
                    return true;
                }
                bool obj = f.obj;
                // Only a stretch's target can close with nothing in it: "[]".
                bool started = f.started;
                if (obj && sort_keys) members.len = f.base;
                stack.len--;
                if (Pretty && started && !line(level - 1)) return false;
                if (!kr_fdout_putc(o, obj ? '}' : ']')) return false;
                continue;
            }
            val *k, *v;
            take(f, k, v);
            char comma = f.started ? ',' : 0;
            f.started = true;
            // f is not used past this point: open() may move the stack.
            if (Pretty ? !line(level, comma) : comma && !kr_fdout_putc(o, comma)) return false;
            if (k && !key(k)) return false;
            if (!value(v)) return false;
        }
        return !st->newline || kr_fdout_putc(o, '\n');
    }
};

const kr_print_style kr_minified = {false, false, 0, false, false};

template <typename K, bool Pretty>
bool kr_run_printer(kr_fdout *o, typename K::val *root, const kr_print_style *st, bool utf8,
                    const kr_stretch<typename K::val> *cut = nullptr) {
    kr_printer<K, Pretty> p;
    p.o = o;
    p.st = st;
    p.fill = st->tab ? kr_fill.tabs : kr_fill.spaces;
    p.unit = st->tab ? 1 : (size_t)st->indent;
    p.sort_keys = st->sort_keys;
    p.utf8 = utf8;
    if (!cut) return p.print(root);
    p.target = cut->target;
    p.to = cut->to;
    p.ended = cut->ended;
    p.began = cut->began;
    if (!p.seek(cut->trail, cut->ntrail, cut->from, cut->path, cut->at, cut->at_index)) return false;
    if (cut->more && cut->from >= 0) p.stack.back().started = true;
    return cut->from < 0 ? p.print(root) : p.run();
}

template <typename K>
bool kr_run_stretch(kr_fdout *o, typename K::val *root, const kr_stretch<typename K::val> &cut, const kr_print_style *st,
                    bool utf8) {
    return st->pretty ? kr_run_printer<K, true>(o, root, st, utf8, &cut) : kr_run_printer<K, false>(o, root, st, utf8, &cut);
}

} // namespace

bool kr_print_mut(kr_fdout *o, yyjson_mut_val *root, const kr_print_style *st, bool strict) {
    if (!root) {
        kr_fail(KIVRANE_ERR_INTERNAL, "internal: null value");
        return false;
    }
    return st->pretty ? kr_run_printer<kr_mut_kind, true>(o, root, st, strict)
                      : kr_run_printer<kr_mut_kind, false>(o, root, st, strict);
}

bool kr_print_imut_styled(kr_fdout *o, yyjson_val *root, const kr_print_style *st, bool strict) {
    if (!root) {
        kr_fail(KIVRANE_ERR_INTERNAL, "internal: null value");
        return false;
    }
    return st->pretty ? kr_run_printer<kr_imut_kind, true>(o, root, st, strict)
                      : kr_run_printer<kr_imut_kind, false>(o, root, st, strict);
}

bool kr_print_imut_stretch(kr_fdout *o, yyjson_val *root, const kr_stretch<yyjson_val> &cut, const kr_print_style *st,
                           bool strict) {
    return kr_run_stretch<kr_imut_kind>(o, root, cut, st, strict);
}

bool kr_print_mut_stretch(kr_fdout *o, yyjson_mut_val *root, const kr_stretch<yyjson_mut_val> &cut,
                          const kr_print_style *st, bool strict) {
    return kr_run_stretch<kr_mut_kind>(o, root, cut, st, strict);
}

// A stretch of root's own print, from its first element to where the text
// after its last begins.
bool kr_print_imut_elements(kr_fdout *o, yyjson_val *root, const kr_print_style *st, bool more, bool strict) {
    if (!root || !yyjson_is_arr(root)) {
        kr_fail(KIVRANE_ERR_INTERNAL, "internal: not an array");
        return false;
    }
    if (!yyjson_arr_size(root)) return true;
    kr_stretch<yyjson_val> cut = {root, nullptr, 0, 0, (long long)yyjson_arr_size(root), "$", nullptr, 0, nullptr, nullptr};
    cut.more = more;
    return kr_run_stretch<kr_imut_kind>(o, root, cut, st, strict);
}

bool kr_print_imut(kr_fdout *o, yyjson_val *root) { return kr_print_imut_styled(o, root, &kr_minified); }

bool kr_print_str(kr_fdout *o, const char *s, size_t n) {
    if (kr_str_is_plain(s, n)) return kr_put_plain_str(o, s, n);
    if (kr_str_is_utf8(s, n)) return kr_put_escaped_str(o, s, n);
    yyjson_val v;
    kr_val_init_str(&v, s, n);
    return kr_put_by_yyjson(o, &v);
}

int kr_impl_write_fd(int fd, const char *style) {
    kr_err_clear();
    if (!kr_need_doc_read()) return -1;
    kr_print_style st;
    if (!kr_print_style_parse(style, &st)) return -1;
    // A loaded document prints from the reader's form, sorted or not.
    yyjson_val *iroot = kr_doc_imut_root();
    if (!iroot && !kr_doc_make_mut()) return -1;
    kr_fdout o;
    if (!kr_fdout_open(&o, fd)) return -1;
    bool ok = iroot ? kr_print_imut_styled(&o, iroot, &st, true)
                    : kr_print_mut(&o, yyjson_mut_doc_get_root(kr_doc), &st, kr_doc_strings_checked());
    if (!ok || !kr_fdout_flush(&o)) return -1;
    return 0;
}

// The array at path in either form, and the containers on the way to it.
template <typename V>
static bool kr_find_stretch(V *root, V *(*nav)(V *, int, V **), bool (*is_arr)(V *), kr_vec<V *> *trail,
                            kr_stretch<V> *cut, const char *path) {
    if (!trail->reserve((size_t)kr_nsteps + 1)) {
        kr_fail(KIVRANE_ERR_MEMORY, "out of memory");
        return false;
    }
    cut->target = nav(root, INT_MAX, trail->data);
    if (!cut->target) {
        kr_failf(KIVRANE_ERR_NOT_FOUND, "path not found: %s", path);
        return false;
    }
    if (!is_arr(cut->target)) {
        kr_failf(KIVRANE_ERR_TYPE, "path %s: not an array", path);
        return false;
    }
    cut->trail = trail->data;
    cut->ntrail = (size_t)kr_nsteps;
    long long n = (long long)kr_val_len(cut->target);
    if (cut->from < -1 || cut->to < -1 || cut->from > n || cut->to > n ||
        (cut->from >= 0 && cut->to >= 0 && cut->from > cut->to)) {
        kr_failf(KIVRANE_ERR_ARGUMENT, "path %s: bad range %lld to %lld (size %lld)", path, cut->from, cut->to, n);
        return false;
    }
    return true;
}

static yyjson_val *kr_nav_imut_fn(yyjson_val *root, int n, yyjson_val **trail) { return kr_nav(root, n, trail); }
static yyjson_mut_val *kr_nav_mut_fn(yyjson_mut_val *root, int n, yyjson_mut_val **trail) {
    return kr_nav_mut(root, n, trail);
}
static bool kr_is_arr_imut(yyjson_val *v) { return yyjson_is_arr(v); }
#ifndef KR_SIMPLE
static void kr_stretch_began(yyjson_val *target, long long from, yyjson_val *elem) {
    kr_stretch_mark_keep({kr_doc_imut(), target, from, elem}, false);
}
#endif
static bool kr_is_arr_mut(yyjson_mut_val *v) { return yyjson_mut_is_arr(v); }

int kr_impl_write_range_fd(int fd, const char *path, long long from, long long to, const char *style) {
    kr_err_clear();
    if (!kr_need_doc_read() || !kr_parse_path_any(path)) return -1;
    yyjson_val *iroot = kr_doc_imut_root();
    kr_vec<yyjson_val *> itrail;
    kr_vec<yyjson_mut_val *> mtrail;
    yyjson_val *ended = nullptr;
    kr_stretch<yyjson_val> icut = {nullptr, nullptr, 0, from, to, path, nullptr, 0, &ended, nullptr};
    kr_stretch<yyjson_mut_val> mcut = {nullptr, nullptr, 0, from, to, path, nullptr, 0, nullptr, nullptr};
    yyjson_mut_val *mroot = iroot ? nullptr : yyjson_mut_doc_get_root(kr_doc);
    if (iroot ? !kr_find_stretch(iroot, kr_nav_imut_fn, kr_is_arr_imut, &itrail, &icut, path)
              : !kr_find_stretch(mroot, kr_nav_mut_fn, kr_is_arr_mut, &mtrail, &mcut, path))
        return -1;
    kr_print_style st;
    if (!kr_print_style_parse(style, &st)) return -1;
    kr_fdout o;
    if (!kr_fdout_open(&o, fd)) return -1;
    // A stretch starts its walk to element from where an earlier one on
    // this handle ended, or where one on a view of the same loaded form
    // began or ended, instead of at the first element: reaching an element
    // is a chain of dependent loads, one cache miss each (about 130 ns an
    // element of the 30 MB records, a third of printing it), and threads
    // printing pieces of one array would each walk nearly all of it. The
    // loaded form never changes, and a load drops the marks. KR_SIMPLE walks
    // from the first element every time.
#ifndef KR_SIMPLE
    kr_stretch_mark mark;
    if (iroot && from > 0 && kr_stretch_mark_find(icut.target, from, &mark)) {
        icut.at = (yyjson_val *)mark.elem;
        icut.at_index = mark.index;
    }
    if (iroot && from > 0) icut.began = kr_stretch_began;
#endif
    bool ok = iroot ? kr_print_imut_stretch(&o, iroot, icut, &st, true)
                    : kr_print_mut_stretch(&o, mroot, mcut, &st, kr_doc_strings_checked());
#ifndef KR_SIMPLE
    if (ok && iroot && to > 0 && ended) kr_stretch_mark_keep({kr_doc_imut(), icut.target, to, ended}, true);
#endif
    if (!ok || !kr_fdout_flush(&o)) return -1;
    return 0;
}

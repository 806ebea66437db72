// SPDX-License-Identifier: MIT
/*
 * Deterministic generator of benchmark documents. The same kind, seed and
 * size give the same bytes on every machine (no locale, no clock, no libc
 * random numbers: a fixed 64-bit mixer and integer arithmetic only).
 *
 *   gen records [SIZE] [SEED]   an object {"meta":{...},"records":[...]} of
 *                               about SIZE bytes (suffixes k, M, G; default 1M)
 *   gen deep [DEPTH]            arrays and objects alternating DEPTH levels
 *                               deep around one number (default 100000)
 *   gen wide [KEYS] [SEED]      one object of KEYS members (default 100000)
 *
 * The document goes to standard output.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint64_t rng_state;

/* splitmix64: small, fast and the same everywhere */
static uint64_t rnd(void) {
    uint64_t z = (rng_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

static unsigned below(unsigned n) { return (unsigned)(rnd() % n); }

/* ---- output: one growing block, written at the end ---- */

static char *out;
static size_t out_len, out_cap;

static void put(const char *s, size_t n) {
    if (out_len + n > out_cap) {
        size_t cap = out_cap ? out_cap : 1 << 16;
        while (cap < out_len + n) cap *= 2;
        out = realloc(out, cap);
        if (!out) {
            fputs("gen: out of memory\n", stderr);
            exit(1);
        }
        out_cap = cap;
    }
    memcpy(out + out_len, s, n);
    out_len += n;
}

static void puts_(const char *s) { put(s, strlen(s)); }

static void putf(const char *fmt, long long a, long long b) {
    char tmp[64];
    int n = snprintf(tmp, sizeof tmp, fmt, a, b);
    put(tmp, (size_t)n);
}

/* A decimal real with the given number of fraction digits, built from
 * integers so that no floating-point printing is involved. */
static void put_real(long long whole, unsigned frac, int digits) {
    char tmp[64];
    int n = snprintf(tmp, sizeof tmp, "%s%lld.%0*u", whole < 0 ? "-" : "", whole < 0 ? -whole : whole, digits, frac);
    put(tmp, (size_t)n);
}

/* ---- vocabulary ---- */

static const char *const words[] = {
    "alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet",
    "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo", "sierra", "tango",
    "uniform", "victor", "whiskey", "xray", "yankee", "zulu", "amber", "basalt", "cedar", "dune",
};
#define NWORDS (sizeof words / sizeof words[0])

/* Pieces of long strings: plain words, raw UTF-8 (two, three and four byte
 * sequences) and JSON escapes of every kind. */
static const char *const pieces[] = {
    "the", "quick", "report", "on", "weather", "in", "Zürich", "and", "Kraków", "café",
    "naïve", "東京", "данные", "ελληνικά", "😀", "→", "a \\\"quoted\\\" word", "tab\\there",
    "line\\nbreak", "back\\\\slash", "\\u00e9t\\u00e9", "\\u2603", "\\ud83d\\ude00", "slash\\/ok",
    "ctrl\\u0001", "100%", "<tag>", "semi;colon", "comma,inside", "x",
};
#define NPIECES (sizeof pieces / sizeof pieces[0])

static const char *const units[] = {"cm", "mm", "in", "m"};
static const char *const colours[] = {"red", "green", "blue", "black", "white", "grey", "cyan", "ochre"};

static void put_long_string(unsigned nwords) {
    put("\"", 1);
    for (unsigned i = 0; i < nwords; i++) {
        if (i) put(" ", 1);
        puts_(pieces[below(NPIECES)]);
    }
    put("\"", 1);
}

/* One record: every JSON type, short and long strings, a small object and
 * a small array, and members that come and go (note, extra). */
static void put_record(long long id) {
    putf("{\"id\":%lld,\"name\":\"", id, 0);
    puts_(words[below(NWORDS)]);
    putf(" %lld\",\"price\":", below(1000), 0);
    put_real(below(1000), below(100), 2);
    putf(",\"qty\":%lld,\"delta\":%lld", below(500), (long long)below(2000000) - 1000000);
    puts_(",\"ratio\":");
    put_real(0, below(1000000000), 9);
    if (below(8) == 0) putf("e-%lld", 1 + below(12), 0);
    puts_(below(2) ? ",\"active\":true" : ",\"active\":false");
    puts_(",\"note\":");
    if (below(3) == 0)
        puts_("null");
    else
        put_long_string(3 + below(20));
    puts_(",\"tags\":[");
    unsigned ntags = below(4);
    for (unsigned i = 0; i < ntags; i++) {
        if (i) put(",", 1);
        put("\"", 1);
        puts_(colours[below(8)]);
        put("\"", 1);
    }
    puts_("],\"dims\":{\"w\":");
    put_real(below(100), below(10), 1);
    puts_(",\"h\":");
    putf("%lld,\"unit\":\"", below(300), 0);
    puts_(units[below(4)]);
    puts_("\"}");
    if (below(10) == 0) putf(",\"extra\":{\"big\":%lld,\"flag\":null}", (long long)(rnd() >> 1), 0);
    puts_("}");
}

static size_t parse_size(const char *s, size_t dflt) {
    if (!s) return dflt;
    char *end;
    double v = strtod(s, &end);
    if (end == s || v <= 0) {
        fprintf(stderr, "gen: bad size: %s\n", s);
        exit(2);
    }
    switch (*end) {
    case 'k': case 'K': v *= 1e3; break;
    case 'm': case 'M': v *= 1e6; break;
    case 'g': case 'G': v *= 1e9; break;
    default: break;
    }
    return (size_t)v;
}

static void gen_records(size_t size, uint64_t seed) {
    rng_state = seed;
    /* Records first, into the block after a reserved head, so that the
     * metadata can carry the record count. */
    char *body;
    size_t body_len;
    long long n = 0;
    puts_("[");
    while (out_len + 200 < size || n == 0) {
        if (n) put(",", 1);
        put_record(++n);
    }
    puts_("]");
    body = out;
    body_len = out_len;
    out = NULL;
    out_len = out_cap = 0;
    puts_("{\"meta\":{\"generator\":\"kivrane bench\",\"version\":1,");
    putf("\"seed\":%lld,\"count\":%lld,", (long long)seed, n);
    puts_("\"created\":\"2026-01-01T00:00:00Z\",\"title\":\"Mesures \\u00e0 Z\\u00fcrich \\u2014 東京\","
          "\"empty\":{},\"none\":[]},\"records\":");
    put(body, body_len);
    puts_("}");
    free(body);
}

static void gen_deep(size_t depth) {
    for (size_t i = 0; i < depth; i++) puts_(i % 2 ? "{\"k\":" : "[");
    puts_("0");
    for (size_t i = depth; i-- > 0;) puts_(i % 2 ? "}" : "]");
}

static void gen_wide(size_t keys, uint64_t seed) {
    rng_state = seed;
    puts_("{");
    for (size_t i = 0; i < keys; i++) {
        if (i) put(",", 1);
        putf("\"k%07lld\":", (long long)i, 0);
        switch (below(4)) {
        case 0: putf("%lld", below(100000), 0); break;
        case 1: put("\"", 1); puts_(words[below(NWORDS)]); put("\"", 1); break;
        case 2: puts_(below(2) ? "true" : "null"); break;
        default: put_real(below(1000), below(1000), 3); break;
        }
    }
    puts_("}");
}

int main(int argc, char **argv) {
    const char *kind = argc > 1 ? argv[1] : "";
    const char *a = argc > 2 ? argv[2] : NULL;
    uint64_t seed = argc > 3 ? strtoull(argv[3], NULL, 10) : 1;
    if (!strcmp(kind, "records"))
        gen_records(parse_size(a, 1000000), seed);
    else if (!strcmp(kind, "deep"))
        gen_deep(parse_size(a, 100000));
    else if (!strcmp(kind, "wide"))
        gen_wide(parse_size(a, 100000), seed);
    else {
        fputs("usage: gen records [SIZE] [SEED] | gen deep [DEPTH] | gen wide [KEYS] [SEED]\n", stderr);
        return 2;
    }
    if (fwrite(out, 1, out_len, stdout) != out_len || fflush(stdout) != 0) {
        fputs("gen: write failed\n", stderr);
        return 1;
    }
    free(out);
    return 0;
}

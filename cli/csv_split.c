// SPDX-License-Identifier: MIT
/* Where a CSV text may be cut into pieces that read as it does: at the
 * start of a record, quotes followed as the library's reader follows them.
 *
 * A field whose first byte is a double quote is quoted up to a single
 * double quote (a doubled one stands for one), line ends and commas
 * included; bytes after the closing quote, and a quote inside an unquoted
 * field, are plain. A record ends at a line end (LF, CR or CRLF) outside
 * quotes. So the reader is a machine of six states, and where a stretch of
 * the text takes each state to can be worked out without knowing the state
 * it starts in: the stretches are worked out side by side, then chained. */
#include <pthread.h>
#include <string.h>

#include "cli.h"

/* The state after byte c of a plain run (anything but a quote), from any
 * state but CSV_QUOTED. */
static int after_plain(unsigned char c, unsigned char delim) {
    return c == delim ? CSV_FIELD : c == '\n' ? CSV_RECORD : c == '\r' ? CSV_CR : CSV_BARE;
}

static int csv_step(int s, unsigned char c, unsigned char delim) {
    if (s == CSV_QUOTED)
        return c == '"' ? CSV_QUOTE2 : CSV_QUOTED;
    if (c == '"') /* opens a field at its start, stays plain inside one, or is doubled */
        return s == CSV_BARE ? CSV_BARE : CSV_QUOTED;
    return after_plain(c, delim);
}

/* A stretch takes the six states to six states: one of the few such maps
 * that bytes can make (33), each named by a number, so that a stretch is
 * read with one step of a table a byte, whatever it holds. */
#define MAX_MAPS 64
enum { B_OTHER, B_QUOTE, B_COMMA, B_LF, B_CR, B_CLASSES };
static unsigned char maps[MAX_MAPS][CSV_STATES];
static unsigned char next_map[MAX_MAPS][8]; /* by the byte's class */
#ifndef KR_SIMPLE
static unsigned char then_map[MAX_MAPS][MAX_MAPS]; /* the map of a stretch and then another */
#endif
static unsigned char comma_classes[256]; /* by byte, for the comma */
static int nmaps;
static pthread_once_t built = PTHREAD_ONCE_INIT;

static int map_id(const unsigned char *m) {
    for (int i = 0; i < nmaps; i++)
        if (!memcmp(maps[i], m, CSV_STATES))
            return i;
    if (nmaps == MAX_MAPS)
        return -1;
    memcpy(maps[nmaps], m, CSV_STATES);
    return nmaps++;
}

/* Every map bytes can make, from the one that changes nothing. */
static void build_maps(void) {
    static const unsigned char sample[B_CLASSES] = {'x', '"', ',', '\n', '\r'};
    comma_classes['"'] = B_QUOTE;
    comma_classes[','] = B_COMMA;
    comma_classes['\n'] = B_LF;
    comma_classes['\r'] = B_CR;
    unsigned char m[CSV_STATES];
    for (int i = 0; i < CSV_STATES; i++)
        m[i] = (unsigned char)i;
    map_id(m);
    for (int at = 0; at < nmaps; at++)
        for (int c = 0; c < B_CLASSES; c++) {
            for (int i = 0; i < CSV_STATES; i++)
                m[i] = (unsigned char)csv_step(maps[at][i], sample[c], ',');
            int id = map_id(m);
            next_map[at][c] = (unsigned char)(id < 0 ? 0 : id); /* never: 33 are all there are */
        }
#ifndef KR_SIMPLE
    /* Bytes make every map there is, so a stretch and then another make
     * one of them too. */
    for (int a = 0; a < nmaps; a++)
        for (int b = 0; b < nmaps; b++) {
            for (int i = 0; i < CSV_STATES; i++)
                m[i] = maps[b][maps[a][i]];
            int id = map_id(m);
            then_map[a][b] = (unsigned char)(id < 0 ? 0 : id);
        }
#endif
}

unsigned long long csv_map(const char *s, size_t from, size_t to, char delimiter, unsigned char map[CSV_STATES]) {
    pthread_once(&built, build_maps);
    /* The maps are the delimiter's whatever byte it is: the table of classes
     * names it. */
    unsigned char class_of[256];
    memcpy(class_of, comma_classes, sizeof class_of);
    class_of[','] = B_OTHER;
    class_of[(unsigned char)delimiter] = B_COMMA;
    const unsigned char *p = (const unsigned char *)s + from, *end = (const unsigned char *)s + to;
    unsigned id = 0;
    unsigned long long ends = 0; /* LF and CR bytes */
#ifndef KR_SIMPLE
    /* Each step waits for the one before (a load from the table), so the
     * stretch is read as four quarters side by side, their maps then
     * joined: four steps in flight instead of one. On the 21.6 MB records'
     * CSV this pass went from 14.6% of from-csv -j 8's samples to 5.5%. */
    size_t q = (size_t)(end - p) / 4;
    const unsigned char *p1 = p + q, *p2 = p1 + q, *p3 = p2 + q;
    unsigned id1 = 0, id2 = 0, id3 = 0;
    for (size_t k = 0; k < q; k++) {
        unsigned c0 = class_of[p[k]], c1 = class_of[p1[k]], c2 = class_of[p2[k]], c3 = class_of[p3[k]];
        id = next_map[id][c0];
        id1 = next_map[id1][c1];
        id2 = next_map[id2][c2];
        id3 = next_map[id3][c3];
        ends += (c0 >= B_LF) + (c1 >= B_LF) + (c2 >= B_LF) + (c3 >= B_LF);
    }
    for (p = p3 + q; p < end; p++) {
        id3 = next_map[id3][class_of[*p]];
        ends += class_of[*p] >= B_LF;
    }
    id = then_map[then_map[then_map[id][id1]][id2]][id3];
#else
    for (; p < end; p++) {
        id = next_map[id][class_of[*p]];
        ends += class_of[*p] >= B_LF;
    }
#endif
    memcpy(map, maps[id], CSV_STATES);
    return ends;
}

size_t csv_record_start(const char *s, size_t len, size_t from, int state, char delimiter) {
    size_t p = from;
    /* A record starts after a line end outside quotes (a CR and the LF after
     * it being one); blank lines after it belong to the piece before. */
    while (!(state == CSV_RECORD || (state == CSV_CR && (p >= len || s[p] != '\n')))) {
        if (p >= len)
            return len;
        state = csv_step(state, (unsigned char)s[p++], (unsigned char)delimiter);
    }
    while (p < len && (s[p] == '\n' || s[p] == '\r'))
        p++;
    return p;
}

unsigned long long csv_lines(const char *s, size_t len) {
    /* As the reader counts them: a CR, and an LF not right after a CR. */
    unsigned long long n = 0;
    for (size_t i = 0; i < len; i++)
        n += s[i] == '\r' || (s[i] == '\n' && (i == 0 || s[i - 1] != '\r'));
    return n;
}

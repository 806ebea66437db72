// Declarations shared by the CSV, flatten, search and statistics sources.
#ifndef KIVRANE_VIEWS_H
#define KIVRANE_VIEWS_H

#include "core.h"

// ---- an explicit-stack walk over an immutable value ----

// Documents may nest far deeper than the call stack allows, so every walk of
// these views runs on a heap stack of open containers. A walker yields the
// members of each container in document order, depth first; after the last
// member it yields the container once more with close set, for walks that
// need to know where a container ends. (The names are this header's own:
// another record of the same name elsewhere in the library would silently
// break kr_vec's shared template code.)
struct kr_view_frame {
    yyjson_val *ctn;  // the open container
    yyjson_val *next; // its next member (the key in an object)
    size_t left;      // members not yet yielded
    size_t index;     // index of the next member
    size_t mark;      // the caller's note for this container (a path length)
};

struct kr_view_item {
    yyjson_val *key;  // the member's key in an object, else NULL
    yyjson_val *val;  // the member (or, with close, the container that ends)
    size_t index;     // the member's index within its container
    size_t level;     // nesting level of val, the walk's root being 1
    size_t mark;      // the mark of val's container
    bool close;       // val is a container whose members have all been yielded
};

struct kr_view_walker {
    kr_vec<kr_view_frame> stack;

    // Opens a container so that its members are yielded next; false when
    // memory for the stack runs out. Scalars are not opened (true).
    bool enter(yyjson_val *val, size_t mark) {
        if (!yyjson_is_ctn(val)) return true;
        size_t n = unsafe_yyjson_get_len(val);
        return stack.push({val, n ? unsafe_yyjson_get_first(val) : nullptr, n, 0, mark});
    }

    // The next member or close; false when every opened container has ended.
    bool next(kr_view_item *it) {
        if (!stack.len) return false;
        kr_view_frame &f = stack.back();
        it->mark = f.mark;
        if (!f.left) {
            it->key = nullptr;
            it->val = f.ctn;
            it->index = 0;
            it->level = stack.len;
            it->close = true;
            stack.len--;
            return true;
        }
        bool obj = yyjson_is_obj(f.ctn);
        it->key = obj ? f.next : nullptr;
        it->val = obj ? f.next + 1 : f.next;
        it->index = f.index++;
        it->level = stack.len + 1;
        it->close = false;
        f.left--;
        f.next = f.left ? unsafe_yyjson_get_next(it->val) : nullptr;
        return true;
    }
};

// ---- CSV (csv.cpp) ----

#define KR_CSV_MAX_COLUMNS 256
#define KR_CSV_FIELD_SIZE 256

// Reads the field at *pos into out (KR_CSV_FIELD_SIZE bytes, NUL-terminated,
// longer fields cut), moves *pos past the field and its terminator and
// returns the new position. At the end of the text it gives empty fields.
const char *kr_csv_field(const char **pos, char *out);

// ---- flatten (flatten.cpp) ----

#define KR_MAX_FLAT 10000

extern "C" {
typedef struct kr_flat_entry {
    char path[KR_PATH_SIZE];
    yyjson_val *val;
} kr_flat_entry;

extern kr_flat_entry kr_flatlist[KR_MAX_FLAT];
extern int kr_nflat;
}

// Appends the leaves below value to kr_flatlist, prefix being value's path.
// false when memory for the walk runs out (no message written).
bool kr_flatten_walk(const char *prefix, yyjson_val *value);

// ---- search (search.cpp) ----

#define KR_MAX_HITS 10000

extern "C" {
typedef struct kr_hit {
    char path[KR_PATH_SIZE];
    char key[KR_KEY_SIZE];
    char value[KR_PATH_SIZE];
} kr_hit;

extern kr_hit kr_hits[KR_MAX_HITS];
extern int kr_nhits;
}

// What a search matches: keys, string values, or both.
struct kr_search_opts {
    const char *pattern;
    bool keys;
    bool values;
};

// Appends the hits below value to kr_hits, path being value's path.
// false when memory for the walk runs out (no message written).
bool kr_search_walk(yyjson_val *value, const char *path, const kr_search_opts *opts);

// ---- statistics (stats.cpp) ----

extern "C" {
typedef struct kr_stats_counts {
    uint64_t keys, numbers, strings, arrays, objects, depth;
} kr_stats_counts;

extern char kr_stats[1024];
}

// The length of a value's minified text as yyjson writes it (flags 0), and
// whether yyjson can write it at all (no NaN, no invalid UTF-8).
struct kr_stats_size {
    uint64_t bytes;
    bool writable;
};

// Adds the counts of value and everything below it, value sitting at level,
// and, when size is not NULL, the length of its minified text. value must be
// a value of an immutable document. false when memory for the walk runs out.
bool kr_stats_walk2(yyjson_val *value, uint64_t level, kr_stats_counts *counts, kr_stats_size *size);

#endif

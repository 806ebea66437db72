// SPDX-License-Identifier: MIT
// The streaming JSON printer: values written to a descriptor as they are
// walked, in the very bytes yyjson's writer gives, with memory in proportion
// to the nesting depth and the largest scalar, never to the output.
#ifndef KIVRANE_PRINT_H
#define KIVRANE_PRINT_H

#include "output.h"
#include "fdout.h"

// How a document is printed; see json_write_fd in kivrane_stream.h for the
// style words that set it.
struct kr_print_style {
    bool pretty = true;     // one member or element per line; false: no white space
    bool sort_keys = false; // members of every object in byte order of their keys
    int indent = 4;         // spaces per level when pretty and not tab (0 to 8)
    bool tab = false;       // one tab per level instead of spaces
    bool newline = false;   // a line feed after the text
};

// Reads a style text (NULL: the defaults) into *st. false with one message
// naming the word at fault.
bool kr_print_style_parse(const char *style, kr_print_style *st);

// Writes a mutable value (the current document's root, say) in style st,
// including the final line feed when st asks for one. Iterative: any depth.
// false with one message when a write fails, a value cannot be written (a
// number that is not finite, a string that is not UTF-8: "cannot write JSON:
// REASON") or memory runs out.
// strict: every string is known to be UTF-8 (kr_doc_strings_checked), so
// none is checked again.
bool kr_print_mut(kr_fdout *o, yyjson_mut_val *root, const kr_print_style *st, bool strict = false);

// The same for an immutable value, minified: the values of rows.
bool kr_print_imut(kr_fdout *o, yyjson_val *root);
// The same in any style. strict says that root lies in the loaded document
// in its reader's form (kr_doc_imut), which the library read strictly and
// nobody can have changed: its strings are then not checked for UTF-8 again.
bool kr_print_imut_styled(kr_fdout *o, yyjson_val *root, const kr_print_style *st, bool strict = false);

// One stretch of a whole print in some style, cut where elements of one
// array begin: from the start of element from (or of the whole print, for
// -1) to the start of element to (or the print's end, for -1), element len
// "beginning" where the text after the last one does (the line end before
// the closing bracket, when pretty). Consecutive stretches join into the
// whole print, so pieces of one large array can be printed apart.
template <typename V> struct kr_stretch {
    V *target;           // the array
    V **trail;           // the containers the path to it goes through, root first
    size_t ntrail;
    long long from, to;  // -1 <= from, to <= the array's length; from <= to unless one is -1
    const char *path;    // the path that names the array, for messages
    // Where an earlier stretch of the same target ended: element at_index is
    // at (NULL: none known), so that a stretch from there on starts its walk
    // there. The element where this one ends is handed back in *ended (with
    // to >= 0; NULL when it ends at the array's end).
    V *at;
    long long at_index;
    V **ended;
    // Told the element it begins at (with from >= 0) before anything is
    // printed, so that stretches on other threads can start from there.
    void (*began)(V *target, long long from, V *elem);
    // Elements were written before this stretch (one print written a batch
    // of elements at a time): its first follows a comma even at from 0.
    bool more = false;
};

// Writes that stretch of root's print in style st (the rest as for
// kr_print_mut and kr_print_imut_styled); the trailing line feed only with
// the print's end. Iterative: any depth. Nothing is walked outside the
// stretch but the members before the path's containers (they are passed
// over, not printed). false with one message, also "path PATH: not printed
// with sort-keys (...)" when the path goes through a key that sort-keys
// collapses to a later member of the same key.
bool kr_print_imut_stretch(kr_fdout *o, yyjson_val *root, const kr_stretch<yyjson_val> &cut, const kr_print_style *st,
                           bool strict);
bool kr_print_mut_stretch(kr_fdout *o, yyjson_mut_val *root, const kr_stretch<yyjson_mut_val> &cut,
                          const kr_print_style *st, bool strict);

// The elements of the array root in style st, as kr_print_imut_styled
// writes them inside it, with neither its brackets, nor the line end before
// its closing bracket, nor st's line feed: one array printed a batch of
// elements at a time. more: elements were written before, so the first one
// follows a comma. An empty array writes nothing. strict: as above, every
// string known to be UTF-8.
bool kr_print_imut_elements(kr_fdout *o, yyjson_val *root, const kr_print_style *st, bool more, bool strict);

// Writes n bytes of text as one JSON string, exactly as yyjson writes a string
// value holding them (quotes, escapes; non-ASCII as it is). false as above.
bool kr_print_str(kr_fdout *o, const char *s, size_t n);

#endif

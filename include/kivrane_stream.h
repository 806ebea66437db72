// SPDX-License-Identifier: MIT
/*
 * kivrane_stream: the uncapped routes. Everything the capped entry points of
 * kivrane.h return through fixed tables or the 64 MiB output buffer, written
 * instead to an open file descriptor (or a file) as it is produced, with no
 * row cap and no cut.
 *
 * The rules of kivrane.h hold here too: 0 on success and -1 on failure, or a
 * count (long long) that is -1 on failure; after a failure json_last_error()
 * says why. The routes write to the descriptor as they go, so after a failure
 * the descriptor may hold part of the output; a route never closes the
 * descriptor it was given. A write that fails (a full disk, a closed pipe)
 * stops the route at once with "write failed: REASON"; a closed pipe never
 * raises SIGPIPE in the host.
 *
 * Rows are written as JSON Lines: one JSON object per line, each ending in a
 * line feed, its fields the fields of the capped table, its values JSON
 * values, its paths written so that json_get_long_path and json_get_fd can
 * read them back (a key that a plain .key step cannot name is written as a
 * quoted step, ["a.b"]).
 */
#ifndef KIVRANE_STREAM_H
#define KIVRANE_STREAM_H

#include "kivrane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the document in ------------------------------------------------------ */

/* Loads the current document from everything fd yields from its current
 * position to its end (a file, a pipe, standard input); the descriptor is
 * neither closed nor rewound. The whole input is the text: a NUL byte in it
 * fails with "NUL byte at offset N (not a text)" instead of ending the text
 * early, and the reading stops at it (a stream with no end, /dev/zero say,
 * fails at its first block, not when memory runs out). A regular file is read at once and parsed in place, so the text is
 * never copied whole; memory: the input, plus the document. 0 on success; -1
 * with "read failed: REASON", "out of memory" or the parse error of
 * json_parse ("parse error: MSG (line L col C)"); on failure the previous
 * document stays current. */
KR_API int json_parse_fd(int fd);

/* json_parse_fd with the flags of json_parse_opts: KIVRANE_PARSE_EXACT_NUMBERS
 * keeps every number no double or 64-bit integer holds as written, and the
 * document keeps that choice; KIVRANE_PARSE_BOM, _COMMENTS and _JSON5 read
 * those dialects (see json_parse_opts). -1 also with
 * "unknown flags: N" (checked first). */
KR_API int json_parse_fd_opts(int fd, int flags);

/* json_validate on everything fd yields from its current position to its
 * end: the same rules, report (json_validate_report_json), return value and
 * messages as json_validate gives for those bytes, with no copy of a regular
 * file's text (it is read once and checked in place; a pipe's is checked
 * from a copy). The whole input is the text: a NUL byte in it fails with
 * "NUL byte at offset N (not a text)" instead of ending the text early, the
 * reading stopping at it as json_parse_fd's does. -1 also with "read failed: REASON" or "out of memory"; after those three no
 * report is produced ("[]"). The descriptor is neither closed nor rewound;
 * the current document is not touched. Memory: the input, plus yyjson's
 * values of it. */
KR_API int json_validate_fd(int fd);

/* ---- the document out ---------------------------------------------------- */

/* Writes the current document to the open descriptor fd, in the printing
 * style that style names, as it is walked: the counterpart of json_format
 * with no 64 MiB ceiling. 0 on success; -1 on failure.
 *
 * style: NULL for the default (pretty, four spaces), or words separated by
 * commas, each at most once in effect:
 *   "pretty"     one member or element per line, ": " after each key (default)
 *   "minify"     no white space at all
 *   "sorted"     json_format's third form: "minify" with "sort-keys"
 *   "sort-keys"  the keys of every object in byte order (a shorter key before
 *                a longer one it begins); members with equal keys collapse to
 *                the last of them in document order; arrays keep their order
 *   "indent=N"   N spaces per level, N from 0 to 8 (pretty only)
 *   "tab"        one tab per level (pretty only)
 *   "newline"    a line feed after the text
 * e.g. "pretty,sort-keys,indent=2", "pretty,tab", "minify,newline".
 * A single word of json_format ("pretty", "minify", "sorted") gives exactly
 * json_format's text for that mode, byte for byte, with no line feed at the
 * end (add "newline" for one). "sort-keys" with "pretty" is the pretty layout
 * of the "sorted" document. Non-ASCII and "/" are written as they are.
 *
 * Messages, in checking order: "no document loaded";
 * "unknown style word: WORD (use pretty|minify|sorted|sort-keys|indent=0..8|tab|newline)"
 * (also for an empty word, as in "" or "pretty,");
 * "bad indent: WORD (use indent=0 to indent=8)";
 * "style words conflict: WORD and WORD" (pretty with minify or sorted, indent
 * or tab with minify or sorted, two different indents, indent with tab);
 * "bad file descriptor: FD" (a negative fd, or one not open); "write failed: REASON" (a full
 * disk, a closed pipe: the route stops at once, SIGPIPE is not raised);
 * "cannot write JSON: REASON" (a value yyjson refuses to write, such as a
 * number that is not finite or a string that is not UTF-8: json_format fails
 * on it too, with no message); "out of memory".
 * After a failure fd may hold the part written so far. fd is not closed.
 *
 * Memory: a 256 KiB write buffer, one record per open container on the way
 * down (any depth: 40 bytes a level, 40 MB at 1,000,000 levels), and for
 * "sort-keys" one pointer pair per member of each open object (no copy of
 * the document).
 * Strings of any length are written in place, escapes and all. The document
 * is not changed. Pretty output grows with the square
 * of the depth (each line is indented); "indent=0" keeps it linear, and
 * json_printed_size measures a form before it is written. */
KR_API int json_write_fd(int fd, const char *style);

/* Writes one stretch of what json_write_fd(fd, style) writes, cut where
 * elements of the array at path begin, so that pieces of a large array can
 * be printed apart (by several threads, each on its own kivrane_doc_view of
 * the document: kivrane_doc.h) and joined. The stretch runs from where
 * element from begins to where element to begins; element N, N being the
 * array's size, "begins" where the text after its last element does (the
 * line end before "]" when pretty), and -1 is the start of the whole text
 * as from and its end as to. An element begins with the comma before it
 * and, when pretty, the line end and indent before it. So for an array of
 * size N at path,
 *   (-1, 0) + (0, K) + (K, N) + (N, -1)
 * are the very bytes of json_write_fd for any 0 <= K <= N, in every style
 * (indent, tab, sort-keys; the line feed of "newline" ends the stretch that
 * ends at -1); (-1, -1) is the whole text. Each stretch is written as it is
 * walked, and nothing outside it is walked but the members before each
 * step of the path (passed over, not printed), and the elements before
 * from. path: the grammar of json_get_long_path (no bound on the steps); a
 * repeated key names its first member, as there.
 * 0 on success; -1 on failure. Messages, in checking order:
 * "no document loaded"; the path messages and "path not found: PATH" of
 * json_get_long_path; "path PATH: not an array";
 * "path PATH: bad range F to T (size N)" (from or to below -1 or past
 * N, or from after to when neither is -1); the style messages of
 * json_write_fd; "path PATH: not printed with sort-keys (a later member has
 * its key)" (sort-keys keeps the last of the members with one key, and the
 * path goes through an earlier one); then the descriptor, write, JSON and
 * memory messages of json_write_fd. After a failure fd may hold the part
 * written so far; fd is not closed. Memory and depth as json_write_fd. The
 * document is not changed. */
KR_API int json_write_range_fd(int fd, const char *path, long long from, long long to, const char *style);

/* Writes the value at path in the current document to fd in the printing
 * style that style names (NULL: pretty, four spaces; the words of
 * json_write_fd, e.g. "minify,newline" for json_get's text and a line feed):
 * the counterpart of json_get with no 64 MiB ceiling, and like
 * json_get_long_path with no bound on the path's steps or keys. 0 on
 * success; -1 on failure. Messages, in checking order:
 * "no document loaded"; a path message and "path not found: PATH" as
 * json_get_long_path's; the style messages of
 * json_write_fd; then its descriptor, write, JSON and memory messages
 * ("out of memory (deep copy)" when "sort-keys" needs the document's
 * editable form and it cannot be made). After
 * a failure fd may hold the part written so far; fd is not closed. Memory
 * and depth as json_write_fd, for the value's subtree. The document is not
 * changed. */
KR_API int json_get_fd(int fd, const char *path, const char *style);

/* The number of bytes json_get_fd(fd, path, style) would write, counted by
 * the same walk with nothing written anywhere, so that a host can refuse an
 * output before any of it is written (a pretty form grows with the square of
 * the depth: 6 MB nested 1,000,000 levels deep prints as 81 GB with tabs).
 * path "$" counts the whole document, the bytes json_write_fd and
 * json_save_file write in that style. With at_most -1 the figure is the exact
 * size. With a bound (at_most 0 or more) the figure answers whether the form
 * fits in at_most bytes: above at_most when it does not (the count stops
 * soon after passing it, so it costs no more than writing at_most bytes
 * would), else at most at_most and not below the size: the exact size, or,
 * where a loaded document's text size, number of values and depth bound the
 * form within at_most already, that bound, with no walk at all.
 * -1 on failure, with the messages of json_get_fd but those of a descriptor
 * or a write. The document is not changed; memory and depth as json_get_fd. */
KR_API long long json_printed_size(const char *path, const char *style, long long at_most);

/* Saves the current document to the file at path, atomically: the text goes
 * to a temporary file ".NAME.XXXXXXXX.tmp" (NAME: the target's name, at
 * most 200 bytes of it) in the target's own folder, is
 * flushed to the disk (fsync), and is renamed over the target, so the file
 * holds either the old text or the whole new one, never a part. A symbolic
 * link is followed and the file it names is replaced (the link stays); an
 * existing target keeps its mode, its access-control list, its extended
 * attributes and, where the caller may set them, its owner and group (a
 * target with other hard links is replaced by a new file: the other names
 * keep the old text). While an existing target's new text is written, the
 * temporary file is open to its owner alone (mode 0600); it gets the
 * target's rights only when the text is complete, just before the rename.
 * A new file gets the mode 0666 less the umask (and the folder's default
 * access-control list). On any failure the temporary file is removed and the target is as
 * it was. style as for json_write_fd; the same text is written. 0 on
 * success; -1 on failure.
 *
 * Messages, in checking order: "no document loaded"; "null path";
 * "empty file path"; the style messages of json_write_fd;
 * "cannot save to PATH: REASON" (a folder missing or not writable, a target
 * that is not a regular file, a loop of links; REASON names what failed:
 * "cannot create a temporary file beside it: Permission denied",
 * "cannot keep its mode: ...", "cannot keep its access-control list: ...",
 * "cannot keep its extended attribute NAME: ...", "cannot read its extended
 * attributes: ...", "fsync: ...", "rename: ..."; a right or attribute that
 * cannot be kept fails the save before the target is replaced);
 * "write failed: REASON";
 * "cannot write JSON: REASON"; "out of memory". Memory as json_write_fd. */
KR_API int json_save_file(const char *path, const char *style);

/* Removes the temporary file of every json_save_file (and kivrane_save_file,
 * on any document) in progress; the targets stay as they were. Up to 16
 * saves at once are known to it; one beyond those keeps its temporary file
 * when interrupted. Async-signal-safe (it only calls unlink),
 * for a host's SIGINT or SIGTERM handler that exits afterwards. If the handler
 * returns instead, the interrupted save fails with "cannot save to PATH:
 * rename: No such file or directory" and the target is untouched. */
KR_API void json_save_cleanup(void);

/* ---- rows as JSON Lines ---------------------------------------------------- */

/* The row routes below give every row that their capped counterpart would
 * put in its table, in the same order, with nothing cut and no row cap. Each
 * row is one line: a JSON object with the table's field names in the table's
 * order, then a line feed. Fields that hold plain texts in the table (path,
 * type, key) are JSON strings; fields that hold JSON texts (values) are JSON
 * values, and null where the table has an empty text for "no value".
 * Wherever the capped call fills its table without reaching its row limit or
 * cutting a text, and no key on a path needs quoting, the rows hold exactly
 * the table's fields.
 *
 * Paths are "$"-rooted and whole. A key step is ".key" when a plain step can
 * name the key (one or more bytes, none of them '.', '[', a control byte
 * below 0x20 or DEL), else the quoted step ["key"] with the key written as a
 * JSON string (control bytes and DEL as escapes, so a path stays on one line
 * and holds no tab), so that every path, whatever bytes its keys hold and
 * however long they are, reads back through json_get_long_path and
 * json_get_fd to the value of its row; json_get, json_set and json_delete
 * read it too while it keeps their bounds (keys of at most 511 bytes, at
 * most 256 steps). The table's paths instead write keys as they stand, cut
 * at a NUL byte.
 *
 * Result: the number of rows written, or -1 on failure. The checks of the
 * capped call come first, with its messages; then "bad file descriptor: FD";
 * then, while rows are written, "write failed: REASON" (a full disk, a closed
 * pipe: the route stops at once), "cannot write JSON: REASON" (a value in the
 * document that yyjson refuses, such as a non-finite number put in through
 * kr_doc_mut; the capped table shows such a value as "" instead), or
 * "out of memory". After a failure fd may hold the rows written so far, the
 * last perhaps in part. fd is never closed. None of these routes touch the
 * capped tables or the output buffer, and none change the document.
 *
 * Memory: the document's read-only snapshot (as for the capped call), a
 * 256 KiB write buffer, the walk's stack (in proportion to the depth) and the
 * path of the current row; values are written as they are walked, so no row
 * is ever held whole. */

/* Query results, as json_query finds them: {"path":"$...","value":VALUE} per
 * result, every result (json_query keeps the first 4,000) with its value
 * whole (json_query_field cuts at 12,287 bytes) and its path whole (the table
 * leaves out steps beyond 4,095 bytes). Messages: those of json_query ("empty
 * query", "no document loaded", "query: ..."), then the row messages above.
 * Memory: a program of one stage (steps, filters, length) writes each result
 * as its walk reaches it; in a pipeline (stages joined by '|', or map) every
 * stage but the last keeps its value set (a pointer and a path per value),
 * and map builds the arrays it returns, as json_query does. */
KR_API long long json_query_fd(int fd, const char *query);

/* JSONPath as RFC 9535 defines it, beside the query language above (which
 * it shares nothing with): {"path":"$['a'][0]","value":VALUE} per node of
 * the nodelist, in the nodelist's order, every node with its value whole and
 * its normalized path as the RFC writes it: $ then ['name'] for a member
 * (\b \f \n \r \t \' \\ escaped by name, other control characters as
 * \u00xx, everything else as it is) and [N] for an element, N from 0. The
 * path is the row's "path" string (so a backslash appears doubled in the
 * JSON text); read as a JSONPath it selects exactly that node.
 *
 * The whole RFC: $, .name .* [..] with several selectors ('name' "name"
 * with the RFC's escapes, *, indexes from the end as -1, slices
 * start:end:step with the RFC's defaults and bounds), .. in every form,
 * filters [?...] with @ and $, comparisons (== != < <= > >=), && || ! and
 * parentheses, existence tests, and the functions length(), count(),
 * match(), search() and value() with their types checked when the text is
 * read. match() and search() take I-Regexp (RFC 9485) patterns; a pattern
 * that is not one makes them false (the RFC's rule); they run in time
 * linear in the text whatever the pattern. Whitespace is allowed where the
 * RFC allows it and nowhere else (not before the $ nor after the last
 * segment). Members of an object come in document order; a name selects the
 * first member of that name.
 *
 * Result: the number of rows written, or -1. Messages, in checking order:
 * "jsonpath: no expression" (expr NULL); a refused expression, nothing
 * written then, as "jsonpath: WHAT at offset N" (N in bytes from 0), WHAT
 * being one of: not valid UTF-8; expected '$'; whitespace not allowed here;
 * unexpected 'C' (or byte 0xNN, or end of expression); expected a member
 * name or '*' after '.'; expected a member name, '*' or '[' after '..';
 * expected a selector (a name, '*', an index, a slice or a filter);
 * expected ',' or ']'; expected a digit; leading zero in an integer; -0 is
 * not an integer here; integer beyond -9007199254740991..9007199254740991;
 * string literal not closed; control character in a string literal (escape
 * it); invalid escape in a string literal; \u needs four hex digits; lone
 * low surrogate in a \u escape; high surrogate without its low half;
 * malformed number; leading zero in a number; expected an expression (or
 * expected an expression, found the end); expected ')'; expected ',' or
 * ')'; '!' needs a query, a function or parentheses; unknown function
 * NAME(); NAME() takes N argument(s); NAME() takes a value here (a literal,
 * a singular query or a function giving a value); NAME() takes a query; a
 * literal is not a test (compare it); NAME() gives a value, which is not a
 * test (compare it); NAME() gives a logical result, which cannot be
 * compared; a comparison needs a singular query (names and indexes only,
 * no blanks inside brackets);
 * a logical expression cannot be compared; expression nested too deeply
 * (over 256 levels); regular expression too large (over 65,536 states or
 * 256 nested groups), for a literal pattern. Then "no document loaded";
 * then the row messages above, and "jsonpath: regular expression too large
 * (over 65,536 states or 256 nested groups) for the function at offset N"
 * for a pattern taken from the document that the engine refuses (as after
 * any failure of a route, fd may hold rows found before it). A pattern that
 * is not I-Regexp is no error: the function is false.
 *
 * Memory: the document's read-only snapshot, the read expression, a
 * 256 KiB write buffer, one 88-byte record per level of the walk (any depth:
 * $..x on a document nested 1,000,000 deep takes some 88 MB) and the path of
 * the current node; a backward slice over an array of containers, one
 * pointer per element; a regular expression, 12 bytes per state and, while
 * it matches, 28 bytes per state. Filters nest at most 256 deep. Values are
 * written as they are found, so no nodelist is held. */
KR_API long long json_jsonpath_fd(int fd, const char *expr);

/* Search hits, as json_search finds them: {"path":"$...","key":KEY,"value":V}
 * per hit, in the table's order. For a key hit, KEY is the key (whole, as a
 * JSON string) and V the member's value (whole); for a string value's hit,
 * KEY is "" and V the string. mode (ignore-case included) and pattern as
 * for json_search; its
 * messages ("no document loaded", "empty search pattern",
 * "unknown search mode: MODE (use key|value|both)"), then the row messages.
 * As every value is whole, key hits nested in one another each write their
 * value again: the output can outgrow the document (a document whose every
 * key matches writes in proportion to the square of its depth). */
KR_API long long json_search_fd(int fd, const char *mode, const char *pattern);

/* Diff entries of the current document against the JSON text text, as
 * json_diff finds them: {"path":"$...","type":TYPE,"a":A,"b":B} per entry,
 * TYPE "added", "removed" or "changed", A the current document's value and B
 * the text's, whole, null for the side that has none (an added entry has no
 * A, a removed one no B). json_diff's messages ("no document loaded",
 * "diff target: ..."), then the row messages. Memory: also the target text's
 * parsed document, as json_diff. */
KR_API long long json_diff_fd(int fd, const char *text);

/* A JSON Patch (RFC 6902) that turns the current document (A) into the JSON
 * text text (B), written to fd: "[" and a line feed, the operations one a
 * line, each but the last followed by a comma, then a line feed and "]" and
 * a line feed ("[]" and a line feed when the two are equal). Each operation
 * is {"op":OP,"path":POINTER} or {"op":OP,"path":POINTER,"value":V}, V
 * whole, the pointer "" for the root, "/" and the key (~0 for '~', ~1 for
 * '/', every other byte as it is, escaped as JSON strings are) or the index
 * per step. The walk is json_diff's: objects member by member (a member only
 * A has "remove", one only B has "add" at the end of the object), arrays
 * element by element by position (elements past the shorter side "add"ed
 * at the end in order, or "remove"d at B's size one after the other), and
 * "replace" for two values that differ otherwise (types, scalars; 1 and 1.0
 * differ, so B's form is kept).
 * Applied to A with json_patch, the patch gives B: the same values at the
 * same keys and indexes, numbers and strings in B's form; members stand
 * where json_patch leaves them (A's in their places, new ones at the end),
 * so B's order of members is kept where it is A's. Keys held twice: a
 * pointer names only the first member with a key, so where either side's
 * object holds a key twice the patch replaces that object whole with B's
 * (repeated keys and all) instead of reaching into it; the result is then B
 * exactly there too.
 * Result: the number of operations written (0 when A equals B), or -1 with
 * json_diff_fd's messages ("no document loaded", "diff target: ...", then
 * the descriptor, write, JSON and memory messages of the row routes above).
 * Memory: that of json_diff_fd, and for each pair of objects with more than
 * 16 members an index of their keys for the test of repeated keys. */
KR_API long long json_diff_patch_fd(int fd, const char *text);

/* Flattened leaves, as json_flatten lists them: {"path":"$...","value":V} per
 * scalar of the document in document order, every one (json_flatten keeps the
 * first 10,000), V the scalar. Empty arrays and objects are not leaves. When
 * the document has no leaves at all (a scalar root, or containers that hold
 * only empty ones), one row {"path":"$","value":ROOT} holds the whole root,
 * as json_flatten's object does. Messages: "no document loaded", then the row
 * messages. */
KR_API long long json_flatten_fd(int fd);

/* The flattened object of json_flatten as one text of any size, followed by a
 * line feed: {"PATH":VALUE,...} with the bare paths of json_flatten (no "$",
 * no point before the first key: "a.b[0]", "[2].x"), every leaf, paths
 * whole, and key steps quoted where needed as above ("$" followed by the
 * path, or "$." when it begins with a key, reads back through
 * json_get_long_path).
 * Wherever json_flatten succeeds with at most 10,000 leaves, paths of at most
 * 4,095 bytes, no key that needs quoting and no message, the text is
 * json_flatten's byte for byte, then the line feed. Result: the number of
 * members written (1 for the {"$":ROOT} of a document with no leaves), or -1
 * with the messages of json_flatten_fd. Memory as json_flatten_fd. */
KR_API long long json_flatten_object_fd(int fd);

/* Flags of json_flatten_flags_fd. */
#define KIVRANE_FLATTEN_KEEP_EMPTY 1 /* empty arrays and objects are leaves: nothing is lost */
#define KIVRANE_FLATTEN_LINES 2      /* the leaves as json_flatten_fd's JSON Lines, not one object */

/* The flattened document on fd: json_flatten_object_fd's object (flags 0
 * gives its text byte for byte), or with KIVRANE_FLATTEN_LINES
 * json_flatten_fd's rows. With KIVRANE_FLATTEN_KEEP_EMPTY an empty array or
 * object is a leaf of its own ({"x":[],"y":{}} flattens to {"x":[],"y":{}},
 * {"a":{"b":{}}} to {"a.b":{}}), and a first key "$" is written as the
 * quoted step ["$"] (a bare "$" is the whole document's path), so that
 * json_unflatten gives the document back. Result and messages as
 * json_flatten_object_fd's, and "unknown flags: N" for another flag. */
KR_API long long json_flatten_flags_fd(int fd, int flags);

/* Makes a new current document from a flattened object (text, strict JSON):
 * the inverse of json_flatten_flags_fd with KIVRANE_FLATTEN_KEEP_EMPTY, so
 * that a document without a key held twice comes back equal, member order
 * and number forms included. Each member's key is a bare path (a first key
 * step without its point: "a.b[0]", "[2].x", ["a.b"].c, and "$" alone for
 * the whole document) and its value the value at that path. Members are
 * placed in their order, as flattening lists them (the members of one
 * container together): a step goes on into the container's last member
 * when it names it, else adds the container's next member: in an array the
 * element at its size (indexes ascend from 0 without a gap), in an object a
 * member with that key (a key that names an earlier member than the last
 * adds a second member with that key, so nothing is dropped). No limit on
 * steps or key lengths. {} gives {}. 0 on
 * success, the previous document freed; -1 with "flattened: null value",
 * "flattened: MSG" (the reader's message), "flattened: out of memory",
 * "flattened text is not an object", "member \"KEY\": not a path
 * (at byte N)", "member \"KEY\": \"$\" stands for the whole document and
 * goes alone", "member \"KEY\": runs into the value of an earlier member",
 * "member \"KEY\": an index step where an object is, or a key step where an
 * array is", "member \"KEY\": index N is not the next of its array (size S)",
 * "member \"KEY\": names the value of an earlier member again" or
 * "out of memory"; the current document then stays as it was (KEY up to a
 * NUL, as written in the text). Memory: the text's parsed document and the
 * new one. */
KR_API int json_unflatten(const char *text);

/* ---- CSV --------------------------------------------------------------------- */

/* Flags of json_to_csv_fd. */
#define KIVRANE_CSV_SHORTEST_REALS 1 /* reals in the shortest form that reads back the same */
#define KIVRANE_CSV_RECORDS 4        /* every element must be an object (a record) */

/* The delimiter, in the flags of json_to_csv_fd, json_from_csv_fd and
 * json_from_csv_file (bits 8 to 15, which no other flag uses): a field ends
 * at the byte C instead of the comma, in the header as in the records, and
 * the quoting follows it: the export quotes a field holding C (as it quotes
 * one holding a double quote or a line end), and the import reads a quoted
 * field's C as a byte of the field. Without it, or with 0 there, the
 * delimiter is the comma; KIVRANE_CSV_DELIMITER(',') is the same as none.
 * KIVRANE_CSV_TSV is the tab: TSV as this library writes it is that CSV
 * dialect with the tab between fields, so a field holding a tab, a line end
 * or a double quote is quoted and comes back whole (there is no backslash
 * escape: a backslash is a byte like any other).
 * C is one ASCII byte other than the double quote, LF and CR (they shape
 * quoted fields and records), a letter, a digit, '+', '-' and '.' (numbers,
 * true, false and null are written unquoted: such a byte would split them);
 * the routes fail with KIVRANE_ERR_ARGUMENT and the message
 * "bad delimiter: byte 0xXX (not the double quote, CR, LF, a letter, a digit, '+', '-', '.' or past 0x7F)"
 * for any other (XX its value in hex), before anything is read or written.
 * The space, the semicolon, the pipe, the tab and the other control bytes
 * are all allowed. json_to_csv and json_from_csv keep the comma. */
#define KIVRANE_CSV_DELIMITER(c) ((int)(unsigned char)(c) << 8)
#define KIVRANE_CSV_DELIMITER_MASK 0xFF00
#define KIVRANE_CSV_TSV KIVRANE_CSV_DELIMITER('\t')

/* Writes the CSV text of the array at path (NULL or "" means "$") of the
 * current document to fd, by the dialect of json_to_csv and with no ceiling:
 * every distinct key of the array's objects is a column (in first-seen
 * order), header names and strings are written whole (a NUL byte included),
 * and the text may be of any size. Wherever json_to_csv succeeds on a
 * document whose keys and strings hold no NUL byte, whose keys are at most
 * 255 bytes and number at most 256, and leaves no message, the text written
 * is json_to_csv's byte for byte.
 * flags: 0, or KIVRANE_CSV_SHORTEST_REALS to write reals as the JSON output
 * does (34.99 rather than 34.990000000000002, 3.0 rather than 3, 1e21 rather
 * than 1e+21; non-finite reals keep the printf form, nan, inf, -inf).
 * KIVRANE_CSV_RECORDS: an array holding anything but objects is refused
 * before anything is written, with "element N is not an object" (N the
 * first such element's index, from 0); without it such an element gives an
 * empty line, as in json_to_csv. KIVRANE_CSV_DELIMITER(C) (KIVRANE_CSV_TSV):
 * C between fields instead of the comma, a field holding C quoted.
 * Result: the number of rows written (array elements), or -1 on failure with
 * "unknown flags: N", a bad delimiter's message (KIVRANE_CSV_DELIMITER),
 * "no document loaded", a path message, "path PATH is
 * not an array", "element N is not an object", "bad file descriptor: FD", "write failed: REASON",
 * "out of memory", or "row R, column C: the value has no JSON text (WHY)"
 * for an array or object cell that no JSON text can hold (a NaN put in
 * through kr_doc_mut, say), where json_to_csv would leave the cell empty.
 * Memory: the columns and one row at a time, whatever the size of the text;
 * the current document is read in place and not changed. */
KR_API long long json_to_csv_fd(int fd, const char *path, int flags);

/* Flags of json_from_csv_fd and json_from_csv_file. */
#define KIVRANE_CSV_STRINGS 1           /* every field a string: 02134 stays "02134", true stays "true" */
#define KIVRANE_CSV_RENAME_DUPLICATES 2 /* a repeated header name becomes NAME_2, NAME_3, ... */
#define KIVRANE_CSV_TEXT 4              /* the input must be a text: a NUL byte in it is an error */
#define KIVRANE_CSV_JSON_TYPES 16       /* a field is a number, true, false or null only as that JSON literal */

/* Makes a new current document from the CSV text read from fd up to its end,
 * with no column or field-length limit: an array with one object per
 * record, keyed by the header names (the first line, every field of it).
 * The dialect is json_from_csv's (a byte-order mark, LF, CRLF or CR line
 * ends, blank lines between records skipped, a quoted field holding commas,
 * doubled quotes and line ends), and so is the typing of fields, except that
 * a record is one line: it ends at the line end that ends its last field (a
 * line end inside quotes belongs to the field). A record with fewer fields
 * than the header gets null for the missing ones; one with more is an
 * error. Text holds every byte it is given, a NUL byte included.
 * Wherever json_from_csv succeeds on a table whose records are one line
 * each, whose header names are distinct and whose fields fit its limits (256
 * columns, 255 bytes), the document is the one json_from_csv makes.
 * flags: 0, or any of KIVRANE_CSV_STRINGS (every field a string, an empty
 * one the empty string; missing fields stay null) and
 * KIVRANE_CSV_RENAME_DUPLICATES (the second "id" becomes "id_2", the third
 * "id_3", skipping any name the header already holds). Without it a repeated
 * name is an error: no column is lost. With KIVRANE_CSV_TEXT the input must
 * be a text: the reading stops at its first NUL byte, which fails with "NUL
 * byte at offset N (not a text)" (N counted from where the reading began),
 * so that a stream with no end such as /dev/zero fails at once instead of
 * being read until memory runs out.
 * name is an error: no column is lost.
 * KIVRANE_CSV_JSON_TYPES types a field as the export wrote it: a number,
 * true, false or null only where the whole field is that JSON literal (so
 * 007, +3, 0x1F, " 5", 1.0e400, NaN and True stay strings: zip codes and
 * identifiers keep their zeros), an empty field as null; and a header with
 * no records gives [] instead of "csv has no data rows". A table of flat
 * records (strings, numbers, true, false, null) exported by json_to_csv_fd
 * with KIVRANE_CSV_SHORTEST_REALS comes back to the same values, but for
 * what an empty field cannot tell apart: the empty string comes back as
 * null, as a member missing from a record does (the record then holds it,
 * null); a string that reads as a JSON literal ("42", "true") comes back as
 * that value; a first column whose name begins with U+FEFF loses it (read
 * as a byte-order mark); array and object cells come back as the strings of
 * their JSON text; in a table of one column, a record whose cell is empty
 * is a blank line, which the import skips. KIVRANE_CSV_STRINGS, when given
 * too, wins. KIVRANE_CSV_DELIMITER(C) (KIVRANE_CSV_TSV) reads C as the
 * delimiter instead of the comma (a C inside quotes belongs to the field);
 * the round trip above holds for every delimiter, the export given the same.
 * 0 on success, the previous document freed; the descriptor is read to its
 * end and not closed. -1 with, in checking order, "unknown flags: N",
 * a bad delimiter's message (KIVRANE_CSV_DELIMITER),
 * "bad file descriptor: FD", "read failed: REASON" (or the NUL byte's
 * message), "empty csv (no header)",
 * "csv line L, column C: quoted field not closed",
 * "csv line L, column C: not valid UTF-8" (a Latin-1 export, say: no JSON
 * text could hold it), "csv line 1: duplicate column name "NAME" (columns A
 * and B)", "csv line L: N fields where the header has M", "csv has no data
 * rows" or "out of memory"; the current document then stays as it was.
 * Lines count LF, CRLF and CR line ends, those inside quotes included; a
 * column is a field's place in its record, from 1.
 * Memory: the text read, held whole, which the document's strings stay in
 * (no field is copied), and 16 bytes a value: a record of N columns takes
 * 1 + 2N. */
KR_API int json_from_csv_fd(int fd, int flags);

/* The same, reading the file at path: -1 also with "null path",
 * "empty file path" or "cannot open file: PATH" (a directory included). */
KR_API int json_from_csv_file(const char *path, int flags);

/* Writes to fd the JSON text of a CSV text without making a document: the
 * bytes that json_from_csv_fd reading the text (with flags) and then
 * json_write_fd(fd, style) would write. The text is given in two parts, head
 * (head_len bytes) and then text (len bytes), read as one text: a caller
 * that cuts a large table at record starts reads each piece under the one
 * header line without copying them together (head "" or NULL with head_len
 * 0: text is the whole). Lines in messages are counted in that one text.
 * Neither part is changed, and the current document is neither read nor
 * changed.
 * Result: the number of records written, or -1 with json_from_csv_fd's
 * messages for the same text and flags ("null csv" when a part is NULL with
 * a length), a style's message (json_write_fd's), "bad file descriptor: FD"
 * or "write failed: REASON". The text is read and printed a window of
 * records at a time, so a failure may come after part of the JSON text was
 * written (nothing is written before the header has been read and the
 * first window's records made): a caller that must write nothing on
 * failure writes to a file it can drop, as the tool does.
 * Memory: a window of the text (64 KiB, or as wide as its largest record)
 * and the values of its records, whatever the size of the text. */
KR_API long long json_from_csv_write_fd(int fd, const char *head, size_t head_len, const char *text, size_t len,
                                        const char *style, int flags);

#ifdef __cplusplus
}
#endif

#endif

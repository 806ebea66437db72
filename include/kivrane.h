// SPDX-License-Identifier: MIT
/*
 * kivrane: one JSON document at a time, through plain C calls.
 *
 * Every entry point takes C strings and integers and returns an int or a text.
 *
 * Results
 *   - Calls that load, change or fill return 0 on success and -1 on failure.
 *   - Text results are never NULL. A failure gives the empty text "".
 *   - After a -1 or "" result, json_last_error() says why.
 *
 * Ownership of returned texts
 *   - Every returned text belongs to the library: never free or change it.
 *   - Texts of unbounded length (json_get, json_extract, json_format,
 *     json_to_csv, json_flatten, json_query_raw) live in one shared output
 *     buffer and stay valid only until the next call that writes it; copy the
 *     text before calling again.
 *   - Short texts (type words, table fields, reports) live in static buffers of
 *     their own entry point, rewritten by that entry point's next call.
 *
 * Limits: results of at most 67,108,863 bytes (64 MiB - 1) ("output too large (>64MB)"),
 * error texts of at most 1023 bytes, paths of at most 256 steps with keys of at
 * most 511 bytes (json_get_long_path and json_get_fd take paths of any length).
 *
 * These calls work on one process-wide default document, unguarded: one
 * current document, one error text. A host calling them from several threads
 * serialises its calls. kivrane_doc.h gives documents of their own, which
 * threads may use at the same time, and error codes.
 */
#ifndef KIVRANE_H
#define KIVRANE_H

/* The version of this header; json_version() gives the library's own. */
#define KIVRANE_VERSION_MAJOR 0
#define KIVRANE_VERSION_MINOR 2
#define KIVRANE_VERSION_PATCH 0
#define KIVRANE_VERSION "0.2.0"

/* ---- limits ------------------------------------------------------------
 * The fixed sizes of the library's texts and tables, for hosts that size
 * their own buffers or tell a full table from a complete one. The routes of
 * kivrane_stream.h have none of the row and cut limits. */

/* Bytes of the error text, its NUL included: messages keep their first 1023
 * bytes, enough for any message with a quoted path or key cut short. */
#define KIVRANE_ERROR_SIZE 1024
/* The output buffer's bound (64 MiB): a text result holds at most
 * KIVRANE_OUTPUT_MAX - 1 bytes, its NUL making up the last one. Past it a host
 * is better served by the descriptor routes than by one block in memory. */
#define KIVRANE_OUTPUT_MAX 67108864
/* Steps in one path, and bytes in one path key: the step table is static,
 * and real paths are far shorter; longer ones are refused, not cut. */
#define KIVRANE_PATH_STEPS_MAX 256
#define KIVRANE_PATH_KEY_MAX 511
/* Rows of the fixed tables. A table holding exactly this many rows may have
 * stopped there: json_diff, json_search and json_flatten drop the rest, and
 * json_query keeps the first 4000 results. Each table is made at its
 * entry point's first call on a document and freed with it: some 120 MiB of
 * address space for the largest (diff), of which only the rows stored are
 * touched. */
#define KIVRANE_DIFF_ROWS_MAX 10000
#define KIVRANE_SEARCH_ROWS_MAX 10000
#define KIVRANE_FLATTEN_LEAVES_MAX 10000
#define KIVRANE_QUERY_ROWS_MAX 4000
/* Bytes kept of a row's path, and of a diff value or search value; longer
 * texts are cut there. */
#define KIVRANE_ROW_TEXT_MAX 4095
/* Bytes kept of a query result's "value" field (json_query_raw is whole). */
#define KIVRANE_QUERY_FIELD_MAX 12287
/* Nesting json_validate accepts: deeper documents fail its "depth" rule. */
#define KIVRANE_VALIDATE_DEPTH_MAX 512
/* Columns json_from_csv reads, and bytes kept of each field. */
#define KIVRANE_CSV_COLUMNS_MAX 256
#define KIVRANE_CSV_FIELD_MAX 255

#if defined(KR_BUILDING_LIBRARY)
#define KR_API __attribute__((visibility("default")))
#else
#define KR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- errors ------------------------------------------------------------ */

/* The message of the most recent failure, "" after a call that succeeded.
 * Always the same static address, never NULL; reading does not clear it.
 * json_last_error_code (kivrane_doc.h) gives its code. */
KR_API const char *json_last_error(void);

/* ---- loading and type -------------------------------------------------- */

/* Loads the current document from a NUL-terminated JSON text (strict JSON:
 * no comments, no trailing commas, no NaN). 0 on success; -1 on failure with
 * "null input", "parse error: MSG (line L col C)", or "out of memory" /
 * "out of memory (deep copy)" when memory runs out while reading or copying
 * (no fault of the text). On failure the previous document stays current. */
KR_API int json_parse(const char *text);

/* Loads the current document from the whole file at path, parsed up to its
 * first NUL byte. 0 or -1 ("null path", "empty file path",
 * "cannot open file: PATH", "short read on PATH", or json_parse's messages). */
KR_API int json_parse_file(const char *path);

/* Flags of json_parse_opts, json_parse_file_opts and json_parse_fd_opts. */
#define KIVRANE_PARSE_EXACT_NUMBERS 1 /* keep every number no double or 64-bit integer holds as written */
#define KIVRANE_PARSE_BOM 2           /* skip a UTF-8 byte-order mark before the text */
#define KIVRANE_PARSE_COMMENTS 4      /* comments and a trailing comma before "]" or "}" */
#define KIVRANE_PARSE_JSON5 8         /* JSON5 (comments, trailing commas, single quotes, ...) */
#define KIVRANE_PARSE_THREADS 16      /* a large file may be loaded with helper threads */

/* json_parse and json_parse_file with flags: 0 loads exactly as they do;
 * KIVRANE_PARSE_EXACT_NUMBERS keeps every number that neither a 64-bit
 * integer nor a finite double holds exactly as its text
 * (123456789012345678901, -99999999999999999999, 1e400), where json_parse
 * makes the nearest double of an integer (1.2345678901234568e20) and refuses
 * a number beyond a double's range ("number is infinity when parsed as
 * double"). Such a number is a number everywhere: its type word is
 * "number", and every text the library writes (json_get, json_format, the
 * sorted form, json_to_csv's cells, rows, query results) holds it as it was
 * written; diff compares it as that text (123456789012345678901 differs
 * from 123456789012345678902 and from 123456789012345678901.0), statistics
 * count it as a number, and a query's filter compares it with other numbers
 * by its nearest double, two such numbers being equal only when their texts
 * are (a number in the query itself is a double: [?.n == 123456789012345678901]
 * holds for every number that double stands for). The document keeps the
 * choice until it is replaced: the value texts read against it (json_set's
 * value, json_merge's patch, json_diff's and json_diff_fd's target) keep
 * their numbers the same way. Other numbers load as json_parse loads them.
 * json_parse, json_parse_file, json_parse_fd and the CSV imports never keep
 * such digits (a CSV field of more digits than 64 bits hold is a real);
 * json_validate and json_validate_fd judge a text as before (1e400 fails
 * their "syntax" rule).
 * The read dialects, any of them with the others:
 *   KIVRANE_PARSE_BOM       a UTF-8 byte-order mark before the text is skipped;
 *   KIVRANE_PARSE_COMMENTS  comments (slash-slash to the line's end, slash-star
 *                           to star-slash) and a trailing comma before "]" or "}";
 *   KIVRANE_PARSE_JSON5     JSON5: comments and trailing commas, single-quoted
 *                           strings, unquoted keys, hexadecimal numbers, a
 *                           leading "+" or point, a trailing point, more escapes
 *                           and white space (a byte-order mark among it); but
 *                           NaN and Infinity stay errors, as no JSON text can
 *                           hold them.
 * KIVRANE_PARSE_THREADS lets json_parse_file_opts and json_parse_fd_opts
 * start helper threads for a regular file of 16 MiB or more: parts of it
 * read at once, and the pages of the loaded form touched just ahead of the
 * reader (on the 30 MB records about a quarter of a load's time with ready
 * memory). The helpers block every signal and are joined before the call
 * returns; where one cannot start, its share is done on the calling thread.
 * Without the flag a load never starts a thread (json_parse_opts takes the
 * flag and has nothing to use it for).
 * The document holds the values read: its text, once written, is strict JSON
 * (comments gone, 0x10 written 16). With a dialect, the reader's own wording
 * for what it lets in changes the parse error messages; without one, a mark
 * fails as json_parse fails on it:
 * "parse error: UTF-8 byte order mark (BOM) is not supported (line 1 col 1)".
 * -1 also with "unknown flags: N" (checked
 * first). */
KR_API int json_parse_opts(const char *text, int flags);
KR_API int json_parse_file_opts(const char *path, int flags);

/* Type word of the root of the current document: "object", "array",
 * "string", "number", "bool" or "null"; "" when no document is loaded.
 * A type word empties the error text, as every success does; "" leaves it as
 * it is. The text changes at the next call. */
KR_API const char *json_root_type(void);

/* ---- access and editing ------------------------------------------------ */

/* The value at path in the current document as minified JSON text: a string
 * with its quotes and escapes ("x"), numbers, true, false, null, or a whole
 * object or array. "/" and non-ASCII characters are written as they are.
 * Fails with "" and "no document loaded", a path message (see below),
 * "path not found: PATH" (missing key, index out of range, step into a value
 * of another type; with duplicate keys the first wins) or
 * "output too large (>64MB)". The document is not changed.
 * The text lives in the shared output buffer (see above).
 *
 * Paths: "$" then steps ".key" (any bytes but '.' and '[', at most 511),
 * ["key"] (the key as a JSON string with its escapes, for keys a plain step
 * cannot name: $["example.com"].port, $.a["say \"hi\""], $["\u00e9"],
 * [""] for the empty key; at most 511 bytes decoded, NUL bytes included)
 * and "[N]" (a decimal index), at most 256 steps. Keys are compared whole,
 * byte for byte. Their messages: "null path",
 * "path must start with '$': PATH", "empty path key",
 * "expected key after '.'", "path key too long",
 * "expected array index in path at: REST", "expected ']' in path at: REST",
 * "unterminated key in path at: REST", "bad escape in path key at: REST",
 * "bad \u escape in path key at: REST",
 * "unexpected character in path: 'C'", "path too deep" (REST: the path from
 * the byte after '[', or from the faulty escape). */
KR_API const char *json_get(const char *path);

/* Another name for json_get: the same result and the same messages. */
KR_API const char *json_extract(const char *path);

/* json_get for a path of any length: the same grammar with no bound on the
 * number of steps or on a key's length, so that every path the routes of
 * kivrane_stream.h write reads back here, however long its keys. The same
 * result and messages as json_get, but never "path key too long" or
 * "path too deep"; "out of memory" when a path longer than 511 bytes finds
 * no room for its steps (a table and keys of the path's size, held until
 * the next path is read). */
KR_API const char *json_get_long_path(const char *path);
/* The value the JSON Pointer (RFC 6901) pointer names in the current
 * document, as minified JSON text like json_get's: "" is the root; otherwise
 * each "/" starts a token ("~1" for "/", "~0" for "~" in it) that names the
 * first member with its key in an object, or the element at its index in an
 * array (decimal, no leading zero). No limit on steps or key lengths. Fails
 * with "" and "no document loaded", "null pointer",
 * "pointer P: a pointer is empty or starts with '/'",
 * "pointer P: '~' stands only in ~0 or ~1", "pointer P not found",
 * "output too large (>64MB)" or "out of memory" (P as given, up to a NUL).
 * The document is not changed. The text lives in the shared output buffer. */
KR_API const char *json_pointer_get(const char *pointer);

/* The path of this library's grammar ("$", then .key or ["key"] steps and
 * [N] steps) that names what the JSON Pointer pointer names in the current
 * document, for the path entry points (json_get, json_set, json_delete,
 * json_to_csv): each token is a key step where it meets an object and an
 * index step where it meets an array, so the document decides. Only the
 * last token may name nothing yet (a key to add; in an array "-", the end,
 * gives [SIZE]); the path is then the one json_set would write. Keys are
 * written so that they read back whole ("/a.b" gives $["a.b"]). The path
 * limits of json_get then apply (256 steps, keys of 511 bytes). Fails with
 * "" and json_pointer_get's messages (but for the output ones), and
 * "pointer P: \"T\" is not an array index" for a last token in an array.
 * The text lives in the shared output buffer: copy it before passing it on. */
KR_API const char *json_pointer_path(const char *pointer);

/* Writes the JSON value text value_json (one complete strict JSON value: a
 * string with its quotes) at path, in place. 0 on success, -1 on failure.
 *   - "$" replaces the whole document.
 *   - A key step that is missing on the way creates an empty object; those
 *     objects stay even when a later step fails.
 *   - The last key replaces the first member with that key where it stands
 *     and removes later members with the same key; a new key is appended.
 *   - The last index INSERTS before the element at that index (0 <= N < size);
 *     arrays are never extended or created through a path.
 * Messages, checked in this order: "no document loaded", a path message
 * (see json_get), "path step N: key is not valid UTF-8 (byte 0xXX at
 * offset K)" (such a key could never be printed; the document is unchanged),
 * "value: null value", "value: MSG" (the reader's message),
 * "value: out of memory", "path PATH: element missing (not an object)",
 * "path PATH: element missing", "path PATH: parent is not an object",
 * "path PATH: parent is not an array",
 * "path PATH: array index N out of range (size S)", and on memory exhaustion
 * "internal: failed to create intermediate object" or
 * "internal: object set failed".
 * Memory: a loaded document is held as the reader made it until an edit
 * needs a changeable copy of it (24 bytes a value and its strings again).
 * A number, true, false, null, or a string no longer than the one it
 * replaces, written over a member that holds one of those and is the only
 * member with its key, goes into the loaded document itself: no copy.
 * A value an edit replaces or removes (json_set, json_set_text, json_delete,
 * json_merge) stays in the copy's storage until the values so dropped
 * outweigh the live ones; the edit then copies the live document into fresh
 * storage and frees the old (a copy that runs out of memory is left for a
 * later edit: the edit itself stands). So the storage stays within about
 * two and a half times the live document and 2 MiB however many edits are
 * made (while the copy is made, the copy is held beside it), and an edit
 * costs O(1) on average. Not for a document kr_doc_mut has handed out
 * (kivrane_kr.h). */
KR_API int json_set(const char *path, const char *value_json);

/* Writes the JSON value text value_json at path, in place, as json_set does,
 * except that the last index REPLACES the element at that index
 * (0 <= N < size) where json_set inserts before it. A last key, "$" and the
 * objects created on the way are json_set's. 0 on success, -1 with one of
 * json_set's messages, in its order. A scalar over a scalar member goes into
 * the loaded document itself, as with json_set. */
KR_API int json_replace(const char *path, const char *value_json);

/* Adds the JSON value text value_json at the end of the array at path ("$":
 * the root), in place. Nothing is created on the way: every step must exist.
 * 0 on success, -1 on failure. Messages, checked in this order:
 * "no document loaded", a path message (see json_get), "path step N: key is
 * not valid UTF-8 (byte 0xXX at offset K)", "value: null value", "value: MSG" (the
 * reader's message), "value: out of memory",
 * "path PATH: element missing (not an object)" (a key step on a value that
 * is no object), "path PATH: element missing" (a key not found, an index
 * out of range or on a value that is no array), "path PATH: not an array"
 * (the value at path), and on memory exhaustion
 * "internal: array append failed". A failed append changes nothing. */
KR_API int json_append(const char *path, const char *value_json);

/* Removes the member or element at path, in place: every member with the
 * last key (duplicates included), or the element at the last index (later
 * elements move down). 0 on success; -1 with "no document loaded", a path
 * message (see json_get), "cannot delete root '$'",
 * "path PATH: element missing", "path PATH: parent is not an object",
 * "path PATH: key not found", "path PATH: parent is not an array" or
 * "path PATH: index out of range". A failed delete changes nothing. */
KR_API int json_delete(const char *path);

/* The whole current document as text. mode (exact, case-sensitive):
 *   NULL or "pretty"  four spaces per level, one member per line, no final
 *                     line feed;
 *   "minify"          no white space, members in document order;
 *   "sorted"          minified, the keys of every object in byte order (a key
 *                     before a longer one it begins; a key holding a NUL
 *                     character keeps all its bytes), equal keys collapsed to one
 *                     member holding the last of their values; arrays keep
 *                     their order.
 * Fails with "" and "no document loaded",
 * "unknown format mode: MODE (use pretty|minify|sorted)",
 * "sort copy failed (memory)" or "output too large (>64MB)" (also for a
 * pretty print of a very deep document, whose indentation alone would be
 * too large); when the writer fails for another reason (memory, or a
 * non-finite number put in through kr_doc_mut) the error text stays "".
 * Any nesting depth. The document is never changed. The text lives in the
 * shared output buffer (see above). */
KR_API const char *json_format(const char *mode);

/* ---- validation -------------------------------------------------------- */

/* Checks a NUL-terminated JSON text against six rules, in this order:
 * "syntax" (strict JSON: no comments, trailing commas, NaN, Infinity, numbers
 * beyond a double's range, or anything but white space after the value),
 * "root", "trailing", "duplicate-keys", "number-range" and "depth".
 * Reads neither the current document nor changes it.
 * Returns 0 when the text passes every rule; -1 otherwise, with the message
 * of the first failure, in this precedence:
 *   "null input"                                  text is NULL
 *   "invalid JSON: MSG (line L col C)"            the strict read fails
 *   "duplicate key: KEY"                          two members of one object
 *                                                 share a key (the first such
 *                                                 key in document order, cut
 *                                                 to 255 bytes)
 *   "nesting exceeds 512 levels"                  some value is enclosed by
 *                                                 512 or more containers
 *   "out of memory"                               no report is produced
 * Every object is tested for duplicates, whatever its size. Keys are compared
 * whole, NUL bytes included; a key holding a NUL is named in the message only
 * up to that NUL. Nesting of any depth is walked to the end, so duplicates
 * below level 512 are reported too.
 * "trailing" and "number-range" always pass: the strict read already turns
 * content after the value and non-finite numbers into "syntax" failures.
 * Always replaces the report read by json_validate_report_json. */
KR_API int json_validate(const char *text);

/* The report of the latest json_validate: a minified JSON array of six
 * entries {"rule":NAME,"ok":BOOL,"detail":TEXT,"line":N,"col":N} in rule
 * order; "detail" is "" for a rule that passed, and "line"/"col" (from 1) are
 * 0 where the entry has no position. "[]" before the first call and after a
 * call that could not produce a report. Never writes the error text.
 * The text is the library's and changes at the next json_validate. */
KR_API const char *json_validate_report_json(void);

/* ---- diff and merge ---------------------------------------------------- */

/* Compares the current document (side "a") with the JSON value in text
 * (side "b", strict JSON) and refills the diff table, read back with
 * json_diff_count and json_diff_field. Neither side is changed.
 * Entries come depth first: at each object the members of a in their order
 * (compared with b's first member of the same key, or "removed"), then the
 * members only b has ("added"); at each array, element by element by
 * position ("added"/"removed" past the shorter one). Two other values differ
 * when their types or values differ ("changed"); 1 and 1.0 differ.
 * Keys are compared whole, NUL bytes included; paths show a key up to its
 * first NUL. At most 10000 entries are kept; later differences are dropped
 * without a message. Documents of any nesting depth are compared.
 * Returns 0 on success (whatever the number of entries), -1 with
 * "no document loaded", "diff target: null value", "diff target: MSG" (the
 * reader's message) or "out of memory". The table is emptied first, so it is
 * empty after every failure. */
KR_API int json_diff(const char *text);

/* Number of entries of the latest json_diff (0 to 10000). Never writes the
 * error text. */
KR_API int json_diff_count(void);

/* One field of entry index (0 to json_diff_count() - 1):
 *   "path"  where: "$", then ".KEY" per member (keys as they are, not
 *           escaped) and "[N]" per element
 *   "type"  "added", "removed" or "changed"
 *   "a"     the current document's value there as minified JSON, "" if added
 *   "b"     the compared value there as minified JSON, "" if removed
 * Path and value texts are cut to their first 4095 bytes (a cut text is no
 * longer valid JSON and may end inside a UTF-8 character).
 * "" for a bad index, a NULL field or another field name (case matters);
 * never writes the error text. Each field name has its own static buffer,
 * rewritten at the next call for that name; the rows stay until the next
 * json_diff, whatever happens to the document meanwhile. */
KR_API const char *json_diff_field(int index, const char *field);

/* Merges the JSON value in text (the patch, strict JSON) into the current
 * document, the patch winning: where both sides hold objects they are merged
 * member by member at every depth; anywhere else the patch's value replaces
 * the document's whole (a null in the patch sets null; arrays are replaced,
 * never joined; nothing is deleted). The merged object holds each key once:
 * the document's keys in their first order, then those only the patch has.
 * A key the document holds twice keeps its last value at its first place; a
 * key the patch holds twice counts with its first value where the document
 * has the key, else with its last. Keys are compared whole, NUL bytes
 * included. Documents of any nesting depth are merged.
 * Returns 0 on success; -1 with "no document loaded", "merge target: null
 * value", "merge target: MSG" (the reader's message), "merge target: out of
 * memory" or "merge failed (memory)". On failure the document is unchanged.
 * Each merge adds to the document's storage new nodes for the objects met on
 * both sides and for their members (a member taken whole keeps its contents,
 * which are not copied); that storage is released only when the document is
 * replaced. */
KR_API int json_merge(const char *text);

/* Applies a JSON Patch (RFC 6902) to the current document as one change: the
 * patch is a JSON text holding an array of operation objects, run in order
 * on a copy of the document, which becomes the current document only when
 * every operation has succeeded; after a failure the document is exactly as
 * it was. Each operation is {"op":OP,"path":POINTER,...}, members other than
 * those its op reads being ignored:
 *   add      "value" at path: the root, an object member (a key held twice
 *            is set once: its first member takes the value and later ones
 *            go, as json_set does), or an array element inserted at an index
 *            from 0 to the size ("-" is the size: appended);
 *   remove   the value at path (every member with its key, as json_delete
 *            does; an element, later ones moving down);
 *   replace  the value at path, which must be there, by "value";
 *   move     the value at "from" removed, then added at path (from and path
 *            the same: nothing happens);
 *   copy     a copy of the value at "from" added at path;
 *   test     succeeds when the value at path equals "value" as JSON values
 *            compare: numbers by value (1, 1.0 and 1e0 are equal; an integer
 *            and a real only when the real is exactly that integer), strings
 *            byte for byte, arrays element by element, objects with the same
 *            keys in any order (the members of a key held twice paired in
 *            their order).
 * Pointers (RFC 6901): "" names the root; otherwise each "/" starts a token,
 * with "~1" for "/" and "~0" for "~" in it; a token names the first member
 * with its key in an object, or the element at its index in an array
 * (decimal, no leading zero). 0 on success (also for an empty patch); -1
 * with "no document loaded", "patch: null value", "patch: MSG" (the reader's
 * message), "patch: out of memory",
 * "patch is not an array of operations", "out of memory (deep copy)", or a
 * message for operation N (counted from 0) of the patch:
 *   "patch operation N: not an object"
 *   "patch operation N: missing \"op\"" / "patch operation N: \"op\" is not a string"
 *   "patch operation N: unknown op \"OP\" (use add, remove, replace, move, copy or test)"
 * and then, OP being the operation's op and P a pointer as written in the
 * patch ("" for the root):
 *   "patch operation N (OP): missing \"path\"" (also \"from\", \"value\")
 *   "patch operation N (OP): \"path\" is not a string" (also \"from\")
 *   "patch operation N (OP): path P: a pointer is empty or starts with '/'"
 *   "patch operation N (OP): path P: '~' stands only in ~0 or ~1"
 *       (both also for "from P")
 *   "patch operation N (OP): path P not found" (also "from P not found")
 *   "patch operation N (OP): path P: parent not found"
 *   "patch operation N (OP): path P: parent is not an object or array"
 *   "patch operation N (OP): path P: \"T\" is not an array index"
 *   "patch operation N (OP): path P: index T out of range (size S)"
 *   "patch operation N (OP): path \"\": the root cannot be removed"
 *       (also "from \"\"" for a move)
 *   "patch operation N (OP): path P lies inside from F"
 *   "patch operation N (OP): path P does not hold the value" (a failed test)
 *   "patch operation N (OP): out of memory"
 * (add and move report the missing parent, the other ops the missing value;
 * "-" names no element but for add). Texts in messages end at a NUL byte.
 * Memory: the patch's parsed document; a document still in its loaded form
 * is first copied into its mutable form (24 bytes a value, and its strings),
 * as any edit does, its loaded form giving its pages back as it goes. The
 * operations then edit the document in place, each change noted first (a
 * few dozen bytes) so that a failure puts them all back. Arrays and objects
 * longer than 32 that the patch reaches get an index while it runs (8 bytes
 * an element; under 100 bytes a member), so an operation costs about the
 * length of its pointers, in whatever order the operations come; an object
 * holding a key twice is walked instead. What the patch replaced or removed
 * (and on a failure, what it made) stays in the document's storage until
 * the next compaction, as for json_set. Documents and values of any nesting
 * depth. */
KR_API int json_patch(const char *patch);

/* Applies a JSON Merge Patch (RFC 7396) to the current document: where the
 * patch is an object, each of its members changes the document's member of
 * that key (the document made an empty object first when it is not one): a
 * null removes it (every member with that key), an object is merged into it
 * by the same rule at every depth, anything else replaces it whole (arrays
 * included, never joined); a patch that is not an object replaces the whole
 * document. So a null can never be written into an object this way, while
 * nulls inside arrays stay. json_merge keeps its own rules (nulls set).
 * Key order and keys held twice follow json_merge: the document's keys in
 * their first order, then the new ones; a key the patch holds twice counts
 * with its first value where the document has the key, else with its last.
 * Returns 0 on success; -1 with "no document loaded", "patch: null value",
 * "patch: MSG" (the reader's message), "patch: out of memory",
 * "out of memory (deep copy)" or "merge failed (memory)". On failure the
 * document is unchanged. Memory and depth as json_merge. */
KR_API int json_merge_patch(const char *patch);

/* ---- tabular and flat views -------------------------------------------- */

/* CSV text of the array at path (NULL or "" means "$") of the current
 * document: a header line naming the columns, then one line per element.
 * Columns are the keys of the array's objects in first-seen order, at most
 * 256: when the objects hold more distinct keys, the first 256 are the
 * columns, the call succeeds and json_last_error() holds
 * "csv has more than 256 columns: N keys left out" ("1 key"; json_to_csv_fd writes
 * every column). Fields are separated by "," and every line ends with "\n". A string
 * cell is quoted when it holds a comma, a double quote, a line feed or a
 * carriage return, or begins or ends with a space; array and object cells
 * (their minified JSON text) are always quoted; inner double quotes are
 * doubled. Numbers print as %.17g (reals) or in full (integers); null, the
 * empty string and a missing member give an empty cell; strings end at a
 * NUL byte. A header name is quoted by the same rule as a string cell's
 * comma, quote and line ends.
 * A column stands for one whole key: a key longer than 255 bytes (or holding
 * a NUL byte) is named in the header by its first 255 bytes (or its bytes up
 * to the NUL), and its cells are still filled; two such keys that differ only
 * further on make two columns of the same name.
 * An array without objects gives one empty line per element, [] the empty
 * text. Result in the shared output buffer; "" on failure with
 * "no document loaded", a path message, "path PATH is not an array",
 * "output too large (>64MB)" or "out of memory". A cell that cannot be
 * written stays empty and leaves "internal: json write failed" in
 * json_last_error() while the call succeeds. */
KR_API const char *json_to_csv(const char *path);

/* Makes a new current document from CSV text: an array with one object per
 * record, keyed by the header names (the first line, at most 256 names of at
 * most 255 bytes; fields are cut to 255 bytes). Reads the dialect json_to_csv
 * writes and is lenient beyond it: a byte-order mark, CR or CRLF line ends,
 * blank lines between records, text after a closing quote. A record takes
 * the next N fields for N names, across line ends; fields missing at the end
 * of the text are null. A field types as true, false, null (also when
 * empty), a signed 64-bit integer (strtoll: " 42", "+7", "007"), an
 * unsigned one above the signed range (up to 18446744073709551615), a real
 * for larger integers and for what strtod reads whole and finite ("1.0",
 * "1e3", "0x1A"), or else a string holding its text ("42 ", "True", and
 * "nan" or "Infinity", which no JSON text could hold as numbers). Quoting
 * plays no part in typing. A cut never splits a character, so a field keeps
 * at most 255 bytes. Header names and fields must be UTF-8, as JSON text
 * must: a text that is not (a Latin-1 file, say) is refused, naming where.
 * 0 on success, the previous document freed. -1 with "null csv",
 * "empty csv (no header)", "csv header has more than 256 columns" (its
 * fields would be read as data; json_from_csv_fd reads any number),
 * "csv line L, column C: not valid UTF-8" (lines
 * counted by their LF, CRLF or CR ends, quoted ones included; C the field's
 * place in its record, from 1), "csv has no data rows" or "out of memory";
 * the current document then stays as it was. */
KR_API int json_from_csv(const char *csv);

/* The current document as one flat JSON object mapping the path of every
 * scalar to its value, in document order: members as "a.b", elements as
 * "[0]" or "a[2]", without a leading "$"; keys are not escaped in the path
 * (so {"a.b":1} and {"a":{"b":1}} both give "a.b"), paths are cut to 4095
 * bytes, and at most 10000 leaves are listed. Empty containers leave no
 * trace; a document without scalars inside containers (a scalar root, [],
 * {"a":{}}) gives {"$":ROOT}. A value that cannot be written shows as null
 * and leaves "internal: json write failed" while the call succeeds.
 * Result in the shared output buffer; "" on failure with
 * "no document loaded", "output too large (>64MB)" or "out of memory". */
KR_API const char *json_flatten(void);

/* ---- search and statistics --------------------------------------------- */

/* Finds every object key (mode "key"), string value ("value") or both
 * ("both", also for NULL) of the current document that contains pattern
 * (case-sensitive bytes), into the hit table: at most 10000 hits, depth
 * first in document order, a key hit before the value hit of its member.
 * mode may add the option word ignore-case after a comma ("both,ignore-case",
 * "key,ignore-case"; "ignore-case" alone searches both): keys and strings
 * then match whatever their case, both sides taken through Unicode's simple
 * case folding (ASCII letters, and every character with a one-to-one fold:
 * "STRASSE" does not match "straße"; a byte that starts no character matches
 * only itself). The hits still show the original texts.
 * 0 on success (also with no hit); -1 with "no document loaded",
 * "empty search pattern", "unknown search mode: MODE (use key|value|both)"
 * or "out of memory". Every call empties the table first. A key hit whose
 * value cannot be written as JSON gets the empty value and leaves
 * "internal: json write failed" while the call succeeds. */
KR_API int json_search(const char *mode, const char *pattern);

/* The number of hits of the last json_search. */
KR_API int json_search_count(void);

/* Field "path", "key" or "value" of hit index (0-based) of the last
 * json_search. path: "$"-rooted ("$.a.b[2]", keys unescaped), at most 4095
 * bytes. key: the key of a key hit (at most 511 bytes), "" for a value hit.
 * value: a key hit's member value as minified JSON, a value hit's string
 * unquoted; at most 4095 bytes ("" when the value cannot be written).
 * "" for a bad index or field name; never sets an error. Each field has its
 * own static buffer, valid until the next call for the same field. */
KR_API const char *json_search_field(int index, const char *field);

/* Figures of the current document as
 * {"bytes":B,"depth":D,"keys":K,"numbers":N,"strings":S,"arrays":A,"objects":O}:
 * the length of its minified JSON text, the deepest level of a value (the
 * root is 1), object members, numbers, strings (not keys), arrays and
 * objects (the root included). A static text, valid until the next call;
 * "" with "no document loaded" or "out of memory". bytes is measured piece
 * by piece when the text is too large to write at once, so it holds for any
 * document. When the document cannot be written as JSON, bytes is 0 and
 * "internal: json write failed" is left while the call succeeds. */
KR_API const char *json_stats_json(void);

/* ---- queries ----------------------------------------------------------- */

/* Runs a query on the current document and replaces the query results with
 * its results; read them with json_query_count, json_query_field and
 * json_query_raw. 0 on success, also when nothing matched (results beyond the
 * first 4000 are dropped silently); -1 on failure, leaving no results.
 *
 * A query is a pipeline of stages joined by '|'. A stage is a path or
 * map(PIPELINE). A path starts at '$', '.', '[' or a name ($.a, .a, a and $a
 * mean the same) and continues with .name, ["key"] or .["key"] (a key as a
 * JSON string, for keys that are no name: $["a.b"], $["first name"],
 * ["length"]; at most 511 bytes, else "query: quoted key longer than 511
 * bytes"; "query: expected ']' after quoted key"), [N] or .[N] (an index; negative
 * ones select nothing), [] or .[] (every member), .length (string bytes,
 * array elements, object members, else 0) and filters [?OPERAND] or
 * [?OPERAND OP OPERAND] with OP one of == != < <= > >=. An operand is a path
 * relative to the value tested, or a literal: a number, a "string" with JSON
 * escapes, true, false or null. Each stage works on every result of the
 * previous one; map(P) turns each array into one array of P's results over
 * its elements. Results come in document order, each with its path
 * ("$.items[3].name").
 *
 * Messages: "empty query" (NULL or ""), "no document loaded", "out of memory",
 * and every syntax error as "query: ..." quoting at
 * most 16 bytes of the query, for example
 * "query: trailing garbage near: %.16s" or
 * "query: operand must start with '$', '.' or a literal".
 * When storing a result fails ("out of memory (query result)", also for a
 * value whose text would need a writer block of more than 512 MiB, far
 * beyond what any output can hold) the call still gives 0 and keeps the
 * results stored before it.
 *
 * Choices of this library:
 *   - numbers in a query are read in the C locale whatever the host has set;
 *   - "\ud83d\ude00" (a surrogate pair) is one character, in four UTF-8 bytes;
 *     a lone surrogate escape gives its own three bytes;
 *   - a string literal keeps its first 511 bytes; a character from an escape
 *     that would cross that limit is dropped whole;
 *   - filters inside filters and map(...) inside map(...) nest at most 256
 *     levels: "query: filters and maps nested deeper than 256 levels".
 * Results are copies: they stay readable, unchanged, until the next
 * json_query, whatever happens to the document meanwhile.
 * The program read from the last query text that read without fault (of at
 * most 1024 bytes) is kept, so that the same text again, here or in
 * json_query_fd, is not read again; results and messages are those of a
 * first run. json_unload frees it. */
KR_API int json_query(const char *query);

/* The number of results of the last json_query, 0 to 4000. */
KR_API int json_query_count(void);

/* Field name of result index (from 0): "path" gives its path, "value" its
 * minified JSON text cut to 12287 bytes. "" for a bad index, a NULL or
 * unknown name (case matters). The text lives in a static buffer per field,
 * rewritten by the next call for that field (or any call with a bad index),
 * so a path and a value can be held at once. Never writes the error text. */
KR_API const char *json_query_field(int index, const char *name);

/* Every result value of the last json_query as one minified JSON array,
 * whole ("[]" when there are none). The text lives in the shared output
 * buffer. "" on failure with "output too large (>64MB)" or "out of memory". */
KR_API const char *json_query_raw(void);

/* ---- plain text, version, unloading ----------------------------------- */

/* The value at path like json_get, but a string as its own text: its UTF-8
 * bytes, unescaped and without quotes (json_get's "a\"b" is a"b here). Any
 * other value comes as json_get gives it (numbers, true, false, null, whole
 * objects and arrays as minified JSON). An empty string gives "" with an
 * empty json_last_error(): check the error text to tell it from a failure.
 * Messages, checked in this order: "no document loaded", a path message
 * (see json_get), "path not found: PATH",
 * "path PATH: string holds a NUL character" (a C string would end there;
 * json_get gives such a string with its \u0000 escape),
 * "output too large (>64MB)", "out of memory", and for a value that is not
 * a string "internal: json write failed" as json_get. The document is not
 * changed.
 * The text lives in the shared output buffer (see above). */
KR_API const char *json_get_text(const char *path);

/* Stores text (a NUL-terminated UTF-8 text, taken as it stands: no quotes
 * or escapes needed) as a string value at path, by the rules of json_set.
 * 0 on success, -1 on failure. Messages, checked in this order:
 * "no document loaded", a path message (see json_get),
 * "path step N: key is not valid UTF-8 (byte 0xXX at offset K)",
 * "text: null text", "text: not valid UTF-8 (byte 0xXX at offset K)",
 * "text: out of memory", then json_set's messages from
 * "path PATH: element missing (not an object)" on. A refused text or key
 * leaves the document unchanged. A text no longer than the string it
 * replaces is written in place as json_set's are. */
KR_API int json_set_text(const char *path, const char *text);

/* The version of the library itself as "MAJOR.MINOR.PATCH" ("0.2.0"), which
 * may differ from the KIVRANE_VERSION of the header a host was built with.
 * A static text; never fails, never writes the error text. */
KR_API const char *json_version(void);

/* Frees the current document; afterwards every call that needs one fails
 * with "no document loaded" until a document is loaded again. Nothing else
 * is touched: the error text, the output buffer and the diff, search and
 * query results stay as they are (json_query's results are copies of their
 * own); what the library keeps for the next call (blocks for large
 * documents, the last query's program, the steps of the last long path) is
 * given back. Never fails; harmless
 * when no document is loaded. */
KR_API void json_unload(void);

#ifdef __cplusplus
}
#endif

#endif /* KIVRANE_H */

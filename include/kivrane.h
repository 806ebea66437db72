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
 * Limits: results of at most 64 MiB - 2 bytes ("output too large (>64MB)"),
 * error texts of at most 1023 bytes, paths of at most 256 steps with keys of at
 * most 511 bytes.
 *
 * State is process-wide and unguarded: one current document, one error text.
 * A host calling from several threads serialises its calls.
 */
#ifndef KIVRANE_H
#define KIVRANE_H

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
 * Always the same static address, never NULL; reading does not clear it. */
KR_API const char *json_last_error(void);

/* ---- loading and type -------------------------------------------------- */

/* Loads the current document from a NUL-terminated JSON text (strict JSON:
 * no comments, no trailing commas, no NaN). 0 on success; -1 on failure with
 * "null input" or "parse error: MSG (line L col C)". On failure the previous
 * document stays current. */
KR_API int json_parse(const char *text);

/* Loads the current document from the whole file at path, parsed up to its
 * first NUL byte. 0 or -1 ("null path", "empty file path",
 * "cannot open file: PATH", "short read on PATH", or a parse error). */
KR_API int json_parse_file(const char *path);

/* Type word of the root of the current document: "object", "array",
 * "string", "number", "bool" or "null"; "" when no document is loaded.
 * Never writes the error text. The text changes at the next call. */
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
 * Paths: "$" then steps ".key" (any bytes but '.' and '[', at most 511) and
 * "[N]" (a decimal index), at most 256 steps. Their messages: "null path",
 * "path must start with '$': PATH", "empty path key",
 * "expected key after '.'", "path key too long",
 * "expected array index in path at: REST", "expected ']' in path at: REST",
 * "unexpected character in path: 'C'", "path too deep". */
KR_API const char *json_get(const char *path);

/* Another name for json_get: the same result and the same messages. */
KR_API const char *json_extract(const char *path);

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
 * (see json_get), "value: null value", "value: MSG" (the reader's message),
 * "value: out of memory", "path PATH: element missing (not an object)",
 * "path PATH: element missing", "path PATH: parent is not an object",
 * "path PATH: parent is not an array",
 * "path PATH: array index N out of range (size S)", and on memory exhaustion
 * "internal: failed to create intermediate object" or
 * "internal: object set failed". */
KR_API int json_set(const char *path, const char *value_json);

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

/* ---- diff and merge ---------------------------------------------------- */

/* ---- tabular and flat views -------------------------------------------- */

/* ---- search and statistics --------------------------------------------- */

/* ---- queries ----------------------------------------------------------- */

/* Runs a query on the current document and replaces the query results with
 * its results; read them with json_query_count, json_query_field and
 * json_query_raw. 0 on success, also when nothing matched (results beyond the
 * first 4000 are dropped silently); -1 on failure, leaving no results.
 *
 * A query is a pipeline of stages joined by '|'. A stage is a path or
 * map(PIPELINE). A path starts at '$', '.', '[' or a name ($.a, .a, a and $a
 * mean the same) and continues with .name, [N] or .[N] (an index; negative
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
 * "query evaluation failed", and every syntax error as "query: ..." quoting at
 * most 16 bytes of the query, for example
 * "query: trailing garbage near: %.16s" or
 * "query: operand must start with '$', '.' or a literal".
 * When storing a result fails ("out of memory (query result)") the call still
 * gives 0 and keeps the results stored before it.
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
 * json_query, whatever happens to the document meanwhile. */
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

#ifdef __cplusplus
}
#endif

#endif /* KIVRANE_H */

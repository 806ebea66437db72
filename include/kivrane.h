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

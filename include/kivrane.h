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

/* CSV text of the array at path (NULL or "" means "$") of the current
 * document: a header line naming the columns, then one line per element.
 * Columns are the keys of the array's objects in first-seen order, at most
 * 256. Fields are separated by "," and every line ends with "\n". A string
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
 * plays no part in typing. Bytes are kept as they stand: a field that is
 * not UTF-8 (a Latin-1 file, say) makes a string that CSV export and search
 * return as it is but that no JSON text can hold, so writers of JSON text
 * report "internal: json write failed" for it.
 * 0 on success, the previous document freed. -1 with "null csv",
 * "empty csv (no header)", "csv has no data rows" or "out of memory"; the
 * current document then stays as it was. */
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
 * "" with "no document loaded" or "out of memory". When the document cannot
 * be written as JSON, bytes is 0 and "internal: json write failed" is left
 * while the call succeeds. */
KR_API const char *json_stats_json(void);

/* ---- queries ----------------------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* KIVRANE_H */

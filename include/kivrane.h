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

#ifdef __cplusplus
}
#endif

#endif /* KIVRANE_H */

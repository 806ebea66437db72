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
 * values, its paths written so that json_get can read them back (a key that a
 * plain .key step cannot name is written as a quoted step, ["a.b"]).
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
 * early. A regular file is read at once and parsed in place, so the text is
 * never copied whole; memory: the input, plus the document. 0 on success; -1
 * with "read failed: REASON", "out of memory" or the parse error of
 * json_parse ("parse error: MSG (line L col C)"); on failure the previous
 * document stays current. */
KR_API int json_parse_fd(int fd);

/* ---- the document out ---------------------------------------------------- */

/* ---- rows as JSON Lines ---------------------------------------------------- */

/* ---- CSV --------------------------------------------------------------------- */

/* Flags of json_to_csv_fd. */
#define KIVRANE_CSV_SHORTEST_REALS 1 /* reals in the shortest form that reads back the same */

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
 * Result: the number of rows written (array elements), or -1 on failure with
 * "unknown flags: N", "no document loaded", a path message, "path PATH is
 * not an array", "bad file descriptor: FD", "write failed: REASON",
 * "out of memory", or "row R, column C: the value has no JSON text (WHY)"
 * for an array or object cell that no JSON text can hold (a NaN put in
 * through kr_doc_mut, say), where json_to_csv would leave the cell empty.
 * Memory: the columns and one row at a time, whatever the size of the text;
 * the current document is read in place and not changed. */
KR_API long long json_to_csv_fd(int fd, const char *path, int flags);

#ifdef __cplusplus
}
#endif

#endif

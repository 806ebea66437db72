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

#ifdef __cplusplus
}
#endif

#endif

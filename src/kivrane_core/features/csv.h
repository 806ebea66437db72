// SPDX-License-Identifier: MIT
// CSV internals, shared with the tests.
#ifndef KIVRANE_CSV_H
#define KIVRANE_CSV_H

#include "features.h"

#define KR_CSV_MAX_COLUMNS KIVRANE_CSV_COLUMNS_MAX
#define KR_CSV_FIELD_SIZE (KIVRANE_CSV_FIELD_MAX + 1) // with its NUL

// Reads the field at *pos into out (KR_CSV_FIELD_SIZE bytes, NUL-terminated,
// longer fields cut), moves *pos past the field and its terminator and
// returns the new position. At the end of the text it gives empty fields.
const char *kr_csv_field(const char **pos, char *out);

#endif

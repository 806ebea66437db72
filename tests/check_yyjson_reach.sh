#!/bin/sh
# SPDX-License-Identifier: MIT
# Holds the rule that only src/kivrane_core/document/yyjson_internal.h and .cpp read
# yyjson's value and document records or call its unsafe routines: any other
# file of SRC (the sources' folder) that does is named, with the line.
# Usage: check_yyjson_reach.sh SRC
set -eu
src=$1
pattern='unsafe_yyjson_|->tag\b|\.tag\b|->uni\b|\.uni\.|YYJSON_TAG_BIT|YYJSON_TYPE_MASK|YYJSON_SUBTYPE_MASK|->val_pool|->str_pool|->dat_read|->val_read'
found=$(grep -rnE --include='*.c' --include='*.cpp' --include='*.h' --include='*.def' "$pattern" "$src" |
  grep -v '/yyjson_internal\.\(h\|cpp\):' || true)
if [ -n "$found" ]; then
  printf '%s\n' "$found"
  echo "yyjson's records are read outside yyjson_internal.h/.cpp (above): add a named routine there" >&2
  exit 1
fi
echo "yyjson reach: only yyjson_internal.h/.cpp"

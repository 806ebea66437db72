#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs each test executable of BUILD under valgrind's memcheck, JOBS at a
# time: any memory error, or any block definitely lost, fails the run.
# The out-of-memory sweep defines malloc itself; valgrind is told to leave that
# definition alone and to replace only the C library's, which it forwards to.
set -eu
build=$1
jobs=${2:-2}
command -v valgrind >/dev/null 2>&1 || { echo "memcheck: valgrind is not installed" >&2; exit 1; }
logs="$build/memcheck"
rm -rf "$logs"
mkdir -p "$logs"
export KR_MEMCHECK=1
find "$build/tests" -type f -name '*_test' -perm -u+x | sort | xargs -P "$jobs" -I{} sh -c '
  exe=$1; logs=$2
  name=$(basename "$exe")
  if valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
       --show-leak-kinds=definite --soname-synonyms=somalloc=nouserintercepts \
       "$exe" >"$logs/$name.log" 2>&1; then
    echo "memcheck $name: clean"
  else
    echo "memcheck $name: FAILED (log: $logs/$name.log)"
    exit 1
  fi' sh {} "$logs" || { echo "memcheck: errors found" >&2; exit 1; }

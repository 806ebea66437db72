#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs ctest in BUILD_DIR with the given arguments, then says why each skipped
# test was skipped, then repeats ctest's summary line, so that the output of
# a test run ends with its summary.
#
#   tests/ctest_run.sh BUILD_DIR [CTEST_ARGS...]
here=$(cd "$(dirname "$0")" && pwd)
dir=$1
shift
cd "$dir" || exit 1
mkdir -p Testing
{ ctest "$@"; echo $? > Testing/ctest-rc; } 2>&1 | tee Testing/ctest-output.txt
rc=$(cat Testing/ctest-rc)
sh "$here/skip_reasons.sh" .
grep -E '^[0-9]+% tests passed' Testing/ctest-output.txt | tail -1
exit "$rc"

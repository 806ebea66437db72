#!/bin/sh
# SPDX-License-Identifier: MIT
# Prints why each skipped test was skipped: ctest lists skipped tests by name
# only, while the reason each gave (GTEST_SKIP() << "...") is in its output,
# which ctest keeps in LastTest.log.
#
#   tests/skip_reasons.sh BUILD_DIR
log=$1/Testing/Temporary/LastTest.log
[ -r "$log" ] || exit 0
awk '
  /^\[ RUN      \] / { name = $4; next }
  /: Skipped$/       { reason = ""; taking = 1; next }
  taking && /^\[  SKIPPED \] / { printf "skipped %s: %s\n", name, reason; taking = 0; next }
  taking             { reason = reason (reason == "" ? "" : " ") $0 }
' "$log"

#!/bin/sh
# SPDX-License-Identifier: MIT
# check_layers.sh must pass on CORE as it is and fail, naming the fault, on
# a copy of it with each fault of the table below made in turn.
# Usage: check_layers_selftest.sh CORE PUBLIC_HEADERS
set -eu
core=$1
public=$2
here=$(dirname "$0")
sh "$here/check_layers.sh" "$core" "$public" >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
# A listed arrow upward is let through; one listed but no longer made fails.
rm -rf "$tmp/core"
cp -R "$core" "$tmp/core"
printf '%s\n' '#include "output/rows.h"' >> "$tmp/core/document/state.cpp"
if ! LAYERS_ALLOWED='document/state.cpp output/rows.h' sh "$here/check_layers.sh" "$tmp/core" "$public" >/dev/null; then
  echo "a listed arrow upward was not let through"
  fails=1
fi
if out=$(LAYERS_ALLOWED='document/state.cpp output/rows.h' sh "$here/check_layers.sh" "$core" "$public" 2>&1) ||
   ! printf '%s\n' "$out" | grep -qF 'no longer made (remove it from check_layers.sh): document/state.cpp output/rows.h'; then
  echo "a listed arrow no longer made was not named"
  fails=1
fi
# file to change | line appended to it | what the check must say
while IFS='|' read -r file add expect; do
  rm -rf "$tmp/core"
  cp -R "$core" "$tmp/core"
  printf '%s\n' "$add" >> "$tmp/core/$file"
  if out=$(sh "$here/check_layers.sh" "$tmp/core" "$public" 2>&1); then
    echo "not caught: $file + $add"
    fails=1
  elif ! printf '%s\n' "$out" | grep -qF "$expect"; then
    echo "caught without naming it: $file + $add (wanted '$expect'):"
    printf '%s\n' "$out"
    fails=1
  fi
done <<'EOF'
output/print.cpp|#include "features/diff.h"|output/print.cpp:
paths/text.cpp|#include "output/output.h"|a layer above paths
document/alloc.cpp|#include "paths/paths.h"|document/alloc.cpp:
document/state.cpp|#include "output/rows.h"|a layer above document
features/diff.h|#include "kivrane_query/query.h"|outside the layers
document/snapshot.cpp|#include "query.h"|neither its own folder's nor a public header
output/rows.h|#include "diff.h"|output/rows.h:
EOF
[ "$fails" -eq 0 ] && echo "layer check: every fault of the table caught"
exit "$fails"

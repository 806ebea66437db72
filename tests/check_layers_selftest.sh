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
# file to change | line appended to it | what the check must say
while IFS='|' read -r file add expect; do
  rm -rf "$tmp/core"
  cp -R "$core" "$tmp/core"
  if [ "$add" = DROP ]; then
    # the listed arrow is no longer made
    grep -v '#include "features/features.h"' "$core/$file" > "$tmp/core/$file"
  else
    printf '%s\n' "$add" >> "$tmp/core/$file"
  fi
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
document/state.cpp|DROP|no longer made (remove it from check_layers.sh): document/state.cpp features/features.h
EOF
[ "$fails" -eq 0 ] && echo "layer check: every fault of the table caught"
exit "$fails"

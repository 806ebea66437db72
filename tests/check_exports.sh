#!/bin/sh
# SPDX-License-Identifier: MIT
# Compares the dynamic symbols the library defines with the lists in DIR/*.txt.
set -eu
lib=$1
dir=$2
want=$(mktemp)
have=$(mktemp)
trap 'rm -f "$want" "$have"' EXIT
cat "$dir"/*.txt | sed 's/#.*//; s/[[:space:]]//g; /^$/d' | sort -u > "$want"
nm -D --defined-only "$lib" | awk '{ print $NF }' | grep -v -E '^_(init|fini|edata|end|_bss_start)$|^__bss_start$|^_edata$|^_end$' | sort -u > "$have"
if ! diff -u "$want" "$have"; then
  echo "exported symbols differ from the lists in $dir (- expected, + exported)" >&2
  exit 1
fi
echo "exports: $(wc -l < "$have") names, as listed"

#!/bin/sh
# SPDX-License-Identifier: MIT
# Compares the dynamic symbols the library defines with the lists in DIR/*.txt
# and, when TABLE (src/kivrane_core/entry_points.def) is given, the json_VERB
# and kivrane_VERB pair of each of its lines.
# Usage: check_exports.sh LIB DIR [TABLE]
set -eu
lib=$1
dir=$2
table=${3:-}
want=$(mktemp)
have=$(mktemp)
trap 'rm -f "$want" "$have"' EXIT
{
  cat "$dir"/*.txt | sed 's/#.*//; s/[[:space:]]//g; /^$/d'
  if [ -n "$table" ]; then
    sed -n 's/^KR_ENTRY(\([^,]*\), *\([a-z_0-9]*\),.*/\2/p; s/^KR_ENTRY0(\([^,]*\), *\([a-z_0-9]*\),.*/\2/p; s/^KR_ENTRY_VOID(\([a-z_0-9]*\)).*/\1/p' "$table" |
      while read -r verb; do printf 'json_%s\nkivrane_%s\n' "$verb" "$verb"; done
  fi
} | sort -u > "$want"
nm -D --defined-only "$lib" | awk '{ print $NF }' | grep -v -E '^_(init|fini|edata|end|_bss_start)$|^__bss_start$|^_edata$|^_end$' | sort -u > "$have"
if ! diff -u "$want" "$have"; then
  echo "exported symbols differ from the lists in $dir (- expected, + exported)" >&2
  exit 1
fi
echo "exports: $(wc -l < "$have") names, as listed"

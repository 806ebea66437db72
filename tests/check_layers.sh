#!/bin/sh
# SPDX-License-Identifier: MIT
# Holds the layering of CORE (src/kivrane_core): its folders are layers,
# document < paths < output < features, and a file includes headers of its
# own folder (bare names), of a lower layer (as "layer/name.h"), the public
# headers, and entry.h; nothing of a higher layer, and none of the query or
# JSONPath headers, which sit on top. The arrows upward that exist today are
# listed below, each with its reason; an include outside the list is named
# with its line, and a listed one that is gone is named too, so the list
# only shrinks.
# Usage: check_layers.sh CORE [PUBLIC_HEADERS]
set -eu
core=$1
public=${2:-$core/../../include}

# Arrows upward allowed, one "FILE HEADER" a line (FILE within CORE, the
# header it includes a layer up), each with its reason in a comment here.
# None today; LAYERS_ALLOWED stands in for the list in the check's own test.
allowed=${LAYERS_ALLOWED:-}

rank() {
  case $1 in
    document) echo 0 ;; paths) echo 1 ;; output) echo 2 ;; features) echo 3 ;; *) echo -1 ;;
  esac
}

bad=0
seen=
for layer in document paths output features; do
  [ -d "$core/$layer" ] || { echo "no folder $core/$layer" >&2; exit 1; }
  own=$(rank "$layer")
  for f in "$core/$layer"/*; do
    name=$layer/$(basename "$f")
    # '#include "x"' lines: line number and the quoted name
    incs=$(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$f" |
      sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1 \2/' || true)
    [ -n "$incs" ] || continue
    while read -r line inc; do
      case $inc in
        */*)
          to=${inc%%/*}
          r=$(rank "$to")
          if [ "$r" -lt 0 ]; then
            echo "$name:$line: includes \"$inc\", outside the layers"
            bad=1
          elif [ "$r" -gt "$own" ]; then
            if printf '%s\n' "$allowed" | grep -qxF "$name $inc"; then
              seen="$seen
$name $inc"
            else
              echo "$name:$line: includes \"$inc\", a layer above $layer"
              bad=1
            fi
          fi
          ;;
        *)
          if [ ! -e "$core/$layer/$inc" ] && [ ! -e "$public/$inc" ] && [ "$inc" != entry.h ]; then
            echo "$name:$line: includes \"$inc\", neither its own folder's nor a public header"
            bad=1
          fi
          ;;
      esac
    done <<EOF
$incs
EOF
  done
done

printf '%s\n' "$allowed" | while read -r pair; do
  [ -n "$pair" ] || continue
  if ! printf '%s\n' "$seen" | grep -qxF "$pair"; then
    echo "listed arrow upward no longer made (remove it from check_layers.sh): $pair"
    exit 1
  fi
done || bad=1

if [ "$bad" -ne 0 ]; then
  echo "a file reaches above its layer (above): move what it needs down, or the file up" >&2
  exit 1
fi
echo "layers: document < paths < output < features"

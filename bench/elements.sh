#!/bin/sh
# SPDX-License-Identifier: MIT
# --elements throughput: the array of a records file streamed element by
# element, on one core (taskset), in MB/s of input, with peak memory.
#
#   bench/elements.sh [BUILD_DIR] [SIZE]      (defaults: build, 1G)
#
# The file is generated once by bench/gen into BUILD_DIR/bench/. Timing by
# bench/measure.py (RUNS, default 3, after one warm-up); STATE (ready or
# idle, default ready) is the memory state each run starts in, and is
# printed with the figures.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
size=${2:-1G}
doc=$build/bench/records-$size.json
[ -s "$doc" ] || "$build/bench/gen" records "$size" > "$doc"
bytes=$(wc -c < "$doc")
state=${STATE:-ready}
echo "--elements '\$.records' on $doc ($bytes bytes), one core, memory state: $state"
echo "command                                        ms   MB/s  peak KiB"
for cmd in "type" "validate" "stats" "query \$.records[?.price>990].id" "jsonpath \$.records[?@.price>990].id" \
           "search --value foxtrot" "to-csv \$.records"; do
  name=${cmd%% *}
  rest=
  [ "$name" = "$cmd" ] || rest=${cmd#* }
  # shellcheck disable=SC2086
  set -- taskset -c 0 "$build/cli/kivrane" "$name" --elements '$.records' $rest "$doc"
  ok=0
  [ "$name" = search ] && ok=0,1
  r=$(STATE=$state OK_STATUS=$ok python3 "$root/bench/measure.py" "${RUNS:-3}" "$@")
  set -- $r
  awk -v c="$cmd" -v ms="$1" -v kib="$2" -v b="$bytes" 'BEGIN { printf "%-42s %7.0f %6.0f %9d\n", c, ms, b / 1e6 / (ms / 1e3), kib }'
done

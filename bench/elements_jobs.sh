#!/bin/sh
# SPDX-License-Identifier: MIT
# --elements over the cores: each command on one core with -j 1 and on N
# cores with -j N, paired runs in the same memory state, the speed-up the
# median of the pairs' ratios.
#
#   bench/elements_jobs.sh [BUILD_DIR] [SIZE] [N]    (defaults: build, 1G, 8)
#
# The file is generated once by bench/gen into BUILD_DIR/bench/. RUNS
# (default 3, after one warm-up) and STATE (ready or idle, default ready) as
# for bench/elements.sh; the state is printed with the figures.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
size=${2:-1G}
n=${3:-8}
doc=$build/bench/records-$size.json
[ -s "$doc" ] || "$build/bench/gen" records "$size" > "$doc"
bytes=$(wc -c < "$doc")
state=${STATE:-ready}
echo "--elements '\$.records' on $doc ($bytes bytes), -j 1 on one core vs -j $n on $n cores, memory state: $state"
echo "command                                   j1 ms  MB/s  jN ms  MB/s  speed-up  j1 KiB  jN KiB"
for cmd in "type" "validate" "stats" "query \$.records[?.price>990].id" "jsonpath \$.records[?@.price>990].id" \
           "search --value foxtrot" "flatten" "format" "format --minify" "to-csv \$.records" "get \$.records[5].id"; do
  name=${cmd%% *}
  rest=
  [ "$name" = "$cmd" ] || rest=${cmd#* }
  ok=0
  [ "$name" = search ] && ok=0,1
  # shellcheck disable=SC2086
  r=$(STATE=$state OK_STATUS=$ok python3 "$root/bench/measure.py" --pair "${RUNS:-3}" \
        taskset -c 0 "$build/cli/kivrane" "$name" -j 1 --elements '$.records' $rest "$doc" \
        --vs taskset -c "0-$((n - 1))" "$build/cli/kivrane" "$name" -j "$n" --elements '$.records' $rest "$doc")
  # shellcheck disable=SC2086
  set -- $r
  awk -v c="$cmd" -v a="$1" -v ka="$2" -v b="$5" -v kb="$6" -v ratio="${10}" -v s="$bytes" 'BEGIN {
    printf "%-40s %6.0f %5.0f %6.0f %5.0f %8.2fx %7d %7d\n", c, a, s / 1e6 / (a / 1e3), b, s / 1e6 / (b / 1e3), 1 / ratio, ka, kb }'
done

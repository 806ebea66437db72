#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instruction counts (valgrind's callgrind) of every entry point and of its
# raw yyjson floor on one document: unlike times, they do not move with the
# load of a shared machine. One call each, counted inside the harness's
# timed_call. Then doc_rows' pairs (a call through a handle and the flat
# call, a row to a callback and to a descriptor), one call of each side
# after a warm-up call, per call or per row.
#
#   bench/instructions.sh [FILE]     default BUILD/bench-data/records-1M.json;
#                                    environment: BUILD (build), BENCH_OPS as for run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${BUILD:-build}
doc=${1:-$build/bench-data/records-1M.json}
command -v valgrind >/dev/null 2>&1 || { echo "bench: valgrind is missing" >&2; exit 1; }
[ -s "$doc" ] || { echo "bench: no document $doc (run make bench first)" >&2; exit 1; }
bench=$build/bench/kivrane_bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

count() { # NAME-REGEX
  valgrind --tool=callgrind --callgrind-out-file="$tmp/out" --toggle-collect='*timed_call*' \
    "$bench" --benchmark_min_time=0.000001 --benchmark_filter="$1" "$doc" >/dev/null 2>"$tmp/err"
  sed -n 's/.*Collected : //p' "$tmp/err" | tr -d ,
}

printf 'Instructions per call on %s (callgrind)\n\n' "$(basename "$doc")"
printf '| operation | kivrane | yyjson floor | ratio |\n|---|---:|---:|---:|\n'
ops=()
[ -z "${BENCH_OPS:-}" ] || ops=("--ops=$BENCH_OPS")
"$bench" --benchmark_list_tests "${ops[@]}" "$doc" 2>/dev/null | sed -n 's#/[^/]*/kivrane$##p' | while read -r op; do
  re=$(printf '%s' "$op" | sed 's/[][().*+?^$|\\]/\\&/g')
  a=$(count "^$re/[^/]*/kivrane\$")
  b=$(count "^$re/[^/]*/yyjson\$")
  awk -v n="$op" -v a="$a" -v b="$b" 'function h(x) { return x >= 1e6 ? sprintf("%.1fM", x / 1e6) : sprintf("%.1fk", x / 1e3) }
    BEGIN { printf "| %s | %s | %s | %.2f |\n", n, h(a), h(b), b ? a / b : 0 }'
done

printf '\nInstructions of doc_rows'"'"' pairs on %s (callgrind; per row where the work gives rows)\n\n' "$(basename "$doc")"
printf '| work | A | B | A / B |\n|---|---:|---:|---:|\n'
rows=$build/bench/doc_rows
one() { # K
  valgrind --tool=callgrind --callgrind-out-file="$tmp/out" --toggle-collect='*timed_batch*' \
    "$rows" --one="$1" "$doc" >"$tmp/what" 2>"$tmp/err"
  sed -n 's/.*Collected : //p' "$tmp/err" | tr -d ,
}
for pair in 0 1 2 3; do
  a=$(one $((pair * 2)))
  b=$(one $((pair * 2 + 1)))
  IFS="$(printf '\t')" read -r what side n <"$tmp/what"
  awk -v w="$what" -v a="$a" -v b="$b" -v n="$n" 'BEGIN { d = n > 0 ? n : 1
    printf "| %s | %.0f | %.0f | %.2f |\n", w, a / d, b / d, b ? a / b : 0 }'
done

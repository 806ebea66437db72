#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the benchmarks of `make bench`: generates the documents once (into
# BUILD/bench-data), times every entry point next to its raw yyjson floor,
# a call through a document handle next to the flat call and a row to a
# callback next to a row to a descriptor, and measures the peak memory of
# json_parse.
#
#   bench/run.sh [BUILD]       environment: BENCH_LARGE=1 adds a 300 MB document;
#                              BENCH_MIN_TIME (seconds, 0.2) and BENCH_REPS (5)
#                              set how long and how often each case runs;
#                              BENCH_OPS=get,format limits the operations
#
# Each side of a ratio runs its repetitions back to back, right after the
# other side (a shuffled order spreads bursts of load better, but leaves
# each run a cache that the previous case disturbed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${1:-build}
gen=$build/bench/gen
data=$build/bench-data
mkdir -p "$data"

make_doc() { # NAME KIND ARG
  [ -s "$data/$1.json" ] || "$gen" "$2" "$3" > "$data/$1.json"
  docs+=("$data/$1.json")
}
docs=()
make_doc records-1M records 1M
make_doc records-30M records 30M
make_doc deep-100k deep 100000
make_doc wide-100k wide 100000
if [ "${BENCH_LARGE:-0}" = 1 ]; then make_doc records-300M records 300M; fi

ops=()
[ -z "${BENCH_OPS:-}" ] || ops=("--ops=$BENCH_OPS")
"$build/bench/kivrane_bench" --check "${ops[@]}" "${docs[@]}" 2>"$data/check.log" \
  || { cat "$data/check.log" >&2; echo "bench: the library and its floor disagree (above)" >&2; exit 1; }
"$build/bench/kivrane_bench" --benchmark_min_time="${BENCH_MIN_TIME:-0.2}" \
  --benchmark_repetitions="${BENCH_REPS:-5}" "${ops[@]}" "${docs[@]}"
echo
"$build/bench/doc_rows" "$data/records-1M.json"
echo
echo "Peak memory of json_parse (maxrss), against the input size:"
"$build/bench/parse_mem" "${docs[@]}"

# Every tool command on the 1 GB document, each output checked whole against
# Python's json and csv modules. Python holds the document about ten times
# over, so this needs some 16 GiB free; with less it says so and is left out.
echo
avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
if [ "${avail_kib:-0}" -ge $((16 * 1024 * 1024)) ]; then
  [ -s "$data/records-1G.json" ] || "$gen" records 1G > "$data/records-1G.json"
  python3 "$root/bench/complete.py" --tool "$build/cli/kivrane" --gen "$gen" --size 1G --work "$data"
else
  echo "bench: the complete-output check at 1 GB is left out: it needs about 16 GiB of free memory," \
    "$((avail_kib / 1024 / 1024)) GiB are free (python3 bench/complete.py --size 1G runs it alone)"
fi

#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs every fuzz target built in BUILD for SECONDS each, starting from its
# committed seeds (fuzz/corpus/NAME) and a working corpus kept in the build
# folder, and prints the executions each made. Stops at the first target that
# finds a fault; its input is saved under BUILD/artifacts.
set -eu
build=$1
seconds=$2
root=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for exe in "$build"/fuzz/fuzz_*; do
  name=${exe##*/fuzz_}
  work="$build/corpus/$name"
  log="$build/fuzz-$name.log"
  mkdir -p "$work"
  if "$exe" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=4096 \
       -artifact_prefix="$build/artifacts/$name-" "$work" "$root/corpus/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $name: $runs executions in ${seconds} s, no fault"
  else
    echo "fuzz $name: FAULT FOUND (log: $log)" >&2
    grep -a -E -A12 'invariant broken|ERROR: |runtime error' "$log" | head -40 >&2 || true
    status=1
    break
  fi
done
exit $status

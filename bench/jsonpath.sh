#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kivrane jsonpath against the JSONPath a user would reach for instead:
# jsonpath-rfc9535 and jsonpath-plus run by Node.js, and jsonpath-rw through
# Debian's Python, on the generated records. Whole processes (start, read,
# work, print the values to /dev/null), wall clock and peak memory, median of
# RUNS runs after one warm-up (bench/measure.py through bench/spawn). Each
# peer's values are first compared with kivrane's (as JSON values, so 75.0 and
# 75 agree); a peer that gives others is marked so, and a task a peer's
# dialect cannot say is left out (n/a).
#
#   bench/jsonpath.sh          environment: SIZE=30M (bench/gen records SIZE),
#                              RUNS=5, BUILD (build)
#
# Installs the peers (bench/deps.sh) when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${BUILD:-build}
size=${SIZE:-30M}
runs=${RUNS:-5}
tool=$build/cli/kivrane
py=/usr/bin/python3
peers=$root/bench/jsonpath

die() { printf 'jsonpath bench: %s\n' "$*" >&2; exit 1; }

bash "$root/bench/deps.sh" python3-jsonpath-rw jsonpath-npm
[ -x "$build/bench/gen" ] && [ -x "$build/bench/spawn" ] && [ -x "$tool" ] || die "build first (make build)"
mkdir -p "$build/bench-data"
doc=$build/bench-data/records-$size.json
[ -s "$doc" ] || "$build/bench/gen" records "$size" > "$doc"

# TASK | kivrane and jsonpath-rfc9535 | jsonpath-plus | jsonpath-rw ("-": the dialect cannot say it)
tasks=(
  'filter|$.records[?@.price > 990].name|$.records[?(@.price > 990)].name|-'
  'descendants|$..id|$..id|$..id'
  'last|$.records[-1]|$.records[-1:]|$.records[-1]'
  'step|$.records[::100]|$.records[::100]|-'
  'match|$.records[?match(@.name, "fox.*9")].id|$.records[?(/^(?:fox.*9)$/.test(@.name))].id|-'
)

same() { # A B: the same values, line by line
  "$py" - "$1" "$2" <<'PY'
import json, sys
a, b = ([json.loads(l) for l in open(p, encoding="utf-8")] for p in sys.argv[1:3])
sys.exit(0 if a == b else 1)
PY
}

time_of() { # COMMAND...: "MS KIB"
  "$py" "$root/bench/measure.py" "$runs" "$@" | tail -1
}

ours=$(mktemp)
theirs=$(mktemp)
trap 'rm -f "$ours" "$theirs"' EXIT
printf '| task (%s records, %s runs) | kivrane jsonpath | jsonpath-rfc9535 (Node.js) | jsonpath-plus (Node.js) | jsonpath-rw (Python) |\n' "$size" "$runs"
printf '|---|---|---|---|---|\n'
for t in "${tasks[@]}"; do
  IFS='|' read -r name expr plus rw <<< "$t"
  "$tool" jsonpath "$expr" "$doc" > "$ours"
  read -r k_ms k_kib <<< "$(time_of "$tool" jsonpath "$expr" "$doc")"
  row="| \`$expr\` ($(wc -l < "$ours") nodes) | $k_ms ms, $((k_kib / 1024)) MiB"
  for peer in rfc9535 plus rw; do
    case $peer in
      rfc9535) e=$expr; cmd=(node "$peers/peer.js" rfc9535) ;;
      plus) e=$plus; cmd=(node "$peers/peer.js" plus) ;;
      rw) e=$rw; cmd=("$py" "$peers/peer_rw.py") ;;
    esac
    if [ "$e" = - ]; then
      row+=" | n/a"
      continue
    fi
    "${cmd[@]}" "$e" "$doc" > "$theirs"
    note=""
    same "$ours" "$theirs" || note=", other values"
    read -r p_ms p_kib <<< "$(time_of "${cmd[@]}" "$e" "$doc")"
    ratio=$("$py" -c "print('%.1f' % ($p_ms / $k_ms))")
    row+=" | $p_ms ms, $((p_kib / 1024)) MiB (${ratio}x$note)"
  done
  printf '%s |\n' "$row"
done

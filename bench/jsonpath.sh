#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kivrane jsonpath against the JSONPath a user would reach for instead:
# jsonpath-rfc9535 and jsonpath-plus run by Node.js, and jsonpath-rw through
# Debian's Python, on the generated records. Whole processes (start, read,
# work, print the values to /dev/null), through bench/measure.py and
# bench/spawn. Each peer's values are first compared with kivrane's (as JSON
# values, so 75.0 and 75 agree); a peer that gives others is marked so, and a
# task a peer's dialect cannot say is left out (n/a).
#
# Every row is measured in two memory states, as bench/compare.sh does
# ("ready": memory touched just before each run; "idle": a pause of
# IDLE_SECONDS before each run, after which this kind of virtual machine has
# handed free memory back to its host). A ratio is the median, over pairs of
# runs made one after the other in the same state, of peer / kivrane; the
# kivrane cell is the median of its runs in the pairs with the first peer.
#
#   bench/jsonpath.sh          environment: SIZE=30M (bench/gen records SIZE),
#                              RUNS=5, STATES="ready idle", IDLE_SECONDS=5,
#                              BUILD (build), KIVRANE (BUILD/cli/kivrane)
#
# Installs the peers (bench/deps.sh) when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${BUILD:-build}
size=${SIZE:-30M}
runs=${RUNS:-5}
tool=${KIVRANE:-$build/cli/kivrane}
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

ours=$(mktemp)
theirs=$(mktemp)
trap 'rm -f "$ours" "$theirs"' EXIT
read -r -a states <<< "${STATES:-ready idle}"
export READY_INPUT
READY_INPUT=$(stat -c %s "$doc")

printf '%s records, %s runs a cell, load average %s, %s\n\n' "$size" "$runs" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$(date -u '+%Y-%m-%d %H:%M UTC')"
printf '| task | memory | kivrane jsonpath: wall (user + system, peak) | jsonpath-rfc9535 (Node.js) | jsonpath-plus (Node.js) | jsonpath-rw (Python) |\n'
printf '|---|---|---:|---:|---:|---:|\n'
for t in "${tasks[@]}"; do
  IFS='|' read -r name expr plus rw <<< "$t"
  "$tool" jsonpath "$expr" "$doc" > "$ours"
  nodes=$(wc -l < "$ours")
  # The peers' values, checked once.
  declare -A note=()
  for peer in rfc9535 plus rw; do
    case $peer in
      rfc9535) e=$expr; cmd=(node "$peers/peer.js" rfc9535) ;;
      plus) e=$plus; cmd=(node "$peers/peer.js" plus) ;;
      rw) e=$rw; cmd=("$py" "$peers/peer_rw.py") ;;
    esac
    [ "$e" = - ] && continue
    "${cmd[@]}" "$e" "$doc" > "$theirs"
    note[$peer]=""
    same "$ours" "$theirs" || note[$peer]=", other values"
  done
  for state in "${states[@]}"; do
    kcell=""
    cells=""
    for peer in rfc9535 plus rw; do
      case $peer in
        rfc9535) e=$expr; cmd=(node "$peers/peer.js" rfc9535) ;;
        plus) e=$plus; cmd=(node "$peers/peer.js" plus) ;;
        rw) e=$rw; cmd=("$py" "$peers/peer_rw.py") ;;
      esac
      if [ "$e" = - ]; then
        cells+=" n/a |"
        continue
      fi
      out=$(STATE=$state "$py" "$root/bench/measure.py" --pair "$runs" "$tool" jsonpath "$expr" "$doc" \
        --vs "${cmd[@]}" "$e" "$doc") || die "$peer failed on $expr"
      { read -r k_ms k_kib k_user k_sys; read -r p_ms _; read -r _ ratio; } <<< "$out"
      [ -n "$kcell" ] || kcell=$(awk -v w="$k_ms" -v u="$k_user" -v s="$k_sys" -v m="$k_kib" \
        'BEGIN { printf "%.0f ms (%.0f + %.0f ms, %.0f MiB)", w, u, s, m / 1024 }')
      cells+=$(awk -v p="$p_ms" -v r="$ratio" -v n="${note[$peer]}" 'BEGIN { printf " %.0f ms, %.1fx%s |", p, r, n }')
    done
    printf '| `%s` (%s nodes) | %s | %s |%s\n' "$expr" "$nodes" "$state" "$kcell" "$cells"
  done
  unset note
done
printf '\n(peer: its median wall; the ratio is peer / kivrane, the median over pairs of runs in the same memory state)\n'

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The kivrane command-line tool against the tools a user would pick instead,
# on one generated document of records: jq, gojq, Python's json module, ujson
# and rapidjson (through /usr/bin/python3, where Debian installs them) and
# Miller, each on the tasks it does. Whole processes (start, read, work, write
# to /dev/null), wall clock, user and system time and peak memory, median of
# RUNS runs after one warm-up (bench/measure.py, through the small runner
# bench/spawn: the wait blocks, and a child's peak counts only the pages of
# that runner, about 1 MiB). Results are checked to agree before any timing.
#
# Every row is measured in two memory states, since this kind of virtual
# machine hands memory that stayed free for about a second back to its host
# and the next program waits for each page of it again (0.5 to 1.7 GB/s
# instead of about 30): "ready" touches memory just before each run, "idle"
# pauses IDLE_SECONDS (5) before each run. A ratio is the median, over pairs
# of runs made one after the other in the same state, of peer / kivrane.
#
#   bench/compare.sh           environment:
#     SIZE=30M                 the document (bench/gen records SIZE)
#     BENCH_LARGE=1            the 1 GB document instead (SIZE=1G); peers
#                              default to jq alone there and in the commands
#                              table (PEERS to change)
#     RUNS=5                   counted runs of each command
#     WARMUP=1                 runs before them, not counted (0 for long runs)
#     PEERS="jq gojq ..."      the peers to run (jq gojq json ujson rapidjson miller)
#     TABLE=peers|commands|small  peers: the ten tasks every peer may share, time
#                              ratios (peer / kivrane); commands: every command
#                              of the tool beside jq on the same work, time and
#                              peak memory of each; small: every command on a
#                              small document (SIZE=600k, RUNS=31) against a
#                              process that starts and reads the file (cat)
#     PEER_TASKS="type get"    the tasks on which the peers run (default: all)
#     TASKS="sorted get"       the rows of the peers table (default: all ten)
#     PEER_TIMEOUT, PEER_MEMLIMIT  bounds on each peer run, in seconds and bytes
#                              of address space (at 1 GB: 900 and 11 GiB, so a
#                              peer cannot take the machine's memory)
#     STATES="ready idle"      the memory states measured, in this order
#     IDLE_SECONDS=5           the pause before each run in the idle state
#     BUILD, KIVRANE           the build folder (build), the tool (BUILD/cli/kivrane)
#
# Installs the peers from Debian's packages when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${BUILD:-build}
if [ "${BENCH_LARGE:-0}" = 1 ]; then
  size=${SIZE:-1G}
  peers=${PEERS:-jq}
  : "${PEER_TIMEOUT:=900}" "${PEER_MEMLIMIT:=$((11 << 30))}"
elif [ "${TABLE:-peers}" = commands ]; then
  size=${SIZE:-30M}
  peers=${PEERS:-jq}
elif [ "${TABLE:-peers}" = small ]; then
  size=${SIZE:-600k}
  peers=${PEERS:-}
  : "${RUNS:=31}"
else
  size=${SIZE:-30M}
  peers=${PEERS:-jq gojq json ujson rapidjson miller}
fi
runs=${RUNS:-5}
table=${TABLE:-peers}
tool=${KIVRANE:-$build/cli/kivrane}
py=/usr/bin/python3 # Debian's interpreter: the one its ujson and rapidjson packages serve

die() { printf 'compare: %s\n' "$*" >&2; exit 1; }

need=()
for p in $peers; do
  case $p in
    jq | gojq | miller) need+=("$p") ;;
    ujson | rapidjson) need+=("python3-$p") ;;
    json) ;;
    *) die "unknown peer: $p" ;;
  esac
done
[ ${#need[@]} -eq 0 ] || bash "$root/bench/deps.sh" "${need[@]}"
[ -x "$py" ] || die "$py is missing"
[ -x "$build/bench/gen" ] && [ -x "$build/bench/spawn" ] && [ -x "$tool" ] || make -C "$root" --no-print-directory build >/dev/null
[ -x "$tool" ] || die "the kivrane tool is missing: $tool"

# ---- the documents (made once, kept in BUILD/bench-data) ----
data=$build/bench-data
mkdir -p "$data"
doc=$data/records-$size.json
[ -s "$doc" ] || "$build/bench/gen" records "$size" > "$doc"
mid=$("$tool" get '$.meta.count' "$doc")
mid=$((mid / 2))
# Miller reads a stream of records, so it gets the array on its own; the CSV
# import reads the tool's own export; diff and merge a second version.
array=$data/records-$size.array.json
case " $peers " in *" miller "*) [ -s "$array" ] || "$tool" query --array '$.records[]' "$doc" > "$array" ;; esac
csvdoc=$data/records-$size.csv
[ -s "$csvdoc" ] || "$tool" to-csv '$.records' "$doc" > "$csvdoc"
other=$data/records-$size.other.json
[ -s "$other" ] || "$tool" set --minify "\$.records[$mid].price" 1 "$doc" > "$other"
patch=$data/patch.json
printf '{"meta":{"title":"patched","extra":[1,2]},"added":true}\n' > "$patch"

has() { case " $peers " in *" $1 "*) return 0 ;; esac; return 1; }

csv_jq='(reduce (.records[] | keys_unsorted[]) as $k ({}; .[$k] = 1) | keys_unsorted) as $c
  | ($c | @csv), (.records[] | [.[$c[]] | if type == "object" or type == "array" then tojson else . end] | @csv)'

# cmd TOOL TASK: the command of TOOL for TASK into the array argv; false when
# the tool does not do the task.
cmd() {
  local t=$1 k=$2 jq=$1
  argv=()
  case $t in
    kivrane)
      case $k in
        pretty) argv=("$tool" format --pretty "$doc") ;;
        minify) argv=("$tool" format --minify "$doc") ;;
        sorted) argv=("$tool" format --sorted "$doc") ;;
        get) argv=("$tool" get "\$.records[$mid].name" "$doc") ;;
        filter | query) argv=("$tool" query '$.records[?.price > 990].name' "$doc") ;;
        map) argv=("$tool" query '$.records | map(.price)' "$doc") ;;
        length) argv=("$tool" query '$.records | length' "$doc") ;;
        csv-export) argv=("$tool" to-csv '$.records' "$doc") ;;
        csv-import) argv=("$tool" from-csv --minify "$csvdoc") ;;
        validate) argv=("$tool" validate "$doc") ;;
        type) argv=("$tool" type "$doc") ;;
        set) argv=("$tool" set --minify "\$.records[$mid].name" '"renamed"' "$doc") ;;
        delete) argv=("$tool" delete --minify "\$.records[$mid]" "$doc") ;;
        diff) argv=("$tool" diff "$doc" "$other") ;;
        merge) argv=("$tool" merge --minify "$patch" "$doc") ;;
        flatten) argv=("$tool" flatten "$doc") ;;
        search) argv=("$tool" search --value zulu "$doc") ;;
        stats) argv=("$tool" stats "$doc") ;;
        *) return 1 ;;
      esac ;;
    jq | gojq)
      case $k in
        pretty) argv=("$jq" --indent 4 . "$doc") ;;
        minify) argv=("$jq" -c . "$doc") ;;
        sorted) # gojq always prints keys sorted
          if [ "$t" = gojq ]; then argv=(gojq -c . "$doc"); else argv=(jq -S -c . "$doc"); fi ;;
        get) argv=("$jq" ".records[$mid].name" "$doc") ;;
        filter | query) argv=("$jq" '.records[] | select(.price > 990) | .name' "$doc") ;;
        map) argv=("$jq" -c '.records | map(.price)' "$doc") ;;
        length) argv=("$jq" '.records | length' "$doc") ;;
        csv-export) # gojq keeps no key order, so it has no keys_unsorted
          if [ "$t" = gojq ]; then argv=(gojq -r "${csv_jq//keys_unsorted/keys}" "$doc"); else argv=(jq -r "$csv_jq" "$doc"); fi ;;
        validate) argv=("$jq" empty "$doc") ;;
        type) argv=("$jq" type "$doc") ;;
        set) argv=("$jq" -c ".records[$mid].name = \"renamed\"" "$doc") ;;
        delete) argv=("$jq" -c "del(.records[$mid])" "$doc") ;;
        merge) argv=("$jq" -c -s '.[0] * .[1]' "$doc" "$patch") ;;
        flatten) argv=("$jq" -c '[paths(scalars) as $p | {key: ($p | map(tostring) | join(".")), value: getpath($p)}] | from_entries' "$doc") ;;
        search) argv=("$jq" -c 'paths(type == "string" and contains("zulu")) as $p | [$p, getpath($p)]' "$doc") ;;
        stats) argv=("$jq" -c 'reduce (.. | type) as $t ({}; .[$t] += 1)' "$doc") ;;
        *) return 1 ;;
      esac ;;
    json | ujson | rapidjson)
      case $k in
        pretty | minify | sorted | get | validate) ;;
        filter | map | length | csv-export | csv-import) [ "$t" = json ] || return 1 ;;
        *) return 1 ;;
      esac
      local in=$doc
      [ "$k" != csv-import ] || in=$csvdoc
      argv=("$py" "$root/bench/peers.py" "$t" "$k" "$in" "$mid") ;;
    miller)
      case $k in
        csv-export) argv=(mlr --ijson --ocsv unsparsify "$array") ;;
        csv-import) argv=(mlr --icsv --ojson cat "$csvdoc") ;;
        *) return 1 ;;
      esac ;;
  esac
}

# The results that must agree before times mean anything: the line count of
# the filter, the length, the one value.
check() { # TASK
  local want='' t got
  for t in kivrane $peers; do
    cmd "$t" "$1" || continue
    # A peer runs under the bound of its timed runs; one that cannot finish
    # within it is left to the timing, which reports how it failed.
    if [ "$t" != kivrane ] && [ -n "${PEER_MEMLIMIT:-}" ]; then
      got=$( (ulimit -v $((PEER_MEMLIMIT >> 10)); "${argv[@]}" 2>/dev/null) | if [ "$1" = filter ]; then wc -l; else tr -d ' \n'; fi; exit "${PIPESTATUS[0]}") || continue
    else
      got=$("${argv[@]}" | if [ "$1" = filter ]; then wc -l; else tr -d ' \n'; fi)
    fi
    if [ -z "$want" ]; then want=$got; elif [ "$got" != "$want" ]; then
      die "$1: $t gives $got where kivrane gives $want"
    fi
  done
}

label() {
  case $1 in
    pretty) echo "pretty" ;; minify) echo "minify" ;; sorted) echo "sort keys" ;;
    get) echo "one value by path" ;; filter) echo "filter, take a field" ;;
    map) echo "map a field" ;; length) echo "array length" ;;
    csv-export) echo "CSV export" ;; csv-import) echo "CSV import" ;;
    *) echo "$1" ;;
  esac
}
title() {
  case $1 in
    json) echo "Python json" ;; miller) echo "Miller" ;; *) echo "$1" ;;
  esac
}

version() {
  case $1 in
    jq) jq --version | sed 's/^jq-//' ;;
    gojq) gojq --version | sed 's/^gojq //; s/ .*//' ;;
    json) "$py" -c 'import platform; print(platform.python_version())' ;;
    ujson | rapidjson) "$py" -c "import $1; print($1.__version__)" ;;
    miller) mlr --version | sed 's/^mlr //' ;;
  esac
}

cat "$doc" "$csvdoc" > /dev/null # into the page cache before the first run
export WARMUP=${WARMUP:-1} SPAWN=$build/bench/spawn
printf 'kivrane tool on %s (%s bytes), whole processes, median of %d runs after %d warm-up runs\n' \
  "$(basename "$doc")" "$(stat -c %s "$doc")" "$runs" "$WARMUP"
printf 'peers:'
for p in $peers; do printf ' %s %s;' "$(title "$p")" "$(version "$p")"; done
printf '\nmachine: %s, %s cores; load average: %s; date: %s\n\n' \
  "$(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1)" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$(date -u '+%Y-%m-%d %H:%M UTC')"

read -r -a states <<< "${STATES:-ready idle}"
export READY_INPUT
READY_INPUT=$(stat -c %s "$doc")

# measure STATE TOOL TASK -> "ms kib user_ms sys_ms", or nothing when the tool
# does not do it; with a fourth argument PEER, the pair: kivrane's line,
# the peer's line and "ratio R" (peer / kivrane, median over the pairs).
measure() {
  local state=$1 t=$2 k=$3 peer=${4:-}
  local who=$t
  [ -z "$peer" ] || who=$peer
  if [ "$who" != kivrane ] && [ -n "${PEER_TASKS:-}" ]; then
    case " $PEER_TASKS " in *" $k "*) ;; *) return 0 ;; esac
  fi
  cmd "$t" "$k" || return 0
  local mine=("${argv[@]}")
  # diff and search say by exit status 1 that the documents differ or nothing was found
  local ok=0
  case $t/$k in kivrane/diff | kivrane/search) ok=0,1 ;; esac
  local bounds=()
  [ "$who" = kivrane ] || bounds=(TIMEOUT="${PEER_TIMEOUT:-0}" MEMLIMIT="${PEER_MEMLIMIT:-}")
  if [ -z "$peer" ]; then
    env STATE="$state" OK_STATUS=$ok "${bounds[@]}" "$py" "$root/bench/measure.py" "$runs" "${mine[@]}" || die "$t failed on $k"
    return 0
  fi
  cmd "$peer" "$k" || return 0
  env STATE="$state" OK_STATUS=$ok OK_STATUS_OTHER=0 "${bounds[@]}" "$py" "$root/bench/measure.py" --pair "$runs" \
    "${mine[@]}" --vs "${argv[@]}" || die "$peer failed on $k"
}

# The kivrane cell: wall time, then user + system time and peak memory.
kcell() { # "ms kib user sys" UNIT(ms|s)
  awk -v r="$1" -v u="$2" 'BEGIN { split(r, f, " ");
    if (u == "s") printf "%.2f s (%.2f + %.2f s, %.0f MiB)", f[1] / 1000, f[3] / 1000, f[4] / 1000, f[2] / 1024;
    else printf "%.0f ms (%.0f + %.0f ms, %.0f MiB)", f[1], f[3], f[4], f[2] / 1024 }'
}

if [ "$table" = peers ]; then
  read -r -a tasks <<< "${TASKS:-pretty minify sorted get filter map length csv-export csv-import validate}"
  printf '| task | memory | kivrane: wall (user + system, peak) |'
  for p in $peers; do printf ' %s |' "$(title "$p")"; done
  printf '\n|---|---|---:|'
  for p in $peers; do printf -- '---:|'; done
  printf '\n'
  for k in "${tasks[@]}"; do
    case $k in get | filter | length) check "$k" ;; esac
    for state in "${states[@]}"; do
      kr=$(measure "$state" kivrane "$k")
      read -r tk _ <<< "$kr"
      row="| $(label "$k") | $state | $(kcell "$kr" ms) |"
      for p in $peers; do
        r=$(measure "$state" kivrane "$k" "$p")
        if [ "$r" = timeout ]; then
          row+=" > $(awk -v t="$PEER_TIMEOUT" -v k="$tk" 'BEGIN { printf "%.0fx", t * 1000 / k }') |"
        elif [ "$r" = memory ]; then
          row+=" out of memory |"
        elif [ "${r%% *}" = signal ]; then
          row+=" crashed (signal ${r#signal }) |"
        elif [ -n "$r" ]; then
          row+=$(printf '%s\n' "$r" | awk '/^ratio / { printf " %.1fx |", $2 }')
        else
          row+=" |"
        fi
      done
      printf '%s\n' "$row"
    done
  done
  printf '\n(peer time / kivrane time: the median over pairs of runs in the same memory state)\n'
elif [ "$table" = small ]; then
  # The floor: a process that starts and reads the whole file.
  printf '| command | memory | kivrane: wall (user + system, peak) | / cat |\n|---|---|---:|---:|\n'
  for k in type get set delete pretty minify sorted validate diff merge csv-export csv-import flatten search stats query; do
    cmd kivrane "$k"
    mine=("${argv[@]}")
    ok=0
    case $k in diff | search) ok=0,1 ;; esac
    for state in "${states[@]}"; do
      r=$(env STATE="$state" OK_STATUS=0 OK_STATUS_OTHER=$ok "$py" "$root/bench/measure.py" --pair "$runs" cat "$doc" --vs "${mine[@]}") \
        || die "kivrane failed on $k"
      kr=$(printf '%s\n' "$r" | sed -n 2p)
      ratio=$(printf '%s\n' "$r" | awk '/^ratio / { print $2 }')
      awk -v n="$(label "$k")" -v s="$state" -v c="$(kcell "$kr" ms)" -v x="$ratio" 'BEGIN { printf "| %s | %s | %s | %.2fx |\n", n, s, c, x }'
    done
  done
  printf '\n(kivrane time / the time of a process that starts and reads the file, cat FILE: the median over pairs of runs)\n'
else
  tasks=(type get set delete pretty minify sorted validate diff merge csv-export csv-import flatten search stats query)
  printf '| command | memory | kivrane: wall (user + system, peak) |'
  for p in $peers; do printf ' %s: wall (user + system, peak) | %s / kivrane |' "$(title "$p")" "$(title "$p")"; done
  printf '\n|---|---|---:|'
  for p in $peers; do printf -- '---:|---:|'; done
  printf '\n'
  for k in "${tasks[@]}"; do
    for state in "${states[@]}"; do
      kr=$(measure "$state" kivrane "$k")
      row="| $(label "$k") | $state | $(kcell "$kr" s) |"
      for p in $peers; do
        r=$(measure "$state" kivrane "$k" "$p")
        if [ "$r" = timeout ]; then
          row+=" > $PEER_TIMEOUT s | |"
        elif [ "$r" = memory ]; then
          row+=" out of memory (> $((PEER_MEMLIMIT >> 20)) MiB) | |"
        elif [ -n "$r" ]; then
          row+=" $(kcell "$(printf '%s\n' "$r" | sed -n 2p)" s) |"
          row+=$(printf '%s\n' "$r" | awk '/^ratio / { printf " %.1fx |", $2 }')
        else
          row+=" | |"
        fi
      done
      printf '%s\n' "$row"
    done
  done
fi

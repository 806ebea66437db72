#!/usr/bin/env bash
# The kivrane command-line tool against jq and python3's json module on one
# generated document, for the tasks all three can do. Whole processes (start,
# read, work, write to /dev/null), wall-clock median of several runs.
#
#   bench/compare.sh            environment: BUILD (build), SIZE (30M), RUNS (5),
#                               KIVRANE (the tool; default BUILD/cli/kivrane)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/${BUILD:-build}
size=${SIZE:-30M}
runs=${RUNS:-5}
tool=${KIVRANE:-$build/cli/kivrane}

die() { printf 'compare: %s\n' "$*" >&2; exit 1; }

bash "$root/bench/deps.sh" jq
command -v python3 >/dev/null 2>&1 || die "python3 is missing"
[ -x "$build/bench/gen" ] && [ -x "$tool" ] || make -C "$root" --no-print-directory build >/dev/null
[ -x "$tool" ] || die "the kivrane tool is missing: $tool"

data=$build/bench-data
mkdir -p "$data"
doc=$data/records-$size.json
[ -s "$doc" ] || "$build/bench/gen" records "$size" > "$doc"
mid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["meta"]["count"] // 2)' "$doc")

py() { python3 -c "$(printf 'import json,sys\nd=json.load(open(sys.argv[1]))\n%s\n' "$1")" "$doc"; }
dump='ensure_ascii=False, separators=(",", ":")'

# One function per task and tool; each writes its result to standard output.
k_pretty() { "$tool" format --pretty "$doc"; }
j_pretty() { jq --indent 4 . "$doc"; }
p_pretty() { py 'print(json.dumps(d, indent=4, ensure_ascii=False))'; }
k_minify() { "$tool" format --minify "$doc"; }
j_minify() { jq -c . "$doc"; }
p_minify() { py "print(json.dumps(d, $dump))"; }
k_sorted() { "$tool" format --sorted "$doc"; }
j_sorted() { jq -S -c . "$doc"; }
p_sorted() { py "print(json.dumps(d, $dump, sort_keys=True))"; }
k_get() { "$tool" get "\$.records[$mid].name" "$doc"; }
j_get() { jq ".records[$mid].name" "$doc"; }
p_get() { py "print(json.dumps(d['records'][$mid]['name'], $dump))"; }
k_filter() { "$tool" query '$.records[?.price > 990].name' "$doc"; }
j_filter() { jq '.records[] | select(.price > 990) | .name' "$doc"; }
p_filter() { py "print('\\n'.join(json.dumps(r['name'], $dump) for r in d['records'] if r['price'] > 990))"; }
k_csv() { "$tool" to-csv '$.records' "$doc"; }
j_csv() {
  jq -r '(reduce (.records[] | keys_unsorted[]) as $k ({}; .[$k] = 1) | keys_unsorted) as $c
    | ($c | @csv), (.records[] | [.[$c[]] | if type == "object" or type == "array" then tojson else . end] | @csv)' "$doc"
}
p_csv() {
  py "import csv
cols = list(dict.fromkeys(k for r in d['records'] for k in r))
w = csv.writer(sys.stdout, lineterminator='\\n')
w.writerow(cols)
def cell(v):
    if v is None: return ''
    if isinstance(v, bool): return 'true' if v else 'false'
    if isinstance(v, (dict, list)): return json.dumps(v, $dump)
    return v
for r in d['records']: w.writerow([cell(r.get(c)) for c in cols])"
}
tasks=("pretty|pretty-print" "minify|minify" "sorted|sort keys" "get|read one value by path"
       "filter|filter by a comparison, take a field" "csv|export records as CSV")

# Median wall time in milliseconds of running "$@" RUNS times.
median_ms() {
  local times=() i t0 t1
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N)
    "$@" > /dev/null
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

printf 'kivrane tool against jq %s and python3 %s on %s (%s bytes), median of %d runs\n' \
  "$(jq --version | sed 's/^jq-//')" "$(python3 -c 'import platform; print(platform.python_version())')" \
  "$(basename "$doc")" "$(stat -c %s "$doc")" "$runs"
printf 'machine: %s, %s cores; load average: %s; date: %s\n\n' \
  "$(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1)" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$(date -u '+%Y-%m-%d %H:%M UTC')"
printf '| task | kivrane | jq | python3 | jq / kivrane | python3 / kivrane |\n|---|---:|---:|---:|---:|---:|\n'
for t in "${tasks[@]}"; do
  id=${t%%|*}
  # The filter's results must agree before its times mean anything.
  if [ "$id" = filter ]; then
    nk=$(k_filter | wc -l); nj=$(j_filter | wc -l); np=$(p_filter | wc -l)
    [ "$nk" = "$nj" ] && [ "$nk" = "$np" ] || die "filter results differ: kivrane $nk, jq $nj, python3 $np lines"
  fi
  tk=$(median_ms "k_$id"); tj=$(median_ms "j_$id"); tp=$(median_ms "p_$id")
  awk -v n="${t#*|}" -v k="$tk" -v j="$tj" -v p="$tp" 'BEGIN {
    if (k < 1) k = 1
    printf "| %s | %d ms | %d ms | %d ms | %.1f | %.1f |\n", n, k, j, p, j / k, p / k }'
done

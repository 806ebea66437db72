#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the benchmarks need beyond the build: Google Benchmark for the
# harness and the peers of bench/compare.sh, from Debian's packages, when missing.
#
#   bench/deps.sh benchmark | jq | gojq | miller | python3-ujson | python3-rapidjson ...
#                 | python3-jsonpath-rw | jsonpath-npm (the Node.js JSONPath peers, from
#                   bench/jsonpath/package-lock.json)
#                 python3-jsonpatch | fast-json-patch
set -euo pipefail

die() { printf 'bench: %s\n' "$*" >&2; exit 1; }

install() { # PACKAGE
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || die "$1 is missing: run as root or install sudo"
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -qq >/dev/null || die "apt-get update failed"
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$1" >/dev/null \
    || die "cannot install $1"
}

for want in "$@"; do
  case $want in
    benchmark) [ -f /usr/include/benchmark/benchmark.h ] || install libbenchmark-dev ;;
    jq | gojq) command -v "$want" >/dev/null 2>&1 || install "$want" ;;
    miller) command -v mlr >/dev/null 2>&1 || install miller ;;
    python3-ujson | python3-rapidjson | python3-orjson | python3-jsonpatch)
      /usr/bin/python3 -c "import ${want#python3-}" >/dev/null 2>&1 || install "$want" ;;
    python3-jsonpath-rw)
      /usr/bin/python3 -c "import jsonpath_rw" >/dev/null 2>&1 || install python3-jsonpath-rw ;;
    jsonpath-npm)
      dir=$(cd "$(dirname "$0")" && pwd)/jsonpath
      command -v npm >/dev/null 2>&1 || install npm
      [ -f "$dir/node_modules/jsonpath-plus/package.json" ] && [ -f "$dir/node_modules/jsonpath-rfc9535/package.json" ] \
        || ( cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null ) || die "npm ci failed in $dir" ;;
    fast-json-patch) # npm's, from the committed lock file of bench/patch-peers
      dir="$(cd "$(dirname "$0")" && pwd)/patch-peers"
      [ -f "$dir/node_modules/fast-json-patch/package.json" ] ||
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) || die "npm ci failed in $dir" ;;
    *) die "unknown dependency: $want" ;;
  esac
done

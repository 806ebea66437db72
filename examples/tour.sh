#!/bin/sh
# SPDX-License-Identifier: MIT
# A short tour of the kivrane tool on examples/store.json.
# Usage: tour.sh PATH_TO_KIVRANE
set -eu
case $1 in /*) kivrane=$1 ;; *) kivrane=$(pwd)/$1 ;; esac
cd "$(dirname "$0")"

show() {
  printf '\n$ kivrane'
  for arg in "$@"; do
    case $arg in *[!A-Za-z0-9._-]*) printf " '%s'" "$arg" ;; *) printf ' %s' "$arg" ;; esac
  done
  printf '\n'
  "$kivrane" "$@"
}

show get '$.items[0].name' store.json
show get -r '$.staff[1].name' store.json
show query '$.items[?.stock > 0].name' store.json
show query --paths '$.staff[].role' store.json
show format --check store.json || : # exits 1: not laid out as format prints it
printf "\n\$ kivrane get '\$.store' store.json | kivrane format --sorted\n"
"$kivrane" get '$.store' store.json | "$kivrane" format --sorted
show diff store.json store-next.json || : # exits 1: the two differ
show to-csv '$.staff' store.json

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what kivrane needs to build and test: yyjson 0.12.0 and the build tools.
# With --fuzz, also clang and its fuzzing runtime (only make fuzz needs them);
# with --dask, also Debian's Dask (only the dask_lines test and bench/dask_lines.py need it).
# Idempotent and quiet on success; one clear message and a non-zero exit otherwise.
set -euo pipefail

fuzz=0
dask=0
for arg in "$@"; do
  case $arg in
    --fuzz) fuzz=1 ;;
    --dask) dask=1 ;;
    *) printf 'install-deps: unknown option %s (use --fuzz or --dask)\n' "$arg" >&2; exit 2 ;;
  esac
done

YYJSON_VERSION=0.12.0
YYJSON_SUITE=forky

die() { printf 'install-deps: %s\n' "$*" >&2; exit 1; }

if [ "$(id -u)" -eq 0 ]; then SUDO=(); else
  command -v sudo >/dev/null 2>&1 || die "run as root or install sudo"
  SUDO=(sudo)
fi

apt_updated=0
apt_install() {
  if [ "$apt_updated" -eq 0 ]; then
    "${SUDO[@]}" apt-get update -qq >/dev/null || die "apt-get update failed"
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null \
    || die "cannot install: $*"
}

# Build tools, only those missing.
need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v make >/dev/null 2>&1 || need+=(make)
command -v pkg-config >/dev/null 2>&1 || need+=(pkg-config)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
command -v python3 >/dev/null 2>&1 || need+=(python3)
# The save tests set access-control lists and extended attributes.
command -v setfacl >/dev/null 2>&1 || need+=(acl)
command -v setfattr >/dev/null 2>&1 || need+=(attr)
command -v scdoc >/dev/null 2>&1 || need+=(scdoc) # the manual page, kivrane(1)
[ "${#need[@]}" -eq 0 ] || apt_install "${need[@]}"

# ---- the bindings' hosts: LuaJIT, Node.js with koffi (from the committed lock
# file), and the system Python's pip for the pip install test (the package
# builds with its own backend: no setuptools or wheel).
bind_need=()
command -v luajit >/dev/null 2>&1 || bind_need+=(luajit)
command -v node >/dev/null 2>&1 || bind_need+=(nodejs)
command -v npm >/dev/null 2>&1 || bind_need+=(npm)
/usr/bin/python3 -c "import pip" >/dev/null 2>&1 || bind_need+=(python3-pip)
[ "${#bind_need[@]}" -eq 0 ] || apt_install "${bind_need[@]}"
node_dir=$(cd "$(dirname "$0")/.." && pwd)/bindings/node
if [ -f "$node_dir/package-lock.json" ] && { [ ! -f "$node_dir/node_modules/koffi/package.json" ] || [ ! -f "$node_dir/node_modules/typescript/package.json" ]; }; then
  ( cd "$node_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null ) || die "npm ci failed in $node_dir"
fi

# Dask with its distributed scheduler, for Debian's python3.
if [ "$dask" -eq 1 ] && ! /usr/bin/python3 -c "import dask, distributed" >/dev/null 2>&1; then
  apt_install python3-dask python3-distributed
fi

# The fuzz toolchain: clang and the libFuzzer runtime that matches its version.
if [ "$fuzz" -eq 1 ]; then
  command -v clang++ >/dev/null 2>&1 || apt_install clang
  rt_dir=$(clang++ -print-resource-dir 2>/dev/null)/lib/linux
  if ! ls "$rt_dir"/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    major=$(clang++ -dumpversion | cut -d. -f1)
    apt_install "libclang-rt-$major-dev" || die "cannot install the fuzzing runtime of clang $major"
  fi
  ls "$rt_dir"/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || die "clang's libFuzzer runtime is still missing ($rt_dir)"
fi

if pkg-config --atleast-version="$YYJSON_VERSION" yyjson 2>/dev/null; then
  exit 0
fi

# The mirror this machine already uses: the first Debian archive URI of its sources
# (the security archive has no "forky" suite of packages).
mirror_uri() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'tolower($1)=="uris:" { for (i=2;i<=NF;i++) print $i }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1=="deb" { for (i=2;i<=NF;i++) if ($i !~ /^\[/ && $i !~ /\]$/ && $i ~ /:\/\//) { print $i; break } }' "$f"
  done
}
uri=$(mirror_uri | grep -v -E 'security|updates' | grep -E '/debian/?$' | head -n 1 || true)
[ -n "$uri" ] || die "no Debian mirror found in the apt sources of this machine"

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || die "the Debian archive keyring is missing ($keyring)"

# A private apt state folder, so the system's own sources and lists stay untouched.
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$state/etc/preferences.d" \
         "$state/etc/sources.list.d" "$state/debs"
printf 'deb [signed-by=%s] %s %s main\n' "$keyring" "$uri" "$YYJSON_SUITE" > "$state/etc/sources.list"
: > "$state/status"
aptopts=(-o Dir::Etc::SourceList="$state/etc/sources.list"
         -o Dir::Etc::SourceParts="$state/etc/sources.list.d"
         -o Dir::Etc::Preferences="$state/etc/preferences"
         -o Dir::Etc::PreferencesParts="$state/etc/preferences.d"
         -o Dir::State="$state" -o Dir::State::Lists="$state/lists"
         -o Dir::State::status="$state/status"
         -o Dir::Cache="$state/cache" -o APT::Get::List-Cleanup=0
         -o Debug::NoLocking=1)
apt-get "${aptopts[@]}" update -qq >/dev/null 2>"$state/err" \
  || die "cannot read the $YYJSON_SUITE suite from $uri: $(tail -n 1 "$state/err")"
( cd "$state/debs" && apt-get "${aptopts[@]}" download -qq \
    "libyyjson0=$YYJSON_VERSION*" "libyyjson-dev=$YYJSON_VERSION*" >/dev/null 2>"$state/err" ) \
  || die "cannot download yyjson $YYJSON_VERSION from the $YYJSON_SUITE suite: $(tail -n 1 "$state/err")"
"${SUDO[@]}" dpkg -i "$state"/debs/*.deb >/dev/null 2>"$state/err" \
  || die "dpkg could not install yyjson: $(tail -n 1 "$state/err")"
pkg-config --atleast-version="$YYJSON_VERSION" yyjson \
  || die "yyjson $YYJSON_VERSION was installed but pkg-config does not find it"

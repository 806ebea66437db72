#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Debian packages with cpack, installs them into this machine with
# apt, runs the tool, a C host built through pkg-config and CMake, and the
# system python3's import with nothing set, then purges them and checks that
# no file of theirs is left. Exits 77 (a skip) with the reason where it
# cannot run: not root, no apt or dpkg, a sanitizer build, or packages of
# these names installed already (they are not ours to replace).
# Usage: check_deb.sh BUILD_DIR THIS_DIR C_COMPILER SANITIZE(0|1)
set -eu
build=$1
here=$2
cc=$3
sanitize=$4
packages="libkivrane0 libkivrane-dev kivrane python3-kivrane"

skip() { echo "deb: skipped: $*"; exit 77; }
fail() { echo "deb: $*" >&2; exit 1; }

[ "$sanitize" = 0 ] || skip "a sanitizer build makes no package to install"
[ "$(id -u)" = 0 ] || skip "installing packages needs root"
for tool in apt-get dpkg dpkg-deb cpack; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not available"
done
[ -x /usr/bin/python3 ] || skip "the system has no python3"
for p in $packages; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    skip "$p is installed on this machine already"
  fi
done
# Everything the packages need must be here already: no download.
for dep in libyyjson0 libyyjson-dev; do
  dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q 'ok installed' \
    || skip "$dep is not installed (scripts/install-deps.sh installs it)"
done

work=$(mktemp -d)
installed=0
installed_local=0
cleanup() {
  if [ "$installed_local" = 1 ]; then
    cmake --build "$build" --target uninstall >/dev/null 2>&1 || true
  fi
  if [ "$installed" = 1 ]; then
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $packages >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs") >"$work/cpack.log" 2>&1 \
  || { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
rm -rf "$work/debs/_CPack_Packages"
# No Python package where the build installs none (-DKR_INSTALL_PYTHON=OFF).
python=1
grep -q '"python"' "$build/CPackConfig.cmake" || { python=0; packages="libkivrane0 libkivrane-dev kivrane"; }
for p in $packages; do
  ls "$work/debs/${p}_"*.deb >/dev/null 2>&1 || fail "cpack made no package $p"
done

# The files of the system, before: what the packages hold (and the folders on
# the way to them) must come back to this state after the purge.
snapshot() { find /usr /etc /opt /var/lib/dpkg/info -xdev 2>/dev/null | LC_ALL=C sort; }
# Python's own modules the import pulls in may get byte-compiled files of
# their own the first time: make them now, before the snapshot.
/usr/bin/python3 -c 'import ctypes, ctypes.util, dataclasses, errno, json, re, tempfile, threading, typing' >/dev/null 2>&1 || true
snapshot >"$work/before"

installed=1
(cd "$work/debs" && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ./*.deb) >"$work/apt.log" 2>&1 \
  || { cat "$work/apt.log" >&2; fail "apt-get install of the packages failed"; }

# What each package holds, by the names Debian users look for.
dpkg -L libkivrane0 | grep -q '/libkivrane\.so\.0$' || fail "libkivrane0 holds no libkivrane.so.0"
for f in kivrane.h kivrane_stream.h kivrane_kr.h kivrane.pc kivraneConfig.cmake; do
  dpkg -L libkivrane-dev | grep -q "/$f\$" || fail "libkivrane-dev holds no $f"
done
[ "$python" = 0 ] || dpkg -L python3-kivrane | grep -q '^/usr/lib/python3/dist-packages/kivrane/__init__\.py$' \
  || fail "python3-kivrane holds no /usr/lib/python3/dist-packages/kivrane/__init__.py"

run() { env -i PATH=/usr/bin:/bin HOME="$work" "$@"; } # nothing set but the search path

# The tool.
out=$(echo '[1,2]' | run kivrane type) || fail "the installed tool failed"
[ "$out" = array ] || fail "the installed tool printed '$out'"
out=$(run kivrane --version) || fail "kivrane --version failed"
version=$(sed -n 's/^#define KIVRANE_VERSION "\(.*\)"$/\1/p' /usr/include/kivrane.h)
case " $out " in *" $version "*) ;; *) fail "kivrane --version printed '$out', not $version" ;; esac

# A C host through pkg-config, and through find_package(kivrane), run with no
# search path of their own.
# shellcheck disable=SC2046
run "$cc" "$here/host.c" -o "$work/host" $(run pkg-config --cflags --libs kivrane) \
  || fail "the host does not build through pkg-config"
out=$(run "$work/host") || fail "the pkg-config host failed"
[ "$out" = "object 1" ] || fail "the pkg-config host printed '$out'"
run cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_C_COMPILER="$cc" >"$work/consumer.log" 2>&1 \
  && run cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 \
  || { cat "$work/consumer.log" >&2; fail "the host does not build through find_package(kivrane)"; }
out=$(run "$work/consumer/host") || fail "the find_package host failed"
[ "$out" = "object 1" ] || fail "the find_package host printed '$out'"

# The system's python3, from a folder that holds no package of its own.
if [ "$python" = 1 ]; then
  out=$(cd "$work" && run /usr/bin/python3 -c 'import kivrane; kivrane.parse("[1]"); print(kivrane.version, kivrane.root_type())') \
    || fail "python3 -c 'import kivrane' failed"
  [ "$out" = "$version array" ] || fail "the installed Python package printed '$out'"
  ls /usr/lib/python3/dist-packages/kivrane/__pycache__/*.pyc >/dev/null 2>&1 \
    || fail "the import made no byte-compiled files to check the purge with"
fi

# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $packages >"$work/apt.log" 2>&1 \
  || { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
installed=0
snapshot >"$work/after"

# Only paths of ours count: other work on this machine may change the rest.
for d in "$work"/debs/*.deb; do dpkg-deb -c "$d"; done | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' >"$work/ours"
left=$(LC_ALL=C comm -13 "$work/before" "$work/after" | grep -F -x -f "$work/ours" || true)
left="$left$(LC_ALL=C comm -13 "$work/before" "$work/after" | grep -i kivrane || true)"
[ -z "$left" ] || fail "the purge left behind: $(echo "$left" | sort -u | tr '\n' ' ')"
gone=$(LC_ALL=C comm -23 "$work/before" "$work/after" | grep -F -x -f "$work/ours" || true)
[ -z "$gone" ] || fail "the purge removed what was there before: $(echo "$gone" | tr '\n' ' ')"

# ---- cmake --install into /usr/local, the Python package into a fresh venv
# by pip (no index): the import finds the library with nothing set; then
# make uninstall leaves /usr/local as it was.
local_note=""
if [ -n "$(find /usr/local -name '*kivrane*' -print -quit 2>/dev/null)" ]; then
  local_note="; /usr/local skipped: it holds kivrane files already"
elif ! /usr/bin/python3 -m venv "$work/venv" >/dev/null 2>&1; then
  local_note="; /usr/local skipped: python3 -m venv does not work here"
else
  find /usr/local -xdev 2>/dev/null | LC_ALL=C sort >"$work/local-before"
  cmake --install "$build" --prefix /usr/local >"$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "cmake --install --prefix /usr/local failed"; }
  installed_local=1
  PIP_NO_INDEX=1 PIP_CONFIG_FILE=/dev/null "$work/venv/bin/pip" install --quiet --disable-pip-version-check \
      "$here/../../bindings/python" >"$work/pip.log" 2>&1 \
    || { cat "$work/pip.log" >&2; fail "pip install ./bindings/python into a venv failed"; }
  out=$(cd "$work" && run "$work/venv/bin/python" -c 'import kivrane; kivrane.parse("[1]"); print(kivrane._lib._name, kivrane.root_type())') \
    || fail "the pip-installed package does not find the library that cmake --install put in /usr/local"
  [ "$out" = "libkivrane.so.0 array" ] || fail "the pip-installed package printed '$out'"
  cmake --build "$build" --target uninstall >"$work/uninstall.log" 2>&1 \
    || { cat "$work/uninstall.log" >&2; fail "the uninstall target failed"; }
  installed_local=0
  find /usr/local -xdev 2>/dev/null | LC_ALL=C sort >"$work/local-after"
  sed 's|/[^/]*$||' "$build/install_manifest.txt" | sort -u >"$work/local-ours"
  cat "$build/install_manifest.txt" >>"$work/local-ours"
  left=$(LC_ALL=C comm -13 "$work/local-before" "$work/local-after" | grep -F -x -f "$work/local-ours" || true)
  left="$left$(LC_ALL=C comm -13 "$work/local-before" "$work/local-after" | grep -i kivrane || true)"
  [ -z "$left" ] || fail "make uninstall left behind in /usr/local: $(echo "$left" | sort -u | tr '\n' ' ')"
  ldconfig -p | grep -q 'libkivrane\.so\.0 ' && fail "the loader's cache still names libkivrane.so.0 after the uninstall"
  local_note="; cmake --install into /usr/local and pip into a venv: the import finds it, the uninstall removes it"
fi

echo "deb: $(ls "$work/debs" | tr '\n' ' ')installed with apt: the tool, the pkg-config and find_package hosts and python3's import run; the purge leaves nothing$local_note"

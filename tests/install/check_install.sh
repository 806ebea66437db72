#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix, checks what lands there, and
# builds and runs a C host against it through pkg-config and find_package.
# Usage: check_install.sh BUILD_DIR THIS_DIR C_COMPILER [EXTRA_FLAGS]
set -eu
build=$1
here=$2
cc=$3
extra=${4:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "install: $*" >&2; exit 1; }

# Folders of the prefix that exist before the install, one holding a file of
# someone else's: the uninstall must keep them.
mkdir -p "$prefix/share/other" "$prefix/include"
echo keep >"$prefix/share/other/file"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "cmake --install failed"; }
# A second install into the same prefix counts no folder of the first as the prefix's own.
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "cmake --install failed (again)"; }

pc=$(find "$prefix" -name kivrane.pc)
[ -n "$pc" ] || fail "no kivrane.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in "$prefix/include/kivrane.h" "$prefix/include/kivrane_kr.h" "$prefix/bin/kivrane" \
         "$libdir/cmake/kivrane/kivraneConfig.cmake" "$libdir/cmake/kivrane/kivraneConfigVersion.cmake"; do
  [ -e "$f" ] || fail "missing $f"
done
# The development link and the SONAME link lead to the versioned file.
[ -L "$libdir/libkivrane.so" ] || fail "libkivrane.so is not a symbolic link"
soname=$(readelf -d "$libdir/libkivrane.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ -n "$soname" ] && [ -L "$libdir/$soname" ] || fail "no link for the SONAME '$soname'"
real=$(readlink -f "$libdir/libkivrane.so")
[ "$(readlink -f "$libdir/$soname")" = "$real" ] && [ -f "$real" ] || fail "the links do not meet at one file"

expect="object 1"
run_host() { # NAME EXE
  out=$("$2") || fail "$1 host failed"
  [ "$out" = "$expect" ] || fail "$1 host printed '$out', expected '$expect'"
}

# The installed tool runs on its own (it carries the library's code).
"$prefix/bin/kivrane" --version >/dev/null || fail "installed tool does not run"
out=$(echo '[1,2]' | "$prefix/bin/kivrane" type) || fail "installed tool failed"
[ "$out" = array ] || fail "installed tool printed '$out'"

# The manual page, found by man(1) under the prefix, and the completions
# where bash, zsh and fish read them.
if command -v scdoc >/dev/null 2>&1; then
  [ -f "$prefix/share/man/man1/kivrane.1" ] || fail "no manual page kivrane(1) installed"
  if command -v man >/dev/null 2>&1; then
    page=$(MANPATH="$prefix/share/man" MANPAGER=cat MANWIDTH=80 man kivrane 2>&1) || fail "man kivrane fails: $page"
    case $page in *"kivrane - read, query, edit and compare JSON documents"*) ;; *) fail "man kivrane shows no kivrane(1)" ;; esac
  fi
fi
zsh_dir=site-functions
[ "$prefix" = /usr ] && zsh_dir=vendor-completions
for f in "$prefix/share/bash-completion/completions/kivrane" "$prefix/share/zsh/$zsh_dir/_kivrane" \
         "$prefix/share/fish/vendor_completions.d/kivrane.fish"; do
  [ -f "$f" ] || fail "missing $f"
done

# One version number: the header, kivrane.pc and the tool.
hv=$(sed -n 's/^#define KIVRANE_VERSION "\(.*\)"$/\1/p' "$prefix/include/kivrane.h")
[ -n "$hv" ] || fail "kivrane.h names no KIVRANE_VERSION"
pv=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion kivrane) || fail "pkg-config does not know kivrane"
[ "$pv" = "$hv" ] || fail "kivrane.pc says version $pv, kivrane.h $hv"
case " $("$prefix/bin/kivrane" --version) " in *" $hv "*) ;; *) fail "the tool's --version does not say $hv" ;; esac

# pkg-config
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs kivrane) || fail "pkg-config does not know kivrane"
# shellcheck disable=SC2086
"$cc" $extra "$here/host.c" -o "$work/host_pc" $flags -Wl,-rpath,"$libdir" || fail "host does not build through pkg-config"
run_host pkg-config "$work/host_pc"

# find_package(kivrane), once with pkg-config at hand and once without it,
# when yyjson comes from its own CMake package.
for variant in pkg-config no-pkg-config; do
  dir=$work/consumer-$variant
  opts=""
  [ "$variant" = no-pkg-config ] && opts=-DPKG_CONFIG_EXECUTABLE=/nonexistent
  # shellcheck disable=SC2086
  cmake -S "$here/consumer" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" $opts >"$work/consumer.log" 2>&1 \
    || { cat "$work/consumer.log" >&2; fail "find_package(kivrane) failed ($variant)"; }
  cmake --build "$dir" >"$work/consumer.log" 2>&1 \
    || { cat "$work/consumer.log" >&2; fail "host does not build through find_package ($variant)"; }
  run_host "find_package ($variant)" "$dir/host"
done
# ---- the bindings: the installed Python package finds the installed library
# through the path recorded at install time; the npm package packs, installs
# and runs against it through the system loader.
bind_env=""
[ -z "$extra" ] || bind_env="LD_PRELOAD=$("$cc" -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0"
recorded=$(find "$prefix" -path '*/kivrane/_installed.py' | head -n 1)
if [ -n "$recorded" ]; then # none with -DKR_INSTALL_PYTHON=OFF
  # shellcheck disable=SC2086
  out=$(cd "$work" && env -u KIVRANE_LIBRARY -u PYTHONDONTWRITEBYTECODE $bind_env PYTHONPATH="$(dirname "$(dirname "$recorded")")" \
        python3 -c 'import kivrane; kivrane.parse("[1]"); print(kivrane._lib._name, kivrane.root_type())') \
    || fail "the installed Python package does not run"
  [ "$out" = "$libdir/libkivrane.so.0 array" ] || fail "the installed Python package printed '$out'"
fi
node_src=$here/../../bindings/node
if command -v npm >/dev/null 2>&1 && [ -f "$node_src/node_modules/koffi/package.json" ]; then
  mkdir "$work/npm"
  tarball=$(cd "$work" && npm pack --silent "$node_src") || fail "npm pack failed"
  (cd "$work/npm" && npm install --prefer-offline --no-audit --no-fund --loglevel=error "$work/$tarball" >/dev/null) \
    || fail "the packed Node.js package does not install"
  # shellcheck disable=SC2086
  out=$(cd "$work/npm" && env -u KIVRANE_LIBRARY $bind_env LD_LIBRARY_PATH="$libdir" \
        node -e 'const k = require("kivrane"); k.parse("[1]"); console.log(k.libraryFile, k.rootType())') \
    || fail "the installed Node.js package does not run"
  [ "$out" = "libkivrane.so.0 array" ] || fail "the installed Node.js package printed '$out'"
fi

# ---- the uninstall: every file the install wrote goes (the byte-compiled
# files the import above made too), and every folder it made; the folders
# that were there stay.
[ -n "$recorded" ] && ! ls "$(dirname "$recorded")"/__pycache__/*.pyc >/dev/null 2>&1 \
  && fail "the import made no byte-compiled files to check the uninstall with"
cmake --build "$build" --target uninstall >"$work/uninstall.log" 2>&1 \
  || { cat "$work/uninstall.log" >&2; fail "the uninstall target failed"; }
left=$(cd "$prefix" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' ')
[ "$left" = "./include ./share ./share/other ./share/other/file " ] \
  || fail "the uninstall left behind: $left"
[ ! -e "$build/install_folders.txt" ] || fail "the uninstall kept its note of the prefix's folders"

echo "install: pkg-config and find_package hosts run, and the Python and Node.js packages; the uninstall removes it all"

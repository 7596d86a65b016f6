#!/usr/bin/env bash
# Builds the Debian package the package tests install: tests/web/build-deb.sh BUILD_DIR. The
# preset package (the release for /usr, warnings as errors) in a tree of its own, kept between
# runs so that a rebuild is incremental. Compiler and launcher follow the enclosing build (VZ_CXX,
# VZ_CC, VZ_LAUNCHER). The release build must print no warning, the linker's included.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
launcher=()
[ -n "${VZ_LAUNCHER:-}" ] && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$VZ_LAUNCHER" -DCMAKE_C_COMPILER_LAUNCHER="$VZ_LAUNCHER")
(cd "$src" && cmake --preset package -B "$build" \
  ${VZ_CXX:+-DCMAKE_CXX_COMPILER="$VZ_CXX"} ${VZ_CC:+-DCMAKE_C_COMPILER="$VZ_CC"} \
  "${launcher[@]}") >/dev/null
mkdir -p "$build"
cmake --build "$build" > "$build/build.log" 2>&1 || { cat "$build/build.log"; echo "build failed"; exit 1; }
if grep 'warning:' "$build/build.log"; then echo "the release build printed warnings"; exit 1; fi
rm -f "$build"/vozarudu_*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || { echo "cpack failed"; exit 1; }
ls "$build"/vozarudu_*.deb

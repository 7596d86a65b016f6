#!/usr/bin/env bash
# Builds the Debian package the package tests install: tests/web/build-deb.sh BUILD_DIR. A tree of
# its own configured as a release for /usr, kept between runs so that a rebuild is incremental.
# Compiler and launcher follow the enclosing build (VZ_CXX, VZ_CC, VZ_LAUNCHER).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
launcher=()
[ -n "${VZ_LAUNCHER:-}" ] && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER="$VZ_LAUNCHER" -DCMAKE_C_COMPILER_LAUNCHER="$VZ_LAUNCHER")
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVOZARUDU_TESTS=OFF ${VZ_CXX:+-DCMAKE_CXX_COMPILER="$VZ_CXX"} ${VZ_CC:+-DCMAKE_C_COMPILER="$VZ_CC"} \
  "${launcher[@]}" >/dev/null
cmake --build "$build" >/dev/null
rm -f "$build"/vozarudu_*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || { echo "cpack failed"; exit 1; }
ls "$build"/vozarudu_*.deb

#!/usr/bin/env bash
# Configures (once) and builds the suite and its tests into build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BRINKMOOR_BUILD_DIR:-$root/build}

werror=OFF
[ -n "${CI:-}" ] && werror=ON
node_exe=$("$root/scripts/fetch-node.sh")
# Brotli's decoder for the desktop shell's embedded front end, cross-built into the build folder.
"$root/scripts/build-brotli.sh" "$build/brotli"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBRINKMOOR_WERROR=$werror -DBRINKMOOR_NODE_EXE="$node_exe" >/dev/null
else
  cmake -S "$root" -B "$build" -DBRINKMOOR_WERROR=$werror -DBRINKMOOR_NODE_EXE="$node_exe" >/dev/null
fi
cmake --build "$build" --parallel "${BRINKMOOR_BUILD_JOBS:-$(nproc)}"

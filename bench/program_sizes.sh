#!/usr/bin/env bash
# Prints the size of each staged program (bytes and MiB), and of its separate debug file.
#   bench/program_sizes.sh [build folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BRINKMOOR_BUILD_DIR:-$root/build}}
printf '%-34s %12s %9s %14s\n' program bytes MiB debug-bytes
find "$build/stage" -name '*.exe' ! -path '*/runtime/*' | sort | while read -r exe; do
  bytes=$(stat -c %s "$exe")
  name=$(basename "$exe")
  debug="$build/debug/$name.debug"
  debug_bytes=-
  [ -f "$debug" ] && debug_bytes=$(stat -c %s "$debug")
  printf '%-34s %12d %9s %14s\n' "${exe#"$build/stage/"}" "$bytes" "$(awk -v b="$bytes" 'BEGIN { printf "%.2f", b / 1048576 }')" "$debug_bytes"
done

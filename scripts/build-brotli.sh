#!/usr/bin/env bash
# Cross-builds Brotli's decoder for the MinGW toolchain from Debian's `brotli` source package into
# a local prefix (static libraries and headers). Quick when the prefix is already there.
#   scripts/build-brotli.sh PREFIX
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:?usage: build-brotli.sh PREFIX}
version=1.0.9
stamp="$prefix/.brinkmoor-brotli-$version"
[ -f "$stamp" ] && exit 0

cache=${BRINKMOOR_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/brinkmoor}
source_dir="$cache/brotli-$version"

if [ ! -f "$source_dir/CMakeLists.txt" ]; then
  # The source package comes through apt with a source list of our own, so the machine's apt
  # configuration stays as it is.
  apt_dir=$(mktemp -d)
  trap 'rm -rf "$apt_dir"' EXIT
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/download"
  # deb-src entries made from the machine's own Debian sources, whatever mirror they name.
  mkdir -p "$apt_dir/parts"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/parts/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$apt_dir/sources.list"
  else
    : >"$apt_dir/sources.list"
  fi
  apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
               -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
               -o "APT::Sandbox::User=root")
  apt-get "${apt_options[@]}" -qq update
  (cd "$apt_dir/download" && apt-get "${apt_options[@]}" -qq source --download-only "brotli=$version-2" >/dev/null)
  work="$apt_dir/unpack"
  mkdir -p "$work"
  tar -xzf "$apt_dir/download/brotli_$version.orig.tar.gz" -C "$work"
  tar -xJf "$apt_dir/download/brotli_$version-2.debian.tar.xz" -C "$work/brotli-$version"
  if [ -f "$work/brotli-$version/debian/patches/series" ]; then
    while read -r patch; do
      [ -n "$patch" ] && [ "${patch#\#}" = "$patch" ] || continue
      patch -s -d "$work/brotli-$version" -p1 <"$work/brotli-$version/debian/patches/$patch"
    done <"$work/brotli-$version/debian/patches/series"
  fi
  mkdir -p "$cache"
  rm -rf "$source_dir"
  mv "$work/brotli-$version" "$source_dir"
fi

build_dir="$prefix.build"
log="$prefix.log"
rm -rf "$build_dir"
mkdir -p "$(dirname "$prefix")"
if ! { cmake -S "$source_dir" -B "$build_dir" -G Ninja \
         -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
         -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
         -DBROTLI_DISABLE_TESTS=ON -DBROTLI_BUNDLED_MODE=ON &&
       cmake --build "$build_dir" --target brotlidec-static brotlicommon-static --parallel 4; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "build-brotli: the cross-build failed" >&2
  exit 1
fi
rm -f "$log"
mkdir -p "$prefix/lib" "$prefix/include"
cp "$build_dir/libbrotlidec-static.a" "$build_dir/libbrotlicommon-static.a" "$prefix/lib/"
cp -r "$source_dir/c/include/brotli" "$prefix/include/"
rm -rf "$build_dir"
touch "$stamp"

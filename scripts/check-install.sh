#!/bin/sh
# Installs a configured and built tree into a staging prefix, checks that
# exactly the plug-in and its header land in the prefix's library and include
# directories, then compiles a small C host against the installed header and
# runs it with the loader's search path pointing at the prefix: it must load
# the installed plug-in by its plain name and decode.
#
#   sh scripts/check-install.sh BUILD_DIR
set -eu
cd "$(dirname "$0")/.."
build="$(cd "$1" && pwd)"
stage="$build/stage"

cache_value() {
  sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"
}
lib="$(cache_value CMAKE_INSTALL_LIBDIR)/libtovix.so"
header="$(cache_value CMAKE_INSTALL_INCLUDEDIR)/tovix.h"

rm -rf "$stage"
cmake --install "$build" --prefix "$stage"

installed=$(cd "$stage" && find . ! -type d | sort)
expected=$(printf './%s\n' "$lib" "$header" | sort)
if [ "$installed" != "$expected" ]; then
  printf 'check-install: installed:\n%s\nexpected:\n%s\n' \
    "$installed" "$expected" >&2
  exit 1
fi
if search_path=$(readelf -d "$stage/$lib" | grep -E 'R(UN)?PATH'); then
  printf 'check-install: the installed plug-in carries a search path:\n%s\n' \
    "$search_path" >&2
  exit 1
fi

host="$build/installed-host"
${CC:-cc} -std=c99 -Wall -Wextra -Werror -pedantic -I"$stage/${header%/*}" \
  tests/installed_host.c -o "$host" -ldl
out=$(LD_LIBRARY_PATH="$stage/${lib%/*}" "$host")
echo "$out"
if [ "$(echo "$out" | head -n 1)" != "loaded $stage/$lib" ]; then
  echo "check-install: the host did not load the installed plug-in" >&2
  exit 1
fi
echo "check-install: passed"

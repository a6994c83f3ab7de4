#!/bin/sh
# Sets up, builds the plug-in and the example host, and decodes the
# host's built-in sample through the plug-in.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
# The test command shares this tree and makes warnings fatal in it; a plain
# build reports them only.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF
cmake --build build -j"$(nproc)"
build/examples/tovix-host "$@"

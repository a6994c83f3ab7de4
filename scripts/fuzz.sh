#!/bin/sh
# Builds the fuzz target with clang (build-fuzz) and fuzzes the plug-in:
#
#   sh scripts/fuzz.sh [SECONDS [PROCESSES]]
#
# SECONDS defaults to 3600, PROCESSES to the number of cores, at most 6;
# TOVIX_FUZZ_BUILD names another build directory; TOVIX_WARNINGS_AS_ERRORS=ON
# makes compiler warnings fatal (the test command sets it).  The corpus grows in
# <build>/corpus from the seeds in <build>/seeds; a finding stops the run,
# lands in <build>/findings and fails the script.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh --tests
seconds="${1:-3600}"
processes="${2:-$(nproc)}"
[ "$processes" -gt 6 ] && processes=6
build="${TOVIX_FUZZ_BUILD:-build-fuzz}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTOVIX_BUILD_FUZZERS=ON -DBUILD_TESTING=OFF -DTOVIX_BUILD_EXAMPLES=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="${TOVIX_WARNINGS_AS_ERRORS:-OFF}"
cmake --build "$build" -j"$(nproc)"

dict="$(pwd)/fuzz/options.dict"
cd "$build"
fuzz/tovix_fuzz_seeds seeds
mkdir -p corpus findings
fuzz/tovix_fuzz -fork="$processes" -max_total_time="$seconds" -max_len=4096 \
  -dict="$dict" -artifact_prefix=findings/ corpus seeds

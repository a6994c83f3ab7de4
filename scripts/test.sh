#!/bin/sh
# Sets up, then builds and runs every test: the suite, the suite's programs
# again under valgrind's memcheck, the suite under AddressSanitizer and
# UBSan, Release builds of the default targets with GCC and with clang, the
# installed plug-in loaded by a host, and a one-minute run of the fuzz target.
# Every build here treats warnings as errors.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh --tests
jobs="$(nproc)"
fatal="-DCMAKE_COMPILE_WARNING_AS_ERROR=ON"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON "$fatal"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

# Each test program once under memcheck, several at a time; any memory error
# or leak fails it.  Processes a test starts (a fresh copy of itself,
# objdump) run natively.  Valgrind's report goes to <program>.memcheck, the
# program's output to <program>.memcheck.out.
find build/tests -maxdepth 1 -type f -perm -u+x ! -name '*.so' | sort |
  xargs -P "$jobs" -I{} sh -c '
    if valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
         --trace-children=no -q --log-file="$1.memcheck" \
         "$1" > "$1.memcheck.out" 2>&1; then
      echo "memcheck: $1: passed"
    else
      echo "memcheck: $1: FAILED"; cat "$1.memcheck"; tail -n 40 "$1.memcheck.out"
      exit 1
    fi' memcheck {}

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTOVIX_SANITIZE=ON \
  -DBUILD_TESTING=ON "$fatal"
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

# What a user or a packager builds: the default options in Release, where
# the optimiser finds warnings the other build types do not, with both
# compilers.  The GCC tree is then installed and loaded from its prefix.
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release "$fatal"
cmake --build build-release -j"$jobs"
CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release "$fatal"
cmake --build build-clang -j"$jobs"
sh scripts/check-install.sh build-release

TOVIX_WARNINGS_AS_ERRORS=ON sh scripts/fuzz.sh 60

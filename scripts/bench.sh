#!/bin/sh
# Builds the benchmark in Release and runs it: first a check that each
# plug-in variant and its floor do the same work, then Google Benchmark
# (timings, noisy on a shared machine), then every variant once under
# callgrind, whose instruction counts give the same ratios without the noise.
#
#   scripts/bench.sh [--timings-only | --callgrind-only] [benchmark flags]
#
# The profiles stay in build-bench/callgrind/ for callgrind_annotate.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh --tests

mode=all
case "${1:-}" in
  --timings-only) mode=timings; shift ;;
  --callgrind-only) mode=callgrind; shift ;;
esac

build=build-bench
# -g only adds line tables, for callgrind_annotate; the code is Release code.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
  -DTOVIX_BUILD_BENCHMARKS=ON -DBUILD_TESTING=OFF -DTOVIX_BUILD_EXAMPLES=OFF
cmake --build "$build" -j"$(nproc)" --target tovix-bench
bench="$build/bench/tovix-bench"

echo "== same work on both sides"
"$bench" --verify

if [ "$mode" != callgrind ]; then
  echo "== timings"
  "$bench" --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true \
    --benchmark_display_aggregates_only=true "$@"
fi
[ "$mode" = timings ] && exit 0

echo "== callgrind: instructions executed, each variant run once"
out="$build/callgrind"
rm -rf "$out"
mkdir -p "$out"
valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$out/profile" "$bench" --callgrind \
    >"$out/comparisons.txt" 2>"$out/valgrind.log" ||
  { cat "$out/valgrind.log" >&2; exit 1; }

# One dump per variant, in the order they ran, described as
# "<variant> units=<n>"; totals.txt gets "<variant> <n> <Ir>".
i=1
while [ -f "$out/profile.$i" ]; do
  f="$out/profile.$i"
  line=$(awk '/^desc: Trigger: Client Request: / { name = $5; units = $6 }
              /^totals: / { ir = $2 }
              END { sub(/^units=/, "", units); print name, units, ir }' "$f")
  echo "$line"
  mv "$f" "$out/$(echo "${line%% *}" | tr / _).out"
  i=$((i + 1))
done >"$out/totals.txt"

awk 'FNR == NR { units[$1] = $2; ir[$1] = $3; order[++n] = $1; next }
     FNR == 1 {
       printf "%-30s %14s %10s %12s\n", "variant", "Ir", "units", "Ir per unit"
       for (i = 1; i <= n; ++i)
         printf "%-30s %14.0f %10d %12.1f\n", order[i], ir[order[i]],
                units[order[i]], ir[order[i]] / units[order[i]]
       print "\nplug-in / floor, instructions executed per instruction" \
             " decoded or per call:"
     }
     {
       a = ir[$1] / units[$1]; b = ir[$2] / units[$2]
       goal = $3 > 0 ? sprintf("goal <= %.2fx: %s", $3,
                               a / b <= $3 ? "met" : "MISSED") : ""
       printf "  %-20s / %-28s %7.4fx %+8.1f Ir  %s\n", $1, $2, a / b, a - b, goal
     }' "$out/totals.txt" "$out/comparisons.txt"

# Self cost by function, per unit of work: "<Ir per unit>\t<function>".
self_cost() {
  units=$(awk -v v="$1" '$1 == v { print $2 }' "$out/totals.txt")
  callgrind_annotate --auto=no --inclusive=no --threshold=100 \
      "$out/$(echo "$1" | tr / _).out" 2>/dev/null |
    sed -n '/file:function/,$p' | tail -n +3 |
    sed -E -n 's/^ *([0-9,]+) +(\([ 0-9.]+%\) +)?(.*[^ ]) *$/\1\t\3/p' |
    awk -F'\t' -v OFS='\t' -v u="$units" \
      '{ gsub(",", "", $1); print $2, $1 / u }' |
    sort -t "$(printf '\t')" -k1,1
}

echo
echo "== callgrind: plug-in minus floor, self cost per unit by function" \
  "(|diff| >= 1 Ir)"
for pair in decode/plugin:decode/bare call/plugin_empty:call/floor; do
  plugin=${pair%%:*}
  floor=${pair##*:}
  echo "-- $plugin - $floor"
  self_cost "$floor" >"$out/floor.self"
  self_cost "$plugin" >"$out/plugin.self"
  join -t "$(printf '\t')" -a1 -a2 -e 0 -o 0,1.2,2.2 \
      "$out/floor.self" "$out/plugin.self" |
    awk -F'\t' '{ d = $3 - $2
                  if (d >= 1 || d <= -1) printf "%+9.1f  %s\n", d, $1 }' |
    sort -g -r
done
rm -f "$out/floor.self" "$out/plugin.self"

# The decode loop and the close-event text, line by line: over the quiet
# instructions no line past the valid-flag test should cost anything.
for v in quiet/plugin reporting/plugin; do
  units=$(awk -v v="$v" '$1 == v { print $2 }' "$out/totals.txt")
  echo
  echo "== callgrind: $v ($units instructions), tovix.cpp from the decode" \
    "loop to the close text"
  f="$out/$(echo "$v" | tr / _)"
  callgrind_annotate --auto=no "$f.out" tovix/tovix.cpp >"$f.tovix.txt" \
    2>/dev/null || true
  sed -n '/uintptr_t decode_loop(decode_context\* ctx/,/\/\/ Callbacks the decoder calls/p' \
    "$f.tovix.txt"
done
echo
echo "(whole profiles, from $PWD:" \
  "callgrind_annotate $out/<variant>.out tovix/tovix.cpp)"

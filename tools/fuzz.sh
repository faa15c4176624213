#!/bin/sh
# Runs one fuzz target for real: tools/fuzz.sh TARGET MINUTES (TARGET as in `csv` or `csv_fuzz`;
# `tools/fuzz.sh list` names them). Configures and builds the fuzz preset (clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer) when needed. The work corpus starts from the
# target's seeds and grows in build/fuzz/work/TARGET/corpus; crashes and their reports go to
# build/fuzz/work/TARGET/crashes. A crash found belongs in the seed corpus, with its fix.
# FUZZ_CORES sets the CPUs to run on (default 2-7); FUZZ_BUILD=0 runs the binary as it is built.
# Inputs are capped per target at a size that still holds every valid shape of its input (a longer
# input only repeats them, and slows every execution). AddressSanitizer keeps 16 MB of freed memory
# in quarantine instead of 256 MB: one input frees far less than that, so a use after free within
# an input is still found, and the fuzzer runs about twice as fast on memory that stays in cache.
# ASAN_OPTIONS, when set, replaces that.
set -eu
cd "$(dirname "$0")/.."
if [ ! -f build/fuzz/build.ninja ]; then
  cmake --preset fuzz >/dev/null
fi
if [ "${1:-}" = "list" ]; then
  ls build/fuzz/fuzz
  exit 0
fi
if [ $# -ne 2 ]; then
  echo "usage: tools/fuzz.sh TARGET MINUTES | tools/fuzz.sh list" >&2
  exit 2
fi
name=${1%_fuzz}
minutes=$2
cores=${FUZZ_CORES:-2-7}
if [ "${FUZZ_BUILD:-1}" != 0 ]; then
  taskset -c "$cores" cmake --build --preset fuzz -j3 --target "${name}_fuzz" >/dev/null
fi
manifest=build/fuzz/fuzz/$name
if [ ! -f "$manifest" ]; then
  echo "fuzz: no target $name (tools/fuzz.sh list)" >&2
  exit 2
fi
binary=$(sed -n 1p "$manifest")
seeds=$(sed -n 2p "$manifest")
dict=$(sed -n 3p "$manifest")
case $name in
  url | smtp_address | router | history_query) max_len=512 ;;
  csv | workflow_request) max_len=1024 ;;
  event | technology_schemas) max_len=2048 ;;
  bundle) max_len=16384 ;;
  image) max_len=8192 ;;
  *) max_len=4096 ;;
esac
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=16}"
work=build/fuzz/work/$name
mkdir -p "$work/corpus" "$work/crashes"
set -- "$binary" "$work/corpus" "$seeds" -max_total_time="$(awk "BEGIN { print int($minutes * 60) }")" \
  -artifact_prefix="$work/crashes/" -print_final_stats=1 -rss_limit_mb=4096 -timeout=25 -max_len="$max_len"
if [ -n "$dict" ]; then
  set -- "$@" -dict="$dict"
fi
echo "fuzz: $name for $minutes min; crashes go to $work/crashes/"
status=0
taskset -c "$cores" "$@" 2>"$work/log" || status=$?
tail -n 20 "$work/log"
exit $status

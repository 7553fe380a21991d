#!/bin/sh
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/ and runs each one for a bounded
# time, starting from its seeds in fuzz/corpus/<target>/. Inputs the fuzzer
# finds go to build-fuzz/corpus/<target>/ (never into the repository); a
# crash, a failed check, a leak or a timeout leaves its input in
# build-fuzz/artifacts/ and makes the script fail.
#
#   scripts/fuzz.sh                 60 s per target, one after the other
#   scripts/fuzz.sh --time 600      600 s per target
#   scripts/fuzz.sh --long          4 hours per target, 6 targets in parallel
#   scripts/fuzz.sh --parallel 3    up to 3 targets at a time
#   scripts/fuzz.sh --runs 10000000 --time 7200
#                                   stop each target after 10 million
#                                   executions (or 2 hours)
#   scripts/fuzz.sh --build-only    only build
#   scripts/fuzz.sh fuzz_transit    only the targets named
#
# Each run ends with a line per target: executions, seconds, exec/s and
# findings; build-fuzz/logs/<target>.log holds libFuzzer's own output.
# DRAVIK_FUZZ_BUILD_DIR names another build directory (its own corpus,
# logs and artifacts).
set -eu
cd "$(dirname "$0")/.."

seconds=60
runs=-1
parallel=1
build_only=0
targets=""
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --long) seconds=14400; parallel=6; shift ;;
    --parallel) parallel=$2; shift 2 ;;
    --build-only) build_only=1; shift ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets="$targets $1"; shift ;;
  esac
done
all="fuzz_read_registers fuzz_read_file_record fuzz_write_file_record fuzz_function100 fuzz_transit fuzz_frame"
[ -n "$targets" ] || targets=$all

build=${DRAVIK_FUZZ_BUILD_DIR:-build-fuzz}
. ./scripts/build-env.sh
dravik_configure "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DDRAVIK_SANITIZE=address,undefined -DDRAVIK_FUZZ=ON -DDRAVIK_BUILD_TESTS=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets
[ "$build_only" -eq 0 ] || exit 0

root=$(pwd)
mkdir -p "$build/logs" "$build/artifacts"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Fuzzes one target; its summary line goes to logs/<target>.summary.
run_one() {
  target=$1
  work="$root/$build/corpus/$target"
  run="$root/$build/run/$target"
  log="$root/$build/logs/$target.log"
  mkdir -p "$work" "$run"
  rm -f "$root/$build/artifacts/$target-"* "$run"/fuzz-*.log
  start=$(date +%s)
  # -jobs=1: a single fuzzing process run to completion (its output lands
  # in fuzz-0.log of the working directory).
  (cd "$run" && "$root/$build/fuzz/$target" -max_total_time="$seconds" -runs="$runs" -jobs=1 -timeout=10 \
    -rss_limit_mb=2048 -use_value_profile=1 -print_final_stats=1 \
    -artifact_prefix="$root/$build/artifacts/$target-" \
    "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1) || true
  end=$(date +%s)
  cat "$run"/fuzz-*.log >>"$log" 2>/dev/null || true
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  findings=$(find "$root/$build/artifacts" -name "$target-*" | wc -l)
  echo "$target: ${execs:-0} executions, $((end - start)) s, ${rate:-0} exec/s, $findings findings" \
    >"$root/$build/logs/$target.summary"
}

running=0
for target in $targets; do
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait
    running=0
  fi
done
wait

status=0
for target in $targets; do
  summary="$build/logs/$target.summary"
  cat "$summary"
  case "$(cat "$summary")" in
    *" 0 findings") ;;
    *) status=1; echo "  see $build/logs/$target.log and $build/artifacts/" ;;
  esac
  case "$(cat "$summary")" in
    *": 0 executions"*) status=1; echo "  $target did not run: see $build/logs/$target.log" ;;
  esac
done
exit $status

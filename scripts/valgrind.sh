#!/bin/sh
# Runs the test executables of build/ under valgrind's memcheck: no error
# and nothing "definitely lost" is allowed (either makes the script fail).
# Builds build/ first if needed. Where the tools are built the end-to-end
# tests and a 5-second fault soak run too; the fuzz targets replay their
# corpus. The programs run side by side, one per core (at most 8): valgrind
# runs a program's threads one at a time, so one program keeps one core busy.
#
#   scripts/valgrind.sh            every executable below
#   scripts/valgrind.sh NAME...    only these (e.g. command_tests)
set -eu
cd "$(dirname "$0")/.."

export G_SLICE=always-malloc
export G_DEBUG=gc-friendly

# One program under memcheck (run by xargs below): "test PATH" or
# "corpus TARGET". Prints its line; fails on an error or a definite leak.
if [ "${1:-}" = --one ]; then
  if [ "$2" = test ]; then
    name=$(basename "$3")
    log="build/valgrind/$name.log"
    set -- --track-origins=yes "build/$3"
  else
    name=$3
    log="build/valgrind/$name.log"
    set -- "build/tests/reliability/${name}_replay" "fuzz/corpus/$name"
  fi
  if valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
      --show-leak-kinds=definite --error-exitcode=99 --log-file="$log" "$@" \
      >"build/valgrind/$name.out" 2>&1; then
    lost=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tail -1)
    echo "$name: no errors, definitely lost ${lost:-0} bytes"
    exit 0
  fi
  {
    echo "$name: FAILED (see $log and build/valgrind/$name.out)"
    grep -E "ERROR SUMMARY|definitely lost" "$log" | sed 's/^/  /'
  } >&2
  # Not 255: xargs would stop starting the others.
  exit 1
fi

command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
[ -f build/CMakeCache.txt ] || cmake -S . -B build >/dev/null
cmake --build build -j "$jobs" >/dev/null
mkdir -p build/valgrind

tests="
tests/commands/command_tests
tests/transit/transit_tests
tests/transit/transit_realtime_tests
tests/kernel_io/kernel_io_tests
tests/frame_tests
tests/host_interface_tests
tests/module_load_tests
tests/reliability/bad_settings_tests
tests/reliability/thread_tests
"
# Where the tools are built: the end-to-end tests and a short fault soak.
# They take longest, so they start first.
for native in build/tests/e2e/*_tests build/tests/reliability/fault_soak_tests; do
  [ -x "$native" ] && tests="${native#build/} $tests"
done
corpora="fuzz_read_registers fuzz_read_file_record fuzz_write_file_record fuzz_function100
fuzz_transit fuzz_frame"

selected() { # name: whether it was asked for (no names: every program)
  [ -z "$names" ] && return 0
  case " $names " in *" $1 "*) return 0 ;; esac
  return 1
}
names="$*"
list=$(mktemp)
trap 'rm -f "$list"' EXIT
for test in $tests; do
  if selected "$(basename "$test")"; then echo "test $test"; fi
done >"$list"
for target in $corpora; do
  if selected "$target"; then echo "corpus $target"; fi
done >>"$list"
[ -s "$list" ] || { echo "no program named $names" >&2; exit 2; }

# xargs starts the next as soon as one ends, and fails when one failed.
xargs -P "$jobs" -L 1 "$0" --one <"$list"

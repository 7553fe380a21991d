#!/bin/sh
# Runs the test executables of build/ under valgrind's memcheck: no error
# and nothing "definitely lost" is allowed (either makes the script fail).
# Builds build/ first if needed. Where the tools are built the end-to-end
# tests and a 5-second fault soak run too; the fuzz targets replay their
# corpus.
#
#   scripts/valgrind.sh            every executable below
#   scripts/valgrind.sh NAME...    only these (e.g. command_tests)
set -eu
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
[ -f build/CMakeCache.txt ] || cmake -S . -B build >/dev/null
cmake --build build -j "$jobs" >/dev/null

export G_SLICE=always-malloc
export G_DEBUG=gc-friendly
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
for native in build/tests/e2e/*_tests build/tests/reliability/fault_soak_tests; do
  [ -x "$native" ] && tests="$tests ${native#build/}"
done

status=0
for test in $tests; do
  name=$(basename "$test")
  if [ $# -gt 0 ]; then
    case " $* " in *" $name "*) ;; *) continue ;; esac
  fi
  log="build/valgrind/$name.log"
  if valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
      --show-leak-kinds=definite --error-exitcode=99 --track-origins=yes \
      --log-file="$log" "build/$test" >"build/valgrind/$name.out" 2>&1; then
    lost=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tail -1)
    echo "$name: no errors, definitely lost ${lost:-0} bytes"
  else
    status=1
    echo "$name: FAILED (see $log and build/valgrind/$name.out)"
    grep -E "ERROR SUMMARY|definitely lost" "$log" | sed 's/^/  /'
  fi
done

# The fuzz targets over their corpus.
for target in fuzz_read_registers fuzz_read_file_record fuzz_write_file_record fuzz_function100 \
    fuzz_transit fuzz_frame; do
  if [ $# -gt 0 ]; then
    case " $* " in *" $target "*) ;; *) continue ;; esac
  fi
  log="build/valgrind/$target.log"
  if valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
      --show-leak-kinds=definite --error-exitcode=99 --log-file="$log" \
      "build/tests/reliability/${target}_replay" "fuzz/corpus/$target" \
      >"build/valgrind/$target.out" 2>&1; then
    echo "$target corpus: no errors"
  else
    status=1
    echo "$target corpus: FAILED (see $log)"
  fi
done
exit $status

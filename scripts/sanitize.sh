#!/bin/sh
# Sanitizer builds of the test suite, each in its own build directory so
# that the normal builds stay as they are.
#
#   scripts/sanitize.sh          AddressSanitizer (with LeakSanitizer) and
#                                UndefinedBehaviorSanitizer: the whole test
#                                suite, built in build-asan/
#   scripts/sanitize.sh --tsan   ThreadSanitizer: the threaded tests and
#                                dravikd (its core's tests and its
#                                end-to-end suites, both engines), built in
#                                build-tsan/
#   scripts/sanitize.sh --all    both
#
# Any report fails the test that caused it, and so the script.
set -eu
cd "$(dirname "$0")/.."
. ./scripts/build-env.sh
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8

asan=1
tsan=0
case "${1:-}" in
  --tsan) asan=0; tsan=1 ;;
  --all) tsan=1 ;;
  "") ;;
  *) echo "usage: $0 [--tsan|--all]" >&2; exit 2 ;;
esac

# GLib's slice allocator keeps blocks for reuse; plain malloc lets the
# sanitizers see every block.
export G_SLICE=always-malloc
export G_DEBUG=gc-friendly

if [ "$asan" -eq 1 ]; then
  echo "== ASan + UBSan: the test suite in build-asan"
  dravik_configure build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDRAVIK_SANITIZE=address,undefined >/dev/null
  cmake --build build-asan -j "$jobs"
  # packaging_debian runs an uninstrumented host against the installed
  # module, which cannot load a sanitized library: it is left to the normal
  # builds.
  ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs" \
      -E '^packaging_debian$'
fi

if [ "$tsan" -eq 1 ]; then
  echo "== TSan: the threaded tests and dravikd in build-tsan"
  dravik_configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVIK_SANITIZE=thread >/dev/null
  cmake --build build-tsan -j "$jobs" --target thread_tests dravikd_core_tests dravikd \
    dravik-sim dravik_module
  # dravikd's core (the fiber loop, both engines' lines) and its end-to-end
  # suites with both engines, which run the daemon's threads and fibers
  # against the simulator.
  # tests/reliability/tsan.supp: races inside glibc and GLib that TSan
  # cannot see the locking of, each with its reason.
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/reliability/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure --no-tests=error -j "$jobs" \
      -R '^(Threads|FiberLoop|FiberSteps|FiberTimers|EventLoops|StackPool|Schedule|ConnectionBudget|Engines/LineRunnerTest|Points/LineSteps)\.|^dravikd_(Once|Operation|Running|Instruments)(_events)?$'
fi

#!/bin/sh
# The fault soak: every command and transit call against dravik-sim with
# random faults, on several channels at once (tests/reliability/
# fault_soak_test.cpp). Builds build/ first.
#
#   scripts/soak.sh                 30 s, 4 channels
#   scripts/soak.sh 3600 8          an hour on 8 channels
#   DRAVIK_SOAK_SEED=N scripts/soak.sh ...   repeat a run's random choices
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-30}
channels=${2:-4}
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
[ -f build/CMakeCache.txt ] || cmake -S . -B build >/dev/null
cmake --build build -j "$jobs" --target fault_soak_tests dravik-sim dravik_module >/dev/null
DRAVIK_SOAK_SECONDS=$seconds DRAVIK_SOAK_CHANNELS=$channels \
  build/tests/reliability/fault_soak_tests

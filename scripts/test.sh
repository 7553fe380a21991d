#!/bin/sh
# Builds both architectures and runs every test suite, then the Release build
# with Debian's hardening flags and its tests, then the reliability
# checks (sanitizers, valgrind, the fault soak and each fuzzer for a minute). Exits non-zero when a
# test fails or when no test ran.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh
jobs=$(nproc)
for dir in build build-i386; do
  echo "== tests in $dir"
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs")
done
echo "== Release build with Debian's hardening flags, and its tests"
./scripts/release-check.sh
echo "== format and static analysis"
./scripts/lint.sh
echo "== sanitizers, valgrind, fault soak and bounded fuzzing"
./scripts/reliability.sh

#!/bin/sh
# Checks that every C and C++ source follows .clang-format, and runs
# clang-tidy (.clang-tidy) over every C++ source that build/ compiles (its
# compile_commands.json): the module, the host side (hostlib, tools, sim,
# wire, common, dravikd), the benches, the fuzzers and the tests, in parallel.
#
#   LINT_JOBS=N   clang-tidy processes at once (default: every core)
#
# The test files proper (tests/**/*_test.cpp) are checked without the
# path-sensitive analyzer (clang-analyzer-*): it takes some 25 s per
# GoogleTest file, where every EXPECT is a branch, three quarters of the
# whole run, and the faults it finds (leaks, null or freed pointers) are what
# the suite's AddressSanitizer and valgrind runs (scripts/reliability.sh)
# catch in those files anyway. Every other check runs on them.
#
# A unit that passed is not checked again while its preprocessed text, its
# compile command, .clang-tidy and clang-tidy's version stay the same
# (scripts/clang_tidy_cached.py keeps the keys under /var/cache).
set -eu
cd "$(dirname "$0")/.."
files=$(git ls-files '*.c' '*.cpp' '*.h')
clang-format --dry-run -Werror $files

[ -f build/compile_commands.json ] || cmake -S . -B build >/dev/null
python3 scripts/clang_tidy_cached.py --self-test
python3 scripts/clang_tidy_cached.py build --jobs "${LINT_JOBS:-$(nproc)}"

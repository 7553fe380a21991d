#!/bin/sh
# Checks that every C and C++ source follows .clang-format, and runs
# clang-tidy (.clang-tidy) over the module's sources using build/'s
# compile_commands.json.
set -eu
cd "$(dirname "$0")/.."
files=$(git ls-files '*.c' '*.cpp' '*.h')
clang-format --dry-run -Werror $files
module=$(git ls-files 'host/*.cpp' 'frame/*.cpp' 'commands/*.cpp' 'kernel_io/*.cpp' 'transit/*.cpp')
[ -f build/compile_commands.json ] || cmake -S . -B build >/dev/null
clang-tidy --quiet -p build $module
echo "lint ok"

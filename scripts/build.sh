#!/bin/sh
# Builds the native module, tools and tests in build/ and the 32-bit module
# and tests in build-i386/, warnings as errors, with Ninja and ccache
# (scripts/build-env.sh).
set -eu
cd "$(dirname "$0")/.."
. ./scripts/build-env.sh
jobs=$(nproc)
dravik_configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
dravik_configure build-i386 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake -DDRAVIK_BUILD_TOOLS=OFF \
  -DDRAVIK_NATIVE_BUILD_DIR="$PWD/build"
cmake --build build-i386 -j "$jobs"

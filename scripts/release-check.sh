#!/bin/sh
# The build a distribution makes: CMAKE_BUILD_TYPE=Release with Debian's
# hardening flags (dpkg-buildflags with hardening=+all: _FORTIFY_SOURCE,
# -fstack-protector-strong, -z relro -z now, PIE) in build-release/, warnings
# as errors; checks that the flags reached the programs and the module, then
# runs the test suite of that tree (every test has its own time limit).
set -eu
cd "$(dirname "$0")/.."
. ./scripts/build-env.sh
jobs=$(nproc)

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# CMake takes CFLAGS, CXXFLAGS and LDFLAGS from the environment when it
# configures a new tree; the preprocessor's flags go with the compilers'.
CFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CFLAGS CXXFLAGS LDFLAGS
dravik_configure build-release -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" >/dev/null
cmake --build build-release -j "$jobs"

# The flags are in the binaries: RELRO and immediate binding in every one,
# the stack protector and the fortified calls where the code has them.
for binary in build-release/L-Dravik.so build-release/dravik build-release/dravik-sim \
    build-release/dravikd/dravikd; do
  [ -f "$binary" ] || continue
  readelf -lW "$binary" | grep -q GNU_RELRO || { echo "$binary: no RELRO" >&2; exit 1; }
  readelf -dW "$binary" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' ||
    { echo "$binary: not bound now (-z now)" >&2; exit 1; }
  symbols=$(readelf -sW --dyn-syms "$binary")
  echo "$symbols" | grep -q '__stack_chk_fail' ||
    { echo "$binary: no stack protector" >&2; exit 1; }
  echo "$symbols" | grep -Eq '__[a-z_]+_chk@' ||
    { echo "$binary: no fortified call (_FORTIFY_SOURCE)" >&2; exit 1; }
  echo "$binary: RELRO, BIND_NOW, stack protector, fortified calls"
done

ctest --test-dir build-release --output-on-failure --no-tests=error -j "$jobs"

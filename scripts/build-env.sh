# Sourced by the scripts that build (build.sh, sanitize.sh, fuzz.sh,
# release-check.sh): how the project's own builds are configured.
#
#   dravik_configure DIR [CMAKE ARGS...]
#
# configures DIR from the source tree with warnings as errors, Ninja (for a
# new build directory; an existing one keeps its generator) and ccache when
# they are installed. The compiler cache lives outside the tree, in
# DRAVIK_CCACHE_DIR (default /var/cache/dravik-ccache, or ~/.cache/dravik-ccache
# where that cannot be written), so that a fresh clone on the same machine
# compiles only what changed. Paths are hashed relative to the tree
# (CCACHE_BASEDIR, CCACHE_NOHASHDIR), so that two clones share the entries.
# None of this is in CMakeLists.txt: a packager's build uses no cache and
# keeps warnings as warnings.

dravik_root=$(pwd)

if command -v ccache >/dev/null 2>&1; then
  dravik_ccache_dir=${DRAVIK_CCACHE_DIR:-/var/cache/dravik-ccache}
  if ! mkdir -p "$dravik_ccache_dir" 2>/dev/null || [ ! -w "$dravik_ccache_dir" ]; then
    dravik_ccache_dir=${XDG_CACHE_HOME:-$HOME/.cache}/dravik-ccache
    mkdir -p "$dravik_ccache_dir"
  fi
  export CCACHE_DIR="$dravik_ccache_dir"
  export CCACHE_BASEDIR="$dravik_root"
  export CCACHE_NOHASHDIR=true
  # Six build trees (native, i386, release, ASan, TSan, fuzzers) of a few
  # hundred objects each, with debug information.
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  dravik_launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
else
  dravik_launcher=""
fi

dravik_configure() {
  dir=$1
  shift
  generator=""
  if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator="-G Ninja"
  fi
  # shellcheck disable=SC2086 # the generator and launcher options are meant to split
  cmake -S "$dravik_root" -B "$dir" $generator $dravik_launcher -DDRAVIK_WERROR=ON "$@"
}

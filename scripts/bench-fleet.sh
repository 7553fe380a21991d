#!/bin/sh
# The fleet benchmark: dravikd and collectd's modbus plugin polling the same
# fleet of simulated devices on 127.0.0.1 (as root in a network namespace of
# the benchmark's own for every case; 100, 1,000 and 10,000 devices, ten
# registers each every second, also with 10 % of the devices silent), one
# figure after the other, 60 s each: dravikd with either engine, dravikd-split,
# collectd and floor-loop. The simulators and pollers are started here and
# stopped when each figure ends. It ends with each goal's figure beside
# floor-loop and collectd (docs/performance.md). Takes about 40 minutes;
# --quick (100 and 1,000 devices, 10 s per figure) about 5.
#
#   scripts/bench-fleet.sh [BUILD_DIR] [--quick] [OPTIONS...]   (default: build)
#
# Options (bench/fleet/run_fleet.py --help): --sizes, --seconds, --warmup,
# --pollers, --silent-share, --dravikd-cpus (default 0,1), --collectd-cpus,
# --sim-cpus, --collectd-read-threads, --baseline DIR (another build side by
# side), --hog N (CPU hogs on dravikd's CPUs), --memory-hog N (hogs of the
# caches and the memory bus there), --disk-hog N (writers with fsync there;
# every hog ended after its figure), --netns auto|on|off (every case in a
# network namespace of its own, the default as root), --pid-max N,
# --json FILE, --keep.
set -eu
cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$1
  shift
fi
targets="dravik-sim"
if cmake --build "$build" --target help | grep '^\.\.\. dravikd$' >/dev/null; then
  targets="$targets dravikd dravik_module"
fi
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets >/dev/null
# Ten thousand connections need more descriptors than the usual soft limit.
ulimit -n "$(ulimit -Hn)"
exec python3 bench/fleet/run_fleet.py --build "$build" "$@"

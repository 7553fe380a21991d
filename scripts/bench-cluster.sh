#!/bin/sh
# The cluster benchmark: three dravikd instances sharing 10,000 simulated
# devices on 5,000 lines through a three-member etcd on 127.0.0.1, against
# one dravikd polling the same fleet alone: takeover time over 20 kill -9
# (median and worst), requests to etcd per second in steady state, CPU per
# poll. Everything is started here and stopped at the end (about 10 minutes).
#
#   scripts/bench-cluster.sh [BUILD_DIR] [OPTIONS...]   (default: build)
#
# Options (bench/cluster/run_cluster.py --help): --lines, --per-line, --kills,
# --lease, --interval-ms, --seconds, --json FILE.
set -eu
cd "$(dirname "$0")/.."
build=build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  build=$1
  shift
fi
cmake --build "$build" -j "$(nproc)" --target dravik-sim dravikd dravik_module >/dev/null
# Ten thousand connections need more descriptors than the usual soft limit.
ulimit -n "$(ulimit -Hn)"
exec python3 bench/cluster/run_cluster.py --build "$build" "$@"

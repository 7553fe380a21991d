#!/bin/sh
# Installs everything the build, the tools and the tests need on Debian 12:
# compilers for x86_64 and i386, CMake, GLib and json-glib for both
# architectures, GoogleTest, Google Benchmark, libmodbus and mbpoll (as
# independent MODBUS peers), collectd-core (the peer of the fleet benchmark and
# its smoke run), clang with its fuzzing and sanitizer runtimes,
# valgrind, tshark and strace.
set -eu
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "$@"
fi
export DEBIAN_FRONTEND=noninteractive
dpkg --add-architecture i386
apt-get update
apt-get install -y --no-install-recommends \
  build-essential g++ g++-multilib cmake make pkg-config git ca-certificates \
  libglib2.0-dev libjson-glib-dev libglib2.0-dev:i386 libjson-glib-dev:i386 \
  googletest libgtest-dev libgtest-dev:i386 libbenchmark-dev \
  libmodbus-dev mbpoll collectd-core \
  clang libclang-rt-14-dev clang-format clang-tidy \
  valgrind strace tshark man-db groff-base dpkg-dev file binutils procps iproute2 python3
# The project's builds: Ninja and a compiler cache kept between runs
# (scripts/build-env.sh); lintian for the packages' test, logrotate for the
# dravikd package's rotation file.
apt-get install -y --no-install-recommends ninja-build ccache lintian logrotate
# dravikd's HTTP side: libsoup 3 for the server and Debian's Chart.js for the
# status page's plots; a real Prometheus (with promtool) and Chromium for its
# tests, driven from Node.js.
apt-get install -y --no-install-recommends libsoup-3.0-dev libjs-chart.js prometheus chromium
command -v node >/dev/null 2>&1 || apt-get install -y --no-install-recommends nodejs npm
# dravikd: libmosquitto for its MQTT output, libsystemd for sd_notify, and a
# real mosquitto broker with its clients for the tests.
apt-get install -y --no-install-recommends libmosquitto-dev libsystemd-dev mosquitto \
  mosquitto-clients
# curl: the write tests send setpoints by PUT as an operator's script would.
apt-get install -y --no-install-recommends curl
# libfaketime: the tests step dravikd's wall clock (and only its wall clock).
apt-get install -y --no-install-recommends faketime libfaketime
# The real logrotate, for the test that rotates dravikd's output files with
# the configuration the package ships.
apt-get install -y --no-install-recommends logrotate
# A FUSE file system whose writes hang (Debian's python3-fusepy), for the
# test of an output file on a file system that stopped answering.
apt-get install -y --no-install-recommends python3-fusepy
# Redundancy: a real etcd cluster on loopback for the cluster tests.
apt-get install -y --no-install-recommends etcd-server etcd-client
# The browser tests' driver, playwright-core, from the committed lock file
# (it downloads no browser: the tests use Debian's chromium). Installed as the
# user who asked, not as root, when run through sudo.
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/dravikd_http/browser"
if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  sudo -u "$SUDO_USER" env PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
    npm ci --prefix "$browser_tests" --no-audit --no-fund
else
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$browser_tests" --no-audit --no-fund
fi

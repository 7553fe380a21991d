#!/bin/sh
# shellcheck disable=SC2154  # the per-figure variables are set through eval
# The loopback benchmark: x03 of 125 registers against the simulator and
# against libmodbus, compared with a raw TCP ping-pong of the same sizes, the
# system calls each side makes per exchange, the scaling over threads, and
# the module's micro benchmarks. Everything runs on 127.0.0.1; the servers
# are started here and stopped on exit.
#
#   scripts/bench.sh [BUILD_DIR]          (default: build)
#
# Settings (environment):
#   BENCH_ROUNDS=10       timing rounds; each figure is the median
#   BENCH_SECONDS=1       seconds per round and client
#   BENCH_SCALE_SECONDS=1 seconds per round in the scaling table (3 rounds)
#   BENCH_SYSCALL_N=2000  exchanges per system-call count (counted at N and
#                         2N; the difference cancels start-up)
#   BENCH_PIN=1           pin servers and clients to two different CPUs
#   BENCH_MICRO=1         run the micro benchmarks too
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${BENCH_ROUNDS:-10}
seconds=${BENCH_SECONDS:-1}
scale_seconds=${BENCH_SCALE_SECONDS:-1}
syscall_n=${BENCH_SYSCALL_N:-2000}
pinning=${BENCH_PIN:-1}
micro=${BENCH_MICRO:-1}

cmake --build "$build" -j "$(nproc)" --target dravik_module dravik-sim dravik-libmodbus-server \
  dravik-bench-client dravik-bench-raw-server >/dev/null
if [ "$micro" = 1 ]; then
  cmake --build "$build" -j "$(nproc)" --target dravik-bench-micro >/dev/null
fi

client="$build/dravik-bench-client"
module="$build/L-Dravik.so"
work=$(mktemp -d)
pids=""
cleanup() {
  for pid in $pids; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $pids; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cpus=$(nproc)
# The two CPUs that were idlest over half a second: servers on the first,
# clients on the second.
idlest_cpus() {
  grep '^cpu[0-9]' /proc/stat >"$work/stat.1"
  sleep 0.5
  grep '^cpu[0-9]' /proc/stat >"$work/stat.2"
  paste -d ' ' "$work/stat.1" "$work/stat.2" | awk '{
      n = (NF / 2); busy = 0; total = 0
      for (i = 2; i <= n; i++) { d = $(i + n) - $i; total += d; if (i != 5 && i != 6) busy += d }
      printf "%s %.6f\n", substr($1, 4), (total > 0 ? busy / total : 0) }' |
    sort -k2,2n | head -n 2 | awk '{ printf "%s ", $1 }'
}
server_cpu=""
client_cpu=""
if [ "$pinning" = 1 ] && [ "$cpus" -ge 3 ]; then
  # shellcheck disable=SC2046
  set -- $(idlest_cpus)
  server_cpu=$1
  client_cpu=$2
fi
# Command prefixes that pin (taskset execs the program, so $! stays its pid).
pin_server=""
pin_client=""
if [ -n "$server_cpu" ]; then
  pin_server="taskset -c $server_cpu"
  pin_client="taskset -c $client_cpu"
fi

# start NAME COMMAND...: starts a server in the background, waits for its
# "listening on 127.0.0.1:PORT" line and sets NAME_port and NAME_pid.
start() {
  name=$1
  pin=$2
  shift 2
  # shellcheck disable=SC2086
  $pin "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  pids="$pids $pid"
  i=0
  while ! grep -q '^listening on 127.0.0.1:' "$work/$name.out" 2>/dev/null; do
    i=$((i + 1))
    if [ "$i" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "bench: $name did not start:" >&2
      cat "$work/$name.err" >&2
      exit 1
    fi
    sleep 0.05
  done
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.out" | head -n 1)
  eval "${name}_port=$port ${name}_pid=$pid"
}

start raw_plain "$pin_server" "$build/dravik-bench-raw-server" 12 259
start raw_crc "$pin_server" "$build/dravik-bench-raw-server" 14 261
start sim "$pin_server" "$build/dravik-sim" --listen 127.0.0.1:0
start libmodbus "$pin_server" "$build/dravik-libmodbus-server"
# The scaling table's simulator may use every CPU.
start sim_free "" "$build/dravik-sim" --listen 127.0.0.1:0

# The figures: a label, the client's arguments.
set_args() {
  case $1 in
    a_plain) args="raw --port $raw_plain_port --framing plain" ;;
    a_crc) args="raw --port $raw_crc_port --framing crc" ;;
    b_plain) args="module --port $sim_port --framing plain --module $module" ;;
    b_crc) args="module --port $sim_port --framing crc --module $module" ;;
    c) args="module --port $libmodbus_port --framing plain --module $module" ;;
    d) args="libmodbus --port $libmodbus_port" ;;
    e) args="raw --port $libmodbus_port --framing plain" ;;
  esac
}
# Each figure runs next to the one it is compared with.
figures="a_plain b_plain a_crc b_crc e c d"

run_client() {  # run_client PIN ARGS...: one client run (PIN may be ""), prints its rate
  pin=$1
  shift
  # shellcheck disable=SC2086
  line=$($pin timeout 120 "$client" "$@") || {
    echo "bench: client failed: $client $*" >&2
    echo "$line" >&2
    exit 1
  }
  echo "$line" | sed -n 's/.* rate=\([0-9]*\) .*/\1/p'
}

median() {  # median FILE [FORMAT]: the median of the numbers in FILE, one a line
  sort -n "$1" | awk -v format="${2:-%.0f}\n" '{ v[NR] = $1 }
    END { printf format, NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "L-Dravik loopback benchmark"
echo "machine: $cpus CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)," \
  "Linux $(uname -r)"
if [ -n "$client_cpu" ]; then
  echo "servers on CPU $server_cpu, clients on CPU $client_cpu"
fi
echo "timing: $rounds rounds x ${seconds} s per figure, figures interleaved, median"
echo

# Timing pass, no tracing. Rounds go round all figures so that a slow moment
# of the machine touches every figure alike.
r=1
while [ "$r" -le "$rounds" ]; do
  for f in $figures; do
    set_args "$f"
    # shellcheck disable=SC2086
    run_client "$pin_client" $args --seconds "$seconds" >>"$work/rate.$f"
  done
  r=$((r + 1))
done
for f in $figures; do
  eval "rate_$f=$(median "$work/rate.$f")"
done

# System calls per exchange, in a separate pass under strace. Each count is
# taken at N and at 2N exchanges; the difference divided by N leaves out
# everything done once (loading, connecting, threads).
per_exchange() {  # per_exchange FILE_N FILE_2N: "total name count ..."
  awk -v n="$syscall_n" '
    function load(file, into,   line, f, k) {
      while ((getline line < file) > 0) {
        k = split(line, f, " ")
        if (k < 5 || f[1] !~ /^[0-9.]+$/ || f[k] == "total") continue
        into[f[k]] += f[4]
      }
    }
    BEGIN {
      load(ARGV[1], a); load(ARGV[2], b)
      total = 0; text = ""
      for (s in b) {
        d = (b[s] - a[s]) / n
        if (d >= 0.005) { total += d; text = text sprintf(" %s %.2f", s, d) }
      }
      printf "%.2f%s\n", total, text
      exit
    }' "$1" "$2"
}

count_client() {  # count_client ARGS...: system calls per exchange of a client
  for k in 1 2; do
    # shellcheck disable=SC2086
    $pin_client timeout 120 strace -f -c -o "$work/strace.$k" \
      "$client" "$@" --count $((k * syscall_n)) >/dev/null
  done
  per_exchange "$work/strace.1" "$work/strace.2"
}

count_server() {  # count_server PID ARGS...: a server's system calls per exchange
  server=$1
  shift
  for k in 1 2; do
    strace -f -c -o "$work/strace.$k" -p "$server" 2>"$work/tracer.err" &
    tracer=$!
    i=0
    while ! grep -q attached "$work/tracer.err" 2>/dev/null && [ "$i" -lt 100 ]; do
      i=$((i + 1))
      sleep 0.05
    done
    # shellcheck disable=SC2086
    $pin_client timeout 120 "$client" "$@" --count $((k * syscall_n)) >/dev/null
    kill -TERM "$tracer"
    { wait "$tracer"; } 2>/dev/null || true
  done
  per_exchange "$work/strace.1" "$work/strace.2"
}

if command -v strace >/dev/null; then
  for f in $figures; do
    set_args "$f"
    # shellcheck disable=SC2086
    eval "calls_$f=\"\$(count_client $args)\""
  done
  set_args a_plain
  # shellcheck disable=SC2086
  server_raw=$(count_server "$raw_plain_pid" $args)
  set_args b_plain
  # shellcheck disable=SC2086
  server_sim_plain=$(count_server "$sim_pid" $args)
  set_args b_crc
  # shellcheck disable=SC2086
  server_sim_crc=$(count_server "$sim_pid" $args)
  set_args d
  # shellcheck disable=SC2086
  server_libmodbus=$(count_server "$libmodbus_pid" $args)
else
  echo "strace is not installed: no system call counts" >&2
  for f in $figures; do
    eval "calls_$f='- -'"
  done
  server_raw=- server_sim_plain=- server_sim_crc=- server_libmodbus=-
fi

row() {  # row LABEL FIGURE
  eval "rate=\$rate_$2 calls=\$calls_$2"
  total=${calls%% *}
  detail=${calls#* }
  printf '%-46s %8s %13s %6s   %s\n' "$1" "$rate" "$(spread "$2")" "$total" "$detail"
}
# round_ratio X Y: the median over the rounds of X's rate / Y's rate in the
# same round, which a slow or fast moment of the machine touches alike.
round_ratio() {
  paste "$work/rate.$1" "$work/rate.$2" | awk '{ printf "%.4f\n", $1 / $2 }' >"$work/ratio"
  median "$work/ratio" "%.3f"
}
spread() {  # spread FIGURE: "lowest-highest" of its rounds
  sort -n "$work/rate.$1" | awk 'NR == 1 { low = $1 } END { printf "%s-%s", low, $1 }'
}

printf '%-46s %8s %13s %6s   %s\n' "x03, 125 registers" "exch/s" "rounds" "calls" \
  "client system calls per exchange"
row "(a) raw ping-pong 12/259 bytes (plain sizes)" a_plain
row "(a) raw ping-pong 14/261 bytes (CRC sizes)" a_crc
row "(b) module + host -> dravik-sim, plain" b_plain
row "(b) module + host -> dravik-sim, CRC" b_crc
row "(c) module + host -> libmodbus server" c
row "(d) libmodbus client -> libmodbus server" d
row "(e) raw client -> libmodbus server" e
echo
echo "ratios (median of the rounds' own ratios):"
echo "  (b)/(a) plain $(round_ratio b_plain a_plain)   (b)/(a) CRC $(round_ratio b_crc a_crc)"
echo "  (c)/(e) $(round_ratio c e)   (c)/(d) $(round_ratio c d)   (d)/(e) $(round_ratio d e)"
echo
echo "server system calls per exchange:"
echo "  raw server           ${server_raw}"
echo "  dravik-sim, plain    ${server_sim_plain}"
echo "  dravik-sim, CRC      ${server_sim_crc}"
echo "  libmodbus server     ${server_libmodbus}"
echo

# Scaling: N channels on N threads of one host process against the
# simulator, plain framing, nothing pinned.
echo "scaling: N channels on N threads of one host process -> dravik-sim, plain, median of 3 x ${scale_seconds} s"
printf '%8s %12s %12s %9s\n' threads "exch/s" "per thread" speedup
n=1
base=""
while :; do
  : >"$work/scale"
  for r in 1 2 3; do
    run_client "" module --port "$sim_free_port" --framing plain --module "$module" --threads "$n" \
      --seconds "$scale_seconds" >>"$work/scale"
  done
  rate=$(median "$work/scale")
  base=${base:-$rate}
  printf '%8s %12s %12s %9s\n' "$n" "$rate" "$((rate / n))" \
    "$(awk -v x="$rate" -v y="$base" 'BEGIN { printf "%.2f", x / y }')"
  [ "$n" -ge "$cpus" ] && break
  n=$((n * 2))
  [ "$n" -gt "$cpus" ] && n=$cpus
done

if [ "$micro" = 1 ]; then
  echo
  echo "micro benchmarks (in-memory host; allocs = heap calls per call):"
  # shellcheck disable=SC2086
  $pin_client "$build/dravik-bench-micro" --benchmark_min_time=0.2 2>/dev/null |
    sed -n '/^Benchmark/,$p'
fi

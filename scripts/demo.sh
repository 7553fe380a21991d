#!/bin/sh
# Builds the native tree, starts the simulated device on loopback and walks
# through what the module does with it: register reads in both framings,
# a file record written and read back, a function 100 exchange, a transit
# round trip through the device's serial line, a MODBUS RTU instrument behind
# that line read and written, a refusal and a named device exception, and
# the module's identity. Stops the simulators on the way out; exits non-zero
# when a step fails.
#
#   ./scripts/demo.sh [--no-build] [--build-dir DIR]
#
# --no-build uses the tree already built in DIR (default: build).
set -eu
cd "$(dirname "$0")/.."

build=yes
dir=build
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=no ;;
    --build-dir)
      [ $# -ge 2 ] || { echo "demo.sh: --build-dir needs a folder" >&2; exit 2; }
      dir=$2
      shift
      ;;
    -h | --help)
      sed -n '2,13s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "demo.sh: unknown argument '$1' (see --help)" >&2
      exit 2
      ;;
  esac
  shift
done

heading() {
  printf '\n== %s\n' "$*"
}

# Prints the command as a user would type it (quoted where the shell needs
# it), then runs it.
run() {
  line='$'
  for arg in "$@"; do
    case "$arg" in
      *[!A-Za-z0-9_./:=,+-]* | '') line="$line '$arg'" ;;
      *) line="$line $arg" ;;
    esac
  done
  printf '%s\n' "$line"
  "$@"
}

failed() {
  printf '\ndemo: FAILED: %s\n' "$*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/dravik-demo.XXXXXX")
sim_pid=
rtu_pid=
# Stops a simulator within a bound: TERM, then KILL after 5 s. (A TERM that
# comes between a background job's fork and its exec can be lost.)
stop_pid() {
  kill "$1" 2>/dev/null || return 0
  n=0
  while [ "$n" -lt 100 ] && [ -r "/proc/$1/stat" ]; do
    state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null || true)
    [ "$state" != Z ] || break
    sleep 0.05
    n=$((n + 1))
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
# The port a simulator announced in FILE, or nothing yet (the file itself
# may not be there before the simulator has started).
port_in() {
  sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$1" 2>/dev/null || true
}
stop_sim() {
  for pid in $sim_pid $rtu_pid; do
    stop_pid "$pid"
  done
  sim_pid=
  rtu_pid=
  rm -rf "$work"
}
trap stop_sim EXIT
trap 'exit 130' INT TERM

if [ "$build" = yes ]; then
  heading "Building (native) in $dir/"
  if ! { cmake -S . -B "$dir" && cmake --build "$dir" -j "$(nproc)"; } >"$work/build.log" 2>&1; then
    tail -n 30 "$work/build.log" >&2
    failed "build"
  fi
  echo "built $dir/L-Dravik.so, $dir/dravik and $dir/dravik-sim"
fi
for tool in dravik dravik-sim L-Dravik.so; do
  [ -e "$dir/$tool" ] || failed "$dir/$tool is missing (build first, or drop --no-build)"
done

heading "Starting the simulated device (dravik-sim) on 127.0.0.1, a free port"
"$dir/dravik-sim" --listen 127.0.0.1:0 --holding 16=0x1234,0x5678 \
  >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
port=
tries=0
while [ -z "$port" ] && [ "$tries" -lt 100 ]; do
  port=$(port_in "$work/sim.out")
  if [ -z "$port" ]; then
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
    tries=$((tries + 1))
  fi
done
[ -n "$port" ] || { cat "$work/sim.log" >&2; failed "the simulator did not start"; }
echo "dravik-sim: listening on 127.0.0.1:$port (holding 16..17 = 0x1234 0x5678," \
  "other holding i = i, input i = 0xFFFF - i)"

device=127.0.0.1:$port
# dravik COMMAND ARGS...: the command against the simulator.
dravik() {
  command=$1
  shift
  run "$dir/dravik" "$command" --tcp "$device" "$@" || failed "dravik $command"
}

heading "Read holding registers (x03), plain MODBUS/TCP framing (protocol 5), with the frames"
dravik read-holding --framing plain --start 16 -c 2 -t hex --trace

heading "The same read with the CRC-16 framing (protocol 1), addressed as mbpoll does (-r 17)"
dravik read-holding --framing crc -r 17 -c 2 -t hex --trace

heading "Read input registers (x04), three as u16"
dravik read-input --start 0 -c 3

heading "Write a file record (x15): file 3, record 7, two registers"
dravik write-file --file 3 --record 7 0x1234 0xABCD

heading "Read it back (x14), with the record after it (never written)"
dravik read-file --file 3 --record 7 --records 2 -L 2 -t hex >"$work/readback"
cat "$work/readback"
grep -q "record 7: 0x1234 0xABCD$" "$work/readback" || failed "record 7 did not read back"

heading "Function 100 (x64): two registers to address 0x10, extra word 0x0102"
dravik fn100 --start 0x10 --extra 0x0102 0x00AA 0x00BB

heading "Transit round trip through the device's serial line (an echo line)"
echo "line settings sent with the write: 19200 bit/s, 8 data bits, parity 2 (even), 1 stop bit"
dravik transit-request --framing crc --bandwidth 19200 --data-bits 8 --parity 2 --stop-bits 1 \
  --text 'ID?\r\n' -W 64
settings=$(grep 'line settings:' "$work/sim.log" | tail -n 1 || true)
[ -n "$settings" ] || failed "the device did not take the line settings"
echo "device: ${settings#dravik-sim: }"

heading "A request past the module's limits is refused before anything is sent (exit 2)"
status=0
run "$dir/dravik" read-holding --tcp "$device" --start 0 -c 126 || status=$?
[ "$status" -eq 2 ] || failed "the refusal exited $status, not 2"

heading "A device exception is named, in the CRC framing too (exit 1)"
status=0
run "$dir/dravik" read-file --tcp "$device" --framing crc --file 9 || status=$?
[ "$status" -eq 1 ] || failed "the exception exited $status, not 1"

heading "A MODBUS RTU instrument behind the device's line (a second simulator)"
"$dir/dravik-sim" --listen 127.0.0.1:0 --line-instrument --instrument-address 5 \
  --instrument-holding 100=0x4049,0x0FDB >"$work/rtu.out" 2>"$work/rtu.log" &
rtu_pid=$!
rtu_port=
tries=0
while [ -z "$rtu_port" ] && [ "$tries" -lt 100 ]; do
  rtu_port=$(port_in "$work/rtu.out")
  if [ -z "$rtu_port" ]; then
    kill -0 "$rtu_pid" 2>/dev/null || break
    sleep 0.05
    tries=$((tries + 1))
  fi
done
[ -n "$rtu_port" ] || { cat "$work/rtu.log" >&2; failed "the second simulator did not start"; }
echo "dravik-sim: listening on 127.0.0.1:$rtu_port, an RTU instrument at address 5 on its line" \
  "(holding 100..101 = pi as a float)"
rtu() {
  run "$dir/dravik" transit-modbus --tcp "127.0.0.1:$rtu_port" --bandwidth 19200 -a 5 "$@" ||
    failed "dravik transit-modbus"
}
rtu --start 100 -c 1 -t f32
rtu --start 200 17 18 19
rtu --start 200 -c 3 --trace
status=0
run "$dir/dravik" transit-modbus --tcp "127.0.0.1:$rtu_port" --bandwidth 19200 -a 5 \
  --start 20000 || status=$?
[ "$status" -eq 1 ] || failed "the instrument's exception exited $status, not 1"

heading "The module's identity (GetLibID)"
run "$dir/dravik" identity || failed "dravik identity"

heading "Stopping the simulators"
stop_pid "$sim_pid"
stop_pid "$rtu_pid"
sim_pid=
rtu_pid=
echo "done: every step succeeded"

#!/bin/sh
# Runs the reference host against dravik-sim on loopback, in both framings:
# a healthy device, a device that does not answer one x03 (the host's
# timeout code, and the next call right again), and a device busy for one
# x03 (17 in the plain framing, 16 in the CRC framing). The receive timeout
# is long so that a loaded machine cannot make a healthy answer late; the
# two faults that wait for it cost it once each.
#
#   check_reference_host.sh HOST_PROGRAM DRAVIK_SIM MODULE
set -eu

host=$1
sim=$2
module=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/dravik-refhost.XXXXXX")
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2> /dev/null && wait "$sim_pid" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Starts a fresh simulator with the given flags; sets $port. Each start
# announces into a file of its own: the shell may run the loop below before
# the child has opened its output, and a file shared with the simulator
# before would still show that one's port.
starts=0
start_sim() {
  starts=$((starts + 1))
  out="$work/sim.$starts.out"
  "$sim" --listen 127.0.0.1:0 "$@" > "$out" 2> "$work/sim.err" &
  sim_pid=$!
  tries=0
  port=""
  while [ -z "$port" ]; do
    # Only a whole line: the port is read once its newline is written.
    [ ! -f "$out" ] || [ "$(wc -l < "$out")" -lt 1 ] ||
      port=$(head -n 1 "$out" | sed -n 's/^listening on 127\.0\.0\.1://p')
    tries=$((tries + 1))
    [ "$tries" -le 200 ] || fail "dravik-sim did not start: $(cat "$work/sim.err")"
    [ -n "$port" ] || sleep 0.05
  done
}

# SIGTERM, and SIGKILL if it has not gone within ten seconds.
stop_sim() {
  kill "$sim_pid"
  tries=0
  while kill -0 "$sim_pid" 2> /dev/null && [ "$tries" -lt 200 ]; do
    tries=$((tries + 1))
    sleep 0.05
  done
  kill -9 "$sim_pid" 2> /dev/null || true
  wait "$sim_pid" || true
  sim_pid=""
}

# run NAME PROTOCOL WANTED_EXIT EXPECTED_X03_LINE EXPECTED_STDERR SIM_FLAGS...
run() {
  name=$1 protocol=$2 wanted_exit=$3 x03_line=$4 wanted_err=$5
  shift 5
  start_sim "$@"
  set +e
  # Bounded, so that a host that hangs fails the test instead of stalling it.
  timeout 60 "$host" -m "$module" -t 2000 127.0.0.1 "$port" "$protocol" > "$work/out" 2> "$work/err"
  code=$?
  set -e
  stop_sim
  cat > "$work/want" << EOF
identity: Dravik Logical Protocol (Dravik), library 114
$x03_line
x04 0x0000 1: 0 ok [FF FF]
x15 file 1 record 3: 0 ok
x14 file 1 record 3 1x2: 0 ok [12 34 56 78]
x64 0x0010 2 0x0102: 0 ok
transit write PING: 0 ok
transit receive: 0 ok, 6 bytes "PING"
EOF
  # The module's log lines above DEBUG, as the host routes them.
  if [ -n "$wanted_err" ]; then
    printf '%s\n' "$wanted_err" > "$work/want-err"
  else
    : > "$work/want-err"
  fi
  if ! cmp -s "$work/want" "$work/out" || ! cmp -s "$work/want-err" "$work/err" ||
    [ "$code" != "$wanted_exit" ]; then
    echo "-- $name: exit $code (want $wanted_exit); printed:" >&2
    cat "$work/out" "$work/err" >&2
    echo "-- wanted:" >&2
    cat "$work/want" "$work/want-err" >&2
    fail "$name"
  fi
  echo "ok: $name"
}

for protocol in 1 5; do
  run "healthy device, protocol $protocol" "$protocol" 0 "x03 0x0010 2: 0 ok [00 10 00 11]" ""
  # The command paths log nothing for a host code.
  run "x03 not answered, protocol $protocol" "$protocol" 1 \
    "x03 0x0010 2: 104 host: receive timeout" "" --fault silence,fn=3,count=1
done
run "busy x03, plain framing" 5 1 "x03 0x0010 2: 17 device busy, or no transit answer in time" \
  "module: L_Dravik: Slave device Busy" --fault busy,fn=3,count=1
run "busy x03, CRC framing" 1 1 "x03 0x0010 2: 16 malformed answer" \
  "$(printf 'module: L_Dravik: Slave device Busy\nmodule: L_Dravik: Incorrect data size')" \
  --fault busy,fn=3,count=1

#!/usr/bin/env python3
"""Captures the module talking to the simulator (the dravik command line tool
loading L-Dravik.so, dravik-sim playing the device) on a loopback port and
checks that the dissector decodes every frame of it: each framing, right
CRCs, each answer matched to its request.

  check_module_sim_capture.py --dravik PATH --sim PATH --plugin PATH [--keep DIR]

Exits 77 (skipped) when this user may not capture on the loopback interface.

The command lines of both tools are in SIM_COMMAND and RUNS below; they are
the only part that depends on the tools' syntax.
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_live_capture import SKIP, TIMEOUT, start_capture  # noqa: E402
from pdml_check import ANY, check_sequence, decoded_pdus, run_tshark  # noqa: E402

# The simulator, listening on {port}; it answers each frame in the framing
# the frame came in.
SIM_COMMAND = ["{sim}", "--listen", "127.0.0.1:{port}"]

# One run per framing: the tool's arguments and the PDUs the capture must
# hold, in order (requests and answers alternate).
RUNS = [
    {
        "protocol": 5,
        "commands": [["read-holding", "16", "2"], ["read-input", "0", "4"]],
        "pdus": [("3", "plain"), ("3", "plain"), ("4", "plain"), ("4", "plain")],
    },
    {
        "protocol": 1,
        "commands": [["read-holding", "16", "2"], ["read-input", "0", "4"]],
        "pdus": [("3", "crc"), ("3", "crc"), ("4", "crc"), ("4", "crc")],
    },
]


def tool_command(args, port, protocol, command):
    name, start, count = command
    return [args["dravik"], name, "--module", args["plugin"], "--tcp", f"127.0.0.1:{port}",
            "--protocol", str(protocol), "--start", start, "--quantity", count]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port):
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise AssertionError(f"the simulator does not listen on {port}")


def expected_pdus(run):
    expected = []
    for index, (func, framing) in enumerate(run["pdus"]):
        pdu = {"dravik.func": func, "dravik.framing": framing,
               "dravik.response": "1" if index % 2 else "0"}
        if framing != "plain":
            pdu["dravik.crc.status"] = "1"
        if index % 2:
            pdu["dravik.request_in"] = ANY
        expected.append(pdu)
    return expected


def one_run(args, run, folder):
    port = free_port()
    pcap = os.path.join(folder, f"module-sim-{run['protocol']}.pcap")
    capture = start_capture(port, pcap)
    if capture is None:
        return None
    sim_cmd = [part.format(sim=args["sim"], port=port, protocol=run["protocol"])
               for part in SIM_COMMAND]
    sim = subprocess.Popen(sim_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    problems = []
    try:
        wait_listening(port)
        for command in run["commands"]:
            cmd = tool_command(args, port, run["protocol"], command)
            result = subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT)
            if result.returncode != 0:
                problems.append(f"{' '.join(cmd)}: exit {result.returncode}\n{result.stderr}")
    finally:
        sim.terminate()
        try:
            sim.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
        time.sleep(0.3)
        capture.terminate()
        try:
            capture.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            capture.kill()
            capture.wait()
    if problems:
        return problems
    # wait_listening's probe connection carries no data, so it adds no PDU.
    frames, broken = decoded_pdus(run_tshark(pcap, ["-d", f"tcp.port=={port},dravik"]))
    return [f"protocol {run['protocol']}: {p}"
            for p in check_sequence(frames, broken, expected_pdus(run))]


def main(argv):
    args = {}
    for name in ("dravik", "sim", "plugin", "keep"):
        flag = f"--{name}"
        if flag in argv:
            args[name] = argv[argv.index(flag) + 1]
    if not all(name in args for name in ("dravik", "sim", "plugin")):
        raise SystemExit(__doc__)
    with tempfile.TemporaryDirectory() as scratch:
        problems = []
        for run in RUNS:
            found = one_run(args, run, args.get("keep", scratch))
            if found is None:
                return SKIP
            problems += found
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        return 1
    print(f"{len(RUNS)} module-simulator captures decoded as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""Runs tshark with the Dravik dissector over a capture and compares what it
decoded with expectations.

A decoded PDU is a dict: field name -> list of its "show" values in order,
"showname:" + field name -> list of its "showname" texts (the field as the
packet tree shows it, value names included), plus the key "experts": the
sorted list of expert info names raised in it.
"""
import os
import subprocess
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
DISSECTOR = os.path.normpath(os.path.join(HERE, "..", "..", "dissector", "dravik.lua"))
# tshark with private plug-in and configuration folders: only the dissector
# a test names is loaded, whatever is installed.
PRIVATE_TSHARK = ["sh", os.path.join(HERE, "private_tshark.sh")]


def run_tshark(pcap, extra_args=(), dissector=DISSECTOR):
    """PDML of the capture, after checking that the script loaded and ran
    without a Lua error."""
    cmd = [*PRIVATE_TSHARK, "-n", "-r", pcap, "-X", f"lua_script:{dissector}", "-T", "pdml",
           *extra_args]
    result = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    errors = [line for line in result.stderr.splitlines()
              if "Lua" in line or "lua" in line or "Error" in line]
    if result.returncode != 0 or errors:
        raise AssertionError(f"{' '.join(cmd)} failed ({result.returncode}):\n{result.stderr}")
    return result.stdout


def _collect(element, pdu):
    for field in element.iter("field"):
        name = field.get("name")
        if name == "_ws.expert":
            for child in field.iter("field"):
                if child.get("name") != "_ws.expert" and child.get("name", "").startswith("dravik."):
                    pdu["experts"].append(child.get("name"))
        elif name:
            pdu.setdefault(name, []).append(field.get("show"))
            pdu.setdefault("showname:" + name, []).append(field.get("showname"))


def decoded_pdus(pdml):
    """frame number -> list of decoded PDUs; also the set of frames that hold
    a malformed packet or a Lua error."""
    frames, broken = {}, set()
    root = ET.fromstring(pdml)
    for packet in root.iter("packet"):
        number = None
        for proto in packet.iter("proto"):
            if proto.get("name") == "frame":
                for field in proto.iter("field"):
                    if field.get("name") == "frame.number":
                        number = int(field.get("show"))
                        break
        for proto in packet.iter("proto"):
            if proto.get("name") == "dravik":
                pdu = {"experts": []}
                _collect(proto, pdu)
                pdu["experts"].sort()
                frames.setdefault(number, []).append(pdu)
        # A Lua error, or an exception thrown while dissecting (the hidden
        # "_ws.malformed" that the dissector's own malformed-frame expert info
        # adds is not one).
        for field in packet.iter("field"):
            if field.get("name", "") in ("_ws.lua.error", "_ws.malformed.expert"):
                broken.add(number)
    return frames, broken


ANY = "*"


def compare(pdu, expected, where):
    """Problems found comparing one decoded PDU with its expectation: each
    expected field must show exactly the listed values (a single string for a
    field that occurs once; None: absent; ANY: once, any value), and the PDU
    must raise exactly the experts listed (none when "experts" is not
    given)."""
    problems = []
    for name, want in expected.items():
        if name == "experts":
            continue
        want_list = want if isinstance(want, list) else [want]
        have = pdu.get(name, [])
        if want is None:
            if have:
                problems.append(f"{where}: {name} should be absent, shows {have}")
        elif want == ANY:
            if len(have) != 1:
                problems.append(f"{where}: {name} shows {have}, expected one value")
        elif have != want_list:
            problems.append(f"{where}: {name} shows {have}, expected {want_list}")
    want_experts = sorted(expected.get("experts", ()))
    if pdu["experts"] != want_experts:
        problems.append(f"{where}: experts {pdu['experts']}, expected "
                        f"{sorted(want_experts)}")
    return problems


def check_frames(frames, broken, expectations):
    """expectations: frame number -> list of PDU expectations, in order.
    Frames not listed must hold no PDU of this protocol."""
    problems = [f"frame {n}: malformed or Lua error" for n in sorted(broken)]
    for number in sorted(set(frames) | set(expectations)):
        have = frames.get(number, [])
        want = expectations.get(number, [])
        if len(have) != len(want):
            problems.append(f"frame {number}: {len(have)} PDUs decoded, {len(want)} expected")
            continue
        for index, (pdu, expected) in enumerate(zip(have, want)):
            problems += compare(pdu, expected, f"frame {number} PDU {index + 1}")
    return problems


def check_sequence(frames, broken, expected):
    """Like check_frames, for a capture whose frame numbers are not known in
    advance: the decoded PDUs, in frame order, must match the list."""
    problems = [f"frame {n}: malformed or Lua error" for n in sorted(broken)]
    have = [(number, pdu) for number in sorted(frames) for pdu in frames[number]]
    if len(have) != len(expected):
        problems.append(f"{len(have)} PDUs decoded, {len(expected)} expected")
    for index, ((number, pdu), want) in enumerate(zip(have, expected)):
        problems += compare(pdu, want, f"PDU {index + 1} (frame {number})")
    return problems

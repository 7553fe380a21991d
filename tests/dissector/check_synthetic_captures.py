#!/usr/bin/env python3
"""Decodes synthetic captures of every frame shape with the Dravik dissector
and checks each decoded field: both framings with and without the device
address, every function and its answer, exceptions, right and wrong CRCs, the
line-parameter block, frames split across segments and frames sharing one,
and every frame cut short.

  check_synthetic_captures.py [--keep DIR]
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pcap_synth import Capture, hexbytes, with_crc  # noqa: E402
from pdml_check import check_frames, decoded_pdus, run_tshark  # noqa: E402

SERVER_PORT = 1502


class Ref:
    """The frame number of an earlier step of the same case."""

    def __init__(self, step):
        self.step = step


def req(data, *pdus):
    return (True, data, list(pdus))


def ans(data, *pdus):
    return (False, data, list(pdus))


def crc(text):
    return with_crc(hexbytes(text))


PLAIN = {"dravik.framing": "plain", "dravik.crc": None, "dravik.devaddr": None}
CRC_OK = {"dravik.framing": "crc", "dravik.crc.status": "1", "dravik.devaddr": None}
CRC_BAD = {"dravik.framing": "crc", "dravik.crc.status": "0", "dravik.devaddr": None}
ADDR_OK = {"dravik.framing": "crc+address", "dravik.crc.status": "1", "dravik.devaddr": "0x00"}
ADDR_BAD = {"dravik.framing": "crc+address", "dravik.crc.status": "0", "dravik.devaddr": "0x00"}


def pdu(framing, **fields):
    expected = dict(framing)
    for key, value in fields.items():
        expected["dravik." + key if key != "experts" else key] = value
    return expected


CASES = [
    ("x03 plain framing", [
        req(hexbytes("00 01 00 00 00 06 F7 03 00 10 00 02"),
            pdu(PLAIN, tid="1", unit="0xf7", func="3", start="16", count="2")),
        ans(hexbytes("00 01 00 00 00 07 F7 03 04 12 34 56 78"),
            pdu(PLAIN, tid="1", func="3", byte_count="4", register=["0x1234", "0x5678"],
                request_in=Ref(0))),
    ]),
    ("x03 CRC framing, answer split over two segments", [
        req(hexbytes("00 01 00 00 00 08 F7 03 00 10 00 02 38 7D"),
            pdu(CRC_OK, func="3", start="16", count="2", crc="0x7d38")),
        ans([hexbytes("00 01 00 00 00 09 F7"), hexbytes("03 04 12 34 56 78 32 4A")],
            pdu(CRC_OK, func="3", register=["0x1234", "0x5678"], crc="0x4a32",
                request_in=Ref(0))),
    ]),
    ("x04 CRC framing, wrong CRC in the answer", [
        req(crc("00 02 00 00 00 08 F7 04 00 00 00 01"), pdu(CRC_OK, func="4", count="1")),
        ans(hexbytes("00 02 00 00 00 07 F7 04 02 AB CD 00 00"),
            pdu(CRC_BAD, func="4", register="0xabcd", crc="0x0000",
                experts=["dravik.crc.bad"])),
    ]),
    ("x03 answer whose byte count does not fit the request", [
        req(hexbytes("00 03 00 00 00 06 F7 03 00 10 00 02"), pdu(PLAIN, count="2")),
        ans(hexbytes("00 03 00 00 00 05 F7 03 02 12 34"),
            pdu(PLAIN, register="0x1234", experts=["dravik.mismatch"])),
    ]),
    ("exceptions, plain and CRC framing", [
        req(hexbytes("00 04 00 00 00 06 F7 03 00 10 00 02"), pdu(PLAIN, func="3")),
        ans(hexbytes("00 04 00 00 00 03 F7 83 02"),
            pdu(PLAIN, func="3", **{"func.exception": "1"}, exception_code="2",
                register=None, experts=["dravik.exception"])),
        req(crc("00 05 00 00 00 08 F7 04 00 10 00 02"), pdu(CRC_OK, func="4")),
        ans(crc("00 05 00 00 00 05 F7 84 06"),
            pdu(CRC_OK, func="4", **{"func.exception": "1"}, exception_code="6",
                experts=["dravik.exception"])),
    ]),
    ("x64 plain framing", [
        req(hexbytes("00 01 00 00 00 0D F7 64 00 10 00 02 04 01 02 AA BB CC DD"),
            pdu(PLAIN, func="100", start="16", count="2", byte_count="4", extra="0x0102",
                register=["0xaabb", "0xccdd"])),
        ans(hexbytes("00 01 00 00 00 06 F7 64 00 10 00 02"),
            pdu(PLAIN, func="100", start="16", count="2", request_in=Ref(0))),
    ]),
    ("x64 CRC framing", [
        req(hexbytes("00 01 00 00 00 0F F7 64 00 10 00 02 04 01 02 AA BB CC DD 39 17"),
            pdu(CRC_OK, func="100", count="2", extra="0x0102", crc="0x1739")),
        ans(hexbytes("00 01 00 00 00 08 F7 64 00 10 00 02 0D B5"),
            pdu(CRC_OK, func="100", count="2", crc="0xb50d", request_in=Ref(0))),
    ]),
    ("x14 and x15, plain and CRC framing", [
        req(hexbytes("00 01 00 00 00 11 F7 14 0E 06 00 01 00 00 00 03 06 00 01 00 01 00 03"),
            pdu(PLAIN, func="20", byte_count="14", **{
                "file.ref_type": ["6", "6"], "file.number": ["1", "1"],
                "file.record": ["0", "1"], "file.record_length": ["3", "3"]})),
        ans(hexbytes("00 01 00 00 00 13 F7 14 10 07 06 00 01 00 02 00 03 07 06 00 04 00 05 00 06"),
            pdu(PLAIN, func="20", byte_count="16", **{"file.resp_length": ["7", "7"]},
                register=["0x0001", "0x0002", "0x0003", "0x0004", "0x0005", "0x0006"],
                request_in=Ref(0))),
        req(crc("00 02 00 00 00 0C F7 14 07 06 00 02 00 09 00 02"),
            pdu(CRC_OK, func="20", **{"file.number": "2", "file.record": "9"})),
        ans(crc("00 02 00 00 00 0B F7 14 06 05 06 AA AA BB BB"),
            pdu(CRC_OK, func="20", register=["0xaaaa", "0xbbbb"], request_in=Ref(2))),
        req(hexbytes("00 03 00 00 00 0E F7 15 0B 06 00 03 00 07 00 02 00 01 00 02"),
            pdu(PLAIN, func="21", byte_count="11", **{
                "file.number": "3", "file.record": "7", "file.record_length": "2"},
                register=["0x0001", "0x0002"])),
        ans(hexbytes("00 03 00 00 00 0E F7 15 0B 06 00 03 00 07 00 02 00 01 00 02"),
            pdu(PLAIN, func="21", byte_count="11", register=["0x0001", "0x0002"],
                request_in=Ref(4))),
    ]),
    ("transit write, CRC framing with device address", [
        req(hexbytes("00 05 00 00 00 07 00 00 43 01 02 66 C6"),
            pdu(ADDR_OK, tid="5", unit="0x00", func="67", **{
                "transit.length": "2", "transit.data": "01:02"}, crc="0xc666")),
        ans(crc("00 05 00 00 00 07 00 00 43 00 00"),
            pdu(ADDR_OK, func="67", **{"transit.ack": "00:00"}, request_in=Ref(0))),
    ]),
    ("transit write, plain framing", [
        req(hexbytes("00 05 00 00 00 04 00 43 01 02"),
            pdu(PLAIN, func="67", **{"transit.data": "01:02"})),
        ans(hexbytes("00 05 00 00 00 04 00 43 00 00"),
            pdu(PLAIN, func="67", **{"transit.ack": "00:00"}, request_in=Ref(0))),
    ]),
    ("transit write with line set-up, line-parameter blocks", [
        req(crc("00 06 00 00 00 09 00 00 42 05 60 48 49"),
            pdu(ADDR_OK, func="66", **{
                "line.baud_index": "5", "line.bitrate": "9600", "line.control": "0x60",
                "line.data_bits": "8", "line.stop_bits": "1", "line.parity": "0",
                "transit.data": "48:49"})),
        ans(crc("00 06 00 00 00 07 00 00 42 00 00"), pdu(ADDR_OK, func="66")),
        req(crc("00 07 00 00 00 07 00 00 42 0B 4E"),
            pdu(ADDR_OK, func="66", **{
                "line.bitrate": "115200", "line.data_bits": "7", "line.stop_bits": "2",
                "line.parity": "2", "transit.length": "0", "transit.data": None})),
        req(hexbytes("00 08 00 00 00 04 00 42 0C 84"),
            pdu(PLAIN, func="66", **{"line.bitrate": None, "line.data_bits": "5",
                                     "line.parity": None},
                experts=["dravik.line.bad", "dravik.line.bad"])),
    ]),
    ("transit poll, data and exception 4, one wrong CRC", [
        req(crc("00 09 00 00 00 05 00 00 41"), pdu(ADDR_OK, func="65")),
        ans(crc("00 09 00 00 00 08 00 00 41 4F 4B 0D"),
            pdu(ADDR_OK, func="65", **{"transit.length": "3", "transit.data": "4f:4b:0d"},
                request_in=Ref(0))),
        req(crc("00 0A 00 00 00 05 00 00 41"), pdu(ADDR_OK, func="65")),
        ans(crc("00 0A 00 00 00 06 00 00 C1 04"),
            pdu(ADDR_OK, func="65", exception_code="4", experts=["dravik.exception"],
                request_in=Ref(2))),
        req(hexbytes("00 0B 00 00 00 05 00 00 41 12 34"),
            pdu(ADDR_BAD, func="65", experts=["dravik.crc.bad"])),
    ]),
    ("two requests in one segment, then their answers in one segment", [
        req(hexbytes("00 07 00 00 00 06 F7 03 00 01 00 01" "00 08 00 00 00 06 F7 04 00 02 00 01"),
            pdu(PLAIN, tid="7", func="3"), pdu(PLAIN, tid="8", func="4")),
        ans(hexbytes("00 07 00 00 00 05 F7 03 02 00 11" "00 08 00 00"),
            pdu(PLAIN, tid="7", register="0x0011", request_in=Ref(0))),
        ans(hexbytes("00 05 F7 04 02 00 22"),
            pdu(PLAIN, tid="8", register="0x0022", request_in=Ref(0))),
    ]),
]


def build(path, cases, server_port):
    """Writes the capture; returns the expectations by frame number."""
    capture = Capture()
    expectations = {}
    for index, (name, steps) in enumerate(cases):
        stream = capture.stream(client_port=41000 + index, server_port=server_port)
        frames = []
        for from_client, data, pdus in steps:
            frame = stream.client(data) if from_client else stream.server(data)
            frames.append(frame)
            resolved = []
            for expected in pdus:
                expected = dict(expected)
                expected["dravik.response"] = "0" if from_client else "1"
                for key, value in expected.items():
                    if isinstance(value, Ref):
                        expected[key] = str(frames[value.step])
                resolved.append(expected)
            if resolved:
                expectations.setdefault(frame, []).extend(resolved)
    capture.write(path)
    return expectations


def build_truncations(path, cases, server_port):
    """Every frame of the cases cut short at every length, its length field
    made to agree, each on a connection of its own, in both directions; the
    dissector must decode each without a Lua error or a thrown exception.
    Returns the number of frames sent."""
    capture = Capture()
    frames = [data if isinstance(data, bytes) else b"".join(data)
              for _, steps in cases for _, data, _ in steps]
    port = 50000
    for frame in frames:
        for cut in range(8, len(frame)):
            short = bytearray(frame[:cut])
            short[4:6] = (cut - 6).to_bytes(2, "big")
            stream = capture.stream(client_port=port, server_port=server_port)
            port += 1
            stream.client(bytes(short))
            stream.server(bytes(short))
    capture.write(path)
    return 2 * (port - 50000)


def main(argv):
    keep = argv[argv.index("--keep") + 1] if "--keep" in argv else None
    with tempfile.TemporaryDirectory() as scratch:
        folder = keep or scratch
        problems = []
        runs = [
            ("default port", SERVER_PORT, []),
            ("port preference", 15020, ["-o", "dravik.tcp_port:15020"]),
            ("decode as", 15030, ["-d", "tcp.port==15030,dravik"]),
        ]
        for label, port, args in runs:
            # The full table on the default port; the registrations on one case.
            cases = CASES if port == SERVER_PORT else CASES[:2]
            pcap = os.path.join(folder, f"dravik-{port}.pcap")
            expectations = build(pcap, cases, port)
            frames, broken = decoded_pdus(run_tshark(pcap, args))
            problems += [f"[{label}] {p}" for p in check_frames(frames, broken, expectations)]
        pcap = os.path.join(folder, "dravik-truncated.pcap")
        sent = build_truncations(pcap, CASES, SERVER_PORT)
        frames, broken = decoded_pdus(run_tshark(pcap))
        problems += [f"[truncated frames] frame {n}: Lua error or exception" for n in sorted(broken)]
        decoded = sum(len(pdus) for pdus in frames.values())
        if decoded != sent:
            problems.append(f"[truncated frames] {decoded} decoded of {sent} sent")
        for p in problems:
            print(p, file=sys.stderr)
        if problems:
            return 1
        print(f"{len(CASES)} cases decoded as expected; {sent} truncated frames decoded safely")
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the worked examples of the protocol (every command's answer
in both framings, exception answers, the transit write and poll
exchanges), laid out as the targets read their input (fuzz/*.cpp and
fuzz/fuzz_host.h). Files named regress-* (inputs of faults a fuzzer found)
are left alone.

    fuzz/make_corpus.py          rewrite the seeds
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Setting forms (fuzz_settings.h).
ABSENT, DECIMAL_BYTE, DECIMAL_U16, DECIMAL_U32 = 0, 1, 2, 3
# Receive script step kinds (fuzz_host.cpp: kind byte % 8).
DATA, COUNT, LEAVE, HOST_ERROR, ANSWER, EXCEPTION = 0, 2, 3, 4, 5, 7


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(frame):
    crc = crc16(frame)
    return bytes(frame) + bytes([crc & 0xFF, crc >> 8])


def u16(value):
    return bytes([value >> 8, value & 0xFF])


def length(n):
    return bytes([n]) if n < 0x80 else bytes([0x80 | (n >> 8), n & 0xFF])


def setting(value):
    """A decimal text setting, or absent for None."""
    if value is None:
        return bytes([ABSENT])
    if value < 256:
        return bytes([DECIMAL_BYTE, value])
    if value < 65536:
        return bytes([DECIMAL_U16]) + u16(value)
    return bytes([DECIMAL_U32]) + u16(value >> 16) + u16(value & 0xFFFF)


def argument(value):
    """ReadArgument: the byte itself below 0x80, else 0x80 and two bytes."""
    return bytes([value]) if value < 0x80 else b"\x80" + u16(value)


def behaviour(sends=(), flushes=(), end=0):
    """FuzzHost::ReadBehaviour: send and flush results (0 or a host code
    index), no refused resizes, the end mode (0 silence, 2 host error, 3
    device)."""
    out = bytes([len(sends)])
    for code in sends:
        out += b"\x00" if code is None else bytes([1, code])
    out += bytes([len(flushes)])
    for code in flushes:
        out += b"\x00" if code is None else bytes([1, code])
    out += b"\x00\x00\x00" + bytes([end])
    if end == 2:
        out += b"\x00"  # host code -1
    return out


def step(kind, data=b"", extra=b""):
    """A receive step: kind byte, what the kind reads first (kCount: a count
    form; kHostError: a code form and a count form), the length, the bytes."""
    return bytes([kind]) + extra + length(len(data)) + bytes(data)


def pieces(frame, size):
    return b"".join(step(DATA, frame[i:i + size]) for i in range(0, len(frame), size))


def command_frame(tid, pdu, crc):
    frame = u16(tid) + b"\x00\x00" + u16(len(pdu) + (3 if crc else 1)) + b"\xF7" + bytes(pdu)
    return with_crc(frame) if crc else frame


def command_seed(protocol, args, answer_pdu, how="whole", attempts=None, host=None):
    """Settings, arguments, result preset, behaviour, script; the answer
    carries transaction identifier 0 (the first after GetLibID)."""
    crc = protocol != 5
    frame = command_frame(0, answer_pdu, crc)
    if how == "whole":
        script = step(DATA, frame)
    elif how == "bytes":
        # The plain framing's header receive wants all 7 bytes at once.
        script = pieces(frame, 1) if crc else step(DATA, frame[:7]) + pieces(frame[7:], 1)
    elif how == "built":
        script = step(ANSWER, answer_pdu[1:])
    elif how == "silent":
        script = b""
    else:
        script = pieces(frame, how)
    return (setting(protocol) + setting(attempts) + args + b"\x00" +
            (host if host is not None else behaviour()) + script)


def exception_pdu(function, code):
    return bytes([function | 0x80, code])


def seeds_read_registers():
    out = {}
    answer = {3: bytes([3, 4, 0x12, 0x34, 0x56, 0x78]), 4: bytes([4, 4, 0x12, 0x34, 0x56, 0x78])}
    for function, selector in ((3, 0), (4, 1)):
        args = bytes([selector]) + argument(0x10) + argument(2)
        for protocol in (1, 5):
            name = "x%02d_p%d" % (function, protocol)
            out[name] = command_seed(protocol, args, answer[function])
            out[name + "_bytes"] = command_seed(protocol, args, answer[function], "bytes")
            out[name + "_built"] = command_seed(protocol, args, answer[function], "built")
            out[name + "_exc2"] = command_seed(protocol, args, exception_pdu(function, 2))
            out[name + "_busy"] = command_seed(protocol, args, exception_pdu(function, 6))
    args = b"\x00" + argument(0) + argument(0)
    out["x03_count0_p5"] = command_seed(5, args, bytes([3, 0]))
    args = b"\x00" + argument(0) + argument(125)
    regs = bytes([3, 250]) + bytes(range(250))
    out["x03_count125_p1"] = command_seed(1, args, regs, 17)
    args = b"\x00" + argument(0x10) + argument(2)
    out["x03_silent_p1"] = command_seed(1, args, b"", "silent", attempts=2)
    out["x03_flush_fails_p1"] = command_seed(1, args, answer[3],
                                             host=behaviour(flushes=[9]))
    out["x03_send_fails_p5"] = command_seed(5, args, answer[3], host=behaviour(sends=[0]))
    out["x03_no_protocol"] = b"\x00\x00" + args
    return out


def seeds_read_file_record():
    out = {}
    # Two records of three registers from file 1, record 0.
    args = argument(1) + argument(0) + argument(2) + argument(3)
    records = bytes([0x14, 16]) + bytes([7, 6, 0, 1, 0, 2, 0, 3]) + bytes([7, 6, 0, 4, 0, 5, 0, 6])
    for protocol in (1, 5):
        name = "x14_p%d" % protocol
        out[name] = command_seed(protocol, args, records)
        out[name + "_bytes"] = command_seed(protocol, args, records, "bytes")
        out[name + "_built"] = command_seed(protocol, args, records, "built")
        out[name + "_exc2"] = command_seed(protocol, args, exception_pdu(0x14, 2))
        out[name + "_busy"] = command_seed(protocol, args, exception_pdu(0x14, 6))
    args = argument(1) + argument(9999) + argument(1) + argument(0)
    out["x14_empty_record_p5"] = command_seed(5, args, bytes([0x14, 2, 1, 6]))
    return out


def seeds_write_file_record():
    out = {}
    # One record of four bytes to file 3, record 7; the answer echoes it.
    record = bytes([0x00, 0x01, 0x00, 0x02])
    args = argument(3) + argument(7) + bytes([1, 4, 0]) + record
    echo = bytes([0x15, 11, 6, 0, 3, 0, 7, 0, 2]) + record
    for protocol in (1, 5):
        name = "x15_p%d" % protocol
        out[name] = command_seed(protocol, args, echo)
        out[name + "_bytes"] = command_seed(protocol, args, echo, "bytes")
        out[name + "_built"] = command_seed(protocol, args, echo, "built")
        out[name + "_exc3"] = command_seed(protocol, args, exception_pdu(0x15, 3))
        out[name + "_busy"] = command_seed(protocol, args, exception_pdu(0x15, 6))
    args = argument(1) + argument(0) + bytes([2, 0, 0])
    out["x15_empty_records_p5"] = command_seed(
        5, args, bytes([0x15, 14, 6, 0, 1, 0, 0, 0, 0, 6, 0, 1, 0, 1, 0, 0]))
    return out


def seeds_function100():
    out = {}
    # Start 0x0010, two registers AA BB CC DD, extra word 0x0102.
    args = argument(0x10) + argument(2) + argument(0x0102) + bytes([0, 1, 0]) + bytes(
        [0xAA, 0xBB, 0xCC, 0xDD])
    confirm = bytes([0x64, 0x00, 0x10, 0x00, 0x02])
    for protocol in (1, 5):
        name = "x64_p%d" % protocol
        out[name] = command_seed(protocol, args, confirm)
        out[name + "_bytes"] = command_seed(protocol, args, confirm, "bytes")
        out[name + "_built"] = command_seed(protocol, args, confirm, "built")
        out[name + "_exc1"] = command_seed(protocol, args, exception_pdu(0x64, 1))
        out[name + "_busy"] = command_seed(protocol, args, exception_pdu(0x64, 6))
    return out


OPEN, CLOSE, FLUSH_SELF, SET, SEND, RECV = 0, 1, 2, 3, 4, 6


def op(kind, args=b""):
    return bytes([kind, 0]) + args


def send_op(*segments, reserved=False):
    """Segments as bytes; the count form is count + 1."""
    args = bytes([len(segments) + 1])
    for data in segments:
        args += bytes([2 if reserved else 0]) + length(len(data)) + bytes(data)
    return op(SEND, args)


def recv_op(wanted, wait_all=0):
    return op(RECV, b"\x00" + length(wanted) + bytes([wait_all]))


def transit_frame(protocol, tid, pdu):
    if protocol == 5:
        return u16(tid) + b"\x00\x00" + u16(len(pdu) + 1) + b"\x00" + bytes(pdu)
    return with_crc(u16(tid) + b"\x00\x00" + u16(len(pdu) + 4) + b"\x00\x00" + bytes(pdu))


def transit_seed(protocol, ops, script, attempts=3, rate=9600, end=0, port=b""):
    settings = setting(protocol) + setting(attempts) + setting(rate)
    settings += port if port else b"\x00" * 5
    return settings + behaviour(end=end) + bytes([len(ops)]) + b"".join(ops) + script


def seeds_transit():
    out = {}
    line = b"\x01\x02\x03"
    for protocol in (1, 5):
        p = "p%d" % protocol
        # A write with line set-up, its acknowledgement, a poll with data and
        # one without: the whole answer in one receive.
        ops = [op(OPEN), send_op(line), recv_op(16), recv_op(16), op(CLOSE)]
        script = (step(DATA, transit_frame(protocol, 0, [0x42, 0, 0])) +
                  step(DATA, transit_frame(protocol, 1, b"\x41hello")) +
                  step(DATA, transit_frame(protocol, 2, [0x41])))
        out["write_poll_" + p] = transit_seed(protocol, ops, script)
        # The same answers built by the host around their bodies, cut into
        # single bytes by the receive sizes.
        script = step(ANSWER, b"\x00\x00") + step(ANSWER, b"hello world") + step(ANSWER)
        out["built_" + p] = transit_seed(protocol, ops, script)
        # More arrives than asked: the rest is held for the next receive.
        ops = [op(OPEN), send_op(line), recv_op(4), recv_op(4), recv_op(8, 1), op(CLOSE)]
        script = step(ANSWER, b"\x00\x00") + step(ANSWER, b"0123456789") + step(ANSWER)
        out["held_" + p] = transit_seed(protocol, ops, script)
        # Without line set-up (a non-zero reserved word): function 0x43.
        ops = [op(OPEN), send_op(b"\x01\x02", reserved=True), recv_op(8), op(CLOSE)]
        script = step(ANSWER, b"\x00\x00") + step(ANSWER, b"ok")
        out["write_only_" + p] = transit_seed(protocol, ops, script)
        # A busy device twice, then the acknowledgement.
        ops = [op(OPEN), send_op(line), op(CLOSE)]
        script = step(EXCEPTION, b"\x06") + step(EXCEPTION, b"\x06") + step(ANSWER, b"\x00\x00")
        out["busy_" + p] = transit_seed(protocol, ops, script)
        # Exception 4 to a poll: no data yet; then the device answers.
        ops = [op(OPEN), send_op(line), recv_op(8), op(CLOSE)]
        script = step(ANSWER, b"\x00\x00") + step(EXCEPTION, b"\x04") + step(ANSWER, b"late")
        out["failure4_" + p] = transit_seed(protocol, ops, script)
        # A device that answers every poll with nothing: the begin timeout.
        ops = [op(OPEN), send_op(line), recv_op(8), op(CLOSE)]
        out["timeout_" + p] = transit_seed(protocol, ops, b"", end=3)
    # Line settings: 115200 bit/s, 7 data bits, 2 stop bits, parity 2,
    # timeouts of 50 ms.
    port = setting(7) + setting(2) + setting(2) + setting(50) + setting(50)
    ops = [op(OPEN), send_op(b"AT\r"), recv_op(32), op(CLOSE)]
    out["line_settings"] = transit_seed(1, ops, step(ANSWER, b"\x00\x00") + step(ANSWER, b"OK\r"),
                                        rate=115200, port=port)
    # Receive and write on a channel that is not open.
    out["closed"] = transit_seed(1, [send_op(line), recv_op(4)], b"")
    return out


def seeds_frame():
    out = {}
    out["crc_123456789"] = b"\x00" + b"\xFF\xFF" + b"\x00\x00\x00\x09" + b"123456789"
    out["exception_02"] = b"\x01\x83\x02\x01"
    out["exception_06"] = b"\x01\x83\x06\x01"
    answer = with_crc(b"\x00\x01\x00\x00\x00\x09\xF7\x03\x04\x12\x34\x56\x78")
    out["check_frame"] = b"\x02\x03" + u16(1) + u16(len(answer)) + b"\x01" + answer
    out["parse_n"] = b"\x03" + length(10) + b"\x00\x06\x04\x00" + bytes(range(10))
    segments = b"\x00" + length(5) + b"ABCDE" + b"\x01" + length(7) + b"\x00" + length(0)
    out["vectors"] = (b"\x04" + bytes([3 + 2]) + b"\x00" + bytes([1 + 8, 1 + 8]) + b"\x04" +
                      segments + behaviour() + u16(8))
    for name, text in (("hex", b"0x2580"), ("octal", b"09600"), ("negative", b"-1"),
                       ("huge", b"4294967297")):
        out["number_" + name] = b"\x05" + length(len(text)) + text + b"\x00\x00\x00\x07"
    out["texts"] = b"\x06\x08" + bytes(range(1, 40))
    frame = transit_frame(1, 0, b"\x41abc")
    for which in range(9):
        out["wrapper_%d" % which] = (b"\x07" + bytes([which]) + length(7) + u16(14) + b"\x00" +
                                     behaviour() + step(DATA, frame))
    return out


def main():
    corpus = os.path.join(HERE, "corpus")
    for target, seeds in (("fuzz_read_registers", seeds_read_registers()),
                          ("fuzz_read_file_record", seeds_read_file_record()),
                          ("fuzz_write_file_record", seeds_write_file_record()),
                          ("fuzz_function100", seeds_function100()),
                          ("fuzz_transit", seeds_transit()), ("fuzz_frame", seeds_frame())):
        directory = os.path.join(corpus, target)
        os.makedirs(directory, exist_ok=True)
        for name in os.listdir(directory):
            if not name.startswith("regress-"):
                os.remove(os.path.join(directory, name))
        seeds["empty"] = b""
        for name, data in seeds.items():
            with open(os.path.join(directory, "seed-" + name), "wb") as out:
                out.write(data)
        print("%s: %d seeds" % (target, len(seeds)), file=sys.stderr)


if __name__ == "__main__":
    main()

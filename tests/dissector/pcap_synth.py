"""Synthetic TCP captures for the dissector tests: classic pcap files with
Ethernet/IPv4/TCP packets between 127.0.0.1 ports, built without any capture
privilege.

  capture = Capture()
  stream = capture.stream(client_port=40001, server_port=1502)
  frame = stream.client(bytes.fromhex("0001..."))  # returns the frame number
  stream.server([part1, part2])                    # one segment per part
  capture.write("out.pcap")
"""
import struct


def crc16(data):
    """MODBUS RTU CRC-16 (reflected 0xA001, initial 0xFFFF)."""
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(frame):
    crc = crc16(frame)
    return bytes(frame) + bytes([crc & 0xFF, crc >> 8])


def hexbytes(text):
    return bytes.fromhex(text.replace(" ", ""))


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


LOOPBACK = bytes([127, 0, 0, 1])
SYN, ACK, PSH, FIN = 0x02, 0x10, 0x08, 0x01


class Capture:
    def __init__(self):
        self.packets = []  # (seconds, bytes)
        self.clock = 1_700_000_000.0

    def _add(self, packet):
        self.clock += 0.001
        self.packets.append((self.clock, packet))
        return len(self.packets)  # Wireshark numbers frames from 1

    def stream(self, client_port, server_port):
        return TcpStream(self, client_port, server_port)

    def write(self, path):
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))  # Ethernet
            for seconds, packet in self.packets:
                whole = int(seconds)
                micros = int(round((seconds - whole) * 1e6))
                f.write(struct.pack("<IIII", whole, micros, len(packet), len(packet)))
                f.write(packet)


class TcpStream:
    def __init__(self, capture, client_port, server_port):
        self.capture = capture
        self.ports = {True: (client_port, server_port), False: (server_port, client_port)}
        self.seq = {True: 1000, False: 5000}
        self._segment(True, SYN, b"")
        self.seq[True] += 1
        self._segment(False, SYN | ACK, b"")
        self.seq[False] += 1
        self._segment(True, ACK, b"")

    def _segment(self, from_client, flags, payload):
        src, dst = self.ports[from_client]
        ack = self.seq[not from_client] if flags & ACK else 0
        tcp = struct.pack("!HHIIBBHHH", src, dst, self.seq[from_client], ack, 5 << 4, flags,
                          65535, 0, 0)
        pseudo = LOOPBACK + LOOPBACK + struct.pack("!BBH", 0, 6, len(tcp) + len(payload))
        checksum = _checksum(pseudo + tcp + payload)
        tcp = tcp[:16] + struct.pack("!H", checksum) + tcp[18:]
        total = 20 + len(tcp) + len(payload)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, 0, 0x4000, 64, 6, 0, LOOPBACK,
                         LOOPBACK)
        ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
        ethernet = b"\0" * 12 + b"\x08\x00"
        self.seq[from_client] += len(payload)
        return self.capture._add(ethernet + ip + tcp + payload)

    def _send(self, from_client, data):
        parts = data if isinstance(data, list) else [data]
        frames = [self._segment(from_client, PSH | ACK, bytes(part)) for part in parts]
        return frames[-1]

    def client(self, data):
        """Sends data (bytes, or a list of segments) to the server; returns
        the number of the frame of the last segment."""
        return self._send(True, data)

    def server(self, data):
        return self._send(False, data)

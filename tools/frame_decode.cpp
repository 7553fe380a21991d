#include "tools/frame_decode.h"

#include <cstdio>

namespace dravik::cli {
namespace {

std::string Format(const char* format, auto... args) {
  char buf[160];
  (void)std::snprintf(buf, sizeof(buf), format, args...);
  return buf;
}

}  // namespace

bool HasCrc(FrameKind kind, long protocol) {
  if (kind == FrameKind::kCommand) {
    return protocol == 1 || protocol == 3 || protocol == 4;
  }
  return protocol != 5;
}

std::uint16_t Crc16Modbus(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001)
                           : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

const char* FunctionName(std::uint8_t function) {
  switch (function & 0x7F) {
    case 0x03:
      return "read holding registers";
    case 0x04:
      return "read input registers";
    case 0x14:
      return "read file record";
    case 0x15:
      return "write file record";
    case 0x64:
      return "function 100";
    case 0x41:
      return "transit poll";
    case 0x42:
      return "transit write with line set-up";
    case 0x43:
      return "transit write";
    default:
      return "unknown function";
  }
}

const char* ExceptionName(std::uint8_t code) {
  switch (code) {
    case 1:
      return "illegal function";
    case 2:
      return "illegal data address";
    case 3:
      return "illegal data value";
    case 4:
      return "server device failure";
    case 5:
      return "acknowledge";
    case 6:
      return "server device busy";
    case 8:
      return "memory parity error";
    case 10:
      return "gateway path unavailable";
    case 11:
      return "gateway target device failed to respond";
    default:
      return "unknown exception";
  }
}

std::string DecodeFrame(std::span<const std::uint8_t> bytes, FrameKind kind, long protocol) {
  if (bytes.size() < 7) {
    return Format("%zu bytes, shorter than an MBAP header", bytes.size());
  }
  const unsigned tid = (bytes[0] << 8) | bytes[1];
  const unsigned pid = (bytes[2] << 8) | bytes[3];
  const unsigned length = (bytes[4] << 8) | bytes[5];
  std::string out = Format("tid %u, pid %u, len %u, unit 0x%02X", tid, pid, length, bytes[6]);
  const bool crc = HasCrc(kind, protocol);
  std::size_t at = 7;
  if (kind == FrameKind::kTransit && crc) {
    if (bytes.size() > at) {
      out += Format(", address 0x%02X", bytes[at]);
    }
    ++at;
  }
  if (bytes.size() > at) {
    const std::uint8_t function = bytes[at];
    if ((function & 0x80) != 0) {
      out += Format("; fn 0x%02X exception", function);
      if (bytes.size() > at + 1) {
        out += Format(" %u (%s)", bytes[at + 1], ExceptionName(bytes[at + 1]));
      }
    } else {
      out += Format("; fn 0x%02X %s", function, FunctionName(function));
    }
  }
  const std::size_t frame = 6 + length;
  const std::size_t whole = std::min(frame, bytes.size());
  if (crc && whole >= at + 3) {
    const auto sent = static_cast<std::uint16_t>(bytes[whole - 2] | (bytes[whole - 1] << 8));
    const std::uint16_t want = Crc16Modbus(bytes.first(whole - 2));
    out += sent == want ? Format("; CRC 0x%04X ok", sent)
                        : Format("; CRC 0x%04X wrong (computed 0x%04X)", sent, want);
  } else if (!crc) {
    out += "; no CRC";
  }
  if (bytes.size() < frame) {
    out += Format("; truncated: %zu of %zu bytes", bytes.size(), frame);
  } else if (bytes.size() > frame) {
    out += Format("; %zu more bytes after the frame", bytes.size() - frame);
  }
  return out;
}

}  // namespace dravik::cli

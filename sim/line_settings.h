// The serial line behind the device: the settings a transit write with line
// set-up (0x42) carries in its 2-byte block, and their decoding.
//   byte 0: index into the baud table below;
//   byte 1: line control, the OR of data bits (5/6/7/8: 0x00/0x20/0x40/0x60),
//           stop bits (1/2: 0x00/0x08) and parity (none/odd/even/mark/space:
//           0x00/0x02/0x06/0x82/0x86).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace dravik::sim {

inline constexpr std::array<std::uint32_t, 12> kBaudTable = {
    300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 28800, 38400, 56000, 115200};

enum class Parity : std::uint8_t { kNone, kOdd, kEven, kMark, kSpace };

struct LineSettings {
  std::uint32_t baud = 9600;
  int data_bits = 8;
  int stop_bits = 1;
  Parity parity = Parity::kNone;

  bool operator==(const LineSettings&) const = default;
};

// nullopt, with the reason, for an index outside the table or control bits
// that no setting produces.
std::optional<LineSettings> DecodeLineBlock(std::uint8_t baud_index, std::uint8_t control,
                                            const char** reason);
// The inverse, for tests and for settings given in the configuration;
// nullopt when the baud rate is not in the table.
std::optional<std::array<std::uint8_t, 2>> EncodeLineBlock(const LineSettings& settings);

const char* ParityName(Parity parity);
std::optional<Parity> ParseParity(const std::string& name);

// "9600 8N1": baud, data bits, parity letter, stop bits.
std::string DescribeLine(const LineSettings& settings);

// Time one character takes on the wire: start bit, data, parity, stop bits.
double CharacterSeconds(const LineSettings& settings);

}  // namespace dravik::sim

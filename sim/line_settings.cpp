#include "sim/line_settings.h"

#include <cstdio>

namespace dravik::sim {
namespace {

constexpr std::uint8_t kDataBitsMask = 0x60;
constexpr int kDataBitsShift = 5;
constexpr std::uint8_t kTwoStopBits = 0x08;
constexpr std::uint8_t kParityMask = 0x86;
constexpr std::uint8_t kUsedBits = kDataBitsMask | kTwoStopBits | kParityMask;

struct ParityCode {
  Parity parity;
  std::uint8_t bits;
  const char* name;
  char letter;
};

constexpr std::array<ParityCode, 5> kParityCodes = {{
    {Parity::kNone, 0x00, "none", 'N'},
    {Parity::kOdd, 0x02, "odd", 'O'},
    {Parity::kEven, 0x06, "even", 'E'},
    {Parity::kMark, 0x82, "mark", 'M'},
    {Parity::kSpace, 0x86, "space", 'S'},
}};

const ParityCode& CodeOf(Parity parity) {
  for (const ParityCode& code : kParityCodes) {
    if (code.parity == parity) {
      return code;
    }
  }
  return kParityCodes[0];
}

}  // namespace

std::optional<LineSettings> DecodeLineBlock(std::uint8_t baud_index, std::uint8_t control,
                                            const char** reason) {
  const char* ignored = nullptr;
  const char** why = reason != nullptr ? reason : &ignored;
  if (baud_index >= kBaudTable.size()) {
    *why = "baud index outside the table (0 to 11)";
    return std::nullopt;
  }
  if ((control & ~kUsedBits) != 0) {
    *why = "line control byte has bits 0x01 or 0x10 set";
    return std::nullopt;
  }
  LineSettings settings;
  settings.baud = kBaudTable[baud_index];
  settings.data_bits = 5 + ((control & kDataBitsMask) >> kDataBitsShift);
  settings.stop_bits = (control & kTwoStopBits) != 0 ? 2 : 1;
  const std::uint8_t parity_bits = control & kParityMask;
  for (const ParityCode& code : kParityCodes) {
    if (code.bits == parity_bits) {
      settings.parity = code.parity;
      return settings;
    }
  }
  *why = "line control byte has parity bits no setting produces";
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 2>> EncodeLineBlock(const LineSettings& settings) {
  for (std::size_t index = 0; index < kBaudTable.size(); ++index) {
    if (kBaudTable[index] != settings.baud) {
      continue;
    }
    const int data_bits =
        settings.data_bits < 5 ? 5 : (settings.data_bits > 8 ? 8 : settings.data_bits);
    const auto control = static_cast<std::uint8_t>(((data_bits - 5) << kDataBitsShift) |
                                                   (settings.stop_bits == 2 ? kTwoStopBits : 0) |
                                                   CodeOf(settings.parity).bits);
    return std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(index), control};
  }
  return std::nullopt;
}

const char* ParityName(Parity parity) { return CodeOf(parity).name; }

std::optional<Parity> ParseParity(const std::string& name) {
  for (const ParityCode& code : kParityCodes) {
    if (name == code.name ||
        (name.size() == 1 && (name[0] == code.letter || name[0] == code.letter + ('a' - 'A')))) {
      return code.parity;
    }
  }
  return std::nullopt;
}

std::string DescribeLine(const LineSettings& settings) {
  char text[48];
  std::snprintf(text, sizeof text, "%u %d%c%d", static_cast<unsigned>(settings.baud),
                settings.data_bits, CodeOf(settings.parity).letter, settings.stop_bits);
  return text;
}

double CharacterSeconds(const LineSettings& settings) {
  const int bits =
      1 + settings.data_bits + (settings.parity == Parity::kNone ? 0 : 1) + settings.stop_bits;
  return static_cast<double>(bits) / static_cast<double>(settings.baud);
}

}  // namespace dravik::sim

#include "sim/register_map.h"

namespace dravik::sim {

void RegisterMap::Configure(const RegisterConfig& config) {
  values_.resize(config.count);
  written_.assign(config.count, 0);
  for (std::size_t address = 0; address < config.count; ++address) {
    switch (config.fill.kind) {
      case FillKind::kIndex:
        values_[address] = static_cast<std::uint16_t>(address);
        break;
      case FillKind::kComplement:
        values_[address] = static_cast<std::uint16_t>(0xFFFF - (address & 0xFFFF));
        break;
      case FillKind::kConstant:
        values_[address] = config.fill.constant;
        break;
    }
  }
  for (const RegisterValue& value : config.values) {
    if (value.address < values_.size()) {
      values_[value.address] = value.value;
    }
  }
}

void RegisterMap::ReadBytes(std::uint32_t start, std::uint32_t count, std::uint8_t* out) const {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t value = values_[start + i];
    out[2 * i] = static_cast<std::uint8_t>(value >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(value & 0xFF);
  }
}

}  // namespace dravik::sim

#include "sim/device.h"

#include <algorithm>
#include <utility>

namespace dravik::sim {

Device::Device(DeviceConfig config) : config_(std::move(config)) {
  holding_.Configure(config_.holding);
  input_.Configure(config_.input);
  files_.Configure(config_.files);
  function100_.set_keep(config_.function100_keep);
  line_.Configure(config_.line);
}

bool Device::AnswersUnit(std::uint8_t unit) const {
  return config_.units.empty() ||
         std::find(config_.units.begin(), config_.units.end(), unit) != config_.units.end();
}

}  // namespace dravik::sim

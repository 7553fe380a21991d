// The MQTT topics a fleet publishes to: each value topic, each device's
// status topic and dravikd's own. One place for the layouts' expansion, for
// the check that no two of them collide, and for what a reload leaves behind.
#pragma once

#include <map>
#include <set>
#include <string>

#include "dravikd/fleet.h"

namespace dravik::daemon {

// A topic with {device}, {point} and {line} replaced.
std::string Topic(const std::string& layout, const std::string& device, const std::string& point,
                  const std::string& line);

struct FleetTopics {
  std::map<std::string, std::string> status;  // status topic -> its device
  std::set<std::string> values;
};
FleetTopics TopicsOf(const Fleet& fleet);

// With MQTT on: false with *error naming both owners when a value topic is
// also a status topic or dravikd's topic, when two devices share a value
// topic or a status topic, or when a status topic is dravikd's.
bool CheckTopics(const Fleet& fleet, std::string* error);

}  // namespace dravik::daemon

#include "dravikd/topics.h"

#include <unordered_map>

namespace dravik::daemon {

std::string Topic(const std::string& layout, const std::string& device, const std::string& point,
                  const std::string& line) {
  std::string out;
  out.reserve(layout.size() + device.size() + point.size());
  for (std::size_t i = 0; i < layout.size();) {
    if (layout.compare(i, 8, "{device}") == 0) {
      out += device;
      i += 8;
    } else if (layout.compare(i, 7, "{point}") == 0) {
      out += point;
      i += 7;
    } else if (layout.compare(i, 6, "{line}") == 0) {
      out += line;
      i += 6;
    } else {
      out += layout[i++];
    }
  }
  return out;
}

FleetTopics TopicsOf(const Fleet& fleet) {
  FleetTopics out;
  const MqttSpec& m = fleet.outputs.mqtt;
  for (const DeviceSpec& d : fleet.devices) {
    out.status[Topic(m.status_topic, d.name, "", d.line)] = d.name;
    for (const PointSpec& p : d.points) {
      out.values.insert(Topic(m.topic, d.name, p.name, d.line));
    }
  }
  return out;
}

bool CheckTopics(const Fleet& fleet, std::string* error) {
  const MqttSpec& m = fleet.outputs.mqtt;
  if (!m.enabled) {
    return true;
  }
  // Every topic with the first thing that claimed it, in words.
  std::unordered_map<std::string, std::string> owner;
  const auto claim = [&](const std::string& topic, const std::string& what) {
    const auto [at, fresh] = owner.emplace(topic, what);
    if (!fresh) {
      *error = "outputs.mqtt: " + what + " and " + at->second + " both publish on \"" + topic +
               "\": give each its own topic";
    }
    return fresh;
  };
  if (!claim(m.daemon_topic, "dravikd's daemon_topic")) {
    return false;
  }
  for (const DeviceSpec& d : fleet.devices) {
    if (!claim(Topic(m.status_topic, d.name, "", d.line),
               "the status topic of device \"" + d.name + "\"")) {
      return false;
    }
  }
  for (const DeviceSpec& d : fleet.devices) {
    for (const PointSpec& p : d.points) {
      if (!claim(Topic(m.topic, d.name, p.name, d.line),
                 "point \"" + p.name + "\" of device \"" + d.name + "\"")) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace dravik::daemon

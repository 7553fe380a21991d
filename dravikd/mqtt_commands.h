// Writes by MQTT: a client of its own (client id "{client_id}-writes", a
// clean session) subscribed to each writable point's command topic,
// "{value topic}/set", answering on "{value topic}/set/result". Its own
// connection keeps commands apart from the readings' publishing: a backlog
// of readings never holds up a command, and a clean session means the
// broker keeps no commands queued for it while dravikd is down.
//
// A retained message on a command topic is never carried out (the broker
// replays it at every subscription, so it would write the point again at
// each reconnect): it is logged and dropped. A command whose "time" is
// older than writes.max_age_ms ends "expired".
#pragma once

#include <mosquitto.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "dravikd/fleet.h"
#include "dravikd/write_desk.h"

namespace dravik::daemon {

class MqttCommands {
 public:
  struct Route {
    std::string device;
    std::string point;
    std::string result_topic;
  };
  // Command topic -> its point, for every writable point of `fleet`.
  static std::map<std::string, Route> RoutesOf(const Fleet& fleet);

  static std::unique_ptr<MqttCommands> Start(const MqttSpec& settings, WriteDesk* desk,
                                             std::string* error);
  ~MqttCommands();
  MqttCommands(const MqttCommands&) = delete;
  MqttCommands& operator=(const MqttCommands&) = delete;

  // At the start and at each reload: the topics taken from now on.
  void SetRoutes(std::map<std::string, Route> routes);
  // Retained commands seen and dropped, for tests and the log.
  [[nodiscard]] std::uint64_t retained_dropped() const;

 private:
  MqttCommands(MqttSpec settings, WriteDesk* desk) : settings_(std::move(settings)), desk_(desk) {}
  static void OnConnect(mosquitto* client, void* self, int rc);
  static void OnMessage(mosquitto* client, void* self, const mosquitto_message* message);
  void Take(const mosquitto_message& message);

  MqttSpec settings_;
  WriteDesk* desk_;
  mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  bool connected_ = false;
  std::uint64_t retained_dropped_ = 0;
};

}  // namespace dravik::daemon

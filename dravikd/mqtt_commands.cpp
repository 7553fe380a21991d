/*
 * Turns MQTT messages on command topics into write requests for a WriteDesk and publishes the
 * outcomes on result topics. RoutesOf builds the topic table from the configuration, Start opens
 * the connection, and SetRoutes installs the table, before or after the broker has accepted the
 * connection. From then on libmosquitto's network thread drives the work: OnConnect subscribes to
 * the table, and OnMessage hands messages to Take, which checks them before they reach the desk.
 * mutex_ guards the table, the connected flag and the counter, which that thread shares with
 * callers.
 */
#include "dravikd/mqtt_commands.h"

#include <glib.h>

#include <chrono>
#include <cmath>
#include <string_view>

#include "dravikd/topics.h"
#include "dravikd/write_report.h"

namespace dravik::daemon {
namespace {

void InitLibrary() {
  static const int once = [] { return mosquitto_lib_init(); }();
  (void)once;
}

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// An empty table is a valid result: given to SetRoutes, it unsubscribes from whatever was taken
// before.
std::map<std::string, MqttCommands::Route> MqttCommands::RoutesOf(const Fleet& fleet) {
  std::map<std::string, Route> routes;
  if (!fleet.writes.enabled || !fleet.outputs.mqtt.enabled) {
    return routes;
  }
  for (const DeviceSpec& d : fleet.devices) {
    for (const PointSpec& p : d.points) {
      if (!p.write.enabled) {
        continue;
      }
      const std::string value = Topic(fleet.outputs.mqtt.topic, d.name, p.name, d.line);
      // With the value topic "plant/pump/speed", the key is "plant/pump/speed/set" and the result
      // topic "plant/pump/speed/set/result". If two points share a value topic, the later one
      // replaces the earlier.
      routes[value + "/set"] = Route{d.name, p.name, value + "/set/result"};
    }
  }
  return routes;
}

std::unique_ptr<MqttCommands> MqttCommands::Start(const MqttSpec& settings, WriteDesk* desk,
                                                  std::string* error) {
  InitLibrary();
  std::unique_ptr<MqttCommands> c(new MqttCommands(settings, desk));
  const std::string id = settings.client_id + "-writes";
  // The raw pointer comes back as `self` in the callbacks; the object stays at this address when
  // the unique_ptr is moved to the caller.
  c->client_ = mosquitto_new(id.c_str(), true, c.get());
  if (c->client_ == nullptr) {
    *error = "cannot make an MQTT client for writes";
    return nullptr;
  }
  mosquitto_connect_callback_set(c->client_, &MqttCommands::OnConnect);
  mosquitto_message_callback_set(c->client_, &MqttCommands::OnMessage);
  mosquitto_reconnect_delay_set(c->client_, 1, 30, true);
  // The thread is started before the connection is asked for, so that it also retries a broker
  // that is down at start. On a failure below, the destructor run by the unique_ptr ends the
  // thread and frees the client.
  int rc = mosquitto_loop_start(c->client_);
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_connect_async(c->client_, settings.host.c_str(), settings.port,
                                 settings.keepalive_s);
    if (rc == MOSQ_ERR_ERRNO) {
      rc = MOSQ_ERR_SUCCESS;  // the network thread keeps trying
    }
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("MQTT writes ") + settings.host + ":" + std::to_string(settings.port) +
             ": " + mosquitto_strerror(rc);
    return nullptr;
  }
  return c;
}

MqttCommands::~MqttCommands() {
  if (client_ != nullptr) {
    mosquitto_disconnect(client_);
    // Without force this waits for the network thread to end, which the disconnect above asks of
    // it. Only then can the client be destroyed with no callback still using it.
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }
}

// Sends the broker only the difference: going from {a/set, b/set} to {b/set, c/set} drops a/set,
// adds c/set and leaves b/set alone. Subscribing to b/set again would make the broker replay its
// retained message.
void MqttCommands::SetRoutes(std::map<std::string, Route> routes) {
  const std::lock_guard lock(mutex_);
  // Before the first accepted connection there is nothing to send: OnConnect subscribes to
  // whatever routes_ holds by then.
  if (connected_) {
    for (const auto& [topic, route] : routes_) {
      if (routes.count(topic) == 0) {
        mosquitto_unsubscribe(client_, nullptr, topic.c_str());
      }
    }
    for (const auto& [topic, route] : routes) {
      if (routes_.count(topic) == 0) {
        mosquitto_subscribe(client_, nullptr, topic.c_str(), settings_.qos);
      }
    }
  }
  routes_ = std::move(routes);
}

std::uint64_t MqttCommands::retained_dropped() const {
  const std::lock_guard lock(mutex_);
  return retained_dropped_;
}

void MqttCommands::OnConnect(mosquitto* client, void* self, int rc) {
  auto* c = static_cast<MqttCommands*>(self);
  if (rc != 0) {
    g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                     "MQTT writes: connection refused: %s", mosquitto_connack_string(rc));
    return;
  }
  const std::lock_guard lock(c->mutex_);
  c->connected_ = true;
  // The session is clean, so the broker has forgotten the subscriptions of the previous connection
  // and the whole table is sent at each connect.
  for (const auto& [topic, route] : c->routes_) {
    mosquitto_subscribe(client, nullptr, topic.c_str(), c->settings_.qos);
  }
  g_log_structured("dravikd", G_LOG_LEVEL_INFO, "MESSAGE",
                   "MQTT writes: connected to %s:%d, %zu command topic(s)",
                   c->settings_.host.c_str(), c->settings_.port, c->routes_.size());
}

void MqttCommands::OnMessage(mosquitto* /*client*/, void* self, const mosquitto_message* message) {
  if (message != nullptr && message->topic != nullptr) {
    static_cast<MqttCommands*>(self)->Take(*message);
  }
}

void MqttCommands::Take(const mosquitto_message& message) {
  Route route;
  {
    const std::lock_guard lock(mutex_);
    const auto found = routes_.find(message.topic);
    if (found == routes_.end()) {
      return;  // a topic dropped at a reload, still in flight
    }
    // Copied, so that a reload can replace routes_ while this command is handled, and so that the
    // desk is called without mutex_ held.
    route = found->second;
    // The broker sets this flag on messages it replays for a new subscription; a command published
    // while subscribed arrives without it.
    if (message.retain) {
      ++retained_dropped_;
    }
  }
  if (message.retain) {
    g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                     "%s: a retained command is never carried out (the broker replays it at "
                     "every reconnect); clear it with an empty retained message",
                     message.topic);
    return;
  }
  const std::string source = "mqtt " + std::string(message.topic);
  // Holds the topic by value but the object by pointer, so the object must outlive any use the
  // desk makes of it. Results are not retained.
  const auto publish = [this, topic = route.result_topic](const WriteOutcome& o) {
    const std::string payload = WriteResultJson(o);
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), settings_.qos, false);
  };
  const std::string_view payload(
      static_cast<const char*>(message.payload),
      message.payloadlen > 0 ? static_cast<std::size_t>(message.payloadlen) : 0);
  // With no layout from the desk, parsing goes on with a default one, so that the command still
  // ends in Refuse or Submit.
  const common::ValueLayout layout =
      desk_->WritableLayout(route.device, route.point).value_or(common::ValueLayout{});
  WriteCommand command;
  std::string error;
  if (!ParseMqttCommand(payload, layout, &command, &error)) {
    desk_->Refuse(route.device, route.point, command, source, WriteStatus::kWrongType, error,
                  publish);
    return;
  }
  const double max_age_s = desk_->settings().max_age_ms / 1000.0;
  // Commands without a time skip this check, and an age equal to the limit passes. With max_age_ms
  // 1500 the limit is 1.5 s, so a command issued 2 s ago is refused as about 2000 ms old.
  if (command.issued_s && WallNow() - *command.issued_s > max_age_s) {
    const auto age_ms = static_cast<long long>(std::llround((WallNow() - *command.issued_s) * 1e3));
    desk_->Refuse(route.device, route.point, command, source, WriteStatus::kExpired,
                  "issued " + std::to_string(age_ms) + " ms ago, beyond writes.max_age_ms (" +
                      std::to_string(desk_->settings().max_age_ms) + ")",
                  publish);
    return;
  }
  desk_->Submit(route.device, route.point, command, source, publish);
}

}  // namespace dravik::daemon

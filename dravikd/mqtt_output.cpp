#include "dravikd/mqtt_output.h"

#include <glib.h>

#include <thread>

namespace dravik::daemon {
namespace {

constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

// libmosquitto's process-wide set-up, once.
void InitLibrary() {
  static const int once = [] { return mosquitto_lib_init(); }();
  (void)once;
}

}  // namespace

MqttOutput::MqttOutput(MqttSpec settings)
    : settings_(std::move(settings)),
      account_("mqtt", settings_.host + ":" + std::to_string(settings_.port)) {}

std::unique_ptr<MqttOutput> MqttOutput::Start(const MqttSpec& settings, std::string* error) {
  InitLibrary();
  std::unique_ptr<MqttOutput> out(new MqttOutput(settings));
  out->client_ = mosquitto_new(settings.client_id.c_str(), true, out.get());
  if (out->client_ == nullptr) {
    *error = "cannot make an MQTT client";
    return nullptr;
  }
  mosquitto_connect_callback_set(out->client_, &MqttOutput::OnConnect);
  mosquitto_disconnect_callback_set(out->client_, &MqttOutput::OnDisconnect);
  mosquitto_publish_callback_set(out->client_, &MqttOutput::OnPublish);
  mosquitto_reconnect_delay_set(out->client_, 1, 30, true);
  int rc = MOSQ_ERR_SUCCESS;
  if (settings.announce) {
    rc = mosquitto_will_set(out->client_, settings.daemon_topic.c_str(),
                            static_cast<int>(sizeof(kOffline) - 1), kOffline, settings.qos, true);
  }
  // The network thread first, then the connection: in this order
  // libmosquitto keeps retrying a broker that is not up yet (connecting
  // first leaves its thread waiting for a connection that never comes).
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_loop_start(out->client_);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_connect_async(out->client_, settings.host.c_str(), settings.port,
                                 settings.keepalive_s);
    if (rc == MOSQ_ERR_ERRNO) {
      g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                       "MQTT broker %s:%d not reachable yet, retrying", settings.host.c_str(),
                       settings.port);
      rc = MOSQ_ERR_SUCCESS;
    }
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("MQTT ") + settings.host + ":" + std::to_string(settings.port) + ": " +
             mosquitto_strerror(rc);
    return nullptr;
  }
  return out;
}

MqttOutput::~MqttOutput() {
  if (client_ != nullptr) {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
  }
}

void MqttOutput::OnConnect(mosquitto* /*client*/, void* self, int rc) {
  auto* out = static_cast<MqttOutput*>(self);
  if (rc != 0) {
    g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE", "MQTT connection refused: %s",
                     mosquitto_connack_string(rc));
    return;
  }
  g_log_structured("dravikd", G_LOG_LEVEL_INFO, "MESSAGE", "MQTT connected to %s:%d",
                   out->settings_.host.c_str(), out->settings_.port);
  {
    const std::lock_guard lock(out->mutex_);
    out->connected_ = true;
    out->daemon_online_due_ = out->settings_.announce && !out->daemon_offline_due_;
    for (const auto& [topic, online] : out->device_states_) {
      out->dirty_states_.insert(topic);
    }
  }
  out->TryPump();
}

void MqttOutput::OnDisconnect(mosquitto* /*client*/, void* self, int rc) {
  auto* out = static_cast<MqttOutput*>(self);
  std::uint64_t lost = 0;
  std::size_t waiting = 0;
  bool was = false;
  {
    const std::lock_guard lock(out->mutex_);
    was = out->connected_;
    out->connected_ = false;
    if (was) {
      ++out->disconnects_;
    }
    // QoS 0 messages in flight went with the connection; libmosquitto
    // sends those of QoS 1 and 2 again after the reconnect.
    if (out->settings_.qos == 0) {
      for (const auto& [mid, reading] : out->in_flight_) {
        lost += reading ? 1 : 0;
      }
      out->in_flight_.clear();
    }
    out->done_early_.clear();
    waiting = out->values_.size();
  }
  out->changed_.notify_all();
  out->account_.Lost(lost::kConnectionLost, lost);
  if (was && rc != 0) {
    g_log_structured("dravikd", G_LOG_LEVEL_WARNING, "MESSAGE",
                     "MQTT connection to %s:%d lost: %s; reconnecting, %zu value(s) waiting",
                     out->settings_.host.c_str(), out->settings_.port, mosquitto_strerror(rc),
                     waiting);
  }
  out->Refresh();
}

void MqttOutput::OnPublish(mosquitto* /*client*/, void* self, int mid) {
  auto* out = static_cast<MqttOutput*>(self);
  out->Sent(mid);
  out->TryPump();
}

// From libmosquitto's thread: the window has room again. When the writer
// is pumping already, it takes the room itself.
void MqttOutput::TryPump() {
  const std::unique_lock pump(pump_mutex_, std::try_to_lock);
  if (pump.owns_lock()) {
    PumpLocked();
  }
}

// libmosquitto is done with `mid`: sent (QoS 0) or acknowledged.
void MqttOutput::Sent(int mid) {
  bool reading = false;
  {
    const std::lock_guard lock(mutex_);
    const auto found = in_flight_.find(mid);
    if (found == in_flight_.end()) {
      if (done_early_.size() < 2 * kMaxInFlight) {
        done_early_.insert(mid);
      }
      return;
    }
    reading = found->second;
    in_flight_.erase(found);
  }
  changed_.notify_all();
  if (reading) {
    account_.Written(1);
  }
}

bool MqttOutput::TakeNext(Message* out) {
  if (daemon_online_due_) {
    daemon_online_due_ = false;
    *out = Message{settings_.daemon_topic, kOnline, true, false};
    return true;
  }
  if (!dirty_states_.empty()) {
    const std::string topic = *dirty_states_.begin();
    dirty_states_.erase(dirty_states_.begin());
    *out = Message{topic, device_states_[topic] ? kOnline : kOffline, true, false};
    return true;
  }
  if (!control_.empty()) {
    *out = std::move(control_.front());
    control_.pop_front();
    return true;
  }
  if (!values_.empty()) {
    *out = std::move(values_.front());
    values_.pop_front();
    value_bytes_ -= out->topic.size() + out->payload.size();
    return true;
  }
  if (daemon_offline_due_) {
    daemon_offline_due_ = false;
    *out = Message{settings_.daemon_topic, kOffline, true, false};
    return true;
  }
  return false;
}

void MqttOutput::Pump() {
  const std::lock_guard pump(pump_mutex_);
  PumpLocked();
}

void MqttOutput::PumpLocked() {
  for (;;) {
    Message m;
    {
      const std::lock_guard lock(mutex_);
      if (!connected_ || in_flight_.size() >= kMaxInFlight || !TakeNext(&m)) {
        break;
      }
    }
    int mid = 0;
    const int rc =
        mosquitto_publish(client_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                          m.payload.data(), settings_.qos, m.retain);
    // Not connected any more: a message of QoS 1 or 2 is still queued by
    // libmosquitto, sent after the reconnect; one of QoS 0 is gone.
    const bool taken = rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && settings_.qos > 0);
    bool done = false;
    {
      const std::lock_guard lock(mutex_);
      if (taken) {
        done = done_early_.erase(mid) > 0;
        if (!done) {
          in_flight_[mid] = m.reading;
        }
      }
    }
    if (m.reading && taken && done) {
      account_.Written(1);
    }
    if (m.reading && !taken) {
      account_.Lost(rc == MOSQ_ERR_NO_CONN ? lost::kConnectionLost : lost::kPublishFailed, 1);
    }
  }
  Refresh();
}

void MqttOutput::Refresh() {
  std::uint64_t queued = 0;
  std::uint64_t in_flight = 0;
  bool connected = false;
  std::uint64_t disconnects = 0;
  {
    const std::lock_guard lock(mutex_);
    queued = values_.size();
    for (const auto& [mid, reading] : in_flight_) {
      queued += reading ? 1 : 0;
    }
    in_flight = in_flight_.size();
    connected = connected_;
    disconnects = disconnects_;
  }
  account_.SetQueued(queued);
  account_.SetConnection(connected, disconnects, in_flight);
}

void MqttOutput::AddValue(std::string topic, std::string payload) {
  std::uint64_t dropped = 0;
  bool removed = false;
  {
    const std::lock_guard lock(mutex_);
    removed = forgotten_.count(topic) > 0;
    if (!removed) {
      value_bytes_ += topic.size() + payload.size();
      values_.push_back(Message{std::move(topic), std::move(payload), settings_.retain, true});
      while (values_.size() > static_cast<std::size_t>(settings_.queue_messages) ||
             value_bytes_ > static_cast<std::size_t>(settings_.queue_bytes)) {
        value_bytes_ -= values_.front().topic.size() + values_.front().payload.size();
        values_.pop_front();
        ++dropped;
      }
    }
  }
  if (removed) {
    account_.Lost(lost::kDeviceRemoved, 1);
  }
  account_.Lost(lost::kDropped, dropped);
}

void MqttOutput::SetDeviceStatus(const std::string& topic, bool online) {
  if (!settings_.announce) {
    return;
  }
  const std::lock_guard lock(mutex_);
  if (forgotten_.count(topic) > 0) {
    return;
  }
  device_states_[topic] = online;
  dirty_states_.insert(topic);
}

void MqttOutput::Forget(const std::vector<std::string>& status_topics,
                        const std::vector<std::string>& value_topics) {
  std::uint64_t removed = 0;
  {
    const std::lock_guard lock(mutex_);
    forgotten_.clear();
    for (const std::string& topic : status_topics) {
      forgotten_.insert(topic);
      dirty_states_.erase(topic);
      if (device_states_.erase(topic) > 0) {
        control_.push_back(Message{topic, kOffline, true, false});
      }
    }
    for (const std::string& topic : value_topics) {
      forgotten_.insert(topic);
      if (settings_.retain) {
        control_.push_back(Message{topic, "", true, false});
      }
    }
    // Values still waiting for these topics would bring them back after
    // their clear.
    const auto before = values_.size();
    std::erase_if(values_, [&](const Message& m) {
      if (forgotten_.count(m.topic) == 0) {
        return false;
      }
      value_bytes_ -= m.topic.size() + m.payload.size();
      return true;
    });
    removed = before - values_.size();
  }
  account_.Lost(lost::kDeviceRemoved, removed);
}

bool MqttOutput::idle() {
  const std::lock_guard lock(mutex_);
  return values_.empty() && control_.empty() && dirty_states_.empty() && !daemon_online_due_ &&
         !daemon_offline_due_ && in_flight_.empty();
}

void MqttOutput::Stop(std::chrono::steady_clock::time_point deadline) {
  {
    const std::lock_guard lock(mutex_);
    daemon_offline_due_ = settings_.announce;
  }
  for (;;) {
    Pump();
    std::unique_lock lock(mutex_);
    const bool idle = values_.empty() && control_.empty() && dirty_states_.empty() &&
                      !daemon_offline_due_ && in_flight_.empty();
    if (idle || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  std::uint64_t left = 0;
  {
    const std::lock_guard lock(mutex_);
    left = values_.size();
    for (const auto& [mid, reading] : in_flight_) {
      left += reading ? 1 : 0;
    }
    values_.clear();
    value_bytes_ = 0;
    in_flight_.clear();
  }
  account_.Lost(lost::kStopped, left);
  account_.LogLosses(true);
  Refresh();
  // A clean disconnect when the broker takes it; libmosquitto's thread is
  // cancelled either way, so that a broker that does not read cannot hold
  // the stop.
  mosquitto_disconnect(client_);
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(500), [this] { return !connected_; });
  }
  mosquitto_loop_stop(client_, true);
  mosquitto_destroy(client_);
  client_ = nullptr;
}

}  // namespace dravik::daemon

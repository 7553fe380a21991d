// Readings to an MQTT broker through libmosquitto. Its network thread keeps
// the connection and reconnects by itself; dravikd's own retained status
// topic reads "online" while it runs and "offline" after it stops, cleanly
// (published) or not (the broker's last will).
//
// libmosquitto queues without a bound whatever it is given while the broker
// is away or does not read. So values wait in a queue of ours, bounded in
// messages and bytes (the oldest dropped first, counted), and are handed to
// libmosquitto only while connected and only kMaxInFlight at a time: a
// message leaves the window when libmosquitto reports it sent (QoS 0) or
// acknowledged (QoS 1, 2). Device states are kept by topic and sent again
// after every connect, ahead of the values.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dravikd/fleet.h"
#include "dravikd/output_account.h"

namespace dravik::daemon {

class MqttOutput {
 public:
  static std::unique_ptr<MqttOutput> Start(const MqttSpec& settings, std::string* error);
  ~MqttOutput();
  MqttOutput(const MqttOutput&) = delete;
  MqttOutput& operator=(const MqttOutput&) = delete;

  // From the writer thread. A value counts as a reading (handed by the caller).
  void AddValue(std::string topic, std::string payload);
  void SetDeviceStatus(const std::string& topic, bool online);
  // A reload removed these: each status topic known is published "offline"
  // and forgotten, each value topic is cleared with an empty retained
  // message (when values are retained); a late value for them is dropped.
  void Forget(const std::vector<std::string>& status_topics,
              const std::vector<std::string>& value_topics);
  // Hands waiting messages to libmosquitto while the window has room.
  void Pump();
  [[nodiscard]] bool idle();
  // Publishes dravikd "offline" (unless --once) after everything waiting,
  // waits for the broker until `deadline`, counts what it never took as
  // lost, and disconnects.
  void Stop(std::chrono::steady_clock::time_point deadline);
  OutputAccount& account() { return account_; }

  static constexpr std::size_t kMaxInFlight = 256;

 private:
  struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
    bool reading = false;  // a value: counted in the account
  };
  explicit MqttOutput(MqttSpec settings);
  // The next message to hand on, under mutex_: dravikd's status, device
  // states, clears, values, and at a stop dravikd "offline" last.
  bool TakeNext(Message* out);
  void Sent(int mid);
  void PumpLocked();  // with pump_mutex_ held
  void TryPump();
  void Refresh();
  static void OnConnect(mosquitto* client, void* self, int rc);
  static void OnDisconnect(mosquitto* client, void* self, int rc);
  static void OnPublish(mosquitto* client, void* self, int mid);

  MqttSpec settings_;
  OutputAccount account_;
  mosquitto* client_ = nullptr;
  std::mutex pump_mutex_;  // one pump at a time, so messages leave in order
  std::mutex mutex_;       // everything below; never held inside libmosquitto
  std::condition_variable changed_;
  bool connected_ = false;
  std::uint64_t disconnects_ = 0;
  std::deque<Message> values_;
  std::size_t value_bytes_ = 0;
  std::deque<Message> control_;                // clears and "offline" of removed devices
  std::map<std::string, bool> device_states_;  // retained, sent again after a reconnect
  std::set<std::string> dirty_states_;         // not sent since the connect or the change
  std::set<std::string> forgotten_;            // topics the last reload removed
  bool daemon_online_due_ = false;
  bool daemon_offline_due_ = false;
  std::map<int, bool> in_flight_;  // mid -> a reading
  std::set<int> done_early_;       // mids libmosquitto reported before we noted them
};

}  // namespace dravik::daemon

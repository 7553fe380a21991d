// What became of the readings handed to one output: written, waiting, or
// lost (by reason), and a warning about losses at most once a minute. The
// writer thread counts; any thread may take a snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json_writer.h"

#include "dravikd/fleet_state.h"

namespace dravik::daemon {

// Why a reading was not written. Stable words: they are label values.
namespace lost {
inline constexpr char kQueueFull[] = "queue full";  // dravikd's queue before the writer
inline constexpr char kBlocked[] = "blocked";       // the output took nothing for too long
inline constexpr char kStopped[] = "stopped";       // still waiting when the stop bound ran out
inline constexpr char kDropped[] = "dropped";       // MQTT queue full: the oldest value went
inline constexpr char kPublishFailed[] = "publish failed";    // libmosquitto refused the message
inline constexpr char kConnectionLost[] = "connection lost";  // QoS 0, sent into a dying connection
inline constexpr char kDeviceRemoved[] =
    "device removed";  // a late value of a device a reload removed
inline constexpr char kWriteStuck[] =
    "write stuck";  // at the stop, behind a write that had not returned (a hung file system)
}  // namespace lost

class OutputAccount {
 public:
  // `name`: "jsonl", "csv", "mqtt"; `target`: the path, "-" or host:port.
  OutputAccount(std::string name, std::string target);

  void Handed(std::uint64_t n);
  void Written(std::uint64_t n);
  void Lost(const std::string& reason, std::uint64_t n);
  // Logs the losses not yet logged if the last warning is a minute old (or
  // `now` is set: at a stop). Called by the writer at every round.
  void LogLosses(bool now = false);
  void SetQueued(std::uint64_t n);
  void SetConnection(bool connected, std::uint64_t disconnects, std::uint64_t in_flight);
  // Every reading handed and neither written nor lost yet is lost with
  // `reason`, and the account is closed: what the writer counts afterwards
  // is ignored, so written + lost stays equal to the readings handed.
  void CloseLosingTheRest(const char* reason);

  [[nodiscard]] OutputSnapshot Snapshot() const;

  static constexpr std::chrono::seconds kLogEvery{60};

 private:
  mutable std::mutex mutex_;
  OutputSnapshot data_;
  std::map<std::string, std::uint64_t> unlogged_;  // by reason, since the last warning
  std::chrono::steady_clock::time_point last_log_{};
  bool logged_ = false;
  bool closed_ = false;
};

// "readings_lost": {output: {reason: n}} and "outputs": [...] into an open
// object (the stats file).
void AddOutputsJson(common::JsonWriter& b, const std::vector<OutputSnapshot>& outputs);

}  // namespace dravik::daemon
